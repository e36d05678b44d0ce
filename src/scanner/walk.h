// The file system walk: scan path handling (NOWALK suffix, environment
// references), file-system classes by statfs type, and a depth-first walk in
// lexical byte order that never follows symbolic links.
//
// The walk keeps no list of the tree: one directory listing (its names) is
// read, the directory is closed, then its entries are visited, so no file
// descriptor stays open while descending and memory holds only the names of
// the directories on the current path. Errors never stop a walk; they are
// handed to the callback with the entry. Paths of any length are walked:
// a path too long for one system call is resolved relative to descriptors of
// its leading directories (`OpenPath`, `LstatPath`, `StatPath`), so every
// entry is reached and reported with its full path. Stateless, safe on any
// thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/paths.h"
#include <string_view>

#include "common/status.h"

namespace zorva::scanner {

// Answer of the per-entry callback: `SkipDir` for a directory prunes its
// subtree (ignored for other entries).
enum class WalkResult { Continue, SkipDir };

// Callback: the joined path, the entry's own information (lstat; zeroed when
// it could not be examined) and the error for the entry (ok when none).
using WalkFunc = std::function<WalkResult(const std::string& path, const struct stat& info, const Status& err)>;

// Visits `root` and then its tree depth-first, entries of a directory in
// lexical byte order of their names. A directory whose listing fails is
// visited a second time with the error.
void Walk(const std::string& root, const WalkFunc& fn);

// Visits the entries directly inside `dir` (sorted by name) with no error;
// an unreadable directory gives no entries.
void WalkFlat(const std::string& dir, const WalkFunc& fn);

// open(2), lstat(2) and stat(2) for paths of any length (a path longer than
// the kernel's limit is opened one chunk at a time). -1 with errno on
// failure; `OpenPath` returns the new descriptor.
int OpenPath(const std::string& path, int flags);
int LstatPath(const std::string& path, struct stat& info);
int StatPath(const std::string& path, struct stat& info);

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
