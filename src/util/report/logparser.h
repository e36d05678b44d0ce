// Scan log parser: reads one scanner text log (or a log of the MAVO and PELU
// sibling scanners) and keeps what the HTML report needs.
//
// A line is an event line when the event pattern finds "<SCANNER>: <Level>:
// MODULE: <name>" in it. Event lines are sorted into one list per level
// (Debug lines into none) and counted per module, except the modules of the
// section blacklist. The scan's header facts (scanner, version, host, times,
// addresses, user, platform) are searched in every line; a fact found twice
// holds both values joined by ", ", one never found stays "-". Lines that a
// filter matches are skipped before anything else.
//
// Reading stops at the end of the file or at a read error. A line of 4096
// bytes or more (its line end not counted) is noted in `longLines` with its
// number; it is parsed whole when it is at most ZORVA_REPORT_MAX_LINE bytes
// long (a build setting, 1 MiB), otherwise left out, and the lines after it
// are parsed either way.
//
// The modification times of reported files (Filescan findings' MODIFIED:
// field) give each log the time span of its findings.
//
// A log without any counted module fails; when its lines are those of the
// scanner's key-value or JSON log formats the failure says so (kNotText).
//
// Memory: a kept line is stored as its position in the log, and the log
// stays open until the `HostLog` is destroyed, so that memory grows by a few
// bytes per line, not by the line's length. Logs that are not regular files
// (pipes, devices) cannot be read twice; their kept lines are copied. A
// regular log's size and modification time are noted when it is opened:
// reading lines back from a log that changed since fails, naming the log,
// and `HostLog::Unchanged` tells before anything is written.
//
// Thread safety: a `LogParser` is immutable after `Create`; `ParseLog` may be
// called for several logs, one after the other or at once. Reading lines back
// (`LineList::Get`) goes through one read window per log: one thread at a
// time per log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.h"
#include "common/status.h"
#include "util/report/filter.h"

namespace zorva::report {

// The bytes of one log's kept lines: the open log file, or copies.
class LineSource;

// The kept lines of one level, in file order.
class LineList {
 public:
  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }

  // Reads line `i` (without its line end) into `out`. Fails when the log
  // was cut short or cannot be read since it was parsed.
  Status Get(size_t i, std::string& out) const;
  // All lines; for tests and small logs.
  Result<std::vector<std::string>> Texts() const;
  // Fails, naming the log, when its size or modification time changed
  // since it was parsed.
  Status SourceUnchanged() const;

 private:
  friend class LogParser;
  struct Ref {
    uint64_t pos;
    uint32_t len;
  };
  std::shared_ptr<const LineSource> source_;
  std::vector<Ref> refs_;
};

// The result for one log.
struct HostLog {
  LineList alerts;
  LineList warnings;
  LineList notices;
  LineList errors;
  LineList infos;
  // Header facts by field key; "-" when not found.
  std::map<std::string, std::string> env;
  // Event lines per module name (blacklisted modules left out).
  std::map<std::string, int64_t> sections;
  // Number of filter expressions in force (not the lines they removed).
  size_t filtersApplied = 0;
  // Last element of the log's path.
  std::string fileName;
  // The time span of the reported files: the first and the last
  // modification time ("MODIFIED:" of Filescan findings, UTC text) the log
  // carries; both empty when it carries none.
  std::string findingsFirst, findingsLast;

  // A header fact ("-" for an unknown key).
  const std::string& Env(const std::string& key) const;
  // Fails, naming the log, when it changed since it was parsed.
  Status Unchanged() const { return alerts.SourceUnchanged(); }
};

// A line of 4096 bytes or more: its number (from 1), its length without
// the line end, and whether it was parsed (false: too long, left out).
struct LongLine {
  uint64_t number = 0;
  uint64_t length = 0;
  bool parsed = false;
};

// Why ParseLog failed.
enum class ParseFailure {
  kNone,
  kOpen,       // the log cannot be opened
  kNoSection,  // no counted module: "not a single section found in log"
  kNotText,    // key-value or JSON lines: kNotTextMessage
};

inline constexpr const char* kNotTextMessage =
    "not a text-format scan log: key-value/JSON logs are not supported by the report";

struct ParseOutcome {
  HostLog log;
  ParseFailure failure = ParseFailure::kNone;
  std::string error;  // the failure's message
  std::vector<LongLine> longLines;
  bool ok() const { return failure == ParseFailure::kNone; }
};

// Field keys of the header facts; part of the interface with the writer.
inline constexpr const char* FIELD_KEYS[] = {"scanner",   "version", "hostname", "arguments", "sigDate", "startTime",
                                            "endTime",   "ip",      "username", "admin",     "platform"};

// The section blacklist; compared without regard to letter case.
inline constexpr const char* SECTION_BLACKLIST[] = {"Init",    "InitHead", "MavoDB",  "Startup", "Control",
                                                    "Decompress", "Result",   "Results", "Report"};

// True when `text` is not empty and equals an element of `list` without
// regard to letter case.
bool arrayContains(const std::vector<std::string>& list, std::string_view text);

class LogParser {
 public:
  // Compiles the event and header-fact patterns; `filters` are the user's.
  static Result<LogParser> Create(FilterSet filters);

  // Parses the log at `path`. On an open failure the log is empty; on
  // kNoSection it holds everything that was read.
  ParseOutcome ParseLog(const std::string& path) const;

  size_t FilterCount() const { return filters_.GetSize(); }

 private:
  struct FieldPattern {
    std::string key;
    regex::Regex re;
    int valueGroup = 0;
  };
  struct FieldSet;

  // Returns false for a line that is no event line of the text format but
  // one of the key-value or JSON formats.
  bool parseLine(std::string_view line, uint64_t offset, HostLog& log, LineSource& source) const;
  void addFacts(std::string_view line, HostLog& log) const;
  // Widens the findings' time span by the MODIFIED time of a file finding.
  static void addFindingTime(std::string_view line, HostLog& log);

  std::vector<FieldPattern> fieldRegex_;
  // All header-fact patterns in one set: one pass tells which of them can
  // match a line, so the others are not searched at all.
  std::shared_ptr<const FieldSet> fieldSet_;
  regex::Regex genRegex_;
  int levelGroup_ = 0;
  int moduleGroup_ = 0;
  std::vector<std::string> sectionBlacklist_;
  FilterSet filters_;
};

}  // namespace zorva::report
