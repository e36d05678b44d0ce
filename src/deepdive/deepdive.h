// The deep dive: YARA scanning of large raw data (memory images, dump files,
// drives) in overlapping windows, carving of embedded Windows executables and
// restoring of matching samples into the restore folder.
//
// `DeepDive` reads its target in windows of `chunkSize` bytes (4 MiB) that
// overlap by half a window, looks for "MZ" marks that start a parsable PE
// file, checks each carved executable and each window with the YARA rule
// sets, scores the matches with its own scheme and reports one "YARA Score
// Rule Match" event per window or executable that reaches the Notice level.
// Matching executables and windows whose score is above the restore level are
// written into the restore folder (0600, created through a private temporary
// file and renamed into place, so a planted link is never followed).
//
// Ownership: a `DeepDive` owns one read buffer of `chunkSize` bytes, reused
// for every window; memory stays bounded by it whatever the size of the
// target. It borrows nothing: the rule-set scanners, the event sink and the
// housekeeping callback are copied function objects (whatever they capture
// must outlive the `DeepDive`). The scanners made by `YaraRuleSet` need
// libyara initialised (a `yara::Library` guard) for as long as they exist.
//
// Thread safety: one `DeepDive` per target and task; its state (the double-
// rule suppression) changes with every check.
//
// Failures: `Scan` returns an error only when the target cannot be opened or
// its first read fails (or for an unsupported target type); read errors
// later on are reported and skipped, YARA errors end only the current rule
// set, PE parse failures are silent, and restore failures are reported as
// Error events without ending the scan.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "log/event.h"
#include "log/logger.h"
#include "rulehub/yara.h"

namespace zorva::deepdive {

using Match = yara::Match;
using Meta = yara::Meta;
using StringMatch = yara::StringMatch;

// One YARA rule set as the deep dive uses it: scans a buffer and returns the
// matching rules in libyara's order (externals and time limit are the
// scanner's business; see `YaraRuleSet`).
using RuleSetScan = std::function<Result<std::vector<Match>>(std::span<const uint8_t>)>;

// Where events go. `LoggerSink` forwards to the run's logger.
using EventSink = std::function<void(log::Event)>;
inline EventSink LoggerSink(log::Logger& logger) {
  return [&logger](log::Event ev) { logger.LogN(std::move(ev)); };
}

inline constexpr int kYaraTimeoutSeconds = 20;

// A scanner over one compiled rule set with the deep dive's externals
// (filename, filepath, extension and filetype empty, filemode 0; a variable
// the set does not declare is left alone) and a time limit of 20 s per scan.
// The libyara scanner is made on first use and reused for every window.
RuleSetScan YaraRuleSet(yara::Rules rules);
// `YaraRuleSet` for each set of a category (the signature store's `YaraRules`).
std::vector<RuleSetScan> YaraRuleSets(const std::vector<yara::Rules>& sets);

// What one deep dive is told. The scan core keeps one of these in its run
// settings (`RunSettings::deepDive`), so each value is defined here once,
// with its default.
struct Settings {
  // Only windows are checked, nothing is carved. Default: false.
  bool rawMode = false;
  // Window size in bytes; windows overlap by half of it. Default: 4194304.
  int64_t chunkSize = 4194304;
  // Score bands of the match events. Default: 40, 60, 80.
  int64_t noticeLevel = 40;
  int64_t warningLevel = 60;
  int64_t alertLevel = 80;
  // A window or executable whose total is above this is restored.
  // Default: 30.
  int64_t restoreLevel = 30;
  // Longest string-match text shown: 2 x stringRange + 50. Default: 90.
  int64_t maxStrLen = 90;
  // Bytes of context either side of a string match. Default: 20.
  int64_t stringRange = 20;
  // Where restored data goes; empty: nothing is restored, ".": the working
  // directory. Default: empty.
  std::string restoreFolder;
  // First part of restored file names. Default: empty.
  std::string hostname;
  // Pause after each window, in units of 10 s (3 pauses 30 s); 0: none.
  // Default: 0.
  int64_t throttle = 0;
  // Build Debug events (the logger drops them otherwise). Default: false.
  bool debug = false;

  bool operator==(const Settings&) const = default;
};

// What `check` returns for one window or carved executable.
struct WindowResult {
  std::string name;  // top-scoring rule; empty when the data is quiet
  int64_t total = 0;
  bool suppressed = false;
};

// Counters of one `Scan`.
struct Stats {
  uint64_t windows = 0;  // windows checked
  uint64_t carved = 0;   // executables carved (parsed PE files)
  uint64_t bytesRead = 0;
};

class DeepDive {
 public:
  DeepDive(Settings settings, EventSink sink, std::vector<RuleSetScan> rules, std::function<void()> cyclicTasks);

  // Scans one target; `targetType` is "file", "drive" or "stdin".
  Status Scan(const std::string& target, const std::string& targetType);

