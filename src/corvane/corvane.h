// Upload client for a corvane sample-collection server: one TCP connection
// per file, a 1024-byte text header describing the file, then the content as
// one zlib stream. Nothing is read back; success means every byte was handed
// to the connection.
//
// Ownership: a `Client` keeps a reference to the run's logger (which must
// outlive it) for its Debug messages; each `SendFile` opens and closes its
// own file, compressor and connection on every way out.
//
// Thread safety: `SendFile` keeps no shared state; distinct calls may run
// concurrently as long as the logger may be called concurrently (it may).
//
// Failures: returned as `Status` after a Debug message; nothing is retried.
// A server that stops reading ends a write after the write time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "log/logger.h"

namespace zorva::corvane {

// Seconds since the Unix epoch of the zero time, sent when a file's status
// cannot be read.
inline constexpr int64_t kZeroTime = -62135596800;

struct FileTimes {
  int64_t accessed = kZeroTime;
  int64_t modified = kZeroTime;
  int64_t changed = kZeroTime;
};

// The file's access, modification and inode change times (follows links).
Result<FileTimes> statTimes(const std::string& path);

// `text` with spaces appended until it is at least `width` bytes long.
std::string justified(std::string text, size_t width);

class Client {
 public:
  static constexpr int64_t kDefaultPort = 1400;
  static constexpr size_t kHeaderSize = 1024;
  static constexpr size_t kChunkSize = 1024;

  Client(std::string sourceSystem, std::string remoteHost, int64_t remotePort, log::Logger& logger,
         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Uploads one file: header, then the compressed content.
  Status SendFile(const std::string& path);

  // "source;time;name;dir/;ctime;mtime;atime;" padded to exactly 1024 bytes,
  // the source and names cut to fit.
  std::string getFileHeader(const std::string& path);

  const std::string& sourceSystem() const { return sourceSystem_; }
  const std::string& remoteHost() const { return remoteHost_; }
  int64_t remotePort() const { return remotePort_; }

 private:
  std::string sourceSystem_;
  std::string remoteHost_;
  int64_t remotePort_;
  log::Logger& logger_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zorva::corvane
