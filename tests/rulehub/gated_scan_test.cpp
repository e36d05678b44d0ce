// Gated and whole rule sets give the same matches: the default signature
// base and rules written to probe the gates, loaded once with gating and once
// without, scan a generated tree of PE, ELF, script, archive, empty and
// "MZ"-but-not-PE files; every (file, rule) pair must agree. Rules relaxed to
// spare the elf module's data likewise, over ELF files where the relaxed
// rule matches and the exact one does or does not.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rulehub/rule_gates.h"
#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "test_store.h"

namespace zorva::rulehub {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLog;

// Rules whose gates the analysis decides in every way it can.
constexpr const char* kProbeRules = R"(
import "pe"
import "elf"
import "math"
import "dotnet"
global rule not_seven { condition: filesize != 7 }
private rule mz_private { condition: uint16(0) == 0x5A4D }
rule probe_pe_mark { strings: $a = "GATE_MARK" condition: uint16(0) == 0x5A4D and $a }
rule probe_pe_sections { condition: pe.number_of_sections == 1 }
rule probe_is_pe { condition: pe.is_pe }
rule probe_is_pe_zero { condition: pe.is_pe == 0 and filesize > 0 }
rule probe_not_pe { condition: not pe.is_pe and filesize > 0 and filesize < 100 }
rule probe_uses_private { strings: $a = "GATE_MARK" condition: mz_private or $a }
rule probe_pe_uses_private { condition: mz_private and filesize < 2KB }
rule probe_pe_sized { condition: uint16(0) == 0x5A4D and filesize >= 512 and filesize <= 1024 }
rule probe_elf_small { condition: uint32(0) == 0x464C457F and filesize < 64KB }
rule probe_elf_exec { condition: elf.type == elf.ET_EXEC }
rule probe_elf_sections { condition: elf.number_of_sections > 0 }
rule probe_small { condition: filesize < 3 }
rule probe_script { strings: $s = "#!/bin/sh" condition: $s at 0 }
rule probe_mz_text { strings: $t = "MZ is not" condition: $t and uint16(0) == 0x5A4D }
rule probe_entropy { condition: math.entropy(0, filesize) > 7.5 and filesize > 1KB }
rule probe_ext { condition: extension == ".exe" and uint16(0) == 0x5A4D }
rule probe_or_pe { condition: pe.number_of_sections == 1 or pe.imphash() == "00" }
rule probe_or_dotnet { condition: dotnet.number_of_streams > 0 or pe.is_dll() }
rule probe_or_mark { strings: $a = "GATE_MARK" condition: pe.number_of_sections == 1 or $a }
rule probe_or_loop { strings: $a = "GATE_MARK" condition: $a or for any i in (0..pe.number_of_sections - 1) : (pe.sections[i].name == ".text") }
rule probe_or_is_dotnet { condition: dotnet.is_dotnet or filesize == 2 }
rule probe_not_or { condition: not (pe.number_of_sections == 1 or pe.is_dll()) and filesize > 0 and filesize < 100 }
rule probe_not_is_dotnet { condition: not dotnet.is_dotnet and filesize < 3 }
rule probe_is_pe_or { condition: pe.is_pe == 0 or pe.number_of_sections == 1 }
rule probe_elf_or { condition: elf.type == elf.ET_EXEC or elf.type == elf.ET_DYN }
rule probe_elf_part { condition: filesize == 6 or elf.number_of_sections == 0 }
)";

