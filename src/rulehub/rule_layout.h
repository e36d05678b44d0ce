// The layout of YARA rule source: where each rule starts and ends, its name
// and modifiers, its string identifiers, the tokens of its condition, and the
// modules the source imports.
//
// This is a lexical pass only: comments, text strings, regular expressions
// and hex strings are stepped over as units, so that the braces and section
// keywords that delimit a rule are found where libyara's lexer finds them (a
// line comment at the end of one file runs on into the next file's first
// line, exactly as when the concatenated text is compiled). What a condition
// means is left to a real parser (see rule_gates.h); the layout only says
// where its tokens are.
//
// Failures: text the pass does not follow (an `include`, an unterminated
// literal or comment, a rule without its closing brace, anything between
// rules that is not an import) fails with a message; callers then compile the
// text as it is, and libyara reports what is wrong with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace zorva::rulehub {

// One token of a condition, as a range of the source.
struct LayoutToken {
  enum class Kind : uint8_t {
    Word,       // identifier or keyword: and, pe, uint16, filesize
    Number,     // 0x5A4D, 10, 1.5, 100KB
    Text,       // "..." with its quotes
    Regex,      // /.../is with its slashes and flags
    StringRef,  // $a, #a, @a, !a, $a*, $
    Punct,      // one character of anything else: ( ) . = < > ...
  };
  Kind kind = Kind::Punct;
  uint32_t begin = 0;  // byte offsets into the source
  uint32_t end = 0;
  bool spaceBefore = false;  // whitespace or a comment separates it from the token before

  std::string_view In(std::string_view source) const { return source.substr(begin, end - begin); }
};

// One rule of the source.
struct RuleLayout {
  std::string name;
  bool isPrivate = false;
  bool isGlobal = false;
  size_t begin = 0;  // the first modifier or "rule"
  size_t end = 0;    // one past the closing brace
  std::vector<std::string> strings;  // string identifiers as written ("$a", "$")
  std::vector<LayoutToken> condition;
};

struct SourceLayout {
  std::vector<std::string> imports;  // module names, in order, each once
  std::vector<RuleLayout> rules;     // in source order
};

// Reads the layout of `source` (at most 4 GiB: token offsets are 32-bit).
Result<SourceLayout> ReadSourceLayout(std::string_view source);

}  // namespace zorva::rulehub
