#include "util/install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "capture_sink.h"

namespace zorva::util::install {
namespace {
namespace fs = std::filesystem;
using testing::CaptureSink;

struct Entry {
  std::string name;
  std::string content;
  mode_t mode = 0100644;  // type and permission bits as stored by zip on Unix
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test's stand-in for the publisher's signature: a digest of the content.
std::string signatureOf(const std::string& content) {
  return "signed " + std::to_string(std::hash<std::string>{}(content));
}

std::string makeZip(const std::vector<Entry>& entries) {
  fs::path tmp = fs::temp_directory_path() / ("zorva-zip-" + std::to_string(::getpid()) + ".zip");
  fs::remove(tmp);
  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const Entry& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  zip_close(z);
  std::string bytes = readFile(tmp);
  fs::remove(tmp);
  return bytes;
}

std::unique_ptr<Archive> openZip(const std::vector<Entry>& entries) {
  auto a = Archive::Open(makeZip(entries));
  EXPECT_TRUE(a.ok()) << a.error();
  return std::move(a).value();
}

class TestVerifier : public Verifier {
 public:
  bool IsExecutable(int fd, const std::string&) override {
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0111)) return true;
    char head[2] = {};
    return ::pread(fd, head, 2, 0) == 2 && head[0] == 'M' && head[1] == 'Z';
  }
  bool ValidSignature(const std::string& file, const std::string& sig) override {
    ++checks;
    return readFile(sig) == signatureOf(readFile(file));
  }
  int checks = 0;
};

// Fails the k-th file operation (1-based). In `dead` mode every operation
// from the k-th on fails and changes nothing: the process died there.
class FaultyOps : public FileOps {
 public:
  explicit FaultyOps(int failAt = 0, bool dead = false) : failAt_(failAt), dead_(dead) {}
  Status Rename(const fs::path& a, const fs::path& b) override { return step() ? FileOps::Rename(a, b) : fail(); }
  Status Remove(const fs::path& p) override { return step() ? FileOps::Remove(p) : fail(); }
  Status MakeDirs(const fs::path& d) override { return step() ? FileOps::MakeDirs(d) : fail(); }
  Result<int> CreateExclusive(const fs::path& p, mode_t m) override {
    if (!step()) return fail();
    return FileOps::CreateExclusive(p, m);
  }
  Status Write(int fd, const char* d, std::size_t n) override { return step() ? FileOps::Write(fd, d, n) : fail(); }
  Status Close(int fd) override {
    if (step()) return FileOps::Close(fd);
    ::close(fd);  // the descriptor is gone either way
    return fail();
  }
  int count = 0;

 private:
  bool step() {
    ++count;
    return failAt_ == 0 || (dead_ ? count < failAt_ : count != failAt_);
  }
  static Status fail() { return Status::Error("injected failure"); }
  int failAt_;
  bool dead_;
};

using Tree = std::map<std::string, std::string>;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("zorva-install-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    dir = base / "zorva";
    fs::create_directories(dir / "signatures");
  }
  void TearDown() override { fs::remove_all(base); }

  void put(const std::string& name, const std::string& content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << content;
    fs::permissions(dir / name, mode);
  }
  // Every regular file below the installation with its content and mode.
  Tree snapshot() const {
    Tree t;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      auto mode = static_cast<int>(fs::status(e.path()).permissions());
      t[fs::relative(e.path(), dir).string()] = std::to_string(mode) + ":" + readFile(e.path());
    }
    return t;
  }
  static bool isTemporary(const std::string& rel) {
    std::string name = fs::path(rel).filename().string();
    return name.size() > 4 && name.ends_with(".tmp") && (name.starts_with("new-") || name.starts_with("orig-"));
  }
  Status install(const Archive& a, Options o = {}, FileOps* ops = nullptr) {
    FileOps real;
    return Install(dir.string(), a, o, verifier, sink, ops ? *ops : real);
  }
  // A small installation and a package that replaces, adds and keeps files.
  void existingInstallation() {
    put("zorva-core-linux-x64", "old scanner", fs::perms(0755));
    put("zorva-core-linux-x64.sig", signatureOf("old scanner"));
    put("signatures/sigrev", "2026/01/01\n");
    put("config/zorva.cfg", "user settings");
    put("changes.log", "01.01.2026 Version 1.0.0\n");
  }
  std::vector<Entry> package() const {
    return {
        {"zorva-core-linux-x64", "new scanner", 0100755},
        {"zorva-core-linux-x64.sig", signatureOf("new scanner")},
        {"signatures/", "", 040755},
        {"signatures/sigrev", "2026/12/01\n"},
        {"signatures/new-rules/extra.yar", "rule x { condition: true }"},
        {"config/zorva.cfg", "default settings"},
        {"config/sigma.cfg", "new default"},
        {"changes.log", "15.12.2026 Version 1.16.5\n"},
        {"tools/helper.sh", "#!/bin/sh\n", 0100755},
        {"tools/helper.sh.sig", signatureOf("#!/bin/sh\n")},
    };
  }

  fs::path base;
  fs::path dir;
  CaptureSink sink;
  TestVerifier verifier;
};

