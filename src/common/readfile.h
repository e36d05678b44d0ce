// Reading whole files: small files named by the user (configuration and key
// files) with a ceiling on their size, and the read loop under it for
// callers that open the file themselves.
//
// Only regular files are read: a FIFO, a character or block device (such as
// /dev/zero), a socket or a directory is refused at once, without blocking
// and without reading from it. The size is checked before reading and again
// while reading, so a file that grows underneath cannot exceed the ceiling.
// Thread safety: none needed (no shared state).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "common/status.h"

namespace zorva::files {

// What went wrong, for callers that treat some failures differently (a
// missing configuration file is normal).
enum class ReadFailure { None, Missing, Open, NotRegular, TooLarge, Read };

struct ReadOptions {
  // Largest accepted size in bytes.
  uint64_t maxSize = 0;
  // When set, receives the kind of failure (None on success).
  ReadFailure* failure = nullptr;
};

// The whole content of the regular file at `path`. Errors:
//   "open <path>: <reason>"          the file cannot be opened (Missing, Open)
//   "<path>: not a regular file"     FIFO, device, socket, directory (NotRegular)
//   "<path>: file too large (more than <max> bytes)"                (TooLarge)
//   "read <path>: <reason>"          a read failed                  (Read)
Result<std::string> ReadRegularFile(const std::string& path, const ReadOptions& options);

// The same over a descriptor the caller opened (and keeps owning); `path`
// names it in error texts. The descriptor is read from its current offset.
Result<std::string> ReadRegularFd(int fd, const std::string& path, const ReadOptions& options);

// How reading a descriptor to its end went.
struct ReadAllOutcome {
  int err = 0;            // errno of a failed read (0: none)
  bool tooLarge = false;  // more than the ceiling came in
  bool ok() const { return err == 0 && !tooLarge; }
};

// Appends what `fd` delivers up to its end to `out`, in pieces of 64 KiB
// (an interrupted read is retried). Stops with `tooLarge` as soon as `out`
// holds more than `maxSize` bytes (it keeps them), and with `err` at a
// failed read (`out` keeps what came before). The caller owns `fd` and
// words the messages.
ReadAllOutcome ReadAll(int fd, std::string& out, uint64_t maxSize = std::numeric_limits<uint64_t>::max());

}  // namespace zorva::files
