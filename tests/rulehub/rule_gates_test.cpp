/*
 * Checks the format gate each rule gets, the per-format rule sets split from one source, and
 * compiling those sets. Most tests read the source layout first and pass it to AnalyzeRuleGates,
 * which yields one RuleGate per rule in source order. They then hand those gates, with the same
 * source and layout, to SplitByGates. The compile tests go through CompileRuleSource and compare
 * it with yara::Rules::Compile of the whole text. A gate pairs a BufferFormat with a filesize
 * range, and a split carries the text and range of the any, PE and ELF sets.
 */
#include "rulehub/rule_gates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace zorva::rulehub {
namespace {

using yara::BufferFormat;
using yara::SizeRange;

// Upper end of an open size range; a gate with no filesize term has sizes 0..kMax.
constexpr uint64_t kMax = UINT64_MAX;

// On a layout error the test is marked failed and an empty vector comes back, so the caller's size
// assertion stops the test instead of indexing past the end.
std::vector<RuleGate> gatesOf(const std::string& src) {
  auto layout = ReadSourceLayout(src);
  EXPECT_TRUE(layout.ok()) << layout.error();
  if (!layout.ok()) return {};
  return AnalyzeRuleGates(src, layout.value());
}

// Turns a format into text so a mismatch prints a readable name; Other prints as "any", the word
// the cases use, and "?" only covers values outside the three enumerators.
const char* name(BufferFormat f) {
  switch (f) {
    case BufferFormat::PE: return "PE";
    case BufferFormat::ELF: return "ELF";
    case BufferFormat::Other: return "any";
  }
  return "?";
}

TEST(RuleGates, ConditionsByTheirTopLevelTerms) {
  struct Case {
    const char* condition;
    BufferFormat format;
    // min and max default to the open range, so only cases with a filesize term list them: 100KB
    // gives max 100*1024-1 = 102399, 2MB gives min 2097152, 0x300000 gives max 3145728, 10 <
    // filesize gives min 11, and 010 reads as decimal ten.
    uint64_t min = 0, max = kMax;
  };
  const BufferFormat PE = BufferFormat::PE, ELF = BufferFormat::ELF, Any = BufferFormat::Other;
  // `and` takes a format from any operand, but `or` only when every operand needs the same one,
  // and `not`, `defined`, `for all` and `for 0` drop it. A header check counts only at offset 0
  // with the matching constant in either byte order, so 23117, the decimal form of 0x5A4D, still
  // gives PE. pe.is_pe == 0 stays any, while a dotnet term gives PE even when compared with 0.
  const std::vector<Case> cases = {
      {"uint16(0) == 0x5A4D and $a", PE},
      {"$a and 0x5A4D == uint16(0)", PE},
      {"uint16be(0) == 0x4D5A and $a", PE},
      {"uint16(0) == 23117 and $a", PE},
      {"uint16(2) == 0x5A4D and $a", Any},
      {"uint16(0) == 0x5A4E and $a", Any},
      {"uint32(0) == 0x464C457F and $a", ELF},
      {"uint32be(0) == 0x7F454C46 and $a", ELF},
      {"pe.is_pe and $a", PE},
      {"pe.is_pe == 0 and $a", Any},  // 0 for any other buffer
      {"pe.is_pe != 1", Any},
      {"pe.number_of_sections > 2 and $a", PE},
      {"pe.machine == pe.MACHINE_I386 and $a", PE},
      {"pe.MACHINE_I386 == 332 and $a", Any},
      {"pe.imports(\"kernel32.dll\") and $a", PE},
      {"pe.imphash() == \"abc\" and $a", PE},
      {"pe.sections[0].name contains \".text\" and $a", PE},
      {"(pe.characteristics & pe.DLL) != 0 and $a", PE},
      {"-pe.entry_point < 0 and $a", PE},
      {"not pe.is_dll() and $a", Any},
      {"$a or uint16(0) == 0x5A4D", Any},
      {"uint16(0) == 0x5A4D or $a", Any},
      {"(uint16(0) == 0x5A4D and $a) or $a", Any},
      {"$a and (uint16(0) == 0x5A4D and $a)", PE},
      {"$a and ((uint16(0) == 0x5A4D) and $a)", PE},
      {"(uint16(0) == 0x5A4D or $a) and $a", Any},
      {"uint16(0) == 0x5A4D and (($a and $a) or #a > 2)", PE},
      {"not (uint16(0) == 0x5A4D) and $a", Any},
      {"for any i in (0..pe.number_of_sections) : (pe.sections[i].name == \".text\") and $a", PE},
      {"for all i in (0..pe.number_of_sections) : (pe.sections[i].name == \".text\") and $a", Any},
      {"for 0 i in (0..pe.number_of_sections) : (pe.sections[i].name == \".text\") and $a", Any},
      {"for any i in (0..3) : (pe.sections[i].name == \".text\" or $a)", Any},
      {"for all of ($a*) : (uint16(0) == 0x5A4D)", Any},
      {"elf.type == elf.ET_EXEC and $a", ELF},
      {"elf.number_of_sections > 0 and $a", ELF},
      {"dotnet.is_dotnet and $a", PE},  // undefined for other buffers, unlike pe.is_pe
      {"dotnet.is_dotnet == 0 and $a", PE},
      {"dotnet.guids[0] == \"x\" and $a", PE},
      // `or`: each operand must need the format.
      {"pe.imphash() == \"a\" or pe.imphash() == \"b\"", PE},
      {"dotnet.guids[0] == \"x\" or pe.exports(\"Run\") or uint16(0) == 0x5A4D", PE},
      {"(pe.exports(\"a\") and $a) or (dotnet.number_of_streams > 1 and $a)", PE},
      {"$a and (pe.is_dll() or pe.number_of_sections > 3)", PE},
      {"elf.type == elf.ET_EXEC or elf.type == elf.ET_DYN", ELF},
      {"pe.imphash() == \"a\" or $a", Any},
      {"$a or pe.imphash() == \"a\" or pe.imphash() == \"b\"", Any},
      {"pe.imphash() == \"a\" or uint32(0) == 0x464C457F", Any},
      {"pe.is_pe == 0 or pe.number_of_sections == 1", Any},
      {"not (pe.imphash() == \"a\" or pe.imphash() == \"b\") and $a", Any},
      {"not pe.imphash() == \"a\" or not pe.imphash() == \"b\"", Any},
      {"not dotnet.is_dotnet and $a", Any},
      {"defined pe.number_of_sections and $a", Any},
      {"not defined pe.number_of_sections and $a", Any},
      {"hash.md5(0, filesize) == \"00\" and $a", Any},
      {"filesize < 100KB and $a", Any, 0, 102399},
      {"filesize >= 2MB and filesize <= 0x300000 and $a", Any, 2097152, 3145728},
      {"10 < filesize and $a", Any, 11, kMax},
      {"filesize == 5 and $a", Any, 5, 5},
      {"filesize <= 010 and $a", Any, 0, 10},
      {"not (filesize < 10) and $a", Any},
      {"(filesize < 10 or $a)", Any},
      {"uint16(0) == 0x5A4D and filesize < 1MB and $a", PE, 0, 1048575},
      {"$a and filesize < 1MB and uint32(0) == 0x464C457F", ELF, 0, 1048575},
  };
  // All four modules the cases use are imported once, ahead of every rule.
  std::string src = "import \"pe\"\nimport \"elf\"\nimport \"hash\"\nimport \"dotnet\"\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case becomes rule r<i> with one string $a, so the i-th gate belongs to cases[i]; the
    // doubled braces are fmt's escape for literal braces.
    src += fmt::format("rule r{} {{ strings: $a = \"x\" condition: {} }}\n", i, cases[i].condition);
  }
  std::vector<RuleGate> gates = gatesOf(src);
  // One gate per rule, including rules whose condition sets no format.
  ASSERT_EQ(gates.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(name(gates[i].format), std::string(name(c.format))) << c.condition;
    EXPECT_EQ(gates[i].sizes.min, c.min) << c.condition;
    EXPECT_EQ(gates[i].sizes.max, c.max) << c.condition;
  }
}