// Writes v at byte offset at, low byte first. The string must already be long enough, since this
// writes through operator[].
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
// Same for a 32-bit value, low byte first.
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A small PE32 file with one section that libyara's pe module parses.
std::string minimalPE(const std::string& payload) {
  // Zero-filled 0x400-byte image: the headers fill the first 0x200 bytes, and the payload is
  // copied in from 0x200 on.
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, 0x40);  // e_lfanew
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t fh = 0x44;
  put16(b, fh, 0x14c);        // i386
  put16(b, fh + 2, 1);        // one section
  put16(b, fh + 16, 0xe0);    // optional header size
  put16(b, fh + 18, 0x0102);  // executable, 32-bit
  const size_t oh = fh + 20;
  put16(b, oh, 0x10b);
  put32(b, oh + 16, 0x1000);    // entry point
  put32(b, oh + 28, 0x400000);  // image base
  put32(b, oh + 32, 0x1000);    // section alignment
  put32(b, oh + 36, 0x200);     // file alignment
  put32(b, oh + 56, 0x2000);    // size of image
  put32(b, oh + 60, 0x200);     // size of headers
  put16(b, oh + 68, 2);         // GUI subsystem
  put32(b, oh + 92, 16);        // data directories
  // The section header begins right after the optional header, whose size was set to 0xe0 above.
  const size_t sh = oh + 0xe0;
  b.replace(sh, 5, ".text");
  put32(b, sh + 8, 0x200);
  put32(b, sh + 12, 0x1000);
  put32(b, sh + 16, 0x200);
  put32(b, sh + 20, 0x200);
  // A payload longer than 0x200 bytes makes the string grow past 0x400, because replace overwrites
  // only what remains after 0x200.
  b.replace(0x200, payload.size(), payload);
  return b;
}