  // Scores the matches of `data` (window `index`, running offset `offset`)
  // and reports a match event from the Notice level up.
  WindowResult check(std::span<const uint8_t> data, int64_t index, int64_t offset);
  // The matches of all rule sets, in order; a failing set is skipped.
  std::vector<Match> checkChunk(std::span<const uint8_t> data);
  // "str0: <match> in: <context> str1: ..." for at most five distinct matches.
  std::string getStringMatches(const std::vector<StringMatch>& strings, std::span<const uint8_t> data) const;
  // The first occurrence of `match` in `data` with `stringRange` bytes either
  // side; empty when it does not occur.
  std::string getSurroundings(std::span<const uint8_t> data, std::string_view match) const;
  static std::string removeNonASCII(std::string_view s);

  // Restores a carved executable (`position` = its offset in the window).
  void writeFile(const std::string& ruleName, const std::string& hostname, int64_t score, const std::string& ext,
                 std::span<const uint8_t> data, uint64_t position);
  // Restores a window (`offset` = the running offset of the scan).
  void writeChunk(const std::string& ruleName, const std::string& hostname, int64_t score, uint64_t offset,
                  const std::string& ext, std::span<const uint8_t> data);

  // The line printed every ten windows goes here (default: standard output).
  void SetProgressOutput(std::function<void(const std::string&)> out) { progress_ = std::move(out); }

  const Stats& stats() const { return stats_; }
  const std::string& targetTimestamp() const { return targetTimestamp_; }

 private:
  // The sliding window over the target: the descriptor, the read position,
  // the bytes in the buffer, the window's number and the offset reported
  // with it.
  struct Window {
    int fd = -1;
    off_t pos = 0;
    size_t len = 0;
    int64_t index = 0;
    int64_t offset = 0;
  };
  // The evidence of one window: the wrapping score sum, the count of high
  // scores and the top rule with its description and string matches.
  struct Tally {
    int32_t total = 0;
    int highScores = 0;
    int64_t topScore = 0;
    const Match* top = nullptr;
    std::string topDescription;
    std::string topStrings;
  };

  void emit(log::Level level, std::string message, log::Event fields = {});
  void debug(std::string message, log::Event fields = {});
  // The steps of `Scan`.
  Status checkTarget(const std::string& targetType) const;
  void scanWindow(const Window& w);
  Result<bool> slide(Window& w);
  void pace(const Window& w);
  // The steps of `check`.
  bool excluded(const Match& m);
  int64_t ruleScore(const Match& m);
  void addToTally(const Match& m, int64_t s, std::span<const uint8_t> data, Tally& t);
  WindowResult reportWindow(const Tally& t, int64_t offset);
  void carveExecutables(std::span<const uint8_t> window, int64_t index, int64_t offset);
  bool shouldRestore(const WindowResult& r) const;
  void writeRestored(const std::string& name, const std::string& ext, std::span<const uint8_t> data,
                     const char* successMessage);

  Settings s_;
  EventSink sink_;
  std::vector<RuleSetScan> rules_;
  std::function<void()> cyclicTasks_;
  std::function<void(const std::string&)> progress_;

  std::string target_;
  std::string targetType_;
  std::string targetTimestamp_;
  std::string lastRuleName_;
  int64_t lastChunkWithEvent_ = 0;
  std::vector<uint8_t> buffer_;
  Stats stats_;
};

// The restored file name "<host>_<rule>_score_<score>_<hex position>.<ext>";
// a '/' in any part becomes '_' so the name cannot leave the restore folder.
std::string RestoredName(const std::string& hostname, const std::string& ruleName, int64_t score, uint64_t position,
                         const std::string& ext);

// Status-change time of a file in UTC ("2018-09-28T07:15:00Z"); empty when
// the file cannot be examined.
std::string getAgeString(const std::string& path);

// Builds the deep dive of one scan with `settings` and scans `target` as a
// "file"; a failure is reported as Error "could not deep dive scan on file
// '%s'".
void ScanDeepDive(const std::string& target, const Settings& settings, const EventSink& sink,
                  const std::vector<RuleSetScan>& yaraRules, const std::function<void()>& runCyclicTasks);
// ScanDeepDive of `imagePath`; does nothing when it is empty.
void RunDeepDive(const std::string& imagePath, const Settings& settings, const EventSink& sink,
                 const std::vector<RuleSetScan>& yaraRules, const std::function<void()>& runCyclicTasks);

// The same with the run's logger and the signature store's default YARA
// rule sets (`YaraRules`); Debug events are built also when the logger
// shows them.
void ScanDeepDive(const std::string& target, const Settings& settings, log::Logger& logger,
                  const std::vector<yara::Rules>& yaraRules, const std::function<void()>& runCyclicTasks);
void RunDeepDive(const std::string& imagePath, const Settings& settings, log::Logger& logger,
                 const std::vector<yara::Rules>& yaraRules, const std::function<void()>& runCyclicTasks);

}  // namespace zorva::deepdive