TEST_F(InstallTest, ReplacesAddsAndKeepsConfiguration) {
  existingInstallation();
  auto a = openZip(package());
  ASSERT_TRUE(install(*a).ok()) << sink.All();
  Tree t = snapshot();
  EXPECT_EQ(t["zorva-core-linux-x64"], std::to_string(0755) + ":new scanner");
  EXPECT_EQ(t["config/zorva.cfg"], std::to_string(0644) + ":user settings");
  EXPECT_EQ(t["config/sigma.cfg"], std::to_string(0644) + ":new default");
  EXPECT_EQ(t["signatures/new-rules/extra.yar"], std::to_string(0644) + ":rule x { condition: true }");
  EXPECT_EQ(t["tools/helper.sh"], std::to_string(0755) + ":#!/bin/sh\n");
  for (const auto& [rel, _] : t) EXPECT_FALSE(isTemporary(rel)) << rel;
  EXPECT_EQ(verifier.checks, 2);
  EXPECT_EQ(sink.Count("checking signature for " + (dir / "zorva-core-linux-x64").string()), 1);
}

TEST_F(InstallTest, SignatureProblemsAbortAndLeaveEverything) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"executable without .sig", {{"tool", "x", 0100755}, {"readme.txt", "r"}}, "no signature found for "},
      {"invalid signature", {{"readme.txt", "r"}, {"tool", "x", 0100755}, {"tool.sig", "forged"}},
       "invalid signature for "},
      {"MZ file without execute bits", {{"readme.txt", "r"}, {"tool.exe", "MZ\x90"}}, "no signature found for "},
      {"signature of another file", {{"tool", "x", 0100755}, {"tool.sig", signatureOf("y")}}, "invalid signature for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    existingInstallation();
    Tree before = snapshot();
    auto a = openZip(c.entries);
    Status s = install(*a);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.message().starts_with(c.error)) << s.message();
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(InstallTest, InsecureSkipsEveryCheckOnce) {
  existingInstallation();
  auto a = openZip({{"tool", "x", 0100755}, {"other", "y", 0100700}});
  ASSERT_TRUE(install(*a, {false, true}).ok());
  EXPECT_EQ(verifier.checks, 0);
  EXPECT_EQ(sink.Count("skipping signature verification"), 1);
  EXPECT_EQ(readFile(dir / "tool"), "x");
}

TEST_F(InstallTest, MinimalSkipsTheSkipList) {
  existingInstallation();
  auto a = openZip({{"zorva-core-linux-x64", "new scanner", 0100755},
                    {"zorva-core-linux-x64.sig", signatureOf("new scanner")},
                    {"tools/SFX-builder.bin", "s"},
                    {"config/zorva.cfg.template", "t"},
                    {"docs/zorva_manual.pdf", "m"},
                    {"docs/notes.pdf", "n"}});
  ASSERT_TRUE(install(*a, {true, false}).ok()) << sink.All();
  EXPECT_FALSE(fs::exists(dir / "tools/SFX-builder.bin"));
  EXPECT_FALSE(fs::exists(dir / "config/zorva.cfg.template"));
  EXPECT_FALSE(fs::exists(dir / "docs/zorva_manual.pdf"));
  EXPECT_TRUE(fs::exists(dir / "docs/notes.pdf"));
  EXPECT_TRUE(sink.Has(LogLevel::Standard, "skipping file 'tools/SFX-builder.bin' due to '--minimal' flag"));
  EXPECT_TRUE(minimalSkipFile("/opt/x/MAVO-Upgrade.exe.sig"));
  EXPECT_FALSE(minimalSkipFile("/opt/x/zorva-core-linux-x64"));
}

