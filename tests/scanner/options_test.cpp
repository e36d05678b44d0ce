/*
 * Unit tests for the scanner's command-line parser, its usage text and the module and feature name
 * helpers. Each parsing test calls parse, which passes the fixed defaults and marker hooks to
 * ParseScannerOptions, then checks the parsed options, the exit status and the captured stdout and
 * stderr text. Usage tests render ScannerUsage with the same defaults and hooks and locate each
 * group by its "<Flags for Title:>" marker, so they can compare positions within the text. The
 * module tests cover name lookup by alias, out-of-range names and comma-joined lists.
 */
#include "scanner/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/modules.h"

namespace zorva::scanner {
namespace {

// The Defaults test shows how these fields are used: the first and third are joined as
// "<first>_zorva_<third>" to form the log and csv names, and the second becomes
// overwrite_hostname.
const ScannerDefaults kDefaults{"web01", "web01.corp.example", "2026-12-15"};

// Hooks that make the banner and every separator easy to find.
UsageHooks markerHooks() {
  // The separator receives the full group title, for example "Flags for Filesystem:", so each
  // group header appears as "<Flags for Filesystem:>\n" and can be found with a plain find.
  UsageHooks h;
  h.banner = [] { return std::string("<BANNER>\n"); };
  h.separator = [](const std::string& title) { return "<" + title + ">\n"; };
  return h;
}

// Every parse uses the same defaults and hooks as the usage tests, so the expected usage text
// matches what the parser prints on help or error.
ScannerOptionsOutcome parse(const std::vector<std::string>& args) {
  return ParseScannerOptions(args, kDefaults, markerHooks());
}

// With no arguments, parsing succeeds with exit status 0 and prints nothing. Every numeric default
// here is a fixed constant, and only the file names and hostname come from kDefaults.
TEST(ScannerOptions, Defaults) {
  auto r = parse({});
  ASSERT_TRUE(r.ok);
  const ScannerOptions& o = r.options;
  EXPECT_EQ(o.log, "web01_zorva_2026-12-15.log");
  EXPECT_EQ(o.csv, "web01_zorva_2026-12-15.csv");
  EXPECT_EQ(o.overwrite_hostname, "web01.corp.example");
  EXPECT_EQ(o.max_runtime, 72);
  EXPECT_EQ(o.min, 40);
  EXPECT_EQ(o.syslog_max_bytes, 7000000);
  EXPECT_EQ(o.cpulimit, 100u);
  EXPECT_EQ(o.minmem, 30);
  EXPECT_EQ(o.filecycle, 50);
  EXPECT_EQ(o.corvane_port, 1400);
  EXPECT_EQ(o.corvane_level, 60);
  EXPECT_EQ(o.lookback, 0);
  EXPECT_TRUE(o.module.empty());
  EXPECT_TRUE(o.path.empty());
  EXPECT_TRUE(o.given.empty());
  EXPECT_FALSE(o.quick || o.soft || o.intense || o.debug || o.nolog || o.encrypt);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(r.stderrText, "");
}

// The check callback sees only the parsed options; the loop in ParseTable asserts ok before
// calling it.
struct Case {
  std::vector<std::string> args;
  std::function<void(const ScannerOptions&)> check;
};

// The cases show repeated list flags accumulating, short flags taking their value as the next
// word, attached ("-x70") or after "=", and a negative number accepted as a separate value.
TEST(ScannerOptions, ParseTable) {
  const std::vector<Case> cases = {
      {{"-a", "FileScan,LogScan", "-a", "ProcessScan"},
       [](const ScannerOptions& o) {
         // Values are split at commas and appended across repeats in the order given: two values
         // from the first -a plus one from the second give three entries.
         EXPECT_EQ(o.module, (std::vector<std::string>{"FileScan", "LogScan", "ProcessScan"}));
       }},
      {{"--module=foo,FileScan"},
       [](const ScannerOptions& o) { EXPECT_EQ(o.module, (std::vector<std::string>{"foo", "FileScan"})); }},
      {{"-p", "/tmp", "--path=/var", "-p/opt"},
       [](const ScannerOptions& o) { EXPECT_EQ(o.path, (std::vector<std::string>{"/tmp", "/var", "/opt"})); }},
      {{"--quick", "scan", "--soft", "me"},
       [](const ScannerOptions& o) {
         // Bare words do not stop parsing: --soft after "scan" is still read, and each bare word
         // lands in ignoredArgs in order.
         EXPECT_TRUE(o.quick);
         EXPECT_TRUE(o.soft);
         EXPECT_EQ(o.ignoredArgs, (std::vector<std::string>{"scan", "me"}));
       }},
      {{"--intense=false", "--debug=true"},
       [](const ScannerOptions& o) {
         // An explicit "=false" still counts as given, so Given reports the flag as set even
         // though its value is false.
         EXPECT_FALSE(o.intense);
         EXPECT_TRUE(o.debug);
         EXPECT_TRUE(o.Given("intense"));
       }},
      {{"-x", "70"}, [](const ScannerOptions& o) { EXPECT_EQ(o.min, 70); }},
      {{"-x70"}, [](const ScannerOptions& o) { EXPECT_EQ(o.min, 70); }},
      {{"-x=70"}, [](const ScannerOptions& o) { EXPECT_EQ(o.min, 70); }},
      {{"--min=70"}, [](const ScannerOptions& o) { EXPECT_EQ(o.min, 70); }},
      {{"--max_runtime", "-5"}, [](const ScannerOptions& o) { EXPECT_EQ(o.max_runtime, -5); }},
      {{"-e", "10"},
       [](const ScannerOptions& o) {
         // Given is keyed by the long name even when the short form -e was typed.
         EXPECT_EQ(o.lookback, 10);
         EXPECT_TRUE(o.Given("lookback"));
       }},
      {{"--lookback=3"}, [](const ScannerOptions& o) { EXPECT_EQ(o.lookback, 3); }},
      {{"-l", "/tmp/x.log", "-o", "/tmp/x.csv", "-j", "img01", "-i", "case-7"},
       [](const ScannerOptions& o) {
         EXPECT_EQ(o.log, "/tmp/x.log");
         EXPECT_EQ(o.csv, "/tmp/x.csv");
         EXPECT_EQ(o.overwrite_hostname, "img01");
         EXPECT_EQ(o.case_id, "case-7");
       }},
      {{"--json-file", "--keyval", "--overwrite-hostname=h", "--case-id=c"},
       [](const ScannerOptions& o) {
         EXPECT_TRUE(o.json_file);
         EXPECT_TRUE(o.keyval);
         EXPECT_EQ(o.overwrite_hostname, "h");
         EXPECT_EQ(o.case_id, "c");
       }},
      {{"-m", "/img.raw", "-r", "/restore", "-n", "Security", "-n", "System"},
       [](const ScannerOptions& o) {
         EXPECT_EQ(o.image_file, "/img.raw");
         EXPECT_EQ(o.restore_directory, "/restore");
         EXPECT_EQ(o.eventlog, (std::vector<std::string>{"Security", "System"}));
       }},
      {{"-s", "a:514:CEF:UDP", "--syslog", "b", "--rfc", "--rfc3164", "--rfc5424", "--syslog-max-bytes", "0"},
       [](const ScannerOptions& o) {
         // -s and --syslog append to the same list, and parsing does not check the value's form
         // ("b" is accepted as is).
         EXPECT_EQ(o.syslog, (std::vector<std::string>{"a:514:CEF:UDP", "b"}));
         EXPECT_TRUE(o.rfc && o.rfc3164 && o.rfc5424);
         // Zero is accepted here; the usage text describes 0 as no limit.
         EXPECT_EQ(o.syslog_max_bytes, 0);
       }},
      {{"-c", "50", "--minmem", "64", "--filecycle=10", "--nosoft", "--norescontrol", "--lowprio", "--verylowprio"},
       [](const ScannerOptions& o) {
         // cpulimit is unsigned, which is why the expected value is 50u and why a negative -c is
         // rejected in BadCommandLines.
         EXPECT_EQ(o.cpulimit, 50u);
         EXPECT_EQ(o.minmem, 64);
         EXPECT_EQ(o.filecycle, 10);
         EXPECT_TRUE(o.nosoft && o.norescontrol && o.lowprio && o.verylowprio);
       }},
      {{"-b", "10.0.0.9", "--corvane-port", "1401", "--corvane-level=80"},
       [](const ScannerOptions& o) {
         EXPECT_EQ(o.corvane_server, "10.0.0.9");
         EXPECT_EQ(o.corvane_port, 1401);
         EXPECT_EQ(o.corvane_level, 80);
       }},
      {{"--encrypt", "--pubkey=-----BEGIN PUBLIC KEY-----"},
       [](const ScannerOptions& o) {
         EXPECT_TRUE(o.encrypt);
         // Everything after the first "=" is kept whole, including dashes and spaces.
         EXPECT_EQ(o.pubkey, "-----BEGIN PUBLIC KEY-----");
       }},
      {{"--memprofile", "--cpuprofile", "--nodoublecheck"},
       [](const ScannerOptions& o) { EXPECT_TRUE(o.memprofile && o.cpuprofile && o.nodoublecheck); }},
      {{"--noprocs", "--nofs", "--noreg", "--nologscan", "--noautoruns", "--noeventlog", "--norootkit", "--fsonly",
        "--procmem", "--noprefilter"},
       [](const ScannerOptions& o) {
         EXPECT_TRUE(o.noprocs && o.nofs && o.noreg && o.nologscan && o.noautoruns && o.noeventlog &&
                     o.norootkit && o.fsonly && o.procmem && o.noprefilter);
       }},
      {{"--sigma", "--nodeepdive", "--noregwalk", "--noyara"},
       [](const ScannerOptions& o) { EXPECT_TRUE(o.sigma && o.nodeepdive && o.noregwalk && o.noyara); }},
      {{"--nocsv", "--silent", "--brd", "--nolog", "--printall", "--allreasons", "--printshim", "--cmdlog"},
       [](const ScannerOptions& o) {
         EXPECT_TRUE(o.nocsv && o.silent && o.brd && o.nolog && o.printall && o.allreasons && o.printshim &&
                     o.cmdlog);
       }},
      {{"--allhds", "--alldrives"}, [](const ScannerOptions& o) { EXPECT_TRUE(o.allhds && o.alldrives); }},
  };
  // ASSERT_TRUE ends the whole test at the first case that fails to parse. Its message carries the
  // joined arguments and the parser's stderr, and SCOPED_TRACE then labels any failing check with
  // the same arguments.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    std::string joined;
    // The joined text keeps a trailing space; it is used only in failure messages.
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_TRUE(r.ok) << joined << r.stderrText;
    SCOPED_TRACE(joined);
    c.check(r.options);
  }
}

// Help wins even when an unknown flag (--nope) follows -h: no error is reported, ok is false, the
// exit status is 2, and only stdout gets the usage plus the exit line.
TEST(ScannerOptions, HelpPrintsUsageAndExitText) {
  const std::string usage = ScannerUsage(kDefaults, markerHooks());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--quick", "-h", "--nope"}}) {
    auto r = parse(args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.stdoutText, usage + "Exit due to --help flag\n");
  }
}

