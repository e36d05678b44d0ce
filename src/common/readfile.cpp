/*
 * Reads a whole file into a string under a byte ceiling. ReadRegularFile opens the path without
 * blocking and hands the descriptor to ReadRegularFd. ReadRegularFd refuses anything but a regular
 * file, checks the stat size against the ceiling, then pulls the bytes through ReadAll, which
 * checks the ceiling again after every chunk. Each failure returns an error Status and, when the
 * caller passed a ReadFailure pointer, also records its kind through fail.
 */
#include "common/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace zorva::files {

namespace {

// Sets the optional failure kind and builds the error together, so every exit path keeps the
// out-parameter and the message in agreement.
Status fail(ReadFailure* out, ReadFailure kind, std::string message) {
  if (out) *out = kind;
  return Status::Error(std::move(message));
}

Status tooLarge(ReadFailure* out, const std::string& path, uint64_t maxSize) {
  return fail(out, ReadFailure::TooLarge, fmt::format("{}: file too large (more than {} bytes)", path, maxSize));
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, const ReadOptions& options) {
  ReadFailure* failure = options.failure;
  // Reset first so that a caller reusing one ReadFailure variable never sees a stale kind after a
  // success.
  if (failure) *failure = ReadFailure::None;
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f) {
    // errno is saved before strerror and formatting run. Only ENOENT maps to Missing; every other
    // open error maps to Open.
    const int err = errno;
    return fail(failure, err == ENOENT ? ReadFailure::Missing : ReadFailure::Open,
                fmt::format("open {}: {}", path, std::strerror(err)));
  }
  return ReadRegularFd(f.get(), path, options);
}

Result<std::string> ReadRegularFd(int fd, const std::string& path, const ReadOptions& options) {
  ReadFailure* failure = options.failure;
  if (failure) *failure = ReadFailure::None;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(failure, ReadFailure::Open, fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(failure, ReadFailure::NotRegular, fmt::format("{}: not a regular file", path));
  // With maxSize 100, a 150-byte file fails here before any read. st_size is signed, so it is cast
  // before comparing it with the unsigned ceiling.
  if (static_cast<uint64_t>(st.st_size) > options.maxSize) return tooLarge(failure, path, options.maxSize);

  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  const ReadAllOutcome read = ReadAll(fd, out, options.maxSize);
  // Checked before read.ok(), because ok() is also false when only tooLarge is set; this keeps the
  // TooLarge kind instead of a Read error with errno 0.
  if (read.tooLarge) return tooLarge(failure, path, options.maxSize);
  if (!read.ok()) return fail(failure, ReadFailure::Read, fmt::format("read {}: {}", path, std::strerror(read.err)));
  return out;
}

ReadAllOutcome ReadAll(int fd, std::string& out, uint64_t maxSize) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, false};
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
    // Checked after appending, so out can run up to one chunk past maxSize: with maxSize 10 and a
    // 20-byte file read at once, out holds 20 bytes when tooLarge is returned.
    if (out.size() > maxSize) return {0, true};
  }
}

}  // namespace zorva::files
