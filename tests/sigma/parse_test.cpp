/*
 * Checks the condition parser and compileRule through the helpers ParseText and RuleFrom.
 * ParseText renders the tree built for a condition over kRule, whose search identifiers mostly
 * hold one keyword equal to their name. The text therefore shows which identifiers each operator
 * took and how they group, and failures come back as an error: text. Parameterized suites cover
 * precedence, X of expansion and error messages, and CompileRuleTest feeds whole detection YAML to
 * compileRule. Standalone tests cover them, a token left for compile time, and the limits on
 * parenthesis depth and operator chains.
 */
#include <gtest/gtest.h>

#include "helpers.h"

namespace zorva::sigma {
namespace {

using testing::ParseText;
using testing::RuleFrom;

// Search identifiers: single keywords, so every tree text shows the names.
const char* kRule = R"(
detection:
  a: [a]
  b: [b]
  c: [c]
  d: [d]
  selection: [selection]
  filter: [filter]
  filter_1: [filter_1]
  filter_2: [filter_2]
  keywords: [k1, k2, k3]
  fields:
    f: v
  epad: [epad]
)";

// tree is the expected rendering, an error: text, or empty when a pattern matches no identifier,
// as x_* does.
struct ParseCase {
  const char* condition;
  const char* tree;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// The rule is rebuilt from kRule for each case, so no case sees another's state.
TEST_P(ParseTest, Parses) {
  Rule r = RuleFrom(kRule);
  EXPECT_EQ(ParseText(r, GetParam().condition), GetParam().tree) << GetParam().condition;
}

// NOT binds tighter than AND, and AND tighter than OR; equal operators group to the left, and each
// pair of parentheses adds one layer. Operator words match without case, and notepad reads as NOT
// followed by the identifier epad. A doubled not is refused.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ParseTest,
    ::testing::Values(
        ParseCase{"selection", R"("selection")"},
        ParseCase{"selection and not filter", R"(("selection" AND NOT "filter"))"},
        ParseCase{"a or b and c", R"(("a" OR ("b" AND "c")))"},
        ParseCase{"not a or b", R"((NOT "a" OR "b"))"},
        ParseCase{"a and b and c", R"((("a" AND "b") AND "c"))"},
        ParseCase{"a or b or c", R"((("a" OR "b") OR "c"))"},
        ParseCase{"(a or b) and c", R"(((("a" OR "b")) AND "c"))"},
        ParseCase{"((a))", R"((("a")))"},
        ParseCase{"(a and (b or (c or d)))", R"((("a" AND (("b" OR (("c" OR "d")))))))"},
        ParseCase{"a AND b Or NOT c", R"((("a" AND "b") OR NOT "c"))"},
        ParseCase{"notepad", R"(NOT "epad")"},
        ParseCase{"not not a", "error: parse tree must have exactly one start node"}));

// 1 of becomes an OR and all of an AND over the matching identifiers; a trailing * matches by
// prefix, so filter* also takes filter. A keyword list named directly is the same as 1 of it, and
// a mapping yields one field comparison. An operand in parentheses, a bare pattern, them alone and
// a double blank before of are refused.
INSTANTIATE_TEST_SUITE_P(
    XOf, ParseTest,
    ::testing::Values(
        ParseCase{"1 of filter_*", R"(("filter_1" OR "filter_2"))"},
        ParseCase{"all of filter_*", R"(("filter_1" AND "filter_2"))"},
        ParseCase{"1 of filter*", R"(("filter" OR "filter_1" OR "filter_2"))"},
        ParseCase{"all of x_*", ""},
        ParseCase{"1 of x_*", ""},
        ParseCase{"all of keywords", R"(("k1" AND "k2" AND "k3"))"},
        ParseCase{"1 of keywords", R"(("k1" OR "k2" OR "k3"))"},
        ParseCase{"keywords", R"(("k1" OR "k2" OR "k3"))"},
        // A mapping definition yields its own AND node.
        ParseCase{"1 of fields", "f == /(?i)^v$/"},
        ParseCase{"1 OF filter_* and a", R"((("filter_1" OR "filter_2") AND "a"))"},
        ParseCase{"selection and not 1 of filter_*", R"(("selection" AND NOT ("filter_1" OR "filter_2")))"},
        ParseCase{"1 of (a)", "error: can not convert X OF <node> with node type != token"},
        ParseCase{"them", "error: unknown definition 'them'"},
        ParseCase{"filter_*", "error: unknown definition 'filter_*'"},
        ParseCase{"1  of them", "error: unknown definition '1'"},
        ParseCase{"1 of missing", "error: unknown definition 'missing'"},
        ParseCase{"1 of nothing", "error: unknown definition 'not'"},
        ParseCase{"unknown", "error: unknown definition 'unknown'"}));

// Each row pins the exact message. A missing operand names its operator, including ONE and ALL for
// the X of forms. Two operands side by side, a stray ) or ==, and the empty condition leave other
// than one tree root. A pipe is refused, and a hyphen inside a name is an unexpected token.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseTest,
    ::testing::Values(
        ParseCase{"()", "error: empty subexpression found"},
        ParseCase{"(a", "error: missing matching closing parentheses"},
        ParseCase{"((a)", "error: missing matching closing parentheses"},
        ParseCase{"a (", "error: condition ends with an opening parentheses"},
        ParseCase{"(a) (", "error: condition ends with an opening parentheses"},
        ParseCase{"((a and) (", "error: missing matching closing parentheses"},
        ParseCase{"(a and) or b", "error: missing parameter for operation 'AND'"},
        ParseCase{"a and", "error: missing parameter for operation 'AND'"},
        ParseCase{"and a", "error: missing parameter for operation 'AND'"},
        ParseCase{"a or", "error: missing parameter for operation 'OR'"},
        ParseCase{"not", "error: missing parameter for operation 'NOT'"},
        ParseCase{"1 of", "error: missing parameter for operation 'ONE'"},
        ParseCase{"all of", "error: missing parameter for operation 'ALL'"},
        ParseCase{"a b", "error: parse tree must have exactly one start node"},
        ParseCase{"a )", "error: parse tree must have exactly one start node"},
        ParseCase{"a == b", "error: parse tree must have exactly one start node"},
        ParseCase{"", "error: parse tree must have exactly one start node"},
        ParseCase{"selection | count() > 3", "error: pipe is not supported yet"},
        ParseCase{"selection | near a", "error: pipe is not supported yet"},
        ParseCase{"( | count", "error: condition ends with an opening parentheses"},
        ParseCase{"nothing | count", "error: unknown definition 'hing'"},
        ParseCase{"sel-1", "error: unexpected token in condition at position -1"}));

