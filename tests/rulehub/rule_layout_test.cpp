/*
 * Checks ReadSourceLayout, which splits rule source into imports and per-rule spans without
 * compiling it. Each RuleLayout records the begin and end byte offsets in the source, the private
 * and global flags, the string names, and the condition as tokens. The tests rebuild the condition
 * from those tokens to see where the text was cut.
 */
#include "rulehub/rule_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorva::rulehub {
namespace {

std::vector<std::string> names(const SourceLayout& l) {
  std::vector<std::string> out;
  for (const auto& r : l.rules) out.push_back(r.name);
  return out;
}

// The condition's tokens joined by one space.
std::string condition(std::string_view src, const RuleLayout& r) {
  std::string out;
  for (const auto& t : r.condition) {
    if (!out.empty()) out += ' ';
    // In(src) yields the token's text from src, which must be the same string the layout was read
    // from.
    out += t.In(src);
  }
  return out;
}

TEST(RuleLayout, RulesSpansStringsAndConditions) {
  // The comment, the meta string and the hex, regex and text strings all hold braces or keywords
  // that must not end the rule or start a new one. Imports after rule B repeat pe, which the
  // imports list holds once.
  const std::string src =
      "import \"pe\"\n"
      "// a comment with rule x { and }\n"
      "private rule A : tag1 tag2 {\n"
      "  meta:\n    description = \"braces } { and condition: inside\"\n    score = -5\n"
      "  strings:\n"
      "    $h = { 4D 5A [2-4] ( 90 | ?? ) /* } */ // }\n 00 }\n"
      "    $r = /a\\/b}\\{/is\n"
      "    $ = \"}\" wide\n"
      "  condition:\n    uint16(0) == 0x5A4D and #h > 1 and $r and any of ($*) and @h[1] < 100KB and !r != 2\n"
      "}\n"
      "global private rule B { condition: A /* } */ and pe.is_pe }\n"
      "import \"pe\"\nimport \"elf\"\n"
      "rule C{condition:true}";
  auto l = ReadSourceLayout(src);
  ASSERT_TRUE(l.ok()) << l.error();
  const SourceLayout& layout = l.value();
  EXPECT_EQ(layout.imports, (std::vector<std::string>{"pe", "elf"}));
  ASSERT_EQ(names(layout), (std::vector<std::string>{"A", "B", "C"}));

  const RuleLayout& a = layout.rules[0];
  EXPECT_TRUE(a.isPrivate);
  EXPECT_FALSE(a.isGlobal);
  // begin sits at the first modifier, not at the rule keyword, and end is one past the closing
  // brace.
  EXPECT_EQ(src.substr(a.begin, 12), "private rule");
  EXPECT_EQ(src[a.end - 1], '}');
  EXPECT_EQ(a.strings, (std::vector<std::string>{"$h", "$r", "$"}));
  // Two-character operators come out as single-character tokens, so == reads "= =" and != reads "!
  // =", while #h, $r, $*, @h and 100KB stay whole.
  EXPECT_EQ(condition(src, a),
            "uint16 ( 0 ) = = 0x5A4D and #h > 1 and $r and any of ( $* ) and @h [ 1 ] < 100KB and !r ! = 2");

  const RuleLayout& b = layout.rules[1];
  EXPECT_TRUE(b.isPrivate);
  EXPECT_TRUE(b.isGlobal);
  EXPECT_EQ(src.substr(b.begin, b.end - b.begin), "global private rule B { condition: A /* } */ and pe.is_pe }");
  // The block comment inside B's condition leaves no token.
  EXPECT_EQ(condition(src, b), "A and pe . is_pe");
  // "and" follows a comment: that counts as space.
  EXPECT_TRUE(b.condition[1].spaceBefore);
  // Token 4 is is_pe, which follows the dot directly.
  EXPECT_FALSE(b.condition[4].spaceBefore);

  const RuleLayout& c = layout.rules[2];
  EXPECT_EQ(src.substr(c.begin, c.end - c.begin), "rule C{condition:true}");
  // The last rule ends the text with no trailing newline, so end equals the source size.
  EXPECT_EQ(c.end, src.size());
}

TEST(RuleLayout, LineCommentRunsIntoTheNextFile) {
  // Two files joined: the first ends in a comment without a line feed, so
  // the second file's first line (its first rule) is part of the comment.
  const std::string src = "rule A { condition: true }\n// last line" "rule B { condition: true }\nrule C { condition: true }\n";
  auto l = ReadSourceLayout(src);
  ASSERT_TRUE(l.ok()) << l.error();
  // B is lost without an error; only A and C are found.
  EXPECT_EQ(names(l.value()), (std::vector<std::string>{"A", "C"}));
}

TEST(RuleLayout, TextItDoesNotFollowFails) {
  const std::vector<std::string> bad = {
      "include \"other.yar\"\nrule A { condition: true }",
      "rule A { condition: true ",
      "rule A { strings: $a = \"open condition: $a }",
      "rule A { strings: $a = /open condition: $a }",
      "rule A { strings: $a = { 4D 5A condition: $a",
      "rule A { condition: true } /* open",
      "rule A { condition: { } }",
      "rule { condition: true }",
      "something rule A { condition: true }",
      "import pe",
  };
  // Each fails: an include, an unclosed rule, string, regex, hex string or block comment, a brace
  // inside the condition, a missing name, stray words before rule, and an unquoted import.
  for (const auto& src : bad) EXPECT_FALSE(ReadSourceLayout(src).ok()) << src;
  auto empty = ReadSourceLayout("// nothing but a comment\n");
  ASSERT_TRUE(empty.ok());
  // A source with no rules reads without error and yields an empty rule list.
  EXPECT_TRUE(empty.value().rules.empty());
}

}  // namespace
}  // namespace zorva::rulehub
