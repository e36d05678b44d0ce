#include "util/decrypt/decrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cipher/cipher.h"
#include "common/safefile.h"
#include "common/unique_fd.h"

namespace zorva::util::decrypt {

namespace {

using safefile::ErrnoText;

// The sealed file as a byte stream; a read error is kept for the message.
class FileStream : public ByteStream {
 public:
  FileStream(int fd, const std::string& path) : fd_(fd), path_(path) {}
  ReadOutcome Read(std::span<std::uint8_t> buf) override {
    ReadOutcome r;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        r.error = Status::Error(fmt::format("read {}: {}", path_, ErrnoText(errno)));
      } else {
        r.n = static_cast<std::size_t>(n);
        r.eof = n == 0;
      }
      return r;
    }
  }
  bool failed = false;

 private:
  int fd_;
  const std::string& path_;
};

Status writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Status::Error(ErrnoText(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Status::Ok();
}

// The file a path names: a symbolic link is followed, so that the file it
// points to is replaced rather than the link.
std::string resolvedTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A named temporary file (0600) "<dir>/.<name>.XXXXXX.tmp", removed again
// unless `Keep` is called.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&&) = default;
  TempFile& operator=(TempFile&&) = default;
  ~TempFile() {
    if (fd && !path.empty()) ::unlink(path.c_str());
  }
  static Result<TempFile> Create(const std::string& dir, const std::string& name) {
    TempFile t;
    std::string tmpl = (dir == "/" ? "" : dir) + "/." + name + ".XXXXXX.tmp";
    t.fd.Reset(::mkostemps(tmpl.data(), 4, O_CLOEXEC));
    if (!t.fd) return Status::Error(ErrnoText(errno));
    t.path = tmpl;
    return t;
  }
  // The file stays under its name (its path is then no longer removed).
  void Keep() { path.clear(); }
  UniqueFd fd;
  std::string path;
};

// Where the plaintext goes: a temporary file beside the target (so that it
// can replace it by a rename), or, where the target's folder takes no new
// file, one in the system's temporary folder.
Result<TempFile> plaintextFile(const std::string& target, bool& elsewhere) {
  elsewhere = false;
  Result<TempFile> t = TempFile::Create(dirOf(target), nameOf(target));
  if (t.ok()) return t;
  elsewhere = true;
  const char* tmpdir = std::getenv("TMPDIR");
  return TempFile::Create(tmpdir && *tmpdir ? tmpdir : "/tmp", "zorva-decrypt-" + nameOf(target));
}

// Copies the complete plaintext over the target's own content (same inode:
// owner, mode, links and folder stay as they are).
Status rewriteInPlace(int from, const std::string& target) {
  UniqueFd to(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (!to) return Status::Error(ErrnoText(errno));
  if (::lseek(from, 0, SEEK_SET) != 0) return Status::Error(ErrnoText(errno));
  std::vector<char> buf(256 * 1024);
  off_t written = 0;
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(ErrnoText(errno));
    if (n == 0) break;
    if (Status s = writeAll(to.get(), buf.data(), static_cast<std::size_t>(n)); !s.ok()) return s;
    written += n;
  }
  if (::ftruncate(to.get(), written) != 0 || ::fsync(to.get()) != 0) return Status::Error(ErrnoText(errno));
  return Status::Ok();
}

// Why the target cannot simply be replaced by the temporary file beside
// it, or "" when it can: the replacement gets the original's owner, group
// and mode first.
std::string replaceObstacle(int tmp, const std::string& target, const struct stat* original) {
  if (original == nullptr) return "";
  if (original->st_nlink > 1) return fmt::format("it has {} hard links", original->st_nlink);
  if (::fchown(tmp, original->st_uid, original->st_gid) != 0) {
    return fmt::format("its owner cannot be given to a new file ({})", ErrnoText(errno));
  }
  if (::fchmod(tmp, original->st_mode & 07777) != 0) {
    return fmt::format("its mode cannot be given to a new file ({})", ErrnoText(errno));
  }
  (void)target;
  return "";
}

}  // namespace

bool IsPrivateKeyText(std::string_view text) {
  return text.find("BEGIN RSA PRIVATE KEY") != std::string_view::npos;
}

Status DecryptFile(std::string_view privateKeyPem, const std::string& in, const std::string& out,
                   std::string* inPlaceReason) {
  Result<cipher::CipherAsym> c = cipher::NewCipherAsym(privateKeyPem);
  if (!c.ok()) return Status::Error(fmt::format("could not parse private key: {}", c.error()));
  UniqueFd input(::open(in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!input) {
    return Status::Error(fmt::format("could not read from file '{}': open {}: {}", in, in, ErrnoText(errno)));
  }
  struct stat inSt {};
  if (::fstat(input.get(), &inSt) == 0 && !S_ISREG(inSt.st_mode)) {
    return Status::Error(fmt::format("could not read from file '{}': not a regular file", in));
  }
  const std::string target = resolvedTarget(out);
  struct stat original {};
  const bool exists = ::stat(target.c_str(), &original) == 0;

  bool elsewhere = false;
  Result<TempFile> tmp = plaintextFile(target, elsewhere);
  if (!tmp.ok()) return Status::Error(fmt::format("could not open file '{}' for writing: {}", out, tmp.error()));
  const int fd = tmp.value().fd.get();

  // The plaintext streams into the temporary file; nothing bounds it but
  // the disk (a full disk fails the write and the temporary file goes).
  bool writeFailed = false;
  FileStream source(input.get(), in);
  const Status opened = c.value().DecryptStream(source, [&](std::string_view plain) {
    Status s = writeAll(fd, plain.data(), plain.size());
    writeFailed = !s.ok();
    return s;
  });
  if (!opened.ok() && writeFailed) {
    return Status::Error(fmt::format("could not write to file '{}': {}", out, opened.message()));
  }
  if (!opened.ok() && source.failed) {
    return Status::Error(fmt::format("could not read from file '{}': {}", in, opened.message()));
  }
  if (!opened.ok()) return Status::Error(fmt::format("could not decrypt file '{}': {}", in, opened.message()));
  if (::fsync(fd) != 0) return Status::Error(fmt::format("could not write to file '{}': {}", out, ErrnoText(errno)));

  std::string obstacle = elsewhere ? "its folder takes no new file" : replaceObstacle(fd, target, exists ? &original : nullptr);
  if (obstacle.empty()) {
    if (::rename(tmp.value().path.c_str(), target.c_str()) != 0) {
      return Status::Error(fmt::format("could not write to file '{}': {}", out, ErrnoText(errno)));
    }
    tmp.value().Keep();
    return Status::Ok();
  }
  if (!exists) return Status::Error(fmt::format("could not open file '{}' for writing: {}", out, obstacle));
  if (inPlaceReason != nullptr) *inPlaceReason = obstacle;
  if (Status s = rewriteInPlace(fd, target); !s.ok()) {
    // The target may hold part of the plaintext now: the whole of it stays
    // in the temporary file.
    tmp.value().Keep();
    return Status::Error(fmt::format("could not write to file '{}': {} (the plaintext is kept in '{}')", out,
                                     s.message(), tmp.value().path));
  }
  return Status::Ok();
}

}  // namespace zorva::util::decrypt