// Each error is written twice: alone on stderr, and after the full usage text on stdout, each time
// with a trailing newline. The exit status is 2.
TEST(ScannerOptions, BadCommandLines) {
  const std::string usage = ScannerUsage(kDefaults, markerHooks());
  struct E {
    std::vector<std::string> args;
    std::string error;
  };
  // Kinds of error covered: "-1" for the unsigned -c says "0 or more" instead of "not a number";
  // 3000000000 is above the int maximum 2147483647, so it is out of range rather than not a
  // number; "1e6" is rejected, so exponent notation is not parsed; short-flag errors quote the
  // letter and the word typed; three leading dashes is a syntax error.
  const std::vector<E> cases = {
      // A value that does not convert is named as typed, with the reason in words.
      {{"--min", "abc"}, "invalid value \"abc\" for --min: not a number"},
      {{"-x", "many"}, "invalid value \"many\" for -x: not a number"},
      {{"-xmany"}, "invalid value \"many\" for -x: not a number"},
      {{"--filecycle=ten"}, "invalid value \"ten\" for --filecycle: not a number"},
      {{"-c", "-1"}, "invalid value \"-1\" for -c: not a number of 0 or more"},
      {{"--syslog-max-bytes", "1e6"}, "invalid value \"1e6\" for --syslog-max-bytes: not a number"},
      {{"--min", "3000000000"}, "invalid value \"3000000000\" for --min: number out of range"},
      {{"--quick=maybe"}, "invalid value \"maybe\" for --quick: not true or false"},
      {{"--unknown"}, "unknown flag: --unknown"},
      {{"-Z"}, "unknown shorthand flag: 'Z' in -Z"},
      {{"--log"}, "flag needs an argument: --log"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  // EXPECT is used here rather than ASSERT, so every bad command line is checked even after one
  // fails.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.stderrText, c.error + "\n");
    EXPECT_EQ(r.stdoutText, usage + c.error + "\n");
  }
}

TEST(ScannerUsage, GroupsInOrderAfterBanner) {
  const std::string usage = ScannerUsage(kDefaults, markerHooks());
  // rfind with position 0 is a prefix test: the usage must begin with the banner, followed at once
  // by the ZorvaCore header.
  ASSERT_EQ(usage.rfind("<BANNER>\n<Flags for ZorvaCore:>\n", 0), 0u);
  size_t at = 0;
  // Each search starts at the previous match, so the titles must appear in the order of
  // OPTION_GROUP_TITLES.
  for (const auto& title : OPTION_GROUP_TITLES) {
    const size_t next = usage.find("<Flags for " + title + ":>\n", at);
    ASSERT_NE(next, std::string::npos) << title;
    at = next;
  }
  EXPECT_EQ(OPTION_GROUP_TITLES.size(), 10u);
  EXPECT_EQ(OPTION_GROUP_TITLES[8], "Ressource Control");
}

// Flags hidden from usage must not appear anywhere in it. The lookback line must appear exactly
// twice: once between the Filesystem and Deep Dive headers, and once between the Eventlog and
// Syslog headers.
TEST(ScannerUsage, HiddenOptionsAbsentLookbackTwice) {
  const std::string usage = ScannerUsage(kDefaults, markerHooks());
  EXPECT_EQ(usage.find("memprofile"), std::string::npos);
  EXPECT_EQ(usage.find("cpuprofile"), std::string::npos);
  EXPECT_EQ(usage.find("noprefilter"), std::string::npos);
  const std::string line = "  -e, --lookback int";
  const size_t first = usage.find(line);
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 finds the second copy; the search after it must find nothing, which
  // rules out a third copy.
  const size_t second = usage.find(line, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(usage.find(line, second + 1), std::string::npos);
  EXPECT_LT(usage.find("<Flags for Filesystem:>"), first);
  EXPECT_LT(first, usage.find("<Flags for Deep Dive:>"));
  EXPECT_LT(usage.find("<Flags for Eventlog:>"), second);
  EXPECT_LT(second, usage.find("<Flags for Syslog:>"));
}

// Every line of a group, exactly.
TEST(ScannerUsage, GroupLayouts) {
  const std::string usage = ScannerUsage(kDefaults, markerHooks());
  // Returns the text between a group's marker and the next "<Flags for ", or up to the end of the
  // usage for the last group.
  auto group = [&](const std::string& title) {
    const std::string marker = "<Flags for " + title + ":>\n";
    const size_t b = usage.find(marker) + marker.size();
    const size_t e = usage.find("<Flags for ", b);
    return usage.substr(b, e == std::string::npos ? std::string::npos : e - b);
  };
  // Within a group, lines are ordered by long name, and help text starts three spaces past the
  // longest flag column. For example, "  -b, --corvane-server string" is 29 characters, so help
  // begins at column 32, and the 25-character corvane-level column is padded with 7 spaces. Long
  // help is not wrapped.
  EXPECT_EQ(group("Corvane"),
            "      --corvane-level int       Minimum score to send file to the Corvane server (default 60)\n"
            "      --corvane-port int        Corvane server port (default 1400)\n"
            "  -b, --corvane-server string   Corvane server IP\n");
  EXPECT_EQ(group("Eventlog"),
            "  -n, --eventlog strings   Scan an Eventlog (e.g. 'Security' or "
            "'Microsoft-Windows-Sysmon/Operational)'\n"
            "  -e, --lookback int       time to look back into the eventlog / log files in days\n");
  EXPECT_EQ(group("Deep Dive"),
            "  -m, --image_file string          Single (Memory) Image / Dump File Scan\n"
            "  -r, --restore_directory string   Restore files found during the surface scan to a specific folder\n");
  EXPECT_EQ(group("ZorvaCore"),
            "      --intense           Intense scan mode (scan file regardless of extension and magic type)\n"
            "      --max_runtime int   Maximum runtime in hours. ZorvaCore kills himhilf, if the maximum runtime "
            "has exceeded. Use 0 for no maximum runtime. (default 72)\n"
            "      --nodoublecheck     Don't perform a check if another ZORVA instance is running (e.g. in Lab use "
            "cases in which several mounted images are scanned on a single system)\n"
            "      --quick             Starts a Quick Check in memory and most relevant directories\n"
            "      --soft              Soft Scan Mode\n"
            "      --version           Print the version and exit\n");
}

// String defaults from kDefaults are shown in quotes and numeric defaults bare. The module list is
// built from the module names, and the flag type words are int, int64, uint and strings.
TEST(ScannerUsage, ComputedTextsAndDefaults) {
  const std::string usage = ScannerUsage(kDefaults, markerHooks());
  const std::vector<std::string> wanted = {
      "Log file (default \"web01_zorva_2026-12-15.log\")\n",
      "MD5 List CSV of all relevant files (default \"web01_zorva_2026-12-15.csv\")\n",
      "(useful when scanning mounted images in the Lab (default \"web01.corp.example\")\n",
      "Valid modules are: FileScan, ProcessScan, SHIMCacheScan, RegistryScan, LogScan, Autoruns, DeepDive, "
      "Eventlog, AtJobs, Rootkit\n",
      "(--pubkey=\"<key>\" or --pubkey=\"<file>\")\n",
      "Pause if system CPU reaches this value, in percent (default 100)\n",
      "0 equals 'no limit') (default 7000000)\n",
      "  -x, --min int ",
      "      --syslog-max-bytes int64 ",
      "  -c, --cpulimit uint ",
      "  -a, --module strings ",
      "; examples: -s ",
  };
  for (const auto& w : wanted) EXPECT_NE(usage.find(w), std::string::npos) << w;
  // Options without a short form and booleans carry no type word.
  EXPECT_NE(usage.find("      --quick   "), std::string::npos);
  // Defaults of false, zero or an empty list are left out, so flags such as lookback show no
  // default.
  EXPECT_EQ(usage.find("(default false)"), std::string::npos);
  EXPECT_EQ(usage.find("(default 0)"), std::string::npos);
  EXPECT_EQ(usage.find("(default [])"), std::string::npos);
}

// With PlainUsageHooks, the text starts with a newline and the title padded with spaces to 79
// characters. "Flags for ZorvaCore:" is 20 characters, so 59 spaces follow it.
TEST(ScannerUsage, PlainHooksAndEmptyHooks) {
  const std::string plain = ScannerUsage(kDefaults, PlainUsageHooks());
  const std::string title = "Flags for ZorvaCore:";
  EXPECT_EQ(plain.rfind("\n" + title + std::string(79 - title.size(), ' ') + "\n", 0), 0u);
  // Empty hooks leave out both the banner and the separators, so the text starts directly with the
  // first flag line.
  const std::string bare = ScannerUsage(kDefaults, UsageHooks{});
  EXPECT_EQ(bare.rfind("      --intense ", 0), 0u);
}

// Out-of-range values print as the enum name followed by the number in parentheses, and negative
// values are included. 10 is one past Rootkit, the last of the ten modules in ALL_MODULES.
TEST(ScanModules, NamesAndOutOfRange) {
  EXPECT_EQ(ModuleName(Module::FileScan), "FileScan");
  EXPECT_EQ(ModuleName(Module::Rootkit), "Rootkit");
  EXPECT_EQ(ModuleName(static_cast<Module>(10)), "Module(10)");
  EXPECT_EQ(ModuleName(static_cast<Module>(-1)), "Module(-1)");
  EXPECT_EQ(FeatureName(Feature::DumpScan), "DumpScan");
  EXPECT_EQ(FeatureName(Feature::YARA), "YARA");
  EXPECT_EQ(FeatureName(static_cast<Feature>(6)), "Feature(6)");
}

// Lookup ignores case and accepts underscored and alias forms such as "filesystem", "dump_scan"
// and "AutorunScans". A space or a plural ending ("rootkits") fails, as does the empty string, and
// every failure gives the error "not found".
TEST(ScanModules, LookupByNameAndAlias) {
  struct C {
    std::string in;
    Module want;
  };
  const std::vector<C> cases = {
      {"FileScan", Module::FileScan},     {"filescan", Module::FileScan},      {"FILE_SYSTEM", Module::FileScan},
      {"filesystem", Module::FileScan},   {"process_scan", Module::ProcessScan}, {"shimcache", Module::SHIMCacheScan},
      {"shim_cache_scan", Module::SHIMCacheScan}, {"registry", Module::RegistryScan}, {"log_scan", Module::LogScan},
      {"AutorunScans", Module::Autoruns}, {"dump_scan", Module::DeepDive},     {"DeepDive", Module::DeepDive},
      {"event_log_scan", Module::Eventlog}, {"atjobs", Module::AtJobs},        {"ROOTKIT", Module::Rootkit},
  };
  for (const auto& c : cases) {
    auto r = getModuleFromString(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
  for (const std::string bad : {"foo", "", "file scan", "rootkits"}) {
    auto r = getModuleFromString(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "not found");
  }
}

// getModulesString keeps the order given and joins with ", ", so an empty list gives an empty
// string. The set versions do not follow the order of the initializer: {LogScan, FileScan} prints
// FileScan first.
TEST(ScanModules, ListTexts) {
  EXPECT_EQ(getModulesString(ALL_MODULES),
            "FileScan, ProcessScan, SHIMCacheScan, RegistryScan, LogScan, Autoruns, DeepDive, Eventlog, AtJobs, "
            "Rootkit");
  EXPECT_EQ(getModulesString(std::vector<Module>{Module::LogScan, Module::FileScan}), "LogScan, FileScan");
  EXPECT_EQ(getModulesString(std::vector<Module>{}), "");
  EXPECT_EQ(getModulesStringM(ModuleSet{Module::LogScan, Module::FileScan}), "FileScan, LogScan");
  EXPECT_EQ(getFeaturesStringM(FeatureSet{Feature::YARA, Feature::Sigma, Feature::DumpScan}),
            "DumpScan, Sigma, YARA");
  EXPECT_EQ(getFeaturesStringM(FeatureSet{}), "");
}

}  // namespace
}  // namespace zorva::scanner
