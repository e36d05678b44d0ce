// Update packs: a ZIP archive encrypted with AES-256-CBC under the built-in
// update-pack key, as an update server may send it.
//
// Layout of a pack (one HTTP response body):
//   0   8  plaintext length L, unsigned 64-bit little-endian
//   8  16  initialisation vector
//  24  ..  AES-256-CBC ciphertext of the plaintext and 1..16 bytes of filler
//          (a multiple of 16 bytes in all; the filler is never examined)
//
// `Reader` decrypts while the body arrives: it owns nothing of the source
// stream, which must outlive it, and holds only the CBC chaining state. It
// never detects a wrong key; the output is then garbage that the ZIP reader
// refuses. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/status.h"
#include "common/stream.h"

namespace zorva::updatepack {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kBlockSize = 16;

class Cipher;

class Reader : public ByteStream {
 public:
  // Reads the 24-byte header from `src`. A header cut short fails with the
  // read's own error (kUnexpectedEnd, or "EOF" for an empty source).
  static Result<std::unique_ptr<Reader>> NewReader(ByteStream& src);
  // As NewReader, with a key of 32 bytes other than the built-in one (tests).
  static Result<std::unique_ptr<Reader>> NewReaderWithKey(ByteStream& src, std::string_view key);
  ~Reader() override;

  // Delivers plaintext. A buffer smaller than one block (16 bytes) gets 0
  // bytes and no error; larger buffers are used in whole blocks. After L
  // bytes the stream ends and the filler is dropped. A source that ends
  // before L bytes arrived yields what was decrypted and kUnexpectedEnd.
  ReadOutcome Read(std::span<std::uint8_t> buf) override;

  std::uint64_t remaining() const { return remaining_; }

 private:
  Reader(ByteStream& src, std::uint64_t remaining, std::unique_ptr<Cipher> blockmode);
  ByteStream& src_;
  std::uint64_t remaining_;
  std::unique_ptr<Cipher> blockmode_;
};

}  // namespace zorva::updatepack