TEST_F(InstallTest, EntriesOutsideTheInstallationAreRefused) {
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", dir / "linked");
  const char* names[] = {"../evil", "/tmp/zorva-evil", "a/../../evil", "signatures/../../evil", "linked/evil",
                         "linked/sub/evil"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    existingInstallation();
    Tree before = snapshot();
    auto a = openZip({{"readme.txt", "r"}, {name, "evil"}});
    Status s = install(*a, {false, true});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.message().starts_with("refusing archive entry")) << s.message();
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(fs::is_empty(base / "outside"));
    EXPECT_FALSE(fs::exists(base / "evil"));
  }
  EXPECT_FALSE(fs::exists("/tmp/zorva-evil"));
  EXPECT_TRUE(EntryPath("./a//b/./c").ok());
  EXPECT_EQ(EntryPath("./a//b/./c").value(), fs::path("a/b/c"));
}

TEST_F(InstallTest, LinksAndDevicesInTheArchiveAreSkipped) {
  existingInstallation();
  auto a = openZip({{"passwd-link", "/etc/passwd", 0120777}, {"fifo", "", 010644}, {"readme.txt", "r"}});
  ASSERT_TRUE(install(*a).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "passwd-link")));
  EXPECT_FALSE(fs::exists(dir / "fifo"));
  EXPECT_TRUE(fs::exists(dir / "readme.txt"));
}

// A failure of any single step (create, write, close, directory, rename)
// leaves the installation byte for byte as it was.
TEST_F(InstallTest, FailureAtEveryStepRollsBack) {
  existingInstallation();
  Tree before = snapshot();
  auto a = openZip(package());
  FaultyOps counter;
  ASSERT_TRUE(install(*a, {}, &counter).ok());
  Tree after = snapshot();
  const int steps = counter.count;
  ASSERT_GT(steps, 20);
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("failing step " + std::to_string(k));
    fs::remove_all(dir);
    fs::create_directories(dir);
    existingInstallation();
    FaultyOps ops(k);
    Status s = install(*a, {}, &ops);
    Tree t = snapshot();
    if (!s.ok()) {
      EXPECT_EQ(s.message(), "injected failure");
      EXPECT_EQ(t, before);
      continue;
    }
    // Only the clean-up after a complete commit may fail without harm: the
    // leftover "orig-" file goes with the next run.
    for (auto it = t.begin(); it != t.end();) it = isTemporary(it->first) ? t.erase(it) : std::next(it);
    EXPECT_EQ(t, after);
  }
}

// A run that dies at any step leaves the installed files or their "orig-"
// copies; the next run puts everything right and installs.
TEST_F(InstallTest, RunKilledAtEveryStepIsRepairedByTheNext) {
  existingInstallation();
  Tree before = snapshot();
  auto a = openZip(package());
  FaultyOps counter;
  ASSERT_TRUE(install(*a, {}, &counter).ok());
  Tree after = snapshot();
  for (int k = 1; k <= counter.count; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    fs::remove_all(dir);
    fs::create_directories(dir);
    existingInstallation();
    FaultyOps dying(k, true);
    (void)install(*a, {}, &dying);
    for (const auto& [rel, content] : snapshot()) {
      if (isTemporary(rel)) continue;
      bool known = (before.count(rel) && before.at(rel) == content) || (after.count(rel) && after.at(rel) == content);
      EXPECT_TRUE(known) << rel;
    }
    ASSERT_TRUE(install(*a).ok()) << sink.All();
    EXPECT_EQ(snapshot(), after);
  }
}

