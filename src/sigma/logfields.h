// Named fields of a text log line for the Sigma engine: pure functions from
// one line to the `Data` of its `Event`; no I/O, no state.
//
//   auditd records   "type=SYSCALL msg=audit(...): arch=... comm="cat" ..."
//                    (also after "node=<host> " and after a syslog header,
//                    as audisp writes them):
//                    every key=value, with "quoted" values unquoted and the
//                    hex-encoded values of text fields decoded as auditd's
//                    own tools do (NUL bytes become blanks); the fields of a
//                    nested msg='...' part; the values after the 0x1D
//                    separator of the enriched format (SYSCALL, AUID, ...).
//                    EXECVE: long arguments written in pieces (a1[0], a1[1])
//                    are joined into a1, and a0..aN into CommandLine, one
//                    blank between arguments. SYSCALL on x86-64 without the
//                    enriched part: the name of the common syscall numbers.
//   syslog lines     a message with key=value pairs ("UID=0, GID=0",
//                    "pam_unix(...): ... user=root", or "KEY=value ; KEY=value"
//                    as sudo writes them) gives those pairs plus the header
//                    fields hostname, program and pid.
//   other lines      no fields: rules see them exactly as before.
// Values that are not a piece of the line as written (decoded, joined or
// derived) are marked, so the engine searches them besides the line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sigma/sigma.h"

namespace zorva::sigma {

// Writes the fields of one event into `out` front to back, reusing the
// strings of the fields already there (no allocation once they are long
// enough); when the writer ends, `out` holds only the fields written.
class FieldsWriter {
 public:
  explicit FieldsWriter(std::vector<KeyValue>& out) : out_(out) {}
  ~FieldsWriter() { out_.resize(n_); }
  FieldsWriter(const FieldsWriter&) = delete;
  FieldsWriter& operator=(const FieldsWriter&) = delete;

  KeyValue& Add(std::string_view key, std::string_view value, bool inRaw) {
    KeyValue& kv = Next(key, inRaw);
    kv.Value.assign(value);
    return kv;
  }
  // A field whose value the caller writes (into the value's old storage).
  KeyValue& Next(std::string_view key, bool inRaw) {
    if (n_ == out_.size()) out_.emplace_back();
    KeyValue& kv = out_[n_++];
    kv.Key.assign(key);
    kv.InRaw = inRaw;
    return kv;
  }
  size_t Size() const { return n_; }
  void Truncate(size_t n) { n_ = std::min(n_, n); }
  KeyValue& At(size_t i) { return out_[i]; }

 private:
  std::vector<KeyValue>& out_;
  size_t n_ = 0;
};

// The field names readers of audit records look at. Of an audit record's
// fields that are a piece of the record as written (`InRaw`), the others
// need not be copied: a rule looks a field up by its name, and the searched
// text holds the record itself. Fields of other lines, decoded and joined
// values, and every field of an EXECVE record are always kept.
class FieldFilter {
 public:
  // Keeps `names` (and nothing else of a record's plain fields).
  explicit FieldFilter(const std::vector<std::string>& names);
  bool Keeps(std::string_view name) const;

 private:
  static constexpr size_t kBuckets = 32;
  static size_t bucket(std::string_view name) { return std::min(name.size(), kBuckets - 1); }
  // By name length (the last bucket: that length or more): a bit per first
  // character (its low six bits), and the names.
  uint64_t first_[kBuckets] = {};
  std::vector<std::string> names_[kBuckets];
};

// The names the compiled rules of `engine` read (their field conditions
// and the fields a finding shows) and those the audit join uses.
FieldFilter AuditFieldsRead(const Engine& engine);

// Fills `out` with the fields of `line` (reusing its storage); empty for a
// line without fields. True when the line is an auditd record (also after
// "node=" or behind a syslog header). With `keep`, an audit record's plain
// fields are those it keeps.
bool LogLineFields(std::string_view line, std::vector<KeyValue>& out, const FieldFilter* keep = nullptr);

// True when every field `LogLineFields` gives for `line` is a piece of it
// as written (`InRaw`): only audit records carry decoded or joined values,
// and every line read as one holds "type=".
bool LogLineFieldsAllInRaw(std::string_view line);

// The Sigma event of one log line: `Raw` = the line, `Data` = its fields,
// `Audit` = "record" for an auditd record, else empty.
void SetLogLine(Event& e, std::string_view line, const FieldFilter* keep = nullptr);

}  // namespace zorva::sigma
