/*
 * Uploads one file to a remote host over a new connection. It sends a fixed-size text header with
 * the source system, send time, file name, directory and the file's change, modification and
 * access times, then the file's bytes as one zlib stream. SendFile runs the steps in order: dial,
 * header, then Upload::content and Upload::finish, both writing through one Deflater bound to the
 * socket. Each socket write gets a deadline of now plus the timeout, set afresh for each step or
 * chunk. Failures are logged at debug level and returned as the Status.
 */
#include "corvane/corvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "common/text.h"
#include "common/unique_fd.h"
#include "simplesyslog/simplesyslog.h"

namespace zorva::corvane {

using Clock = std::chrono::steady_clock;

Result<FileTimes> statTimes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  FileTimes t;
  // Only whole seconds are kept, and the nanosecond parts are dropped. stat follows symbolic
  // links, so these are the target's times.
  t.accessed = static_cast<int64_t>(st.st_atim.tv_sec);
  t.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  t.changed = static_cast<int64_t>(st.st_ctim.tv_sec);
  return t;
}

std::string justified(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

Client::Client(std::string sourceSystem, std::string remoteHost, int64_t remotePort, log::Logger& logger,
               std::chrono::milliseconds timeout)
    : sourceSystem_(std::move(sourceSystem)),
      remoteHost_(std::move(remoteHost)),
      remotePort_(remotePort),
      logger_(logger),
      timeout_(timeout) {}

std::string Client::getFileHeader(const std::string& path) {
  std::string first = fmt::format("{};{};", sourceSystem_, text::TimestampUTCNow());
  FileTimes times;
  if (auto t = statTimes(path); t.ok()) {
    times = t.value();
  } else {
    logger_.Debugf("corvane: could not get stats of file: {}", t.error());
  }
  // When stat fails, the header still goes out, carrying the times of a default-constructed
  // FileTimes.
  std::string timePart = fmt::format("{};{};{};", times.changed, times.modified, times.accessed);

  // 1022 leaves room for the ";" after the file name and the directory.
  int64_t v = 1022 - static_cast<int64_t>(first.size() + timePart.size());
  // A negative budget means the source system and timestamp alone are too long. The source system
  // is cut to 70 bytes, a new timestamp is taken and the budget is recomputed.
  if (v < 0) {
    std::string shortened = sourceSystem_.substr(0, 70);
    logger_.Debugf("corvane: file header too big, truncating source system from '{}' to '{}'", sourceSystem_, shortened);
    first = fmt::format("{};{};", shortened, text::TimestampUTCNow());
    v = 1022 - static_cast<int64_t>(first.size() + timePart.size());
  }

  std::string dir, name;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    // The directory keeps its trailing slash. A path without a slash has an empty directory and is
    // all name.
    dir = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  } else {
    name = path;
  }
  if (v < static_cast<int64_t>(dir.size() + name.size())) {
    logger_.Debugf("corvane: file name '{}' and file path '{}' is too big for file header, truncating ...", name, dir);
    // The budget is split in half. With v 100, an 80-byte directory and a 60-byte name, the
    // directory is cut to 50 and the name to the remaining 50.
    int64_t h = v / 2;
    if (static_cast<int64_t>(dir.size()) > h) dir.resize(static_cast<size_t>(h));
    v -= h;
    if (static_cast<int64_t>(name.size()) > v) name.resize(static_cast<size_t>(v));
    logger_.Debugf("corvane: truncated to file name '{}' and file path '{}'", name, dir);
  }

  std::string header = fmt::format("{}{};{};{}", first, name, dir, timePart);
  // Cutting to kHeaderSize and then space-padding makes the header exactly kHeaderSize bytes.
  if (header.size() > kHeaderSize) header.resize(kHeaderSize);
  return justified(std::move(header), kHeaderSize);
}

