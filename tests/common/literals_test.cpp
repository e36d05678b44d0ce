#include "common/literals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace zorva {

// Found by argument-dependent lookup from the assertions.
bool operator==(const LineMatch& a, const LineMatch& b) {
  return a.start == b.start && a.length == b.length && a.id == b.id;
}
void PrintTo(const LineMatch& m, std::ostream* os) { *os << "{" << m.start << "," << m.length << "," << m.id << "}"; }

namespace {

// What a leftmost-first search of each line for the alternation of the
// literals, longest first, finds: the leftmost match, the longest of those
// starting there.
std::vector<LineMatch> reference(const std::vector<std::string>& literals, const std::string& text) {
  std::vector<LineMatch> out;
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    bool found = false;
    for (size_t at = lineStart; at < lineEnd && !found; ++at) {
      for (uint32_t id = 0; id < literals.size(); ++id) {
        const std::string& l = literals[id];
        if (at + l.size() <= lineEnd && text.compare(at, l.size(), l) == 0 &&
            (!found || l.size() > out.back().length)) {
          if (!found) out.push_back({});
          out.back() = {at, l.size(), id};
          found = true;
        }
      }
    }
    if (lineEnd == text.size()) break;
    lineStart = lineEnd + 1;
  }
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& literals) {
  return {literals.begin(), literals.end()};
}

class LiteralSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LiteralSet::Compile({"probe"}).status().IsNotSupported()) GTEST_SKIP() << "no multi-literal search here";
  }

  std::vector<LineMatch> search(const std::vector<std::string>& literals, std::string_view text) {
    auto set = LiteralSet::Compile(views(literals));
    EXPECT_TRUE(set.ok()) << set.error();
    if (!set.ok()) return {};
    LiteralSearcher searcher(set.value());
    std::vector<LineMatch> got = {{9, 9, 9}};  // replaced, not appended to
    EXPECT_TRUE(searcher.FirstPerLine(text, got).ok());
    return got;
  }
};

TEST_F(LiteralSetTest, LeftmostThenLongestPerLine) {
  const std::vector<std::string> literals = {"cd", "abcdef", "abc", "x y", std::string("n\0l", 3), "zz"};
  struct Case {
    std::string text;
    std::vector<LineMatch> want;
  };
  const std::vector<Case> cases = {
      // "cd" ends first, "abcdef" starts first.
      {"_abcdefg", {{1, 6, 1}}},
      // The longest of those starting at the same place; a shorter one where the longer is cut.
      {"abcdeX abc", {{0, 3, 2}}},
      // One match per line, none for a line without; the last line needs no line end.
      {"cd\nnothing\n\nzzz\r\nx y", {{0, 2, 0}, {12, 2, 5}, {17, 3, 3}}},
      // A NUL byte in literal and text; no match across a line end.
      {std::string("n\0l\nab\ncd", 9), {{0, 3, 4}, {7, 2, 0}}},
      {"", {}},
      {"\n\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search(literals, c.text), c.want) << c.text;
    EXPECT_EQ(reference(literals, c.text), c.want) << c.text;
  }
}

// Many overlapping literals over a small alphabet, against the plain search.
TEST_F(LiteralSetTest, AgreesWithThePlainSearch) {
  std::mt19937 rng(7);
  auto randomString = [&](size_t minLen, size_t maxLen, std::string_view alphabet) {
    std::string s(std::uniform_int_distribution<size_t>(minLen, maxLen)(rng), ' ');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> literals;
    const int n = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < n; ++i) {
      std::string l = randomString(1, 5, "abc");
      if (std::find(literals.begin(), literals.end(), l) == literals.end()) literals.push_back(l);
    }
    const std::string text = randomString(0, 400, "abcab\n");
    ASSERT_EQ(search(literals, text), reference(literals, text)) << "round " << round;
  }
}

// Caseless literals fold ASCII letters only; the others match as written.
TEST_F(LiteralSetTest, CaselessLiteralsFoldASCIILetters) {
  auto set = LiteralSet::Compile({"Sudo", "COMMAND=/", "\xc3\xa9t\xc3\xa9"}, {true, false, true});
  ASSERT_TRUE(set.ok()) << set.error();
  LiteralSearcher searcher(set.value());
  std::vector<LineMatch> got;
  const std::string text = "sUDO x\ncommand=/\nCOMMAND=/\n\xc3\xa9T\xc3\xa9\n\xc3\x89t\xc3\xa9";
  ASSERT_TRUE(searcher.FirstPerLine(text, got).ok());
  const std::vector<LineMatch> want = {{0, 4, 0}, {17, 9, 1}, {27, 5, 2}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(LiteralSet::Compile({"a", "b"}, {true}).ok());
}

// Which literals occur, each once with `eachOnce`, across line ends.
TEST_F(LiteralSetTest, PresentNamesEachLiteralThatOccurs) {
  for (const bool once : {true, false}) {
    auto set = LiteralSet::Compile({"ab", "b\nc", "zz", "abc"}, {}, once);
    ASSERT_TRUE(set.ok()) << set.error();
    LiteralSearcher searcher(set.value());
    std::vector<uint32_t> ids = {7};
    ASSERT_TRUE(searcher.Present("xab\nc abc ab", ids).ok());
    std::vector<uint32_t> want = once ? std::vector<uint32_t>{0, 1, 3} : std::vector<uint32_t>{0, 1, 0, 3, 0};
    EXPECT_EQ(ids, want) << once;
    ASSERT_TRUE(searcher.Present("nothing", ids).ok());
    EXPECT_TRUE(ids.empty());
  }
}

// Every match, overlapping ones and those across line ends, by their ends.
TEST_F(LiteralSetTest, AllNamesEveryMatchInOrderOfEnds) {
  auto set = LiteralSet::Compile({"ab", "b\nc", "abc", "bc"});
  ASSERT_TRUE(set.ok()) << set.error();
  LiteralSearcher searcher(set.value());
  std::vector<LineMatch> got = {{9, 9, 9}};
  ASSERT_TRUE(searcher.All("xab\nc abc", got).ok());
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].start + got[i - 1].length, got[i].start + got[i].length);
  // Matches that end together come in no fixed order.
  std::stable_sort(got.begin(), got.end(), [](const LineMatch& a, const LineMatch& b) {
    return a.start + a.length < b.start + b.length || (a.start + a.length == b.start + b.length && a.start < b.start);
  });
  const std::vector<LineMatch> want = {{1, 2, 0}, {2, 3, 1}, {6, 2, 0}, {6, 3, 2}, {7, 2, 3}};
  EXPECT_EQ(got, want);
  ASSERT_TRUE(searcher.All("nothing", got).ok());
  EXPECT_TRUE(got.empty());
}

TEST_F(LiteralSetTest, RefusesAnEmptySetOrLiteral) {
  EXPECT_FALSE(LiteralSet::Compile({}).ok());
  EXPECT_FALSE(LiteralSet::Compile({"a", ""}).ok());
}

}  // namespace
}  // namespace zorva
