#include "scanner/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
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

namespace zorva::scanner {

namespace {

constexpr const char* kVersion = build::kVersion;
constexpr const char* kLockFile = "/var/lock/zorva.lock";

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

// Points standard output and error at the null device.
bool silence() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  return ok;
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
std::unique_ptr<log::Logger> makeRunLogger(const ScannerOptions& o, log::SyslogServerPool receivers,
                                           const std::string& hostip, const std::string& publicKey,
                                           const log::BuildInfo& build) {
  log::LoggerOptions lo;
  lo.debug = o.debug;
  lo.noLog = o.nolog;
  lo.noCsv = o.nocsv;
  lo.syslog = std::move(receivers);
  lo.logFile = o.log;
  lo.csvFile = o.csv;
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

// The single-instance lock (none with --nodoublecheck or --fsonly); another
// running instance ends the run with status 4.
std::unique_ptr<InstanceLock> takeInstanceLock(const ScannerOptions& o) {
  if (o.nodoublecheck) {
    report(Level::Info, LogModule::Init, "skipping double check due to --nodoublecheck flag");
    return nullptr;
  }
  if (o.fsonly) {
    report(Level::Info, LogModule::Init, "skipping double check due to --fsonly flag");
    return nullptr;
  }
  report(Level::Debug, LogModule::Init, "Creating lock file", {{"filename", std::string(kLockFile)}});
  auto lock = InstanceLock::Acquire(kLockFile);
  if (lock.ok()) return std::move(lock).value();
  if (lock.status().IsBusy()) {
    report(Level::Error, LogModule::Init, "ZORVA already running. Use '--nodoublecheck' to ignore this");
    Exit(4);
    return nullptr;
  }
  report(Level::Error, LogModule::Init, "Could not create lock file", {{"error", lock.error()}});
  return nullptr;
}

// The closing reports of a scan: the counts, where to report errors and
// false positives, and the end time with the duration.
void reportResults(log::Logger& logger, const std::string& hostname, std::chrono::system_clock::time_point start) {
  logger.PrintSeperator("Results");
  const auto end = std::chrono::system_clock::now();
  report(Level::Notice, LogModule::Report, "Results",
         {{"alerts", logger.Alerts()},
          {"warnings", logger.Warnings()},
          {"notices", logger.Notices()},
          {"errors", logger.Errors()}});
  if (logger.Errors() > 0) report(Level::Notice, LogModule::Report, "Please report errors via " ZORVA_SCANNER_ISSUES_URL);
  report(Level::Notice, LogModule::Report, "Please report false positives " ZORVA_SIGNATURES_ISSUES_URL);
  report(Level::Notice, LogModule::Report, "See all features of our enterprise grade scanners " ZORVA_COMPARISON_URL);
  report(Level::Notice, LogModule::Report, "Zorva scan finished",
         {{"time", text::TimestampUTC(std::chrono::system_clock::now())},
          {"hostname", hostname},
          {"duration", getDuration(start, end)}});
}

// The scan proper: configuration, modes, scan information, the central
// object, the active modules in their fixed order, the results.
void scan(const ScannerOptions& o, int argc, char** argv, int64_t maxRuntime, log::Logger& logger) {
  // Configuration file, restore directory, CPU limit.
  const std::string programPath = argc > 0 ? argv[0] : "zorva-core";
  const std::string workingDir = getWorkingDir(programPath);
  ZorvaConfig config = ReadConfigFile(ConfigFilePath(workingDir), logger);
  std::string restoreFolder = InitRestoreDirectory(o.restore_directory, logger);
  if (auto limit = CheckCpuLimit(o.cpulimit, logger)) StartCPULimiter(*limit);

  // Modes, active sets, automatic soft mode.
  ModeOptions mo = ModeOptionsFrom(o);
  ModeSettings modes = SettleModes(mo, logger);
  ApplyAutoSoftMode(modes, mo, TotalMemory(), logger);

  // What is scanned where, and by whom.
  IpAddresses ips = getIpAddresses();
  std::string uname = getOSInformation();
  std::string platform = uname.empty() ? "linux" : "linux  (" + uname + ")";
  std::vector<std::string> argList(argv, argv + argc);
  logger.PrintScanInfo(o.overwrite_hostname, getUsername(), withAdminRights(), platform,
                       static_cast<int>(std::thread::hardware_concurrency()), o.log, o.nolog, ips.addresses, true,
                       maxRuntime, argList);

  // The central object and the signature side.
  auto core = std::make_unique<ZorvaCore>();
  core->settings = MakeRunSettings(CoreOptionsFrom(o), modes, config, restoreFolder);
  core->settings.programPath = programPath;
  Status init = core->initialize();
  if (!init.ok()) {
    report(Level::Error, LogModule::Init, fmt::format("Error initializing scanner: {}", init.message()));
    Exit(3);
  }
  if (!o.corvane_server.empty()) {
    report(Level::Info, LogModule::Init, "Activating Corvane",
           {{"corvane-server", o.corvane_server},
            {"corvane-port", int64_t(o.corvane_port)},
            {"corvane-level", int64_t(o.corvane_level)}});
    EnableCorvane(*core, o.corvane_server, o.corvane_port, o.corvane_level);
  }

  logger.PrintSeperator("Scan Start");
  const auto start = std::chrono::system_clock::now();
  report(Level::Notice, LogModule::Result, "Zorva scan started",
         {{"time", text::TimestampUTC(start)}, {"hostname", core->settings.hostname}});

  // The modules in their fixed order.
  const RunSettings& settings = core->settings;
  if (settings.Active(scanner::Module::DeepDive)) core->runDeepDive();
  if (settings.Active(scanner::Module::Autoruns)) core->scanAutoruns();
  if (settings.Active(scanner::Module::ProcessScan)) core->scanProcesses(false);
  if (settings.Active(scanner::Module::FileScan)) core->runFileScan();

  reportResults(logger, core->settings.hostname, start);
}

}  // namespace

int Run(int argc, char** argv) {
  // The interrupt watcher comes first: every later thread inherits the
  // blocked SIGINT.
  StartInterruptWatcher();

  // Host facts for the option defaults.
  ScannerDefaults defaults;
  defaults.hostname = getHostname();
  defaults.fqdn = getFQDN();
  defaults.date = localDate();
  const std::string hostip = getHostip();

  log::Logger& startup = CurrentLogger();
  startup.build = BuildInformation();

  // The command line; usage, version and errors end here.
  const bool color = log::ColorEnabled();
  UsageHooks hooks;
  hooks.banner = [&] { return log::BannerText(kVersion, startup.build, false, color); };
  hooks.separator = [&](const std::string& title) { return log::SeparatorText(title, color); };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ScannerOptionsOutcome parsed = ParseScannerOptions(args, defaults, hooks);
  if (!parsed.ok) {
    writeAll(stderr, parsed.stderrText);
    writeAll(stdout, parsed.stdoutText);
    return parsed.exitStatus;
  }
  ScannerOptions& o = parsed.options;

  // Profiling (stopped when this function returns normally).
  std::unique_ptr<Profile> profile;
  if (o.memprofile) {
    profile = std::make_unique<Profile>(Profile::Kind::Memory);
  } else if (o.cpuprofile) {
    profile = std::make_unique<Profile>(Profile::Kind::CPU);
  }

  if (o.silent && !silence()) return 1;
  startup.SetCmdlog(o.cmdlog);
  const int64_t maxRuntime = NormalizeMaxRuntime(o.max_runtime);
  StartRuntimeWatchdog(maxRuntime, std::chrono::hours(maxRuntime));
  startup.PrintWelcomeMessage("ZorvaCore", o.debug);

  // The run's logger replaces the start-up logger.
  log::SyslogServerPool receivers = BuildSyslogReceivers(o.syslog, SyslogSettingsFrom(o), startup);
  const std::string publicKey = logPublicKey(o, startup);
  SetLogger(makeRunLogger(o, std::move(receivers), hostip, publicKey, startup.build));
  log::Logger& logger = CurrentLogger();

  lowerPriorityAsAsked(o);
  std::unique_ptr<InstanceLock> lock = takeInstanceLock(o);

  // An unexpected fault unwinds to here and the run still ends through the
  // closing steps with status 0.
  try {
    scan(o, argc, argv, maxRuntime, logger);
  } catch (const std::exception& e) {
    report(Level::Error, LogModule::Init, fmt::format("unexpected failure: {}", e.what()));
  } catch (...) {
    report(Level::Error, LogModule::Init, "unexpected failure");
  }

  // Closing steps, last taken first: lock release, profile, Exit(0).
  if (lock) {
    Status s = lock->Release();
    if (!s.ok()) report(Level::Error, LogModule::Init, "Could not remove lock file", {{"error", s.message()}});
  }
  profile.reset();
  Exit(0);
}

}  // namespace zorva::scanner
