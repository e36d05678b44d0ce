/*
 * Tests the YAML layer. Scalars are typed and rendered with PlainText, and DocumentStream reads a
 * text one document at a time. Next yields a value for each document and an empty optional at the
 * end. A parse error, an expansion past the value limit or a stray flow indicator yields an error
 * that ends the stream. A rule file containing such a document is refused by Engine::AddRules.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "helpers.h"

namespace zorva::sigma {
namespace {

// yaml is the scalar as written after "v: ", kind is the expected type, and plain is the expected
// PlainText.
struct ScalarCase {
  const char* yaml;
  Value::Kind kind;
  const char* plain;
};

class ScalarTypingTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarTypingTest, Types) {
  // Wrapping the scalar as the value of key v lets quoted, tagged and empty forms be tested as
  // they appear in rule files.
  Value v = testing::ValueFrom(std::string("v: ") + GetParam().yaml + "\n");
  const Value* x = v.find("v");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->kind(), GetParam().kind) << GetParam().yaml;
  EXPECT_EQ(PlainText(*x), GetParam().plain) << GetParam().yaml;
}

// Quotes and !!str keep a scalar a String. Hex and octal integers print in decimal, so 0x1F prints
// as 31. A 20-digit integer falls back to Float. Only true and false forms become Bool, so "yes"
// stays a String. Null prints as <nil>, a list as [a 1] and a map as map[a:1].
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarTypingTest,
    ::testing::Values(
        ScalarCase{"whoami", Value::Kind::String, "whoami"},
        ScalarCase{"'1337'", Value::Kind::String, "1337"},
        ScalarCase{"\"true\"", Value::Kind::String, "true"},
        ScalarCase{"!!str 12", Value::Kind::String, "12"},
        ScalarCase{"1337", Value::Kind::Int, "1337"},
        ScalarCase{"-12", Value::Kind::Int, "-12"},
        ScalarCase{"+7", Value::Kind::Int, "7"},
        ScalarCase{"0x1F", Value::Kind::Int, "31"},
        ScalarCase{"0o17", Value::Kind::Int, "15"},
        ScalarCase{"2.5", Value::Kind::Float, "2.5"},
        ScalarCase{"2.50", Value::Kind::Float, "2.5"},
        ScalarCase{"1e3", Value::Kind::Float, "1000"},
        ScalarCase{".5", Value::Kind::Float, "0.5"},
        ScalarCase{"99999999999999999999", Value::Kind::Float, "100000000000000000000"},
        ScalarCase{"1e21", Value::Kind::Float, "1e+21"},
        ScalarCase{"-.inf", Value::Kind::Float, "-Inf"},
        ScalarCase{"true", Value::Kind::Bool, "true"},
        ScalarCase{"False", Value::Kind::Bool, "false"},
        ScalarCase{"yes", Value::Kind::String, "yes"},
        ScalarCase{"~", Value::Kind::Null, "<nil>"},
        ScalarCase{"null", Value::Kind::Null, "<nil>"},
        ScalarCase{"", Value::Kind::Null, "<nil>"},
        ScalarCase{"1.2.3", Value::Kind::String, "1.2.3"},
        ScalarCase{"[a, 1]", Value::Kind::List, "[a 1]"},
        ScalarCase{"{a: 1}", Value::Kind::Map, "map[a:1]"}));

TEST(DocumentStreamTest, ReadsDocumentsOneByOne) {
  DocumentStream s("a: 1\n---\nb: [x\n");
  auto first = s.Next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value().has_value());
  EXPECT_NE(first.value()->find("a"), nullptr);
  // The second document has an unclosed flow list, so Next fails with a parser message that
  // includes the line.
  auto second = s.Next();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("yaml-cpp: error at line"), std::string::npos) << second.error();
  // After an error the stream does not go on to later documents; each further Next fails as well.
  EXPECT_FALSE(s.Next().ok());
}

// A text with only comments is not a document: Next succeeds with an empty optional.
TEST(DocumentStreamTest, CommentsOnlyHaveNoDocument) {
  DocumentStream s("# nothing here\n# at all\n");
  auto d = s.Next();
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d.value().has_value());
}

// The alias b resolves to the anchored list itself, so it prints as [1 2].
TEST(DocumentStreamTest, AliasesCopyTheAnchoredValue) {
  Value v = testing::ValueFrom("a: &x [1, 2]\nb: *x\n");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(PlainText(*v.find("b")), "[1 2]");
}

TEST(DocumentStreamTest, AliasBombsAreRefused) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 holds 10 items and each later anchor lists a0's successor ten times, so level i expands to
  // 10^(i+1) values. The total passes the 1000000-value limit at a5, long before a8.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) text += ", " + prev;
    text += "]\n";
  }
  DocumentStream s(text);
  auto d = s.Next();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "yaml: document expands to more than 1000000 values");
}

// 100000 nested flow lists must produce an error instead of exhausting the stack.
TEST(DocumentStreamTest, DeepNestingIsAnErrorNotACrash) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  DocumentStream s(deep);
  auto d = s.Next();
  EXPECT_FALSE(d.ok());
}

}  // namespace
}  // namespace zorva::sigma

namespace zorva::sigma {
namespace {

// yaml-cpp 0.7 does not consume a "," outside any collection and would hand
// out the same empty document for ever; the stream ends with an error
// instead. Other stray flow indicators are parse errors of their own.
TEST(DocumentStreamTest, StrayFlowIndicatorEndsTheStream) {
  for (const std::string text : {",", "]", "}", ",,,", "title: x\n---\n,\n", "a: 1\n,\n"}) {
    DocumentStream s(text);
    int documents = 0;
    // d starts as an ok empty result only so it has a value; the loop always assigns it.
    Result<std::optional<Value>> d = std::optional<Value>();
    // The cap of 100 reads bounds the loop. A stream that kept returning documents would leave d
    // ok, and the assertion below would fail.
    for (int i = 0; i < 100; ++i) {
      d = s.Next();
      if (!d.ok() || !d.value()) break;
      ++documents;
    }
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_FALSE(d.error().empty());
    EXPECT_LE(documents, 3) << text;
  }
  // Empty documents one after the other are still read.
  DocumentStream empty("---\n---\n---\n");
  int documents = 0;
  for (;;) {
    auto d = empty.Next();
    ASSERT_TRUE(d.ok()) << d.error();
    if (!d.value()) break;
    ++documents;
  }
  EXPECT_EQ(documents, 3);
}

// The second document is a lone ",", so the whole rule text is refused rather than loading only
// the first document.
TEST(EngineTest, RuleFileWithAStrayCommaIsAnError) {
  Engine engine;
  EXPECT_FALSE(engine.AddRules("title: a\nlogsource:\n  product: linux\n---\n,\n").ok());
}

}  // namespace
}  // namespace zorva::sigma
