// Facts of a file that the file scan and the log scan both need: its type by
// leading bytes, whether its name makes it a log file or a dump, its
// extension, its times and size. Below both scans: it knows neither.
//
// The name tests are pure functions over the path text; `statTimes` and
// `getFileSize` ask the file system (following links, through the walk's
// long-path-safe `StatPath`). Everything here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/status.h"

namespace zorva::scanner {

// Type name of the first magic in `magics` that is a prefix of `header`
// (only the first 20 bytes count), or "UNKNOWN".
std::string getFileTypeFromMagic(const std::map<std::string, std::string>& magics, std::string_view header);

// Log files by name: "\.log(\.[0-9]+)?$" on the lower-cased path, or one of
// the usual text logs directly in a var/log folder (/var/log, or a host tree
// mounted elsewhere): syslog, messages, secure, cron, maillog, kern, auth,
// daemon, user, with an optional rotation suffix ".N" or "-YYYYMMDD". The
// log scan adds the paths of the Sigma log sources (`LogScanner::IsLogFile`).
bool isLogFile(const std::string& path, const std::string& ext, const std::string& type);

// The extension from the last dot of the base name, lower-cased, with the dot.
std::string FileExtension(std::string_view path);

// A dump file for the deep dive by name or type.
bool isDeepDiveCandidate(const std::string& path, const std::string& type);

// Status-change, modification and access time (following links).
struct FileTimes {
  std::chrono::system_clock::time_point created{}, modified{}, accessed{};
};
// The times of `path`; an error "stat <path>: <reason>" when it cannot be
// looked at.
Result<FileTimes> statTimes(const std::string& path);

// Size of the file the path leads to (following links); 0 when unknown.
int64_t getFileSize(const std::string& path);

}  // namespace zorva::scanner
