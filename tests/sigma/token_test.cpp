/*
 * Tests the tokenizer for rule condition strings. Each case feeds a condition to tokenize and
 * compares a space-joined rendering of the tokens, or of the error, with the expected text.
 */
#include <gtest/gtest.h>

#include "helpers.h"

namespace zorva::sigma {
namespace {

// Turns a tokenize result into one string so each case is a single comparison. Tokens print as
// TYPE:'source text':start position, separated by blanks; a failure prints as "error: " plus the
// message. An empty or blank condition gives no tokens and so the empty string.
std::string Describe(const std::string& condition) {
  auto tokens = tokenize(condition);
  if (!tokens.ok()) return "error: " + tokens.error();
  std::string out;
  for (const auto& t : tokens.value()) {
    if (!out.empty()) out += ' ';
    out += t->String();
  }
  return out;
}

// condition is the input and tokens is the expected Describe output. Positions are byte offsets
// counted from 1, with whitespace included: in "\ta\r\nb" the tab is byte 1, a is 2, CR and LF are
// 3 and 4, and b is 5.
struct TokenCase {
  const char* condition;
  const char* tokens;
};

class TokenizeTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTest, Splits) { EXPECT_EQ(Describe(GetParam().condition), GetParam().tokens); }

// Keywords are matched case-insensitively and by prefix, so "counter" splits into count and er. In
// "a <= b" the "<" is taken as LT first, and the lone "=" that follows matches nothing. The error
// then quotes the rest of the input from that point, "= b".
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizeTest,
    ::testing::Values(
        TokenCase{"selection", "ID:'selection':1)"},
        TokenCase{"selection and not filter", "ID:'selection':1) AND:'and':11) NOT:'not':15) ID:'filter':19)"},
        // Keywords carry no word boundary.
        TokenCase{"notepad", "NOT:'not':1) ID:'epad':4)"},
        TokenCase{"order", "OR:'or':1) ID:'der':3)"},
        TokenCase{"android", "AND:'and':1) ID:'roid':4)"},
        TokenCase{"counter", "AGG:'count':1) ID:'er':6)"},
        TokenCase{"bypass", "BY:'by':1) ID:'pass':3)"},
        TokenCase{"nearby", "NEAR:'near':1) BY:'by':5)"},
        TokenCase{"AND And and", "AND:'AND':1) AND:'And':5) AND:'and':9)"},
        TokenCase{"1 OF them", "ONE:'1 OF':1) ID:'them':6)"},
        TokenCase{"ALL of sel_*", "ALL:'ALL of':1) ID:'sel_*':8)"},
        // Two blanks do not form ONE.
        TokenCase{"1  of them", "ID:'1':1) ID:'of':4) ID:'them':7)"},
        TokenCase{"(a)", "LPAR:'(':1) ID:'a':2) RPAR:')':3)"},
        TokenCase{"\ta\r\nb", "ID:'a':2) ID:'b':5)"},
        TokenCase{"sel | count() > 3",
                  "ID:'sel':1) PIPE:'|':5) AGG:'count':7) LPAR:'(':12) RPAR:')':13) GT:'>':15) ID:'3':17)"},
        // LT and GT are tried before LTE and GTE.
        TokenCase{"a < b > c == d", "ID:'a':1) LT:'<':3) ID:'b':5) GT:'>':7) ID:'c':9) EQ:'==':11) ID:'d':14)"},
        TokenCase{"a <= b", "error: unexpected token in condition at position = b"},
        TokenCase{"a >= b", "error: unexpected token in condition at position = b"},
        TokenCase{"", ""},
        TokenCase{"   ", ""},
        TokenCase{"sel-1", "error: unexpected token in condition at position -1"},
        TokenCase{"a and b.c", "error: unexpected token in condition at position .c"}));

}  // namespace
}  // namespace zorva::sigma
