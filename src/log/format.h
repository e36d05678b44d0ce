// Pure formatters from an event to the text of one output line. No I/O here:
// the logger and the syslog receivers own the writing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/event.h"

namespace zorva::log {

// Plain ("KEY: value") or quoted ("KEY='value'") rendering of pairs.
enum class PairMode { Plain, Quoted };


struct Body {
  Level level = Level::Debug;
  Module module = Module::Init;
  std::string text;  // message followed by the pairs
};

// The body builder shared by all line formats.
Body ToLegacy(const Event& ev, PairMode mode);
// ToLegacy with the text passed through text::RemoveNonASCII: built once per
// event, it serves the console and the text or key-value file line.
Body FilteredBody(const Event& ev, PairMode mode);

// Appends the body of a record, as ToLegacy writes the body of its event
// with "cid" set to `cid` (none when empty). Not filtered.
void AppendRecordBody(std::string& out, const Record& r, std::string_view cid, PairMode mode);

// The start of every file line, "%s %s/%s ZORVA: " (filtered).
std::string FileLineHeader(std::string_view timestamp, std::string_view hostname, std::string_view hostip);
// Appends a file line without its line break: the header, then "%s: MODULE:
// %s MESSAGE: " (Plain) or "%s: MODULE='%s' MESSAGE=" (Quoted) and a body
// already filtered.
void AppendFileLine(std::string& out, std::string_view header, Level level, Module module,
                    std::string_view filteredBody, PairMode mode);

// "%s %s/%s ZORVA: %s: MODULE: %s MESSAGE: %s" (filtered, no line break).
std::string TextLine(const Event& ev, const std::string& timestamp, const std::string& hostname,
                     const std::string& hostip);
// "%s %s/%s ZORVA: %s: MODULE='%s' MESSAGE=%s" (filtered, no line break).
std::string KeyValueLine(const Event& ev, const std::string& timestamp, const std::string& hostname,
                         const std::string& hostip);
// The same lines from a body of FilteredBody (Plain / Quoted): equal to
// TextLine / KeyValueLine of its event.
std::string TextLineOf(const Body& filtered, std::string_view timestamp, std::string_view hostname,
                       std::string_view hostip);
std::string KeyValueLineOf(const Body& filtered, std::string_view timestamp, std::string_view hostname,
                           std::string_view hostip);
// The compact JSON object with scanner/timestamp/hostname/hostip set (not filtered).
std::string ToJSON(const Event& ev, const std::string& timestamp, const std::string& hostname,
                   const std::string& hostip);

// Console text of a body: line breaks before FILE:, MD5: ... and highlighted
// keys unless the module is Init or LogScan. `color` off gives plain text.
// `filtered`: the body went through text::RemoveNonASCII already.
std::string ConsoleLine(Level level, Module module, const std::string& body, bool color, bool filtered = false);
// Appends ConsoleLine of a filtered body.
void AppendConsoleLine(std::string& out, Level level, Module module, std::string_view filteredBody, bool color);

// True when `head` (the first bytes of a file) starts with a log line this
// scanner writes: a text or key-value line with its header layout, or a
// JSON line with its sorted members ("level", "scanner":"ZORVA",
// "timestamp"). Lines quoted further down do not count. Used to recognise
// the logs of earlier runs, which quote every finding.
bool IsScannerLogHeader(std::string_view head);

// "hash,path,score\n" with the path filtered and commas replaced by ';'.
std::string CSVLine(const std::string& hash, const std::string& path, int64_t score);

// Privacy mode: masks user directory names in string fields and replaces the
// personal-information fields. Changes `ev` in place.
void Anonymize(Event& ev);

// ANSI colouring: on when TERM is not "dumb" and standard output is a terminal.
bool ColorEnabled();
// Wraps `text` in "\x1b[<params>m" ... "\x1b[0m" when `color` is set.
std::string Colorize(const std::string& params, const std::string& text, bool color);
// Appends Colorize's text.
void AppendColorized(std::string& out, std::string_view params, std::string_view text, bool color);

}  // namespace zorva::log
