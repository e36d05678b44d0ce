// A table of file digests of one kind (MD5, SHA-1 or SHA-256), each with the
// description it was listed with: the malicious and trusted hash lists of the
// signature store.
//
// Keys: hexadecimal text of exactly twice the digest size, in either letter
// case ("A0..." and "a0..." name the same digest). Any other text is not a
// digest of this kind: `Insert` refuses it and the lookups never find it.
//
// Duplicates: listing a digest again replaces its description (the later
// line wins); `size()` counts distinct digests.
//
// Storage: the digests are kept as fixed-size binary keys in one flat
// open-addressing table (no node or string per entry), the descriptions back
// to back in one text buffer, and a description repeated on consecutive
// inserts (lines of one group in an IOC file) is stored once.
//
// Thread safety: the const members may run on several threads at once;
// `Insert`, `Reserve` and `Clear` need exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::rulehub {

class DigestTable {
 public:
  static constexpr size_t kMD5 = 16, kSHA1 = 20, kSHA256 = 32;
  static constexpr size_t kMaxDigestSize = kSHA256;

  // `digestSize`: the binary size of the digests, one of the constants above.
  explicit DigestTable(size_t digestSize);

  // Adds `hex` with its description, or replaces the description of a digest
  // already listed. False (and nothing changed) when `hex` is not a digest
  // of this table's kind.
  bool Insert(std::string_view hex, std::string_view description);
  // The description listed with `hex`; none when it is not listed.
  std::optional<std::string_view> Find(std::string_view hex) const;
  bool Contains(std::string_view hex) const { return Find(hex).has_value(); }

  size_t size() const { return descOf_.size(); }
  bool empty() const { return descOf_.empty(); }
  size_t DigestSize() const { return size_; }
  // Room for `n` digests, and for `descriptionBytes` of description text,
  // without growing the table.
  void Reserve(size_t n, size_t descriptionBytes = 0);
  void Clear();

 private:
  // `hex` decoded into `out` (DigestSize() bytes); false when it is not a
  // digest of this kind.
  bool decode(std::string_view hex, unsigned char* out) const;
  uint64_t hashOf(const unsigned char* key) const;
  // The slot that holds `key` (whose hash is `h`), or the empty slot where
  // it belongs.
  size_t probe(const unsigned char* key, uint64_t h) const;
  void rehash(size_t slotCount);
  uint32_t addDescription(std::string_view description);

  size_t size_;
  std::vector<unsigned char> keys_;  // entry i at [i * size_, (i + 1) * size_)
  std::vector<uint32_t> descOf_;     // entry i's description index
  // Power-of-two size. Low 32 bits: 0 for empty, else entry index + 1; high
  // 32 bits: the high half of the entry's hash, so a probe passes other
  // entries without reading their keys.
  std::vector<uint64_t> slots_;
  std::string text_;                 // the descriptions back to back
  std::vector<uint64_t> descEnd_;    // description i ends at descEnd_[i] in text_
};

}  // namespace zorva::rulehub
