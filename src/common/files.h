// File helpers shared by every subsystem.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace zorva {

// The permission text of a file mode: type and special-bit letters ("d"
// directory, "L" link, "D" device, "p" pipe, "S" socket, "u" set-uid, "g"
// set-gid, "c" character device, "t" sticky; "-" when none), then the nine
// rwx places: "-rw-r--r--", "drwxr-xr-x", "Dcrw-rw-rw-".
std::string PermissionText(mode_t mode);

// The names in directory `dir` (without "." and ".."), in the order the
// file system lists them. Error texts: "open <dir>: <reason>" (the kind is
// NotFound when the directory does not exist), "readdir <dir>: <reason>".
Result<std::vector<std::string>> ListDirectory(const std::string& dir);

// The target text of the symbolic link at `path` (also /proc's magic links,
// "socket:[123]", "/usr/bin/x (deleted)"); none when it is not a link or
// cannot be read.
std::optional<std::string> ReadLink(const std::string& path);

}  // namespace zorva
