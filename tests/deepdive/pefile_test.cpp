/*
 * Checks ParsePE and getExt against images from BuildPE. The tests cover PE32 and PE32+ header
 * fields, section names and raw size sums, and which extension follows from characteristics,
 * optional header magic, subsystem and section name. They also check that every cut-short header,
 * each hand-made corruption and random byte damage gives an error or a harmless result, never a
 * read past the buffer. Each test builds a fresh image, may edit or cut it, and parses a span over
 * that vector.
 */
#include "deepdive/pefile.h"

#include <gtest/gtest.h>

#include <random>

#include "pe_builder.h"

namespace zorva::pe {
namespace {

using testing::BuildPE;
using testing::PESpec;
using testing::put16;
using testing::put32;

// The span only views v, so the vector must outlive every use of it.
std::span<const uint8_t> bytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Defaults put the headers at 0x80 and give PE32, subsystem 2 and 16 directories; the raw sizes
// sum to 0x400 + 0x200 = 0x600.
TEST(PEFile, ParsesPE32Headers) {
  PESpec spec;
  spec.sections = {{".text", 0x400}, {".data", 0x200}};
  auto img = BuildPE(spec);
  auto f = ParsePE(bytes(img));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value().peHeaderOffset, 0x80u);
  EXPECT_EQ(f.value().fileHeader.machine, 0x14c);
  ASSERT_TRUE(f.value().optionalHeader.has_value());
  EXPECT_EQ(f.value().optionalHeader->magic, kMagicPE32);
  EXPECT_EQ(f.value().optionalHeader->subsystem, 2);
  EXPECT_EQ(f.value().optionalHeader->dataDirectories.size(), 16u);
  ASSERT_EQ(f.value().sections.size(), 2u);
  EXPECT_EQ(f.value().sections[0].name, ".text");
  EXPECT_EQ(f.value().sections[1].name, ".data");
  EXPECT_EQ(f.value().RawSizeSum(), 0x600u);
}

// The builder writes machine 0x8664 here and an optional header of 112 + 8 * 3 = 136 bytes.
TEST(PEFile, ParsesPE32PlusHeaders) {
  PESpec spec;
  spec.magic = kMagicPE32Plus;
  spec.subsystem = 1;
  spec.numDirs = 3;
  auto img = BuildPE(spec);
  auto f = ParsePE(bytes(img));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value().optionalHeader->magic, kMagicPE32Plus);
  EXPECT_EQ(f.value().optionalHeader->subsystem, 1);
  EXPECT_EQ(f.value().optionalHeader->dataDirectories.size(), 3u);
}

// The builder copies all eight bytes with no terminating zero, so the parser must not stop at a
// missing NUL or cut the name short.
TEST(PEFile, SectionNameUsesAllEightBytes) {
  PESpec spec;
  spec.sections = {{"ABCDEFGH", 0x200}};
  auto img = BuildPE(spec);
  auto f = ParsePE(bytes(img));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value().sections[0].name, "ABCDEFGH");
}

// section becomes the second section after .text, and ext is the extension getExt must return.
struct KindCase {
  const char* label;
  uint16_t characteristics;
  uint16_t magic;
  uint16_t subsystem;
  const char* section;
  const char* ext;
};

class PEKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(PEKind, Extension) {
  const KindCase& c = GetParam();
  PESpec spec;
  spec.characteristics = c.characteristics;
  spec.magic = c.magic;
  spec.subsystem = c.subsystem;
  spec.sections = {{".text", 0x200}, {c.section, 0x200}};
  auto img = BuildPE(spec);
  auto f = ParsePE(bytes(img));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(getExt(f.value()), c.ext);
}

// Per these expectations, the 0x2000 flag gives dll whatever else is set, and lowercase page or
// paged with subsystem 1 or 8 gives sys even without 0x0002. PAGE, subsystem 2 and a missing
// optional header never give sys. With 0x0002 alone the result is exe, and with neither flag it is
// bin.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PEKind,
    ::testing::Values(KindCase{"DllWithPageSectionAndNative", 0x2002, kMagicPE32, 1, "page", "dll"},
                      KindCase{"DllWithoutExeFlag", 0x2000, kMagicPE32Plus, 2, ".rdata", "dll"},
                      KindCase{"UpperCasePageIsNoDriver", 0x0002, kMagicPE32, 1, "PAGE", "exe"},
                      KindCase{"NativePageIsDriver", 0x0002, kMagicPE32, 1, "page", "sys"},
                      KindCase{"NativeWindowsPagedIsDriver", 0x0002, kMagicPE32Plus, 8, "paged", "sys"},
                      KindCase{"DriverWithoutExeFlag", 0x0000, kMagicPE32, 8, "page", "sys"},
                      KindCase{"GuiWithPageIsExe", 0x0002, kMagicPE32, 2, "page", "exe"},
                      KindCase{"PlainExe", 0x0002, kMagicPE32Plus, 3, ".data", "exe"},
                      KindCase{"ObjectFileIsBin", 0x0000, 0, 0, "page", "bin"},
                      KindCase{"NoOptionalHeaderNeverDriver", 0x0002, 0, 0, "page", "exe"},
                      KindCase{"NothingSetIsBin", 0x0000, kMagicPE32, 2, ".data", "bin"}),
    [](const auto& info) { return std::string(info.param.label); });

