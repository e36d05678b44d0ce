/*
 * Tests the detection tree. Field leaves are built from single values, compiled and matched
 * against a one-field event. Definitions are parsed from rule YAML into And/Or trees and checked
 * through their String forms. Other tests cover the rules for adding children and compiling, empty
 * groups, and a rule's false-positives list. A leaf is compiled before it is matched, and its
 * String form shows the compiled case-insensitive pattern anchored with ^ and $.
 */
#include <gtest/gtest.h>

#include "helpers.h"

namespace zorva::sigma {
namespace {

using testing::RuleFrom;
using testing::ValueFrom;

// Evaluates one field condition key: <value> against a field value (absent
// when `present` is false).
bool FieldMatches(const Value& condition, const std::string& fieldValue, bool present = true) {
  // The leaf tests field "f"; compile must succeed before match, or there is no pattern to match
  // with.
  NodePtr leaf = Node::MakeKeyValue("f", condition);
  EXPECT_TRUE(leaf->compile().ok());
  std::unordered_map<std::string, std::string> data;
  // Leaving the key out of the map is how an absent field is represented, as opposed to a field
  // that is present with an empty value.
  if (present) data["f"] = fieldValue;
  std::vector<const std::string*> checked;
  // The scanned text is empty; only the field map is consulted. The checked vector only has to
  // exist for the call.
  ScanContext ctx{"", &data, &checked};
  return leaf->match(ctx);
}

struct FieldCase {
  const char* condition;
  const char* field;
  bool match;
};

class FieldWildcardTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldWildcardTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(FieldMatches(Value::String(c.condition), c.field), c.match) << c.condition << " vs " << c.field;
}

// Field strings compile to the patterns shown in TextForms: "*" becomes ".*", "." stays a
// one-character wildcard, and other pattern characters such as ? + ( [ { ^ $ | and the backslash
// are escaped. For example, "a?c" matches only the literal "a?c", and "*\\cmd.exe" needs a
// backslash right before cmd.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldWildcardTest,
    ::testing::Values(
        FieldCase{"cmd.exe", "cmd.exe", true},
        FieldCase{"cmd.exe", "cmdXexe", true},  // a dot is any one character
        FieldCase{"cmd.exe", "CMD.EXE", true},
        FieldCase{"cmd.exe", "xcmd.exe", false},  // whole value
        FieldCase{"cmd.exe", "cmd.exe2", false},
        FieldCase{"*\\cmd.exe", "C:\\Windows\\System32\\cmd.exe", true},
        FieldCase{"*\\cmd.exe", "c:\\tools\\CMDyEXE", true},
        FieldCase{"*\\cmd.exe", "cmd.exe", false},
        FieldCase{"*\\cmd.exe", "c:/cmd.exe", false},
        FieldCase{"a?c", "a?c", true},  // a question mark is literal
        FieldCase{"a?c", "abc", false},
        FieldCase{"a+b(c)[d]{1}^$|", "A+B(C)[D]{1}^$|", true},
        FieldCase{"*", "", true},
        FieldCase{"pre*", "prefix and more", true},
        FieldCase{"line\nbreak", "line\nbreak", true},
        // Values outside plain ASCII or with line breaks keep the
        // expression's own rules: Unicode case folding, "." not across lines.
        FieldCase{"kmod", "\xE2\x84\xAAmod", true},  // KELVIN SIGN folds onto k
        FieldCase{"a.b", "a\nb", false},
        FieldCase{"a.b", "a\xC3\xA9" "b", true},  // one character of two bytes
        FieldCase{"*x", "ab\nX", false}));

// A number condition matches its decimal text as a whole value. 4624 does not match inside 14624,
// and the "." of 2.5 is still a wildcard, so "2x5" matches.
TEST(FieldTest, NumbersUseTheirDecimalText) {
  EXPECT_TRUE(FieldMatches(ValueFrom("4624"), "4624"));
  EXPECT_FALSE(FieldMatches(ValueFrom("4624"), "14624"));
  EXPECT_TRUE(FieldMatches(ValueFrom("2.5"), "2x5"));
}

// A null condition is true only when the field is missing. A string condition never matches a
// missing field.
TEST(FieldTest, NullConditionMatchesOnlyAbsentFields) {
  EXPECT_TRUE(FieldMatches(Value(), "", false));
  EXPECT_FALSE(FieldMatches(Value(), "x", true));
  EXPECT_FALSE(FieldMatches(Value::String("x"), "", false));
}

