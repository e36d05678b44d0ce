/*
 * Covers the file scanner from its small parts up to the full pipeline: permission texts, one-pass
 * digests, the reused read buffer and the map of a reported sample, then whole scans over fixture
 * trees. PipelineTest compiles kRules into a ZorvaCore, adds extensions, a magic header, an
 * exclusion regex and three file-name IOCs, and sends every event through LogScanWatch into a
 * MemorySink. Each pipeline test writes a tree with TempDir, calls runFileScan once and reads the
 * result events, skip messages and CSV lines back from that sink. Every pipeline test runs with 0,
 * 1 and 3 threads, and a separate test checks that runs with workers give exactly the
 * single-threaded output. The progress texts and their width limits are checked last.
 */
#include "scanner/filescan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "scanner/core.h"
#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::CsvLines;
using testing::Events;
using testing::TempDir;
using testing::WithMessage;

// The expected texts show the scheme: a type mark ("-", "d", "L", "Dc", "p"), special-bit marks
// ("u" for setuid, "t" for sticky) placed before the nine rwx letters, so special files give texts
// longer than ten characters.
TEST(FileFacts, PermissionTexts) {
  const std::vector<std::pair<mode_t, std::string>> cases = {
      {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"}, {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"}, {S_IFIFO | 0600, "prw-------"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(PermissionText(mode), want) << std::oct << mode;
}

// "abc" and the empty string are the standard test vectors for MD5, SHA-1 and SHA-256, which
// checks each algorithm on its own before the multi-chunk case.
TEST(FileFacts, DigestsInOnePass) {
  Digests d = HashContent("abc");
  EXPECT_EQ(d.md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(d.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(d.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Several chunks of the one-pass loop, against digests made elsewhere.
  const Digests big = HashContent(std::string(300000, 'z'));
  EXPECT_EQ(big.md5, "5f441da3b34b901fa501e4cbecd3a71e");
  EXPECT_EQ(big.sha1, "12b887d4476063810082d116dd7c6c2de9b00e28");
  EXPECT_EQ(big.sha256, "29aa987eab9aee830fdd20595bcedef67e8674f4eeac6f017598e7ff8719da23");
  EXPECT_EQ(HashContent("").md5, "d41d8cd98f00b204e9800998ecf8427e");

  // Only the kinds asked for are made.
  Digests some = HashContent("abc", DigestKinds{false, true, false});
  EXPECT_EQ(some.md5, "");
  EXPECT_EQ(some.sha1, d.sha1);
  EXPECT_EQ(some.sha256, "");
  EXPECT_EQ(HashContent("abc", DigestKinds{false, false, false}).md5, "");
}

// The buffer is reused from file to file: a shorter file must show only its
// own bytes, and a read in two steps (type, then the rest) joins up.
TEST(FileFacts, ReadBufferHoldsOnlyTheCurrentFile) {
  TempDir t;
  t.write("long", std::string(5000, 'L'));
  t.write("short", "abc");
  ReadBuffer buf;
  // Opens a fresh fd on each call while buf lives across calls, so a stale tail of the 5000-byte
  // file would show up in the later three-byte reads. Both ReadUpTo calls must return 0, and the
  // view must hold the whole file after the two steps.
  auto readFile = [&](const std::string& name, size_t first, size_t want) {
    UniqueFd fd(::open((t / name).c_str(), O_RDONLY));
    buf.clear();
    EXPECT_EQ(buf.ReadUpTo(fd.get(), first), 0);
    EXPECT_EQ(buf.ReadUpTo(fd.get(), want), 0);
    return std::string(buf.view());
  };
  EXPECT_EQ(readFile("long", 20, 5000), std::string(5000, 'L'));
  EXPECT_EQ(readFile("short", 20, 3), "abc");
  EXPECT_EQ(readFile("short", 2, 100), "abc");  // the file ends before `want`
  // ReadUpTo reports failure as an errno value returned to the caller: -1 is no fd, so it gives
  // EBADF.
  EXPECT_EQ(buf.ReadUpTo(-1, 10), EBADF);
  EXPECT_EQ(buf.view(), "abc");  // a failed read keeps what was read
}

// time_point::min renders as "0001-01-01T00:00:00Z", and an unset sha1 and a fileType of "-" are
// left out. firstbytes is the 40 hex digits of the 20 bytes, then " / ", then the printable text
// with the newline and the \x01 byte dropped.
TEST(FileFacts, SampleMapFields) {
  SampleInfo s;
  s.name = "/x/a.php";
  s.ext = ".php";
  s.score = 85;
  s.size = 30;
  s.md5 = "m";
  s.fileType = "-";
  s.permissions = "-rw-r--r--";
  s.created = std::chrono::system_clock::time_point::min();
  s.modified = std::chrono::system_clock::from_time_t(1538125301);
  s.accessed = std::chrono::system_clock::time_point::min();
  // The (pointer, count) constructor keeps only the first 20 bytes, "<?php\n\x01 eval($_POST[",
  // which is the amount the expected hex covers.
  s.firstbytes = std::string("<?php\n\x01 eval($_POST['x']);", 20);
  log::Event m = s.getMap();
  EXPECT_EQ(std::get<std::string>(m["file"]), "/x/a.php");
  EXPECT_EQ(std::get<int64_t>(m["score"]), 85);
  EXPECT_EQ(std::get<int64_t>(m["size"]), 30);
  EXPECT_EQ(std::get<std::string>(m["created"]), "0001-01-01T00:00:00Z");
  EXPECT_EQ(std::get<std::string>(m["modified"]), "2018-09-28T09:01:41Z");
  EXPECT_EQ(std::get<std::string>(m["md5"]), "m");
  EXPECT_EQ(m.count("sha1"), 0U);
  EXPECT_EQ(m.count("type"), 0U);  // "-" is left out
  EXPECT_EQ(std::get<std::string>(m["permissions"]), "-rw-r--r--");
  EXPECT_EQ(std::get<std::string>(m["firstbytes"]),
            "3c3f7068700a01206576616c28245f504f53545b / <?php eval($_POST[");
}

// ---- the pipeline over a fixture tree ----

constexpr const char* kRules = R"(
rule WithScore {
  meta:
    description = "Web shell marker"
    reference = "https://example.org/ws"
    score = 65
  strings:
    $a = "WEBSHELL_MARKER"
  condition:
    $a
}
rule WithoutScore {
  strings:
    $a = "PLAIN_MARKER"
    $b = { 00 01 02 03 }
  condition:
    $a or $b
}
rule ZeroScore {
  meta:
    score = 0
  strings:
    $a = "ZERO_MARKER"
  condition:
    $a
}
rule KnownGood {
  meta:
    falsepositive = 1
    score = 100
  strings:
    $a = "FP_MARKER"
  condition:
    $a
}
rule MemoryOnly {
  meta:
    type = "memory"
  strings:
    $a = "MEM_MARKER"
  condition:
    $a
}
rule ExternalsSeen {
  meta:
    score = 50
  condition:
    filename == "externals.php" and extension == ".php" and filemode == 384
}
rule FalsePositive_MAVO_Report {
  strings:
    $a = "ZORVA_REPORT_MARKER"
  condition:
    $a
}
)";

// Every pipeline test runs on the walk's thread alone, with one worker and
// with three.
class PipelineTest : public ::testing::TestWithParam<int> {
 protected:
  // The Library must be up before any rules compile. norescontrol turns housekeeping off (only the
  // housekeeping test turns it back on), and core.exit is a no-op, so an exit request from the
  // scan returns into the test.
  void SetUp() override {
    ASSERT_TRUE(lib.status().ok());
    auto compiled = yara::Rules::Compile(kRules, yara::DefaultExternals());
    ASSERT_TRUE(compiled.ok()) << compiled.error();
    core.rules.YaraRules.push_back(compiled.value());
    core.rules.EVIL_EXTENSIONS = rulehub::kEvilExtensions;
    core.rules.MagicHeaders = {{"MZ", "EXE"}};
    std::string err;
    core.rules.CustomExclusionRegex = rulehub::compileRegex("(?i)(excluded_dir)", &err);
    ASSERT_TRUE(core.rules.CustomExclusionRegex) << err;
    // Regex IOCs are compiled at once with compileRegex. A given fp text becomes FpRegex: a name
    // that matches it stays quiet, which is why fp_named_allowed.sh gives no result although it
    // contains "fp_named".
    auto addIOC = [&](const std::string& type, const std::string& s, int32_t score, const std::string& fp = "") {
      rulehub::FileNameIOC ioc;
      ioc.FiocType = type;
      if (type == "regex") {
        ioc.FiocRegex = rulehub::compileRegex(s, &err);
      } else {
        ioc.FiocString = s;
      }
      ioc.Comment = "comment of " + s;
      ioc.Score = score;
      if (!fp.empty()) ioc.FpRegex = rulehub::compileRegex(fp, &err);
      core.rules.FileNameIOCs.push_back(std::move(ioc));
    };
    addIOC("string", "evil_tool", 70);
    addIOC("regex", R"(empty\.php$)", 60);
    addIOC("string", "fp_named", 90, "allowed");
    // 64 bytes is the content-scan limit that limit.txt (exactly 64 bytes, scanned) and over.txt
    // (65 bytes, skipped with a size message) straddle.
    core.settings.maxSize = 64;
    core.settings.workingDir = "/nonexistent/zorva";
    // Events pass through logScanWatch, which notes log-scan starts and forwards everything to
    // sink, the MemorySink that resultFor, WithMessage and CsvLines read.
    core.sink = &logScanWatch;
    core.exit = [](int) {};
    core.settings.norescontrol = true;
    core.settings.threads = GetParam();
  }

  // which selects the digest: 0 is MD5, 1 is SHA-1, any other value SHA-256.
  std::string hashOf(const std::string& content, int which) {
    Digests d = HashContent(content);
    return which == 0 ? d.md5 : which == 1 ? d.sha1 : d.sha256;
  }

  // The result event of one file, or null.
  nlohmann::json resultFor(const std::string& file) {
    // A result event is one whose message ends in "file found" (10 characters), covering the
    // Suspicious, Malicious and Noteworthy levels. The first such event for the file is returned,
    // or null, which callers test with is_null.
    for (auto& e : Events(sink)) {
      std::string m = e.value("message", "");
      if (m.size() > 10 && m.substr(m.size() - 10) == "file found" && e.value("file", "") == file) return e;
    }
    return nullptr;
  }

  // Forwards every event to `next` and notes the files the log scan starts
  // on.
  class LogScanWatch final : public EventSink {
   public:
    LogScanWatch(MemorySink& next, std::vector<std::string>& scanned) : next_(next), scanned_(scanned) {}
    void Emit(log::Event ev) override {
      auto m = ev.find("message");
      if (m != ev.end() && log::ValueText(m->second) == "scanning log file") {
        scanned_.push_back(log::ValueText(ev["file"]));
      }
      next_.Emit(std::move(ev));
    }
    void EmitCSV(const std::string& h, const std::string& p, int64_t s) override { next_.EmitCSV(h, p, s); }
    bool Debug() const override { return next_.Debug(); }
    bool AllReasons() const override { return next_.AllReasons(); }
    std::string OwnLogFile() const override { return next_.OwnLogFile(); }

   private:
    MemorySink& next_;
    std::vector<std::string>& scanned_;
  };

  // sink and logScanned are declared before logScanWatch because its initializer binds references
  // to them, and members are built in declaration order.
  yara::Library lib;
  MemorySink sink;
  std::vector<std::string> logScanned;
  LogScanWatch logScanWatch{sink, logScanned};
  ZorvaCore core;
};

// Per the expectations: an IOC scores its own score; WithoutScore has no score meta and gives 75;
// ExternalsSeen at 50 is only Noteworthy; sample.bin hits two hash lists for 200. Each file in the
// quiet list below must give no result.
TEST_P(PipelineTest, PlantedFindingsBecomeEventsAndCsvLines) {
  TempDir t;
  const std::string malicious = "MZ this is a planted malicious binary";
  const std::string trusted = "trusted WEBSHELL_MARKER content";
  core.rules.MalMD5hashes.Insert(hashOf(malicious, 0), "Planted malware");
  core.rules.MalSHA256hashes.Insert(hashOf(malicious, 2), "Planted malware (sha256)");
  core.rules.GoodSHA256hashes.Insert(hashOf(trusted, 2), "trusted");
  // trusted.php is on both the good SHA-256 list and the bad MD5 list, and must stay quiet, so the
  // good entry outweighs the bad one.
  core.rules.MalMD5hashes.Insert(hashOf(trusted, 0), "never reported: trusted wins");

  t.write("evil_tool.sh", "echo hi");
  t.write("empty.php", "");
  t.write("sample.bin", malicious);
  t.write("trusted.php", trusted);
  t.write("shell.php", "<?php WEBSHELL_MARKER ?>");
  t.write("noscore.php", "PLAIN_MARKER");
  t.write("binary.php", std::string("\x00\x01\x02\x03", 4));
  t.write("zero.php", "ZERO_MARKER only");
  t.write("good.php", "FP_MARKER");
  t.write("mem.php", "MEM_MARKER");
  // The leading comma and trailing ",1" give it the shape of a report CSV line (hash,path,score),
  // which FalsePositive_MAVO_Report recognises.
  t.write("report.txt", ",WEBSHELL_MARKER ZORVA_REPORT_MARKER,1\n");  // a CSV list (a script name is never a report)
  t.write("fp_named_allowed.sh", "x");
  // 52 filler bytes plus the 12 of "PLAIN_MARKER" make 64. over.txt has 53 + 12 = 65.
  t.write("limit.txt", std::string(52, 'a') + "PLAIN_MARKER");             // exactly 64 bytes
  t.write("over.txt", std::string(53, 'a') + "PLAIN_MARKER");              // 65 bytes
  t.write("unknown.xyz", "PLAIN_MARKER");                                  // irrelevant extension
  t.write("excluded_dir/inner.php", "WEBSHELL_MARKER");
  t.write("app.log", "WEBSHELL_MARKER in a log");
  t.write("externals.php", "x");
  chmod((t / "externals.php").c_str(), 0600);
  // A FIFO, a symlink to a file and a symlink to the directory itself all give no result, and the
  // loop link must not make the walk recurse without end.
  ASSERT_EQ(mkfifo((t / "pipe.php").c_str(), 0644), 0);
  ASSERT_EQ(symlink("shell.php", (t / "link.php").c_str()), 0);
  ASSERT_EQ(symlink(".", (t / "loop").c_str()), 0);

  core.settings.path = {t.path()};
  core.runFileScan();

  auto expectResult = [&](const std::string& rel, const std::string& message, int64_t score,
                          const std::string& reason1, int64_t sub1) {
    auto e = resultFor(t / rel);
    ASSERT_FALSE(e.is_null()) << rel;
    EXPECT_EQ(e["message"], message) << rel;
    EXPECT_EQ(e["score"], score) << rel;
    EXPECT_EQ(e["reason_1"], reason1) << rel;
    EXPECT_EQ(e["subscore_1"], sub1) << rel;
  };
  expectResult("evil_tool.sh", "Suspicious file found", 70, "File Name Characteristics", 70);
  // empty.php is flagged by its name alone: its size 0 skips the content scan (message checked
  // below), so it also carries no md5.
  expectResult("empty.php", "Suspicious file found", 60, "File Name Characteristics", 60);
  expectResult("shell.php", "Suspicious file found", 65, "YARA rule WithScore / Web shell marker", 65);
  expectResult("noscore.php", "Suspicious file found", 75, "YARA rule WithoutScore / no description", 75);
  expectResult("binary.php", "Suspicious file found", 75, "YARA rule WithoutScore / no description", 75);
  expectResult("limit.txt", "Suspicious file found", 75, "YARA rule WithoutScore / no description", 75);
  expectResult("externals.php", "Noteworthy file found", 50, "YARA rule ExternalsSeen / no description", 50);

  auto shell = resultFor(t / "shell.php");
  EXPECT_EQ(shell["ref_1"], "https://example.org/ws");
  EXPECT_EQ(shell["matched_1"], "Str1: \"WEBSHELL_MARKER\"");
  EXPECT_EQ(shell["type"], "UNKNOWN");
  EXPECT_EQ(shell["md5"], hashOf("<?php WEBSHELL_MARKER ?>", 0));
  // No SHA-1 list is loaded: the reported file still carries its SHA-1.
  EXPECT_EQ(shell["sha1"], hashOf("<?php WEBSHELL_MARKER ?>", 1));
  EXPECT_EQ(shell["sha256"], hashOf("<?php WEBSHELL_MARKER ?>", 2));
  EXPECT_EQ(shell["firstbytes"].get<std::string>().substr(0, 10), "3c3f706870");
  auto sample = resultFor(t / "sample.bin");
  EXPECT_EQ(sample["type"], "EXE");
  // Two hash lists at equal sub-scores add up to 200 ("Malicious"), and either reason may come
  // first.
  ASSERT_FALSE(sample.is_null());
  EXPECT_EQ(sample["message"], "Malicious file found");
  EXPECT_EQ(sample["score"], 200);
  // Equal sub-scores: either order.
  std::set<std::string> refs = {sample["ref_1"], sample["ref_2"]};
  EXPECT_EQ(refs, (std::set<std::string>{"MD5 hash list", "SHA256 hash list"}));
  std::set<std::string> descs = {sample["reason_1"], sample["reason_2"]};
  EXPECT_EQ(descs, (std::set<std::string>{"Planted malware", "Planted malware (sha256)"}));
  auto noscore = resultFor(t / "noscore.php");
  EXPECT_EQ(noscore["ref_1"], "not set");
  auto binary = resultFor(t / "binary.php");
  // A binary match renders like a hexdump line: offset 00000000, the four bytes, 3 × 12 + 1 spaces
  // for the 12 missing bytes of a 16-byte row, then |....| for the unprintable bytes.
  EXPECT_EQ(binary["matched_1"], "Str1: \"00000000  00 01 02 03" + std::string(3 * 12 + 1, ' ') + "  |....|\"");
  auto empty = resultFor(t / "empty.php");
  EXPECT_EQ(empty["matched_1"], "empty\\.php$");  // the IOC's own text, not a rendered string match
  EXPECT_FALSE(empty.contains("md5"));

  for (const char* quiet : {"trusted.php", "zero.php", "good.php", "mem.php", "report.txt", "fp_named_allowed.sh",
                            "over.txt", "unknown.xyz", "excluded_dir/inner.php", "pipe.php", "link.php", "loop"}) {
    EXPECT_TRUE(resultFor(t / quiet).is_null()) << quiet;
  }
  EXPECT_EQ(WithMessage(sink, "File is a MAVO or ZORVA log file (YARA match)").size(), 1U);
  EXPECT_EQ(WithMessage(sink, fmt::format("Skipping {} due to file size 65", t / "over.txt")).size(), 1U);
  EXPECT_EQ(WithMessage(sink, fmt::format("Skipping {} due to file size 0", t / "empty.php")).size(), 1U);
  EXPECT_EQ(WithMessage(sink, fmt::format("Skipping file scan due to custom excludes {}", t / "excluded_dir")).size(),
            1U);
  EXPECT_EQ(WithMessage(sink, fmt::format("Skipping {}", t / "unknown.xyz")).size(), 1U);
  // Only app.log is log-scanned, so the log scan is chosen by the .log extension. The file is also
  // content-scanned, as the next check shows.
  EXPECT_EQ(logScanned, std::vector<std::string>{t / "app.log"});
  // app.log goes on as a file: .log is a relevant extension.
  EXPECT_EQ(resultFor(t / "app.log")["score"], 65);

  // EXPECT_EQ compares the vectors in order, so for every thread count the CSV lines must come out
  // in this order, sorted by file name, and only for the reported files.
  std::vector<std::string> want = {
      hashOf("WEBSHELL_MARKER in a log", 0) + "," + t / "app.log" + ",65",
      hashOf(std::string("\x00\x01\x02\x03", 4), 0) + "," + t / "binary.php" + ",75",
      hashOf("echo hi", 0) + "," + t / "evil_tool.sh" + ",70",
      hashOf("x", 0) + "," + t / "externals.php" + ",50",
      hashOf(std::string(52, 'a') + "PLAIN_MARKER", 0) + "," + t / "limit.txt" + ",75",
      hashOf("PLAIN_MARKER", 0) + "," + t / "noscore.php" + ",75",
      hashOf(malicious, 0) + "," + t / "sample.bin" + ",200",
      hashOf("<?php WEBSHELL_MARKER ?>", 0) + "," + t / "shell.php" + ",65",
  };
  EXPECT_EQ(CsvLines(sink), want);
}

// The own-report rule sees the start of a file only: a script behind a
// report's first line keeps its reasons and gets one more, while a whole
// report stays silent.
TEST_P(PipelineTest, ForgedReportHeaderKeepsTheReasons) {
  // The script's total is 65 from WithScore plus 60 for the forged header, 125, which lifts it to
  // "Malicious". The real report still gives exactly one own-report message.
  TempDir t;
  t.write("report.txt", ",/srv/ZORVA_REPORT_MARKER,1\n,/tmp/x,75\n");
  t.write("forged.php", ",ZORVA_REPORT_MARKER,1\n<?php WEBSHELL_MARKER ?>\n");
  core.settings.path = {t.path()};
  core.runFileScan();

  EXPECT_TRUE(resultFor(t / "report.txt").is_null());
  auto forged = resultFor(t / "forged.php");
  ASSERT_FALSE(forged.is_null());
  EXPECT_EQ(forged["message"], "Malicious file found");
  EXPECT_EQ(forged["score"], 125);
  EXPECT_EQ(forged["reason_1"], "YARA rule WithScore / Web shell marker");
  EXPECT_EQ(forged["reason_2"], "forged scanner log header");
  EXPECT_EQ(forged["subscore_2"], 60);
  auto own = WithMessage(sink, "File is a MAVO or ZORVA log file (YARA match)");
  ASSERT_EQ(own.size(), 1U);
  EXPECT_EQ(own[0]["file"], t / "report.txt");
}

// Without any hash list the digests wait for the verdict: a reported file
// still gets all three (event and CSV), a quiet one costs none.
TEST_P(PipelineTest, ReportedFilesCarryAllDigestsWithoutHashLists) {
  TempDir t;
  const std::string shell = "<?php WEBSHELL_MARKER ?>";
  // A file reported by content and a file reported only by its name must both carry all three
  // digests.
  t.write("shell.php", shell);
  t.write("evil_tool.sh", "echo hi");  // reported by its name alone
  t.write("quiet.php", "nothing here");
  core.settings.path = {t.path()};
  core.runFileScan();

  for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
           {"shell.php", shell}, {"evil_tool.sh", "echo hi"}}) {
    auto e = resultFor(t / rel);
    ASSERT_FALSE(e.is_null()) << rel;
    EXPECT_EQ(e["md5"], hashOf(content, 0)) << rel;
    EXPECT_EQ(e["sha1"], hashOf(content, 1)) << rel;
    EXPECT_EQ(e["sha256"], hashOf(content, 2)) << rel;
  }
  EXPECT_TRUE(resultFor(t / "quiet.php").is_null());
  EXPECT_EQ(CsvLines(sink), (std::vector<std::string>{hashOf("echo hi", 0) + "," + t / "evil_tool.sh" + ",70",
                                                       hashOf(shell, 0) + "," + t / "shell.php" + ",65"}));
}

// Regression: logs above the content-scan size limit were never log-scanned.
TEST_P(PipelineTest, LogFilesAboveTheSizeLimitAreStillLogScanned) {
  TempDir t;
  t.write("big.log", std::string(200, 'x'));
  t.write("big.txt", std::string(200, 'x'));
  core.settings.path = {t.path()};
  core.runFileScan();
  EXPECT_EQ(logScanned, std::vector<std::string>{t / "big.log"});
  EXPECT_EQ(WithMessage(sink, fmt::format("Skipping {} due to file size 200", t / "big.log")).size(), 1U);
  EXPECT_TRUE(CsvLines(sink).empty());
}

// In intense mode the excluded folder is walked and the otherwise ignored .xyz file is scanned,
// giving WithScore's 65.
TEST_P(PipelineTest, IntenseModeDropsExclusionsAndTheRelevanceFilter) {
  TempDir t;
  t.write("excluded_dir/inner.xyz", "WEBSHELL_MARKER");
  core.settings.intense = true;
  core.settings.path = {t.path()};
  core.runFileScan();
  EXPECT_EQ(resultFor(t / "excluded_dir/inner.xyz")["score"], 65);
}

// A score of 65 against minScore 65 gives no result or CSV line, so reporting needs a score above
// the minimum. The upload level of 60 still sends the file, and the refused upload becomes one
// error event while the scan goes on.
TEST_P(PipelineTest, MinimumScoreIsStrictAndUploadFollowsItsOwnLevel) {
  TempDir t;
  t.write("shell.php", "WEBSHELL_MARKER");
  std::vector<std::string> uploaded;
  core.settings.minScore = 65;
  core.settings.features.insert(Feature::Corvane);
  core.settings.corvaneLevel = 60;
  core.corvane = [&](const std::string& p) {
    uploaded.push_back(p);
    return Status::Error("connection refused");
  };
  core.settings.path = {t.path()};
  core.runFileScan();
  EXPECT_TRUE(resultFor(t / "shell.php").is_null());
  EXPECT_TRUE(CsvLines(sink).empty());
  EXPECT_EQ(uploaded, std::vector<std::string>{t / "shell.php"});
  auto err = WithMessage(sink, "Error sending file to corvane server");
  ASSERT_EQ(err.size(), 1U);
  EXPECT_TRUE(err[0].contains("error"));
}

// The ":NOWALK" suffix scans only the top level of that path. The missing path is still announced
// as RECURSIVE and gives no finding, and the list announcement repeats the paths as given, joined
// by ", ".
TEST_P(PipelineTest, NowalkAndAnnouncements) {
  TempDir t;
  t.write("top.php", "WEBSHELL_MARKER");
  t.write("sub/inner.php", "WEBSHELL_MARKER");
  core.settings.path = {t.path() + ":NOWALK", t / "missing"};
  core.runFileScan();
  EXPECT_EQ(WithMessage(sink, fmt::format("The following paths will be scanned: {}:NOWALK, {}", t.path(),
                                         t / "missing"))
                .size(),
            1U);
  EXPECT_EQ(WithMessage(sink, fmt::format("Scanning {} NON RECURSIVE", t.path())).size(), 1U);
  EXPECT_EQ(WithMessage(sink, fmt::format("Scanning {} RECURSIVE", t / "missing")).size(), 1U);
  EXPECT_FALSE(resultFor(t / "top.php").is_null());
  EXPECT_TRUE(resultFor(t / "sub/inner.php").is_null());
}

// /proc is refused as a pseudo file system unless alldrives is set; the second run uses the same
// core with alldrives turned on.
TEST_P(PipelineTest, PseudoFileSystemPathIsAnnouncedAsSkipped) {
  if (FsClassOf("/proc/self") != FsClass::Pseudo) GTEST_SKIP() << "no proc file system mounted";
  core.settings.path = {"/proc"};
  core.runFileScan();
  EXPECT_EQ(WithMessage(sink, "Skipping /proc, because this filesystem can not be scanned").size(), 1U);
  core.settings.alldrives = true;
  core.runFileScan();
  EXPECT_EQ(WithMessage(sink, "Scanning /proc RECURSIVE").size(), 1U);
}

TEST_P(PipelineTest, HousekeepingRunsEveryFilecycleEntries) {
  TempDir t;
  for (int i = 0; i < 9; ++i) t.write(fmt::format("f{}.txt", i), "x");
  // With housekeeping enabled, each housekeeping round emits one "memory resources" event, which
  // is what the count below checks.
  core.settings.norescontrol = false;
  core.settings.filecycle = 4;  // root + 9 files = 10 entries: housekeeping after entries 5 and 10
  core.settings.path = {t.path()};
  core.runFileScan();
  EXPECT_EQ(WithMessage(sink, "memory resources").size(), 2U);
}


// The skip counters are per cause. "sub/excluded_dir.php" matches the case-insensitive exclusion
// regex as a file, "excluded_dir/" as a folder. Mode 0 blocks the locked entries unless the test
// runs as root, which reads through them, so the expected counts depend on euid.
TEST_P(PipelineTest, SummaryCountsFilesBytesAndSkips) {
  TempDir t;
  t.write("a.php", "WEBSHELL_MARKER");                 // 15 bytes, a finding
  t.write("b.txt", "0123456789");                      // 10 bytes, read for its type only
  t.write("big.php", std::string(100, 'x'));           // over the size limit
  t.write("excluded_dir/inner.php", "WEBSHELL_MARKER");  // the folder is excluded
  t.write("sub/excluded_dir.php", "x");                // an excluded file
  const bool root = geteuid() == 0;
  t.write("locked/x.php", "x");
  t.write("locked.php", "WEBSHELL_MARKER");
  ASSERT_EQ(chmod((t / "locked").c_str(), 0), 0);
  ASSERT_EQ(chmod((t / "locked.php").c_str(), 0), 0);
  core.settings.path = {t.path()};
  core.runFileScan();
  (void)chmod((t / "locked").c_str(), 0700);
  auto ev = WithMessage(sink, "File scan finished");
  ASSERT_EQ(ev.size(), 1U);
  // The counters kept by fileScanner() after the run must equal the numbers in the summary event.
  const FileScanCounts& c = core.fileScanner().Counts();
  EXPECT_EQ(ev[0]["files"], c.files);
  EXPECT_EQ(ev[0]["bytes"], c.bytes);
  EXPECT_EQ(ev[0]["skipped_size"], 1);
  EXPECT_EQ(ev[0]["skipped_excluded_folders"], 1);
  EXPECT_EQ(ev[0]["skipped_excluded_files"], 1);
  EXPECT_EQ(ev[0]["skipped_permission_files"], root ? 0 : 1);
  EXPECT_EQ(ev[0]["skipped_permission_folders"], root ? 0 : 1);
  EXPECT_EQ(c.files, root ? 5 : 4);  // a, b, big, locked.php and (as root) locked/x.php; not the excluded ones
  EXPECT_EQ(c.findings, root ? 2 : 1);
  EXPECT_TRUE(ev[0].contains("seconds"));
}

// The value 0 means the walk's thread alone; the generated names are threads0, threads1 and
// threads3.
INSTANTIATE_TEST_SUITE_P(Threads, PipelineTest, ::testing::Values(0, 1, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return fmt::format("threads{}", p.param); });

// The events of a run with workers, Debug ones included, come in the order
// and with the content of a run on one thread; only the time taken differs.
TEST(ParallelFileScan, OutputEqualsTheSingleThreadedRun) {
  yara::Library lib;
  ASSERT_TRUE(lib.status().ok());
  TempDir t;
  // 6 folders × 25 files: every fourth file hits WithScore, and the f % 4 == 1 bodies reach 21 ×
  // 40000 = 840000 bytes, so workers finish out of order. Folders d0 and d1 are also under
  // t.path(), so they are reached twice through the path list.
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 25; ++f) {
      const std::string body = (f % 4 == 0) ? fmt::format("<?php WEBSHELL_MARKER {} ?>", f)
                               : (f % 4 == 1) ? std::string(f * 40000, 'a')  // slow next to the small ones
                                              : fmt::format("plain {}", f);
      t.write(fmt::format("d{}/sub{}/f{:02}.{}", d, f % 3, f, f % 2 ? "php" : "txt"), body);
    }
    t.write(fmt::format("d{}/evil_tool_{}.sh", d, d), "echo");
    // A log line in each folder brings the log-scan events into the comparison too.
    t.write(fmt::format("d{}/server.log", d), "Failed password for root from 10.0.0.1\n");
  }
  auto scan = [&](int threads) {
    ZorvaCore core;
    auto compiled = yara::Rules::Compile(kRules, yara::DefaultExternals());
    EXPECT_TRUE(compiled.ok());
    core.rules.YaraRules.push_back(compiled.value());
    core.rules.EVIL_EXTENSIONS = rulehub::kEvilExtensions;
    rulehub::FileNameIOC ioc;
    ioc.FiocType = "string";
    ioc.FiocString = "evil_tool";
    ioc.Score = 70;
    core.rules.FileNameIOCs.push_back(std::move(ioc));
    MemorySink sink;
    sink.debug = true;
    core.sink = &sink;
    core.exit = [](int) {};
    core.settings.norescontrol = true;
    // 2 << 20 is 2 MiB, above the largest body of 840000 bytes, so every generated file is
    // content-scanned.
    core.settings.maxSize = 2 << 20;
    core.settings.path = {t / "d0", t / "d1", t.path()};
    core.settings.threads = threads;
    core.runFileScan();
    std::vector<std::string> lines;
    for (log::Event& ev : sink.events) {
      // "seconds" is the one field that depends on timing; everything else, key by key in the
      // event's own order, must match.
      ev.erase("seconds");
      std::string line;
      for (const auto& [k, v] : ev) line += k + "=" + log::ValueText(v) + " ";
      lines.push_back(line);
    }
    for (const auto& c : sink.csv) lines.push_back(fmt::format("csv {} {} {}", c.hash, c.path, c.score));
    return lines;
  };
  const auto one = scan(0);
  ASSERT_GT(one.size(), 500U);
  EXPECT_EQ(scan(1), one);
  EXPECT_EQ(scan(4), one);
}

