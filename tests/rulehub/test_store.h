// Test doubles for the signature store: a log that records messages and an
// in-memory asset store whose files can be made unreadable.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rulehub/rulehub.h"

namespace zorva::rulehub::testing {

// One reported message together with its one-letter level.
struct Logged {
  char level;  // 'D', 'I', 'E'
  std::string message;
};

class RecordingLog : public StoreLog {
 public:
  // Debug, Info and Warning map to 'D', 'I' and 'W'; any other severity is stored as 'E'.
  void Report(Severity s, std::string_view m) override {
    const char level = s == Severity::Debug ? 'D' : s == Severity::Info ? 'I' : s == Severity::Warning ? 'W' : 'E';
    lines.push_back({level, std::string(m)});
  }

  // Requires an exact match of both the level and the whole message text.
  bool Has(char level, const std::string& message) const {
    for (const auto& l : lines) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }
  // Returns the messages of one level in the order they were reported.
  std::vector<std::string> Of(char level) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  // One "level message" line per entry, used in assertion output.
  std::string Dump() const {
    std::string out;
    for (const auto& l : lines) out += std::string(1, l.level) + " " + l.message + "\n";
    return out;
  }

  std::vector<Logged> lines;
};

// Serves a copy of the string. Each Read copies up to n bytes from the current position and
// returns 0 once all bytes have been served.
class StringReader : public AssetReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Files by cleaned path, in insertion order per directory.
class MemStore : public AssetStore {
 public:
  void Add(const std::string& path, std::string data) {
    order_.push_back(CleanPath(path));
    files_[CleanPath(path)] = std::move(data);
  }
  // Registers the file with empty content and marks it broken. EnumerateFiles still lists it, but
  // Open fails with "permission denied".
  void Unreadable(const std::string& path) {
    Add(path, "");
    broken_.insert(CleanPath(path));
  }
  // Lists only direct children, in insertion order. A file belongs to the directory given by the
  // text before its last slash, and a path with no slash belongs to ".". This never returns an
  // error.
  Result<std::vector<std::string>> EnumerateFiles(const std::string& dir) override {
    std::vector<std::string> out;
    std::string d = CleanPath(dir);
    for (const auto& p : order_) {
      auto slash = p.rfind('/');
      if ((slash == std::string::npos ? "." : p.substr(0, slash)) == d) out.push_back(p);
    }
    return out;
  }
  Result<AssetReaderPtr> Open(const std::string& path) override {
    std::string p = CleanPath(path);
    // The broken check runs before the lookup, so an unreadable file reports "permission denied"
    // rather than serving its empty content.
    if (broken_.count(p)) return Status::Error("open " + p + ": permission denied");
    auto it = files_.find(p);
    if (it == files_.end()) return Status::Error("open " + p + ": no such file or directory");
    return AssetReaderPtr(std::make_unique<StringReader>(it->second));
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::string> files_;
  std::set<std::string> broken_;
};

// A fresh empty directory under the build tree for one test.
inline std::filesystem::path FreshDir(const std::string& name) {
  auto p = std::filesystem::path(ZORVA_BUILD_DIR) / "rulehub-test-tmp" / name;
  // Removes anything a previous run left behind, so each test starts from an empty directory.
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace zorva::rulehub::testing

#include "cipher/cipher.h"
#include "cipher/keys.h"

namespace zorva::rulehub::testing {

// Seals `plain` the way the utility's encrypt command seals signature files.
inline std::string SealForScanner(std::string_view plain) {
  // On failure this returns a marker string instead of aborting. A test that stores the marker
  // then sees the failure when the file is decrypted.
  auto c = cipher::NewCipherAsym(cipher::keys::SignaturePrivateKey());
  if (!c.ok()) return "<no cipher: " + c.error() + ">";
  auto sealed = c.value().Encrypt(plain);
  return sealed.ok() ? sealed.value() : "<seal failed: " + sealed.error() + ">";
}

}  // namespace zorva::rulehub::testing