// them is matched without case and takes both identifiers; the tree shows their keywords x and y.
TEST(ParseTest, ThemTakesEveryIdentifier) {
  Rule r = RuleFrom("detection:\n  a: [x]\n  b: [y]\n");
  EXPECT_EQ(ParseText(r, "1 of them"), R"(("x" OR "y"))");
  EXPECT_EQ(ParseText(r, "all of THEM"), R"(("x" AND "y"))");
}

TEST(ParseTest, LeftoverTokenFailsAtCompile) {
  // The stray ) follows an operator, and the expectation is that compileRule reports it while
  // compiling the tree.
  Rule r = RuleFrom("detection:\n  a: [x]\n  condition: a and )\n");
  auto m = compileRule(r);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "can not compile token");
}

TEST(ParseTest, DeepParenthesesAreRejected) {
  Rule r = RuleFrom("detection:\n  a: [x]\n");
  // 5000 levels against the stated limit of 256; 200 parses, and rfind at position 0 checks that
  // the result does not start with error.
  std::string cond = std::string(5000, '(') + "a" + std::string(5000, ')');
  EXPECT_EQ(ParseText(r, cond), "error: condition nested too deeply (more than 256 parentheses)");
  std::string ok = std::string(200, '(') + "a" + std::string(200, ')');
  EXPECT_EQ(ParseText(r, ok).rfind("error", 0), std::string::npos);
}

TEST(ParseTest, LongChainsAreRejectedNotOverflowed) {
  Rule r = RuleFrom("detection:\n  a: [x]\n");
  std::string cond = "a";
  // 5001 operands grouped to the left nest one AND per operator: 5000 levels, more than the 2000
  // allowed. The condition is set directly on the Rule, skipping YAML.
  for (int i = 0; i < 5000; ++i) cond += " and a";
  r.Detection.Condition = Value::String(cond);
  auto m = compileRule(r);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "condition nested too deeply (more than 2000 levels)");

  // Just below the limit the tree compiles and evaluates.
  std::string shorter = "a";
  // 1990 operators stay below 2000, so the tree compiles and must evaluate that depth without
  // failing.
  for (int i = 0; i < 1990; ++i) shorter += " and a";
  r.Detection.Condition = Value::String(shorter);
  auto ok = compileRule(r);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The first ScanContext value is the text searched; x holds a's keyword and y does not.
  ScanContext hit{"x", nullptr, nullptr};
  EXPECT_TRUE(ok.value().root->match(hit));
  ScanContext miss{"y", nullptr, nullptr};
  EXPECT_FALSE(ok.value().root->match(miss));
}

struct CompileCase {
  const char* yaml;
  const char* error;  // empty: compiles
};

class CompileRuleTest : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompileRuleTest, Compiles) {
  Rule r = RuleFrom(GetParam().yaml);
  auto m = compileRule(r);
  EXPECT_EQ(m.ok() ? std::string() : m.error(), GetParam().error) << GetParam().yaml;
}

// A list of strings as the condition compiles. A boolean, a null or a bare string as an identifier
// value, and a number as a field name, are refused with messages naming the YAML type and value.
// '([' compiles as a plain value, its brackets taken literally.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompileRuleTest,
    ::testing::Values(
        CompileCase{"detection:\n  a: [x]\n  condition: a\n", ""},
        CompileCase{"detection:\n  a: [x]\n  b: [y]\n  condition: [a, b]\n", ""},
        CompileCase{"detection:\n  a: [x]\n  condition: [a, 1]\n",
                    "condition list which is not a string list is not supported yet"},
        CompileCase{"detection:\n  a: [x]\n", "condition which is not a string is not supported yet"},
        CompileCase{"detection:\n  a: [x]\n  condition: {a: b}\n",
                    "condition which is not a string is not supported yet"},
        CompileCase{"detection:\n  a: [x]\n  condition: b\n", "unknown definition 'b'"},
        CompileCase{"detection:\n  a: [x, true]\n  condition: a\n", "unknown definition type (1) 'bool': true"},
        CompileCase{"detection:\n  a: [x, ~]\n  condition: a\n", "unknown definition type (1) 'null': <nil>"},
        CompileCase{"detection:\n  a: whoami\n  condition: a\n", "unknown definition type (2) 'string': whoami"},
        CompileCase{"detection:\n  a:\n    1: x\n  condition: a\n", "unsupported key type 'int': 1"},
        CompileCase{"detection:\n  a:\n    f: '(['\n  condition: a\n", ""},
        CompileCase{"detection:\n  a: [x]\n  condition: a | count() > 2\n", "pipe is not supported yet"}));

}  // namespace
}  // namespace zorva::sigma
