/*
 * Checks how the deep dive names and writes restored data: the name format, chunk windows named by
 * their end offset, the restore folder and restore level, and writes that meet a planted symlink,
 * an existing file or a directory. Each fixture test builds a DeepDive with one fake rule that
 * scores 60 for the text "MARKER" and collects every log event in `events`. Tests then inspect the
 * restore folder, file modes and those events. Tests that change the working directory restore it
 * before their first check, so a failing check cannot leave later tests in the temporary folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "deepdive/deepdive.h"
#include "test_util.h"

namespace zorva::deepdive {
namespace {

namespace fs = std::filesystem;
using testing::EventsWith;
using testing::FakeRuleSet;
using testing::Field;
using testing::Place;
using testing::Score;
using testing::TempDir;
using testing::WriteFile;

std::string ReadAll(const std::string& path) {
  // Binary mode returns the bytes exactly as written, with no line-end translation.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The span points into the string's own storage, so the string must outlive every use of the span.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// `label` becomes the test's name suffix through the name generator of the instantiation.
struct NameCase {
  std::string label;
  std::string host, rule;
  int64_t score;
  uint64_t position;
  std::string ext, want;
};

class RestoredNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RestoredNames, Format) {
  const auto& c = GetParam();
  EXPECT_EQ(RestoredName(c.host, c.rule, c.score, c.position, c.ext), c.want);
}

// Positions appear in lower-case hex with no prefix or padding: 0x1a2b0 gives "1a2b0", 6291456
// gives "600000", 16 gives "10" and 0 gives "0". Each '/' in the host name turns into '_', so
// "../../etc/x" cannot leave the restore folder.
INSTANTIATE_TEST_SUITE_P(
    Names, RestoredNames,
    ::testing::Values(NameCase{"Executable", "host01", "Some_Rule", 85, 0x1a2b0, "exe", "host01_Some_Rule_score_85_1a2b0.exe"},
                      NameCase{"WindowAtSixMiB", "host01", "Rule", 60, 6291456, "raw", "host01_Rule_score_60_600000.raw"},
                      NameCase{"ZeroPosition", "h", "R", 145, 0, "dll", "h_R_score_145_0.dll"},
                      NameCase{"SlashesInTheHostName", "../../etc/x", "R", 80, 16, "sys", ".._.._etc_x_R_score_80_10.sys"}),
    [](const auto& info) { return info.param.label; });

class RestoreTest : public ::testing::Test {
 protected:
  // The default restore level of 30 lies below the fake rule's score of 60, so a match is restored
  // unless a test raises the level.
  DeepDive Make(const std::string& folder, int64_t restoreLevel = 30) {
    Settings s;
    s.hostname = "host01";
    s.restoreFolder = folder;
    s.restoreLevel = restoreLevel;
    return DeepDive(s, [this](log::Event ev) { events.push_back(std::move(ev)); },
                    {FakeRuleSet({{"Rule", "MARKER", {Score(60)}}})}, {});
  }
  // The names are sorted because directory_iterator gives no fixed order.
  std::vector<std::string> Listing(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  std::vector<log::Event> events;
};

TEST_F(RestoreTest, WindowAtSixMiBEndsIn600000) {
  // Windows: [0, 4 MiB) at offset 4 MiB and [2 MiB, 6 MiB) at offset 6 MiB.
  std::vector<uint8_t> img(6 * 1048576, 0);
  // The marker at 5 MiB lies only in the second window. That window is named by its end, 6 MiB =
  // 0x600000, and the whole 4 MiB window is written with mode 0600.
  Place(img, 5 * 1048576, "MARKER");
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  const std::string folder = dir.file("restore");
  fs::create_directory(folder);
  DeepDive dd = Make(folder);
  // Progress output is discarded so the scan prints nothing.
  dd.SetProgressOutput([](const std::string&) {});
  ASSERT_TRUE(dd.Scan(path, "file").ok());

  const std::string want = folder + "/host01_Rule_score_60_600000.raw";
  EXPECT_EQ(Listing(folder), std::vector<std::string>{"host01_Rule_score_60_600000.raw"});
  EXPECT_EQ(fs::file_size(want), 4u * 1048576u);
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto ok = EventsWith(events, "Chunk with signature matches has been restored");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(Field<std::string>(*ok[0], "file"), want);
  EXPECT_EQ(Field<std::string>(*ok[0], "type"), "raw");
  EXPECT_EQ(Field<log::Level>(*ok[0], "level"), log::Level::Info);
}

// With "." the file is written into the working directory, and the event's "file" field holds the
// bare name with no folder prefix.
TEST_F(RestoreTest, DotFolderWritesIntoTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  DeepDive dd = Make(".");
  dd.writeFile("Rule", "host01", 85, "exe", Bytes("MZ-data"), 0x1a2b0);
  fs::current_path(before);
  EXPECT_EQ(ReadAll(dir.file("host01_Rule_score_85_1a2b0.exe")), "MZ-data");
  auto ok = EventsWith(events, "File with signature matches has been restored");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(Field<std::string>(*ok[0], "file"), "host01_Rule_score_85_1a2b0.exe");
  EXPECT_EQ(Field<std::string>(*ok[0], "type"), "exe");
}

TEST_F(RestoreTest, UncreatableFolderIsReportedAndTheScanGoesOn) {
  std::vector<uint8_t> img(1024, 0);
  Place(img, 10, "MARKER");
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  // The missing nested folder is not created. The failure becomes one Error event carrying the
  // system's error text, and the scan still succeeds and still reports the match.
  DeepDive dd = Make(dir.file("no/such/folder"));
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  auto err = EventsWith(events, "could not create file");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(Field<log::Level>(*err[0], "level"), log::Level::Error);
  EXPECT_NE(Field<log::ErrorValue>(*err[0], "error").message.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(EventsWith(events, "YARA Score Rule Match").size(), 1u);
}

TEST_F(RestoreTest, NoFolderNoFilesButEvents) {
  std::vector<uint8_t> img(1024, 0);
  Place(img, 10, "MARKER");
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  // An empty folder turns restoring off, so only the image remains beside it while the match is
  // still logged.
  DeepDive dd = Make("");
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"image.raw"});
  EXPECT_EQ(EventsWith(events, "YARA Score Rule Match").size(), 1u);
}

TEST_F(RestoreTest, DirectWriteWithoutFolderWritesNothing) {
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  DeepDive dd = Make("");
  // Even a direct write with no folder set creates nothing in the working directory and logs no
  // event.
  dd.writeChunk("Rule", "host01", 60, 0, "raw", Bytes("x"));
  fs::current_path(before);
  EXPECT_TRUE(Listing(dir.path()).empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(RestoreTest, TotalAtTheRestoreLevelIsNotWritten) {
  std::vector<uint8_t> img(1024, 0);
  Place(img, 10, "MARKER");
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  const std::string folder = dir.file("restore");
  fs::create_directory(folder);
  // The score equals the restore level of 60, so nothing is written: only a total above the level
  // is restored.
  DeepDive dd = Make(folder, 60);
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  EXPECT_TRUE(Listing(folder).empty());
}

TEST_F(RestoreTest, PlantedSymlinkIsReplacedNotFollowed) {
  const std::string victim = dir.file("victim");
  WriteFile(victim, {'k', 'e', 'e', 'p'});
  const std::string name = dir.file("host01_Rule_score_60_400.raw");
  // The target name is planted in advance as a symlink to `victim`.
  fs::create_symlink(victim, name);
  DeepDive dd = Make(dir.path());
  dd.writeChunk("Rule", "host01", 60, 0x400, "raw", Bytes("chunk-bytes"));
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(name));
  EXPECT_EQ(ReadAll(name), "chunk-bytes");
  struct stat st {};
  // lstat inspects the new entry itself, not a link target. The final listing also shows that no
  // temporary file was left behind.
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"host01_Rule_score_60_400.raw", "victim"}));
}

TEST_F(RestoreTest, ExistingFileIsOverwritten) {
  const std::string name = dir.file("host01_Rule_score_60_0.raw");
  WriteFile(name, std::vector<uint8_t>(100, 'x'));
  DeepDive dd = Make(dir.path());
  // The 100 existing bytes are replaced by "new" with nothing of the old content left over.
  dd.writeChunk("Rule", "host01", 60, 0, "raw", Bytes("new"));
  EXPECT_EQ(ReadAll(name), "new");
}

TEST_F(RestoreTest, TargetNameTakenByADirectoryLeavesNoTemporaryFile) {
  // A non-empty directory holds the target name, so the write cannot replace it. One error event
  // is logged, and the listing shows no temporary file left behind.
  fs::create_directory(dir.file("host01_Rule_score_60_0.raw"));
  fs::create_directory(dir.file("host01_Rule_score_60_0.raw/inner"));
  DeepDive dd = Make(dir.path());
  dd.writeChunk("Rule", "host01", 60, 0, "raw", Bytes("new"));
  EXPECT_EQ(EventsWith(events, "could not create file").size(), 1u);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"host01_Rule_score_60_0.raw"});
}

}  // namespace
}  // namespace zorva::deepdive