// Without bodies the image ends at the section table: 0x178 + 3 * 40 = 0x1F0 bytes, so every
// length from 0 to 0x1EF must fail.
TEST(PEFile, EveryTruncationOfTheHeadersFails) {
  PESpec spec;
  spec.sections = {{".text", 0x200}, {".data", 0x200}, {".rsrc", 0x200}};
  spec.withBodies = false;
  auto img = BuildPE(spec);
  ASSERT_TRUE(ParsePE(bytes(img)).ok());
  for (size_t n = 0; n < img.size(); ++n) {
    // A copy of exactly n bytes, so the sanitizers see any read past it.
    std::vector<uint8_t> cut(img.begin(), img.begin() + static_cast<long>(n));
    EXPECT_FALSE(ParsePE(bytes(cut)).ok()) << "length " << n;
  }
}

// mutate edits the default one-section image, which is 0x1A0 bytes long, in place.
struct BadCase {
  const char* label;
  void (*mutate)(std::vector<uint8_t>&);
};

class PEBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(PEBad, IsAnError) {
  PESpec spec;
  spec.withBodies = false;
  auto img = BuildPE(spec);
  GetParam().mutate(img);
  EXPECT_FALSE(ParsePE(bytes(img)).ok());
}

// 0x81 is the E of the signature at 0x80. The file header is at 0x84: +2 is the section count and
// +16 the optional header size. The optional header at 0x84 + 20 starts with its magic, and +92
// holds the directory count. A size of 40 is below the 96-byte fixed part, and 17 directories need
// more than the 224 bytes present. Five sections need 200 bytes past 0x178, which the 0x1A0-byte
// image lacks.
INSTANTIATE_TEST_SUITE_P(
    Headers, PEBad,
    ::testing::Values(
        BadCase{"NoMZ", [](auto& b) { b[1] = 'X'; }},
        BadCase{"NoPESignature", [](auto& b) { b[0x81] = 'X'; }},
        BadCase{"LfanewPastTheEnd", [](auto& b) { put32(b, 0x3c, static_cast<uint32_t>(b.size())); }},
        BadCase{"LfanewNearMaximum", [](auto& b) { put32(b, 0x3c, 0xFFFFFFF0u); }},
        BadCase{"OptionalHeaderSizePastTheEnd", [](auto& b) { put16(b, 0x84 + 16, 0xFFFF); }},
        BadCase{"OptionalHeaderTooSmall", [](auto& b) { put16(b, 0x84 + 16, 40); }},
        BadCase{"UnknownOptionalMagic", [](auto& b) { put16(b, 0x84 + 20, 0x107); }},
        BadCase{"TooManyDataDirectories", [](auto& b) { put32(b, 0x84 + 20 + 92, 17); }},
        BadCase{"AbsurdDataDirectoryCount", [](auto& b) { put32(b, 0x84 + 20 + 92, 0xFFFFFFFFu); }},
        BadCase{"SectionTablePastTheEnd", [](auto& b) { put16(b, 0x84 + 2, 5); }},
        BadCase{"AbsurdSectionCount", [](auto& b) { put16(b, 0x84 + 2, 0xFFFF); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PEFile, SectionTablePointingOutsideTheWindow) {
  // Headers that claim a section table beyond the carved range: the window
  // ends right after the optional header.
  PESpec spec;
  spec.withBodies = false;
  auto img = BuildPE(spec);
  // 0x84 + 20 + 224 = 0x178 with the default 16 directories.
  const size_t tableStart = 0x84 + 20 + 96 + 8 * 16;
  // Keeps 39 of the single 40-byte section header, so only its last byte is missing.
  std::vector<uint8_t> window(img.begin(), img.begin() + static_cast<long>(tableStart + 39));
  EXPECT_FALSE(ParsePE(bytes(window)).ok());
}

// 2 * 0x80000000 = 2^32 does not fit in 32 bits, so the sum must be kept wider. The bodies total
// far over 1 MiB, so the image holds only headers, and the test still expects parsing to succeed.
TEST(PEFile, AbsurdSectionSizesDoNotWrap) {
  PESpec spec;
  spec.sections = {{".a", 0x80000000u}, {".b", 0x80000000u}};
  auto img = BuildPE(spec);
  auto f = ParsePE(bytes(img));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value().RawSizeSum(), uint64_t{1} << 32);
}

TEST(PEFile, RandomCorruptionNeverReadsOutOfBounds) {
  PESpec spec;
  spec.sections = {{".text", 0x200}, {"page", 0x200}};
  spec.withBodies = false;
  const auto base = BuildPE(spec);
  // A fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 5000; ++round) {
    auto img = base;
    const int flips = 1 + static_cast<int>(rng() % 8);
    // Index 2 + rng() % (size - 2) never touches the MZ bytes, so most rounds get past the first
    // check and reach deeper fields.
    for (int k = 0; k < flips; ++k) img[2 + rng() % (img.size() - 2)] = static_cast<uint8_t>(rng());
    // The new length is 2 to size bytes, so some damaged bytes may be cut off again.
    img.resize(2 + rng() % (img.size() - 1));
    auto f = ParsePE(bytes(img));
    // The result is discarded; the test only needs getExt to run on whatever parsed without the
    // sanitizers reporting.
    if (f.ok()) (void)getExt(f.value());
  }
}

}  // namespace
}  // namespace zorva::pe