TEST(RuleGates, ReferencedAndGlobalRulesJoinTheAnySet) {
  // A rule that another rule names, or a global rule, lands in the any set whatever its condition:
  // mz and mz2 come out any with the same condition that makes plain PE, and pe_uses_mz2 is any
  // because elf_uses_pe names it. Only elf_uses_pe and plain keep their own format.
  const std::string src =
      "import \"pe\"\n"
      "private rule mz { condition: uint16(0) == 0x5A4D }\n"            // named by an any rule below
      "private rule mz2 { condition: uint16(0) == 0x5A4D }\n"           // named by a PE rule only
      "rule uses_mz { condition: mz or filesize == 1 }\n"
      "rule pe_uses_mz2 { condition: mz2 and pe.number_of_sections > 1 }\n"
      "rule elf_uses_pe { condition: uint32(0) == 0x464C457F and pe_uses_mz2 }\n"
      "global rule g { condition: uint16(0) == 0x5A4D }\n"
      "rule plain { condition: uint16(0) == 0x5A4D }\n";
  std::vector<RuleGate> gates = gatesOf(src);
  ASSERT_EQ(gates.size(), 7u);
  const char* want[] = {"any", "any", "any", "any", "ELF", "any", "PE"};
  for (size_t i = 0; i < gates.size(); ++i) EXPECT_EQ(name(gates[i].format), std::string(want[i])) << i;
}

