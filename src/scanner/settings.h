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
#include "deepdive/deepdive.h"
#include "log/logger.h"
#include "log/syslog.h"
#include "log/timeline.h"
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

struct RunSettings;

// Quick lookback, lab mode, the active-module and active-feature sets and the
// image / event-log overrides, in that order, into the mode fields of `s`
// (modules, features, quick, soft, intense, norescontrol, lab, lookback,
// nologscan). Reports the lab-mode notes and every `--module` value that
// names no module.
void SettleModes(RunSettings& s, const ScannerOptions& opts, log::Logger& logger);

// Automatic soft mode: without --soft and --nosoft, a known total memory
// below SOFT_MODE_MEMORY_LIMIT reports the Notice and switches `s.soft` on.
// The sets are left alone. Returns whether it switched.
bool ApplyAutoSoftMode(RunSettings& s, const ScannerOptions& opts, std::optional<uint64_t> totalMemory,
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

// A --syslog value that gave no receiver, and why.
struct SyslogFailure {
  std::string receiver;
  std::string error;
};

// One receiver per --syslog value that parses and connects, in order; the
// others are reported and skipped (and, with `failures`, listed there so
// that the run's logger can record them once it exists).
log::SyslogServerPool BuildSyslogReceivers(const std::vector<std::string>& targets, const SyslogSettings& settings,
                                           log::Logger& logger, std::vector<SyslogFailure>* failures = nullptr);
// The same with explicit parser and factory.
log::SyslogServerPool BuildSyslogReceivers(const std::vector<std::string>& targets, const SyslogSettings& settings,
                                           log::Logger& logger, const SyslogTargetParser& parse,
                                           const SyslogServerFactory& create,
                                           std::vector<SyslogFailure>* failures = nullptr);

// ---- restore directory -----------------------------------------------------

// Creates `dir` and its missing parents (0700). Returns `dir`, or "" after
// reporting the failure. An empty `dir` gives "" and does nothing.
std::string InitRestoreDirectory(const std::string& dir, log::Logger& logger);

// ---- configuration file ----------------------------------------------------

struct EventIdClass {
  std::vector<int64_t> ids;
  std::vector<std::string> descriptions;

  bool operator==(const EventIdClass&) const = default;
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

// A --timeline-format value that names no format: the error line (the run
// ends with status 2). Empty otherwise.
std::string TimelineFormatError(const std::string& value);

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

// Everything one run's scanners are told, each setting defined here once with
// its default. `ZorvaCore` holds one (`ZorvaCore::settings`); `MakeRunSettings`
// fills it once from the parsed options, the configuration file and the
// restore folder, `SettleThreads` settles `threads`, and `initialize` settles
// the fields marked "settled by initialize". The scanners read it through a
// const reference and never change it.
//
// A default here is what a run gets when the option is not given; an option
// that feeds a field declares the same default (the settings test holds the
// two together).
//
// Adding a module's options: give the module a block of its own at the end
// ("Options of further modules" below), one field per option with its
// "Default:" line, or a struct of the module's own (as `deepDive`) when the
// module's header defines its settings; fill the block in `MakeRunSettings`
// (settings.cpp) and add the option to the expected struct of the settings
// test.
struct RunSettings {
  // ---- what the run does (settled with the modes) ----

  // The active modules and features. Default: empty.
  ModuleSet modules;
  FeatureSet features;
  // --quick: the APT folders only, a lookback of 3 days. Default: false.
  bool quick = false;
  // --soft, or automatically on small hosts. Default: false.
  bool soft = false;
  // --intense (or lab mode): no skip lists, every file type. Default: false.
  bool intense = false;
  // --norescontrol (or lab mode): no memory watch. Default: false.
  bool norescontrol = false;
  // Lab mode (--fsonly). Default: false.
  bool lab = false;
  // LogScan is not active: log files are scanned as files only.
  // Default: false.
  bool nologscan = false;

  // ---- file system scan ----

  // The scan paths (--path; "PATH:NOWALK" scans one level). Settled by
  // initialize: the APT folders in quick mode, "/" when none are given.
  // Default: empty.
  std::vector<std::string> path;
  // Files larger than this many bytes are typed but not read (configuration
  // file, max_file_size_to_check). Default: 4500000.
  int64_t maxSize = DEFAULT_MAX_FILE_SIZE;
  // A file is reported when its score is above this (--min). Default: 40.
  int32_t minScore = 40;
  // --printall: a Debug event per scanned file. Default: false.
  bool printAll = false;
  // --allhds. Default: false.
  bool allhds = false;
  // --alldrives: network and removable file systems are scanned too.
  // Default: false.
  bool alldrives = false;
  // Worker threads reading, hashing and matching file contents beside the
  // walk (settled by SettleThreads from --threads); 0: the walk's thread does
  // everything. Default: 1.
  int threads = 1;

  // ---- log file scan ----

  // Log files modified more than this many days ago are skipped (--lookback;
  // 3 in quick mode when not given); 0: none. Default: 0.
  int64_t lookback = 0;
  // The point before which log files are skipped (from `lookback`); the
  // zero time when none. Settled by initialize. Default: the zero time.
  std::chrono::system_clock::time_point lookbackT{};
  // Lines of one log file at most checked. Default: 1000000.
  int64_t maxLoglines = 1000000;
  // The pre-filters of the line checks (the file-name IOC sets, the keyword
  // search ahead, the Sigma literals); --noprefilter (hidden) turns them off
  // so that every line goes through every check, for comparisons. The
  // findings are the same either way. Default: true.
  bool prefilters = true;

  // ---- deep dive ----

  // --image_file: the image of the DeepDive module. Default: empty.
  std::string imagePath;
  // The deep dive's own settings (deepdive.h). `deepDive.restoreFolder` is
  // --restore_directory once InitRestoreDirectory made it (empty when that
  // failed); `hostname` and `debug` of the run are added when a deep dive
  // starts. Default: the deep dive's defaults.
  deepdive::Settings deepDive;

  // ---- reporting ----

  // --debug. Default: false.
  bool debug = false;
  // --overwrite-hostname. Default: empty.
  std::string hostname;
  // --printshim. Default: false.
  bool printShim = false;
  // --corvane-level: files from this score up go to the sample server.
  // Default: 60.
  int32_t corvaneLevel = 60;

  // ---- resource control ----

  // The memory watch ends the run below this many MiB available (--minmem;
  // a negative value means no floor, 0). Default: 30.
  uint64_t minmem = 30;
  // Housekeeping after every `filecycle`+1 entries of a scan (--filecycle).
  // Default: 50.
  int64_t filecycle = 50;

  // ---- event logs ----

  // --eventlog. Default: empty.
  std::vector<std::string> eventlogTargets;
  // The event-id classes of the configuration file. Default: empty.
  EventIdClass hackerEvents;
  EventIdClass warningEvents;
  EventIdClass suspiciousEvents;

  // ---- the program ----

  // The program path as started (first argument). Default: empty.
  std::string programPath;
  // The folder of the program: config/ and the signature base lie in it.
  // Settled by initialize from `programPath`. Default: empty.
  std::string workingDir;

  // ---- Options of further modules ----
  // One block per module, headed by the module's name, in the order the
  // modules were added.

  // ---- process scan ----

  // --procmem: the process scan also reads the memory of every process but
  // the scanner's (procmem.h); never in soft mode. Default: false.
  bool procmem = false;

  // ---- autoruns and at jobs ----

  // --root: the system root whose autostart locations the Autoruns and
  // AtJobs modules read (mounted system roots among `path` are read too).
  // Default: "/".
  std::string root = "/";

  // ---- time line ----

  // --timeline: the file the findings' time line is written to; empty: no
  // time line. Default: empty.
  std::string timeline;
  // --timeline-format: bodyfile, csv or jsonl. Default: bodyfile.
  log::TimelineFormat timelineFormat = log::TimelineFormat::Bodyfile;

  bool Active(Feature f) const { return features.count(f) != 0; }
  bool Active(Module m) const { return modules.count(m) != 0; }
  bool dumpScanActive() const { return Active(Feature::DumpScan); }
  bool corvaneActive() const { return Active(Feature::Corvane); }
  bool yaraActive() const { return Active(Feature::YARA); }
  bool sigmaActive() const { return Active(Feature::Sigma); }
  bool procmemActive() const { return procmem && !soft; }

  bool operator==(const RunSettings&) const = default;
};

// The run settings from the parsed options, the configuration file and the
// restore folder (after InitRestoreDirectory), in this order: the modes
// (SettleModes, then ApplyAutoSoftMode with `totalMemory`), the values
// straight from options, the configuration file. Events as those steps
// report them. `threads` keeps its default (SettleThreads settles it later,
// after the scan information); the fields settled by initialize keep theirs.
RunSettings MakeRunSettings(const ScannerOptions& opts, const ZorvaConfig& config, const std::string& restoreFolder,
                            std::optional<uint64_t> totalMemory, log::Logger& logger);

// ---- from the parsed command line ------------------------------------------

SyslogSettings SyslogSettingsFrom(const ScannerOptions& o);

}  // namespace zorva::scanner
