// The checks of one line of text, shared by every scan that meets text: the
// lines of log files, journal entries, the launch strings of persistence
// entries, process descriptions. Nothing here reads a file: the caller
// brings the text and, for Sigma, its fields.
//
// A line goes through two checks, independent of each other:
//  1. IOCs and YARA (`Check`): the file-name IOCs (a finding only when their
//     summed score is above the run's minimum score), then the keyword IOCs
//     (score 100), then the chosen YARA string rule sets (the rule's score
//     plus the file-name IOC sum). The first that finds something decides:
//     at most one finding per line.
//  2. Sigma (`MatchSigma`): the line as a Sigma event (its text, its fields
//     and the path that picks the "File:" log sources) against the compiled
//     Sigma rules, only with the `Sigma` feature. At most one finding per
//     line, scored by the sum of the matching rules' severities, the two
//     highest shown.
//
// For a new caller, `CheckLine` runs both for one line and returns what they
// found with its `Reasons` and score; `ReportLineFindings` writes that as the
// usual finding events (the same the log scan writes). A journal entry:
//
//   LineSource src;
//   src.kind = "journal entry";      // "Suspicious journal entry found"
//   src.object = unit;               // the event's "object"
//   src.extra = {{"unit", unit}};    // more fields of the finding events
//   src.sigmaFile = "/var/log/journal";
//   LineFindings f = core.lineChecker().CheckLine(src, message, &fields);
//   ReportLineFindings(*core.sink, src, message, f);
//
// Inputs: the run settings (minimum score, Sigma feature), the signature
// store and the run's Sigma engine slot, read-only and outliving the
// checker; the sink receives the checker's Debug events and YARA failure
// reports. Findings are returned, never emitted (except by `ScanSigma`).
// Ownership: the checker owns its YARA scanners and a scratch Sigma event.
// Thread safety: a checker is used by one thread at a time (its YARA
// scanners are); another thread makes a checker of its own. The free
// functions may be called from anywhere.
// Failures: none returned. A failed YARA scan is reported through the sink
// ("Scan timeout" at Info, the error at Error) and ends only that rule set
// for this line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/event.h"
#include "rulehub/rulehub.h"
#include "scanner/evidence.h"
#include "scanner/reasons.h"
#include "scanner/settings.h"
#include "scanner/sink.h"
#include "sigma/sigma.h"

namespace zorva::scanner {

// Which YARA string rule sets a line is scanned with (`Check`'s selectors).
inline constexpr int kYaraSelectLog = 1;  // YaraRules_Log: log lines, journal entries
inline constexpr int kYaraSelectReg = 2;  // YaraRules_Reg
inline constexpr int kYaraSelectKey = 3;  // YaraRules_Key (and every other value): process and launch strings

// The score of a keyword IOC finding.
inline constexpr int32_t kKeywordScore = 100;

// What searches over many lines at once already know of one line, so that
// `Check` can leave out what cannot find anything. The defaults know
// nothing.
struct LineScreen {
  // False: no file-name IOC matches the line.
  bool fileNames = true;
  // True: `keyword` is the keyword IOC the line holds first (the one the
  // combined expression finds), or empty when it holds none.
  bool keywordKnown = false;
  std::string_view keyword;
};

// What the IOC and YARA check found; all fields but `matched` are empty or 0
// when nothing matched.
struct CheckResult {
  bool matched = false;
  std::string matchedStrings;
  std::string kind;  // "filename", "keyword" or "element"
  std::string description;
  int32_t score = 0;
  std::string ruleName;  // the YARA rule, empty for IOC findings
};

// Where a line comes from and how its findings are reported.
struct LineSource {
  // Tags every event of the line.
  log::Module module = log::Module::LogScan;
  // Names the line in the messages: "<Band> <kind> found" and "<Level> Sigma
  // match on <kind>". Empty: the IOC/YARA finding is named by its own kind
  // ("filename", "keyword", "element"), as the process scan does.
  std::string kind = "log entry";
  // What the line belongs to (a log file, a unit, a process name): the
  // "object" of the IOC/YARA finding event; empty: none.
  std::string object;
  // More fields of both finding events (a "file", a "pid"...). They do not
  // replace the finding's own fields, except "score".
  log::Event extra;
  // The YARA string rule sets, in this order.
  std::vector<int> yaraSets = {kYaraSelectLog};
  // Whether the line is also matched against the Sigma rules.
  bool sigma = true;
  // The Sigma event's path: only the rules of the log sources whose "File:"
  // patterns fit it apply (an empty path usually fits none).
  std::string sigmaFile;
  // Whether the IOC/YARA finding event carries the line as "element".
  bool lineAsElement = true;
};

// What the checks of one line found.
struct LineFindings {
  // The IOC/YARA finding; `match.matched` false: none.
  CheckResult match;
  // The Sigma finding event, ready to emit; empty: none.
  log::Event sigma;
  // The evidence of both checks, highest sub-score first: the IOC/YARA
  // finding (description, rule name as reference, matched strings) and one
  // reason per matching Sigma rule (title, references, matched strings,
  // severity score); empty when nothing was found.
  Reasons reasons;
  // Total of `reasons`.
  int32_t score = 0;

