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
#include "scanner/core.h"
#include "scanner/hostinfo.h"
#include "scanner/lifecycle.h"
#include "scanner/options.h"
#include "scanner/rescontrol.h"
#include "scanner/settings.h"
#include "scanner/setup.h"

namespace zorva::scanner {

namespace {

constexpr const char* kVersion = "1.16.5";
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

}  // namespace

int Run(int argc, char** argv) {
  // 2. Interrupt watcher first: every later thread inherits the blocked SIGINT.
  StartInterruptWatcher();

  // 3. Host facts and computed defaults.
  ScannerDefaults defaults;
  defaults.hostname = getHostname();
  defaults.fqdn = getFQDN();
  defaults.date = localDate();
  const std::string hostip = getHostip();

  log::Logger& startup = CurrentLogger();
  startup.build = BuildInformation();

  // 4. Command line.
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

  // 5. Profiling (stopped when this function returns normally).
  std::unique_ptr<Profile> profile;
  if (o.memprofile) {
    profile = std::make_unique<Profile>(Profile::Kind::Memory);
  } else if (o.cpuprofile) {
    profile = std::make_unique<Profile>(Profile::Kind::CPU);
  }

  // 6. --silent.
  if (o.silent && !silence()) return 1;

  // 7.
  startup.SetCmdlog(o.cmdlog);

  // 8. Maximum runtime watchdog.
  const int64_t maxRuntime = NormalizeMaxRuntime(o.max_runtime);
  StartRuntimeWatchdog(maxRuntime, std::chrono::hours(maxRuntime));

  // 9.
  startup.PrintWelcomeMessage("ZorvaCore", o.debug);

  // 10. Syslog receivers.
  log::SyslogServerPool receivers = BuildSyslogReceivers(o.syslog, SyslogSettingsFrom(o), startup);

  // 11.
  const log::FileFormat format = fileFormat(o);
  const int64_t maxBytes = SyslogMaxBytes(o.syslog_max_bytes, o.norescontrol);

  // 12. Public key for --encrypt.
  std::string publicKey;
  if (o.encrypt) {
    auto key = SelectPublicKey(o.pubkey, DefaultLogPublicKey(), startup, [](const std::string& pem) {
      auto c = cipher::NewCipherAsymPub(pem);
      return c.ok() ? Status::Ok() : c.status();
    });
    if (!key.ok()) Exit(3);
    publicKey = key.value();
  }

  // 13. The run's logger.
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
  lo.fileFormat = format;
  lo.maxBytes = maxBytes;
  lo.cmdlog = o.cmdlog;
  lo.publicKey = publicKey;
  auto runLogger = std::make_unique<log::Logger>(std::move(lo));
  runLogger->build = startup.build;
  SetLogger(std::move(runLogger));
  log::Logger& logger = CurrentLogger();

  // 14. Process priority.
  if (o.verylowprio || o.lowprio || o.soft) {
    Status s = lowerPriority(o.verylowprio ? 19 : 10);
    if (s.ok()) {
      report(Level::Info, LogModule::Init, "successfully lowered the ZORVA process priority");
    } else {
      report(Level::Error, LogModule::Init, "could not lower the ZORVA process priority", {{"error", s.message()}});
    }
  }

  // 15. Single-instance lock.
  std::unique_ptr<InstanceLock> lock;
  if (o.nodoublecheck) {
    report(Level::Info, LogModule::Init, "skipping double check due to --nodoublecheck flag");
  } else if (o.fsonly) {
    report(Level::Info, LogModule::Init, "skipping double check due to --fsonly flag");
  } else {
    report(Level::Debug, LogModule::Init, "Creating lock file", {{"filename", std::string(kLockFile)}});
    InstanceLock::Outcome outcome;
    std::string error;
    lock = InstanceLock::Acquire(kLockFile, outcome, error);
    if (outcome == InstanceLock::Outcome::HeldByOther) {
      report(Level::Error, LogModule::Init, "ZORVA already running. Use '--nodoublecheck' to ignore this");
      Exit(4);
    }
    if (outcome == InstanceLock::Outcome::CannotCreate) {
      report(Level::Error, LogModule::Init, "Could not create lock file", {{"error", error}});
    }
  }

  // The run proper. An unexpected fault unwinds to here and the run still
  // ends through the scheduled steps with status 0.
  try {
    // 16-17. Configuration file and restore directory.
    const std::string programPath = argc > 0 ? argv[0] : "zorva-core";
    const std::string workingDir = getWorkingDir(programPath);
    ZorvaConfig config = ReadConfigFile(ConfigFilePath(workingDir), logger);
    std::string restoreFolder = InitRestoreDirectory(o.restore_directory, logger);

    // 18. CPU limit.
    if (auto limit = CheckCpuLimit(o.cpulimit, logger)) StartCPULimiter(*limit);

    // 19-20. Modes, active sets, automatic soft mode.
    ModeOptions mo = ModeOptionsFrom(o);
    ModeSettings modes = SettleModes(mo, logger);
    ApplyAutoSoftMode(modes, mo, TotalMemory(), logger);

    // 21. Scan information.
    IpAddresses ips = getIpAddresses();
    std::string uname = getOSInformation();
    std::string platform = uname.empty() ? "linux" : "linux  (" + uname + ")";
    std::vector<std::string> argList(argv, argv + argc);
    logger.PrintScanInfo(o.overwrite_hostname, getUsername(), withAdminRights(), platform,
                         static_cast<int>(std::thread::hardware_concurrency()), o.log, o.nolog, ips.addresses, true,
                         maxRuntime, argList);

    // 22. The central object and the signature side.
    auto core = std::make_unique<ZorvaCore>();
    core->settings = MakeRunSettings(CoreOptionsFrom(o), modes, config, restoreFolder);
    core->settings.programPath = programPath;
    Status init = core->initialize();
    if (!init.ok()) {
      report(Level::Error, LogModule::Init, fmt::format("Error initializing scanner: {}", init.message()));
      Exit(3);
    }

    // 23. Sample server.
    if (!o.corvane_server.empty()) {
      report(Level::Info, LogModule::Init, "Activating Corvane",
             {{"corvane-server", o.corvane_server},
              {"corvane-port", int64_t(o.corvane_port)},
              {"corvane-level", int64_t(o.corvane_level)}});
      EnableCorvane(*core, o.corvane_server, o.corvane_port, o.corvane_level);
    }

    // 24-25.
    logger.PrintSeperator("Scan Start");
    const auto start = std::chrono::system_clock::now();
    report(Level::Notice, LogModule::Result, "Zorva scan started",
           {{"time", text::TimestampUTC(start)}, {"hostname", core->settings.hostname}});

    // 26. The modules in their fixed order.
    const RunSettings& settings = core->settings;
    if (settings.Active(scanner::Module::DeepDive)) core->runDeepDive();
    if (settings.Active(scanner::Module::Autoruns)) core->scanAutoruns();
    if (settings.Active(scanner::Module::ProcessScan)) core->scanProcesses(false);
    if (settings.Active(scanner::Module::FileScan)) core->runFileScan();

    // 27-31. Results.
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
            {"hostname", core->settings.hostname},
            {"duration", getDuration(start, end)}});
  } catch (const std::exception& e) {
    report(Level::Error, LogModule::Init, fmt::format("unexpected failure: {}", e.what()));
  } catch (...) {
    report(Level::Error, LogModule::Init, "unexpected failure");
  }

  // 32. Scheduled steps, last scheduled first: lock release, profile, Exit(0).
  if (lock) {
    Status s = lock->Release();
    if (!s.ok()) report(Level::Error, LogModule::Init, "Could not remove lock file", {{"error", s.message()}});
  }
  profile.reset();
  Exit(0);
}

}  // namespace zorva::scanner
