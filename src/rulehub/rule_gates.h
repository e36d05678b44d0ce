// Rule gates: which buffers a YARA rule can match at all, read from its
// condition with a YARA parser (yaramod), and the compilation of a rule
// category into gated sets (yara::GatedSets) from that.
//
// A rule is PE-only when a top-level `and` term of its condition can only be
// true for a buffer that starts with "MZ": `uint16(0) == 0x5A4D` (or the
// big-endian form), a comparison or call on `pe` or `dotnet` module data, or
// `pe.is_pe` / `dotnet.is_dotnet` on its own; libyara leaves that data
// undefined for any other buffer (`pe.is_pe` is 0 there, so comparisons of it
// do not count). Likewise ELF-only with `uint32(0) == 0x464C457F` and the
// `elf` module. An `or` counts when each of its operands needs the same
// format, an `and` when one of them does, and `for any` (or `for N`, N >= 1)
// when its body does; terms under `not`, `defined`, `for all` or any other
// quantifier never count. Top-level `filesize` comparisons with a number
// bound the sizes a rule can match. Everything else, and every rule the
// parser does not take, can match any buffer. Global rules, and rules
// another rule of a different kind refers to, are put with the rules for
// any buffer, so each gated set holds everything its rules need.
//
// A rule for any buffer may still have operands that only PE (or ELF)
// buffers make true (`any of them or pe.imphash() == "..."`). The sets that
// never see such buffers read those operands as `false`, which gives the
// same result there and spares every other buffer the module's data; every
// buffer of that format then goes to its own set, whatever its size.
//
// The parser reads a reduced copy of each condition: groups in parentheses
// under `not` are read as `(true)`. Rule references and module uses are
// taken from the full condition's tokens.
//
// A set whose rules use a format module (pe, dotnet, elf) only in terms of
// the top-level `and` that name no set of strings (`$a at elf.entry_point`)
// is compiled twice: with those terms read as true (naming their strings
// still, `(true or $a)`), which needs no module data and can only add
// matches of those rules ("relaxed" rules), and as it is; a buffer where a
// relaxed rule matched is scanned again with the exact set, whose matches
// stand. Only rules no other rule names, and neither private nor global,
// are relaxed.
//
// Nothing here changes what matches: a rule is only left out of the sets
// for buffers it cannot match, and every set lists its rules in source
// order, so a buffer's matches come in the order of the whole category.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "rulehub/rule_layout.h"
#include "rulehub/yara.h"

namespace zorva::rulehub {

// What the analysis found for one rule.
struct RuleGate {
  yara::BufferFormat format = yara::BufferFormat::Other;  // Other: any buffer
  yara::SizeRange sizes;                                   // unbounded unless filesize bounds it

  // Operands of the condition's `and` / `or` structure (from the top, not
  // under `not`, a quantifier or `defined`) that only `format`'s buffers can
  // make true and that name no string: a set that never sees such buffers
  // reads each of them as `false`, which leaves the rule's result unchanged.
  struct Part {
    size_t begin = 0, end = 0;  // source byte range
    yara::BufferFormat format = yara::BufferFormat::Other;
  };
  std::vector<Part> parts;

  // Terms of the top-level `and` that use a format module's data and name
  // no set of strings: `replacement` reads as true and names the term's
  // strings. Empty for private, global and referenced rules.
  struct Relaxable {
    size_t begin = 0, end = 0;  // source byte range
    std::string replacement;
  };
  std::vector<Relaxable> relaxable;
};

// The gates of `layout`'s rules (from `source`), one per rule in order, with
// the kinds of referenced and global rules already settled.
std::vector<RuleGate> AnalyzeRuleGates(std::string_view source, const SourceLayout& layout);

// The three sources of a category and the size ranges of their rules; `pe`
// and `elf` are empty when no rule needs them.
struct GatedSources {
  std::string any, pe, elf;
  // Per set (any, pe, elf): its exact text when the set above holds relaxed
  // rules (empty otherwise), and the names of those rules.
  std::string exact[3];
  std::vector<std::string> relaxed[3];
  yara::SizeRange anyRange = yara::SizeRange::None();
  yara::SizeRange peRange = yara::SizeRange::None();
  yara::SizeRange elfRange = yara::SizeRange::None();
};
GatedSources SplitByGates(std::string_view source, const SourceLayout& layout, const std::vector<RuleGate>& gates);

// Compiles the rule source of one category. With `gate`, as gated sets when
// the layout can be read and every set compiles; otherwise (and always when
// `gate` is false) as one set, exactly as `yara::Rules::Compile` does. A
// source that does not compile fails with libyara's errors for the whole
// text.
Result<yara::Rules> CompileRuleSource(std::string_view source, const yara::Externals& externals, bool gate);

}  // namespace zorva::rulehub