TEST(RuleGates, SplitKeepsSourceOrderAndImportsOnlyWhatEachSetUses) {
  const std::string src =
      "import \"pe\"\nimport \"elf\"\nimport \"math\"\n"
      "rule a1 { condition: math.entropy(0, filesize) > 7 }\n"
      "rule p1 { condition: pe.number_of_sections > 1 and filesize < 100 }\n"
      "rule a2 { condition: filesize > 10 }\n"
      "rule e1 { condition: elf.type == 2 }\n"
      "rule p2 { condition: uint16(0) == 0x5A4D and filesize > 50 and filesize < 200 }\n";
  auto layout = ReadSourceLayout(src);
  ASSERT_TRUE(layout.ok());
  // The any set keeps only rules gated any, while the PE and ELF sets each hold their own rules
  // plus every any rule, all in source order. Each set imports just the modules its rules use, in
  // the source's import order.
  GatedSources s = SplitByGates(src, layout.value(), AnalyzeRuleGates(src, layout.value()));
  EXPECT_EQ(s.any,
            "import \"math\"\n"
            "rule a1 { condition: math.entropy(0, filesize) > 7 }\n"
            "rule a2 { condition: filesize > 10 }\n");
  EXPECT_EQ(s.pe,
            "import \"pe\"\nimport \"math\"\n"
            "rule a1 { condition: math.entropy(0, filesize) > 7 }\n"
            "rule p1 { condition: pe.number_of_sections > 1 and filesize < 100 }\n"
            "rule a2 { condition: filesize > 10 }\n"
            "rule p2 { condition: uint16(0) == 0x5A4D and filesize > 50 and filesize < 200 }\n");
  EXPECT_EQ(s.elf,
            "import \"elf\"\nimport \"math\"\n"
            "rule a1 { condition: math.entropy(0, filesize) > 7 }\n"
            "rule a2 { condition: filesize > 10 }\n"
            "rule e1 { condition: elf.type == 2 }\n");
  EXPECT_EQ(s.anyRange.min, 0u);
  EXPECT_EQ(s.anyRange.max, kMax);
  // peRange covers the PE rules only: p1 gives 0..99 and p2 gives 51..199, so the range is 0..199
  // even though the PE set also holds a1 and a2.
  EXPECT_EQ(s.peRange.min, 0u);
  EXPECT_EQ(s.peRange.max, 199u);
  // e1 has no filesize term, so the ELF range stays open at the top.
  EXPECT_EQ(s.elfRange.max, kMax);
}

