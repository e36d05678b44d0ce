// The file scan pipeline: the per-entry step of the walk (`scanFile`, a
// method of `ZorvaCore`), the facts record of a reported file (`SampleInfo`)
// and the small file helpers it uses (typing by leading bytes, log-file
// names, file times).
//
// `scanFile` reads a file at most once: one descriptor is opened for typing
// and the same descriptor reads the content, which then feeds the three
// digests and every YARA rule set. Files ruled out by the cheap checks are
// never read. Entries that are not regular files are never opened.
// Runs on the main task only. Failures of single files end that file's scan
// (with a Debug event where the system defines one); nothing is returned.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "log/event.h"

namespace zorva::scanner {

// The facts of one reported file.
struct SampleInfo {
  std::string name;
  std::string ext;
  int32_t score = 0;
  int64_t size = 0;
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::string fileType;
  std::chrono::system_clock::time_point created{};
  std::chrono::system_clock::time_point modified{};
  std::chrono::system_clock::time_point accessed{};
  std::optional<std::string> firstbytes;  // the first 20 bytes, when there are 20
  std::string permissions;

  // The event fields of the reported file.
  log::Event getMap() const;
};

// Type name of the first magic in `magics` that is a prefix of `header`
// (only the first 20 bytes count), or "UNKNOWN".
std::string getFileTypeFromMagic(const std::map<std::string, std::string>& magics, std::string_view header);

// Log files by name: "\.log(\.[0-9]+)?$" on the lower-cased path, or
// "^/var/log/syslog(\.[0-9]+)?$".
bool isLogFile(const std::string& path, const std::string& ext, const std::string& type);

// The extension from the last dot of the base name, lower-cased, with the dot.
std::string FileExtension(std::string_view path);

// A dump file for the deep dive by name or type.
bool isDeepDiveCandidate(const std::string& path, const std::string& type);

// Status-change, modification and access time (following links).
struct FileTimes {
  std::chrono::system_clock::time_point created{}, modified{}, accessed{};
};
Result<FileTimes> statTimes(const std::string& path);

// Size of the file the path leads to (following links); 0 when unknown.
int64_t getFileSize(const std::string& path);

// The permission text of a file mode ("-rw-r--r--", "drwxr-xr-x", ...).
std::string PermissionText(mode_t mode);

// Lower-case hex MD5, SHA-1 and SHA-256 of a buffer, in one pass.
struct Digests {
  std::string md5, sha1, sha256;
};
Digests HashContent(std::string_view data);

}  // namespace zorva::scanner
