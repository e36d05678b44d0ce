/*
 * Checks the start banner and section separators, in plain and coloured form, and the scan
 * information the Logger sends as Init events. Banner tests compare the line layout against
 * kBannerWidth and BannerArt. ScanInfo tests run PrintScanInfo on a Logger whose syslog target is
 * a Capture that records every event. The decoration tests show that cmdlog mode suppresses the
 * banner and the separator.
 */
#include "log/banner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zorva::log {
namespace {

namespace fs = std::filesystem;

// getline drops the final line feed, so trailing "\n" adds no empty element, while a leading "\n"
// gives an empty first element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// Both commits are longer than seven characters to exercise shortening, and the five-character
// Sigma revision is shorter.
BuildInfo sampleBuild() {
  BuildInfo b;
  b.gitCommit = "0123456789abcdef0123456789abcdef01234567";
  b.buildStamp = "2026-12-15 10:00:00";
  b.toolchainVersion = "GNU 12.2.0";
  b.coreSignaturesCommit = "fedcba9876543210fedcba9876543210fedcba98";
  b.sigmaCommit = "abcde";
  return b;
}

TEST(Banner, ArtLinesAreFullWidth) {
  for (auto art : BannerArt()) {
    EXPECT_EQ(art.size(), kBannerWidth);
    // Only printable ASCII is allowed, so each character is one column wide.
    for (char c : art) EXPECT_TRUE(c >= 0x20 && c <= 0x7e);
  }
}

TEST(Banner, PlainLayout) {
  for (bool detail : {false, true}) {
    SCOPED_TRACE(detail);
    std::string text = BannerText("1.16.5", sampleBuild(), detail, false);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    auto ls = lines(text);
    // The plain layout has 11 lines: an empty line, a blank line, four art lines, a blank line,
    // the tagline, the version, and the two signature revisions. Detail mode adds the build line
    // and the toolchain line, for 13.
    ASSERT_EQ(ls.size(), detail ? 13u : 11u);
    EXPECT_EQ(ls[0], "");
    for (size_t i = 1; i < ls.size(); ++i) EXPECT_EQ(ls[i].size(), kBannerWidth) << i << ": '" << ls[i] << "'";
    EXPECT_EQ(ls[1], std::string(kBannerWidth, ' '));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ls[2 + i], BannerArt()[i]);
    EXPECT_EQ(ls[6], std::string(kBannerWidth, ' '));
    EXPECT_TRUE(ls[7].starts_with("   Fast IOC, YARA and Sigma Scanner   "));
    EXPECT_TRUE(ls[8].starts_with("   ZORVA Version: 1.16.5 "));
    size_t next = 9;
    if (detail) {
      EXPECT_TRUE(ls[9].starts_with("   Build: 0123456 (2026-12-15 10:00:00) ")) << ls[9];
      EXPECT_EQ(ls[10].substr(0, 3), "   ");
      // The toolchain text starts at column 19 padded to 60 characters. Since the line is
      // kBannerWidth long, that width is 79.
      EXPECT_EQ(ls[10].substr(19), fmt::format("{:<60}", "GNU 12.2.0"));
      next = 11;
    }
    EXPECT_TRUE(ls[next].starts_with("   Core Signature Revision: fedcba9 ")) << ls[next];
    EXPECT_TRUE(ls[next + 1].starts_with("   Sigma Signature Revision: abcde ")) << ls[next + 1];
  }
}

TEST(Banner, LongVersionWidensLine) {
  std::string version(70, 'v');
  auto ls = lines(BannerText(version, sampleBuild(), false, false));
  // A version too long for the line is kept whole, and the line grows with no padding.
  EXPECT_EQ(ls[8], "   ZORVA Version: " + version);
}

// Revisions are cut to their first seven characters, and shorter ones are returned unchanged.
TEST(Banner, ShortRevision) {
  EXPECT_EQ(ShortRevision(""), "");
  EXPECT_EQ(ShortRevision("abcde"), "abcde");
  EXPECT_EQ(ShortRevision("abcdefg"), "abcdefg");
  EXPECT_EQ(ShortRevision("abcdefgh"), "abcdefg");
  EXPECT_EQ(ShortRevision("unknown"), "unknown");
}

TEST(Banner, Colours) {
  std::string text = BannerText("1.16.5", sampleBuild(), true, true);
  const std::string lf = "\x1b[0;40;37m\n\x1b[0m";
  EXPECT_TRUE(text.starts_with("\n\x1b[90;103m" + std::string(kBannerWidth, ' ') + "\x1b[0m" + lf));
  EXPECT_NE(text.find("\x1b[33;40;1m" + std::string(BannerArt()[0]) + "\x1b[0m" + lf), std::string::npos);
  EXPECT_NE(text.find("\x1b[35;40;1m   Build: 0123456"), std::string::npos);
  EXPECT_TRUE(text.ends_with(lf));
  // Every line but the leading empty one ends with the coloured line feed.
  size_t count = 0;
  for (size_t pos = text.find(lf); pos != std::string::npos; pos = text.find(lf, pos + 1)) ++count;
  // The count of 12 is the 13 detail lines less the leading empty one.
  EXPECT_EQ(count, 12u);
}

TEST(Separator, Text) {
  // A title is padded to 79 characters, and a longer title is left whole. The coloured form wraps
  // the padded title and ends with the same line-feed sequence as the banner.
  EXPECT_EQ(SeparatorText("Scan Start", false), "\n" + fmt::format("{:<79}", "Scan Start") + "\n");
  EXPECT_EQ(SeparatorText("Results", true),
            "\n\x1b[90;103m" + fmt::format("{:<79}", "Results") + "\x1b[0m\x1b[0;40;37m\n\x1b[0m");
  std::string longTitle(90, 't');
  EXPECT_EQ(SeparatorText(longTitle, false), "\n" + longTitle + "\n");
}

