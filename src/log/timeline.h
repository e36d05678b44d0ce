// Time line records of findings and the three text forms time-line tools
// read: the bodyfile 3.x lines of The Sleuth Kit's `mactime`, CSV rows and
// JSON lines. Pure formatters, no I/O: the logger owns the file.
//
// One `TimelineRecord` is one finding: a reported file with its inode facts
// and its four times (access, modification, status change, birth when the
// file system keeps it), or a reported log, journal or autostart entry with
// one time of its own (`entryTime`).
//
// Text from the scanned host (paths, log lines, rule names) is untrusted and
// may hold any byte. Every text field goes through `TimelineText` first, so
// that each record stays one line of valid UTF-8: a backslash becomes "\\",
// line feed, carriage return and tab "\n", "\r" and "\t", every other
// control character and every byte that is not part of valid UTF-8 "\xNN"
// (lower-case hex). The bodyfile also writes "|" as "\x7c", its field
// separator. The escaping can be undone without loss.
//
// Thread safety: pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace zorva::log {

// The form of the time-line file (--timeline-format).
enum class TimelineFormat { Bodyfile, CSV, JSONL };

// "bodyfile", "csv" or "jsonl" (letter case ignored); anything else is an
// error naming the valid values.
Result<TimelineFormat> ParseTimelineFormat(std::string_view name);
// "bodyfile", "csv", "jsonl".
std::string TimelineFormatName(TimelineFormat f);

struct TimelineRecord {
  // The scanned host (--overwrite-hostname).
  std::string host;
  // The reported file; for an entry the file that holds it (the log file,
  // the journal file, the autostart location).
  std::string path;
  // "Notice", "Warning" or "Alert".
  std::string level;
  // The finding's score; none for a finding that has no score.
  std::optional<int64_t> score;
  // The first reasons or rule names, in the order reported.
  std::vector<std::string> rules;
  // The log line or autostart entry; empty for a file.
  std::string entry;

  // A file: its digest and inode facts. Unknown values stay 0 / empty.
  std::string md5;
  uint64_t inode = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t uid = 0, gid = 0;
  uint64_t size = 0;
  // Seconds since the epoch (UTC); a time that is not known is 0.
  int64_t atime = 0, mtime = 0, ctime = 0, crtime = 0;

  // An entry: the time it carries. When set, the record is an entry and
  // this time stands for all four times.
  std::optional<int64_t> entryTime;

  bool IsEntry() const { return entryTime.has_value(); }
};

// The escaped form of untrusted text (see the header comment).
std::string TimelineText(std::string_view s);

// "r/rrwxr-xr-x" as The Sleuth Kit writes a mode: the file type letter (r
// regular, d directory, l link, c and b devices, p FIFO, s socket, "-"
// unknown) twice, "/" between, then the nine permission letters with the
// set-id and sticky bits as s/S and t/T. A mode of 0 gives "-/----------".
std::string ModeString(uint32_t mode);

// The name field: path, " -- ", level, score and the rules joined by "; ";
// with an entry text also " -- " and the entry (at most `kTimelineEntryMax`
// bytes of it).
inline constexpr size_t kTimelineEntryMax = 200;
std::string TimelineName(const TimelineRecord& r);

// One bodyfile 3.x line with its line feed:
// MD5|name|inode|mode_as_string|UID|GID|size|atime|mtime|ctime|crtime
// An entry has MD5 "0", inode 0, mode "-/----------", UID, GID and size 0,
// and its own time as all four times.
std::string BodyfileLine(const TimelineRecord& r);

// The CSV header line: "time,kind,host,path,level,score,rules,entry".
std::string TimelineCSVHeader();
// One CSV row per time and kind, with line feeds: for a file the M, A, C
// and (when known) B times, for an entry one row of kind "log". Times in
// the UTC form 2018-09-28T09:01:41Z; rules joined by "; "; fields with a
// comma or double quote are quoted (RFC 4180). A time of 0 gives no row.
std::string TimelineCSVRows(const TimelineRecord& r);

// One JSON object per line for the same rows as the CSV form, members
// "time", "kind", "host", "path", "level", "score" (null when none),
// "rules" (a list), "entry", and for timeline platforms "datetime" (the
// time), "timestamp" (seconds since the epoch), "timestamp_desc" (what the
// time is) and "message" (the bodyfile name field).
std::string TimelineJSONLines(const TimelineRecord& r);

// The record in `format` (the lines of one record, each with a line feed).
std::string FormatTimelineRecord(TimelineFormat format, const TimelineRecord& r);
// What the file starts with: the CSV header, nothing for the other forms.
std::string TimelineFileHeader(TimelineFormat format);

}  // namespace zorva::log
