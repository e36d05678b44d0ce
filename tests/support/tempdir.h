// Scratch folders and whole-file reads for tests.
//
// `TempDir` makes a fresh folder under the temporary directory and removes
// it with everything in it when destroyed; folder permissions a test took
// away are given back first, so a test of unreadable or unwritable folders
// leaves nothing behind. Paths are plain strings joined with "/".
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorva::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zorva-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder itself ("" when it could not be made).
  const std::string& path() const { return path_; }
  // A path below the folder.
  std::string file(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string operator/(std::string_view rel) const { return file(rel); }

  // Writes `content` to `rel` with `mode` (making the folders on the way)
  // and returns its path.
  std::string write(std::string_view rel, std::string_view content, mode_t mode = 0644) const {
    const std::string p = file(rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    ::chmod(p.c_str(), mode);
    return p;
  }
  // A symbolic link at `rel` to `target` (making the folders on the way).
  void link(std::string_view rel, const std::string& target) const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file(rel)).parent_path(), ec);
    std::filesystem::create_symlink(target, file(rel), ec);
  }
  // The folder `rel` and the folders on the way.
  void mkdir(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::create_directories(file(rel), ec);
  }

  // Entry names of a folder below this one ("" for this one), sorted.
  std::vector<std::string> entries(std::string_view sub = "") const {
    std::vector<std::string> names;
    DIR* d = ::opendir((sub.empty() ? path_ : file(sub)).c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zorva::testing
