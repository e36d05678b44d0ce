// Required literals of YARA rules: byte strings, read from the rule text
// with a YARA parser (yaramod), of which a buffer must hold at least one
// for any rule of the text to match. A search for them over many lines at
// once tells which lines need the YARA scan at all.
//
// A string's literal is what every match of it contains:
//   text strings     the text itself;
//   regular          the longest run of plain characters that every match
//   expressions      holds, or where a group of alternatives of such runs
//                    is required, those alternatives (`(curl|wget)`);
//                    optional parts, repetitions that may be absent, classes,
//                    escapes other than an escaped punctuation character,
//                    and everything after `\x` break a run;
//   hex strings, `wide` and `xor` strings: none.
// `nocase` and the `/i` flag make the literal case-insensitive (ASCII case
// folding, as YARA's). A rule's literals come from its condition: a string
// reference gives that string's literals, `and` the better of its operands,
// `or` and `N of (...)` (N at least 1) the union of theirs, `#a > n` (and
// `>=`, `==` with n at least 1) those of `$a`. Anything else (`not`, rule
// references, module data, `for` loops, numbers) gives none.
//
// Conservative by construction: when one rule has no literals, or the text
// cannot be parsed, there is no answer and every buffer must be scanned.
// Pure functions over text; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/literals.h"

namespace zorva::rulehub {

struct RuleLiteral {
  std::string text;     // never empty
  bool nocase = false;  // ASCII letters match in either case

  bool operator==(const RuleLiteral&) const = default;
};

// The literals of all rules of `source`, each once; a buffer without any of
// them matches no rule of `source`. None when a rule may match without one
// or the text cannot be read.
std::optional<std::vector<RuleLiteral>> RequiredRuleLiterals(std::string_view source);

// The required literals of `source` as one literal set, for the search of
// many lines of text at once: a line that holds none of them matches no
// rule of `source`. Null when there are none, when one holds a line end (a
// line never does, so rules needing one are left to the scan), or when this
// build or processor has no multi-literal search.
std::shared_ptr<const LiteralSet> LineLiteralSet(std::string_view source);

}  // namespace zorva::rulehub
