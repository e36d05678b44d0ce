/*
 * Declares every scanner option in ten groups, each bound to fields of one ScannerOptions, merges
 * the groups into a single set for parsing, and builds the usage listing from the groups.
 * DefineScannerFlags is the only place that binds flags. ParseScannerOptions and ScannerUsage each
 * build fresh groups through it, so no flag state is shared between calls. Parsing fills the
 * options in place and records which long names were given. On help or error it instead returns
 * the text to print and status 2.
 */
#include "scanner/options.h"

#include <fmt/format.h>

#include "scanner/modules.h"

namespace zorva::scanner {

// Group titles in the order DefineScannerFlags fills groups[0] to groups[9]; adding or moving a
// title changes which define function a group receives, and the usage text lists groups in this
// order.
const std::vector<flagType> OPTION_GROUP_TITLES = {
    "ZorvaCore", "Active Modules", "Active Features", "Output",            "Filesystem",
    "Deep Dive", "Eventlog",       "Syslog",          "Ressource Control", "Corvane",
};

// Set as the merged set's help text; on --help it follows the usage listing on stdout.
const char* const HELP_EXIT_TEXT = "Exit due to --help flag";

namespace {

constexpr const char* kProduct = "ZorvaCore";

// Help text of --syslog, showing the accepted layout of server, port, syslog type and socket type,
// with examples.
std::string syslogHelp() {
  return "Syslog server, target port, syslog type(DEFAULT/CEF/JSON/SYSLOGJSON/SYSLOGKV), socket type "
         "(UDP/TCP/TCPTLS); examples: "
         "-s syslog1.example.org, -s syslog2.example.org:514:CEF:UDP, -s syslog3.example.org:4514:DEFAULT:TCP, "
         "-s syslog4.example.org:514:JSON:TCPTLS";
}

// Each default passed here repeats the initialiser of the same field in ScannerOptions, such as 72
// for max_runtime.
void defineZorvaCore(flags::FlagSet& fs, ScannerOptions& o) {
  fs.BoolVarP(&o.quick, "quick", "", false, "Starts a Quick Check in memory and most relevant directories");
  fs.BoolVarP(&o.soft, "soft", "", false, "Soft Scan Mode");
  fs.BoolVarP(&o.intense, "intense", "", false,
              "Intense scan mode (scan file regardless of extension and magic type)");
  fs.IntVarP(&o.max_runtime, "max_runtime", "", 72,
             fmt::format("Maximum runtime in hours. {} kills himhilf, if the maximum runtime has exceeded. Use 0 "
                         "for no maximum runtime.",
                         kProduct));
  fs.BoolVarP(&o.nodoublecheck, "nodoublecheck", "", false,
              "Don't perform a check if another ZORVA instance is running (e.g. in Lab use cases in which several "
              "mounted images are scanned on a single system)");
  fs.BoolVarP(&o.memprofile, "memprofile", "", false, "Create Memory Profile");
  fs.BoolVarP(&o.cpuprofile, "cpuprofile", "", false, "Create CPU Profile (not available if --memprofile is set)");
  fs.BoolVarP(&o.version, "version", "", false, "Print the version and exit");
  (void)fs.MarkHidden("memprofile");
  (void)fs.MarkHidden("cpuprofile");
}

void defineModules(flags::FlagSet& fs, ScannerOptions& o) {
  // The help text lists every module through getModulesString(ALL_MODULES), giving "FileScan,
  // ProcessScan, ..., Rootkit", so a new module appears here without editing this line; the values
  // given are kept as raw strings in o.module.
  fs.StringsVarP(&o.module, "module", "a", {},
                 "Modules to run (select multiple modules with -a module1 -a module2) Valid modules are: " +
                     getModulesString(ALL_MODULES));
  fs.BoolVarP(&o.noprocs, "noprocs", "", false, "Do not scan processes");
  fs.BoolVarP(&o.nofs, "nofs", "", false, "Do not scan filesystem");
  fs.BoolVarP(&o.noreg, "noreg", "", false, "Do not run the Registry module");
  fs.BoolVarP(&o.nologscan, "nologscan", "", false, "Do not scan log files (.log)");
  fs.BoolVarP(&o.noprefilter, "noprefilter", "", false,
              "Check every log line with every rule, without the pre-filters (for comparisons)");
  (void)fs.MarkHidden("noprefilter");
  fs.BoolVarP(&o.noautoruns, "noautoruns", "", false, "Do not analyse autorun elements");
  fs.BoolVarP(&o.noeventlog, "noeventlog", "", false, "Do not analyse event log");
  fs.BoolVarP(&o.norootkit, "norootkit", "", false, "Do not check for rootkits");
  fs.BoolVarP(&o.fsonly, "fsonly", "", false, "Scan only the file system (often used with '-p scanpath'");
  fs.BoolVarP(&o.procmem, "procmem", "", false,
              "Scan the memory of running processes with the keyword IOCs and YARA rules (not in soft mode)");
}

void defineFeatures(flags::FlagSet& fs, ScannerOptions& o) {
  fs.BoolVarP(&o.sigma, "sigma", "", false, "Scan with Sigma signatures");
  fs.BoolVarP(&o.nodeepdive, "nodeepdive", "", false, "Force disable all deepdive operations");
  fs.BoolVarP(&o.noregwalk, "noregwalk", "", false, "Do not walk through the registry during registry scan");
  fs.BoolVarP(&o.noyara, "noyara", "", false, "Disable YARA checks");
}

void defineOutput(flags::FlagSet& fs, ScannerOptions& o, const ScannerDefaults& d) {
  // Default file names join the short host name, "_zorva_" and the start date from
  // ScannerDefaults; for host web1 the log defaults to "web1_zorva_", then the date, then ".log",
  // and the CSV differs only in ending with ".csv".
  fs.StringVarP(&o.log, "log", "l", d.hostname + "_zorva_" + d.date + ".log", "Log file");
  fs.StringVarP(&o.csv, "csv", "o", d.hostname + "_zorva_" + d.date + ".csv", "MD5 List CSV of all relevant files");
  fs.BoolVarP(&o.nocsv, "nocsv", "", false, "Do not write a CSV of all mentioned files with MD5 hash");
  fs.BoolVarP(&o.debug, "debug", "", false, "Debugging Output");
  fs.BoolVarP(&o.silent, "silent", "", false, "Do not print anything to command line");
  fs.BoolVarP(&o.brd, "brd", "", false,
              "Suppress all PI in log outputs to comply with German data protection policies");
  fs.BoolVarP(&o.nolog, "nolog", "", false, "Do not generate log file");
  fs.IntVarP(&o.min, "min", "x", 40, "Minimum score to report");
  fs.BoolVarP(&o.printall, "printall", "", false, "Show every single file that gets scanned (requires --debug)");
  fs.BoolVarP(&o.json_file, "json-file", "", false, "Use json format for file-output");
  fs.BoolVarP(&o.allreasons, "allreasons", "", false, "Show all reasons and not only the top 2");
  fs.BoolVarP(&o.printshim, "printshim", "", false,
              "Include all SHIM cache entries in the output as 'info' level messages");
  // Defaults to the fully qualified name from ScannerDefaults, not the short name the file names
  // use.
  fs.StringVarP(&o.overwrite_hostname, "overwrite-hostname", "j", d.fqdn,
                "Override the local hostname value with a static value (useful when scanning mounted images in "
                "the Lab");
  fs.StringVarP(&o.case_id, "case-id", "i", "", "Define a unique case identifier (useful to filter on the case-id)");
  fs.BoolVarP(&o.keyval, "keyval", "", false,
              "Format output (logfile) with key value pairs to simplify the field extraction in SIEM systems "
              "(key='value')");
  fs.BoolVarP(&o.cmdlog, "cmdlog", "", false, "Use logfile output's format for commandline output");
  fs.BoolVarP(&o.encrypt, "encrypt", "", false, "Encrypt the logfile and csvfile");
  fs.StringVarP(&o.pubkey, "pubkey", "", "",
                "Use a RSA public key to encrypt the logfile and csvfile. (--pubkey=\"<key>\" or "
                "--pubkey=\"<file>\")");
  fs.BoolVarP(&o.findings_status, "findings-status", "", false,
              "Exit with status 1 when at least one Alert or Warning was reported (errors keep their statuses)");
  fs.StringVarP(&o.timeline, "timeline", "", "",
                "Write a time line of the findings to this new file (a bodyfile for mactime unless --timeline-format "
                "says otherwise)");
  // "bodyfile" is also the value timeline_format starts with in ScannerOptions.
  fs.StringVarP(&o.timeline_format, "timeline-format", "", "bodyfile",
                "Format of the --timeline file: bodyfile (The Sleuth Kit's mactime), csv or jsonl");
}

void defineLookback(flags::FlagSet& fs, ScannerOptions& o) {
  // Both the Filesystem and the Eventlog groups call this, so --lookback is defined in each group,
  // bound to the same o.lookback, and listed under both titles in the usage text.
  fs.IntVarP(&o.lookback, "lookback", "e", 0, "time to look back into the eventlog / log files in days");
}

void defineFilesystem(flags::FlagSet& fs, ScannerOptions& o) {
  fs.StringsVarP(&o.path, "path", "p", {}, "Scan Path (define multiple targets by -p target1 -p target2)");
  fs.StringVarP(&o.root, "root", "", "/",
                "System root whose autostart locations the Autoruns and AtJobs modules read (e.g. a mounted image)");
  fs.BoolVarP(&o.allhds, "allhds", "", false,
              "(Windows Only) Scan all local hard drives (default: only the system drive)");
  fs.BoolVarP(&o.alldrives, "alldrives", "", false,
              "(Windows Only) Scan all local drives, including network drives and ROM drives (default: only the "
              "system drive)");
  defineLookback(fs, o);
}

void defineDeepDive(flags::FlagSet& fs, ScannerOptions& o) {
  fs.StringVarP(&o.image_file, "image_file", "m", "", "Single (Memory) Image / Dump File Scan");
  fs.StringVarP(&o.restore_directory, "restore_directory", "r", "",
                "Restore files found during the surface scan to a specific folder");
}

void defineEventlog(flags::FlagSet& fs, ScannerOptions& o) {
  fs.StringsVarP(&o.eventlog, "eventlog", "n", {},
                 "Scan an Eventlog (e.g. 'Security' or 'Microsoft-Windows-Sysmon/Operational)'");
  defineLookback(fs, o);
}

void defineSyslog(flags::FlagSet& fs, ScannerOptions& o) {
  fs.StringsVarP(&o.syslog, "syslog", "s", {}, syslogHelp());
  fs.BoolVarP(&o.rfc3164, "rfc3164", "", false, "Truncate long Syslog messages to 1024 bytes");
  fs.BoolVarP(&o.rfc5424, "rfc5424", "", false, "Truncate long Syslog messages to 2048 bytes");
  fs.BoolVarP(&o.rfc, "rfc", "", false,
              "Use strict syslog according to RFC 3164 (simple host name, shortened message)");
  fs.Int64VarP(&o.syslog_max_bytes, "syslog-max-bytes", "", 7000000,
               "Maximum bytes sent via Syslog (Will be ignored with --norescontrol, 0 equals 'no limit')");
}

void defineRescontrol(flags::FlagSet& fs, ScannerOptions& o) {
  // UintVarP because cpulimit is unsigned; the default is 100 percent.
  fs.UintVarP(&o.cpulimit, "cpulimit", "c", 100, "Pause if system CPU reaches this value, in percent");
  fs.BoolVarP(&o.nosoft, "nosoft", "", false,
              "If the total memory of the system is lower than 512 MB, then soft mode will be activated "
              "automatically, if --nosoft is not set");
  fs.BoolVarP(&o.norescontrol, "norescontrol", "", false,
              "Don't perform a resource check during file system scan. Use this option to avoid bottlenecks and "
              "system stability problems");
  fs.IntVarP(&o.minmem, "minmem", "", 30, "The minimum amount of free physical memory to proceed (in MB)");
  fs.IntVarP(&o.filecycle, "filecycle", "", 50,
             "The frequency of the resource check. Check resources on every Xth file.");
  fs.BoolVarP(&o.lowprio, "lowprio", "", false, "Reduce the priority of the ZORVA process to a lower level");
  fs.BoolVarP(&o.verylowprio, "verylowprio", "", false,
              "Reduce the pirority of the ZORVA process to a very low level");
  // One content thread by default, the same as the struct initialiser.
  fs.IntVarP(&o.threads, "threads", "", 1,
             "Number of threads scanning file contents beside the walk; results keep the walk's order (--soft uses one)");
}

void defineCorvane(flags::FlagSet& fs, ScannerOptions& o) {
  fs.StringVarP(&o.corvane_server, "corvane-server", "b", "", "Corvane server IP");
  fs.IntVarP(&o.corvane_port, "corvane-port", "", 1400, "Corvane server port");
  fs.IntVarP(&o.corvane_level, "corvane-level", "", 60, "Minimum score to send file to the Corvane server");
}

// Builds the listing group by group in OPTION_GROUP_TITLES order; an empty banner or separator
// callback is skipped rather than called, so default-constructed UsageHooks give only the flag
// lines.
std::string usageText(const ScannerFlagSets& sets, const UsageHooks& hooks) {
  std::string out;
  if (hooks.banner) out += hooks.banner();
  for (const auto& group : sets.groups) {
    if (hooks.separator) out += hooks.separator(fmt::format("Flags for {}:", group.Name()));
    out += group.FlagUsages();
  }
  return out;
}

}  // namespace

UsageHooks PlainUsageHooks() {
  UsageHooks h;
  h.banner = [] { return std::string(); };
  // Left-aligns the title in 79 columns: "Flags for Output:" (17 characters) becomes a newline,
  // the title, 62 spaces and a newline.
  h.separator = [](const std::string& title) { return fmt::format("\n{:<79}\n", title); };
  return h;
}

void DefineScannerFlags(ScannerFlagSets& sets, ScannerOptions& o, const ScannerDefaults& d) {
  // Clearing first lets a ScannerFlagSets be reused; reserving all ten groups keeps emplace_back
  // from reallocating while they are built.
  sets.groups.clear();
  sets.groups.reserve(OPTION_GROUP_TITLES.size());
  for (const auto& title : OPTION_GROUP_TITLES) sets.groups.emplace_back(title);
  // Indices follow OPTION_GROUP_TITLES: 0 is ZorvaCore, 3 is Output, 9 is Corvane. Each define
  // function binds its flags to fields of o, which must outlive sets.
  defineZorvaCore(sets.groups[0], o);
  defineModules(sets.groups[1], o);
  defineFeatures(sets.groups[2], o);
  defineOutput(sets.groups[3], o, d);
  defineFilesystem(sets.groups[4], o);
  defineDeepDive(sets.groups[5], o);
  defineEventlog(sets.groups[6], o);
  defineSyslog(sets.groups[7], o);
  defineRescontrol(sets.groups[8], o);
  defineCorvane(sets.groups[9], o);
  // Merged only after all ten groups have their flags, so `all` sees every one; parsing goes
  // through `all`, while the groups only feed the usage text.
  for (const auto& group : sets.groups) sets.all.AddFlagSet(group);
  sets.all.SetHelpRequestedText(HELP_EXIT_TEXT);
  sets.all.SetPlainValueErrors(true);
}

std::string ScannerUsage(const ScannerDefaults& defaults, const UsageHooks& hooks) {
  // The flags need fields to bind to, so a throwaway ScannerOptions is used; the defaults still
  // shape the default values the listing shows.
  ScannerOptions scratch;
  ScannerFlagSets sets;
  DefineScannerFlags(sets, scratch, defaults);
  return usageText(sets, hooks);
}

ScannerOptionsOutcome ParseScannerOptions(const std::vector<std::string>& args, const ScannerDefaults& defaults,
                                          const UsageHooks& hooks) {
  ScannerOptionsOutcome out;
  ScannerFlagSets sets;
  // Binding to out.options makes the parse write values straight into the result.
  DefineScannerFlags(sets, out.options, defaults);
  const flags::ParseOutcome parsed = sets.all.Parse(args);
  switch (parsed.kind) {
    case flags::ParseOutcome::Kind::Ok:
      out.ok = true;
      // Only flags whose changed mark is set go into `given`, so Given("min") is true for "-x 40"
      // even though 40 is the default.
      for (const auto& f : sets.all.Flags()) {
        if (f->changed) out.options.given.insert(f->name);
      }
      // Leftover arguments that are not options are handed back to the caller.
      out.options.ignoredArgs = sets.all.Args();
      return out;
    case flags::ParseOutcome::Kind::Help:
      // Help is not an error: stderr stays empty, and stdout gets the usage listing followed by
      // the help text.
      out.exitStatus = 2;
      out.stdoutText = usageText(sets, hooks) + parsed.message + "\n";
      break;
    case flags::ParseOutcome::Kind::Error:
      // The parser's message goes to stderr on its own and also after the usage listing on stdout.
      out.exitStatus = 2;
      out.stderrText = parsed.message + "\n";
      out.stdoutText = usageText(sets, hooks) + parsed.message + "\n";
      break;
  }
  // A failed parse leaves no half-filled options behind.
  out.options = ScannerOptions();
  return out;
}

}  // namespace zorva::scanner