namespace {

// One zlib stream written to a socket; the z_stream is released on every way
// out.
class Deflater {
 public:
  explicit Deflater(int fd) : fd_(fd) {
    // A failed deflateInit is remembered rather than thrown: write then returns an error, and the
    // destructor skips deflateEnd.
    ok_ = deflateInit(&zs_, Z_DEFAULT_COMPRESSION) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `n` bytes (may be 0) with the given flush mode and writes
  // every byte produced before `deadline`.
  Status write(const unsigned char* data, size_t n, int flush, Clock::time_point deadline) {
    if (!ok_) return Status::Error("zlib: cannot initialise compressor");
    zs_.next_in = const_cast<unsigned char*>(data);
    zs_.avail_in = static_cast<uInt>(n);
    std::array<unsigned char, 16384> out{};
    int rc;
    do {
      zs_.next_out = out.data();
      zs_.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return Status::Error("zlib: stream error");
      size_t have = out.size() - zs_.avail_out;
      if (have > 0) {
        Status st = simplesyslog::WriteAll(fd_, std::string_view(reinterpret_cast<const char*>(out.data()), have), deadline);
        if (!st.ok()) return st;
      }
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return Status::Ok();
  }

 private:
  int fd_;
  z_stream zs_{};
  bool ok_ = false;
};

// The steps of one upload after the header, reporting each failure with
// the peer it concerns.
struct Upload {
  log::Logger& logger;
  const std::string& host;
  int64_t port;
  std::chrono::milliseconds timeout;

  // Ends the stream after a failure on the file's side, so that the server
  // sees a complete (short) body.
  void abandon(Deflater& z) const { (void)z.write(nullptr, 0, Z_FINISH, Clock::now() + timeout); }

  // The file's content through the compressor; the file is closed before
  // this returns.
  Status content(Deflater& z, const std::string& path) const {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      Status st = Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
      logger.Debugf("corvane: could not open file '{}': {}", path, st.message());
      abandon(z);
      return st;
    }
    std::array<unsigned char, Client::kChunkSize> buf{};
    for (;;) {
      // The deadline is set before each read, so the timeout bounds the sending of one chunk, not
      // of the whole file.
      const auto deadline = Clock::now() + timeout;
      ssize_t n = ::read(file.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Status::Ok();
      if (n < 0) {
        Status st = Status::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
        logger.Debugf("corvane: could not read from file '{}': {}", path, st.message());
        // The file is closed before the stream is ended, so a slow finish on the socket does not
        // keep the descriptor open.
        file.Reset();
        abandon(z);
        return st;
      }
      if (Status st = z.write(buf.data(), static_cast<size_t>(n), Z_NO_FLUSH, deadline); !st.ok()) {
        logger.Debugf("corvane: could not send file bytes to host '{}' at port '{}': {}", host, port, st.message());
        return st;
      }
    }
  }

  // Flushes the compressor and writes the final block and checksum: only
  // when they went out is the file reported as sent.
  Status finish(Deflater& z, const std::string& path) const {
    // Z_SYNC_FLUSH pushes out pending compressed data, then Z_FINISH writes the final block and
    // the zlib checksum; each gets its own deadline.
    for (int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
      if (Status st = z.write(nullptr, 0, flush, Clock::now() + timeout); !st.ok()) {
        logger.Debugf("corvane: could not flush file '{}' and send it to host '{}' at port '{}': {}", path, host,
                      port, st.message());
        return st;
      }
    }
    return Status::Ok();
  }
};

}  // namespace

Status Client::SendFile(const std::string& path) {
  logger_.Debugf("corvane: sending file '{}'...", path);
  // Declared in reverse order of closing: file, then stream, then connection.
  auto conn = simplesyslog::Dial(simplesyslog::JoinHostPort(remoteHost_, remotePort_), false, timeout_);
  if (!conn.ok()) {
    logger_.Debugf("corvane: could not connect to host '{}' at port '{}': {}", remoteHost_, remotePort_, conn.error());
    return conn.status();
  }
  const int sock = conn.value().get();

  std::string header = getFileHeader(path);
  if (Status st = simplesyslog::WriteAll(sock, header, Clock::now() + timeout_); !st.ok()) {
    logger_.Debugf("corvane: could not send header '{}' to host '{}' at port '{}': {}", header, remoteHost_,
                   remotePort_, st.message());
    return st;
  }

  Deflater z(sock);
  const Upload upload{logger_, remoteHost_, remotePort_, timeout_};
  // A failed open or read still ends the compressed stream through abandon before the error
  // returns. A failed socket write returns without ending it.
  if (Status st = upload.content(z, path); !st.ok()) return st;
  if (Status st = upload.finish(z, path); !st.ok()) return st;
  logger_.Debugf("corvane: successfully sent file '{}' to host '{}' at port '{}'", path, remoteHost_, remotePort_);
  return Status::Ok();
}

}  // namespace zorva::corvane
