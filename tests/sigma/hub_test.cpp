/*
 * Loads a Sigma configuration and rules through a rulehub file asset store rooted in a fresh
 * temporary directory. HubTest gives each test its own directory with signatures/sigma and config,
 * and removes it afterwards. RecordingLog keeps every report as "Severity: message" so the tests
 * can check the first and last lines. One test loads a config and one rule, with a .yaml file
 * present that is not taken as a rule, then scans a line. The other shows that a broken rule stops
 * loading with its message.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rulehub/rulehub.h"
#include "sigma/sigma.h"

namespace zorva::sigma {
namespace {

namespace fs = std::filesystem;

class RecordingLog : public rulehub::StoreLog {
 public:
  std::vector<std::string> lines;
  void Report(Severity s, std::string_view m) override { lines.push_back(SeverityName(s) + ": " + std::string(m)); }
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests from sharing a directory.
    dir = fs::temp_directory_path() /
          ("zorva-sigma-hub-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes any leftovers of an earlier run before the folders are created.
    fs::remove_all(dir);
    fs::create_directories(dir / "signatures" / "sigma");
    fs::create_directories(dir / "config");
  }
  void TearDown() override { fs::remove_all(dir); }
  void Write(const fs::path& rel, const std::string& text) {
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
  fs::path dir;
};

TEST_F(HubTest, LoadsFromTheWorkingDirectory) {
  Write("config/sigma.yml",
        "logsources:\n  sshd:\n    product: linux\n    service: sshd\n    sources: ['File:/var/log/auth.log']\n");
  fs::copy_file(fs::path(ZORVA_SHARED_TESTDATA) / "sigma-linux/builtin/sshd/lnx_sshd_susp_ssh.yml",
                dir / "signatures/sigma/lnx_sshd_susp_ssh.yml");
  Write("signatures/notes.yaml", "not: [a rule\n");
  RecordingLog log;
  rulehub::RuleHub hub(std::make_unique<rulehub::FSAssetStore>(dir.string()), log);
  // The store's relative signature and config paths resolve against this directory.
  hub.workingDir = dir.string();
  Engine engine;
  Status s = ReadSigmaRulesFromHub(engine, hub);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(engine.Rules().size(), 1u);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.front(), "Info: Reading Sigma rule sets ...");
  Event ev;
  // File matches the sshd source's 'File:/var/log/auth.log', so the rule applies to this event.
  ev.File = "/var/log/auth.log";
  ev.Raw = "sshd[7]: Corrupted MAC on input.";
  auto ms = engine.Scan(ev);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Rule->Title, "Suspicious OpenSSH Daemon Error");
}

TEST_F(HubTest, BrokenRuleStopsWithItsPath) {
  Write("signatures/sigma/bad.yml", "title: x\naction: repeat\n");
  RecordingLog log;
  rulehub::RuleHub hub(std::make_unique<rulehub::FSAssetStore>(dir.string()), log);
  hub.workingDir = dir.string();
  Engine engine;
  Status s = ReadSigmaRulesFromHub(engine, hub);
  EXPECT_EQ(s.message(), "unknown action 'repeat'");
  ASSERT_FALSE(log.lines.empty());
  // The status carries only the message. The logged line also names the rule's path.
  EXPECT_NE(log.lines.back().find("could not parse sigma rule '"), std::string::npos) << log.lines.back();
  EXPECT_NE(log.lines.back().find("bad.yml': unknown action 'repeat'"), std::string::npos) << log.lines.back();
}

}  // namespace
}  // namespace zorva::sigma
