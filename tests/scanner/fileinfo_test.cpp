/*
 * Tests the file-classification helpers: file types by magic bytes, name checks for log files and
 * dump candidates, extension extraction, and times and sizes from stat. Each test feeds fixed
 * inputs and compares them with expected values; the last test uses a temporary file and a symlink
 * to it.
 */
#include "scanner/fileinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::TempDir;

TEST(FileTypes, LongestMatchingMagicOfTheFirstTwentyBytes) {
  // Trace: for "PK\x03\x04wordxyz" both the ZIP and DOCX prefixes match and the longer DOCX wins.
  // The 21-byte magic never wins, even on 30 'A's, since only the first twenty bytes count. Input
  // shorter than every magic gives UNKNOWN.
  const std::map<std::string, std::string> magics = {
      {"MZ", "EXE"}, {std::string("\x7f" "ELF", 4), "ELF"}, {"PK\x03\x04", "ZIP"},
      {"PK\x03\x04word", "DOCX"}, {std::string(21, 'A'), "TOO_LONG"}};
  EXPECT_EQ(getFileTypeFromMagic(magics, "MZ\x90\x00"), "EXE");
  EXPECT_EQ(getFileTypeFromMagic(magics, std::string("\x7f" "ELF\x02\x01", 6)), "ELF");
  EXPECT_EQ(getFileTypeFromMagic(magics, "PK\x03\x04wordxyz"), "DOCX");
  EXPECT_EQ(getFileTypeFromMagic(magics, "PK\x03\x04"), "ZIP");
  EXPECT_EQ(getFileTypeFromMagic(magics, std::string(30, 'A')), "UNKNOWN");
  EXPECT_EQ(getFileTypeFromMagic(magics, "M"), "UNKNOWN");
  EXPECT_EQ(getFileTypeFromMagic(magics, ""), "UNKNOWN");
}

TEST(FileNames, LogFiles) {
  // Rules the table pins down: a .log extension in any case, with numbered rotations, counts.
  // Known names directly in a var/log folder count too, case-sensitive, with numbered or
  // dashed-date rotations. Compressed or .old copies, subfolders and lookalike prefixes such as
  // myvar are rejected.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/srv/report.LOG", true},       {"/x/syslog.log.3", true},   {"/var/log/syslog.1", true},
      {"/var/log/syslog", true},       {"/tmp/syslog.1", false},    {"/x/app.log.gz", false},
      {"/x/catalog", false},           {"/x/a.log.", false},
      // The usual text logs in /var/log, with numbered and dated rotations.
      {"/var/log/messages", true},     {"/var/log/secure.1", true}, {"/var/log/cron", true},
      {"/var/log/maillog.12", true},   {"/var/log/kern", true},     {"/var/log/auth", true},
      {"/var/log/daemon", true},       {"/var/log/user.2", true},   {"/var/log/secure-20261201", true},
      {"/var/log/messages.1.gz", false}, {"/var/log/secure-20261201.gz", false},
      {"/var/log/messages.old", false}, {"/var/log/crontab", false}, {"/mnt/img/var/log/messages", true},
      {"var/log/secure", true},        {"/x/myvar/log/secure", false},
      {"/var/log/app/messages", false}, {"/var/log/Secure", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(isLogFile(p, FileExtension(p), "UNKNOWN"), want) << p;
}

TEST(FileNames, ExtensionsAndDumpCandidates) {
  // The extension is the last dot of the base name onward, lower-cased. A dot in a folder name
  // does not count, and a dot file is its own extension.
  EXPECT_EQ(FileExtension("/a/b.TAR.GZ"), ".gz");
  EXPECT_EQ(FileExtension("/a.d/noext"), "");
  EXPECT_EQ(FileExtension("/a/.bashrc"), ".bashrc");
  // mavo_memory.dmp qualifies only with the MDMP type. memory.dmp, an upper-case .NSF and .trc
  // qualify by name alone.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/d/memory.dmp", "UNKNOWN", true},       {"/d/mavo_memory.dmp", "UNKNOWN", false},
      {"/d/mavo_memory.dmp", "MDMP", true},     {"/d/DOMLOG.NSF", "UNKNOWN", true},
      {"/d/trace.trc", "UNKNOWN", true},        {"/d/plain.txt", "UNKNOWN", false},
  };
  for (const auto& [p, type, want] : cases) EXPECT_EQ(isDeepDiveCandidate(p, type), want) << p;
}

TEST(FileFacts, TimesAndSizeFollowLinks) {
  TempDir t;
  t.write("f", "12345");
  ASSERT_EQ(::symlink((t / "f").c_str(), (t / "link").c_str()), 0);
  struct stat st{};
  ASSERT_EQ(::stat((t / "f").c_str(), &st), 0);
  // The link must report the target's modification time and size, so both calls follow links.
  for (const std::string& p : {t / "f", t / "link"}) {
    auto times = statTimes(p);
    ASSERT_TRUE(times.ok()) << p;
    EXPECT_EQ(std::chrono::system_clock::to_time_t(times.value().modified), st.st_mtim.tv_sec) << p;
    EXPECT_EQ(getFileSize(p), 5) << p;
  }
  // A missing file is an error for times but a plain 0 for size.
  EXPECT_FALSE(statTimes(t / "missing").ok());
  EXPECT_EQ(getFileSize(t / "missing"), 0);
}

}  // namespace
}  // namespace zorva::scanner
