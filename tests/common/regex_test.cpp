/*
 * Tests for the Regex wrapper. They cover compile errors returned as values with a fixed message
 * prefix, the case-folding option and the program-size budget, leftmost-first matching, iteration
 * over all matches including empty ones, position-aware FindAt, named groups, template replacement
 * and QuoteMeta. Each test compiles through mustCompile and compares the outputs with literal
 * expectations.
 */
#include "common/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorva::regex {
namespace {

// A failed compile is recorded as a test failure together with the pattern and its error text, and
// the result is still unwrapped afterwards, so every caller gets a Regex value back.
Regex mustCompile(std::string_view pattern, CompileOptions o = {}) {
  auto r = Regex::Compile(pattern, o);
  EXPECT_TRUE(r.ok()) << pattern << ": " << r.error();
  return std::move(r).value();
}

TEST(RegexCompile, ErrorsAreValues) {
  auto r = Regex::Compile("(abc");
  ASSERT_FALSE(r.ok());
  // rfind with a start position of 0 can only find the prefix at index 0, so this is a starts-with
  // check on the error text.
  EXPECT_EQ(r.error().rfind("error parsing regexp: ", 0), 0u) << r.error();
  // A counted repeat of 1001 is rejected at compile time, so the repeat count has an upper bound.
  EXPECT_FALSE(Regex::Compile("a{1001}").ok());
}

TEST(RegexCompile, CaseInsensitiveOption) {
  Regex plain = mustCompile("mimikatz");
  // The first field of CompileOptions turns on case folding, and Pattern() still returns the text
  // exactly as it was given.
  Regex folded = mustCompile("mimikatz", CompileOptions{true});
  EXPECT_FALSE(plain.MatchString("MimiKatz.exe"));
  EXPECT_TRUE(folded.MatchString("MimiKatz.exe"));
  EXPECT_EQ(folded.Pattern(), "mimikatz");
}

TEST(RegexCompile, LargeAlternationFitsTheRaisedBudget) {
  std::string pattern;
  for (int i = 0; i < 20000; i++) {
    if (i) pattern += '|';
    // The result is 20000 alternatives of roughly 25 bytes each, joined by '|', with the dot
    // escaped so it only matches a literal dot.
    pattern += "evil_tool_name_" + std::to_string(i) + "\\.exe";
  }
  // The second field of CompileOptions is the budget. A budget of 1 << 20 is too small for this
  // pattern, while the default options in mustCompile accept it, so the default budget must be
  // larger.
  auto small = Regex::Compile(pattern, CompileOptions{false, int64_t{1} << 20});
  EXPECT_FALSE(small.ok());
  Regex big = mustCompile(pattern);
  EXPECT_TRUE(big.MatchString("c:/x/evil_tool_name_19999.exe"));
  // The alternative for 2000 is a prefix of this text, but it must be followed by "\.exe", and
  // here it is followed by "0.exe", so nothing matches.
  EXPECT_FALSE(big.MatchString("evil_tool_name_20000.exe"));
}

TEST(RegexFind, LeftmostFirst) {
  Regex re = mustCompile("a|ab");
  // Leftmost-first: at byte 1 the first alternative "a" wins, even though "ab" would match more
  // text at the same place.
  EXPECT_EQ(re.FindString("xab").value(), "a");
  Regex greedy = mustCompile("(a+)(a*)");
  // The greedy (a+) takes all three a's and leaves (a*) an empty match. The vector holds the whole
  // match first, then each group in order.
  EXPECT_EQ(greedy.FindStringSubmatch("aaa"), (std::vector<std::string>{"aaa", "aaa", ""}));
}

TEST(RegexFind, FindAllWithSubmatches) {
  // The second group is optional, so "b=" still matches and group 2 is left unmatched.
  Regex re = mustCompile(R"((\w+)=(\d+)?)");
  auto all = re.FindAllStringSubmatch("a=1 b= c=33");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (std::vector<std::string>{"a=1", "a", "1"}));
  // An unmatched group appears as "" in the string form, which can't be told apart from an empty
  // match; FindAllIndex tells them apart.
  EXPECT_EQ(all[1], (std::vector<std::string>{"b=", "b", ""}));
  EXPECT_EQ(all[2], (std::vector<std::string>{"c=33", "c", "33"}));
  auto spans = re.FindAllIndex("a=1 b= c=33");
  EXPECT_FALSE(spans[1].groups[2].matched);
  // In "a=1 b= c=33", "a=1" takes bytes 0..2, "b=" takes 4..5, and "c=33" starts at byte 7.
  EXPECT_EQ(spans[2].groups[0].begin, 7u);
  // The second argument caps how many matches are returned, so the third match "c=33" is dropped.
  EXPECT_EQ(re.FindAllString("a=1 b= c=33", 2), (std::vector<std::string>{"a=1", "b="}));
  // No match gives an empty vector, not a vector holding one empty string.
  EXPECT_TRUE(re.FindAllString("none").empty());
  EXPECT_TRUE(re.FindStringSubmatch("none").empty());
}

