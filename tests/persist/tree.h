// A temporary folder tree for the enumeration tests: files, links and
// permissions below a fresh folder that is removed afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/tempdir.h"

namespace zorva::persist::testing {

class Tree : public zorva::testing::TempDir {
 public:
  Tree() : TempDir("zorva-persist") {}

  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << content;
    ::chmod((*this / rel).c_str(), mode);
  }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::filesystem::create_symlink(target, *this / rel);
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(*this / rel); }

};

}  // namespace zorva::persist::testing
