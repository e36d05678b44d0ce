// Reading systemd journal files through libsystemd's sd-journal API (the
// supported reader of the format; nothing here parses journal files by
// hand).
//
// `JournalFile` owns one sd_journal handle over exactly one file, so that a
// caller knows which file every entry comes from and a damaged file fails on
// its own. Entries are walked from the oldest on with `Next`; the fields of
// the current entry are read with `Fields`. Fields longer than the data
// threshold given to `Open` are cut to it, not skipped (libsystemd then also
// decompresses no more of them than that).
//
// `FindJournalFiles` names the journal files of a file or folder argument:
// active (`.journal`), archived (`name@...journal`) and rotated dirty ones
// (`.journal~`).
//
// Ownership: `JournalFile` closes its handle when destroyed; the views
// returned by `Fields` point into libsystemd's memory map and stay valid
// until the next call on the same object.
// Thread safety: one `JournalFile` per thread; the free functions are safe.
// Failures: `Open` fails when libsystemd refuses the file (unreadable, not a
// journal, header damaged); `Next` fails when an entry cannot be read (a
// truncated or corrupt file). The error text names the cause; the caller
// decides whether to go on with other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

struct sd_journal;

namespace zorva::journal {

// Bytes of a field value read at most (name, "=" and value); longer values
// are cut. Message lines of the log scan are far shorter.
inline constexpr size_t kDataThreshold = 8192;

// One field of the current entry: name and value as stored (not
// necessarily text).
struct Field {
  std::string_view name;
  std::string_view value;
};

class JournalFile {
 public:
  // Opens `path` (one journal file).
  static Result<std::unique_ptr<JournalFile>> Open(const std::string& path, size_t dataThreshold = kDataThreshold);

  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Moves to the next entry (the first on the first call): true when there
  // is one, false at the end.
  Result<bool> Next();
  // The entry's wall-clock time in microseconds since 1970.
  Result<uint64_t> RealtimeUsec() const;
  // The fields of the current entry in stored order; fields that cannot be
  // read (unknown compression, damaged objects) are left out. A field of
  // more than the data threshold (name, "=" and value) is cut to it.
  const std::vector<Field>& Fields();
  // The boot the current entry was written in (32 hex digits), from the
  // entry itself: also for entries without a _BOOT_ID field.
  Result<std::string> BootId() const;
  // The wall-clock times of the file's first and last entries (microseconds
  // since 1970); fails for a file without entries.
  Result<std::pair<uint64_t, uint64_t>> TimeRange() const;
  // Moves `n` entries on (as `n` calls of `Next`): true when there is an
  // entry there, false when the file ends before it.
  Result<bool> Skip(uint64_t n);
  // The cursor text of the current entry (as `journalctl --cursor` takes it).
  Result<std::string> Cursor() const;

  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sd_journal* j) const;
  };
  JournalFile(std::string path, sd_journal* j, size_t dataThreshold);

  std::string path_;
  size_t dataThreshold_;
  std::unique_ptr<sd_journal, Closer> j_;
  std::vector<Field> fields_;
};

// True for the names journald gives its files: "*.journal" and "*.journal~".
bool IsJournalFileName(std::string_view name);

// The journal files named by `path`: the path itself when it is a file
// (whatever its name), or the journal files in a folder and in its direct
// subfolders (the machine-id folders of /var/log/journal), sorted by path.
// Fails when `path` cannot be examined; an empty list is not a failure.
Result<std::vector<std::string>> FindJournalFiles(const std::string& path);

// The first field named `name` of `fields`, or an empty view.
std::string_view FieldValue(std::span<const Field> fields, std::string_view name);

}  // namespace zorva::journal
