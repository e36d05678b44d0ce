// Builds small PE images in memory for the deep dive tests.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zorva::testing {

// Only the first eight bytes of name are stored. rawSize is written as both virtual size and raw
// data size, and the virtual address stays zero.
struct PESection {
  std::string name;
  uint32_t rawSize = 0x200;
};

// Defaults give a PE32 GUI executable with 16 directories, headers at 0x80 and one 0x200-byte
// .text section. Magic values other than 0x10b and 0x20b also leave the optional header out.
struct PESpec {
  uint16_t characteristics = 0x0002;  // executable image
  uint16_t magic = 0x10b;             // 0x10b PE32, 0x20b PE32+, 0: no optional header
  uint16_t subsystem = 2;             // Windows GUI
  uint32_t numDirs = 16;
  uint32_t lfanew = 0x80;
  std::vector<PESection> sections{{".text", 0x200}};
  // Section bodies (0xCC) follow the headers unless they add up to 1 MiB or more.
  bool withBodies = true;
};

// Writes little-endian, first growing the buffer with zeros when off + 2 runs past its end.
inline void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v));
  put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}

inline std::vector<uint8_t> BuildPE(const PESpec& s) {
  std::vector<uint8_t> b(0x40, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, s.lfanew);
  // Room for the four-byte signature and the 20-byte file header.
  b.resize(s.lfanew + 24, 0);
  std::memcpy(b.data() + s.lfanew, "PE\0\0", 4);
  const size_t fh = s.lfanew + 4;
  uint16_t optSize = 0;
  // The optional header is a fixed part plus 8 bytes per directory: 96 + 8 * 16 = 224 for the
  // default PE32, and 112 + 128 = 240 for PE32+.
  if (s.magic == 0x10b) optSize = static_cast<uint16_t>(96 + 8 * s.numDirs);
  if (s.magic == 0x20b) optSize = static_cast<uint16_t>(112 + 8 * s.numDirs);
  put16(b, fh, s.magic == 0x20b ? 0x8664 : 0x14c);
  put16(b, fh + 2, static_cast<uint16_t>(s.sections.size()));
  put16(b, fh + 16, optSize);
  put16(b, fh + 18, s.characteristics);
  const size_t opt = fh + 20;
  if (optSize > 0) {
    b.resize(opt + optSize, 0);
    put16(b, opt, s.magic);
    put32(b, opt + 16, 0x1000);  // entry point
    put32(b, opt + 32, 0x1000);  // section alignment
    put32(b, opt + 36, 0x200);   // file alignment
    put16(b, opt + 68, s.subsystem);
    put32(b, opt + (s.magic == 0x20b ? 108 : 92), s.numDirs);
  }
  size_t table = opt + optSize;
  b.resize(table + 40 * s.sections.size(), 0);
  // The first raw offset is the header end rounded up to 0x200; with the defaults the table ends
  // at 0x1A0, so .text starts at 0x200.
  uint32_t raw = static_cast<uint32_t>((b.size() + 0x1ff) & ~size_t{0x1ff});
  for (size_t i = 0; i < s.sections.size(); ++i) {
    const size_t sh = table + 40 * i;
    std::memcpy(b.data() + sh, s.sections[i].name.data(), std::min<size_t>(8, s.sections[i].name.size()));
    put32(b, sh + 8, s.sections[i].rawSize);
    put32(b, sh + 16, s.sections[i].rawSize);
    put32(b, sh + 20, raw);
    raw += s.sections[i].rawSize;
  }
  if (s.withBodies) {
    size_t bodies = 0;
    for (const auto& sec : s.sections) bodies += sec.rawSize;
    if (bodies < (size_t{1} << 20)) {
      // Padding to the same boundary puts each section's 0xCC bytes at the raw offset written
      // above.
      b.resize((b.size() + 0x1ff) & ~size_t{0x1ff}, 0);
      b.resize(b.size() + bodies, 0xCC);
    }
  }
  return b;
}

}  // namespace zorva::testing
