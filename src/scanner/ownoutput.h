// Own output: decides whether a file's text really is output of this
// scanner (a text, key-value or JSON log, or a CSV list of reported files),
// so that an earlier run's results are not reported again while a script
// that only borrows a log header is.
//
// The own-report YARA rule looks at the start of a file only. `CheckOwnOutput`
// confirms such a match over the whole text: the first line fixes the shape
// (text line, key-value line, JSON line or CSV line) and every line up to
// `kOwnOutputFullLines` must have that shape, then a sample of lines spread
// over the rest and the last `kOwnOutputTailLines` lines. Every line ends in
// a line break except perhaps the last; empty lines and lines with bytes
// outside printable ASCII fail (the scanner writes neither), and so does a
// CSV line whose path holds a PHP open tag "<?". A text that
// starts with the signature of something a host executes (PHP tag, "#!",
// ELF, PE) is never own output.
//
// Pure function over text; no state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorva::scanner {

inline constexpr size_t kOwnOutputFullLines = 20000;
inline constexpr size_t kOwnOutputSampleLines = 2000;
inline constexpr size_t kOwnOutputTailLines = 200;

// The reason a file gets when the own-report rule matched its start but the
// text fails `CheckOwnOutput`: a Warning on its own, added to the file's
// other reasons.
inline constexpr char kForgedOwnOutputReason[] = "forged scanner log header";
inline constexpr int32_t kForgedOwnOutputScore = 60;

// The shape of one line of the scanner's output.
enum class OutputShape { None, Text, KeyValue, JSON, CSV };

// The shape of one line (without its line break).
OutputShape LineShape(std::string_view line);

// True when `content` starts with a PHP tag, "#!", an ELF or a PE header.
bool StartsExecutable(std::string_view content);

// True when `content` has the shape of the scanner's output throughout.
bool CheckOwnOutput(std::string_view content);

}  // namespace zorva::scanner
