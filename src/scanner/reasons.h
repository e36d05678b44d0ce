// Scoring and the text helpers of finding reports: the `Reason` record, the
// sortable `Reasons` list, the score total, the level bands, and the
// rendering of matched data (YARA string matches, truncation).
//
// The two reporters (`ReportFileFinding`, `ReportMatch`) write one event to
// the sink they are given; everything else here is pure. No failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/event.h"
#include "rulehub/yara.h"

namespace zorva::scanner {

// One piece of evidence against a file.
struct Reason {
  std::string description;
  std::string reference;
  int32_t score = 0;
  std::vector<std::string> stringMatches;  // rendered for output
};

// The reasons of one file. Sorting puts the highest sub-score first; equal
// sub-scores come out in any order.
struct Reasons : std::vector<Reason> {
  using std::vector<Reason>::vector;
  bool Less(size_t i, size_t j) const { return (*this)[j].score < (*this)[i].score; }
  void Sort();
};

// One matched string of a YARA rule match as libyara reports it.
using MatchedString = yara::StringMatch;

// Sum of the sub-scores (wrapping like 32-bit arithmetic, never clamped).
int32_t getTotalScore(const std::vector<Reason>& reasons);

// The finding level and message word of a score; none below 40.
struct Band {
  log::Level level;
  const char* word;  // "Malicious", "Suspicious", "Noteworthy"
};
std::optional<Band> ScoreBand(int32_t score);

// True when `s` is not empty and equals an element ignoring case.
bool arrayContains(const std::vector<std::string>& list, std::string_view s);

// `s` unchanged when at most `max` bytes (or at most 15); otherwise the first
// max-15 bytes, a blank and "... (truncated)".
std::string getTruncatedString(std::string_view s, int64_t max);

// Canonical hex dump: 16 bytes a line, offset, hex columns, |chars|.
std::string HexDump(std::string_view data);

// The matched strings of one YARA rule match as reported: "Str1: \"...\"" per
// distinct value (printable bytes, or a hex dump when there are none).
std::vector<std::string> RenderStringMatches(const std::vector<MatchedString>& strings);

struct SampleInfo;
class EventSink;

// The finding event of one file whose score (`sample.score`, the total of
// `reasons`) is at least `minScore` and in a level band; the reasons are
// sorted in place, the first two (or all, as the sink says) are listed.
void ReportFileFinding(EventSink& sink, int32_t minScore, const SampleInfo& sample, Reasons& reasons);

// The finding event of one match of another module (log line, process):
// "<band word> <kind> found", nothing below the lowest band.
void ReportMatch(EventSink& sink, log::Module module, const std::string& matchedStrings, const std::string& object,
                 const std::string& kind, const log::Event& extra, int32_t score, const std::string& element,
                 const std::string& rulename);

// ReportMatch with "desc" as the only extra field, sent as a record: the
// same event, without an event map on the way to the run's logger (a log
// scan may report a finding on every other line).
void ReportLineMatch(EventSink& sink, log::Module module, std::string_view matchedStrings, std::string_view object,
                     std::string_view kind, std::string_view desc, int32_t score, std::string_view element,
                     std::string_view rulename);

// One finding for a line that both the IOC/YARA check and the Sigma rules
// report (`sigma`: the Sigma finding event as LineChecker::MatchSigma builds
// it): "<band word> <kind> found" for the summed score, with the IOC/YARA
// finding's fields (rulename, object, element, matched_strings, desc) and
// every piece of evidence as a numbered reason, highest sub-score first:
// the IOC/YARA match (reason = desc, subscore = its score, matched, ref =
// the rule) and the Sigma rules' reasons as the Sigma event carries them
// (desc, subscore, matched, ref, falsepositives). Both scores are kept as
// sub-scores; "score" is their sum. The Sigma event's other fields ("file",
// "fields") are carried over.
void ReportCombinedLineFinding(EventSink& sink, log::Module module, std::string_view matchedStrings,
                               std::string_view object, std::string_view kind, std::string_view desc, int32_t score,
                               std::string_view element, std::string_view rulename, const log::Event& sigma);

}  // namespace zorva::scanner
