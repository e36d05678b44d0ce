#include "common/outputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace zorva {

namespace {

constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The reason an open of `path` failed with errno `e`.
std::string openError(const std::string& path, int e, bool exclusive) {
  struct stat st {};
  if (e == ELOOP || (e == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    return "it is a symbolic link";
  }
  if (e == EEXIST && exclusive) return "it exists already (the plaintext file is only ever created new)";
  if (e == ENXIO || e == EISDIR) return "not a regular file";
  return std::strerror(e);
}

// Creates `path` new, or with `mayExist` opens what is there; `created`
// tells which. Never follows a symbolic link in the last component and never
// waits on a FIFO (O_NONBLOCK; cleared again below for a regular file).
UniqueFd openPath(const std::string& path, bool mayExist, bool& created, std::string& error) {
  UniqueFd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  created = fd.valid();
  if (!fd && errno == EEXIST && mayExist) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
      error = "not a regular file";
      return UniqueFd();
    }
    fd.Reset(::open(path.c_str(), kFlags));
  }
  if (!fd) error = openError(path, errno, !mayExist);
  return fd;
}

}  // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::Open(const std::string& path, Create create) {
  bool created = false;
  std::string error;
  UniqueFd fd = openPath(path, create == Create::MayExist, created, error);
  if (!fd) return Status::Error(error);
  // The name may have changed between the looks.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Status::Error("not a regular file");
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return Status::Error(std::strerror(errno));
  }
  // fdopen never empties the file: that waits for Start.
  std::FILE* f = ::fdopen(fd.get(), "w");
  if (!f) return Status::Error(std::strerror(errno));
  (void)fd.Release();  // now owned by the stream
  return std::unique_ptr<OutputFile>(new OutputFile(f, path, created));
}

OutputFile::OutputFile(std::FILE* file, std::string path, bool created)
    : file_(file), path_(std::move(path)), created_(created), buffer_(std::make_unique<char[]>(kBuffer)) {
  // The C library takes a size only with a buffer of the caller's.
  std::setvbuf(file_, buffer_.get(), _IOFBF, kBuffer);
}

OutputFile::~OutputFile() { (void)Close(); }

void OutputFile::Write(std::string_view text) {
  if (!file_) return;
  if (!started_) {
    held_.append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), file_);
}

Status OutputFile::Start() {
  if (!file_ || started_) return Status::Ok();
  started_ = true;
  if (::ftruncate(::fileno(file_), 0) != 0) return Status::Error(std::strerror(errno));
  std::fwrite(held_.data(), 1, held_.size(), file_);
  std::string().swap(held_);
  return Status::Ok();
}

void OutputFile::Flush() {
  if (file_) std::fflush(file_);
}

Status OutputFile::Close() {
  if (!file_) return Status::Ok();
  Status s;
  if (!started_ && created_) s = Start();
  const bool failed = std::ferror(file_) != 0;
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (s.ok() && (failed || closed != 0)) s = Status::Error(std::strerror(errno));
  return s;
}

void OutputFile::Discard() {
  if (!file_) return;
  std::string().swap(held_);
  // Nothing was written through the stream before Start, so closing it
  // writes nothing.
  std::fclose(file_);
  file_ = nullptr;
  if (created_ && !started_) ::unlink(path_.c_str());
}

}  // namespace zorva
