// The file system walk of the scanner: scan path handling (NOWALK suffix,
// environment references), file-system classes by statfs type, and the
// depth-first walk of common/walk.h (lexical byte order, no symbolic link
// followed, pruned by the callback's answer). Stateless, safe on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "common/status.h"
#include "common/walk.h"

namespace zorva::scanner {

// The walk and the long-path calls (common/walk.h).
using ::zorva::files::LstatPath;
using ::zorva::files::OpenPath;
using ::zorva::files::StatPath;
using ::zorva::files::Walk;
using ::zorva::files::WalkFlat;
using ::zorva::files::WalkFunc;
using ::zorva::files::WalkResult;

// Lexical path helpers (common/paths.h).
using ::zorva::CleanPath;
using ::zorva::JoinPath;
// Last element of a path ("/" for the root, "." for "").
std::string BaseName(std::string_view p);
// All but the last element, cleaned ("." when there is none).
std::string DirName(std::string_view p);

enum class FsClass { Local, Remote, Pseudo };
// Class of a statfs type number.
FsClass FsClassOfType(uint32_t type);
// Class of the file system holding `path`; Local when it cannot be queried.
FsClass FsClassOf(const std::string& path);
// True for pseudo file systems, and for remote ones unless `alldrives`.
bool skipPath(const std::string& path, bool alldrives);

// A scan path after the NOWALK rule.
struct ScanPath {
  std::string path;
  bool recursive = true;
};
// Scanned without recursion when the last ":"-separated part is "NOWALK";
// every ":NOWALK" is removed.
ScanPath ParseScanPath(const std::string& raw);

// Rewrites %NAME% to ${NAME} and replaces $NAME / ${NAME} with the value of
// the environment variable (empty when unset). Paths containing "$Recycle"
// are returned unchanged.
std::string customExpandEnv(const std::string& path);

}  // namespace zorva::scanner
