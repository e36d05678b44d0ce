#include "scanner/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cipher/cipher.h"
#include "common/text.h"
#include "log/banner.h"
#include "log/format.h"
#include "scanner/buildinfo.h"
#include "scanner/buildinfo_values.h"
#include "scanner/core.h"
#include "scanner/hostinfo.h"
#include "scanner/lifecycle.h"
#include "scanner/options.h"
#include "scanner/rescontrol.h"
#include "scanner/settings.h"
#include "scanner/setup.h"
#include "scanner/timeline.h"
#include "scanner/walk.h"
#include "sigma/sigma.h"

namespace zorva::scanner {

namespace {

constexpr const char* kVersion = build::kVersion;
constexpr const char* kLockFile = "/var/lock/zorva.lock";
// A scan path given with -p does not exist (the others were scanned), or
// none does (nothing was scanned).
constexpr int kStatusMissingScanPath = 5;

using log::Level;
using log::MakeEvent;
using LogModule = log::Module;

std::string localDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void writeAll(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Where a message that ends the run before the scan goes: standard error,
// also with --silent (like a bad command line, which comes before it).
int gEndingMessages = STDERR_FILENO;

// Points standard output and error at the null device; the original
// standard error stays open for the messages that end the run early.
bool silence() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  gEndingMessages = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (gEndingMessages < 0) gEndingMessages = STDERR_FILENO;
  bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return ok;
}

void writeEndingMessage(const std::string& text) {
  std::fflush(nullptr);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(gEndingMessages, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void report(Level level, LogModule module, std::string message, log::Event fields = {}) {
  auto ev = MakeEvent(level, module, std::move(message));
  log::Merge(ev, fields);
  CurrentLogger().LogN(std::move(ev));
}

log::FileFormat fileFormat(const ScannerOptions& o) {
  if (o.json_file) return log::FileFormat::JSON;
  if (o.keyval) return log::FileFormat::KeyValue;
  return log::FileFormat::Text;
}

// The public key that seals the log files with --encrypt; ends the run with
// status 3 when it cannot be used. Empty without --encrypt.
std::string logPublicKey(const ScannerOptions& o, log::Logger& startup) {
  if (!o.encrypt) return "";
  auto key = SelectPublicKey(o.pubkey, DefaultLogPublicKey(), startup, [](const std::string& pem) {
    auto c = cipher::NewCipherAsymPub(pem);
    return c.ok() ? Status::Ok() : c.status();
  });
  if (!key.ok()) Exit(3);
  return key.value();
}

// The run's logger: log file, CSV file, syslog receivers and console, as
// the options say.
std::unique_ptr<log::Logger> makeRunLogger(const ScannerOptions& o, const OutputNames& names,
                                           log::SyslogServerPool receivers, const std::string& hostip,
                                           const std::string& publicKey, const log::BuildInfo& build) {
  log::LoggerOptions lo;
  lo.debug = o.debug;
  lo.noLog = o.nolog;
  lo.noCsv = o.nocsv;
  lo.syslog = std::move(receivers);
  lo.logFile = names.log;
  lo.csvFile = names.csv;
  lo.version = kVersion;
  lo.hostname = o.overwrite_hostname;
  lo.hostip = hostip;
  lo.brd = o.brd;
  lo.allhds = o.allhds;
  lo.alldrives = o.alldrives;
  lo.allReasons = o.allreasons;
  lo.caseID = o.case_id;
  lo.fileFormat = fileFormat(o);
  lo.maxBytes = SyslogMaxBytes(o.syslog_max_bytes, o.norescontrol);
  lo.cmdlog = o.cmdlog;
  lo.publicKey = publicKey;
  // Named files are emptied only once the start-up has succeeded.
  lo.holdFilesUntilStarted = true;
  lo.timelineFile = o.timeline;
  auto logger = std::make_unique<log::Logger>(std::move(lo));
  logger->build = build;
  return logger;
}

// --lowprio, --verylowprio and --soft lower the process priority.
void lowerPriorityAsAsked(const ScannerOptions& o) {
  if (!(o.verylowprio || o.lowprio || o.soft)) return;
  Status s = lowerPriority(o.verylowprio ? 19 : 10);
  if (s.ok()) {
    report(Level::Info, LogModule::Init, "successfully lowered the ZORVA process priority");
  } else {
    report(Level::Error, LogModule::Init, "could not lower the ZORVA process priority", {{"error", s.message()}});
  }
}

// What the single-instance lock step found, reported once the run's logger
// exists.
struct LockStep {
  std::unique_ptr<InstanceLock> lock;
  std::string skippedFor;  // the option that switches the lock off
  std::string error;       // the lock file could not be created
};

// The single-instance lock (none with --nodoublecheck or --fsonly). It is
// taken before any output file is created or truncated: another running
// instance ends this run with status 4, reported on the console only, and
// leaves that instance's files alone.
LockStep takeInstanceLock(const ScannerOptions& o) {
  LockStep step;
  if (o.nodoublecheck) {
    step.skippedFor = "--nodoublecheck";
    return step;
  }
  if (o.fsonly) {
    step.skippedFor = "--fsonly";
    return step;
  }
  auto lock = InstanceLock::Acquire(kLockFile);
  if (lock.ok()) {
    step.lock = std::move(lock).value();
  } else if (lock.status().IsBusy()) {
    report(Level::Error, LogModule::Init, "ZORVA already running. Use '--nodoublecheck' to ignore this");
    Exit(4);
  } else {
    step.error = lock.error();
  }
  return step;
}

void reportLockStep(const LockStep& step) {
  if (!step.skippedFor.empty()) {
    report(Level::Info, LogModule::Init, fmt::format("skipping double check due to {} flag", step.skippedFor));
    return;
  }
  report(Level::Debug, LogModule::Init, "Creating lock file", {{"filename", std::string(kLockFile)}});
  if (!step.error.empty()) report(Level::Error, LogModule::Init, "Could not create lock file", {{"error", step.error}});
}

// The log and CSV paths: -l / -o as given, default names never overwrite
// an earlier run's files.
OutputNames outputNames(const ScannerOptions& o) {
  return ChooseOutputNames(OutputRequest{o.log, o.Given("log"), !o.nolog},
                           OutputRequest{o.csv, o.Given("csv"), !o.nocsv});
}

// A log or CSV file named with -l / -o that cannot be written: the scan would
// run without the results the user asked for, so the run ends before it
// with status 2 (the default names are free by construction; such a file
// that still fails is an Error of the run, which goes on). The message
// names the file and the reason. Empty when the run may go on.
std::string unusableNamedOutput(const ScannerOptions& o, const log::Logger& logger, bool sealed) {
  auto shown = [&](const std::string& path) { return sealed ? path.substr(0, path.size() - 4) : path; };
  std::string out;
  if (o.Given("log") && !o.nolog && !logger.logFileError().empty()) {
    out += fmt::format("Cannot write the log file given with -l: {}: {}\n", shown(logger.logFile()),
                       logger.logFileError());
  }
  if (o.Given("csv") && !o.nocsv && !logger.csvFileError().empty()) {
    out += fmt::format("Cannot write the CSV file given with -o: {}: {}\n", shown(logger.csvFile()),
                       logger.csvFileError());
  }
  if (!o.timeline.empty() && !logger.timelineFileError().empty()) {
    out += fmt::format("Cannot write the time-line file given with --timeline: {}: {}\n", o.timeline,
                       logger.timelineFileError());
  }
  if (!out.empty()) out += "Nothing was scanned; choose a writable path (exit status 2)\n";
  return out;
}

// An output file that could not be opened, as an Error of the run.
void reportOutputFailures(const log::Logger& logger, bool sealed) {
  auto one = [](const char* what, const std::string& path, const std::string& error) {
    if (error.empty()) return;
    report(Level::Error, LogModule::Init, fmt::format("Cannot initialize {} file {}", what, path),
           {{"error", log::ErrorValue{error}}});
  };
  auto shown = [&](const std::string& path) { return sealed ? path.substr(0, path.size() - 4) : path; };
  one("log", shown(logger.logFile()), logger.logFileError());
  one("csv", shown(logger.csvFile()), logger.csvFileError());
  one("timeline", shown(logger.timelineFile()), logger.timelineFileError());
}

// The time line of the findings, when one was asked for and its file is
// open: a sink in front of the core's, writing through the run's logger.
std::unique_ptr<TimelineSink> timelineSink(const RunSettings& s, const ScannerOptions& o, log::Logger& logger,
                                           EventSink& next) {
  if (s.timeline.empty() || !logger.timelineFileError().empty()) return nullptr;
  logger.LogTimeline(log::TimelineFileHeader(s.timelineFormat));
  TimelineSettings ts;
  ts.format = s.timelineFormat;
  ts.host = s.hostname;
  ts.brd = o.brd;
  return std::make_unique<TimelineSink>(next, std::move(ts),
                                        [&logger](std::string_view lines) { logger.LogTimeline(lines); });
}

// Receivers that failed at start were shown on the console before the log
// existed; the log records them too (and they are counted).
void recordSyslogFailures(const std::vector<SyslogFailure>& failures) {
  for (const auto& f : failures) {
    report(Level::Warning, LogModule::Init, "Syslog receiver not used",
           {{"receiver", f.receiver}, {"error", log::ErrorValue{f.error}}});
  }
}

// "Writing report file to" names the log file, or says why there is none.
std::string reportFileText(const log::Logger& logger, const OutputNames& names) {
  if (!logger.logFileError().empty()) return fmt::format("(none: {})", logger.logFileError());
  return names.log;
}


// Settings that quietly cost results or confidentiality.
void warnAboutSetup(const ScannerOptions& o) {
  if (o.Given("pubkey") && !o.encrypt) {
    report(Level::Warning, LogModule::Init,
           "--pubkey has no effect without --encrypt: the log and CSV files are written in plaintext");
  }
  if (o.encrypt && o.pubkey.empty()) {
    report(Level::Warning, LogModule::Init,
           "The log and CSV files are sealed with the built-in key; use --pubkey with your own key for "
           "confidentiality");
  }
  if (::geteuid() != 0) {
    report(Level::Warning, LogModule::Init,
           "Not running as root: files and folders this user may not read are not scanned");
  }
}

// ---- the signature base ------------------------------------------------------

constexpr const char* kSignatureFolders[] = {"signature-base", "signatures", "custom-signatures"};

bool hasSignatureFolder(const std::string& dir) {
  for (const char* sub : kSignatureFolders) {
    struct stat st {};
    if (::stat((dir + "/" + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// The running program file, links resolved; empty when unknown.
std::filesystem::path resolvedProgram() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::string resolvedProgramDir() { return resolvedProgram().parent_path().string(); }

// The program path whose folder holds config/ and the signature base: the
// path as started, or the resolved program file when only the folder of that
// holds a signature folder (a scanner started through a link from elsewhere).
std::string programPathFor(const std::string& argv0) {
  if (hasSignatureFolder(getWorkingDir(argv0))) return argv0;
  const std::filesystem::path exe = resolvedProgram();
  if (!exe.empty() && hasSignatureFolder(exe.parent_path().string())) return exe.string();
  return argv0;
}

// Every loaded IOC, YARA rule set and Sigma rule (trusted hashes and file
// type signatures find nothing on their own and do not count).
size_t signatureCount(const ZorvaCore& core) {
  const rulehub::RuleHub& r = core.rules;
  size_t n = r.MalMD5hashes.size() + r.MalSHA1hashes.size() + r.MalSHA256hashes.size() + r.KeywordIOCs.size() +
             r.FileNameIOCs.size() + r.YaraRules.size() + r.YaraRules_Log.size() + r.YaraRules_Reg.size() +
             r.YaraRules_Key.size() + r.YaraRules_Mem.size();
  if (core.sigmaEngine) n += core.sigmaEngine->Rules().size();
  return n;
}

// Where signatures were looked for, for the report of an empty base.
std::string searchedFolders(const ZorvaCore& core, const std::string& argv0) {
  if (dynamic_cast<const rulehub::ZipAssetStore*>(core.rules.assetStore.get()) != nullptr) {
    return "the archive appended to the program file";
  }
  std::vector<std::string> dirs = {getWorkingDir(argv0)};
  const std::string resolved = resolvedProgramDir();
  if (!resolved.empty() && resolved != dirs[0]) dirs.push_back(resolved);
  std::string out;
  for (const auto& dir : dirs) {
    for (const char* sub : kSignatureFolders) out += (out.empty() ? "" : ", ") + dir + "/" + sub;
  }
  return out;
}

// A scan that loaded no signature at all finds nothing: status 3.
void requireSignatures(const ZorvaCore& core, const std::string& argv0) {
  if (signatureCount(core) > 0) return;
  report(Level::Error, LogModule::Init,
         fmt::format("No signatures loaded (not a single IOC, YARA or Sigma rule); looked in {}",
                     searchedFolders(core, argv0)));
  Exit(3);
}

int64_t ruleCount(const rulehub::YaraRuleSet& sets) {
  int64_t n = 0;
  for (const auto& r : sets) n += r.RuleCount();
  return n;
}

// What the signature base holds, in the log: the revision (also the report's
// "Signature Database") and the number of rules and IOCs of each kind.
void reportSignatureBase(const ZorvaCore& core, const log::BuildInfo& build) {
  const rulehub::RuleHub& r = core.rules;
  const std::string revision = build.coreSignaturesCommit.empty() ? "unknown" : log::ShortRevision(build.coreSignaturesCommit);
  report(Level::Info, LogModule::Init, fmt::format("Signature Database: {}", revision),
         {{"yara_rules", ruleCount(r.YaraRules)},
          {"yara_log_rules", ruleCount(r.YaraRules_Log)},
          {"yara_keyword_rules", ruleCount(r.YaraRules_Key)},
          {"yara_process_rules", ruleCount(r.YaraRules_Mem)},
          {"filename_iocs", int64_t(r.FileNameIOCs.size())},
          {"keyword_iocs", int64_t(r.KeywordIOCs.size())},
          {"md5_iocs", int64_t(r.MalMD5hashes.size())},
          {"sha1_iocs", int64_t(r.MalSHA1hashes.size())},
          {"sha256_iocs", int64_t(r.MalSHA256hashes.size())},
          {"filetype_signatures", int64_t(r.MagicHeaders.size())},
          {"sigma_rules", int64_t(core.sigmaEngine ? core.sigmaEngine->Rules().size() : 0)},
          {"sigma_revision", build.sigmaCommit.empty() ? std::string("unknown") : log::ShortRevision(build.sigmaCommit)}});
}

// Sigma matches nothing without log sources; says where they were looked for.
void warnWithoutLogSources(const ZorvaCore& core) {
  if (!core.settings.sigmaActive() || !core.sigmaEngine || !core.sigmaEngine->LogSources().empty()) return;
  const std::string& dir = core.settings.workingDir;
  report(Level::Warning, LogModule::Init,
         fmt::format("Sigma is active but no log sources are configured; looked for {} and {}",
                     rulehub::JoinPath(dir, sigma::kSigmaConfigEncrypted),
                     rulehub::JoinPath(dir, sigma::kSigmaConfigPlain)));
}

// ---- scan targets --------------------------------------------------------------

// The scan paths that exist. Each given path that cannot be examined is an
// Error (a missing path is the user's own mistake, counted in `missing`);
// the others are scanned.
std::vector<std::string> existingScanPaths(const std::vector<std::string>& paths, int64_t& missing) {
  std::vector<std::string> kept;
  for (const auto& raw : paths) {
    const std::string p = customExpandEnv(ParseScanPath(raw).path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      report(Level::Error, LogModule::Filescan, fmt::format("Cannot scan path {}", p),
             {{"error", log::ErrorValue{std::strerror(errno)}}});
      missing++;
      continue;
    }
    kept.push_back(raw);
  }
  return kept;
}

// The paths given with -p, before anything is loaded: a missing one is
// reported and left out; when not one of them exists there is nothing to
// scan and the run ends with status 5. Quick mode replaces them (with a
// Warning). Returns the number of missing paths.
int64_t checkGivenScanPaths(RunSettings& settings) {
  if (!settings.Active(scanner::Module::FileScan) || settings.path.empty()) return 0;
  if (settings.quick) {
    std::string given;
    for (const auto& p : settings.path) given += (given.empty() ? "" : ", ") + p;
    report(Level::Warning, LogModule::Init,
           fmt::format("--quick scans its own list of the most relevant folders; the paths given with -p are not "
                       "scanned: {}",
                       given));
    return 0;
  }
  int64_t missing = 0;
  settings.path = existingScanPaths(settings.path, missing);
  if (settings.path.empty()) {
    report(Level::Error, LogModule::Filescan, "Nothing to scan: none of the paths given with -p exists");
    Exit(kStatusMissingScanPath);
  }
  return missing;
}

// Quick mode's own folders that this host does not have are left out
// quietly (Debug): they are not the user's mistake nor an error.
void dropMissingQuickFolders(RunSettings& settings) {
  if (!settings.quick || !settings.Active(scanner::Module::FileScan)) return;
  std::vector<std::string> kept;
  for (const auto& raw : settings.path) {
    const std::string p = customExpandEnv(ParseScanPath(raw).path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      report(Level::Debug, LogModule::Filescan, fmt::format("Quick mode folder {} does not exist on this host", p));
      continue;
    }
    kept.push_back(raw);
  }
  settings.path = std::move(kept);
}

// An image (-m) that is not a regular file (a FIFO, a device) is refused
// before it is opened, since reading it could block or never end. True when
// refused (reported like any image that cannot be scanned).
bool refuseIrregularImage(const std::string& image) {
  struct stat st {};
  if (image.empty() || ::stat(image.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  report(Level::Error, LogModule::DeepDive, fmt::format("could not deep dive scan on file '{}'", image),
         {{"error", log::ErrorValue{fmt::format("{}: not a regular file", image)}}});
  return true;
}

// The closing reports of a scan: the counts, where to report errors and
// false positives, and the end time with the duration.
// `ownMistakes`: Errors that are the user's own (missing scan paths); they
// are no reason to report errors to the scanner's developers.
void reportResults(log::Logger& logger, const std::string& hostname, std::chrono::system_clock::time_point start,
                   int64_t ownMistakes) {
  logger.PrintSeperator("Results");
  const auto end = std::chrono::system_clock::now();
  report(Level::Notice, LogModule::Report, "Results",
         {{"alerts", logger.Alerts()},
          {"warnings", logger.Warnings()},
          {"notices", logger.Notices()},
          {"errors", logger.Errors()}});
  if (logger.Errors() > ownMistakes) {
    report(Level::Notice, LogModule::Report, "Please report errors via " ZORVA_SCANNER_ISSUES_URL);
  }
  report(Level::Notice, LogModule::Report, "Please report false positives " ZORVA_SIGNATURES_ISSUES_URL);
  report(Level::Notice, LogModule::Report, "See all features of our enterprise grade scanners " ZORVA_COMPARISON_URL);
  report(Level::Notice, LogModule::Report, "Zorva scan finished",
         {{"time", text::TimestampUTC(std::chrono::system_clock::now())},
          {"hostname", hostname},
          {"duration", getDuration(start, end)}});
}

// What the caller needs of a scan for the exit status.
struct ScanOutcome {
  int64_t findingsBefore = -1;  // Alerts + Warnings when the scan started
  int64_t missingPaths = 0;     // scan paths given with -p that do not exist
};

// What is scanned where, and by whom: the scan information block.
void printScanInfo(const ScannerOptions& o, const std::string& reportFile, int argc, char** argv, int64_t maxRuntime,
                   log::Logger& logger) {
  IpAddresses ips = getIpAddresses();
  std::string uname = getOSInformation();
  std::string platform = uname.empty() ? "linux" : "linux  (" + uname + ")";
  std::vector<std::string> argList(argv, argv + argc);
  logger.PrintScanInfo(o.overwrite_hostname, getUsername(), withAdminRights(), platform,
                       static_cast<int>(std::thread::hardware_concurrency()), reportFile, o.nolog, ips.addresses, true,
                       maxRuntime, argList);
}

// Loads the signature side of `core` (a failure ends the run with status
// 3) and settles what depends on it.
void initializeCore(ZorvaCore& core, const std::string& argv0, log::Logger& logger) {
  Status init = core.initialize();
  if (!init.ok()) {
    report(Level::Error, LogModule::Init, fmt::format("Error initializing scanner: {}", init.message()));
    Exit(3);
  }
  requireSignatures(core, argv0);
  reportSignatureBase(core, logger.build);
  warnWithoutLogSources(core);
  dropMissingQuickFolders(core.settings);
}

// The sample server, when one is named.
void activateCorvane(const ScannerOptions& o, ZorvaCore& core) {
  if (o.corvane_server.empty()) return;
  report(Level::Info, LogModule::Init, "Activating Corvane",
         {{"corvane-server", o.corvane_server},
          {"corvane-port", int64_t(o.corvane_port)},
          {"corvane-level", int64_t(o.corvane_level)}});
  EnableCorvane(core, o.corvane_server, o.corvane_port, o.corvane_level);
}

// The active modules in their fixed order.
void runModules(ZorvaCore& core) {
  const RunSettings& settings = core.settings;
  if (settings.Active(scanner::Module::DeepDive)) core.runDeepDive();
  if (settings.Active(scanner::Module::Autoruns)) core.scanAutoruns();
  if (settings.Active(scanner::Module::AtJobs)) core.scanAtJobs();
  if (settings.Active(scanner::Module::ProcessScan)) core.scanProcesses(false);
  if (settings.Active(scanner::Module::Rootkit)) core.scanRootkit();
  if (settings.Active(scanner::Module::Eventlog)) core.scanEventlog();
  if (settings.Active(scanner::Module::FileScan)) core.runFileScan();
}

// Keeps the central object, and with it the signature store, until the
// process ends: taking the store apart piece by piece (hundreds of thousands
// of hashes, names and compiled rules) is work nobody waits for. The pointer
// is static, so the memory stays reachable and leak checkers stay quiet.
void keepUntilExit(std::unique_ptr<ZorvaCore> core) {
  static ZorvaCore* kept = nullptr;
  kept = core.release();
  kept->sink = nullptr;  // the time line sink it may point to ends with the scan
}


// The scan proper: configuration, modes, scan information, the central
// object, the active modules in their fixed order, the results.
void scan(const ScannerOptions& o, const std::string& reportFile, int argc, char** argv, int64_t maxRuntime,
          log::Logger& logger, ScanOutcome& outcome) {
  const bool imageRefused = refuseIrregularImage(o.image_file);

  // Configuration file, restore directory, CPU limit.
  const std::string argv0 = argc > 0 ? argv[0] : "zorva-core";
  const std::string programPath = programPathFor(argv0);
  const std::string workingDir = getWorkingDir(programPath);
  ZorvaConfig config = ReadConfigFile(ConfigFilePath(workingDir), logger);
  std::string restoreFolder = InitRestoreDirectory(o.restore_directory, logger);
  if (auto limit = CheckCpuLimit(o.cpulimit, logger)) StartCPULimiter(*limit);

  // The run settings: modes, active sets, automatic soft mode, the values
  // of the options and of the configuration file.
  RunSettings runSettings = MakeRunSettings(o, config, restoreFolder, TotalMemory(), logger);

  printScanInfo(o, reportFile, argc, argv, maxRuntime, logger);

  // The central object and the signature side; the time line sees the
  // findings before the run's sink.
  std::unique_ptr<TimelineSink> timeline = timelineSink(runSettings, o, logger, RunLoggerSink());
  auto core = std::make_unique<ZorvaCore>();
  if (timeline) core->sink = timeline.get();
  core->settings = std::move(runSettings);
  core->settings.threads = SettleThreads(o.threads, core->settings.soft, logger);
  core->settings.programPath = programPath;
  if (imageRefused) core->settings.imagePath.clear();
  outcome.missingPaths = checkGivenScanPaths(core->settings);
  initializeCore(*core, argv0, logger);
  // The start-up has succeeded: from here on the named files hold this run.
  logger.StartFiles();
  activateCorvane(o, *core);

  logger.PrintSeperator("Scan Start");
  const auto start = std::chrono::system_clock::now();
  outcome.findingsBefore = logger.Alerts() + logger.Warnings();
  report(Level::Notice, LogModule::Result, "Zorva scan started",
         {{"time", text::TimestampUTC(start)}, {"hostname", core->settings.hostname}});
  core->tally->SetStarted();

  runModules(*core);

  if (core->tally->EndScan()) ReportScanSummary(logger, *core->tally);
  reportResults(logger, core->settings.hostname, start, outcome.missingPaths);
  keepUntilExit(std::move(core));
}

// Parses the command line. Usage, help, --version and option errors are
// printed here and come back as a failed outcome with the exit status
// (2 for errors and help, 0 for --version); a module list of which nothing
// converts would scan nothing and ends with status 2 as well.
ScannerOptionsOutcome parseCommandLine(int argc, char** argv, const ScannerDefaults& defaults,
                                       const log::BuildInfo& build) {
  const bool color = log::ColorEnabled();
  UsageHooks hooks;
  hooks.banner = [&] { return log::BannerText(kVersion, build, false, color); };
  hooks.separator = [&](const std::string& title) { return log::SeparatorText(title, color); };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ScannerOptionsOutcome parsed = ParseScannerOptions(args, defaults, hooks);
  if (!parsed.ok) {
    writeAll(stderr, parsed.stderrText);
    writeAll(stdout, parsed.stdoutText);
    return parsed;
  }
  if (parsed.options.version) {
    writeAll(stdout, fmt::format("zorva-core {}\n", kVersion));
    parsed.ok = false;
    parsed.exitStatus = 0;
    return parsed;
  }
  if (const std::string bad = ModuleListError(parsed.options.module); !bad.empty()) {
    writeAll(stderr, bad);
    parsed.ok = false;
    parsed.exitStatus = 2;
  }
  if (const std::string bad = TimelineFormatError(parsed.options.timeline_format); !bad.empty()) {
    writeAll(stderr, bad);
    parsed.ok = false;
    parsed.exitStatus = 2;
  }
  return parsed;
}

// Host facts for the option defaults.
ScannerDefaults hostDefaults() {
  ScannerDefaults defaults;
  defaults.hostname = getHostname();
  defaults.fqdn = getFQDN();
  defaults.date = localDate();
  return defaults;
}

// Profiling as asked (stopped when the object goes away).
std::unique_ptr<Profile> startProfile(const ScannerOptions& o) {
  if (o.memprofile) return std::make_unique<Profile>(Profile::Kind::Memory);
  if (o.cpuprofile) return std::make_unique<Profile>(Profile::Kind::CPU);
  return nullptr;
}

// Runs the scan; an unexpected fault unwinds to here and the run still ends
// through the closing steps. Returns the exit status: 1 with
// --findings-status when the scan reported an Alert or a Warning (findings
// are what a fleet script must not miss), else 5 when a scan path given
// with -p did not exist, else 0.
int scanGuarded(const ScannerOptions& o, const std::string& reportFile, int argc, char** argv, int64_t maxRuntime,
                log::Logger& logger) {
  ScanOutcome outcome;
  try {
    scan(o, reportFile, argc, argv, maxRuntime, logger, outcome);
  } catch (const std::exception& e) {
    report(Level::Error, LogModule::Init, fmt::format("unexpected failure: {}", e.what()));
  } catch (...) {
    report(Level::Error, LogModule::Init, "unexpected failure");
  }
  const bool findings = outcome.findingsBefore >= 0 && logger.Alerts() + logger.Warnings() > outcome.findingsBefore;
  if (o.findings_status && findings) return 1;
  return outcome.missingPaths > 0 ? kStatusMissingScanPath : 0;
}

}  // namespace

int Run(int argc, char** argv) {
  // The interrupt watcher comes first: every later thread inherits the
  // blocked SIGINT.
  StartInterruptWatcher();
  const ScannerDefaults defaults = hostDefaults();
  const std::string hostip = getHostip();
  log::Logger& startup = CurrentLogger();
  startup.build = BuildInformation();

  // The command line; usage, version and errors end here.
  ScannerOptionsOutcome parsed = parseCommandLine(argc, argv, defaults, startup.build);
  if (!parsed.ok) return parsed.exitStatus;
  ScannerOptions& o = parsed.options;
  std::unique_ptr<Profile> profile = startProfile(o);

  if (o.silent && !silence()) return 1;
  startup.SetCmdlog(o.cmdlog);
  const int64_t maxRuntime = NormalizeMaxRuntime(o.max_runtime);
  StartRuntimeWatchdog(maxRuntime, std::chrono::hours(maxRuntime));
  startup.PrintWelcomeMessage("ZorvaCore", o.debug);

  // The run's logger replaces the start-up logger.
  std::vector<SyslogFailure> syslogFailures;
  log::SyslogServerPool receivers = BuildSyslogReceivers(o.syslog, SyslogSettingsFrom(o), startup, &syslogFailures);
  const std::string publicKey = logPublicKey(o, startup);

  // The lock comes before any output file is created or truncated.
  LockStep lock = takeInstanceLock(o);
  const OutputNames names = outputNames(o);
  auto runLogger = makeRunLogger(o, names, std::move(receivers), hostip, publicKey, startup.build);
  if (const std::string unusable = unusableNamedOutput(o, *runLogger, !publicKey.empty()); !unusable.empty()) {
    runLogger->Discard();
    if (lock.lock) (void)lock.lock->Release();
    writeEndingMessage(unusable);
    return 2;
  }
  SetLogger(std::move(runLogger));
  log::Logger& logger = CurrentLogger();
  reportOutputFailures(logger, !publicKey.empty());
  // The console lines that close a run: where its results are (standard
  // output carries log lines only with cmdlog).
  if (!o.cmdlog) AnnounceWrittenFilesAtExit(!publicKey.empty());

  lowerPriorityAsAsked(o);
  reportLockStep(lock);
  recordSyslogFailures(syslogFailures);
  warnAboutSetup(o);
  const int status = scanGuarded(o, reportFileText(logger, names), argc, argv, maxRuntime, logger);

  // Closing steps, last taken first: lock release, profile, Exit.
  if (lock.lock) {
    Status s = lock.lock->Release();
    if (!s.ok()) report(Level::Error, LogModule::Init, "Could not remove lock file", {{"error", s.message()}});
  }
  profile.reset();
  Exit(status);
}

}  // namespace zorva::scanner
