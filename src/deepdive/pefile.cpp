/*
 * Parses the headers of a Windows PE image from a byte range that begins at "MZ": the DOS header,
 * the PE signature found through the offset at 0x3c, the file header, the optional header (PE32 or
 * PE32+) and the section table. Every multi-byte read goes through `Reader`, and each read happens
 * only after `fits` has accepted its range, so a truncated or bogus image yields an error `Status`
 * and never an out-of-range access. The parsed `File` feeds `RawSizeSum` and the classifiers, and
 * `getExt` combines those classifiers to name the image's type.
 */
#include "deepdive/pefile.h"

#include <cstring>

#include <fmt/format.h>

namespace zorva::pe {
namespace {

constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kLfanewOffset = 0x3c;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
// Bytes of the optional header before its data directories; the directory count is the last field
// of this fixed part.
constexpr uint64_t kOptionalFixedPE32 = 96;
constexpr uint64_t kOptionalFixedPE32Plus = 112;
// The loader refuses more; a larger count in carved data is garbage and would
// only make every bogus "MZ" expensive.
constexpr uint16_t kMaxSections = 96;
constexpr uint32_t kMaxDataDirectories = 16;

// Bounds-checked little-endian reads over one byte range. Every accessor is
// only called after `fits` has vouched for the range it touches.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  // The range check is split so that it cannot wrap: with a size of 100, an offset of 98 and a
  // length of 4 fail because 4 > 100 - 98, where 98 + 4 could overflow for larger values.
  bool fits(uint64_t off, uint64_t len) const { return off <= d_.size() && len <= d_.size() - off; }
  uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(d_[off] | d_[off + 1] << 8); }
  uint32_t u32(uint64_t off) const {
    return static_cast<uint32_t>(d_[off]) | static_cast<uint32_t>(d_[off + 1]) << 8 |
           static_cast<uint32_t>(d_[off + 2]) << 16 | static_cast<uint32_t>(d_[off + 3]) << 24;
  }
  uint64_t u64(uint64_t off) const { return static_cast<uint64_t>(u32(off)) | static_cast<uint64_t>(u32(off + 4)) << 32; }
  const uint8_t* at(uint64_t off) const { return d_.data() + off; }

 private:
  std::span<const uint8_t> d_;
};

// The caller has already checked that [off, off + size) fits, so every read here only has to stay
// below `size`; the magic chooses the layout and the required minimum.
Result<OptionalHeader> parseOptional(const Reader& r, uint64_t off, uint64_t size) {
  if (size < 2) return Status::Error("optional header too small");
  OptionalHeader oh;
  oh.magic = r.u16(off);
  uint64_t fixed = 0;
  uint32_t numDirs = 0;
  if (oh.magic == kMagicPE32) {
    fixed = kOptionalFixedPE32;
    if (size < fixed) return Status::Error("optional header too small");
    // PE32 keeps a 32-bit image base at 28, while PE32+ drops the preceding field and keeps a
    // 64-bit base at 24.
    oh.imageBase = r.u32(off + 28);
    numDirs = r.u32(off + 92);
  } else if (oh.magic == kMagicPE32Plus) {
    fixed = kOptionalFixedPE32Plus;
    if (size < fixed) return Status::Error("optional header too small");
    oh.imageBase = r.u64(off + 24);
    numDirs = r.u32(off + 108);
  } else {
    return Status::Error(fmt::format("optional header has unexpected magic 0x{:x}", oh.magic));
  }
  oh.addressOfEntryPoint = r.u32(off + 16);
  oh.sectionAlignment = r.u32(off + 32);
  oh.fileAlignment = r.u32(off + 36);
  oh.sizeOfImage = r.u32(off + 56);
  oh.sizeOfHeaders = r.u32(off + 60);
  oh.checkSum = r.u32(off + 64);
  oh.subsystem = r.u16(off + 68);
  oh.dllCharacteristics = r.u16(off + 70);
  if (numDirs > kMaxDataDirectories) return Status::Error(fmt::format("too many data directories ({})", numDirs));
  // For example, a PE32 header with 16 directories needs 96 + 16 * 8 = 224 bytes.
  if (fixed + uint64_t{numDirs} * 8 > size) return Status::Error("data directories exceed the optional header");
  oh.dataDirectories.reserve(numDirs);
  for (uint32_t i = 0; i < numDirs; ++i) {
    uint64_t d = off + fixed + uint64_t{i} * 8;
    oh.dataDirectories.push_back(DataDirectory{r.u32(d), r.u32(d + 4)});
  }
  return oh;
}

}  // namespace

