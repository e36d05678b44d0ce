/*
 * Wraps libsystemd's sd-journal calls for one journal file at a time and finds such files on disk.
 * libsystemd reports failures as negative errno values, which errnoStatus turns into Status
 * messages. JournalFile caches the current entry's fields in fields_. Next and Skip empty that
 * cache, so Fields enumerates the entry they move to.
 */
#include "journal/journal.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/files.h"
#include "common/paths.h"

namespace zorva::journal {

namespace {

Status errnoStatus(const char* what, int r) {
  // Takes the absolute value, so a negative libsystemd return and a positive errno give the same
  // text.
  return Status::Error(fmt::format("{}: {}", what, std::strerror(r < 0 ? -r : r)));
}

}  // namespace

void JournalFile::Closer::operator()(sd_journal* j) const { sd_journal_close(j); }

JournalFile::JournalFile(std::string path, sd_journal* j, size_t dataThreshold)
    : path_(std::move(path)), dataThreshold_(dataThreshold), j_(j) {}

JournalFile::~JournalFile() = default;

Result<std::unique_ptr<JournalFile>> JournalFile::Open(const std::string& path, size_t dataThreshold) {
  const char* paths[] = {path.c_str(), nullptr};
  sd_journal* j = nullptr;
  int r = sd_journal_open_files(&j, paths, 0);
  if (r < 0) return errnoStatus("cannot open journal file", r);
  // The handle is owned before the threshold is set, so a failure there still closes it through
  // Closer.
  std::unique_ptr<JournalFile> f(new JournalFile(path, j, dataThreshold));
  r = sd_journal_set_data_threshold(j, dataThreshold);
  if (r < 0) return errnoStatus("cannot set the data threshold", r);
  return f;
}

Result<bool> JournalFile::Next() {
  fields_.clear();
  const int r = sd_journal_next(j_.get());
  if (r < 0) return errnoStatus("cannot read the next entry", r);
  return r > 0;
}

Result<uint64_t> JournalFile::RealtimeUsec() const {
  uint64_t usec = 0;
  const int r = sd_journal_get_realtime_usec(j_.get(), &usec);
  if (r < 0) return errnoStatus("cannot read the entry time", r);
  return usec;
}

const std::vector<Field>& JournalFile::Fields() {
  // A filled cache is returned as it is; an entry with no usable fields is enumerated again on
  // each call.
  if (!fields_.empty()) return fields_;
  // Restarts the field iteration of the current entry, so the enumeration begins at its first
  // field.
  sd_journal_restart_data(j_.get());
  const void* data = nullptr;
  size_t len = 0;
  while (sd_journal_enumerate_available_data(j_.get(), &data, &len) > 0) {
    // The threshold is a hint to libsystemd: uncompressed fields come whole.
    const std::string_view kv(static_cast<const char*>(data), std::min(len, dataThreshold_));
    const size_t eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives name "A" and value "b=c"; data without '=' or with
    // an empty name is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    fields_.push_back(Field{kv.substr(0, eq), kv.substr(eq + 1)});
  }
  return fields_;
}

Result<std::string> JournalFile::BootId() const {
  uint64_t usec = 0;
  sd_id128_t boot{};
  const int r = sd_journal_get_monotonic_usec(j_.get(), &usec, &boot);
  if (r < 0) return errnoStatus("cannot read the entry's boot", r);
  char text[SD_ID128_STRING_MAX];
  return std::string(sd_id128_to_string(boot, text));
}

Result<std::pair<uint64_t, uint64_t>> JournalFile::TimeRange() const {
  uint64_t from = 0, to = 0;
  const int r = sd_journal_get_cutoff_realtime_usec(j_.get(), &from, &to);
  if (r < 0) return errnoStatus("cannot read the time range", r);
  if (r == 0) return Status::NotFound("no entries");
  return std::make_pair(from, to);
}

Result<bool> JournalFile::Skip(uint64_t n) {
  fields_.clear();
  if (n == 0) return true;
  // sd_journal_next_skip takes an int and gives back how far it got.
  while (n > 0) {
    // Each step fits the int that sd_journal_next_skip takes; e.g. n = 2^31 takes two calls. A
    // count below the step means the file ended first.
    const uint64_t step = std::min<uint64_t>(n, 1u << 30);
    const int r = sd_journal_next_skip(j_.get(), step);
    if (r < 0) return errnoStatus("cannot read the next entry", r);
    if (static_cast<uint64_t>(r) < step) return false;
    n -= step;
  }
  return true;
}

Result<std::string> JournalFile::Cursor() const {
  char* c = nullptr;
  const int r = sd_journal_get_cursor(j_.get(), &c);
  if (r < 0) return errnoStatus("cannot read the entry cursor", r);
  std::string out(c);
  // libsystemd allocates the cursor text with malloc; it is copied into the string and then freed.
  std::free(c);
  return out;
}

bool IsJournalFileName(std::string_view name) {
  // The name must be longer than the suffix, so ".journal" alone is rejected.
  auto ends = [name](std::string_view s) { return name.size() > s.size() && name.substr(name.size() - s.size()) == s; };
  return ends(".journal") || ends(".journal~");
}

namespace {

// The journal files directly in `dir`, and the folders beside them (links
// are not followed).
Status listFolder(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>* subfolders) {
  auto names = ListDirectory(dir);
  if (!names.ok()) return names.status();
  for (const std::string& name : names.value()) {
    const std::string path = JoinPath(dir, name);
    struct stat st {};
    // lstat does not follow links, so a link is neither a regular file nor a directory here and is
    // skipped; entries that cannot be examined are skipped too.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && IsJournalFileName(name)) {
      files.push_back(path);
    } else if (subfolders != nullptr && S_ISDIR(st.st_mode)) {
      subfolders->push_back(path);
    }
  }
  return Status::Ok();
}

}  // namespace

Result<std::vector<std::string>> FindJournalFiles(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoStatus("cannot examine the journal path", errno);
  // stat follows a link for the argument itself; any non-folder is returned as is, whatever its
  // name.
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{path};
  std::vector<std::string> files, subfolders;
  Status listed = listFolder(path, files, &subfolders);
  if (!listed.ok()) return listed;
  // Subfolders are listed without a subfolder list, so the search stops one level down; a failure
  // in a subfolder is ignored.
  for (const std::string& sub : subfolders) {
    (void)listFolder(sub, files, nullptr);  // an unreadable machine folder holds nothing to read
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string_view FieldValue(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return f.value;
  }
  // An absent field and an empty value both give an empty view.
  return {};
}

}  // namespace zorva::journal