// SizeText keeps bytes below 1024 and otherwise uses binary units with one decimal (1536 gives
// "1.5 KiB"). ShortenMiddle gives exactly the width: "/usr/" + "..." + the last 12 characters is
// 20. ElapsedText is m:ss below an hour, else h:mm:ss (3723 s is 1:02:03).
TEST(Progress, TextsFitTheirWidth) {
  EXPECT_EQ(SizeText(1023), "1023 B");
  EXPECT_EQ(SizeText(1536), "1.5 KiB");
  EXPECT_EQ(SizeText(int64_t{3} << 30), "3.0 GiB");
  EXPECT_EQ(ShortenMiddle("/short", 20), "/short");
  const std::string shortened = ShortenMiddle("/usr/include/x86_64-linux-gnu/bits/types", 20);
  EXPECT_EQ(shortened.size(), 20U);
  EXPECT_EQ(shortened, "/usr/...u/bits/types");
  EXPECT_EQ(ElapsedText(std::chrono::seconds(42)), "0:42");
  EXPECT_EQ(ElapsedText(std::chrono::seconds(3723)), "1:02:03");
  StatusFacts f;
  f.elapsed = std::chrono::seconds(75);
  f.files = 1200;
  f.bytes = 5 << 20;
  // 400.4 files per second prints as 400, and 3 << 20 bytes per second as "3.0 MiB/s".
  f.filesPerSecond = 400.4;
  f.bytesPerSecond = 3 << 20;
  f.findings = 3;
  f.folder = "/usr/include/x86_64-linux-gnu/bits";
  EXPECT_EQ(StatusLineText(f, 120),
            "1:15 | 1200 files, 5.0 MiB, 400 files/s, 3.0 MiB/s, 3 findings | /usr/include/x86_64-linux-gnu/bits");
  // At any of these widths the line never exceeds the width given.
  for (size_t width : {20U, 40U, 60U}) EXPECT_LE(StatusLineText(f, width).size(), width);
  // A log file taking long: its name, the lines and bytes done and the share.
  CurrentWork log;
  log.path = "/var/log/apache2/access.log";
  log.log = true;
  log.size = 220 << 20;
  log.lines = 120000;
  log.bytesDone = 55 << 20;
  // With longWork set, the log file's progress replaces the folder: 55 MiB done of 220 MiB prints
  // as 25%.
  f.longWork = log;
  EXPECT_EQ(StatusLineText(f, 160),
            "1:15 | 1200 files, 5.0 MiB, 400 files/s, 3.0 MiB/s, 3 findings | /var/log/apache2/access.log: 120000 "
            "lines, 55.0 MiB of 220.0 MiB (25%)");
  // At width 140 the full line no longer fits: the result must be at most 139 characters and still
  // keep the whole log-progress part.
  const std::string narrow = StatusLineText(f, 140);
  EXPECT_LE(narrow.size(), 139U);
  EXPECT_NE(narrow.find("120000 lines, 55.0 MiB of 220.0 MiB (25%)"), std::string::npos) << narrow;
}

}  // namespace
}  // namespace zorva::scanner