// A list of plain scalars becomes an Or of keyword leaves, one per item, with numbers kept as
// their text.
TEST(TreeTest, DefinitionListOfScalarsIsKeywordOr) {
  Rule r = RuleFrom("detection:\n  k: [whoami, 1337, 2.5]\n");
  auto tree = parseDefinitionByName(r, "k", nullptr);
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(tree.value()->kind, NodeKind::Or);
  ASSERT_TRUE(tree.value()->compile().ok());
  EXPECT_EQ(tree.value()->String(), R"(("whoami" OR "1337" OR "2.5"))");
}

TEST(TreeTest, TextForms) {
  Rule r = RuleFrom(R"(
detection:
  sel:
    Image: '*\cmd.exe'
    User: null
    EventID: [1, 2]
  kw: [Failed Password]
)");
  auto sel = parseDefinitionByName(r, "sel", nullptr);
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(sel.value()->compile().ok());
  // A map becomes an AND of its keys in order. A list value becomes an OR of one field condition
  // per item. A null value prints as "== null".
  EXPECT_EQ(sel.value()->String(),
            R"((Image == /(?i)^.*\\cmd.exe$/ AND User == null AND (EventID == /(?i)^1$/ OR EventID == /(?i)^2$/)))");
  auto kw = parseDefinitionByName(r, "kw", nullptr);
  ASSERT_TRUE(kw.ok());
  ASSERT_TRUE(kw.value()->compile().ok());
  // Keyword text is lower-cased at compile, so "Failed Password" prints as "failed password".
  EXPECT_EQ(kw.value()->String(), R"("failed password")");
}

TEST(TreeTest, AddNodeRules) {
  struct Case {
    NodePtr node;
    const char* error;
  };
  Case cases[] = {
      {Node::MakeAnd(), ""},
      {Node::MakeOr(), ""},
      {Node::MakeNot(Node::MakeAnd()), "can not add a node to a not condition"},
      {Node::MakeSubexpression(Node::MakeAnd()), "can not add a node to a subexpression"},
      {Node::MakeKeyword(Value::String("x")), "can not add a node to a leaf"},
      {Node::MakeToken(TokenType::ID, "x", 1), "token.addNode() unimplemented"},
  };
  for (auto& c : cases) {
    // Only And and Or take children and return an empty message. Each other kind refuses with its
    // own message.
    Status s = c.node->addNode(Node::MakeOr());
    EXPECT_EQ(s.message(), c.error);
  }
}

TEST(TreeTest, CompileFailures) {
  EXPECT_EQ(Node::MakeToken(TokenType::ID, "x", 1)->compile().message(), "can not compile token");
  EXPECT_EQ(Node::MakeOtherLeaf(Value::Bool(true))->compile().message(), "nodeLeaf.compile() unimplemented parts");
  // A field string the pattern compiler rejects makes compile fail rather than yield a leaf.
  NodePtr bad = Node::MakeKeyValue("f", Value::String("\xff\xfe"));
  EXPECT_FALSE(bad->compile().ok());
}

// An And with no children is true and an Or with no children is false. Neither consults the null
// data or checked pointers in the context.
TEST(TreeTest, EmptyAndIsTrueEmptyOrIsFalse) {
  ScanContext ctx{"anything", nullptr, nullptr};
  EXPECT_TRUE(Node::MakeAnd()->match(ctx));
  EXPECT_FALSE(Node::MakeOr()->match(ctx));
}

// A scalar gives a one-item list. A list gives the plain text of each item, so 2.50 becomes "2.5".
// A missing key or a map gives an empty list.
TEST(TreeTest, FalsePositivesList) {
  EXPECT_EQ(RuleFrom("falsepositives: Admin activity\n").FalsePositivesList(),
            std::vector<std::string>{"Admin activity"});
  EXPECT_EQ(RuleFrom("falsepositives: [Unknown, 42, 2.50]\n").FalsePositivesList(),
            (std::vector<std::string>{"Unknown", "42", "2.5"}));
  EXPECT_TRUE(RuleFrom("title: x\n").FalsePositivesList().empty());
  EXPECT_TRUE(RuleFrom("falsepositives: {a: b}\n").FalsePositivesList().empty());
}

}  // namespace
}  // namespace zorva::sigma