// Records the events the logger forwards.
class Capture : public SyslogServer {
 public:
  explicit Capture(std::vector<Event>* out) : out_(out) {}
  // Each event is copied into the caller's vector, which must outlive the logger. Both string
  // arguments are ignored.
  void Send(const Event& ev, const std::string&, const std::string&) override { out_->push_back(ev); }
  void SetMaxBytes(int64_t) override {}
  void Close() override {}
  // PrintScanInfo prints this text after "Syslog export: ".
  std::string String() const override { return "udp://siem.example:514 (format: DEFAULT)"; }

 private:
  std::vector<Event>* out_;
};

class ScanInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder by process id and test name keeps concurrent runs apart. Removing it first
    // clears anything left by an earlier run.
    dir_ = fs::temp_directory_path() / fs::path("zorva_banner_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The Logger writes its log into the test folder with CSV off, and the Capture records its
  // events. `noLog` reaches only PrintScanInfo, where it changes the report-file line. Each
  // returned message is checked to be an Info event of the Init module.
  std::vector<std::string> run(bool allhds, bool alldrives, bool noLog, std::vector<std::string> ips,
                               int64_t maxRuntime, bool cmdlog = false, std::string* stdoutText = nullptr) {
    std::vector<Event> events;
    LoggerOptions o;
    o.noLog = false;
    o.noCsv = true;
    o.logFile = (dir_ / "scan.log").string();
    o.hostname = "web01.example";
    o.hostip = "10.0.0.9";
    o.version = "1.16.5";
    o.allhds = allhds;
    o.alldrives = alldrives;
    o.cmdlog = cmdlog;
    o.syslog.push_back(std::make_unique<Capture>(&events));
    Logger l(std::move(o));
    // Standard output is captured only around PrintScanInfo, and only when the caller asks for it.
    if (stdoutText) ::testing::internal::CaptureStdout();
    l.PrintScanInfo("web01.example", "scanner", false, "linux  (Linux web01 6.1.0)", 4, "/tmp/web01.log", noLog, ips,
                    true, maxRuntime, {"./zorva-core", "--nolog", "-p", "/srv"});
    if (stdoutText) *stdoutText = ::testing::internal::GetCapturedStdout();
    l.Close();
    std::vector<std::string> msgs;
    for (const auto& ev : events) {
      EXPECT_EQ(std::get<Level>(ev.at("level")), Level::Info);
      EXPECT_EQ(std::get<Module>(ev.at("module")), Module::Init);
      msgs.push_back(std::get<std::string>(ev.at("message")));
    }
    return msgs;
  }
  fs::path dir_;
};

TEST_F(ScanInfo, AllItemsInOrder) {
  auto msgs = run(false, false, false, {"192.168.1.10", "10.0.0.2"}, 72);
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "ZORVA Core Version: 1.16.5",
                      "Run on system: web01.example",
                      "Running as user: scanner",
                      "User has admin rights: no",
                      "Argument list: [./zorva-core --nolog -p /srv]",
                      "Platform: linux  (Linux web01 6.1.0)",
                      "CPU Count: 4",
                      "Writing report file to: /tmp/web01.log",
                      "Syslog export: udp://siem.example:514 (format: DEFAULT)",
                      "Scanning system drive only",
                      "IP Address 1: 192.168.1.10",
                      "IP Address 2: 10.0.0.2",
                      "Maximum runtime in hours: 72",
                  }));
}

TEST_F(ScanInfo, Variants) {
  // With no IP addresses there are 11 messages, so index 7 is the report line, 9 the drive scope
  // and 10 the runtime. A runtime of 0 means no maximum.
  auto msgs = run(true, false, true, {}, 0);
  ASSERT_EQ(msgs.size(), 11u);
  EXPECT_EQ(msgs[7], "Writing report file to: disabled");
  EXPECT_EQ(msgs[9], "Scanning all local hard drives");
  EXPECT_EQ(msgs[10], "No maximum runtime set");
  msgs = run(true, true, false, {}, 1);
  EXPECT_EQ(msgs[9], "Scanning all hard drives (including removable)");
  EXPECT_EQ(msgs[10], "Maximum runtime in hours: 1");
}

TEST_F(ScanInfo, CmdlogHidesSeparatorButKeepsEvents) {
  std::string out;
  // In cmdlog mode the "Scan Info" separator is missing, but each event is still printed to
  // standard output as one line.
  auto msgs = run(false, false, false, {}, 0, true, &out);
  EXPECT_EQ(msgs.size(), 11u);
  EXPECT_EQ(out.find("Scan Info"), std::string::npos);
  EXPECT_NE(out.find("ZORVA: Info: MODULE: Init MESSAGE: ZORVA Core Version: 1.16.5"), std::string::npos);
}

TEST(LoggerDecoration, CmdlogSuppressesBannerAndSeparator) {
  // Both banner and separator disappear in cmdlog mode, while without it the output equals the
  // plain texts.
  for (bool cmdlog : {false, true}) {
    Logger l;
    l.SetCmdlog(cmdlog);
    ::testing::internal::CaptureStdout();
    l.PrintWelcomeMessage("ZorvaCore", true);
    l.PrintSeperator("Scan Start");
    std::string out = ::testing::internal::GetCapturedStdout();
    if (cmdlog) {
      EXPECT_EQ(out, "");
    } else {
      // Captured standard output is no terminal: plain text.
      EXPECT_EQ(out, BannerText(l.Version(), l.build, true, false) + SeparatorText("Scan Start", false));
    }
  }
}

}  // namespace
}  // namespace zorva::log
