// The scanner's command line: every option in its ten groups, parsing into
// `ScannerOptions`, and the usage listing.
//
// `ParseScannerOptions` is pure: it prints nothing and ends nothing. It
// returns either the parsed options or what the program has to write to
// standard output and standard error before it ends with status 2 (help
// requested, unknown option, missing or unconvertible value). The banner
// and the separator bars of the usage listing come from callbacks so that
// the console decoration of the log module plugs in without this module
// depending on the logger.
//
// Ownership: results are plain values. Thread safety: no shared state; call
// from any thread. Failures: a bad command line is an `exit` outcome, never
// an error value; nothing else fails.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/flags.h"

namespace zorva::scanner {

// Title of an option group.
using flagType = std::string;

// The group titles in their fixed order.
extern const std::vector<flagType> OPTION_GROUP_TITLES;

// Defaults that depend on the host and the start time, computed before
// parsing.
struct ScannerDefaults {
  std::string hostname;  // short host name: default log and CSV file names
  std::string fqdn;      // fully qualified host name: default --overwrite-hostname
  std::string date;      // local date at start, YYYY-MM-DD
};

// Every option, named after its long form ('-' written as '_').
struct ScannerOptions {
  // ZorvaCore
  bool quick = false;
  bool soft = false;
  bool intense = false;
  int max_runtime = 72;
  bool nodoublecheck = false;
  bool memprofile = false;
  bool cpuprofile = false;
  bool version = false;
  // Active Modules
  std::vector<std::string> module;
  bool noprocs = false;
  bool nofs = false;
  bool noreg = false;
  bool nologscan = false;
  bool noprefilter = false;
  bool noautoruns = false;
  bool noeventlog = false;
  bool norootkit = false;
  bool fsonly = false;
  bool procmem = false;
  // Active Features
  bool sigma = false;
  bool nodeepdive = false;
  bool noregwalk = false;
  bool noyara = false;
  // Output
  std::string log;
  std::string csv;
  bool nocsv = false;
  bool debug = false;
  bool silent = false;
  bool brd = false;
  bool nolog = false;
  int min = 40;
  bool printall = false;
  bool json_file = false;
  bool allreasons = false;
  bool printshim = false;
  std::string overwrite_hostname;
  std::string case_id;
  bool keyval = false;
  bool cmdlog = false;
  bool encrypt = false;
  std::string pubkey;
  bool findings_status = false;
  std::string timeline;
  std::string timeline_format = "bodyfile";
  // Filesystem
  std::vector<std::string> path;
  std::string root = "/";  // --root
  bool allhds = false;
  bool alldrives = false;
  int lookback = 0;  // shared with the Eventlog group
  // Deep Dive
  std::string image_file;
  std::string restore_directory;
  // Eventlog
  std::vector<std::string> eventlog;
  // Syslog
  std::vector<std::string> syslog;
  bool rfc3164 = false;
  bool rfc5424 = false;
  bool rfc = false;
  int64_t syslog_max_bytes = 7000000;
  // Ressource Control
  unsigned cpulimit = 100;
  int threads = 1;
  bool nosoft = false;
  bool norescontrol = false;
  int minmem = 30;
  int filecycle = 50;
  bool lowprio = false;
  bool verylowprio = false;
  // Corvane
  std::string corvane_server;
  int corvane_port = 1400;
  int corvane_level = 60;

  // Long names of the options given on the command line.
  std::set<std::string> given;
  // Arguments that were not options (ignored by the scanner).
  std::vector<std::string> ignoredArgs;

  bool Given(const std::string& longName) const { return given.count(longName) != 0; }
};

// Console decoration for the usage listing: the start banner and one
// separator bar for a title. Empty callbacks print nothing.
struct UsageHooks {
  std::function<std::string()> banner;
  std::function<std::string(const std::string& title)> separator;
};

// Undecorated hooks: no banner; a separator is an empty line and the title
// padded to 79 columns.
UsageHooks PlainUsageHooks();

struct ScannerOptionsOutcome {
  // False: the program writes `stdoutText` and `stderrText` and ends with
  // `exitStatus` (2). True: `options` holds the parsed command line.
  bool ok = false;
  ScannerOptions options;
  int exitStatus = 0;
  std::string stdoutText;
  std::string stderrText;
};

// The text that asks for help ("Exit due to --help flag").
extern const char* const HELP_EXIT_TEXT;

// Parses the program arguments after the program name.
//  --help / -h:   stdout = usage + "Exit due to --help flag\n"; stderr empty.
//  bad option:    stderr = error + "\n"; stdout = usage + error + "\n".
// Both end with status 2.
ScannerOptionsOutcome ParseScannerOptions(const std::vector<std::string>& args, const ScannerDefaults& defaults,
                                          const UsageHooks& hooks);

// The usage listing: the banner, then for every group its separator
// ("Flags for <title>:") and its option lines.
std::string ScannerUsage(const ScannerDefaults& defaults, const UsageHooks& hooks);

// The option groups bound to one ScannerOptions (which must outlive it),
// and their merge `all` used for parsing. Exposed so that the program can
// ask which options were given (`all.Changed`).
struct ScannerFlagSets {
  std::vector<flags::FlagSet> groups;  // in OPTION_GROUP_TITLES order
  flags::FlagSet all{"All"};
};
void DefineScannerFlags(ScannerFlagSets& sets, ScannerOptions& options, const ScannerDefaults& defaults);

}  // namespace zorva::scanner