// A 64-bit ELF header of an executable with no sections.
std::string minimalELF(uint16_t type) {
  // 64 zero bytes make up the whole file, with the type written at offset 16 and nothing after the
  // header.
  std::string b(64, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 2;  // 64-bit
  b[5] = 1;  // little-endian
  b[6] = 1;
  put16(b, 16, type);
  put16(b, 18, 62);  // x86-64
  put32(b, 20, 1);
  put16(b, 52, 64);  // header size
  return b;
}

// Maps a relative path to file bytes. The path matters as much as the content, because scan sets
// the filename, filepath and extension externals from it. The cases cover real PE and ELF headers,
// files that only start like them, scripts, archive headers, empty and tiny files, a seven-byte
// file that the global not_seven rule excludes, and noise with and without a leading MZ.
std::map<std::string, std::string> generatedTree() {
  std::map<std::string, std::string> files = {
      {"pe/tool.exe", minimalPE("GATE_MARK and some code")},
      {"pe/plain.dll", minimalPE("nothing to see")},
      {"pe/big.exe", minimalPE(std::string(300, 'A')) + std::string(5000, '\xcc')},
      {"mz/readme.txt", "MZ is not always a program: this text starts with the two letters."},
      {"mz/two", "MZ"},
      {"mz/mark.bin", "MZ GATE_MARK but no PE header"},
      {"mz/one", "M"},
      {"elf/exec", minimalELF(2)},
      {"elf/shared.so", minimalELF(3)},
      {"elf/truncated", std::string("\x7f" "ELF\x02\x01", 6)},
      {"scripts/run.sh", "#!/bin/sh\necho GATE_MARK\n"},
      {"scripts/x.py", "print('hello')\n"},
      {"archives/a.zip", std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(200, '\x9d')},
      {"archives/b.gz", std::string("\x1f\x8b\x08\x00", 4) + std::string(2000, '\x5a')},
      {"empty/zero", ""},
      {"empty/seven", "MZ12345"},
      {"small/ab", "ab"},
  };
  std::string noise;
  // A fixed seed and xorshift steps give the same 4096 noise bytes on every run, so each run scans
  // identical input.
  uint32_t x = 2463534242u;
  for (int i = 0; i < 4096; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise += static_cast<char>(x & 0xff);
  }
  files["random/noise.bin"] = noise;
  files["random/mz_noise.bin"] = "MZ" + noise;
  // A real program where the system has one.
  std::ifstream real("/bin/true", std::ios::binary);
  // The tree therefore differs by one file, depending on whether /bin/true can be read.
  if (real) files["elf/true"] = std::string(std::istreambuf_iterator<char>(real), {});
  return files;
}

// Renders the matches in order as text: rule, namespace, meta count, and each matched string's
// identifier, offset and length. Two scans can then be compared as one string, and a difference in
// order also shows.
std::string describe(const std::vector<yara::Match>& matches) {
  std::string out;
  for (const auto& m : matches) {
    out += m.rule + " [" + m.ns + "] metas=" + std::to_string(m.metas.size());
    for (const auto& s : m.strings) out += fmt::format(" {}@{}:{}", s.identifier, s.offset, s.data.size());
    out += "\n";
  }
  return out;
}

class GatedScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library must be ready before any rules compile, and the lib_ member keeps it alive for
    // the whole fixture.
    ASSERT_TRUE(lib_.status().ok());
    // The process id keeps concurrent runs from sharing a folder, and the folder is cleared first
    // in case an earlier run left it behind.
    root_ = fs::temp_directory_path() / fmt::format("zorva-gated-{}", ::getpid());
    fs::remove_all(root_);
    const fs::path yaraDir = root_ / "signature-base" / "yara";
    fs::create_directories(yaraDir);
    const fs::path base = fs::path(ZORVA_TEST_DATA_DIR) / ".." / ".." / "signatures" / "signature-base" / "yara";
    // Every file of the repository's default yara folder is copied, and the probe rules are
    // written beside them, so both are loaded from the one folder.
    for (const auto& e : fs::directory_iterator(base)) fs::copy_file(e.path(), yaraDir / e.path().filename());
    std::ofstream(yaraDir / "gate-probes.yar") << kProbeRules;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<RuleHub> load(bool gate) {
    // Each hub reads the temporary tree through its own folder store and shares the fixture's log.
    auto hub = std::make_unique<RuleHub>(std::make_unique<FSAssetStore>(root_.string()), log_);
    InitOptions o;
    o.workingDir = root_.string();
    // Sigma is skipped, so the two hubs differ only in gateYaraRules.
    o.noSigma = true;
    o.gateYaraRules = gate;
    Status st = InitRuleHub(*hub, o);
    EXPECT_TRUE(st.ok()) << st.message();
    return hub;
  }

  // Every match of every set of a category over one file, as the file scan
  // sets the externals.
  static std::string scan(const YaraRuleSet& sets, const std::string& path, const std::string& data) {
    std::string out;
    for (const auto& rules : sets) {
      // A fresh scanner is made for each compiled set, so externals set for one set do not carry
      // over to the next. If a scanner cannot be created, the whole scan ends with that message.
      auto sc = yara::Scanner::Create(rules);
      if (!sc.ok()) return "no scanner: " + sc.error();
      yara::Scanner& s = sc.value();
      (void)s.SetString("filename", fs::path(path).filename().string());
      (void)s.SetString("filepath", fs::path(path).parent_path().string());
      (void)s.SetString("extension", fs::path(path).extension().string());
      // Scan errors also go into the output, so the gated and whole runs must fail in the same way
      // as well as match in the same way.
      auto res = s.ScanMem(data);
      out += res.ok() ? describe(res.value()) : "error: " + res.error() + "\n";
    }
    return out;
  }

  yara::Library lib_;
  RecordingLog log_;
  fs::path root_;
};

TEST_F(GatedScan, EveryFileAndRuleMatchesAsWithoutGates) {
  auto gated = load(true);
  auto whole = load(false);
  ASSERT_FALSE(gated->YaraRules.empty());
  // Both loads must give the same number of sets. The last default set must be gated in one hub
  // and not in the other, and must hold the same rule count in both.
  ASSERT_EQ(gated->YaraRules.size(), whole->YaraRules.size());
  ASSERT_NE(gated->YaraRules.back().gates(), nullptr) << "the default category was not gated";
  EXPECT_EQ(whole->YaraRules.back().gates(), nullptr);
  EXPECT_EQ(gated->YaraRules.back().RuleCount(), whole->YaraRules.back().RuleCount());

  int matched = 0;
  // Each file is scanned by all three categories, gated against whole, and the full match text
  // must be equal.
  for (const auto& [path, data] : generatedTree()) {
    const struct {
      const char* name;
      const YaraRuleSet& g;
      const YaraRuleSet& w;
    } categories[] = {
        {"default", gated->YaraRules, whole->YaraRules},
        {"log", gated->YaraRules_Log, whole->YaraRules_Log},
        {"keyword", gated->YaraRules_Key, whole->YaraRules_Key},
    };
    for (const auto& c : categories) {
      const std::string want = scan(c.w, path, data);
      EXPECT_EQ(scan(c.g, path, data), want) << c.name << " rules over " << path;
      // Counts the (file, category) pairs where the ungated scan matched at least one probe rule.
      if (want.find("probe_") != std::string::npos) ++matched;
    }
  }
  // The probes must match somewhere, or the comparison proves little.
  EXPECT_GE(matched, 10);
}

