#include "rulehub/digest_table.h"

#include <array>
#include <cstring>

namespace zorva::rulehub {

namespace {

// Largest share of used slots before the table doubles.
constexpr size_t kMaxLoadNum = 1, kMaxLoadDen = 2;
constexpr size_t kMinSlots = 16;

// Hex digit values; 0xFF for any other byte. A table: decoding is most of
// the work of inserting a large list.
constexpr std::array<uint8_t, 256> kNibble = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<uint8_t>(10 + c);
  return t;
}();

// A slot: the entry index + 1 in the low half, the high half of the entry's
// hash in the high half.
constexpr uint64_t kTagMask = 0xFFFFFFFF00000000ULL;

uint64_t slotOf(size_t entry, uint64_t h) { return (h & kTagMask) | static_cast<uint64_t>(entry + 1); }
size_t entryOf(uint64_t slot) { return static_cast<size_t>((slot & 0xFFFFFFFFULL) - 1); }

uint64_t load64(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n < 8 ? n : 8);
  return v;
}

}  // namespace

DigestTable::DigestTable(size_t digestSize) : size_(digestSize) {}

bool DigestTable::decode(std::string_view hex, unsigned char* out) const {
  if (hex.size() != 2 * size_) return false;
  uint8_t bad = 0;
  for (size_t i = 0; i < size_; ++i) {
    const uint8_t hi = kNibble[static_cast<unsigned char>(hex[2 * i])];
    const uint8_t lo = kNibble[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<unsigned char>(hi << 4 | (lo & 0x0F));
  }
  return (bad & 0xF0) == 0;
}

// Digests are close to uniform already; mixing every word in still spreads
// hand-made lists ("aaaa...", counters) over the table.
uint64_t DigestTable::hashOf(const unsigned char* key) const {
  uint64_t h = 0;
  for (size_t off = 0; off < size_; off += 8) {
    // A full 64-bit finaliser per word: every input bit reaches the low
    // bits that pick the slot.
    h ^= load64(key + off, size_ - off);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
  }
  return h;
}

size_t DigestTable::probe(const unsigned char* key, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = h & kTagMask;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return i;
    if ((s & kTagMask) == tag && std::memcmp(keys_.data() + entryOf(s) * size_, key, size_) == 0) return i;
  }
}

void DigestTable::rehash(size_t slotCount) {
  slots_.assign(slotCount, 0);
  const size_t mask = slotCount - 1;
  for (size_t e = 0; e < descOf_.size(); ++e) {
    const uint64_t h = hashOf(keys_.data() + e * size_);
    size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slotOf(e, h);
  }
}

void DigestTable::Reserve(size_t n, size_t descriptionBytes) {
  size_t want = kMinSlots;
  while (want * kMaxLoadNum < n * kMaxLoadDen) want *= 2;
  keys_.reserve(n * size_);
  descOf_.reserve(n);
  text_.reserve(text_.size() + descriptionBytes);
  descEnd_.reserve(descEnd_.size() + n);
  if (want > slots_.size()) rehash(want);
}

uint32_t DigestTable::addDescription(std::string_view description) {
  if (!descEnd_.empty()) {
    const uint64_t start = descEnd_.size() > 1 ? descEnd_[descEnd_.size() - 2] : 0;
    if (std::string_view(text_).substr(start) == description) return static_cast<uint32_t>(descEnd_.size() - 1);
  }
  text_.append(description);
  descEnd_.push_back(text_.size());
  return static_cast<uint32_t>(descEnd_.size() - 1);
}

bool DigestTable::Insert(std::string_view hex, std::string_view description) {
  unsigned char key[kMaxDigestSize];
  if (!decode(hex, key)) return false;
  if ((descOf_.size() + 1) * kMaxLoadDen > slots_.size() * kMaxLoadNum) {
    rehash(slots_.empty() ? kMinSlots : slots_.size() * 2);
  }
  const uint64_t h = hashOf(key);
  const size_t slot = probe(key, h);
  const uint32_t desc = addDescription(description);
  if (slots_[slot] != 0) {
    descOf_[entryOf(slots_[slot])] = desc;
    return true;
  }
  keys_.insert(keys_.end(), key, key + size_);
  descOf_.push_back(desc);
  slots_[slot] = slotOf(descOf_.size() - 1, h);
  return true;
}

std::optional<std::string_view> DigestTable::Find(std::string_view hex) const {
  unsigned char key[kMaxDigestSize];
  if (slots_.empty() || !decode(hex, key)) return std::nullopt;
  const uint64_t s = slots_[probe(key, hashOf(key))];
  if (s == 0) return std::nullopt;
  const uint32_t d = descOf_[entryOf(s)];
  const uint64_t start = d == 0 ? 0 : descEnd_[d - 1];
  return std::string_view(text_).substr(start, descEnd_[d] - start);
}

void DigestTable::Clear() {
  keys_.clear();
  descOf_.clear();
  slots_.clear();
  text_.clear();
  descEnd_.clear();
}

}  // namespace zorva::rulehub