TEST(RegexFind, EmptyMatches) {
  struct C {
    std::string pattern, text;
    std::vector<std::string> want;
  };
  // "" on "ab" matches empty at 0, 1 and 2. "\\b" on "ab cd" matches at the four word edges 0, 2,
  // 3 and 5. "a*" on "baaac" yields empty at 0, "aaa" at 1, and empty at 5.
  const std::vector<C> cases = {
      {"a*", "baaac", {"", "aaa", ""}},  // no empty match right after "aaa"
      {"x*", "", {""}},
      {"", "ab", {"", "", ""}},
      {"a*", "\xc3\xa9", {"", ""}},  // steps over the whole UTF-8 sequence
      {"^", "ab", {""}},
      {"\\b", "ab cd", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    Regex re = mustCompile(c.pattern);
    EXPECT_EQ(re.FindAllString(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(RegexFind, FindAtKeepsContext) {
  // FindAt starts at the given byte but still sees the text before it. So "^" fails at byte 1, and
  // there is no word boundary between "a" and "b".
  Regex re = mustCompile("^b");
  EXPECT_FALSE(re.FindAt("ab", 1).has_value());
  Regex word = mustCompile("\\bb");
  EXPECT_FALSE(word.FindAt("ab", 1).has_value());
  // A start of 3 lies past the end of the two-byte text and yields no match.
  EXPECT_FALSE(re.FindAt("ab", 3).has_value());
}

TEST(RegexNamedGroups, NamesAndIndexes) {
  // NumSubexp counts named and unnamed groups alike. SubexpNames holds "" for the whole match and
  // for each unnamed group, and an unknown name gives -1.
  Regex re = mustCompile(R"((?P<user>\w+)@(\w+)\.(?P<tld>\w+))");
  EXPECT_EQ(re.NumSubexp(), 3);
  EXPECT_EQ(re.SubexpNames(), (std::vector<std::string>{"", "user", "", "tld"}));
  EXPECT_EQ(re.SubexpIndex("tld"), 3);
  EXPECT_EQ(re.SubexpIndex("host"), -1);
  // Only named groups appear, as name/value pairs in group order; the unnamed host group is left
  // out.
  auto named = re.FindNamedSubmatches("mail root@example.org now");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0], (std::pair<std::string, std::string>{"user", "root"}));
  EXPECT_EQ(named[1], (std::pair<std::string, std::string>{"tld", "org"}));
}

TEST(RegexReplace, Templates) {
  struct C {
    std::string pattern, src, tmpl, want;
  };
  // The template rules shown here: $$ gives a literal dollar. A lone $ or an unclosed ${ is copied
  // as it stands. $9 refers to an absent group, and $01 does not count as group 1; both expand to
  // empty, as does an unmatched optional group. $0 is the whole match, and unmatched text between
  // matches is kept.
  const std::vector<C> cases = {
      {R"((\w+)@(\w+))", "a@b c@d", "$2@$1", "b@a d@c"},
      {R"((\w+)@(\w+))", "a@b", "${2}x${1}", "bxa"},
      // A bare reference takes the longest name: "$1x" is group "1x" (none).
      {R"((\w+)@(\w+))", "a@b", "$1x", ""},
      {R"((\w+)@(\w+))", "a@b", "$$1", "$1"},
      {R"((\w+)@(\w+))", "a@b", "cost: $", "cost: $"},
      {R"((\w+)@(\w+))", "a@b", "${1", "${1"},
      {R"((\w+)@(\w+))", "a@b", "$9", ""},
      {R"((\w+)@(\w+))", "a@b", "$01", ""},
      {R"((\w+)@(\w+))", "a@b", "$0!", "a@b!"},
      {R"((?P<user>\w+)@(?P<host>\w+))", "a@b", "$host/${user}_", "b/a_"},
      {R"((?P<user>\w+)@(?P<host>\w+))", "a@b", "$user_x", ""},
      {R"(x(y)?)", "x xy", "[$1]", "[] [y]"},
      // Empty matches: no second replacement right after a match.
      {"a*", "baaac", "-", "-b-c-"},
      {"", "ab", "-", "-a-b-"},
      {"(?i)SECRET", "a secret or Secret", "***", "a *** or ***"},
  };
  for (const auto& c : cases) {
    Regex re = mustCompile(c.pattern);
    EXPECT_EQ(re.ReplaceAllString(c.src, c.tmpl), c.want) << c.pattern << " / " << c.tmpl;
  }
  Regex re = mustCompile(R"((\w+))");
  // The literal form copies the replacement unchanged, so "$1" is not expanded.
  EXPECT_EQ(re.ReplaceAllLiteralString("ab cd", "$1"), "$1 $1");
}

TEST(RegexEmpty, DefaultConstructedMatchesNothing) {
  // A default-constructed Regex matches nothing, not even the empty string. Replacing returns the
  // input unchanged, and it has no groups.
  Regex re;
  EXPECT_FALSE(re.MatchString(""));
  EXPECT_TRUE(re.FindAllString("abc").empty());
  EXPECT_EQ(re.ReplaceAllString("abc", "x"), "abc");
  EXPECT_EQ(re.NumSubexp(), 0);
}

TEST(RegexQuoteMeta, EscapesSpecials) {
  const std::string lit = R"(C:\dir\a.b(1)+[x]{2}^$|?*)";
  // QuoteMeta escapes every metacharacter, including the backslashes, so the anchored pattern
  // matches only the exact literal.
  Regex re = mustCompile("^" + QuoteMeta(lit) + "$");
  EXPECT_TRUE(re.MatchString(lit));
  // The dot was escaped, so "aXb" no longer matches where "a.b" stood.
  EXPECT_FALSE(re.MatchString("C:\\dir\\aXb(1)+[x]{2}^$|?*"));
}

}  // namespace
}  // namespace zorva::regex
