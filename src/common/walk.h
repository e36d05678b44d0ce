// A depth-first walk of a directory tree in lexical byte order that never
// follows symbolic links and steers by its callback's answer.
//
// The walk keeps no list of the tree: one directory listing (its names) is
// read, the directory is closed, then its entries are visited, so no file
// descriptor stays open while descending and memory holds only the names of
// the directories on the current path. A directory is visited before its
// listing is read, so an answer of `SkipDir` prunes it without opening it.
// Errors never end a walk by themselves; they are handed to the callback
// with the entry, whose answer decides. Paths of any length are walked: a
// path too long for one system call is resolved relative to descriptors of
// its leading directories (`OpenPath`, `LstatPath`, `StatPath`), so every
// entry is reached and reported with its full path. Stateless, safe on any
// thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/status.h"

namespace zorva::files {

// Answer of the per-entry callback: go on; for a directory, do not enter it
// (ignored for other entries and for a directory's error visit); or end the
// whole walk.
enum class WalkResult { Continue, SkipDir, Stop };

// Callback: the path (the root, or a directory's path and the entry's name
// joined with one "/"), the entry's own information (lstat; zeroed when it
// could not be examined) and the error for the entry (ok when none). Error
// texts: "lstat <path>: <reason>", "open <path>: <reason>", "readdirent
// <path>: <reason>".
using WalkFunc = std::function<WalkResult(const std::string& path, const struct stat& info, const Status& err)>;

// Visits `root` and then its tree depth-first, entries of a directory in
// lexical byte order of their names. A directory whose listing fails is
// visited a second time with the error (then the entries read before the
// failure, if any). False when the callback answered `Stop`.
bool Walk(const std::string& root, const WalkFunc& fn);

// How `WalkListed` words the reason in its error texts: the text of an
// errno value (strerror(3) when none is given).
using ReasonText = std::string (*)(int err);

// The same walk for callers that want each entry once: a directory's
// listing is read first, then the directory is visited, with the listing's
// error when it could not be read (its entries are then not visited, not
// even those read before a failure) and else with ok, before its entries.
// Error texts as above, their reason worded by `reason`. False when the
// callback answered `Stop`.
bool WalkListed(const std::string& root, const WalkFunc& fn, ReasonText reason = nullptr);

// Visits the entries directly inside `dir` (sorted by name) with no error;
// an unreadable directory gives no entries. False when the callback
// answered `Stop`.
bool WalkFlat(const std::string& dir, const WalkFunc& fn);

// open(2), lstat(2) and stat(2) for paths of any length (a path longer than
// the kernel's limit is opened one chunk at a time). -1 with errno on
// failure; `OpenPath` returns the new descriptor.
int OpenPath(const std::string& path, int flags);
int LstatPath(const std::string& path, struct stat& info);
int StatPath(const std::string& path, struct stat& info);

}  // namespace zorva::files