// Rules whose elf terms the ELF set reads as true: only where a relaxed
// rule matches does the exact set decide.
constexpr const char* kRelaxedRules = R"(
import "elf"
rule relax_sections { strings: $m = "RELAX_MARK" condition: $m and elf.number_of_sections > 0 }
rule relax_entry { strings: $m = "RELAX_MARK" $e = { 7F 45 4C 46 } condition: uint32(0) == 0x464C457F and $m and $e at elf.entry_point }
rule relax_two { strings: $m = "RELAX_MARK" $n = "OTHER" condition: uint32(0) == 0x464C457F and #m > 1 and (elf.type == 2 and $n) }
rule plain_mark { strings: $m = "RELAX_MARK" condition: $m }
)";

TEST(RelaxedSets, MatchAsTheExactRules) {
  yara::Library lib;
  ASSERT_TRUE(lib.status().ok());
  // The same source is compiled with gating and without; the gated result must carry GatedSets.
  auto gated = CompileRuleSource(kRelaxedRules, yara::DefaultExternals(), true);
  auto whole = CompileRuleSource(kRelaxedRules, yara::DefaultExternals(), false);
  ASSERT_TRUE(gated.ok() && whole.ok());
  const yara::GatedSets* g = gated.value().gates();
  ASSERT_NE(g, nullptr);
  // The three rules with elf terms must be the relaxed set in exact[2], and plain_mark, which has
  // none, must be absent from it. exact[0] must hold no rules.
  EXPECT_EQ(g->exact[2].relaxed, (std::unordered_set<std::string>{"relax_sections", "relax_entry", "relax_two"}));
  EXPECT_TRUE(g->exact[0].rules.empty());
  // "text" has the mark but no ELF header, and elf-bare has the header but no mark. elf-marked has
  // both, with two marks and OTHER, as relax_two needs.
  std::map<std::string, std::string> files = {
      {"text", "RELAX_MARK"},
      {"elf-bare", minimalELF(2)},
      {"elf-marked", minimalELF(2) + "RELAX_MARK RELAX_MARK OTHER"},
  };
  std::ifstream real("/bin/true", std::ios::binary);
  if (real) {
    const std::string program(std::istreambuf_iterator<char>(real), {});
    // The real program with the mark appended is where relax_sections must match, which needs
    // elf.number_of_sections above zero.
    files["true-marked"] = program + "RELAX_MARK";
    files["true-bare"] = program;
  }
  for (const auto& [name, data] : files) {
    auto a = yara::ScanMem(gated.value(), data, yara::DefaultExternals(), 10);
    auto b = yara::ScanMem(whole.value(), data, yara::DefaultExternals(), 10);
    ASSERT_TRUE(a.ok() && b.ok()) << name;
    EXPECT_EQ(describe(a.value()), describe(b.value())) << name;
    // These checks look at the ungated result, so they show that the files reach both outcomes and
    // do not merely agree.
    if (name == "true-marked") {
      EXPECT_NE(describe(b.value()).find("relax_sections"), std::string::npos);
    }
    if (name == "elf-marked") {  // no sections, but an executable
      EXPECT_EQ(describe(b.value()).find("relax_sections"), std::string::npos);
      EXPECT_NE(describe(b.value()).find("relax_two"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zorva::rulehub