TEST_F(InstallTest, LeftoversOfAnInterruptedRunAreCleanedFirst) {
  existingInstallation();
  put("new-changes.log.tmp", "half written");
  put("signatures/orig-sigrev.tmp", "older");
  put("orig-lost-file.tmp", "only copy");  // its target is gone: restored
  put("orig-notes.tmp.bak", "not ours");
  auto a = openZip({{"readme.txt", "r"}});
  ASSERT_TRUE(install(*a).ok());
  EXPECT_FALSE(fs::exists(dir / "new-changes.log.tmp"));
  EXPECT_FALSE(fs::exists(dir / "signatures/orig-sigrev.tmp"));
  EXPECT_EQ(readFile(dir / "lost-file"), "only copy");
  EXPECT_TRUE(fs::exists(dir / "orig-notes.tmp.bak"));
}

TEST_F(InstallTest, ExpansionBoundsAreCheckedBeforeAnythingIsWritten) {
  existingInstallation();
  const Tree before = snapshot();
  struct Case {
    const char* what;
    Options options;
    std::string error;
  } cases[] = {
      {"ratio", [] { Options o; o.maxRatio = 50; return o; }(),
       "archive entry 'data/zeros.bin' expands "},
      {"total", [] { Options o; o.maxUnpacked = 2 << 20; return o; }(), "the archive unpacks to more than 2097152 bytes"},
  };
  auto a = openZip({{"readme.txt", "r"}, {"data/zeros.bin", std::string(4 << 20, '\0')}});
  for (const Case& c : cases) {
    Status s = install(*a, c.options);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.message().rfind(c.error, 0), 0u) << s.message();
    EXPECT_EQ(snapshot(), before) << c.what;
    EXPECT_FALSE(fs::exists(dir / "data")) << c.what;
  }
  // Within both bounds it installs.
  Options wide;
  wide.maxRatio = 5000;
  EXPECT_TRUE(install(*a, wide).ok()) << sink.All();
}

TEST_F(InstallTest, RollbackRemovesNewFoldersAndFolderTargetsAreRefused) {
  existingInstallation();
  const Tree before = snapshot();
  auto a = openZip({{"new/deep/file.txt", "x"}, {"tool", "x", 0100755}});
  Status s = install(*a);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(snapshot(), before);
  auto b = openZip({{"readme.txt", "r"}, {"signatures", "a file named like a folder"}});
  s = install(*b);
  EXPECT_EQ(s.message(), "archive entry 'signatures' would replace the folder " + (dir / "signatures").string());
  EXPECT_TRUE(fs::is_directory(dir / "signatures"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(InstallTest, RestoreInterruptedPutsOrigFilesBack) {
  existingInstallation();
  fs::rename(dir / "zorva-core-linux-x64", dir / "orig-zorva-core-linux-x64.tmp");
  put("new-zorva-core-linux-x64.tmp", "new scanner");
  put("signatures/orig-sigrev.tmp", "older");  // its target exists: left for Install
  FileOps ops;
  Result<int> n = RestoreInterrupted(dir.string(), sink, ops);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n.value(), 1);
  EXPECT_EQ(readFile(dir / "zorva-core-linux-x64"), "old scanner");
  EXPECT_TRUE(fs::exists(dir / "signatures/orig-sigrev.tmp"));
  EXPECT_EQ(sink.Count("Restored " + (dir / "zorva-core-linux-x64").string() + " from an interrupted upgrade"), 1);
}

TEST_F(InstallTest, RestoreInterruptedThroughALinkToTheInstallation) {
  existingInstallation();
  fs::rename(dir / "zorva-core-linux-x64", dir / "orig-zorva-core-linux-x64.tmp");
  const fs::path link = dir.string() + "-link";
  fs::create_directory_symlink(dir, link);
  FileOps ops;
  Result<int> n = RestoreInterrupted(link.string(), sink, ops);
  fs::remove(link);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n.value(), 1);
  EXPECT_EQ(readFile(dir / "zorva-core-linux-x64"), "old scanner");
}

TEST(InstallArchive, GarbageIsNotAZip) {
  auto a = Archive::Open(std::string(4096, '\x17'));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Not a zip archive");
}

}  // namespace
}  // namespace zorva::util::install
