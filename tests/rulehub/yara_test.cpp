/*
 * Tests the YARA wrapper directly: compiling with or without DefaultExternals, scanning memory
 * through ScanMem or a Scanner, the contents of a Match (tags, typed metas, string offsets),
 * saving and loading compiled rules, and error texts. The fixture asserts that the Library
 * initialised before each test. Rules compiled without DefaultExternals cannot refer to names such
 * as filename, and a scan that sets an undeclared external fails.
 */
#include "rulehub/yara.h"

#include <gtest/gtest.h>

namespace zorva::yara {
namespace {

class RulehubYaraTest : public ::testing::Test {
 protected:
  Library lib_;
  void SetUp() override { ASSERT_TRUE(lib_.status().ok()) << lib_.status().message(); }
};

// "hit" needs "evil" in the data, filename "x.bin" and filemode 5. "other" never matches. The
// three metas cover the string, integer and boolean types.
constexpr const char* kRule = R"(
rule hit : tagA tagB {
  meta:
    description = "a test"
    score = 70
    falsepositive = true
  strings:
    $a = "evil"
  condition:
    $a and filename == "x.bin" and filemode == 5
}
rule other { condition: false }
)";

TEST_F(RulehubYaraTest, CompileScanWithExternals) {
  auto rules = Rules::Compile(kRule, DefaultExternals());
  ASSERT_TRUE(rules.ok()) << rules.error();
  EXPECT_EQ(rules.value().RuleCount(), 2);

  // Default externals do not set filename to "x.bin", so even data containing "evil" gives no
  // match.
  auto none = ScanMem(rules.value(), "an evil text", DefaultExternals(), 10);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none.value().empty());

  Externals ext = {{"filename", std::string("x.bin")}, {"filemode", int64_t{5}}};
  auto sc = Scanner::Create(rules.value());
  ASSERT_TRUE(sc.ok());
  ASSERT_TRUE(sc.value().SetExternals(ext).ok());
  sc.value().SetTimeout(10);
  // In "an evil text, evil", "evil" starts at offset 3 and again at 14. That gives one matching
  // rule with two string matches.
  auto got = sc.value().ScanMem("an evil text, evil");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got.value().size(), 1u);
  const Match& m = got.value()[0];
  EXPECT_EQ(m.rule, "hit");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"tagA", "tagB"}));
  // Meta values are variants read by type. FindMeta returns nullptr for a name the rule lacks.
  ASSERT_EQ(m.metas.size(), 3u);
  EXPECT_EQ(std::get<std::string>(m.FindMeta("description")->value), "a test");
  EXPECT_EQ(std::get<int64_t>(m.FindMeta("score")->value), 70);
  EXPECT_EQ(std::get<bool>(m.FindMeta("falsepositive")->value), true);
  EXPECT_EQ(m.FindMeta("absent"), nullptr);
  ASSERT_EQ(m.strings.size(), 2u);
  EXPECT_EQ(m.strings[0].identifier, "$a");
  EXPECT_EQ(m.strings[0].offset, 3u);
  EXPECT_EQ(m.strings[0].data, "evil");
  EXPECT_EQ(m.strings[1].offset, 14u);
}

// Without the fault trap a scan finds the same, every string match included.
TEST_F(RulehubYaraTest, ScansTheSameWithoutTheFaultTrap) {
  auto rules = Rules::Compile(kRule, DefaultExternals());
  ASSERT_TRUE(rules.ok()) << rules.error();
  auto sc = Scanner::Create(rules.value());
  ASSERT_TRUE(sc.ok());
  ASSERT_TRUE(sc.value().SetExternals({{"filename", std::string("x.bin")}, {"filemode", int64_t{5}}}).ok());
  // The same scanner is toggled off, on and off again. Each scan must still give one match with
  // both string hits.
  for (bool trap : {false, true, false}) {
    sc.value().TrapFaults(trap);
    auto got = sc.value().ScanMem("an evil text, evil");
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got.value().size(), 1u) << trap;
    EXPECT_EQ(got.value()[0].rule, "hit");
    EXPECT_EQ(got.value()[0].strings.size(), 2u) << trap;
  }
}

TEST_F(RulehubYaraTest, UnknownExternalIsAnError) {
  auto rules = Rules::Compile("rule a { condition: true }");
  ASSERT_TRUE(rules.ok());
  // "nope" was never declared at compile time, so the scan reports an error instead of ignoring
  // it.
  auto got = ScanMem(rules.value(), "x", {{"nope", std::string("v")}}, 1);
  EXPECT_FALSE(got.ok());
}

TEST_F(RulehubYaraTest, CompileErrorsNameTheLine) {
  struct Case {
    const char* source;
    const char* want;
  };
  // The line number comes from the source. In the third case no DefaultExternals are passed, so
  // filename is undeclared.
  const Case cases[] = {
      {"rule a { condition: true }\nrule a { condition: true }", "line 2: duplicated identifier \"a\""},
      {"rule a {\n condition: tru }", "line 2: undefined identifier \"tru\""},
      {"rule a { condition: filename == \"x\" }", "undefined identifier \"filename\""},
  };
  for (const auto& c : cases) {
    auto r = Rules::Compile(c.source);
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
}

TEST_F(RulehubYaraTest, SaveAndLoadRoundTrip) {
  auto rules = Rules::Compile(kRule, DefaultExternals());
  ASSERT_TRUE(rules.ok());
  auto bytes = rules.value().Save();
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto loaded = Rules::Load(bytes.value());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value().RuleCount(), 2);
  // The loaded copy keeps both rules and still matches once the externals are given.
  auto got = ScanMem(loaded.value(), "evil", {{"filename", std::string("x.bin")}, {"filemode", int64_t{5}}}, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().size(), 1u);
}

TEST_F(RulehubYaraTest, LoadRejectsGarbage) {
  // The inputs are empty data, rule source text, and a short header-like prefix. Each must be
  // rejected, not crash.
  for (std::string_view bad : {std::string_view(""), std::string_view("rule a { condition: true }"),
                               std::string_view("YARA\x01\x02\x03")}) {
    EXPECT_FALSE(Rules::Load(bad).ok());
  }
}

TEST_F(RulehubYaraTest, ErrorTexts) {
  // Known codes map to fixed texts. An unknown code falls back to "internal error: " followed by
  // the number.
  EXPECT_EQ(ErrorText(26), "scan timeout");
  EXPECT_EQ(ErrorText(1), "insufficient memory");
  EXPECT_EQ(ErrorText(9999), "internal error: 9999");
}

TEST_F(RulehubYaraTest, EmptyRulesCannotScan) {
  // A default-constructed Rules holds nothing: it counts 0 rules, and a Scanner cannot be created
  // from it.
  EXPECT_FALSE(Scanner::Create(Rules()).ok());
  EXPECT_EQ(Rules().RuleCount(), 0);
}

}  // namespace
}  // namespace zorva::yara
