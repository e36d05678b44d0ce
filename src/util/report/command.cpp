/*
 * Runs the report command: parses one scan log or every log below a directory, then writes an HTML
 * report. generateReport checks the options and builds the report, the filters and the parser in
 * that order. It hands parsing to parseLogfile or parseLogdir, then picks the output file.
 * InputFiles records the device and inode of each parsed log so that the report cannot replace one
 * of them, and each log's Unchanged status is checked before GenerateReport writes anything. Walk
 * and parse problems are shown on the Console and turned into exit codes.
 */
#include "util/report/command.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "common/walk.h"

namespace zorva::report {

namespace {

// The walk step: a path, whether it is a directory, and the error met there
// (an unreadable directory, an entry that cannot be examined). A failed
// status from the step ends the walk with it.
using WalkStep = std::function<Status(const std::string& path, bool isDir, const Status& err)>;

// Visits `root` and everything below it, depth first, each directory's
// entries in lexical byte order, a directory once after its listing was
// read (with the listing's error when that failed); symbolic links are not
// followed.
Status walkTree(const std::string& root, const WalkStep& step) {
  Status ended;
  // Adapts the walker's callback to WalkStep: the last status from step is kept and a failure
  // stops the walk, so walkTree returns the failure that ended it.
  files::WalkListed(root, [&](const std::string& path, const struct stat& info, const Status& err) {
    ended = step(path, S_ISDIR(info.st_mode), err);
    return ended.ok() ? files::WalkResult::Continue : files::WalkResult::Stop;
  });
  return ended;
}

std::string processedLines(const std::string& path, const HostLog& log) {
  return fmt::format("[+] Processed log:  {}\n[ ] Counts: {} alerts, {} warnings, {} notices, {} infos, {} errors\n",
                     path, log.alerts.size(), log.warnings.size(), log.notices.size(), log.infos.size(),
                     log.errors.size());
}

// One warning per long line, at most kLongLineWarnings per log.
constexpr size_t kLongLineWarnings = 10;

void warnLongLines(const std::string& path, const std::vector<LongLine>& lines, Console& console) {
  // With 13 long lines, the first 10 get a warning each and one more warning reports the remaining
  // 3.
  for (size_t i = 0; i < lines.size() && i < kLongLineWarnings; i++) {
    const LongLine& l = lines[i];
    if (l.parsed) {
      console.Warning(fmt::format("[!] line {} of log file '{}' is {} bytes long (4096 or more); it was parsed whole",
                                  l.number, path, l.length));
    } else {
      console.Warning(fmt::format("[!] line {} of log file '{}' is {} bytes long, too long to parse; it was left out",
                                  l.number, path, l.length));
    }
  }
  if (lines.size() > kLongLineWarnings) {
    console.Warning(fmt::format("[!] {} more lines of log file '{}' are 4096 bytes or longer",
                                lines.size() - kLongLineWarnings, path));
  }
}

// The reason a log was refused, shown without --debug where it is of use
// to the user.
std::string parseFailureSuffix(const ParseOutcome& out) {
  // Only a log rejected as not text gets its error appended; other failures show their error only
  // at debug level.
  return out.failure == ParseFailure::kNotText ? ": " + out.error : "";
}

bool isCSV(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Only the last path element counts, and it must be longer than four characters, so "Scan.CSV"
  // matches regardless of case while a name of just ".csv" does not.
  return name.size() > 4 && text::ToLower(name.substr(name.size() - 4)) == ".csv";
}

// Device and inode identify a file whatever path reaches it, so a hard link or another spelling of
// a log's path still matches.
struct FileId {
  dev_t dev;
  ino_t ino;
};

// The parsed logs' files, so that the report never replaces one of them.
class InputFiles {
 public:
  void Add(const std::string& path) {
    struct stat st {};
    // Only regular files that stat can reach are recorded; stat follows symbolic links, so the
    // link's target is what gets compared.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files_.push_back({path, {st.st_dev, st.st_ino}});
  }
  // The log that `outfile` would overwrite, or "".
  std::string Overwritten(const std::string& outfile) const {
    struct stat st {};
    // An outfile that does not exist yet cannot be a log, so it is accepted.
    if (::stat(outfile.c_str(), &st) != 0) return "";
    for (const auto& [path, id] : files_) {
      if (id.dev == st.st_dev && id.ino == st.st_ino) return path;
    }
    return "";
  }

