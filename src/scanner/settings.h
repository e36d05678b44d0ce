// Run settings: turns the command-line values and the configuration file
// `config/zorva.cfg` into what one scanner run does — the active-module and
// active-feature sets, the scan modes (quick, soft, intense, lab), the checks
// of option values, the `--encrypt` key, the syslog receivers, the restore
// directory — and collects every settled value that reaches `ZorvaCore` in
// one `RunSettings`.
//
// Every function works on explicit inputs and returns values; the caller
// (the start-up sequence) decides the order and what to do with failures.
// Problems are reported as events with module "Init" through the `Logger`
// passed in; a failure that must end the run (an unusable `--encrypt` key)
// is also returned as an error so that the caller can exit with status 3.
// Nothing here keeps state; the functions are safe to call from any thread
// that may use the given logger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "log/logger.h"
#include "log/syslog.h"
#include "scanner/modules.h"
#include "scanner/options.h"

namespace zorva::scanner {

// Candidate features, in the order they are considered.
inline constexpr std::array<Feature, 5> CANDIDATE_FEATURES = {
    Feature::Sigma, Feature::Corvane, Feature::RegistryWalk, Feature::YARA, Feature::DumpScan,
};
// Left out by quick mode.
inline constexpr std::array<Module, 1> QUICK_MODULES = {Module::Eventlog};
inline constexpr std::array<Feature, 2> QUICK_FEATURES = {Feature::RegistryWalk, Feature::DumpScan};
// Left out by --soft.
inline constexpr std::array<Module, 1> SOFT_MODULES = {Module::ProcessScan};
inline constexpr std::array<Feature, 1> SOFT_FEATURES = {Feature::DumpScan};

inline constexpr int64_t DEFAULT_MAX_FILE_SIZE = 4500000;
inline constexpr int64_t QUICK_LOOKBACK_DAYS = 3;
// Below this much physical memory soft mode switches itself on.
inline constexpr uint64_t SOFT_MODE_MEMORY_LIMIT = 536870912;

// The options that decide modules, features and modes, as given.
struct ModeOptions {
  std::vector<std::string> modules;  // --module
  bool noprocs = false;
  bool nofs = false;
  bool noreg = false;
  bool nologscan = false;
  bool noautoruns = false;
  bool noeventlog = false;
  bool norootkit = false;
  bool fsonly = false;
  bool sigma = false;
  bool nodeepdive = false;
  bool noregwalk = false;
  bool noyara = false;
  bool quick = false;
  bool soft = false;
  bool nosoft = false;
  bool intense = false;
  bool norescontrol = false;
  int64_t lookback = 0;
  std::string imageFile;              // --image_file
  std::vector<std::string> eventlog;  // --eventlog
};

// The settled modes and sets.
struct ModeSettings {
  ModuleSet modules;
  FeatureSet features;
  bool quick = false;
  bool soft = false;
  bool intense = false;
  bool norescontrol = false;
  bool lab = false;
  int64_t lookback = 0;  // days
  bool nologscan = false;  // LogScan not in `modules`
};

// Quick lookback, lab mode, the active-module and active-feature sets and the
// image / event-log overrides, in that order. Reports the lab-mode notes and
// every `--module` value that names no module.
ModeSettings SettleModes(const ModeOptions& opts, log::Logger& logger);

// Automatic soft mode: without --soft and --nosoft, a known total memory
// below SOFT_MODE_MEMORY_LIMIT reports the Notice and switches `soft` on.
// The sets are left alone. Returns whether it switched.
bool ApplyAutoSoftMode(ModeSettings& modes, const ModeOptions& opts, std::optional<uint64_t> totalMemory,
                       log::Logger& logger);

// Total physical memory in bytes from the text of /proc/meminfo ("MemTotal:
// <n> kB"); nothing when the line is missing or malformed.
std::optional<uint64_t> TotalMemoryFromMeminfo(std::string_view meminfo);
// The same, reading /proc/meminfo.
std::optional<uint64_t> TotalMemory();

// Workers of the file scan for `--threads`: below 1 reports an Error and
// uses 1, above `kMaxFileScanThreads` a Warning and uses that many; soft
// mode uses 1 (an Info event when more were asked for).
inline constexpr int kMaxFileScanThreads = 32;
int SettleThreads(int given, bool soft, log::Logger& logger);

// A negative maximum runtime means none (0).
int64_t NormalizeMaxRuntime(int64_t hours);

// --norescontrol lifts the syslog byte limit.
int64_t SyslogMaxBytes(int64_t given, bool norescontrol);

// The percentage the CPU limiter is started with, if any. 0 and 100 mean no
// limit silently; 1..99 report "Limiting CPU usage to %d"; above 100 report
// the Error and run without a limit.
std::optional<int> CheckCpuLimit(uint64_t cpulimit, log::Logger& logger);

// ---- --encrypt key -------------------------------------------------------

// Checks that a key text can be used to seal the log files; the error text
// says why not.
using PublicKeyCheck = std::function<Status(const std::string& pem)>;

// Default check: the text must hold a PEM RSA public key (PKIX or PKCS #1)
// that OpenSSL can load.
Status CheckPemPublicKey(const std::string& pem);

// The key text for --encrypt: inline PEM, the content of the named file (a
// regular file of at most the key file size limit), or `defaultKey` when
// `pubkey` is empty, then `check`ed. Failures are reported
// ("could not read public key from file", "could not use public key for
// encryption: ...") and returned; the run must then end with status 3.
Result<std::string> SelectPublicKey(const std::string& pubkey, const std::string& defaultKey, log::Logger& logger,
                                    const PublicKeyCheck& check = CheckPemPublicKey);

// ---- syslog receivers ----------------------------------------------------

struct SyslogSettings {
  bool rfc = false;
  bool rfc3164 = false;
  bool rfc5424 = false;
  std::string hostname;  // --overwrite-hostname
};

using SyslogTargetParser = std::function<Result<log::SyslogTarget>(const std::string& value)>;
using SyslogServerFactory = std::function<Result<std::unique_ptr<log::SyslogServer>>(
    const log::SyslogTarget&, bool rfc, bool rfc3164, bool rfc5424, const std::string& hostname)>;

// One receiver per --syslog value that parses and connects, in order; the
// others are reported and skipped.
log::SyslogServerPool BuildSyslogReceivers(const std::vector<std::string>& targets, const SyslogSettings& settings,
                                           log::Logger& logger);
// The same with explicit parser and factory.
log::SyslogServerPool BuildSyslogReceivers(const std::vector<std::string>& targets, const SyslogSettings& settings,
                                           log::Logger& logger, const SyslogTargetParser& parse,
                                           const SyslogServerFactory& create);

// ---- restore directory -----------------------------------------------------

// Creates `dir` and its missing parents (0700). Returns `dir`, or "" after
// reporting the failure. An empty `dir` gives "" and does nothing.
std::string InitRestoreDirectory(const std::string& dir, log::Logger& logger);

// ---- configuration file ----------------------------------------------------

struct EventIdClass {
  std::vector<int64_t> ids;
  std::vector<std::string> descriptions;
};

struct ZorvaConfig {
  int64_t maxFileSize = DEFAULT_MAX_FILE_SIZE;
  EventIdClass hacker;
  EventIdClass warning;
  EventIdClass suspicious;
};

// "config/zorva.cfg" under the working directory.
std::string ConfigFilePath(const std::string& workingDir);

// Reads the INI file (only a regular file of at most the configuration size
// limit is read). A file that cannot be opened or parsed is reported
// ("could not open ZORVA config file") and gives the defaults; a class whose
// two lists differ in length is reported and emptied.
ZorvaConfig ReadConfigFile(const std::string& path, log::Logger& logger);
// The same over INI text (`name` appears in error texts).
ZorvaConfig ParseConfigText(const std::string& text, const std::string& name, log::Logger& logger);

// ---- checks before any file exists ----------------------------------------

// When `--module` values were given and not one of them names a module: the
// conversion error of each value and the list of valid modules, one line
// each (the run ends with status 2). Empty otherwise.
std::string ModuleListError(const std::vector<std::string>& values);

// ---- output files ------------------------------------------------------------

// One output file as asked for: its path (the default name unless `given`
// with -l / -o) and whether the run writes it at all.
struct OutputRequest {
  std::string path;
  bool given = false;
  bool written = true;
};

struct OutputNames {
  std::string log;
  std::string csv;
};

// Numbered names are tried up to this number.
inline constexpr int kMaxOutputNumber = 9999;

// "<stem>-<n><extension>" for n >= 2 ("scan.log", 3 -> "scan-3.log"); the
// path itself for n <= 1.
std::string NumberedName(const std::string& path, int n);

// The paths the run writes to. A path the user gave is kept as it is. A
// default name that is already taken (by a file, a link, or the ".raw" file
// of a sealed run) is never overwritten: both default names get the first
// number n = 2, 3, ... at which every written default-named file is free,
// so that the log and its CSV keep the same number.
OutputNames ChooseOutputNames(const OutputRequest& log, const OutputRequest& csv);

// ---- what reaches ZorvaCore --------------------------------------------------

// Everything one run's scanners are told, defined here once. `ZorvaCore`
// holds one (`ZorvaCore::settings`); `MakeRunSettings` fills it from the
// options, the settled modes and the configuration file, and `initialize`
// settles the fields marked "settled by initialize". The scanners read it
// through a const reference and never change it.
struct RunSettings {
  // Files larger than this many bytes are typed but not read (config
  // "max-file-size"). Default: 4500000.
  int64_t maxSize = DEFAULT_MAX_FILE_SIZE;
  // --debug. Default: false.
  bool debug = false;
  // The scan paths (--path; "PATH:NOWALK" scans one level). Settled by
  // initialize: the APT folders in quick mode, "/" when none are given.
  // Default: empty.
  std::vector<std::string> path;
  // A file is reported when its score is above this (--min). Default: 40.
  int32_t minScore = 40;
  // --intense: no skip lists, every file type. Default: false.
  bool intense = false;
  // --printall: a Debug event per scanned file. Default: false.
  bool printAll = false;
  // LogScan is not active: log files are scanned as files only. Default: false.
  bool nologscan = false;
  // Quick mode. Default: false.
  bool quick = false;
  // Soft mode. Default: false.
  bool soft = false;
  // --allhds. Default: false.
  bool allhds = false;
  // --alldrives: network and removable file systems are scanned too.
  // Default: false.
  bool alldrives = false;
  // Log files modified more than this many days ago are skipped; 0: none.
  // Default: 0.
  int64_t lookback = 0;
  // The point before which log files are skipped (from `lookback`); the
  // zero time when none. Settled by initialize. Default: the zero time.
  std::chrono::system_clock::time_point lookbackT{};
  // Lines of one log file at most checked. Default: 1000000.
  int64_t maxLoglines = 1000000;
  // --image_file: the image of the DeepDive module. Default: empty.
  std::string imagePath;
  // --overwrite-hostname. Default: empty.
  std::string hostname;
  // Deep dive: only windows are checked, nothing is carved. Default: false.
  bool rawmode = false;
  // Deep dive: bytes of context either side of a match. Default: 20.
  int64_t stringRange = 20;
  // Deep dive: restore carved data from this score up. Default: 30.
  int64_t restoreLevel = 30;
  // Deep dive: pause between windows in milliseconds. Default: 0.
  int64_t throttle = 0;
  // Deep dive: where carved data goes (created by InitRestoreDirectory);
  // empty: nothing is restored. Default: empty.
  std::string restoreFolder;
  // --printshim. Default: false.
  bool printShim = false;
  // Event-id classes of the configuration file. Default: empty.
  std::vector<int64_t> hackerEventids;
  std::vector<std::string> hackerEventidsDesc;
  std::vector<int64_t> warningEventids;
  std::vector<std::string> warningEventidsDesc;
  std::vector<int64_t> suspiciousEventids;
  std::vector<std::string> suspiciousEventidsDesc;
  // --norescontrol: no memory watch. Default: false.
  bool norescontrol = false;
  // The memory watch ends the run below this many MiB available. Default: 30.
  uint64_t minmem = 30;
  // Housekeeping after every `filecycle`+1 entries of a scan. Default: 50.
  int64_t filecycle = 50;
  // Worker threads reading, hashing and matching file contents beside the
  // walk (settled by SettleThreads); 0: the walk's thread does everything.
  // Default: 1.
  int threads = 1;
  // --eventlog. Default: empty.
  std::vector<std::string> eventlogTargets;
  // --corvane-level: files from this score up go to the sample server.
  // Default: 60.
  int32_t corvaneLevel = 60;
  // The program path as started (first argument). Default: empty.
  std::string programPath;
  // The folder of the program: config/ and the signature base lie in it.
  // Settled by initialize from `programPath`. Default: empty.
  std::string workingDir;

