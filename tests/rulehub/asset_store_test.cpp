/*
 * Tests the asset stores that serve signature files. FSAssetStore reads a folder; ZipAssetStore
 * reads a ZIP archive that the build script appends to an executable, or that is handed over as a
 * buffer. ChooseAssetStore picks the archive when findZip finds an intact one, otherwise falls
 * back to the working directory, and logs which it chose. Paths pass through CleanPath, so the
 * same file is found under different spellings of its name.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_store.h"

namespace zorva::rulehub {
namespace {

namespace fs = std::filesystem;
using testing::FreshDir;
using testing::RecordingLog;

// Fixture folder with the signature base, served both by the folder store and by the archive built
// from it.
const fs::path kSigBase = fs::path(ZORVA_TEST_DATA_DIR) / "testdata" / "sigbase";

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Returns an asset's text, or the error in angle brackets, so a failure shows up as a mismatched
// string and the test is not aborted.
std::string readAll(AssetStore& store, const std::string& path) {
  auto r = store.Open(path);
  if (!r.ok()) return "<error: " + r.error() + ">";
  auto text = ReadAll(*r.value());
  return text.ok() ? text.value() : "<error: " + text.error() + ">";
}

std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Builds an executable with the fixture signature base appended.
fs::path makeSelfContained(const fs::path& dir) {
  // The script gets /bin/true as the executable, then the fixture folder and the output path. Its
  // exit status must be 0, but the path is returned even on failure, so later checks also report
  // the problem.
  fs::path out = dir / "zorva-core";
  std::string cmd = std::string(ZORVA_TEST_DATA_DIR) + "/../../scripts/make-selfcontained.sh /bin/true '" +
                    kSigBase.string() + "' '" + out.string() + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

TEST(RulehubAssetStore, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  };
  // CleanPath drops "." elements and doubled or trailing slashes, and lets ".." cancel the element
  // before it. An empty path becomes ".", and a leading ".." is kept because nothing comes before
  // it to cancel.
  const Case cases[] = {
      {"./signature-base/yara", "signature-base/yara"}, {"signatures//x.txt", "signatures/x.txt"},
      {"a/b/", "a/b"},  {".", "."},  {"", "."},  {"./", "."},  {"a/../b", "b"},  {"/abs//p/", "/abs/p"},
      {"../x", "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath("./signature-base/yara", "x.yar"), "signature-base/yara/x.yar");
}

TEST(RulehubAssetStore, DirectoryStore) {
  FSAssetStore store(kSigBase.string());
  auto files = store.EnumerateFiles("./signature-base/yara");
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(sorted(files.value()),
            (std::vector<std::string>{"signature-base/yara/a.yar", "signature-base/yara/auth-logs.yar"}));
  // A folder that does not exist lists as empty, not as an error.
  auto missing = store.EnumerateFiles("./custom-signatures/yara");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value().empty());
  EXPECT_EQ(readAll(store, "./signatures/x.txt"), "just notes\n");
  auto bad = store.Open("signatures/nope.txt");
  ASSERT_FALSE(bad.ok());
  // The error names the cleaned path, followed by the system's message.
  EXPECT_NE(bad.error().find("signatures/nope.txt: No such file or directory"), std::string::npos) << bad.error();
}

TEST(RulehubAssetStore, DirectoryStoreSkipsLinksAndSpecialFiles) {
  fs::path dir = FreshDir("links");
  fs::create_directories(dir / "signatures" / "subdir");
  writeBytes(dir / "real.txt", "x");
  writeBytes(dir / "signatures" / "file.txt", "y");
  fs::create_symlink(dir / "real.txt", dir / "signatures" / "link.txt");
  ASSERT_EQ(mkfifo((dir / "signatures" / "pipe").c_str(), 0600), 0);
  FSAssetStore store(dir.string());
  auto files = store.EnumerateFiles("./signatures");
  ASSERT_TRUE(files.ok());
  // Only the regular file is listed. The symlink, the fifo and the subfolder are all left out.
  EXPECT_EQ(files.value(), (std::vector<std::string>{"signatures/file.txt"}));
}

// A file on disk is offered mapped up to the ceiling; an archive entry and
// a larger file are not (the caller reads those), and what is mapped is the
// same text `ReadAll` gives.
TEST(RulehubAssetStore, FilesOnDiskAreMappedUpToTheCeiling) {
  fs::path dir = FreshDir("mapped");
  writeBytes(dir / "empty.txt", "");
  writeBytes(dir / "lines.txt", "a;1\nb;2\r\nlast");
  writeBytes(dir / "big.txt", std::string(4096, 'x'));
  FSAssetStore store(dir.string());
  // lines.txt holds 13 bytes (4 + 5 + 4 for its three lines), so a ceiling of 13 maps it and 12
  // does not. The same boundary is checked at 4096 for big.txt, and an empty file maps even under
  // a ceiling of 0.
  struct Case {
    const char* path;
    uint64_t maxSize;
    bool mapped;
  } cases[] = {
      {"empty.txt", 0, true},      {"lines.txt", 1024, true},  {"lines.txt", 13, true},
      {"lines.txt", 12, false},    {"big.txt", 4096, true},    {"big.txt", 4095, false},
  };
  for (const Case& c : cases) {
    auto r = store.Open(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    auto view = r.value()->Map(c.maxSize);
    ASSERT_EQ(view.has_value(), c.mapped) << c.path << " " << c.maxSize;
    if (view) {
      EXPECT_EQ(std::string(*view), fileBytes(dir / c.path)) << c.path;
    }
  }

  fs::path exe = makeSelfContained(FreshDir("mapped-archive"));
  auto zip = findZip(exe.string());
  ASSERT_TRUE(zip.ok()) << zip.error();
  auto entry = zip.value()->Open("signatures/x.txt");
  ASSERT_TRUE(entry.ok());
  // An archive entry never maps, even under the full signature-file limit, yet ReadAll still reads
  // it in full.
  EXPECT_FALSE(entry.value()->Map(limits::kMaxSignatureFileSize).has_value());
  EXPECT_EQ(ReadAll(*entry.value()).value(), "just notes\n");
}

TEST(RulehubAssetStore, AppendedArchive) {
  fs::path dir = FreshDir("appended");
  fs::path exe = makeSelfContained(dir);
  auto zip = findZip(exe.string());
  ASSERT_TRUE(zip.ok()) << zip.error();
  AssetStore& store = *zip.value();

  auto files = store.EnumerateFiles("./signature-base/yara");
  ASSERT_TRUE(files.ok());
  // Only the direct files: no sub/b.yar, no directory entries.
  EXPECT_EQ(sorted(files.value()),
            (std::vector<std::string>{"signature-base/yara/a.yar", "signature-base/yara/auth-logs.yar"}));
  // Trailing-slash, doubled-slash and "." spellings all clean to the same folder, so they list the
  // same files.
  for (const char* d : {"signature-base/yara/", "signature-base//yara", "./signature-base/./yara"}) {
    EXPECT_EQ(sorted(store.EnumerateFiles(d).value()), sorted(files.value())) << d;
  }
  EXPECT_TRUE(store.EnumerateFiles("./custom-signatures/yara").value().empty());
  // Listing "." gives an empty list, not an error.
  EXPECT_TRUE(store.EnumerateFiles(".").value().empty());

  EXPECT_EQ(readAll(store, "./signatures/x.txt"), "just notes\n");
  auto bad = store.Open("./signatures/nope.txt");
  ASSERT_FALSE(bad.ok());
  // The archive store reports a missing entry with its own fixed message, unlike the folder store,
  // which uses the system's message.
  EXPECT_EQ(bad.error(), "zip.Open: signatures/nope.txt: file not found");
  EXPECT_FALSE(store.Open("signature-base/yara").ok());  // a directory is not a file
}

TEST(RulehubAssetStore, ArchiveFromBuffer) {
  fs::path dir = FreshDir("buffer");
  fs::path exe = makeSelfContained(dir);
  std::string bytes = fileBytes(exe);
  // The last four bytes of the built file hold the archive length, low byte first. The archive is
  // the len bytes just before them, and FromBuffer must accept that slice by itself.
  uint32_t len = static_cast<unsigned char>(bytes[bytes.size() - 4]) |
                 static_cast<unsigned char>(bytes[bytes.size() - 3]) << 8 |
                 static_cast<unsigned char>(bytes[bytes.size() - 2]) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[bytes.size() - 1])) << 24;
  auto store = ZipAssetStore::FromBuffer(bytes.substr(bytes.size() - 4 - len, len));
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(readAll(*store.value(), "signature-base/iocs/keywords.txt"), "# Hacktools\nmimikatz\n");
}

TEST(RulehubAssetStore, BuildScriptRejectsBadInput) {
  fs::path dir = FreshDir("script");
  fs::create_directories(dir / "empty-folder");
  const std::string script = std::string(ZORVA_TEST_DATA_DIR) + "/../../scripts/make-selfcontained.sh";
  struct Case {
    std::string args;
    int status;
  };
  // With a single argument the script exits with 2. An empty folder, a missing executable or a
  // missing folder each give 1.
  const Case cases[] = {
      {"/bin/true", 2},
      {"/bin/true '" + (dir / "empty-folder").string() + "' out", 1},
      {"/no/such/scanner '" + kSigBase.string() + "' out", 1},
      {"/bin/true /no/such/folder out", 1},
  };
  for (const auto& c : cases) {
    std::string cmd = script + " " + c.args + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << c.args;
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args;
  }
}

TEST(RulehubAssetStore, DamagedArchiveFallsBackToWorkingDirectory) {
  fs::path dir = FreshDir("damaged");
  std::string good = fileBytes(makeSelfContained(dir));
  std::string plain = fileBytes("/bin/true");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each damaged copy alters the end of the file. bigLength sets the top byte of the length so it
  // reaches far beyond the file. shortLength lowers the low byte of the length by 10.
  // brokenDirectory overwrites the 22 bytes that end 8 bytes before the end, leaving the length
  // itself intact.
  std::string bigLength = good;
  bigLength[bigLength.size() - 1] = '\x7f';
  std::string shortLength = good;
  shortLength[shortLength.size() - 4] = static_cast<char>(shortLength[shortLength.size() - 4] - 10);
  std::string brokenDirectory = good;
  for (size_t i = good.size() - 30; i < good.size() - 8; ++i) brokenDirectory[i] = 'x';
  const std::vector<Case> cases = {
      {"plain executable", plain},
      {"truncated", good.substr(0, good.size() - 3)},
      {"length beyond the file", bigLength},
      {"length too short", shortLength},
      {"damaged central directory", brokenDirectory},
      {"tiny file", "ab"},
  };
  // For every case findZip must fail, and ChooseAssetStore must return the folder store and log
  // exactly one info line naming the working directory.
  for (const auto& c : cases) {
    fs::path exe = dir / "case";
    writeBytes(exe, c.bytes);
    EXPECT_FALSE(findZip(exe.string()).ok()) << c.name;
    RecordingLog log;
    auto store = ChooseAssetStore(exe.string(), kSigBase.string(), log);
    EXPECT_NE(dynamic_cast<FSAssetStore*>(store.get()), nullptr) << c.name;
    EXPECT_EQ(log.Of('I'), (std::vector<std::string>{"Reading assets from working directory " + kSigBase.string()}))
        << c.name;
  }
  RecordingLog log;
  auto missing = ChooseAssetStore((dir / "does-not-exist").string(), "/wd", log);
  EXPECT_TRUE(log.Has('I', "Reading assets from working directory /wd"));

  writeBytes(dir / "ok", good);
  RecordingLog okLog;
  // The intact copy yields the archive store, with a single info line saying so.
  auto store = ChooseAssetStore((dir / "ok").string(), "/wd", okLog);
  EXPECT_NE(dynamic_cast<ZipAssetStore*>(store.get()), nullptr);
  EXPECT_EQ(okLog.Of('I'), (std::vector<std::string>{"Reading assets from embedded ZIP file"}));
}

}  // namespace
}  // namespace zorva::rulehub
