// ZorvaCore: the scanners made on first use and the methods that delegate
// to them.
#include "scanner/core.h"

#include "log/logger.h"
#include "rulehub/rulehub.h"
#include "scanner/eventlog.h"

namespace zorva::scanner {

namespace {

// Store messages follow the logger reference, which start-up switches once.
class CurrentStoreLog final : public rulehub::StoreLog {
 public:
  // A LoggerLog is built around CurrentLogger() on each call, so store messages go to whichever
  // logger is current at that moment, including one switched in after this object was made.
  void Report(Severity severity, std::string_view message) override {
    rulehub::LoggerLog(CurrentLogger()).Report(severity, message);
  }
  bool DebugEnabled() const override { return CurrentLogger().debug(); }
};

// The function-local static is created on the first call and shared by every ZorvaCore in the
// process, so the reference handed to `rules` stays valid for the whole run.
rulehub::StoreLog& currentStoreLog() {
  static CurrentStoreLog log;
  return log;
}

}  // namespace

ZorvaCore::ZorvaCore() : rules(nullptr, currentStoreLog()) {}
ZorvaCore::~ZorvaCore() = default;

LineChecker& ZorvaCore::lineChecker() {
  // The checker is bound to `settings`, `rules`, `sigmaEngine` and `*sink` at its first call, so
  // that call must come after `initialize`, and `sink` must not be replaced afterwards.
  if (!lineChecker_) lineChecker_ = std::make_unique<LineChecker>(settings, rules, sigmaEngine, *sink);
  return *lineChecker_;
}

LogScanner& ZorvaCore::logScanner() {
  if (!logScanner_)
    logScanner_ = std::make_unique<LogScanner>(settings, rules, sigmaEngine, lineChecker(), *sink, tally);
  return *logScanner_;
}

FileScanner& ZorvaCore::fileScanner() {
  if (!fileScanner_) {
    FileScanHandOffs handOffs;
    // This also creates the log scanner and the line checker. The housekeeping lambda captures
    // `this`, which holds because ZorvaCore owns the file scanner.
    handOffs.logs = &logScanner();
    handOffs.housekeeping = [this] { runCyclicTasks(); };
    handOffs.upload = corvane;
    handOffs.tally = tally;
    fileScanner_ = std::make_unique<FileScanner>(settings, rules, *sink, std::move(handOffs));
  }
  return *fileScanner_;
}

void ZorvaCore::runFileScan() {
  Log().PrintSeperator("File Scan");
  fileScanner().Run();
}

void ZorvaCore::scanEventlog() {
  Log().PrintSeperator("Eventlog Scan");
  // A new journal scanner is made on every call and not kept, so its file and entry counts start
  // at zero each time.
  EventlogScanner journal(settings, lineChecker(), *sink);
  if (tally) tally->AddJournalEntries(0);
  journal.Run();
  // After the run, the number of entries the scanner read is added to the tally.
  if (tally) tally->AddJournalEntries(journal.Entries());
}

WalkResult ZorvaCore::scanFile(const std::string& path, const struct stat& info, const Status& err) {
  return fileScanner().ScanEntry(path, info, err);
}

void ZorvaCore::scanLogFile(const std::string& path) { logScanner().ScanFile(path); }

CheckResult ZorvaCore::checkString(log::Module module, const std::string& s, const std::vector<int>& selectors) {
  return lineChecker().Check(module, s, selectors);
}

void ZorvaCore::scanSigma(log::Module module, const std::string& kind, sigma::Event& e, const log::Event& extra) {
  lineChecker().ScanSigma(module, kind, e, extra);
}

void ZorvaCore::runDeepDive() {
  if (settings.imagePath.empty()) return;
  scanDeepDive(settings.imagePath);
}

void ZorvaCore::scanDeepDive(const std::string& target) {
  DeepDiveFile(target, settings, rules, *sink, [this] { runCyclicTasks(); });
}

void ZorvaCore::printResult(SampleInfo& sample, Reasons& reasons) {
  // The total score is written into `sample` before reporting, and ReportFileFinding weighs it
  // against `settings.minScore`.
  sample.score = getTotalScore(reasons);
  ReportFileFinding(*sink, settings.minScore, sample, reasons);
}

void ZorvaCore::printMatch(log::Module module, const std::string& matchedStrings, const std::string& object,
                           const std::string& kind, const log::Event& extra, int32_t score,
                           const std::string& element, const std::string& rulename) {
  ReportMatch(*sink, module, matchedStrings, object, kind, extra, score, element, rulename);
}

std::vector<std::string> ZorvaCore::getStringMatches(const std::vector<MatchedString>& strings) const {
  return RenderStringMatches(strings);
}

}  // namespace zorva::scanner
