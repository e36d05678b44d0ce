// The log file scan: reads a log file line by line and checks each line
// against the file-name IOCs, keyword IOCs and the YARA log rules
// (`checkString`, shared with the process scan) and against the Sigma rules
// (`scanSigma`). The three operations are methods of `ZorvaCore` (core.h);
// this header holds their result record and the pure building blocks they
// are made of, so that tests reach them without a run.
//
// Ownership: `LineReader` owns the descriptor it is given and closes it.
// The per-run YARA scanners of `checkString` live in `ZorvaCore`
// (`logScanState`), the Sigma engine in `ZorvaCore::sigmaEngine`.
// Thread safety: everything here runs on the main task; the pure functions
// may be called from anywhere.
// Failures: nothing is returned as an error. Files that cannot be read end
// their own scan with an event and the run goes on; a YARA failure in
// `checkString` ends only the current rule set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/event.h"
#include "sigma/sigma.h"

namespace zorva::scanner {

// What `checkString` found; all fields but `matched` are empty or 0 when
// nothing matched.
struct CheckResult {
  bool matched = false;
  std::string matchedStrings;
  std::string kind;  // "filename", "keyword" or "element"
  std::string description;
  int32_t score = 0;
  std::string ruleName;  // the YARA rule, empty for IOC findings
};

// Selectors of `checkString`: which YARA categories a string is scanned with.
inline constexpr int kYaraSelectLog = 1;
inline constexpr int kYaraSelectReg = 2;
inline constexpr int kYaraSelectKey = 3;  // and every other value

// The logical line limit of the log scan: a line with its line end must fit.
inline constexpr size_t kLogLineBuffer = 4096;
// Bytes of a file's start tested against the scanner family's own log marks.
inline constexpr size_t kOwnLogProbe = 8192;

// True when `head` (the first bytes of a file) looks like a log or report of
// this scanner family.
bool isOwnLogHeader(std::string_view head);

// Severity score of a Sigma level word ("low" 40, "medium" 50, "high" 70,
// "critical" 100); 0 for anything else (exact letter case).
int32_t SigmaSeverityScore(std::string_view level);

// The Sigma finding event of one scanned `Event` and its matches, or an
// event without "level" when the summed score is below 40 (nothing to
// report). `matches` are walked in the order given.
log::Event BuildSigmaEvent(log::Module module, const std::string& kind, const sigma::Event& e,
                           const std::vector<sigma::Match>& matches, const log::Event& extra);

// Reads lines from a descriptor. A line is returned without its line end
// ("\n" or "\r\n"). A line whose bytes including the "\n" exceed
// `kLogLineBuffer` (or an unterminated last line of `kLogLineBuffer` bytes or
// more) comes back as `Status::TooLong` with its first part. The reader
// keeps a larger block internally so that short lines cost no system call
// each; the line limit is the same either way.
class LineReader {
 public:
  enum class Status { Line, TooLong, End, Error };

  // Takes over `fd`; `prefill` are bytes already read from its start.
  explicit LineReader(int fd, std::string prefill = {});
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line in `line` (valid until the next call).
  Status Next(std::string_view& line);
  // The error text after `Status::Error`.
  const std::string& error() const { return error_; }
  // File offset of the line last returned.
  uint64_t lineOffset() const { return base_ + lineStart_; }
  // The bytes read so far from the start of the line last returned on (valid
  // until the next call), for searches ahead of the line loop.
  std::string_view ahead() const { return std::string_view(buf_.data() + lineStart_, end_ - lineStart_); }

 private:
  bool fill();

  int fd_;
  std::vector<char> buf_;
  uint64_t base_ = 0;  // file offset of buf_[0]
  size_t lineStart_ = 0;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  std::string error_;
};

}  // namespace zorva::scanner
