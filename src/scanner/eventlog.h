// The Eventlog module on Linux: reads the systemd journal and checks every
// entry like a line of a log file.
//
// Sources: the journal files named by `--eventlog` (files or folders), or
// without them the host's journal under the root folder (`/var/log/journal`
// and `/run/log/journal`). Every journal file is read on its own, so that a
// finding names the file it came from and a damaged file fails alone (one
// Warning with its path; the other files are still read).
//
// Each entry becomes the line a syslog daemon would have written for it, in
// UTC ("Dec 15 07:01:02 host sshd[5151]: message"), which goes through the
// string check of the log scan (`LineChecker::Check`, linecheck.h; reported as a "log
// entry" finding with the journal file as object and the entry's cursor and
// boot id as fields) and, with the `Sigma` feature, a Sigma event whose
// fields are the entry's journal fields plus what the log scan extracts from
// the line. Audit records (`_TRANSPORT=audit`) are matched in the shape
// auditd writes them to audit.log ("type=SYSCALL msg=audit(...): ..."),
// through the same field extraction. Such events fit only the "Journal:"
// sources of the Sigma log-source configuration. Keywords of Sigma rules
// search the line (and the decoded audit values), as for a log file.
// `--lookback` skips entries older than its point.
//
// Entries are read in blocks: the fields of a block's entries are copied
// out of the journal once, their lines written one after the other, and
// searches over the whole block (line_screens.h; the Sigma rules' literal
// pre-filter, per entry, against the rules of the log sources the entry
// fits) spare the entries the checks that cannot find anything in them.
// Findings are the same as checking each entry alone; `--noprefilter`
// turns the searches off. The cursor and boot of an entry with a finding
// come from a second handle on the file that follows the reader.
//
// Inputs are explicit: the settled run settings, the line checker whose
// checks are used, the event sink, and the root folder of the host's
// journal. All must outlive the scanner.
// Thread safety: one thread; the pure functions may be called from any.
// Failures: reported as events; nothing is returned.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"
#include "log/event.h"
#include "scanner/linecheck.h"
#include "scanner/settings.h"
#include "scanner/sink.h"
#include "sigma/sigma.h"

namespace zorva::scanner {

class LineScreens;

// The folders of a host's journal, below its root folder.
inline const std::vector<std::string> JOURNAL_DIRS = {"/var/log/journal", "/run/log/journal"};

// The time an entry is shown with: its `_SOURCE_REALTIME_TIMESTAMP` when
// that is a number, otherwise `realtimeUsec` (when journald received it).
uint64_t EntryTimeUsec(std::span<const journal::Field> fields, uint64_t realtimeUsec);

// The line of one entry as a syslog daemon fed by journald writes it to its
// file, which is what `journalctl -o short` prints in UTC: "Mmm dd
// hh:mm:ss", the host name (when the entry has one), the identifier
// (SYSLOG_IDENTIFIER, else _COMM, else "unknown"), "[pid]", ": " and
// MESSAGE. The pid is SYSLOG_PID; entries of other transports than syslog
// without one show _PID. (journalctl also shows _PID for syslog messages
// whose program wrote no pid, such as sudo's: rules written for auth.log
// expect "sudo:".) Written to `out`.
void JournalLine(std::span<const journal::Field> fields, uint64_t timeUsec, std::string& out);

// The audit.log form of an audit entry (`_TRANSPORT=audit`):
// "type=<_AUDIT_TYPE_NAME> msg=audit(<seconds>.<milliseconds>:<_AUDIT_ID>): "
// and the record's body (MESSAGE after the type name). False, and `out`
// untouched, for every other entry.
bool AuditRecordLine(std::span<const journal::Field> fields, uint64_t timeUsec, std::string& out);

// The Sigma event of one entry: `Raw` = `raw` (the line, or the audit
// record), `Journal` set, `Data` = the entry's fields followed by the fields
// the log scan extracts from `raw`.
void SetJournalEvent(sigma::Event& e, std::span<const journal::Field> fields, std::string_view raw);

class EventlogScanner {
 public:
  EventlogScanner(const RunSettings& settings, LineChecker& lines, EventSink& sink, std::string root = "/");
  ~EventlogScanner();
  EventlogScanner(const EventlogScanner&) = delete;
  EventlogScanner& operator=(const EventlogScanner&) = delete;

  // The module: every journal file of every source.
  void Run();
  // One journal file; returns the number of entries checked.
  int64_t ScanJournalFile(const std::string& path);
  // Entries checked by the last `Run`.
  int64_t Entries() const { return entries_; }

 private:
  struct Target {
    std::string path;
    bool given = false;  // named by --eventlog: a missing one is an error
  };
  // Entries read ahead, and the searches over them (eventlog.cpp).
  struct Block;
  struct BlockEntry;
  class SigmaScreen;
  // How reading a block ended.
  enum class BlockEnd { More, End, Failed, Limit };

  std::vector<Target> targets() const;
  void scanTarget(const Target& target);
  bool beforeLookback(journal::JournalFile& f);
  void readEntries(journal::JournalFile& f, int64_t& count);
  BlockEnd readBlock(journal::JournalFile& f, int64_t& count, std::string& failure);
  void checkBlock(const std::string& path);
  CheckResult lineFinding(const BlockEntry& e, std::string_view line);
  void checkSigma(const std::string& path, const BlockEntry& e, std::span<const journal::Field> fields,
                  std::string_view line);
  log::Event entryFields(const std::string& path, const BlockEntry& e, std::span<const journal::Field> fields);
  void reportUnreadable(const std::string& path, const std::string& error, int64_t entries);

  const RunSettings& settings_;
  LineChecker& lines_;
  EventSink& sink_;
  std::string root_;
  std::unique_ptr<Block> block_;
  std::unique_ptr<LineScreens> screens_;
  std::unique_ptr<SigmaScreen> sigmaScreen_;  // null: Sigma off
  // The file opened a second time, moved on to entries with findings; and
  // how many entries it has passed (its current entry's place in the file).
  std::unique_ptr<journal::JournalFile> follower_;
  uint64_t followerStep_ = 0;
  uint64_t step_ = 0;  // entries of the current file passed by the reader
  // Reused from entry to entry.
  std::string line_, audit_;
  sigma::Event sev_;
  int64_t files_ = 0, entries_ = 0;
};

}  // namespace zorva::scanner
