/*
 * Tests the timeline side of the scanner: reading time stamps out of log lines and journal
 * cursors, and turning findings into timeline records that carry the inode facts of their files.
 * It also covers a sink that forwards every event to the next sink and writes timeline lines for
 * the findings. A global environment sets the zone to UTC, so stamps without a zone parse the same
 * on any host. File facts come from a fake stat callback over a map, except in the last test,
 * which stats real files made in a temporary directory.
 */
#include "scanner/timeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "scanner/sink.h"

namespace zorva::scanner {
namespace {

namespace fs = std::filesystem;
using log::Event;
using log::Level;
using log::MakeEvent;
using log::Module;

// Local times are read in UTC here, so that the table holds on any host.
class UTC : public ::testing::Environment {
 public:
  // Setting TZ and then calling tzset makes later local-time conversions in the process use UTC;
  // gtest runs this before the first test.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// AddGlobalTestEnvironment takes ownership of the object and calls its SetUp before any test runs.
const auto* const kUTC = ::testing::AddGlobalTestEnvironment(new UTC);

// The reference instant in epoch seconds; every expected time below is written as an offset from
// it.
constexpr int64_t k20251215T100000 = 1765792800;

TEST(ParseLineTime, TheUsualLogShapes) {
  // The reference is one hour after the stamps, and syslog-style lines, which carry no year, are
  // placed relative to it.
  const std::time_t ref = k20251215T100000 + 3600;
  struct Case {
    std::string line;
    std::optional<int64_t> want;
  };
  // A stamp at +01:00 is 3600 seconds earlier in UTC, and one at -0530 is 5*3600+1800 = 19800
  // seconds later. The audit form takes the epoch seconds before the dot. An impossible month or
  // day, an unknown month name and the empty line all give nullopt.
  const std::vector<Case> cases = {
      {"2025-12-15T10:00:00Z web01 sshd[1]: Accepted", k20251215T100000},
      {"2025-12-15T10:00:00.123456+01:00 web01 sshd[1]: x", k20251215T100000 - 3600},
      {"2025-12-15 10:00:00,123 INFO started", k20251215T100000},  // local time (UTC here)
      {"[2025-12-15T10:00:00-0530] x", k20251215T100000 + 5 * 3600 + 1800},
      {"Dec 15 10:00:00 web01 sudo: bob : COMMAND=/bin/bash", k20251215T100000},
      {"Dec  5 10:00:00 web01 cron[2]: x", k20251215T100000 - 10 * 86400},
      {"10.1.2.3 - - [15/Dec/2025:11:00:00 +0100] \"GET /shell.php?cmd=id HTTP/1.1\" 200", k20251215T100000},
      {"type=EXECVE msg=audit(1765792800.123:42): argc=2 a0=\"nc\"", k20251215T100000},
      {"no time here at all", std::nullopt},
      {"2025-13-45T10:00:00Z bad date", std::nullopt},
      {"Foo 15 10:00:00 not a month", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLineTime(c.line, ref), c.want) << c.line;
  // Written on 2026-01-02: "Dec 31" lies in 2025.
  const std::time_t january = 1767312000;  // 2026-01-02T00:00:00Z
  // Dec 31 is placed in the year before the reference, so 23:00 lands 86400 + 3600 = 90000 seconds
  // before it, while Jan 1 23:00 stays in the reference year, 3600 seconds before.
  EXPECT_EQ(ParseLineTime("Dec 31 23:00:00 web01 x", january), january - 86400 - 3600);
  EXPECT_EQ(ParseLineTime("Jan  1 23:00:00 web01 x", january), january - 3600);
}

TEST(CursorTime, RealtimeOfTheCursor) {
  // The t= field is the realtime in hexadecimal microseconds, and the result is whole seconds, so
  // the extra 5 microseconds are dropped. The fields around it are ignored.
  EXPECT_EQ(CursorTime("s=ab12;i=3f;b=cd34;m=1a;t=" + fmt::format("{:x}", uint64_t(k20251215T100000) * 1000000 + 5) +
                       ";x=99"),
            k20251215T100000);
  EXPECT_EQ(CursorTime("t=" + fmt::format("{:x}", uint64_t(k20251215T100000) * 1000000)), k20251215T100000);
  // A cursor without t=, one whose t= is not hexadecimal, and the empty string all give nullopt.
  EXPECT_EQ(CursorTime("s=ab12;i=3f"), std::nullopt);
  EXPECT_EQ(CursorTime("s=ab12;t=zz;x=1"), std::nullopt);
  EXPECT_EQ(CursorTime(""), std::nullopt);
}

// Files the fake file system knows.
TimelineSettings settingsWith(std::map<std::string, FileFacts> files, bool brd = false) {
  TimelineSettings s;
  s.host = "web01";
  // brd set to true turns on the masking of user folder names in record paths, which the privacy
  // test below relies on.
  s.brd = brd;
  // The callback looks paths up in the captured map and fails with a statx-style message for
  // anything else, which is how a test models a file that has since gone.
  s.stat = [files = std::move(files)](const std::string& path) -> Result<FileFacts> {
    auto it = files.find(path);
    if (it == files.end()) return Status::Error("statx " + path + ": No such file or directory");
    return it->second;
  };
  return s;
}

// The times lie an hour apart: crtime one hour before mtime, ctime one after it and atime two
// after it, so each field can be told apart in the bodyfile line.
FileFacts shellFacts() {
  FileFacts f;
  f.inode = 77;
  // A regular file with permissions 0640, which the bodyfile line shows as r/rrw-r-----.
  f.mode = S_IFREG | 0640;
  f.uid = 33;
  f.gid = 34;
  f.size = 512;
  f.atime = k20251215T100000 + 7200;
  f.mtime = k20251215T100000;
  f.ctime = k20251215T100000 + 3600;
  f.crtime = k20251215T100000 - 3600;
  return f;
}

// A Filescan alert with two reasons. Its modified, accessed and created strings lie one hour
// apart, a day before the reference, and they matter only when the file cannot be statted.
Event fileFinding(const std::string& path) {
  Event ev = MakeEvent(Level::Alert, Module::Filescan, "Malicious file found");
  ev["file"] = path;
  ev["score"] = int64_t(120);
  ev["md5"] = std::string("d41d8cd98f00b204e9800998ecf8427e");
  ev["size"] = int64_t(100);
  ev["modified"] = std::string("2025-12-14T10:00:00Z");
  ev["accessed"] = std::string("2025-12-14T11:00:00Z");
  ev["created"] = std::string("2025-12-14T12:00:00Z");
  ev["reason_1"] = std::string("YARA rule WebShell / generic");
  ev["subscore_1"] = int64_t(100);
  ev["reason_2"] = std::string("File Name Characteristics");
  return ev;
}

TEST(TimelineRecordOf, ReportedFileWithItsInodeFacts) {
  const auto r = TimelineRecordOf(fileFinding("/var/www/shell.php"), settingsWith({{"/var/www/shell.php", shellFacts()}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "web01");
  EXPECT_EQ(r->path, "/var/www/shell.php");
  EXPECT_EQ(r->level, "Alert");
  EXPECT_EQ(r->score, 120);
  EXPECT_EQ(r->rules, (std::vector<std::string>{"YARA rule WebShell / generic", "File Name Characteristics"}));
  EXPECT_EQ(r->md5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(r->IsEntry());
  // The line holds the md5, then the path followed by level, score and the rules joined by "; ",
  // then inode, mode, uid, gid and size. After those come atime, mtime, ctime and crtime, all
  // taken from the stat facts rather than from the event.
  EXPECT_EQ(log::BodyfileLine(*r),
            "d41d8cd98f00b204e9800998ecf8427e|/var/www/shell.php -- Alert 120 YARA rule WebShell / generic; File "
            "Name Characteristics|77|r/rrw-r-----|33|34|512|1765800000|1765792800|1765796400|1765789200\n");
}

TEST(TimelineRecordOf, GoneFileKeepsTheTimesOfItsFinding) {
  // With no stat facts, inode and crtime stay 0, and size, mtime, atime and ctime fall back to the
  // event's size, modified, accessed and created fields.
  const auto r = TimelineRecordOf(fileFinding("/tmp/gone"), settingsWith({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inode, 0u);
  EXPECT_EQ(r->size, 100u);
  EXPECT_EQ(r->mtime, k20251215T100000 - 86400);
  EXPECT_EQ(r->atime, k20251215T100000 - 86400 + 3600);
  EXPECT_EQ(r->ctime, k20251215T100000 - 86400 + 7200);
  EXPECT_EQ(r->crtime, 0);
}

TEST(TimelineRecordOf, EntriesWithTheirOwnTime) {
  FileFacts authLog;
  authLog.mtime = k20251215T100000 + 86400;
  const auto settings = settingsWith({{"/var/log/auth.log", authLog}, {"/etc/cron.d/evil", shellFacts()}});

  // A log-scan finding takes its path from object, its rule from rulename and its entry time from
  // the stamp inside element.
  Event line = MakeEvent(Level::Warning, Module::LogScan, "Suspicious log entry found");
  line["score"] = int64_t(70);
  line["object"] = std::string("/var/log/auth.log");
  line["element"] = std::string("Dec 15 10:00:00 web01 sudo: bob : COMMAND=/bin/bash");
  line["rulename"] = std::string("SUSP_Sudo");
  line["desc"] = std::string("sudo to a shell / ref");
  auto r = TimelineRecordOf(line, settings);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entryTime, k20251215T100000);
  EXPECT_EQ(r->path, "/var/log/auth.log");
  EXPECT_EQ(r->rules, std::vector<std::string>{"SUSP_Sudo"});
  EXPECT_EQ(r->entry, "Dec 15 10:00:00 web01 sudo: bob : COMMAND=/bin/bash");

  // A line without a time stamp: the log file's modification time.
  line["element"] = std::string("COMMAND=/bin/bash");
  EXPECT_EQ(TimelineRecordOf(line, settings)->entryTime, authLog.mtime);

  // A journal entry: the time of its cursor, not of the text.
  Event journal = MakeEvent(Level::Alert, Module::Eventlog, "Malicious Sigma match on log entry");
  journal["score"] = int64_t(90);
  journal["file"] = std::string("/var/log/journal/x/system.journal");
  journal["element"] = std::string("Dec 01 00:00:00 web01 sshd[1]: x");
  journal["cursor"] = "s=1;t=" + fmt::format("{:x}", uint64_t(k20251215T100000) * 1000000);
  journal["reason_1"] = std::string("Sigma title");
  r = TimelineRecordOf(journal, settings);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entryTime, k20251215T100000);
  // For journal events the path comes from file and the rules from reason_1 onwards, not from
  // object and rulename.
  EXPECT_EQ(r->path, "/var/log/journal/x/system.journal");
  EXPECT_EQ(r->rules, std::vector<std::string>{"Sigma title"});

  // An autostart entry: the times of the file that holds it.
  Event autorun = MakeEvent(Level::Notice, Module::Autoruns, "Autostart entry points at a missing file");
  autorun["location"] = std::string("/etc/cron.d/evil");
  autorun["launch_string"] = std::string("* * * * * root /tmp/.x/run");
  // The autostart record takes its times from statting location. It has no score and no md5, uses
  // the message as its only rule and holds the launch string as its entry, yet is not an entry
  // record.
  r = TimelineRecordOf(autorun, settings);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsEntry());
  EXPECT_EQ(r->mtime, k20251215T100000);
  EXPECT_EQ(r->score, std::nullopt);
  EXPECT_EQ(r->rules, std::vector<std::string>{"Autostart entry points at a missing file"});
  EXPECT_EQ(r->entry, "* * * * * root /tmp/.x/run");
  EXPECT_EQ(r->md5, "");
}

TEST(TimelineRecordOf, OnlyFindingsOfTheTimelineModules) {
  const auto settings = settingsWith({});
  Event scanned = fileFinding("/tmp/x");
  // None of these yields a record: a start notice, an Info autostart event, an error, a
  // ProcessCheck alert, a Notice without file or score, a bare event with only a file, and a real
  // file finding lowered to Info.
  std::vector<Event> none = {
      MakeEvent(Level::Notice, Module::Result, "Zorva scan started"),
      MakeEvent(Level::Info, Module::Autoruns, "Autostart entry"),
      MakeEvent(Level::Error, Module::Filescan, "Cannot scan path /x"),
      MakeEvent(Level::Alert, Module::ProcessCheck, "Malicious keyword found"),
      MakeEvent(Level::Notice, Module::Filescan, "Noteworthy file found"),  // no file, no score
      Event{{"file", std::string("/tmp/x")}},
  };
  scanned["level"] = Level::Info;
  none.push_back(scanned);
  for (const Event& ev : none) EXPECT_FALSE(TimelineRecordOf(ev, settings)) << log::ValueText(ev.at("file"));
}

TEST(TimelineRecordOf, PrivacyModeMasksUserFolders) {
  Event ev = fileFinding("/home/alice/.cache/x.elf");
  // In privacy mode the folder name under /home in the record's path is replaced, while the event
  // passed in keeps its original path.
  const auto r = TimelineRecordOf(ev, settingsWith({}, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/home/ANONYMIZED_BY_ZORVA/.cache/x.elf");
  EXPECT_EQ(std::get<std::string>(ev["file"]), "/home/alice/.cache/x.elf") << "the event itself is left alone";
}

// Every event reaches the run's sink unchanged; findings also become lines.
TEST(TimelineSink, PassesEverythingOnAndWritesFindings) {
  MemorySink next;
  std::string written;
  TimelineSettings s = settingsWith({{"/var/www/shell.php", shellFacts()}});
  // CSV selects the layout of the lines that are handed to the writer callback below, which
  // gathers them into written.
  s.format = log::TimelineFormat::CSV;
  TimelineSink sink(next, std::move(s), [&](std::string_view lines) { written += lines; });
  sink.Emit(MakeEvent(Level::Info, Module::Filescan, "Scanning"));
  sink.Emit(fileFinding("/var/www/shell.php"));
  log::Record rec(Level::Warning, Module::LogScan, "Suspicious log entry found");
  rec.Add("score", int64_t(70));
  rec.Add("object", "/var/log/auth.log");
  rec.Add("element", "2025-12-15T10:00:00Z web01 x");
  rec.Add("rulename", "SUSP_X");
  sink.EmitRecord(rec);
  // EmitCSV is passed straight on to next.csv and adds no timeline record.
  sink.EmitCSV("d41d8cd98f00b204e9800998ecf8427e", "/var/www/shell.php", 120);

  ASSERT_EQ(next.events.size(), 3u);
  EXPECT_EQ(next.events[1], fileFinding("/var/www/shell.php"));
  EXPECT_EQ(next.events[2], rec.ToEvent());
  ASSERT_EQ(next.csv.size(), 1u);
  // The two records are the file finding and the log entry; the Scanning message is not a finding
  // and adds none.
  EXPECT_EQ(sink.Records(), 2);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 5) << written;  // M, A, C, B and one log row
  // The log row starts with the entry time in UTC, then the kind, host, path, level, score and
  // rule.
  EXPECT_NE(written.find("2025-12-15T10:00:00Z,log,web01,/var/log/auth.log,Warning,70,SUSP_X,"), std::string::npos);
  EXPECT_EQ(sink.Debug(), next.Debug());
}

TEST(StatFileFacts, InodeTimesAndBirth) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("zorva-timeline-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "planted";
  std::ofstream(file) << "12345";
  // utimensat takes the access time first and the modification time second, so atime is 60 seconds
  // after mtime.
  const struct timespec times[2] = {{k20251215T100000 + 60, 0}, {k20251215T100000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto f = StatFileFacts(file.string());
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f.value().inode, st.st_ino);
  EXPECT_EQ(f.value().mode, st.st_mode);
  EXPECT_EQ(f.value().size, 5u);
  EXPECT_EQ(f.value().mtime, k20251215T100000);
  EXPECT_EQ(f.value().atime, k20251215T100000 + 60);
  EXPECT_EQ(f.value().ctime, st.st_ctim.tv_sec);
  // The birth time, where the file system keeps one, is not after the change.
  EXPECT_LE(f.value().crtime, f.value().ctime);
  fs::create_symlink(file, dir / "link");
  EXPECT_TRUE(S_ISLNK(StatFileFacts((dir / "link").string()).value().mode)) << "a link is not followed";
  const auto missing = StatFileFacts((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  // The error holds the call name, the path and the system error text, the same form the fake stat
  // callback produces.
  EXPECT_EQ(missing.error(), "statx " + (dir / "missing").string() + ": No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorva::scanner
