/*
 * Writes a file so that readers see either the old or the whole new content. WriteFile splits the
 * target into directory and name, then has TempFile create a hidden sibling with an exclusive
 * open, write all the data, and fsync and close it. The file is then renamed over the target or
 * placed with publishNoReplace. TempFile's destructor unlinks the temporary name unless keep() was
 * called, so every early return removes the partial file. Failures come back as a WriteOutcome
 * naming the Step and its errno.
 */
#include "common/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/unique_fd.h"

namespace zorva::safefile {

namespace {

// Owns the temporary file: closes it and, unless kept, removes it.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // path_ is empty before a successful create and after keep(), so nothing is unlinked then.
  ~TempFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Exclusive create of a fresh name in `dir`; retried on a name clash.
  int create(const std::string& dir, const std::string& name, mode_t mode) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; attempt++) {
      // O_EXCL makes a name clash fail with EEXIST instead of opening an existing file, and
      // O_NOFOLLOW refuses a symbolic link at that name.
      std::string path = fmt::format("{}.{}.{:08x}.tmp", dir, name, rd());
      fd_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
      if (fd_) {
        path_ = std::move(path);
        return 0;
      }
      // Only EEXIST is retried; 100 clashes in a row also end in EEXIST.
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  int writeAll(std::string_view data) {
    while (!data.empty()) {
      // write may take fewer bytes than asked, so the rest is resent until all data is written.
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }

  // fsync and close; a failing close can still mean lost data.
  int flushAndClose() {
    if (::fsync(fd_.get()) != 0 && errno != EINVAL) return errno;
    // Release hands the descriptor to close, so the destructor cannot close it a second time, even
    // when close fails.
    if (::close(fd_.Release()) != 0) return errno;
    return 0;
  }

  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Moves `from` to `to` unless `to` exists. A hard link is the one call that
// fails on an existing name; file systems without hard links fall back to a
// test and a rename.
int publishNoReplace(const std::string& from, const std::string& to, bool& exists) {
  exists = false;
  // After the link both names refer to the file; removing the temporary name leaves only the
  // target.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  // An existing target is reported through exists, not as an error.
  if (errno == EEXIST) {
    exists = true;
    return 0;
  }
  struct stat st {};
  // Any other link failure falls back to this check: a name seen by lstat, even a dangling
  // symbolic link, counts as existing.
  if (::lstat(to.c_str(), &st) == 0) {
    exists = true;
    return 0;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // For example "No such file or directory" becomes "no such file or directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

WriteOutcome failure(Step step, int err, std::string message) {
  return {Status::Error(std::move(message)), false, step, err};
}

}  // namespace

WriteOutcome WriteFile(const std::string& target, std::string_view data, mode_t mode, Publish publish) {
  const size_t slash = target.rfind('/');
  // dir keeps its trailing slash so the temporary name can be dir + "." + name. "/etc/app.conf"
  // gives "/etc/" and "app.conf"; a target without a slash gives an empty dir.
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

  TempFile tmp;
  if (int err = tmp.create(dir, name, mode); err != 0) {
    return failure(Step::Create, err,
                   fmt::format("could not create temporary file for '{}': {}", target, ErrnoText(err)));
  }
  if (int err = tmp.writeAll(data); err != 0) {
    return failure(Step::Write, err, fmt::format("could not write to file '{}': {}", target, ErrnoText(err)));
  }
  if (int err = tmp.flushAndClose(); err != 0) {
    return failure(Step::Flush, err, fmt::format("could not flush file '{}': {}", target, ErrnoText(err)));
  }
  if (publish == Publish::Replace) {
    if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
      const int err = errno;
      return failure(Step::Rename, err, fmt::format("could not rename to '{}': {}", target, ErrnoText(err)));
    }
    tmp.keep();
    return {};
  }
  bool exists = false;
  if (int err = publishNoReplace(tmp.path(), target, exists); err != 0) {
    return failure(Step::Rename, err, fmt::format("could not rename to '{}': {}", target, ErrnoText(err)));
  }
  // The target existed: the status is ok with exists set, and the unkept temporary file is removed
  // by its destructor.
  if (exists) return {Status::Ok(), true, Step::None, 0};
  tmp.keep();
  return {};
}

}  // namespace zorva::safefile
