/*
 * Compares the journal reader with journalctl on real journal files built by
 * systemd-journal-remote. Both readers turn each entry into one sorted list of "NAME=value" texts,
 * headed by the cursor and the realtime timestamp, so the two lists can be compared as a whole.
 * Other tests cover cutting long values to a size limit, failure on damaged or missing files, and
 * finding journal files in a folder. Every test is skipped when the converter is not installed.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "make_journal.h"
#include "support/tempdir.h"

namespace zorva::journal {
namespace {

using testing::Entry;
using testing::MakeJournal;
using testing::RunCommand;
using testing::SyslogEntry;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test needs the converter to build its journal files, so none can run without it.
    if (testing::JournalRemote().empty()) GTEST_SKIP() << "systemd-journal-remote is not installed";
  }
  std::string path(const std::string& rel) const { return tmp_.file(rel); }

  zorva::testing::TempDir tmp_{"zorva-journal"};
  // `tmp_` is declared first, so it is constructed before this line reads its path.
  const std::string dir_ = tmp_.path();
};

// One entry as "NAME=value" texts in sorted order, without the "__" fields
// of the export format; "__CURSOR" and "__REALTIME_TIMESTAMP" come first.
using Flat = std::vector<std::string>;

// The reference: `journalctl --file <f> -o export`, entry by entry.
std::vector<Flat> journalctlEntries(const std::string& file) {
  std::vector<Flat> out;
  std::istringstream in(RunCommand("journalctl --file '" + file + "' -o export 2>/dev/null"));
  std::string line, cursor, realtime;
  Flat fields;
  // The fields are sorted first, and then the cursor and timestamp are put in front so both
  // readers give the same layout. An empty cursor means no entry was collected, so repeated blank
  // lines add nothing.
  auto flush = [&] {
    if (cursor.empty()) return;
    std::sort(fields.begin(), fields.end());
    fields.insert(fields.begin(), {"__CURSOR=" + cursor, "__REALTIME_TIMESTAMP=" + realtime});
    out.push_back(fields);
    fields.clear();
    cursor.clear();
  };
  while (std::getline(in, line)) {
    // A blank line ends an entry in the export format.
    if (line.empty()) {
      flush();
    } else if (line.rfind("__CURSOR=", 0) == 0) {
      // 9 is the length of "__CURSOR=".
      cursor = line.substr(9);
    } else if (line.rfind("__REALTIME_TIMESTAMP=", 0) == 0) {
      // 21 is the length of "__REALTIME_TIMESTAMP=".
      realtime = line.substr(21);
    } else if (line.rfind("__", 0) != 0) {
      fields.push_back(line);
    }
  }
  // This catches a last entry that has no blank line after it.
  flush();
  return out;
}

// The same through `JournalFile`.
std::vector<Flat> readerEntries(const std::string& file) {
  std::vector<Flat> out;
  auto f = JournalFile::Open(file);
  EXPECT_TRUE(f.ok()) << f.error();
  // The failure is recorded and an empty list is returned, so the caller's comparison fails too.
  if (!f.ok()) return out;
  for (;;) {
    auto next = f.value()->Next();
    EXPECT_TRUE(next.ok()) << next.error();
    // An ok result whose value is false marks the end of the file.
    if (!next.ok() || !next.value()) break;
    Flat fields;
    // journalctl names the boot the entry records, not its _BOOT_ID field.
    for (const Field& fl : f.value()->Fields()) {
      if (fl.name != "_BOOT_ID") fields.push_back(std::string(fl.name) + "=" + std::string(fl.value));
    }
    auto boot = f.value()->BootId();
    EXPECT_TRUE(boot.ok()) << boot.error();
    fields.push_back("_BOOT_ID=" + boot.value());
    std::sort(fields.begin(), fields.end());
    auto cursor = f.value()->Cursor();
    auto realtime = f.value()->RealtimeUsec();
    EXPECT_TRUE(cursor.ok() && realtime.ok());
    // This is the same layout as journalctlEntries, so the two lists compare element by element.
    fields.insert(fields.begin(), {"__CURSOR=" + cursor.value(), "__REALTIME_TIMESTAMP=" + std::to_string(realtime.value())});
    out.push_back(fields);
  }
  return out;
}

TEST_F(JournalTest, ReadsEveryEntryAndFieldAsJournalctlDoes) {
  const uint64_t t0 = 1765782000000000;  // 2025-12-15T07:00:00Z
  std::vector<Entry> entries = {
      SyslogEntry(t0, "sshd", "5151", "Accepted publickey for deploy from 198.51.100.4 port 50522 ssh2"),
      SyslogEntry(t0 + 1000000, "sudo", "5200",
                  "  deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; COMMAND=/usr/bin/id"),
      {{"__REALTIME_TIMESTAMP", std::to_string(t0 + 2000000)},
       {"_TRANSPORT", "kernel"},
       {"SYSLOG_IDENTIFIER", "kernel"},
       {"MESSAGE", "usb 1-1: new high-speed USB device number 2 using xhci_hcd"}},
      {{"__REALTIME_TIMESTAMP", std::to_string(t0 + 3000000)},
       {"_TRANSPORT", "audit"},
       {"_AUDIT_TYPE_NAME", "SYSCALL"},
       {"_AUDIT_ID", "812"},
       {"MESSAGE", "SYSCALL arch=c000003e syscall=313 success=yes exit=0 comm=\"insmod\" exe=\"/usr/bin/kmod\""},
       {"_COMM", "insmod"}},
  };
  const std::string file = path("system.journal");
  ASSERT_TRUE(MakeJournal(entries, file));
  const std::vector<Flat> reference = journalctlEntries(file);
  // Checking the count first makes an entry lost by the converter fail here rather than in the
  // comparison of contents.
  ASSERT_EQ(reference.size(), entries.size());
  EXPECT_EQ(readerEntries(file), reference);
}

TEST_F(JournalTest, LongValuesAreCutToTheThresholdNotSkipped) {
  const std::string big(100000, 'A');
  const std::string file = path("big.journal");
  ASSERT_TRUE(MakeJournal({SyslogEntry(1765782000000000, "app", "1", big), SyslogEntry(1765782001000000, "app", "2", "short")},
                          file));
  // The second argument limits the size of a field. The checks below show that an over-long value
  // is cut to a prefix of at least 4000 bytes, not dropped, and that the next entry is still read.
  auto f = JournalFile::Open(file, 4096);
  ASSERT_TRUE(f.ok()) << f.error();
  std::vector<std::string> messages;
  for (;;) {
    auto next = f.value()->Next();
    ASSERT_TRUE(next.ok()) << next.error();
    if (!next.value()) break;
    messages.emplace_back(FieldValue(f.value()->Fields(), "MESSAGE"));
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_GE(messages[0].size(), 4000u);
  // The limit includes the 8 bytes of "MESSAGE=", so the value itself gets at most 4088.
  EXPECT_LE(messages[0].size(), 4096u - 8);  // "MESSAGE=" counts
  EXPECT_EQ(messages[0], big.substr(0, messages[0].size()));
  EXPECT_EQ(messages[1], "short");
}

TEST_F(JournalTest, DamagedFilesFail) {
  const std::string file = path("system.journal");
  ASSERT_TRUE(MakeJournal({SyslogEntry(1765782000000000, "app", "1", "hello")}, file));
  std::string data;
  {
    std::ifstream in(file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The cases are half the file, its first 100 bytes, an empty file and plain text. Each must fail
  // to open with a non-empty error.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated.journal", data.substr(0, data.size() / 2)},
      {"header-only.journal", data.substr(0, 100)},
      {"empty.journal", ""},
      {"text.journal", "this is not a journal file\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(path(c.name), std::ios::binary) << c.content;
    auto f = JournalFile::Open(path(c.name));
    EXPECT_FALSE(f.ok()) << c.name;
    if (!f.ok()) {
      EXPECT_FALSE(f.error().empty()) << c.name;
    }
  }
  auto missing = JournalFile::Open(path("missing.journal"));
  EXPECT_FALSE(missing.ok());
}

TEST_F(JournalTest, FindsActiveArchivedAndRotatedFilesOfAFolderAndItsMachineFolders) {
  const std::vector<std::string> files = {
      "j/system.journal", "j/system@0005f7a1b2c3d4e5-0123456789abcdef.journal~",
      "j/abc123/system@5b1d6c0e9f2a4e3c8f1a2b3c4d5e6f70-0000000000000001-0005f7a1b2c3d4e5.journal",
      "j/abc123/user-1000.journal", "j/notes.txt", "j/abc123/system.journal.bak", "j/abc123/deeper/x.journal"};
  for (const std::string& f : files) {
    std::filesystem::create_directories(std::filesystem::path(path(f)).parent_path());
    std::ofstream(path(f)) << "x";
  }
  auto found = FindJournalFiles(path("j"));
  ASSERT_TRUE(found.ok()) << found.error();
  // The expected list follows the lexicographic order of full paths. It includes both names of a
  // machine subfolder one level down, but not "deeper/x.journal". Files not ending in ".journal"
  // or ".journal~" are skipped.
  EXPECT_EQ(found.value(), (std::vector<std::string>{path(files[2]), path(files[3]), path(files[0]), path(files[1])}));

  // A path to a file is returned as given even when its name is not a journal name, while a path
  // that does not exist is an error.
  auto single = FindJournalFiles(path("j/notes.txt"));  // a file is taken as named
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single.value(), std::vector<std::string>{path("j/notes.txt")});
  EXPECT_FALSE(FindJournalFiles(path("nothing-here")).ok());

  // A name needs some text before ".journal" or ".journal~", and a compressed suffix is rejected.
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"system.journal", true}, {"user-1000@x.journal~", true}, {".journal", false}, {"a.journal.gz", false},
           {"journal", false}}) {
    EXPECT_EQ(IsJournalFileName(name), want) << name;
  }
}

}  // namespace
}  // namespace zorva::journal
