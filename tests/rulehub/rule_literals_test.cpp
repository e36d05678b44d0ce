/*
 * Checks RequiredRuleLiterals, which reads rule source and returns literal texts such that every
 * match holds one of them, or nothing when some match could hold none. Each RuleLiteral carries
 * its text and a nocase flag. The tests print the result through shown, and the last test scans
 * sample lines with compiled rules to confirm each match holds a returned literal.
 */
#include "rulehub/rule_literals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rulehub/yara.h"

namespace zorva::rulehub {
namespace {

// The literals as sorted texts, "i:" before a case-insensitive one;
// "always" when there are none.
std::string shown(const std::optional<std::vector<RuleLiteral>>& lits) {
  if (!lits) return "always";
  std::vector<std::string> texts;
  for (const auto& l : *lits) texts.push_back((l.nocase ? "i:" : "") + l.text);
  // Sorting makes the printed text independent of the order the literals come back in.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " | ") + t;
  return out;
}

std::string rule(const std::string& strings, const std::string& condition) {
  // An empty strings argument leaves out the strings: section, giving a rule with a condition
  // only.
  return fmt::format("rule r {{ {} condition: {} }}", strings.empty() ? "" : "strings: " + strings, condition);
}

TEST(RuleLiterals, StringsByKind) {
  // Each string is read alone through the condition $a. Wide, xor, base64 and hex strings give
  // always. In a regex a class, a dot, an optional part, a repeat that may run zero times or an
  // escape such as \x41 or \n ends a run, so /abcd?e/ leaves abc and e and keeps abc. Escaped
  // punctuation such as \. and \/ joins the run, giving a.b/c, and the anchors in /^abc$/ add
  // nothing.
  struct Case {
    const char* strings;
    const char* want;
  };
  // Of several required runs the longest counts (the first of equals).
  const Case cases[] = {
      {R"($a = "useradd")", "useradd"},
      {R"($a = "Ab\"c\x41")", "Ab\"cA"},
      {R"($a = "sudo" nocase)", "i:sudo"},
      {R"($a = "sudo" ascii fullword private)", "sudo"},
      {R"($a = "sudo" wide)", "always"},
      {R"($a = "sudo" ascii wide)", "always"},
      {R"($a = "sudo" xor)", "always"},
      // Encoded forms hold none of the text's bytes.
      {R"($a = "sudo" base64)", "always"},
      {R"($a = "sudo" base64wide)", "always"},
      {R"($a = "sudo" base64("!@#$%^&*(){}[].,|ABCDEFGHIJ	LMNOPQRSTUVWXYZabcdefghijklmnopqrstu"))", "always"},
      {R"($a = { 41 42 43 44 })", "always"},
      // The longest run every match holds.
      {R"($a = /sudo(\[[0-9]+\])?:\s+\S+\s*:.{0,200}COMMAND=\/(tmp|dev\/shm)\//)", "COMMAND=/"},
      {R"($a = /audit_enabled=0 old=1/)", "audit_enabled=0 old=1"},
      {R"($a = /python[23]?(\.[0-9]+)?\s+-c\s+["']import\s+pty\s*;\s*pty\.spawn\(/)", "pty.spawn("},
      {R"($a = /abc/i)", "i:abc"},
      {R"($a = /abc/ nocase)", "i:abc"},
      // Alternatives that are required.
      {R"($a = /(curl|wget)\s/)", "curl | wget"},
      {R"($a = /x(curl|wget)yz/)", "curl | wget"},
      {R"($a = /(ab|c)d?/)", "ab | c"},
      {R"($a = /abc|de/)", "abc | de"},
      {R"($a = /abc|d*/)", "always"},
      {R"($a = /(abc|)/)", "always"},
      // Repetitions: at least once keeps the operand, possibly never drops it.
      {R"($a = /(xyz)+/)", "xyz"},
      {R"($a = /(xyz){2,}/)", "xyz"},
      {R"($a = /a(xyz){0,3}bc/)", "bc"},
      {R"($a = /(xyz)*/)", "always"},
      {R"($a = /abcd?e/)", "abc"},
      // Escapes: only escaped punctuation is text.
      {R"($a = /\x41\x42CD/)", "CD"},
      {R"($a = /\x41/)", "always"},
      {R"($a = /ab\ncde/)", "cde"},
      {R"($a = /a\.b\/c/)", "a.b/c"},
      {R"($a = /\d+\s\w/)", "always"},
      {R"($a = /^abc$/)", "abc"},
      {R"($a = /a.cd/)", "cd"},
      {R"($a = /[ab]c/)", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(RequiredRuleLiterals(rule(c.strings, "$a"))), c.want) << c.strings;
  }
}

TEST(RuleLiterals, ConditionsByTheirTerms) {
  // $h is a hex string with no literal, and $c is nocase, so it shows as i:gamma.
  const std::string strings = R"($a = "alpha" $b = "beta2" $c = "gamma" nocase $h = { 41 42 })";
  struct Case {
    const char* condition;
    const char* want;
  };
  // For ($a or $b) and $c, the or gives alpha | beta2 with shortest length 5 and $c gives gamma,
  // also 5, so the single literal wins over two. A count requires its string only when it needs at
  // least one hit, so #a >= 0 and #a == 0 give always.
  const Case cases[] = {
      {"$a", "alpha"},
      {"$a and $b", "alpha"},  // the better operand: longer shortest literal, then fewer
      {"$a and $h", "alpha"},
      {"$h and $b", "beta2"},
      {"$a or $b", "alpha | beta2"},
      {"$a or $h", "always"},
      {"($a or $b) and $c", "i:gamma"},
      {"any of them", "always"},
      {"any of ($a, $b)", "alpha | beta2"},
      {"all of ($a, $c)", "alpha | i:gamma"},
      {"2 of ($a, $b, $c)", "alpha | beta2 | i:gamma"},
      {"0 of ($a, $b)", "always"},
      {"#a > 0", "alpha"},
      {"#a >= 2", "alpha"},
      {"#a >= 0", "always"},
      {"#a == 0", "always"},
      {"$a at 0", "alpha"},
      {"$b in (0..100)", "beta2"},
      {"not $a", "always"},
      {"true", "always"},
      {"filesize < 100", "always"},
      {"filesize < 100 and $b", "beta2"},
      {"for any i in (1..#a) : (@a[i] > 0)", "always"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(RequiredRuleLiterals(rule(strings, c.condition))), c.want) << c.condition;
  }
  // Wildcards name the strings they start.
  EXPECT_EQ(shown(RequiredRuleLiterals(rule(R"($x1 = "one" $x2 = "two" $y = { 41 })", "any of ($x*)"))), "one | two");
}

TEST(RuleLiterals, EveryRuleMustHaveLiterals) {
  // The result covers the whole source: literals of separate rules are joined, and one rule
  // without literals turns the result into always.
  const std::string two = rule(R"($a = "alpha")", "$a") + "\nrule s { strings: $b = \"beta\" condition: $b }";
  EXPECT_EQ(shown(RequiredRuleLiterals(two)), "alpha | beta");
  const std::string oneWithout = two + "\nrule t { condition: filesize > 10 }";
  EXPECT_EQ(shown(RequiredRuleLiterals(oneWithout)), "always");
  // A rule reference is read as no literal.
  const std::string ref = two + "\nrule u { condition: r and s }";
  EXPECT_EQ(shown(RequiredRuleLiterals(ref)), "always");
  // An unknown string and an empty source also give always rather than an error.
  EXPECT_EQ(shown(RequiredRuleLiterals("rule broken { condition: $nope }")), "always");
  EXPECT_EQ(shown(RequiredRuleLiterals("")), "always");
}

// Whatever a rule matches holds one of its literals: lines that the
// compiled rules match, checked against the literals read from the text.
TEST(RuleLiterals, MatchedLinesHoldALiteral) {
  // The regexes cross classes and bounded repeats, and nc mixes a nocase text string with an /i
  // regex, so both case-insensitive forms are exercised.
  const std::string src = R"(
rule sudo_tmp { strings: $x1 = /sudo(\[[0-9]+\])?:\s+\S+\s*:.{0,200}COMMAND=\/(tmp|dev\/shm|var\/tmp)\// ascii condition: $x1 }
rule dl { strings: $x1 = /(curl|wget)\s[^\n]{0,200}\/tmp\// condition: $x1 }
rule nc { strings: $a = "NetCat" nocase $b = /PTY\.spawn/i condition: any of them }
)";
  const auto lits = RequiredRuleLiterals(src);
  ASSERT_TRUE(lits.has_value());
  yara::Library lib;
  auto rules = yara::Rules::Compile(src, {});
  ASSERT_TRUE(rules.ok()) << rules.error();
  auto created = yara::Scanner::Create(rules.value());
  ASSERT_TRUE(created.ok());
  yara::Scanner& scanner = created.value();
  const char* lines[] = {
      "Jan 1 00:00:00 h sudo[12]:   bob : TTY=pts/0 ; PWD=/ ; USER=root ; COMMAND=/tmp/x",
      "Jan 1 00:00:00 h sudo:  bob : COMMAND=/dev/shm/y",
      "bash: wget http://example.org -O /tmp/a",
      "started netcat listener",
      "import pty; pty.SPAWN('/bin/sh')",
  };
  // A nocase literal is compared after lowering both sides, so pty.spawn( is found in pty.SPAWN(.
  auto holds = [&](std::string_view line) {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    for (const auto& l : *lits) {
      if (l.nocase ? lower(std::string(line)).find(lower(l.text)) != std::string::npos
                   : line.find(l.text) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  };
  for (const char* line : lines) {
    auto m = scanner.ScanMem(line);
    ASSERT_TRUE(m.ok());
    // Each line must match some rule first, so the literal check below tests real matches.
    EXPECT_FALSE(m.value().empty()) << line;
    EXPECT_TRUE(holds(line)) << line;
  }
}

}  // namespace
}  // namespace zorva::rulehub
