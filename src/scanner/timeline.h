// The time line of a run (--timeline): a sink that passes every event on
// unchanged to the run's sink and turns each reported finding into a
// time-line record (log/timeline.h) written through a `TimelineWriter`.
//
// Findings that become records:
//   - a reported file (module Filescan, with "file" and "score"): its inode
//     facts and times from `statx` (birth time where the file system keeps
//     it), its MD5, its first two reasons; when the file cannot be looked at
//     any more, the times the event carries;
//   - a reported log entry (module LogScan) and journal entry (module
//     Eventlog): the file holding it ("object" or "file"), the line
//     ("element"), the rule names, and the time the entry carries: a
//     journal entry the time of its cursor, a log line the time stamp it
//     starts with (`ParseLineTime`); a line without a time stamp that can
//     be read gets the log file's modification time;
//   - a reported autostart entry (modules Autoruns and AtJobs): the file
//     that holds it ("location") with that file's times, the entry and the
//     rule names.
// Only Notice, Warning and Alert events count. Everything else passes
// through untouched; a run without --timeline has no such sink at all.
//
// In privacy mode (`brd`) the texts are masked as the log masks them.
// Thread safety: as the wrapped sink; the writer must serialise its writes
// (the run's logger does).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "log/event.h"
#include "log/timeline.h"
#include "scanner/sink.h"

namespace zorva::scanner {

// What `statx` says about a file (not following a final link).
struct FileFacts {
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint32_t uid = 0, gid = 0;
  uint64_t size = 0;
  int64_t atime = 0, mtime = 0, ctime = 0;
  // 0 when the file system does not keep a birth time.
  int64_t crtime = 0;
};

// The facts of `path`; an error "statx <path>: <reason>" when it cannot be
// looked at.
Result<FileFacts> StatFileFacts(const std::string& path);

// The time stamp a log line starts with, in seconds since the epoch:
//   - ISO 8601 / RFC 3339 "2026-12-15T10:00:00", with a space for the T,
//     fractions, and "Z" or an offset ("+01:00", "+0100"); without a zone
//     the local time;
//   - syslog "Dec 15 10:00:00" (local time; the year is that of
//     `reference`, or the one before when the date would lie more than a
//     day after `reference`);
//   - web server "[15/Dec/2026:10:00:00 +0100]" anywhere in the first part;
//   - audit "msg=audit(1765792800.123:42)" anywhere in the first part.
// Nothing when the line carries none of these.
std::optional<int64_t> ParseLineTime(std::string_view line, std::time_t reference);

// The realtime of a journal cursor ("...;t=<hex microseconds>;..."), in
// seconds; nothing when the cursor has none.
std::optional<int64_t> CursorTime(std::string_view cursor);

// Where the records go: the formatted lines of one record at a time.
using TimelineWriter = std::function<void(std::string_view lines)>;

struct TimelineSettings {
  log::TimelineFormat format = log::TimelineFormat::Bodyfile;
  // The scanned host written into each record (--overwrite-hostname).
  std::string host;
  // Privacy mode: the texts are masked as in the log.
  bool brd = false;
  // Looks at a reported file; `StatFileFacts` by default.
  std::function<Result<FileFacts>(const std::string&)> stat = StatFileFacts;
};

// The record of one event, when it is a finding the time line holds.
std::optional<log::TimelineRecord> TimelineRecordOf(const log::Event& ev, const TimelineSettings& settings);

class TimelineSink final : public EventSink {
 public:
  // `next` receives every event; it and `write` must outlive the sink.
  TimelineSink(EventSink& next, TimelineSettings settings, TimelineWriter write);

  void Emit(log::Event ev) override;
  void EmitRecord(const log::Record& r) override;
  void EmitCSV(const std::string& hash, const std::string& path, int64_t score) override {
    next_.EmitCSV(hash, path, score);
  }
  bool Debug() const override { return next_.Debug(); }
  bool AllReasons() const override { return next_.AllReasons(); }
  std::string OwnLogFile() const override { return next_.OwnLogFile(); }
  bool StatusWanted() const override { return next_.StatusWanted(); }
  void Status(const std::string& line) override { next_.Status(line); }

  // Records written so far.
  int64_t Records() const { return records_; }

 private:
  void record(const log::Event& ev);

  EventSink& next_;
  TimelineSettings settings_;
  TimelineWriter write_;
  int64_t records_ = 0;
};

}  // namespace zorva::scanner