uint64_t File::RawSizeSum() const {
  uint64_t sum = 0;
  // With at most 96 sections of 32-bit sizes, this sum cannot overflow.
  for (const auto& s : sections) sum += s.sizeOfRawData;
  return sum;
}

Result<File> ParsePE(std::span<const uint8_t> data) {
  Reader r(data);
  if (!r.fits(0, kDosHeaderSize)) return Status::Error("truncated DOS header");
  if (data[0] != 'M' || data[1] != 'Z') return Status::Error("no DOS signature");
  File f;
  f.peHeaderOffset = r.u32(kLfanewOffset);
  const uint64_t sig = f.peHeaderOffset;
  // The offset is an untrusted 32-bit value; `fits` rejects anything beyond the data, including
  // values near 4 GiB.
  if (!r.fits(sig, 4 + kFileHeaderSize)) return Status::Error("PE header outside the data");
  if (std::memcmp(r.at(sig), "PE\0\0", 4) != 0) return Status::Error("no PE signature");

  const uint64_t fh = sig + 4;
  f.fileHeader.machine = r.u16(fh);
  f.fileHeader.numberOfSections = r.u16(fh + 2);
  f.fileHeader.timeDateStamp = r.u32(fh + 4);
  f.fileHeader.pointerToSymbolTable = r.u32(fh + 8);
  f.fileHeader.numberOfSymbols = r.u32(fh + 12);
  f.fileHeader.sizeOfOptionalHeader = r.u16(fh + 16);
  f.fileHeader.characteristics = r.u16(fh + 18);

  const uint64_t opt = fh + kFileHeaderSize;
  const uint64_t optSize = f.fileHeader.sizeOfOptionalHeader;
  if (!r.fits(opt, optSize)) return Status::Error("optional header outside the data");
  // A zero-sized optional header is accepted and leaves `optionalHeader` empty, so `isDRIVER` then
  // returns false.
  if (optSize > 0) {
    auto oh = parseOptional(r, opt, optSize);
    if (!oh.ok()) return oh.status();
    f.optionalHeader = std::move(oh).value();
  }

  const uint16_t n = f.fileHeader.numberOfSections;
  // The count is capped before the table is checked, so the product below is at most 96 * 40 =
  // 3840 bytes.
  if (n > kMaxSections) return Status::Error(fmt::format("too many sections ({})", n));
  const uint64_t table = opt + optSize;
  if (!r.fits(table, uint64_t{n} * kSectionHeaderSize)) return Status::Error("section table outside the data");
  f.sections.reserve(n);
  for (uint16_t i = 0; i < n; ++i) {
    const uint64_t s = table + uint64_t{i} * kSectionHeaderSize;
    Section sec;
    const char* name = reinterpret_cast<const char*>(r.at(s));
    // Section names take up to 8 bytes and need no terminating NUL, so `strnlen` keeps the read
    // inside the 8-byte field.
    sec.name.assign(name, strnlen(name, 8));
    sec.virtualSize = r.u32(s + 8);
    sec.virtualAddress = r.u32(s + 12);
    sec.sizeOfRawData = r.u32(s + 16);
    sec.pointerToRawData = r.u32(s + 20);
    sec.characteristics = r.u32(s + 36);
    f.sections.push_back(std::move(sec));
  }
  return f;
}

bool isDLL(const File& f) { return (f.fileHeader.characteristics & kCharDLL) != 0; }

bool isDRIVER(const File& f) {
  if (!f.optionalHeader) return false;
  const uint16_t sub = f.optionalHeader->subsystem;
  if (sub != kSubsystemNative && sub != kSubsystemNativeWindows) return false;
  for (const auto& s : f.sections) {
    if (s.name == "page" || s.name == "paged") return true;
  }
  return false;
}

// A native driver that also carries the executable flag is not an EXE.
bool isEXE(const File& f) { return !isDRIVER(f) && (f.fileHeader.characteristics & kCharExecutableImage) != 0; }

std::string getExt(const File& f) {
  // The order of checks decides mixed cases: an image with both the DLL and executable flags gets
  // "dll".
  if (isDLL(f)) return "dll";
  if (isEXE(f)) return "exe";
  if (isDRIVER(f)) return "sys";
  return "bin";
}

}  // namespace zorva::pe
