// The autostart enumeration of a Linux host: every place through which the
// host starts a program by itself (systemd, cron, at, SysV init, shell
// start-up files, the dynamic linker, SSH, udev and kernel modules, desktop
// autostart, PAM, message-of-the-day scripts, package-manager hooks), read
// below a root folder (`RootFs`), so that a mounted image is enumerated like
// the running host. The families, the files read and what each entry holds
// are listed in the README ("Autostart locations").
//
// Each entry names its family (`Type`), the file that holds it
// (`Location`), what names it there (`Entry`), the command as written
// (`LaunchString`), the program (`ImagePath`, `ImageName`) and its
// `Arguments`. Paths in entries are the running system's paths (with the
// root prefix). A command's program is resolved below the root through the
// entry's search path or the usual system folders; an interpreter stays the
// program and its script file becomes a second entry (command.h).
//
// Ownership: plain values. Thread safety: pure apart from reading through the
// `RootFs`. Failures: a location that does not exist is skipped silently; one
// that exists but cannot be read (no permission, too large, not a regular
// file) is named in `unreadable` and the enumeration goes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "persist/rootfs.h"

namespace zorva::persist {

// One autostart entry.
struct AutostartEntry {
  std::string Type, Location, ImagePath, ImageName, Arguments, MD5, SHA1, SHA256, Entry, LaunchString;

  // Members "type", "location", "image_path", "image_name", "arguments",
  // "md5", "sha1", "sha256", "entry", "launch_string".
  nlohmann::json ToJSON() const;
};

// An entry with what the enumeration learnt about it.
struct FoundEntry {
  AutostartEntry entry;
  // The program is named by an absolute path that does not exist below the
  // root (and the host does not ignore its failure).
  bool missing = false;
  // The image is itself a script that the host runs (a cron script, a shell
  // start-up file, an interpreter's script): its lines are commands too.
  bool script = false;
};

struct Enumeration {
  std::vector<FoundEntry> entries;
  // "<path>: <reason>" of each location that exists but could not be read.
  std::vector<std::string> unreadable;
};

struct EnumerateOptions {
  // Largest configuration file or script read. Default: 1 MiB.
  uint64_t maxFileSize = 1 << 20;
};

// Every family but at jobs, in a fixed order (families in the order listed
// above, files sorted within a folder).
Enumeration EnumerateAutostarts(const RootFs& root, const EnumerateOptions& options = {});
// The jobs waiting in the at spools of both families (Debian's
// /var/spool/cron/atjobs, RHEL's /var/spool/at).
Enumeration EnumerateAtJobs(const RootFs& root, const EnumerateOptions& options = {});

// True when `dir` (a folder below a root) looks like the root of a Linux
// system: it holds "etc" and "usr" or "var".
bool LooksLikeSystemRoot(const std::string& dir);

}  // namespace zorva::persist
