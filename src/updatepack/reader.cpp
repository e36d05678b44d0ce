/*
 * Decrypts an update pack as a stream. The factory reads the 24-byte header, takes the plaintext
 * length from its first 8 bytes and the IV from the next 16, and hands the source to a Reader with
 * a fresh CBC decrypter. Each Read pulls whole blocks from the source, decrypts them in place and
 * counts them against the remaining length until it reaches zero.
 */
#include "updatepack/reader.h"

#include <array>

#include "updatepack/cipher.h"

namespace zorva::updatepack {
namespace {

std::uint64_t littleEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Byte 7 is shifted in first and ends up most significant: 10 00 00 00 00 00 00 00 gives 16.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Reader::Reader(ByteStream& src, std::uint64_t remaining, std::unique_ptr<Cipher> blockmode)
    : src_(src), remaining_(remaining), blockmode_(std::move(blockmode)) {}

Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::NewReader(ByteStream& src) {
  return NewReaderWithKey(src, PackKey());
}

Result<std::unique_ptr<Reader>> Reader::NewReaderWithKey(ByteStream& src, std::string_view key) {
  std::array<std::uint8_t, kHeaderSize> header{};
  ReadOutcome r = ReadFull(src, header);
  if (!r.error.ok()) return r.error;
  if (r.eof) return Status::Error("EOF");
  std::span<const std::uint8_t, 16> iv(header.data() + 8, 16);
  return std::unique_ptr<Reader>(new Reader(src, littleEndian64(header.data()), getCipher(key, iv)));
}

ReadOutcome Reader::Read(std::span<std::uint8_t> buf) {
  ReadOutcome out;
  if (remaining_ == 0) {
    out.eof = true;
    return out;
  }
  // Reads only whole blocks: a 100-byte buffer asks the source for 96 bytes.
  std::size_t n = buf.size() / kBlockSize * kBlockSize;
  if (n == 0) return out;
  ReadOutcome got = ReadFull(src_, buf.first(n));
  if (got.n < n) {
    n = got.n / kBlockSize * kBlockSize;
    // The source ended before the announced plaintext was complete: that is
    // a cut-short pack, never a clean end, whatever the last read said.
    if (got.eof || got.error.ok()) got.error = Status::Error(kUnexpectedEnd);
  }
  blockmode_->DecryptBlocks(buf.first(n));
  // The last blocks carry filler: with 20 bytes left and 32 decrypted, 20 are delivered and 12 are
  // dropped.
  if (remaining_ < n) {
    out.n = static_cast<std::size_t>(remaining_);
    remaining_ = 0;
    out.eof = true;
    return out;
  }
  remaining_ -= n;
  out.n = n;
  out.error = got.error;
  if (remaining_ == 0 && out.error.ok()) out.eof = true;
  return out;
}

}  // namespace zorva::updatepack
