// A pull-based byte stream, the shape of a network body or a decrypting
// reader: each `Read` fills part of a buffer and says whether the stream has
// ended or failed.
//
// A read may deliver bytes together with the end or an error (the last block
// of a stream arrives with its end). Callers keep reading while neither
// `eof` nor a failed `error` is set. `kUnexpectedEnd` is the error text of a
// stream that stopped before it delivered what its framing announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/status.h"

namespace zorva {

inline constexpr const char* kUnexpectedEnd = "unexpected EOF";

struct ReadOutcome {
  std::size_t n = 0;   // bytes placed at the start of the buffer
  bool eof = false;    // the stream has ended cleanly after these bytes
  Status error;        // a failure after these bytes; the stream is done

  bool done() const { return eof || !error.ok(); }
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills up to buf.size() bytes. An empty buffer gives 0 bytes, no end.
  virtual ReadOutcome Read(std::span<std::uint8_t> buf) = 0;
};

// Reads until `buf` is full or the stream ends (io.ReadFull semantics): a
// stream that ends before the first byte reports eof; one that ends after
// some bytes but before the buffer is full reports kUnexpectedEnd.
inline ReadOutcome ReadFull(ByteStream& s, std::span<std::uint8_t> buf) {
  ReadOutcome out;
  while (out.n < buf.size()) {
    ReadOutcome r = s.Read(buf.subspan(out.n));
    out.n += r.n;
    if (!r.error.ok()) {
      out.error = r.error;
      return out;
    }
    if (r.eof) {
      if (out.n == buf.size()) return out;
      if (out.n == 0) {
        out.eof = true;
      } else {
        out.error = Status::Error(kUnexpectedEnd);
      }
      return out;
    }
  }
  return out;
}

}  // namespace zorva
