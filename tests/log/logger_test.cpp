/*
 * Tests for the Logger, which takes events, records, CSV rows and timeline lines and writes them
 * to a log file, a CSV file, an optional timeline file, stdout and syslog. The fixture gives each
 * test its own temporary directory, and opts() points both output files into it and sets fixed
 * host data. The tests cover the per-level counters, the case id, buffered writing with a
 * background flush, the rules for creating each file, and held files that replace earlier results
 * only once StartFiles runs. They also cover sealing with a public key through ".raw" names,
 * privacy masking, cmdlog, and whether LogRecord writes the same bytes as LogN.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

namespace zorva::log {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent test processes and different tests out of
    // each other's directory. remove_all then clears anything a crashed earlier run left behind.
    dir_ = fs::temp_directory_path() / fs::path("zorva_logger_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Options that write scan.log and scan.csv inside the test directory; debug decides whether
  // Debug-level lines reach the file.
  LoggerOptions opts(bool debug = false) {
    LoggerOptions o;
    o.debug = debug;
    o.logFile = (dir_ / "scan.log").string();
    o.csvFile = (dir_ / "scan.csv").string();
    o.hostname = "web01";
    o.hostip = "10.1.2.3";
    o.version = "1.16.5";
    return o;
  }
  // Reads a whole file into a string; a missing file yields an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(LoggerTest, DebugEventsAndCounters) {
  for (bool debug : {false, true}) {
    Logger l(opts(debug));
    // An event with no level, or with an integer level, is logged as Debug in module Init. It
    // therefore appears only in debug mode and adds to none of the counters below.
    l.LogN(Event{{"message", std::string("no level")}});
    l.LogN(Event{{"level", int64_t(3)}, {"message", std::string("int level")}});
    l.LogN(MakeEvent(Level::Alert, Module::Filescan, "a"));
    l.LogN(MakeEvent(Level::Warning, Module::Filescan, "w"));
    l.LogN(MakeEvent(Level::Notice, Module::Filescan, "n"));
    l.LogN(MakeEvent(Level::Error, Module::Filescan, "e"));
    l.Close();
    // Each counter counts its own level exactly once, whether debug is on or off.
    EXPECT_EQ(l.Alerts(), 1);
    EXPECT_EQ(l.Warnings(), 1);
    EXPECT_EQ(l.Notices(), 1);
    EXPECT_EQ(l.Errors(), 1);
    std::string log = slurp(dir_ / "scan.log");
    EXPECT_EQ(log.find("ZORVA: Debug: MODULE: Init MESSAGE: no level") != std::string::npos, debug);
    EXPECT_EQ(log.find("ZORVA: Debug: MODULE: Init MESSAGE: int level") != std::string::npos, debug);
    EXPECT_NE(log.find("web01/10.1.2.3 ZORVA: Alert: MODULE: Filescan MESSAGE: a\n"), std::string::npos);
  }
}

// The case id from the options replaces the cid the event already carries, in every file format.
TEST_F(LoggerTest, CaseIDOverwritesAndFormats) {
  struct Case {
    FileFormat format;
    std::string want;
  } cases[] = {
      {FileFormat::Text, "ZORVA: Info: MODULE: Init MESSAGE: m CID: case-7\n"},
      {FileFormat::KeyValue, "ZORVA: Info: MODULE='Init' MESSAGE='m' CID='case-7'\n"},
      {FileFormat::JSON, R"("cid":"case-7","hostip":"10.1.2.3","hostname":"web01","level":"Info","message":"m")"},
  };
  for (const auto& c : cases) {
    auto o = opts();
    o.caseID = "case-7";
    o.fileFormat = c.format;
    Logger l(std::move(o));
    Event ev = MakeEvent(Level::Info, Module::Init, "m");
    ev["cid"] = std::string("mine");
    l.LogN(ev);
    l.Close();
    // JSON keys come out sorted, so cid leads the object; the two text formats put CID at the end.
    EXPECT_NE(slurp(dir_ / "scan.log").find(c.want), std::string::npos) << slurp(dir_ / "scan.log");
  }
}

TEST_F(LoggerTest, CSVAndNoFiles) {
  {
    Logger l(opts());
    // The comma in the path is turned into a semicolon, as in CSVLine.
    l.LogCSV("d41d8cd98f00b204e9800998ecf8427e", "/tmp/a,b", 75);
    l.Close();
    l.LogCSV("x", "/after/close", 1);  // no file any more: ignored
    EXPECT_EQ(slurp(dir_ / "scan.csv"), "d41d8cd98f00b204e9800998ecf8427e,/tmp/a;b,75\n");
  }
  // A fresh directory lets the second half check that noLog and noCsv create no file at all.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  auto o = opts();
  o.noLog = true;
  o.noCsv = true;
  Logger l(std::move(o));
  l.LogN(MakeEvent(Level::Alert, Module::Filescan, "a"));
  l.Close();
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerTest, PublicKeyUsesRawNamesAndKeepsPlaintextOnFailure) {
  auto o = opts();
  o.publicKey = "not a key";
  Logger l(std::move(o));
  // With a public key set, the logger writes to the configured name plus ".raw" and reports that
  // path through logFile().
  EXPECT_EQ(l.logFile(), (dir_ / "scan.log.raw").string());
  l.LogN(MakeEvent(Level::Alert, Module::Filescan, "keep me"));
  l.Close();
  // Sealing with an unusable key fails: the plaintext stays so no result is lost.
  EXPECT_NE(slurp(dir_ / "scan.log.raw").find("keep me"), std::string::npos);
  // When sealing fails, no file appears under the final name.
  EXPECT_FALSE(fs::exists(dir_ / "scan.log"));
}

// Lines are written in blocks, yet none waits long: an idle logger has its
// lines on disk within the flush interval, an Error at once, and nothing is
// lost at Close.
TEST_F(LoggerTest, BufferedLinesReachTheFilesSoon) {
  const fs::path log = dir_ / "scan.log";
  const fs::path csv = dir_ / "scan.csv";
  // Counts newline characters, so a partly written line is not counted.
  auto lineCount = [&](const fs::path& p) {
    std::string s = slurp(p);
    return std::count(s.begin(), s.end(), '\n');
  };
  Logger l(opts());
  l.LogN(MakeEvent(Level::Alert, Module::LogScan, "first"));
  l.LogCSV("d41d8cd98f00b204e9800998ecf8427e", "/tmp/a", 75);
  // Nobody writes any more: the flushing thread must.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 50 ms for up to five seconds; the deadline stops a broken flusher from hanging the
  // test.
  while ((lineCount(log) < 1 || lineCount(csv) < 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lineCount(log), 1);
  EXPECT_EQ(lineCount(csv), 1);

  for (int i = 0; i < 20; ++i) l.LogN(MakeEvent(Level::Notice, Module::LogScan, "many"));
  l.LogN(MakeEvent(Level::Error, Module::LogScan, "broken"));
  // 1 Alert, 20 Notices and 1 Error make 22 lines. The count is read right after LogN without
  // waiting, so the Error must have flushed the buffer itself.
  EXPECT_EQ(lineCount(log), 22) << "an Error flushes what is buffered";

  // After Close, all 22 + 5000 = 5022 lines must be on disk, including the last one.
  for (int i = 0; i < 5000; ++i) l.LogN(MakeEvent(Level::Alert, Module::LogScan, fmt::format("line {}", i)));
  l.Close();
  const std::string text = slurp(log);
  EXPECT_EQ(lineCount(log), 5022);
  EXPECT_NE(text.find("MESSAGE: line 4999\n"), std::string::npos);
}

TEST_F(LoggerTest, UncreatableLogFileGoesOn) {
  auto o = opts();
  // The parent directory does not exist, so creating the log file fails.
  o.logFile = (dir_ / "missing" / "scan.log").string();
  testing::internal::CaptureStdout();
  Logger l(std::move(o));
  l.LogN(MakeEvent(Level::Alert, Module::Filescan, "still counted"));
  std::string out = testing::internal::GetCapturedStdout();
  // rfind at position 0 checks that stdout begins with the error message. The logger keeps running
  // and still counts the alert.
  EXPECT_EQ(out.rfind("Cannot initialize log file " + (dir_ / "missing" / "scan.log").string(), 0), 0u);
  EXPECT_EQ(l.Alerts(), 1);
}

// Files held until the start-up succeeded: an earlier result under the name
// is left alone by a run that ends before `StartFiles`, also when sealed.
TEST_F(LoggerTest, HeldFilesKeepEarlierResultsUntilStarted) {
  // earlier puts a file at the log name beforehand, started calls StartFiles, sealed sets a public
  // key, and logUnchanged is the expected result of logLeftUnchanged().
  struct Case {
    const char* name;
    bool earlier;
    bool started;
    bool sealed;
    bool logUnchanged;
  };
  const Case cases[] = {
      {"ended early, earlier result", true, false, false, true},
      {"ended early, free name", false, false, false, false},
      {"started, earlier result", true, true, false, false},
      {"sealed, ended early, earlier result", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.earlier) std::ofstream(dir_ / "scan.log") << "earlier\n";
    auto o = opts();
    o.holdFilesUntilStarted = true;
    o.noCsv = true;
    // The key is never used because the run ends before sealing.
    if (c.sealed) o.publicKey = "not used: the run ends before sealing";
    Logger l(std::move(o));
    l.LogN(MakeEvent(Level::Info, Module::Init, "start-up line"));
    if (c.started) l.StartFiles();
    l.LogN(MakeEvent(Level::Info, Module::Init, "later line"));
    l.Close();
    // The earlier file survives only when the run never started. On a free name the held lines are
    // still written without StartFiles, and a started run replaces the earlier text.
    EXPECT_EQ(l.logLeftUnchanged(), c.logUnchanged);
    const std::string log = slurp(dir_ / "scan.log");
    if (c.logUnchanged) {
      EXPECT_EQ(log, "earlier\n");
      EXPECT_FALSE(fs::exists(dir_ / "scan.log.raw"));
    } else {
      EXPECT_NE(log.find("MESSAGE: start-up line\n"), std::string::npos) << log;
      EXPECT_NE(log.find("MESSAGE: later line\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("earlier"), std::string::npos);
    }
  }
}

TEST_F(LoggerTest, DiscardRemovesOnlyCreatedFiles) {
  std::ofstream(dir_ / "scan.log") << "earlier\n";
  auto o = opts();
  o.holdFilesUntilStarted = true;
  Logger l(std::move(o));
  l.LogN(MakeEvent(Level::Info, Module::Init, "line"));
  // Discard before StartFiles leaves the earlier log as it was and removes the CSV file that this
  // run created.
  l.Discard();
  EXPECT_EQ(slurp(dir_ / "scan.log"), "earlier\n");
  EXPECT_FALSE(fs::exists(dir_ / "scan.csv"));
}

TEST_F(LoggerTest, OutputFilesMustBeRegular) {
  const std::string fifo = (dir_ / "fifo").string();
  // A FIFO serves as an existing target that is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string log, csv, key;
    std::string logError, csvError;
  };
  // Each case gives the log and CSV paths, a key, and the expected error strings; an empty string
  // means the file opened.
  const std::vector<Case> cases = {
      {fifo, (dir_ / "a.csv").string(), "", "not a regular file", ""},
      {(dir_ / "b.log").string(), "/dev/null", "", "", "not a regular file"},
      {dir_.string(), (dir_ / "c.csv").string(), "", "not a regular file", ""},
      // Sealed files are written as ".raw" first; the final names count too.
      {fifo, (dir_ / "d.csv").string(), "key", "not a regular file", ""},
      {(dir_ / "missing" / "e.log").string(), (dir_ / "e.csv").string(), "", "No such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log + " " + c.csv);
    auto o = opts();
    o.logFile = c.log;
    o.csvFile = c.csv;
    o.publicKey = c.key;
    testing::internal::CaptureStdout();
    Logger l(std::move(o));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.logFileError(), c.logError);
    EXPECT_EQ(l.csvFileError(), c.csvError);
    if (!c.logError.empty()) {
      // Error lines read "Cannot initialize <kind> file <path>: <reason>" and end with a newline.
      EXPECT_NE(out.find("Cannot initialize log file " + c.log + ": " + c.logError + "\n"), std::string::npos) << out;
    }
    if (!c.csvError.empty()) {
      EXPECT_NE(out.find("Cannot initialize csv file " + c.csv + ": " + c.csvError + "\n"), std::string::npos) << out;
    }
  }
  // The refused target is left as it was: the FIFO still exists and no ".raw" file was made beside
  // it.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_FALSE(fs::exists(fifo + ".raw"));
}

// The time-line file is only ever created new: an earlier file at its name
// (or at the name its sealed form takes) is refused and left as it was.
TEST_F(LoggerTest, TimelineFileIsCreatedNewOnly) {
  const fs::path timeline = dir_ / "scan.body";
  {
    auto o = opts();
    o.timelineFile = timeline.string();
    Logger l(std::move(o));
    EXPECT_EQ(l.timelineFile(), timeline.string());
    EXPECT_EQ(l.timelineFileError(), "");
    l.LogTimeline("0|/tmp/x -- Alert 100|0|-/----------|0|0|0|1|1|1|1\n");
    l.Close();
    l.LogTimeline("after close\n");  // closed: ignored
  }
  EXPECT_EQ(slurp(timeline), "0|/tmp/x -- Alert 100|0|-/----------|0|0|0|1|1|1|1\n");
  struct stat st {};
  ASSERT_EQ(::stat(timeline.c_str(), &st), 0);
  // The timeline file is created with mode 0600, read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string existing, key, error;
  };
  // With a key set, an existing file at either the final name or the ".raw" name blocks creation.
  const std::vector<Case> cases = {
      {"scan.body", "", "it exists already"},
      {"scan.body", "not a key", "it exists already"},      // the sealed name
      {"scan.body.raw", "not a key", "it exists already"},  // the plaintext name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing + " " + c.key);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / c.existing) << "earlier result\n";
    auto o = opts();
    o.timelineFile = timeline.string();
    o.publicKey = c.key;
    testing::internal::CaptureStdout();
    Logger l(std::move(o));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.timelineFileError(), c.error);
    // The message names the path that already exists, which is the ".raw" path in the third case.
    EXPECT_NE(out.find("Cannot initialize timeline file " + (dir_ / c.existing).string() + ": " + c.error),
              std::string::npos)
        << out;
    l.LogTimeline("new line\n");
    l.Close();
    // The earlier file is unchanged, and the new line went nowhere.
    EXPECT_EQ(slurp(dir_ / c.existing), "earlier result\n");
  }
  // Without --timeline nothing of the kind exists.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  Logger l(opts());
  EXPECT_EQ(l.timelineFile(), "");
  l.Close();
  // Only scan.log and scan.csv exist, so no timeline file was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// A run that ends before its files are started leaves no time line behind:
// the name was free, so the file it created goes again.
TEST_F(LoggerTest, TimelineNeverStartedIsRemoved) {
  const fs::path timeline = dir_ / "scan.body";
  {
    auto o = opts();
    o.timelineFile = timeline.string();
    o.holdFilesUntilStarted = true;
    Logger l(std::move(o));
    // The timeline file is created at construction, even while files are held.
    EXPECT_TRUE(fs::exists(timeline));
    l.LogTimeline("held\n");
    l.Close();
    // A run that never started deletes the timeline file it created and reports this through
    // timelineDiscarded().
    EXPECT_TRUE(l.timelineDiscarded());
  }
  EXPECT_FALSE(fs::exists(timeline));
  auto o = opts();
  o.timelineFile = timeline.string();
  o.holdFilesUntilStarted = true;
  Logger l(std::move(o));
  l.LogTimeline("held\n");
  l.StartFiles();
  l.LogTimeline("after start\n");
  l.Close();
  EXPECT_FALSE(l.timelineDiscarded());
  // Held lines are kept and written ahead of later ones once StartFiles runs.
  EXPECT_EQ(slurp(timeline), "held\nafter start\n");
}

TEST_F(LoggerTest, TimelineFileWithKeyIsWrittenAsRaw) {
  auto o = opts();
  o.timelineFile = (dir_ / "scan.csv.timeline").string();
  o.publicKey = "not a key";
  Logger l(std::move(o));
  EXPECT_EQ(l.timelineFile(), (dir_ / "scan.csv.timeline.raw").string());
  l.LogTimeline("keep me\n");
  l.Close();
  // Sealing with an unusable key fails: the plaintext stays.
  EXPECT_EQ(slurp(dir_ / "scan.csv.timeline.raw"), "keep me\n");
  EXPECT_FALSE(fs::exists(dir_ / "scan.csv.timeline"));
}

TEST_F(LoggerTest, CmdlogEchoesFileLine) {
  auto o = opts();
  o.cmdlog = true;
  o.noLog = true;
  Logger l(std::move(o));
  testing::internal::CaptureStdout();
  // With cmdlog, stdout gets the file-style line instead of the console form, even when noLog is
  // set.
  l.LogN(MakeEvent(Level::Notice, Module::Filescan, "n FILE"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("web01/10.1.2.3 ZORVA: Notice: MODULE: Filescan MESSAGE: n FILE\n"), std::string::npos);
  EXPECT_EQ(out.find("Notice Filescan"), std::string::npos);
}

TEST_F(LoggerTest, PrivacyModeMasksBeforeWriting) {
  auto o = opts();
  // brd turns on privacy mode, so the event is masked before any output is written.
  o.brd = true;
  Logger l(std::move(o));
  Event ev = MakeEvent(Level::Alert, Module::Filescan, "x");
  ev["file"] = std::string("/home/alice/.ssh/id_rsa");
  ev["owner"] = std::string("alice");
  l.LogN(ev);
  l.Close();
  std::string log = slurp(dir_ / "scan.log");
  EXPECT_NE(log.find("FILE: /home/ANONYMIZED_BY_ZORVA/.ssh/id_rsa OWNER: ANONYMIZED_BY_ZORVA"), std::string::npos);
  // The user name appears nowhere in the log.
  EXPECT_EQ(log.find("alice"), std::string::npos);
}

// A record is written exactly as its event: every file format, the case id,
// privacy mode and cmdlog, with text that needs filtering or quoting and
// fields given out of their written order.
TEST_F(LoggerTest, RecordIsWrittenAsItsEvent) {
  struct Case {
    const char* name;
    FileFormat format;
    std::string caseID;
    bool brd;
    bool cmdlog;
  };
  const std::vector<Case> cases = {
      {"text", FileFormat::Text, "", false, false},       {"key-value", FileFormat::KeyValue, "", false, false},
      {"json", FileFormat::JSON, "", false, false},       {"case id", FileFormat::Text, "IR-7", false, false},
      {"privacy", FileFormat::Text, "", true, false},     {"cmdlog", FileFormat::KeyValue, "c1", false, true},
  };
  // The element mixes a quote, a home path, a control byte, valid UTF-8 and an invalid byte, so
  // filtering, quoting and masking all take effect.
  const std::string element = "it's /home/bob/x \x01 caf\xc3\xa9 \xff end";
  // The two runs write different times, so both outputs have their timestamps replaced with TS
  // before they are compared.
  const RE2 timestamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  for (const Case& c : cases) {
    // The console (or cmdlog) output and the log file of one report.
    auto write = [&](bool asRecord) {
      auto o = opts();
      o.fileFormat = c.format;
      o.caseID = c.caseID;
      o.brd = c.brd;
      o.cmdlog = c.cmdlog;
      o.logFile = (dir_ / (asRecord ? "record.log" : "event.log")).string();
      const std::string path = o.logFile;
      Logger l(std::move(o));
      // Fields are added out of their written order; LogRecord must order them exactly as LogN
      // orders the event from ToEvent.
      Record r(Level::Alert, Module::LogScan, "Malicious log entry found");
      r.Add("object", "/var/log/auth.log");
      r.Add("score", int64_t{75});
      r.Add("rulename", "Rule_1");
      r.Add("element", element);
      r.Add("desc", "Tools 'x'");
      testing::internal::CaptureStdout();
      if (asRecord) {
        l.LogRecord(r);
        // A Debug record without debug mode must leave no trace, so this run's output still
        // matches the single-event run.
        l.LogRecord(Record(Level::Debug, Module::LogScan, "dropped without debug"));
      } else {
        l.LogN(r.ToEvent());
      }
      l.Close();
      std::string out = testing::internal::GetCapturedStdout();
      std::string file = slurp(path);
      RE2::GlobalReplace(&out, timestamp, "TS");
      RE2::GlobalReplace(&file, timestamp, "TS");
      // Alerts is 1 in both runs, which shows the Debug record counted nowhere.
      EXPECT_EQ(l.Alerts(), 1) << c.name;
      return std::make_pair(out, file);
    };
    const auto event = write(false);
    // The console or cmdlog output and the file content must be byte-identical between the two
    // ways of logging.
    EXPECT_EQ(write(true), event) << c.name;
    EXPECT_NE((event.first + event.second).find("Malicious log entry found"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace zorva::log