  bool found() const { return match.matched || !sigma.empty(); }
};

// Severity score of a Sigma level word ("low" 40, "medium" 50, "high" 70,
// "critical" 100); 0 for anything else (exact letter case).
int32_t SigmaSeverityScore(std::string_view level);

// The Sigma finding event of one scanned `Event` and its matches, or an
// event without "level" when the summed score is below 40 (nothing to
// report). `matches` are walked in the order given.
log::Event BuildSigmaEvent(log::Module module, const std::string& kind, const sigma::Event& e,
                           const std::vector<sigma::Match>& matches, const log::Event& extra);

// Writes the findings of one line as the usual finding events: the IOC/YARA
// finding ("<Band> <kind> found" with "score", "object", "element",
// "matched_strings", "rulename", "desc" and `src.extra`; nothing below the
// lowest band), then the Sigma finding.
void ReportLineFindings(EventSink& sink, const LineSource& src, std::string_view text, const LineFindings& found);

class LineChecker {
 public:
  // `sigma` is the run's engine slot (filled while the signature store
  // loads; empty or uncompiled: no Sigma matching). Makes the YARA scanners
  // of the log, registry and keyword string rule sets.
  LineChecker(const RunSettings& settings, const rulehub::RuleHub& rules,
              const std::unique_ptr<sigma::Engine>& sigma, EventSink& sink);
  LineChecker(const LineChecker&) = delete;
  LineChecker& operator=(const LineChecker&) = delete;

  // Both checks of one line. `fields` are the line's Sigma fields; null:
  // the fields a text log line has (sigma/logfields.h), read from `text`.
  LineFindings CheckLine(const LineSource& src, std::string_view text,
                         const std::vector<sigma::KeyValue>* fields = nullptr);

  // The IOC and YARA check of `s` with the YARA sets `selectors`
  // (`kYaraSelectLog`, `kYaraSelectReg`, `kYaraSelectKey`), in that order.
  // With Debug events wanted, announces the string ("Checking string: ...")
  // and every YARA match.
  CheckResult Check(log::Module module, const std::string& s, const std::vector<int>& selectors);
  // The same check where `screen` tells what searches ahead already know;
  // the result is what `Check` gives.
  CheckResult Check(log::Module module, const std::string& s, const std::vector<int>& selectors,
                    const LineScreen& screen);

  // The keyword IOC finding of `s` where a search ahead (the log scan's)
  // already found the keyword text `found` in it.
  CheckResult KeywordFinding(std::string_view found, const std::string& s) const;

  // Whether Sigma matching is on: the `Sigma` feature and a compiled engine.
  bool SigmaOn() const;
  // The compiled Sigma engine when Sigma matching is on, else null; for
  // readers that screen many lines before building their events.
  const sigma::Engine* SigmaEngine() const { return SigmaOn() ? sigma_.get() : nullptr; }
  // The signature store the checks use.
  const rulehub::RuleHub& Rules() const { return rules_; }
  // The Sigma finding event of `e` (empty: none or Sigma off). `e` keeps
  // the engine's working copies; reusing one event for the lines of one
  // source saves the log-source choice.
  log::Event MatchSigma(log::Module module, const std::string& kind, sigma::Event& e, const log::Event& extra);
  // The Sigma matches of `e`, for callers that add fields of their own to
  // the finding (`BuildSigmaEvent`); none with Sigma off.
  std::vector<sigma::Match> SigmaMatches(sigma::Event& e);
  // `MatchSigma`, with the finding emitted to the sink.
  void ScanSigma(log::Module module, const std::string& kind, sigma::Event& e, const log::Event& extra);

 private:
  CheckResult fileNameCheck(const std::string& s);
  CheckResult keywordCheck(const std::string& s) const;
  CheckResult yaraCheck(log::Module module, const std::string& s, int32_t sum, const std::vector<int>& selectors);
  std::vector<ScannerSlot>& slotsOf(int selector);

  const RunSettings& settings_;
  const rulehub::RuleHub& rules_;
  const std::unique_ptr<sigma::Engine>& sigma_;
  EventSink& sink_;
  FileNameEvidence fileNames_;
  std::vector<ScannerSlot> log_, reg_, key_;
  sigma::Event scratch_;  // `CheckLine`'s Sigma event
};

}  // namespace zorva::scanner
