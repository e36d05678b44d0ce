// The scanner's central record: one `ZorvaCore` per run, created after the
// options are settled, holding the run's settings and the signature store,
// with the scan operations as its methods.
//
// Ownership: `ZorvaCore` owns the `RuleHub` and every per-run scan state
// (entry counter, hash and YARA scanning contexts). The run's logger is owned
// by the lifecycle code and reached through `Log()`. The signature store
// starts without an asset store; `initialize` chooses one and fills it.
// Thread safety: written by the main task during start-up only; the scan
// methods run on the main task one after the other and are not reentrant.
// Failures: scan methods report problems as events and go on; only
// `initialize` returns an error, and the memory watch may end the process
// through `Exit(6)`.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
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
#include "scanner/filescan.h"
#include "scanner/lifecycle.h"
#include "scanner/logscan.h"
#include "scanner/modules.h"
#include "scanner/procscan.h"
#include "scanner/reasons.h"
#include "scanner/rescontrol.h"
#include "scanner/walk.h"

namespace zorva::scanner {

// The current logger of the run (the process-wide reference of the lifecycle).
inline log::Logger& Log() { return CurrentLogger(); }

// Per-run state of the file scan (digest contexts, YARA scanners); defined in
// filescan.cpp.
struct FileScanState;
// Per-run state of `checkString` (YARA scanners of the log, registry and
// keyword sets and the file-name rule); defined in logscan.cpp.
struct LogScanState;

struct ZorvaCore {
  int64_t maxSize = 4500000;
  bool debug = false;
  std::vector<std::string> path;
  int32_t minScore = 40;
  bool intense = false;
  bool printAll = false;
  bool nologscan = false;
  bool quick = false;
  bool soft = false;
  bool allhds = false;
  bool alldrives = false;
  std::string workingDir;
  rulehub::RuleHub rules;
  int64_t lookback = 0;
  std::chrono::system_clock::time_point lookbackT{};
  std::string imagePath;
  std::string hostname;
  bool rawmode = false;
  int64_t stringRange = 20;
  int64_t restoreLevel = 30;
  int64_t throttle = 0;
  std::string restoreFolder;
  bool printShim = false;
  int64_t maxLoglines = 1000000;
  std::vector<int64_t> hackerEventids;
  std::vector<std::string> hackerEventidsDesc;
  std::vector<int64_t> warningEventids;
  std::vector<std::string> warningEventidsDesc;
  std::vector<int64_t> suspiciousEventids;
  std::vector<std::string> suspiciousEventidsDesc;
  std::map<int64_t, std::string> evHacker;
  std::map<int64_t, std::string> evWarning;
  std::map<int64_t, std::string> evSuspicious;
  // The sample upload client: sends one file to the sample server. Empty when
  // no server is configured. Wired by start-up to the upload client.
  std::function<Status(const std::string& path)> corvane;
  int32_t corvaneLevel = 60;
  bool norescontrol = false;
  uint64_t minmem = 30;
  int64_t filecycle = 50;
  std::vector<std::string> eventlogTargets;

  // --- Wiring set by start-up (not options) ---
  // Whether the features `DumpScan` and `Corvane` are active.
  bool dumpScanActive = false;
  bool corvaneActive = false;
  // The log file scan of one file; called for log files when `nologscan` is
  // off. Empty: log files are only scanned as files.
  std::function<void(const std::string& path)> logFileScan;
  // The deep dive of one dump file (`scanDeepDive`). Empty: no hand-off.
  std::function<void(const std::string& path)> deepDiveScan;
  // How the run ends on a fatal resource condition; empty means `Exit`.
  std::function<void(int code)> exit;
  // The program path as started (first argument): the working directory and
  // the configuration are found beside it.
  std::string programPath;
  // The settled active sets and the features `initialize` needs.
  ModuleSet activeModules;
  FeatureSet activeFeatures;
  bool yaraActive = true;
  bool sigmaActive = false;
  // The Sigma stage of the signature store; empty: no Sigma rules are loaded.
  rulehub::SigmaLoader sigmaLoader;

  // The signature store reports through the current logger.
  ZorvaCore();
  ZorvaCore(const ZorvaCore&) = delete;
  ZorvaCore& operator=(const ZorvaCore&) = delete;

  // Start-up of the signature side; implemented with the lifecycle code.
  Status initialize();
  // Returns freed heap memory to the system, then runs `resourceCheck`.
  void runCyclicTasks();
  // The memory watch: may end the run with status 6.
  void resourceCheck();

  // The DeepDive module: the single image of `imagePath` (nothing without one).
  void runDeepDive();
  // The deep dive of one file (an image or a dump met by the file scan).
  void scanDeepDive(const std::string& target);
  // The Autoruns module: autostart entries (none are enumerated on Linux).
  void scanAutoruns();
  // The ProcessScan module.
  void scanProcesses(bool flag);
  // One autostart entry of the Autoruns module.
  void scanAutorun(const AutostartEntry& entry);

  // The log file scan of one file (the `logFileScan` hook of a run).
  void scanLogFile(const std::string& path);
  // Checks one string (a log line, a process description) against the
  // file-name IOCs, the keyword IOCs and the YARA sets chosen by `selectors`
  // (`kYaraSelectLog`, `kYaraSelectReg`, `kYaraSelectKey`).
  CheckResult checkString(log::Module module, const std::string& s, const std::vector<int>& selectors);
  // Matches one event against the Sigma rules and reports at most one
  // finding (only with the `Sigma` feature and a compiled engine).
  void scanSigma(log::Module module, const std::string& kind, sigma::Event& e, const log::Event& extra);

  // The FileScan module: announces and walks every scan path.
  void runFileScan();
  // The per-entry step of the walk.
  WalkResult scanFile(const std::string& path, const struct stat& info, const Status& err);

  // Reports one scanned file with its reasons (sorted in place).
  void printResult(SampleInfo& sample, Reasons& reasons);
  // Reports one match of another module (log line, process).
  void printMatch(log::Module module, const std::string& matchedStrings, const std::string& object,
                  const std::string& kind, const log::Event& extra, int32_t score, const std::string& element,
                  const std::string& rulename);
  // Renders the matched strings of one YARA rule match.
  std::vector<std::string> getStringMatches(const std::vector<MatchedString>& strings) const;

  // Entry counter of the file scan (housekeeping every `filecycle`+1 entries).
  EntryCounter fileCounter;
  std::shared_ptr<FileScanState> fileScanState;
  // Counters of the process and autoruns scans, separate from the file scan's.
  EntryCounter processCounter;
  EntryCounter autorunCounter;
  std::shared_ptr<LogScanState> logScanState;
  // The run's Sigma rules, filled by `sigmaLoader` during `initialize`.
  std::unique_ptr<sigma::Engine> sigmaEngine;
};

}  // namespace zorva::scanner