TEST(RuleGates, SetsRelaxModuleTermsOnlyWhenNoRuleNeedsTheModule) {
  struct Case {
    const char* rules;
    // nullptr means no relaxed ELF text is expected for this case.
    const char* elf;  // the ELF set; the exact text is the source's rules
    std::vector<std::string> relaxed;
  } cases[] = {
      {"rule v { strings: $a = \"x\" $b = \"y\" condition: uint32(0) == 0x464C457F and $a at elf.entry_point and #b > 2 }\n",
       "rule v { strings: $a = \"x\" $b = \"y\" condition: uint32(0) == 0x464C457F and (true or $a) and #b > 2 }\n",
       {"v"}},
      // No string needed besides the module term: left exact.
      {"rule n { condition: uint32(0) == 0x464C457F and elf.number_of_sections > 2 }\n", nullptr, {}},
      // A rule that needs the module keeps it for the whole set.
      {"rule v { strings: $a = \"x\" condition: $a and elf.type == 2 }\n"
       "rule o { strings: $a = \"x\" condition: $a and (elf.type == 2 or filesize == 1) }\n",
       nullptr, {}},
      // Named, private or a set of strings: left exact.
      {"rule v { strings: $a = \"x\" condition: $a and elf.type == 2 }\nrule w { condition: v }\n", nullptr, {}},
      {"private rule v { strings: $a = \"x\" condition: $a and elf.type == 2 }\n", nullptr, {}},
      {"rule v { strings: $a = \"x\" condition: $a and for any of them : (@ == elf.entry_point) }\n", nullptr, {}},
  };
  for (const Case& c : cases) {
    const std::string src = std::string("import \"elf\"\n") + c.rules;
    auto layout = ReadSourceLayout(src);
    ASSERT_TRUE(layout.ok());
    GatedSources s = SplitByGates(src, layout.value(), AnalyzeRuleGates(src, layout.value()));
    // Index 2 is the ELF slot of relaxed and exact, the same set as s.elf. In the first case `$a
    // at elf.entry_point` becomes `(true or $a)`, so the ELF set no longer needs the elf module,
    // and exact[2] then holds the whole source unchanged.
    EXPECT_EQ(s.relaxed[2], c.relaxed) << c.rules;
    if (c.elf != nullptr) {
      EXPECT_EQ(s.elf, c.elf) << c.rules;
      EXPECT_EQ(s.exact[2], src) << c.rules;
    } else {
      // When nothing is relaxed exact[2] stays empty, and an ELF set that is present still imports
      // elf.
      EXPECT_TRUE(s.exact[2].empty()) << c.rules;
      EXPECT_TRUE(s.elf.empty() || s.elf.find("import \"elf\"") != std::string::npos) << c.rules;
    }
  }
}

TEST(RuleGates, SetsThatNeverSeeAFormatReadItsOperandsAsFalse) {
  const std::string src =
      "import \"pe\"\nimport \"elf\"\nimport \"dotnet\"\n"
      "rule m { strings: $a = \"x\" condition: $a or pe.imphash() == \"0\" or dotnet.is_dotnet }\n"
      "rule n { condition: filesize == 1 or (elf.type == 2 and elf.number_of_sections > 0) }\n"
      "rule k { strings: $a = \"x\" condition: for any of ($a) : (uint16(0) == 0x5A4D) or filesize == 9 }\n"
      "rule q { condition: not (dotnet.number_of_streams > 1) or filesize == 3 }\n";
  auto layout = ReadSourceLayout(src);
  ASSERT_TRUE(layout.ok());
  // In the any set each pe, dotnet and elf operand of `or` or `and` is read as false. The PE set
  // keeps its pe and dotnet terms, since dotnet counts as PE, while the ELF set turns those to
  // false and keeps its elf terms. dotnet stays imported in every set because q still names it
  // under not.
  GatedSources s = SplitByGates(src, layout.value(), AnalyzeRuleGates(src, layout.value()));
  // Under `not`, or naming a string, an operand stays as written.
  EXPECT_EQ(s.any,
            "import \"dotnet\"\n"
            "rule m { strings: $a = \"x\" condition: $a or false or false }\n"
            "rule n { condition: filesize == 1 or (false and false) }\n"
            "rule k { strings: $a = \"x\" condition: for any of ($a) : (uint16(0) == 0x5A4D) or filesize == 9 }\n"
            "rule q { condition: not (dotnet.number_of_streams > 1) or filesize == 3 }\n");
  EXPECT_EQ(s.pe,
            "import \"pe\"\nimport \"dotnet\"\n"
            "rule m { strings: $a = \"x\" condition: $a or pe.imphash() == \"0\" or dotnet.is_dotnet }\n"
            "rule n { condition: filesize == 1 or (false and false) }\n"
            "rule k { strings: $a = \"x\" condition: for any of ($a) : (uint16(0) == 0x5A4D) or filesize == 9 }\n"
            "rule q { condition: not (dotnet.number_of_streams > 1) or filesize == 3 }\n");
  EXPECT_EQ(s.elf,
            "import \"elf\"\nimport \"dotnet\"\n"
            "rule m { strings: $a = \"x\" condition: $a or false or false }\n"
            "rule n { condition: filesize == 1 or (elf.type == 2 and elf.number_of_sections > 0) }\n"
            "rule k { strings: $a = \"x\" condition: for any of ($a) : (uint16(0) == 0x5A4D) or filesize == 9 }\n"
            "rule q { condition: not (dotnet.number_of_streams > 1) or filesize == 3 }\n");
  // Every PE and ELF buffer goes to its own set, whatever its size.
  EXPECT_EQ(s.peRange.min, 0u);
  EXPECT_EQ(s.peRange.max, kMax);
  EXPECT_EQ(s.elfRange.min, 0u);
  EXPECT_EQ(s.elfRange.max, kMax);
}