 private:
  std::vector<std::pair<std::string, FileId>> files_;
};

// Parses the one log of --logfile; false when the command must end.
bool parseLogfile(const std::string& path, const LogParser& parser, HTMLReport& report, InputFiles& inputs,
                  Console& console) {
  console.Debug(fmt::format("trying to open file '{}'", path));
  ParseOutcome out = parser.ParseLog(path);
  if (out.failure == ParseFailure::kOpen) {
    console.Debug(fmt::format("error: {}", out.error));
    console.Error("[!] file does not exist or can not be opened");
    return false;
  }
  // The counts and long-line warnings are printed even for a log that then fails to parse, before
  // the failure is reported.
  console.Stdout(processedLines(path, out.log));
  warnLongLines(path, out.longLines, console);
  if (!out.ok()) {
    console.Debug(fmt::format("error: {}", out.error));
    console.Error("[!] error while log file parsing" + parseFailureSuffix(out));
    return false;
  }
  inputs.Add(path);
  report.Add(std::move(out.log));
  return true;
}

// Parses the logs below --logdir; false when the command must end with
// status 1, true also when no log was found.
bool parseLogdir(const std::string& dir, const LogParser& parser, HTMLReport& report, InputFiles& inputs,
                 Console& console) {
  size_t parsed = 0;
  bool warned = false;
  bool openFailed = false;
  const WalkStep step = [&](const std::string& path, bool isDir, const Status& err) -> Status {
    if (!err.ok()) {
      console.Debug(fmt::format("error: {}", err.message()));
      return err;
    }
    // After MAX_LOGS parsed logs the walk keeps going but skips every further entry, warning once;
    // walk errors are checked first and still end it.
    if (parsed >= MAX_LOGS) {
      if (!warned) {
        console.Warning(fmt::format(
            "[!] Only {} reports can be combined with this utility (to analyse the scan logs of more hosts "
            "together, forward them to a SIEM or a central log analysis platform)",
            MAX_LOGS));
        warned = true;
      }
      return Status::Ok();
    }
    console.Debug(fmt::format("Processing: {}", path));
    // Directories arrive after their listing was read and have nothing to parse.
    if (isDir) {
      console.Debug("skip because it's a directory");
      return Status::Ok();
    }
    if (isCSV(path)) {
      console.Info(fmt::format("> skipping '{}': a CSV file is no scan log", path));
      return Status::Ok();
    }
    ParseOutcome out = parser.ParseLog(path);
    if (out.failure == ParseFailure::kOpen) {
      console.Debug(fmt::format("error: {}", out.error));
      console.Error(fmt::format("[!] file '{}' could not be opened", path));
      openFailed = true;
      // An unopenable log ends the whole walk; openFailed lets the caller tell this from a
      // directory error, whose message it would otherwise add.
      return Status::Error(out.error);
    }
    console.Stdout(processedLines(path, out.log));
    warnLongLines(path, out.longLines, console);
    if (!out.ok()) {
      console.Debug(fmt::format("error: {}", out.error));
      console.Error(fmt::format("[!] error while log file parsing {}{}", path, parseFailureSuffix(out)));
      // A log that opens but fails to parse is reported and skipped; the walk goes on and parsed
      // does not count it.
      return Status::Ok();
    }
    inputs.Add(path);
    report.Add(std::move(out.log));
    parsed++;
    return Status::Ok();
  };
  const Status walked = walkTree(dir, step);
  if (openFailed) return false;
  if (!walked.ok()) {
    console.Debug(fmt::format("error: {}", walked.message()));
    console.Error("[!] directory does not exist or could not be walked");
    return false;
  }
  // True is also returned when nothing was parsed; the caller then finds no host logs and ends
  // with the ok status.
  if (parsed > 0) console.Info(fmt::format("> {} log files processed", parsed));
  return true;
}

}  // namespace

std::string DefaultLogfileOutput(std::string_view logPath) {
  // The extension is the part of the last path element from its last dot.
  const size_t slash = logPath.rfind('/');
  const size_t dot = logPath.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    logPath = logPath.substr(0, dot);
  }
  return fmt::format("{}.htm", logPath);
}

int generateReport(const ReportOptions& options, Console& console, const ReportSettings& settings) {
  if (options.logfile.empty() && options.logdir.empty()) {
    console.Info("[!] '--logfile <file>' or '--logdir <directory>' is required");
    return kExitFailure;
  }
  if (!options.logfile.empty() && !options.logdir.empty()) {
    console.Info("[!] it doesn't make sense to use '--logfile <file>' and '--logdir <directory>' at the same time");
    return kExitFailure;
  }
  auto report = HTMLReport::Initialize(settings);
  if (!report.ok()) {
    console.Error(fmt::format("[!] {}", report.error()));
    return kExitFailure;
  }
  FilterSet filters;
  if (Status s = filters.Initialize(options.filter, console); !s.ok()) {
    console.StdLog(s.message());
    return kExitFailure;
  }
  auto parser = LogParser::Create(std::move(filters));
  if (!parser.ok()) {
    console.Error(fmt::format("[!] {}", parser.error()));
    return kExitFailure;
  }

  InputFiles inputs;
  std::string outfile;
  if (!options.logfile.empty()) {
    // The default output is chosen here, and a non-empty --outfile replaces it after parsing.
    outfile = DefaultLogfileOutput(options.logfile);
    if (!parseLogfile(options.logfile, parser.value(), report.value(), inputs, console)) return kExitFailure;
  } else {
    outfile = kDirReportName;
    if (!parseLogdir(options.logdir, parser.value(), report.value(), inputs, console)) return kExitFailure;
    if (report.value().HostLogs().empty()) {
      console.Warning("> no files found that could be processed");
      return kExitOk;
    }
  }
  if (!options.outfile.empty()) outfile = options.outfile;

  // This check comes after parsing because only then are the inputs recorded.
  if (const std::string log = inputs.Overwritten(outfile); !log.empty()) {
    console.Error(fmt::format("[!] the report file '{}' is the log file '{}'; choose another --outfile", outfile, log));
    return kExitFailure;
  }
  // Every parsed log must still report Unchanged as ok; the first that does not stops the command
  // before GenerateReport is called.
  for (const HostLog& log : report.value().HostLogs()) {
    if (Status s = log.Unchanged(); !s.ok()) {
      console.Error(fmt::format("[!] {}; no report written", s.message()));
      return kExitFailure;
    }
  }
  const auto written = report.value().GenerateReport(outfile);
  if (!written.status.ok()) {
    // The message tells whether the failure came after the file was created or while creating it.
    console.StdLog(fmt::format("{} {}", written.created ? "Cannot write file" : "Cannot create file",
                               written.status.message()));
    return kExitFailure;
  }
  console.Info(fmt::format("[+] Report generated as '{}'", outfile));
  return kExitOk;
}

}  // namespace zorva::report
