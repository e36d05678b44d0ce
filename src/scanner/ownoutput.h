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
// A console transcript, the saved standard output of an earlier run, is
// known by its start banner (`StartsLikeTranscript`) and confirmed by
// `CheckTranscript` with the same bounded whole-text rule: every line is
// empty, a line of the banner, a separator bar, an event line ("<Level>
// <Module> ..."), a field the console breaks onto a line of its own
// ("FILE: ...", "REASON_1: ..."), or one of the closing lines naming the
// written files. Colour sequences and carriage returns of a captured
// terminal are ignored.
//
// Pure functions over text; no state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/event.h"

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

// The reference of the extra reason a forged transcript gets.
inline constexpr char kTranscriptReference[] = "console transcript";

// What a transcript tells of its run; empty when it does not say.
struct TranscriptFacts {
  std::string host;  // "Run on system: ..."
  std::string time;  // TIME of "Zorva scan started"
};

// True when the banner's description line is among the first lines.
bool StartsLikeTranscript(std::string_view content);

// True when `content` is a console transcript throughout; fills `facts`
// (may be null) from it.
bool CheckTranscript(std::string_view content, TranscriptFacts* facts);

// The one Info event of a recognised transcript: "file", and "scan_host"
// and "scan_time" of its run where it names them.
log::Event TranscriptEvent(log::Module module, const std::string& path, const TranscriptFacts& facts);

// True for an extension that web servers or interpreters run by name
// (".php", ".jsp", ".cgi", ".sh", ...): the scanner's output never carries
// one, so a file named so is never taken for it.
bool ScriptExtension(std::string_view ext);

}  // namespace zorva::scanner