class RuleGatesCompile : public ::testing::Test {
 protected:
  // Fails the test when lib_ reports a bad status, before any compile runs.
  void SetUp() override { ASSERT_TRUE(lib_.status().ok()); }
  yara::Library lib_;
};

TEST_F(RuleGatesCompile, GatedSetsPickOneSetPerBufferOrNone) {
  const std::string src =
      "rule any_small { condition: filesize < 4 }\n"
      "rule pe_mid { condition: uint16(0) == 0x5A4D and filesize >= 8 and filesize <= 16 }\n"
      "rule elf_any { condition: uint32(0) == 0x464C457F }\n";
  // true asks for gated sets; the false call below gives no gates but the same rule count.
  auto rules = CompileRuleSource(src, yara::DefaultExternals(), true);
  ASSERT_TRUE(rules.ok()) << rules.error();
  const yara::GatedSets* g = rules.value().gates();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(rules.value().RuleCount(), 3);
  struct Case {
    std::string data;
    const yara::Rules* set;
  };
  const std::vector<Case> cases = {
      {"ab", &g->any},                // any rules only
      {"abcdefgh", nullptr},          // no rule can match 8 bytes of other data
      {"MZ", &g->any},                // too small for the PE rule
      {"MZabcdefgh", &g->pe},         // MZ within the PE rule's sizes
      {std::string(20, 'M'), nullptr},
      {"MZ" + std::string(20, 'x'), nullptr},
      {"\x7f" "ELF", &g->elf},
      {"\x7f" "EL", &g->any},
  };
  // Select returns the set for a buffer, or nullptr when no rule could match. The 22-byte MZ
  // buffer is past pe_mid's 16 and any_small's 3, and the 20 'M' bytes are over 3 with no header,
  // so both get nothing. The 3-byte ELF prefix is too short for the header check, so it falls to
  // any, where any_small can match.
  for (const auto& c : cases) EXPECT_EQ(g->Select(c.data), c.set) << c.data;

  auto plain = CompileRuleSource(src, yara::DefaultExternals(), false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().gates(), nullptr);
  EXPECT_EQ(plain.value().RuleCount(), 3);
}

TEST_F(RuleGatesCompile, BrokenSourceFailsWithTheWholeTextsErrors) {
  // One rule name in two kinds of sets: each gated set would compile.
  const std::string dup =
      "rule x { condition: uint16(0) == 0x5A4D }\nrule x { condition: uint32(0) == 0x464C457F }\n";
  // Both rules named x would land in different gated sets, yet the gated compile must still fail.
  auto gated = CompileRuleSource(dup, yara::DefaultExternals(), true);
  auto whole = yara::Rules::Compile(dup, yara::DefaultExternals());
  ASSERT_FALSE(gated.ok());
  // The gated path reports the whole text's error verbatim, so its message matches a plain
  // compile.
  EXPECT_EQ(gated.error(), whole.error());

  const std::string syntax = "rule a { condition: true }\nrule b { condition: and }\n";
  auto bad = CompileRuleSource(syntax, yara::DefaultExternals(), true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), yara::Rules::Compile(syntax, yara::DefaultExternals()).error());
}

TEST_F(RuleGatesCompile, SourceTheLayoutDoesNotFollowCompilesAsOneSet) {
  auto rules = CompileRuleSource("\xef\xbb\xbfrule a { condition: true }", yara::DefaultExternals(), true);
  // libyara decides about the byte order mark; gating just stays out of it.
  auto whole = yara::Rules::Compile("\xef\xbb\xbfrule a { condition: true }", yara::DefaultExternals());
  // Both paths must agree on success; when the text compiles, the layout could not read it, so no
  // gates are built.
  EXPECT_EQ(rules.ok(), whole.ok());
  if (rules.ok()) {
    EXPECT_EQ(rules.value().gates(), nullptr);
  }
}

}  // namespace
}  // namespace zorva::rulehub
