// The log file scan: `LogScanner` reads a log file line by line and hands
// each line to the line checks (linecheck.h): the file-name IOCs, keyword
// IOCs and the YARA log rules, and the Sigma rules. This header also holds
// the line reader and the own-log probe, so that tests reach them without a
// run.
//
// Inputs are explicit: the settled run settings, the signature store, the
// run's Sigma engine (read-only; all must outlive the scanner), the line
// checker and the event sink. Ownership: `LineReader` owns the descriptor it
// is given and closes it.
// Thread safety: a `LogScanner` runs on one thread (only `IsLogFile` may be
// asked from several); the pure functions may be called from anywhere.
// Failures: nothing is returned as an error. Files that cannot be read end
// their own scan with an event and the run goes on; a YARA failure of a
// line ends only the current rule set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "common/unique_fd.h"
#include "log/event.h"
#include "rulehub/rulehub.h"
#include "scanner/linecheck.h"
#include "scanner/settings.h"
#include "scanner/sink.h"
#include "scanner/tally.h"
#include "sigma/logfields.h"
#include "sigma/sigma.h"

namespace zorva::scanner {

// The logical line limit of the log scan: a line with its line end must fit.
// A longer line is checked on its first `kLogLineBuffer` bytes; the rest of
// it is skipped and the scan goes on with the next line.
inline constexpr size_t kLogLineBuffer = 64 * 1024;
// Bytes of a file's start tested against the scanner family's own log marks.
inline constexpr size_t kOwnLogProbe = 8192;

// True when `head` (the first bytes of a file) looks like a log or report of
// this scanner family: the family's Init line or report titles anywhere in
// it, or a text, key-value or JSON log line of this scanner or the first line
// of its CSV list at its very start.
bool isOwnLogHeader(std::string_view head);

// True when `s` is valid UTF-8 (ASCII included). With `cutEnd` a sequence
// cut off by the end of `s` counts as valid (a line cut at the buffer).
bool isValidUTF8(std::string_view s, bool cutEnd = false);

// True when `head` is the start of a report of this scanner family that
// has no line shape to confirm: an HTML report (from its first tag) or a
// changes list (named on its first line).
bool isOwnReportHead(std::string_view head);

// Reads lines from a descriptor. A line is returned without its line end
// ("\n" or "\r\n"). A line whose bytes including the "\n" exceed
// `kLogLineBuffer` (or an unterminated last line of `kLogLineBuffer` bytes or
// more) comes back as `Status::TooLong` with its first `kLogLineBuffer`
// bytes; the next call skips the rest of that line and goes on with the line
// after it. The reader keeps a larger block internally so that short lines
// cost no system call each; the line limit is the same either way.
class LineReader {
 public:
  enum class Status { Line, TooLong, End, Error };

  // Takes over `fd`; `prefill` are bytes already read from its start.
  explicit LineReader(int fd, std::string prefill = {});
  LineReader(UniqueFd fd, std::string prefill = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line in `line` (valid until the next call).
  Status Next(std::string_view& line);
  // The error text after `Status::Error`.
  const std::string& error() const { return error_; }
  // File offset of the line last returned.
  uint64_t lineOffset() const { return base_ + lineStart_; }
  // File offset after the line last returned (bytes consumed).
  uint64_t consumed() const { return base_ + begin_; }
  // The bytes read so far from the start of the line last returned on (valid
  // until the next call), for searches ahead of the line loop.
  std::string_view ahead() const { return std::string_view(buf_.data() + lineStart_, end_ - lineStart_); }

 private:
  bool fill();
  // Drops the rest of a cut line up to and including its "\n"; false at the
  // end of the file or on a read error.
  bool skipCutRest();

  UniqueFd fd_;
  std::vector<char> buf_;
  uint64_t base_ = 0;  // file offset of buf_[0]
  size_t lineStart_ = 0;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool cut_ = false;  // the line last returned was cut; its rest is due
  std::string error_;
};

class LogScanner {
 public:
  // `sigma` is the run's engine slot (filled while the signature store
  // loads), for the log sources' file patterns; `lines` checks the lines;
  // `tally` (may be null) counts the files and lines and follows the
  // progress of each file.
  LogScanner(const RunSettings& settings, const rulehub::RuleHub& rules,
             const std::unique_ptr<sigma::Engine>& sigma, LineChecker& lines, EventSink& sink,
             RunTally* tally = nullptr);
  LogScanner(const LogScanner&) = delete;
  LogScanner& operator=(const LogScanner&) = delete;

  // True when the file scan hands `path` to `ScanFile`: a log file by name
  // (`isLogFile`), or a path that fits a "File:" source of the loaded Sigma
  // log-source configuration and is not a compressed file. Safe to call
  // from several threads at once.
  bool IsLogFile(const std::string& path, const std::string& ext, const std::string& type);

  // The log file scan of one file: the lookback filter, the own-log probe,
  // the first-line binary test (a first line with bytes above 0x7F that is
  // not valid UTF-8 skips the file), then every line (the IOC and YARA check
  // with the log rules, then Sigma). Lines longer than `kLogLineBuffer` are
  // checked on their first part and counted: one Info event per file names
  // how many were cut.
  void ScanFile(const std::string& path);

 private:
  bool beforeLookback(const std::string& path);
  // The descriptor and first bytes of a log file to scan; invalid when the
  // file cannot be opened or is this scanner family's own output (reported).
  UniqueFd openLog(const std::string& path, std::string& head);
  // True (and reported) when the file is the output of an earlier run: its
  // first bytes `head` carry the marks and the whole file, read through a
  // mapping of `fd`, has the shape of a log, a CSV list or a console
  // transcript. A file that only starts so is scanned like any log.
  bool ownOutput(int fd, const std::string& path, std::string_view head);
  void scanLines(const std::string& path, LineReader& reader, WorkScope& work);
  // The file-name IOCs' literal set (`FileNameLiteralSet`), built on first
  // use; null without one.
  std::shared_ptr<const LiteralSet> fileNameLiterals();
  // The audit record fields the Sigma rules and the audit join read, built
  // on first use; null without an engine (every field is kept).
  const sigma::FieldFilter* auditFields();
  void reportEnd(const std::string& path, LineReader::Status status, const LineReader& reader, int64_t cutLines);

  const RunSettings& settings_;
  const rulehub::RuleHub& rules_;
  const std::unique_ptr<sigma::Engine>& sigma_;
  LineChecker& lines_;
  EventSink& sink_;
  RunTally* tally_;  // may be null
  // The "File:" patterns of every Sigma log source as one expression; built
  // on first use (the engine is filled while the signature store loads).
  std::once_flag sigmaFilesOnce_;
  std::unique_ptr<re2::RE2> sigmaFiles_;  // null: no Sigma file sources
  std::once_flag fileNameLiteralsOnce_;
  std::shared_ptr<const LiteralSet> fileNameLiterals_;
  std::once_flag auditFieldsOnce_;
  std::unique_ptr<const sigma::FieldFilter> auditFields_;
};

}  // namespace zorva::scanner