  // The active modules and features, settled with the modes. Default: empty.
  ModuleSet modules;
  FeatureSet features;
  // --procmem: the process scan also reads the memory of every process but
  // the scanner's (procmem.h); never in soft mode. Default: false.
  bool procmem = false;

  bool Active(Feature f) const { return features.count(f) != 0; }
  bool Active(Module m) const { return modules.count(m) != 0; }
  bool dumpScanActive() const { return Active(Feature::DumpScan); }
  bool corvaneActive() const { return Active(Feature::Corvane); }
  bool yaraActive() const { return Active(Feature::YARA); }
  bool sigmaActive() const { return Active(Feature::Sigma); }
  bool procmemActive() const { return procmem && !soft; }
};

// Values that come straight from options (no settlement) and reach ZorvaCore.
struct CoreOptions {
  bool debug = false;
  std::vector<std::string> path;  // --path
  int32_t minScore = 40;          // --min
  bool printAll = false;
  bool allhds = false;
  bool alldrives = false;
  std::string hostname;           // --overwrite-hostname
  bool printShim = false;
  uint64_t minmem = 30;
  int64_t filecycle = 50;
  int threads = 1;                    // --threads, as given
  std::vector<std::string> eventlog;  // --eventlog
  std::string imageFile;              // --image_file
};

// Assembles the values of ZorvaCore from the settled modes, the configuration
// file, the restore folder (after InitRestoreDirectory) and the plain options.
RunSettings MakeRunSettings(const CoreOptions& opts, const ModeSettings& modes, const ZorvaConfig& config,
                            const std::string& restoreFolder);

// ---- from the parsed command line ------------------------------------------

ModeOptions ModeOptionsFrom(const ScannerOptions& o);
CoreOptions CoreOptionsFrom(const ScannerOptions& o);
SyslogSettings SyslogSettingsFrom(const ScannerOptions& o);

}  // namespace zorva::scanner
