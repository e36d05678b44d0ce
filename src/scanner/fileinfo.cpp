/*
 * Derives facts about a file for the scan: a type name from its first bytes via a magic table,
 * whether its path looks like a text log, its lower-case extension, whether it is a deep-dive
 * candidate, and its times and size from a stat through `StatPath`. Each function stands alone.
 */
#include "scanner/fileinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.h"
#include "scanner/walk.h"

namespace zorva::scanner {

using std::chrono::system_clock;

namespace {

// Only this many leading bytes are compared, so a magic key longer than 20 bytes can never match.
constexpr size_t kTypeBytes = 20;

system_clock::time_point fromTimespec(const timespec& ts) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::string getFileTypeFromMagic(const std::map<std::string, std::string>& magics, std::string_view header) {
  if (header.size() > kTypeBytes) header = header.substr(0, kTypeBytes);
  // Longest prefix first: a few map lookups instead of a pass over the table.
  std::string key;
  // With keys "AB" and "A" both in the table, a header starting "ABC" tries its 3-byte prefix,
  // then "AB", which wins. An empty header skips the loop and gives "UNKNOWN".
  for (size_t n = header.size(); n >= 1; --n) {
    key.assign(header.substr(0, n));
    auto it = magics.find(key);
    if (it != magics.end()) return it->second;
  }
  return "UNKNOWN";
}

bool isLogFile(const std::string& path, const std::string& /*ext*/, const std::string& /*type*/) {
  static const RE2::Options kOpts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  static const RE2 kLog(R"(\.log(\.[0-9]+)?$)", kOpts);
  // The usual text logs of syslog daemons, with their numbered and dated
  // (RHEL family) rotations; compressed rotations are not text. Also in a
  // host tree mounted below another folder (/mnt/image/var/log/secure).
  static const RE2 kSystemLog(
      R"((^|/)var/log/(syslog|messages|secure|cron|maillog|kern|auth|daemon|user)(\.[0-9]+|-[0-9]{8})?$)", kOpts);
  // `kLog` runs on the lower-cased path, so "App.LOG.3" matches; `kSystemLog` runs on the path as
  // given and is case-sensitive.
  return RE2::PartialMatch(text::ToLower(path), kLog) || RE2::PartialMatch(path, kSystemLog);
}

std::string FileExtension(std::string_view path) {
  // This scans back from the end and stops at the first '/', so "/a.b/c" gives "" and "x.TAR.GZ"
  // gives ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return text::ToLower(path.substr(i - 1));
  }
  return "";
}

bool isDeepDiveCandidate(const std::string& path, const std::string& type) {
  if (type == "MDMP") return true;
  std::string base = text::ToLower(BaseName(path));
  // The "mavo" exclusion comes after the MDMP check, so a "mavo" file of type MDMP is still a
  // candidate.
  if (text::HasPrefix(base, "mavo")) return false;
  for (const char* suffix : {".dmp", "domlog.nsf", "log.nsf", "inetlockout.nsf", ".trc"}) {
    if (text::HasSuffix(base, suffix)) return true;
  }
  return false;
}

Result<FileTimes> statTimes(const std::string& path) {
  struct stat st{};
  if (StatPath(path, st) != 0) return Status::Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  FileTimes t;
  // `created` holds `st_ctim`, the inode's status-change time.
  t.created = fromTimespec(st.st_ctim);
  t.modified = fromTimespec(st.st_mtim);
  t.accessed = fromTimespec(st.st_atim);
  return t;
}

int64_t getFileSize(const std::string& path) {
  struct stat st{};
  // A failed stat gives 0, the same as an empty file.
  if (StatPath(path, st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}
}  // namespace zorva::scanner
