// The scanner's central record: one `ZorvaCore` per run, created after the
// options are settled, holding the run's settings (`settings`, defined once
// in settings.h), the signature store and the scanners, with the scan
// operations as its methods. The methods keep the names the rest of the
// program uses and delegate to the scanners:
//   file scan    -> `FileScanner` (filescan.h), made on first use;
//   log scan     -> `LogScanner` (logscan.h), made on first use;
//   line checks  -> `LineChecker` (linecheck.h), made on first use and
//                   shared by every scan that checks lines of text;
//   systemd journal -> `EventlogScanner` (eventlog.h), through the line checks;
//   deep dive    -> `DeepDiveFile` (filescan.h).
// The scanners are made after `initialize` has settled `settings` and filled
// `rules`; both must not change afterwards.
//
// Ownership: `ZorvaCore` owns the `RuleHub`, the Sigma engine and the
// scanners. Events go to `sink` (the run's current logger unless replaced).
// Thread safety: written by the main task during start-up only; the scan
// methods run on the main task one after the other and are not reentrant.
// Failures: scan methods report problems as events and go on; only
// `initialize` returns an error, and the memory watch may end the process
// through `Exit(6)`.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "log/event.h"
#include "log/logger.h"
#include "rulehub/rulehub.h"
#include "scanner/autoruns.h"
#include "scanner/fileinfo.h"
#include "scanner/filescan.h"
#include "scanner/lifecycle.h"
#include "scanner/linecheck.h"
#include "scanner/logscan.h"
#include "scanner/modules.h"
#include "scanner/procscan.h"
#include "scanner/reasons.h"
#include "scanner/rescontrol.h"
#include "scanner/settings.h"
#include "scanner/sink.h"
#include "scanner/tally.h"
#include "scanner/walk.h"

namespace zorva::scanner {

// The current logger of the run (the process-wide reference of the lifecycle).
inline log::Logger& Log() { return CurrentLogger(); }

struct ZorvaCore {
  // The run's settings; settled by `initialize`, read-only afterwards.
  RunSettings settings;
  rulehub::RuleHub rules;
  // Where the scanners report.
  EventSink* sink = &RunLoggerSink();
  // What the scanners count for the summary and the status line.
  RunTally* tally = &CurrentTally();
  // The sample upload client: sends one file to the sample server. Empty when
  // no server is configured. Wired by start-up to the upload client.
  std::function<Status(const std::string& path)> corvane;
  // How the run ends on a fatal resource condition; empty means `Exit`.
  std::function<void(int code)> exit;
  // The Sigma stage of the signature store; empty: no Sigma rules are loaded.
  rulehub::SigmaLoader sigmaLoader;
  // The run's Sigma rules, filled by `sigmaLoader` during `initialize`.
  std::unique_ptr<sigma::Engine> sigmaEngine;
  // The event-id classes of the configuration file, by id.
  std::map<int64_t, std::string> evHacker;
  std::map<int64_t, std::string> evWarning;
  std::map<int64_t, std::string> evSuspicious;

  // The signature store reports through the current logger.
  ZorvaCore();
  ~ZorvaCore();
  ZorvaCore(const ZorvaCore&) = delete;
  ZorvaCore& operator=(const ZorvaCore&) = delete;

  // Start-up of the signature side; settles `settings` (working folder, scan
  // paths, lookback point) and fills `rules`.
  Status initialize();
  // Returns freed heap memory to the system, then runs `resourceCheck`.
  void runCyclicTasks();
  // The memory watch: reports to `sink`; may end the run with status 6.
  void resourceCheck();

  // The DeepDive module: the single image of `imagePath` (nothing without one).
  void runDeepDive();
  // The deep dive of one file (an image or a dump met by the file scan).
  void scanDeepDive(const std::string& target);
  // The Autoruns module: the autostart entries below each root (autoruns.h).
  void scanAutoruns();
  // The AtJobs module: the jobs waiting in the at spools below each root.
  void scanAtJobs();
  // The ProcessScan module.
  void scanProcesses(bool flag);
  // The Rootkit module: the checks of rootkit.h, each reported as an Info
  // event and its findings.
  void scanRootkit();
  // The Eventlog module: the systemd journal (`EventlogScanner`).
  void scanEventlog();
  // One autostart entry of the Autoruns or AtJobs module.
  void scanAutorun(const AutostartEntry& entry, const AutorunFacts& facts = {});

  // The log file scan of one file.
  void scanLogFile(const std::string& path);
  // `LineChecker::Check`.
  CheckResult checkString(log::Module module, const std::string& s, const std::vector<int>& selectors);
  // `LineChecker::ScanSigma`.
  void scanSigma(log::Module module, const std::string& kind, sigma::Event& e, const log::Event& extra);

  // The FileScan module: announces and walks every scan path.
  void runFileScan();
  // The per-entry step of the walk (`FileScanner::ScanEntry`).
  WalkResult scanFile(const std::string& path, const struct stat& info, const Status& err);

  // Reports one scanned file with its reasons (sorted in place); the score
  // is the reasons' total.
  void printResult(SampleInfo& sample, Reasons& reasons);
  // Reports one match of another module (log line, process).
  void printMatch(log::Module module, const std::string& matchedStrings, const std::string& object,
                  const std::string& kind, const log::Event& extra, int32_t score, const std::string& element,
                  const std::string& rulename);
  // Renders the matched strings of one YARA rule match.
  std::vector<std::string> getStringMatches(const std::vector<MatchedString>& strings) const;

  // The scanners, made on first use from `settings`, `rules` and `sink`.
  FileScanner& fileScanner();
  LogScanner& logScanner();
  LineChecker& lineChecker();

  // Counters of the process and autoruns scans, separate from the file scan's.
  EntryCounter processCounter;
  EntryCounter autorunCounter;
  // Images of autostart entries already checked in this run.
  AutorunMemo autorunMemo;
  // Set when the memory watch cannot read the memory figures: it stops.
  bool memoryWatchOff = false;

 private:
  std::unique_ptr<LineChecker> lineChecker_;
  std::unique_ptr<LogScanner> logScanner_;
  std::unique_ptr<FileScanner> fileScanner_;
};

}  // namespace zorva::scanner
