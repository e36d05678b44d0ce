// The process scan. `scanProcesses` is a method of `ZorvaCore` (core.h); the
// autoruns scan lives in autoruns.h. This header holds
// the facts records and the readers of the kernel's process table, split into
// pure parsers over /proc text (tested with fixture text) and thin readers
// over a /proc root (a fixture tree in tests).
//
// Ownership: plain values; every file opened here is closed before the
// function returns. Thread safety: the parsers are pure; the readers only
// read the file system. Failures: `ListProcesses` returns an error when the
// process table cannot be listed; a fact of one process that cannot be read
// is "-" (the process may have ended in between); `ReadProcess` tells a
// process that is gone from one that cannot be opened.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "persist/enumerate.h"

namespace zorva::scanner {

// Text of a fact that cannot be read or is empty.
inline constexpr const char* kUnknownFact = "-";

// The facts of one running process.
struct ProcessFacts {
  int32_t pid = 0;
  std::string name = kUnknownFact;
  std::string cmd = kUnknownFact;
  std::string user = kUnknownFact;
};

// "PID = %d , NAME = %s , CMD = %s , USER = %s".
std::string ProcessDescription(const ProcessFacts& p);

// The "Name:" value of /proc/<pid>/status text (the kernel's escapes "\n"
// and "\\" undone), or none.
std::optional<std::string> ParseStatusName(std::string_view status);
// The real user id (first number of "Uid:") of /proc/<pid>/status text.
std::optional<uid_t> ParseStatusUid(std::string_view status);
// The command line of /proc/<pid>/cmdline bytes: the NUL-separated
// arguments joined by single blanks; empty for a kernel thread.
std::string JoinCmdline(std::string_view raw);
// The process name: the kernel keeps at most 15 bytes, so a name of that
// length is completed from the base name of the first argument when that
// starts with it.
std::string ProcessName(const std::string& statusName, std::string_view rawCmdline);
// Numeric entries of a /proc directory listing, ascending.
std::vector<int32_t> ParsePidEntries(const std::vector<std::string>& names);

// Identifiers of all running processes below `procRoot` ("/proc").
Result<std::vector<int32_t>> ListProcesses(const std::string& procRoot = "/proc");
// Name, command line and user of one process; facts that cannot be read stay
// "-". `gone` is set when the process ended before it could be opened;
// `openError` carries any other failure to open it.
struct ProcessRead {
  ProcessFacts facts;
  bool gone = false;
  Status openError;
};
ProcessRead ReadProcess(int32_t pid, const std::string& procRoot = "/proc");
// The user name of a user id from the user database; "-" when unknown.
std::string UserName(uid_t uid);

// One autostart entry of the platform's autostart enumeration (autoruns.h).
using AutostartEntry = persist::AutostartEntry;

}  // namespace zorva::scanner
