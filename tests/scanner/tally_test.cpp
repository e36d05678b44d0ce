/*
 * Exercises RunTally, which adds up per-run counts of files, bytes, log lines and journal entries,
 * and the two renderings of a Counts() snapshot: a Report-module event and the readable summary
 * lines with the files that have the most findings. A second test checks that work entries are
 * followed only after WatchWork(true), and that they disappear when their WorkScope ends. A third
 * checks that EndScan answers true once, and only after SetStarted.
 */
#include "scanner/tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorva::scanner {
namespace {

TEST(Tally, CountsAndTheSummary) {
  RunTally t;
  RunTally::FileDelta d;
  d.seen = 9;
  d.read = 4;
  d.typed = 3;
  d.size = 1;
  d.notRelevant = 2;
  // 3 << 20 is 3145728 bytes, which both renderings show as 3.0 MiB, and the summary lines also
  // give the exact count.
  d.bytes = 3 << 20;
  t.AddFiles(d);
  t.AddLogFile();
  t.AddLogLines(250, 25000);
  TallyCounts c = t.Counts();
  // Until AddJournalEntries is called, the count stays -1, and the event then carries no
  // journal_entries field.
  EXPECT_EQ(c.journalEntries, -1);
  log::Event ev = ScanSummaryEvent(c, {{"/var/log/a.log", 1200}, {"/srv/x.php", 1}});
  EXPECT_EQ(log::ValueText(ev.at("message")), "Scan summary");
  EXPECT_EQ(std::get<log::Module>(ev.at("module")), log::Module::Report);
  EXPECT_EQ(log::ValueText(ev.at("files_seen")), "9");
  EXPECT_EQ(log::ValueText(ev.at("bytes_text")), "3.0 MiB");
  EXPECT_EQ(log::ValueText(ev.at("top_1")), "1200 /var/log/a.log");
  EXPECT_EQ(log::ValueText(ev.at("top_2")), "1 /srv/x.php");
  EXPECT_EQ(ev.count("top_3"), 0u);
  EXPECT_EQ(ev.count("journal_entries"), 0u);
  const std::vector<std::string> want = {
      "Files seen: 9, fully read: 4, only typed: 3",
      "Files skipped: permission 0, size 1, exclusion 0, not relevant 2",
      "Bytes read: 3.0 MiB (3145728 bytes)",
      "Log files: 1, lines: 250, bytes: 24.4 KiB (25000 bytes)",
      "Files with the most findings:",
      "    1200 /var/log/a.log",
      "       1 /srv/x.php",
  };
  // Each top entry is a count right-aligned to four columns after a four-space indent, so 1 gets
  // three extra spaces of padding.
  EXPECT_EQ(ScanSummaryLines(c, {{"/var/log/a.log", 1200}, {"/srv/x.php", 1}}), want);
  // A run of the Eventlog module counts its entries, none included.
  t.AddJournalEntries(0);
  // Adding zero lifts the count from -1 to 0, which is enough to make the field appear.
  EXPECT_EQ(t.Counts().journalEntries, 0);
  t.AddJournalEntries(17);
  c = t.Counts();
  EXPECT_EQ(log::ValueText(ScanSummaryEvent(c, {}).at("journal_entries")), "17");
  // With an empty top list, the last summary line says none instead of a header followed by rows.
  EXPECT_EQ(ScanSummaryLines(c, {}).back(), "Files with findings: none");
}

TEST(Tally, WorkIsFollowedOnlyWhileWatched) {
  RunTally t;
  // Before WatchWork(true), BeginWork returns 0 and records nothing.
  EXPECT_EQ(t.BeginWork("/a", 10, false), 0u);
  EXPECT_FALSE(t.Oldest());
  t.WatchWork(true);
  {
    WorkScope file(&t, "/var/log/big.log", 1000, false);
    WorkScope log(&t, "/var/log/big.log", 1000, true);
    log.LogProgress(40, 400);
    auto w = t.Oldest();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->log);  // the log scan inside the file's entry says more
    EXPECT_EQ(w->lines, 40);
    EXPECT_EQ(w->bytesDone, 400);
    // After 40 lines and 400 bytes, reporting 50 and 520 adds only the difference of 10 and 120,
    // so the totals end at 50 and 520 rather than 90 and 920.
    log.LogProgress(50, 520);
  }
  // Leaving the block destroys both scopes, and their entries go with them.
  EXPECT_FALSE(t.Oldest());
  // The line counts grew by what was new each time.
  EXPECT_EQ(t.Counts().logLines, 50);
  EXPECT_EQ(t.Counts().logBytes, 520);
}

TEST(Tally, OneSummaryPerScan) {
  RunTally t;
  EXPECT_FALSE(t.EndScan());
  t.SetStarted();
  // EndScan is true only after SetStarted, and then only on the first call.
  EXPECT_TRUE(t.EndScan());
  EXPECT_FALSE(t.EndScan());
}

}  // namespace
}  // namespace zorva::scanner
