/*
 * Tests the report command end to end: each test builds logs in a temporary directory, calls
 * generateReport with options and fixed settings, then checks the exit status, the lines captured
 * by a RecordingConsole and which files exist afterwards. The cases use the four ReportOptions
 * fields as log file, log directory, output file and filter file, in that order. The run helper
 * switches the working directory for each call, because directory mode writes report.htm relative
 * to it and reports that name unqualified. Coverage runs from default output naming and option
 * conflicts through single-log and directory runs to the fifty-log cap and each failure path.
 */
#include "util/report/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace zorva::report {
namespace {

using testing::Header;
using testing::Line;
using testing::RecordingConsole;
using testing::TempDir;

// Shared by every run; the first value feeds search links and the second the stylesheet link,
// which these tests do not inspect.
const ReportSettings kSettings{"vt.example", "https://fonts.example/css"};

// Besides the header lines this log holds one Alert and one Warning, both in scanning modules, so
// parsing finds sections; the two infos in the expected counts line come from the header.
std::string scanLog(const std::string& host) {
  return Header(host) + Line("Alert", "Filescan", "Malicious file found FILE: /tmp/x", host) +
         Line("Warning", "LogScan", "Suspicious log entry found", host);
}

// Runs the command in `cwd`.
int run(const ReportOptions& o, RecordingConsole& c, const std::string& cwd) {
  // The previous directory is saved as a string before switching and restored after the call, so
  // each test starts from the same directory.
  const std::string old = std::filesystem::current_path().string();
  std::filesystem::current_path(cwd);
  const int status = generateReport(o, c, kSettings);
  std::filesystem::current_path(old);
  return status;
}

// Only the extension of the last path component is replaced: "/x.d/scan" gains ".htm",
// "scan.1.log" loses only ".log", a trailing dot leaves an empty extension, and ".hidden" counts
// as all extension, giving "/x/.htm".
TEST(ReportCommandTest, DefaultOutputPaths) {
  struct Case {
    const char* log;
    const char* out;
  } cases[] = {
      {"/x/scan.log", "/x/scan.htm"},   {"scan.log", "scan.htm"},         {"/x.d/scan", "/x.d/scan.htm"},
      {"/x/scan.1.log", "/x/scan.1.htm"}, {"/x/.hidden", "/x/.htm"},       {"/x/scan.", "/x/scan.htm"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DefaultLogfileOutput(tc.log), tc.out) << tc.log;
}

// Neither source given, or both given, fails before any file is read.
TEST(ReportCommandTest, OptionErrors) {
  struct Case {
    ReportOptions o;
    const char* message;
  } cases[] = {
      {{}, "Info: [!] '--logfile <file>' or '--logdir <directory>' is required"},
      {{"a.log", "dir", "", ""},
       "Info: [!] it doesn't make sense to use '--logfile <file>' and '--logdir <directory>' at the same time"},
  };
  for (const auto& tc : cases) {
    RecordingConsole c;
    EXPECT_EQ(generateReport(tc.o, c, kSettings), kExitFailure);
    // Exactly one line is expected, so these errors print nothing else, not even debug lines.
    EXPECT_EQ(c.lines, std::vector<std::string>{tc.message});
  }
}

// The working directory is the temp root, yet the default report lands in logs/ next to the log.
TEST(ReportCommandTest, LogfileWritesBesideTheLog) {
  TempDir tmp;
  const std::string log = tmp.write("logs/scan.log", scanLog("web01"));
  RecordingConsole c;
  EXPECT_EQ(run({log, "", "", ""}, c, tmp.path()), kExitOk);
  const std::string out = tmp.file("logs/scan.htm");
  EXPECT_TRUE(std::filesystem::exists(out));
  // c.out holds the plain output, apart from the prefixed console lines; the counts are one alert,
  // one warning and the two header infos.
  EXPECT_EQ(c.out, "[+] Processed log:  " + log +
                       "\n[ ] Counts: 1 alerts, 1 warnings, 0 notices, 2 infos, 0 errors\n");
  EXPECT_EQ(c.lines.back(), "Info: [+] Report generated as '" + out + "'");
  // The log is opened only once for the whole run.
  EXPECT_EQ(c.With("Debug: trying to open file").size(), 1u);

  RecordingConsole c2;
  // An explicit output file replaces the default name next to the log.
  EXPECT_EQ(run({log, "", tmp.file("chosen.html"), ""}, c2, tmp.path()), kExitOk);
  EXPECT_TRUE(std::filesystem::exists(tmp.file("chosen.html")));
}

TEST(ReportCommandTest, LogfileFailures) {
  TempDir tmp;
  const std::string notALog = tmp.write("notes.txt", "just text\n");
  const std::string log = tmp.write("scan.log", scanLog("web01"));
  // A log whose own name ends in .htm has itself as its default report name, so the command must
  // refuse instead of overwriting it.
  const std::string htm = tmp.write("old.htm", scanLog("web01"));
  struct Case {
    const char* name;
    ReportOptions o;
    std::vector<std::string> errors;
  } cases[] = {
      {"missing log", {tmp.file("missing.log"), "", "", ""}, {"Error: [!] file does not exist or can not be opened"}},
      {"not a log", {notALog, "", "", ""}, {"Error: [!] error while log file parsing"}},
      {"report would replace the log", {htm, "", "", ""},
       {"Error: [!] the report file '" + htm + "' is the log file '" + htm + "'; choose another --outfile"}},
      {"outfile is the log", {log, "", log, ""},
       {"Error: [!] the report file '" + log + "' is the log file '" + log + "'; choose another --outfile"}},
  };
  // Each case must fail and print exactly these Error lines and no others.
  for (const auto& tc : cases) {
    RecordingConsole c;
    EXPECT_EQ(run(tc.o, c, tmp.path()), kExitFailure) << tc.name;
    EXPECT_EQ(c.With("Error:"), tc.errors) << tc.name;
  }
  // A failed parse leaves no report behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("notes.htm")));
  // The .htm log still holds its original text, so the refusal came before any write.
  EXPECT_EQ(testing::ReadFile(htm), scanLog("web01"));

  RecordingConsole c;
  // A missing output directory is reported on the Std channel, not as an Error line.
  EXPECT_EQ(run({log, "", tmp.file("missing/out.htm"), ""}, c, tmp.path()), kExitFailure);
  ASSERT_EQ(c.With("Std: Cannot create file").size(), 1u);
}

TEST(ReportCommandTest, FilterFileErrorsEndTheRun) {
  TempDir tmp;
  const std::string log = tmp.write("scan.log", scanLog("web01"));
  // "(x" opens a group that never closes, so the filter file fails to compile on its first line.
  const std::string bad = tmp.write("bad.txt", "(x\n");
  RecordingConsole c;
  EXPECT_EQ(run({log, "", "", bad}, c, tmp.path()), kExitFailure);
  ASSERT_EQ(c.With("Std: filter file").size(), 1u);
  // The last console line carries the regular expression error together with the filter file's
  // line number.
  EXPECT_NE(c.lines.back().find("line 1: error parsing regexp"), std::string::npos) << c.lines.back();
  // A bad filter file ends the run before any report is written.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("scan.htm")));

  // A blank line filters everything: the log has no section left.
  const std::string blank = tmp.write("blank.txt", "x-never\n\n");
  RecordingConsole c2;
  // Since every line is filtered, the log has no section left and fails as a parse error.
  EXPECT_EQ(run({log, "", "", blank}, c2, tmp.path()), kExitFailure);
  EXPECT_EQ(c2.With("Error:"), std::vector<std::string>{"Error: [!] error while log file parsing"});
}

TEST(ReportCommandTest, LogdirWritesReportInWorkingDirectory) {
  TempDir tmp;
  tmp.write("logs/b.log", scanLog("beta"));
  tmp.write("logs/a.log", scanLog("alpha"));
  tmp.write("logs/sub/c.log", scanLog("gamma"));
  tmp.write("logs/notes.txt", "not a log\n");
  // The working directory is kept apart from logs/ so the test can tell that directory mode writes
  // into the working directory.
  std::filesystem::create_directories(tmp.file("work"));
  RecordingConsole c;
  EXPECT_EQ(run({"", tmp.file("logs"), "", ""}, c, tmp.file("work")), kExitOk);
  const std::string page = testing::ReadFile(tmp.file("work/report.htm"));
  // Lexical order, depth first.
  const size_t a = page.find("'hostkey'>alpha<"), b = page.find("'hostkey'>beta<"), g = page.find("'hostkey'>gamma<");
  // gamma lives in logs/sub, so finding it shows that the walk descends into subdirectories.
  ASSERT_NE(g, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, g);
  // A file that fails to parse is named in its error and skipped, and the run still succeeds.
  EXPECT_EQ(c.With("Error:"), std::vector<std::string>{"Error: [!] error while log file parsing " +
                                                       tmp.file("logs/notes.txt")});
  // Directories get a debug line each but their contents are still walked; this tree yields two
  // such lines.
  EXPECT_EQ(c.With("Debug: skip because it's a directory").size(), 2u);
  EXPECT_EQ(c.With("Info: > 3 log files processed").size(), 1u);
  // Directory mode names the report relative to the working directory.
  EXPECT_EQ(c.lines.back(), "Info: [+] Report generated as 'report.htm'");
}

TEST(ReportCommandTest, AtMostFiftyLogs) {
  TempDir tmp;
  // Two-digit numbers keep lexical order equal to numeric order, so the first fifty are host00 to
  // host49.
  for (int i = 0; i < 60; i++) tmp.write(fmt::format("logs/host{:02}.log", i), scanLog(fmt::format("host{:02}", i)));
  RecordingConsole c;
  EXPECT_EQ(run({"", tmp.file("logs"), tmp.file("out.htm"), ""}, c, tmp.path()), kExitOk);
  const std::string page = testing::ReadFile(tmp.file("out.htm"));
  EXPECT_NE(page.find("'hostkey'>host49<"), std::string::npos);
  // host50 onward are left out of the page.
  EXPECT_EQ(page.find("'hostkey'>host50<"), std::string::npos);
  const auto warnings = c.With("Warning: [!] Only 50 reports can be combined with this utility (");
  EXPECT_EQ(warnings.size(), 1u);
  // Only one warning for the whole cap, not one per extra file.
  EXPECT_EQ(c.With("Warning:").size(), 1u);
  EXPECT_EQ(c.With("Info: > 50 log files processed").size(), 1u);
}

TEST(ReportCommandTest, DirectoryOfUnparsableFiles) {
  TempDir tmp;
  tmp.write("logs/one.txt", "hello\n");
  // Binary bytes, and a log whose only line is an Init line, both count as parse errors.
  tmp.write("logs/two.bin", std::string("\x00\x01\x02", 3));
  tmp.write("logs/three.log", Line("Info", "Init", "only init"));
  RecordingConsole c;
  // A directory where nothing parses still exits with success.
  EXPECT_EQ(run({"", tmp.file("logs"), "", ""}, c, tmp.path()), kExitOk);
  EXPECT_EQ(c.With("Error: [!] error while log file parsing").size(), 3u);
  EXPECT_EQ(c.lines.back(), "Warning: > no files found that could be processed");
  // No report is written when no log could be processed.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("report.htm")));
}

TEST(ReportCommandTest, DirectoryFailures) {
  TempDir tmp;
  tmp.write("logs/a.log", scanLog("alpha"));
  // A dangling symlink ends the walk with failure, even though a.log alongside it is valid.
  std::filesystem::create_symlink(tmp.file("nowhere.log"), tmp.file("logs/b.log"));
  RecordingConsole dangling;
  EXPECT_EQ(run({"", tmp.file("logs"), "", ""}, dangling, tmp.path()), kExitFailure);
  EXPECT_EQ(dangling.With("Error:"),
            std::vector<std::string>{"Error: [!] file '" + tmp.file("logs/b.log") + "' could not be opened"});

  RecordingConsole missing;
  EXPECT_EQ(run({"", tmp.file("missing"), "", ""}, missing, tmp.path()), kExitFailure);
  EXPECT_EQ(missing.With("Error:"),
            std::vector<std::string>{"Error: [!] directory does not exist or could not be walked"});
  // Neither failure leaves a report behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("report.htm")));
}

TEST(ReportCommandTest, UnreadableDirectoryEndsTheWalk) {
  TempDir tmp;
  tmp.write("logs/a.log", scanLog("alpha"));
  tmp.write("logs/locked/b.log", scanLog("beta"));
  // Mode 0 takes every permission from the subdirectory.
  ASSERT_EQ(::chmod(tmp.file("logs/locked").c_str(), 0), 0);
  // A process that can still read the directory, such as root, cannot exercise this case, so the
  // test skips.
  if (::access(tmp.file("logs/locked").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this process may read any directory (root); the end-to-end test drops that right";
  }
  RecordingConsole c;
  // One unreadable subdirectory fails the whole run instead of being skipped like a bad file.
  EXPECT_EQ(run({"", tmp.file("logs"), "", ""}, c, tmp.path()), kExitFailure);
  EXPECT_EQ(c.With("Error:"), std::vector<std::string>{"Error: [!] directory does not exist or could not be walked"});
}

}  // namespace
}  // namespace zorva::report
