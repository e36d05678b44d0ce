/*
 * Writes carved bytes from a deep dive scan into the restore folder, under a name built from host,
 * rule, score, position and extension. RestoredName passes each text part through safePart.
 * writeFile and writeChunk differ only in the log message they hand to writeRestored. That writer
 * goes through a TempFile, so every early return closes the descriptor and unlinks the partial
 * file. The final name appears only after the write, the close and the rename all succeed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "deepdive/deepdive.h"

namespace zorva::deepdive {
namespace {

// Closes the descriptor and removes the temporary name unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the result of close(2).
  int close() { return ::close(fd_.Release()); }
  void release() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Turns '/' and NUL into '_', so a part can neither add folders to the name nor end it early;
// "a/b" gives "a_b".
std::string safePart(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

}  // namespace

std::string RestoredName(const std::string& hostname, const std::string& ruleName, int64_t score, uint64_t position,
                         const std::string& ext) {
  // E.g. host "srv", rule "R/1", score 80, position 4096 and ext "exe" give
  // "srv_R_1_score_80_1000.exe", with the position in lower-case hex.
  return fmt::format("{}_{}_score_{}_{:x}.{}", safePart(hostname), safePart(ruleName), score, position,
                     safePart(ext));
}

void DeepDive::writeFile(const std::string& ruleName, const std::string& hostname, int64_t score,
                         const std::string& ext, std::span<const uint8_t> data, uint64_t position) {
  writeRestored(RestoredName(hostname, ruleName, score, position, ext), ext, data,
                "File with signature matches has been restored");
}

void DeepDive::writeChunk(const std::string& ruleName, const std::string& hostname, int64_t score, uint64_t offset,
                          const std::string& ext, std::span<const uint8_t> data) {
  writeRestored(RestoredName(hostname, ruleName, score, offset, ext), ext, data,
                "Chunk with signature matches has been restored");
}

// The bytes go to a fresh private file (O_EXCL, 0600) next to the final name,
// which is then renamed over it: an existing file of that name is replaced,
// and a symbolic link planted under that name is replaced, never followed.
void DeepDive::writeRestored(const std::string& name, const std::string& ext, std::span<const uint8_t> data,
                             const char* successMessage) {
  if (s_.restoreFolder.empty()) return;  // restoring is off
  std::string path = name;
  // A slash is added only when the folder lacks one, so "out" and "out/" both give "out/<name>";
  // "." keeps the bare name.
  if (s_.restoreFolder != ".") path = s_.restoreFolder + (s_.restoreFolder.back() == '/' ? "" : "/") + name;

  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    emit(log::Level::Error, "could not create file",
         {{"error", log::ErrorValue{fmt::format("open {}: {}", path, std::strerror(errno))}}});
    return;
  }
  TempFile tmp(fd, tmpl);
  if (::fchmod(fd, 0600) != 0) {
    emit(log::Level::Error, "could not create file",
         {{"error", log::ErrorValue{fmt::format("chmod {}: {}", path, std::strerror(errno))}}});
    return;
  }

  size_t done = 0;
  // write may take fewer bytes than asked, so each call resumes at done; EINTR repeats the call,
  // and empty data skips the loop and restores an empty file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      emit(log::Level::Error, "could not write file",
           {{"error", log::ErrorValue{fmt::format("write {}: {}", path, std::strerror(errno))}}});
      return;
    }
    done += static_cast<size_t>(n);
  }
  if (tmp.close() != 0) {
    emit(log::Level::Error, "could not write file",
         {{"error", log::ErrorValue{fmt::format("close {}: {}", path, std::strerror(errno))}}});
    return;
  }
  // The temporary file lies in the same folder as path, so rename swaps it in as one step; readers
  // see either the old file or the whole new one.
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    emit(log::Level::Error, "could not create file",
         {{"error", log::ErrorValue{fmt::format("rename {}: {}", path, std::strerror(errno))}}});
    return;
  }
  // The temporary name no longer exists, so clearing it stops the destructor from unlinking
  // anything.
  tmp.release();
  emit(log::Level::Info, successMessage, {{"type", ext}, {"file", path}});
}

}  // namespace zorva::deepdive
