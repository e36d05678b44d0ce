// Process facts beyond the description line: what the process scan learns
// about one running process from its executable link, mappings,
// environment, standard descriptors and stat line, and the findings those
// facts give (a deleted or replaced executable, a program run from memory or
// from a temporary or hidden folder, a forced library, a deleted library
// still mapped, a shell or interpreter talking to the network, a name that
// mimics a kernel thread).
//
// `ReadProcessImage` is the thin reader over a /proc root (a fixture tree in
// tests); `JudgeProcess` is pure over what was read. Scores and thresholds
// are listed in the README ("Process and rootkit checks").
//
// Ownership: plain values; every file opened is closed before the reader
// returns. `NetTables` caches the socket tables of each network namespace
// met during one scan and belongs to one thread. Failures: a fact that
// cannot be read (the process ended, or belongs to another user and the
// scanner is not root) is left empty and gives no finding; nothing is
// returned as an error.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scanner/proctext.h"

namespace zorva::scanner {

// The network sockets of each network namespace, read on first use through
// a process of that namespace (/proc/PID/net/{tcp,tcp6,udp,udp6}).
class NetTables {
 public:
  explicit NetTables(std::string procRoot) : procRoot_(std::move(procRoot)) {}
  // The socket with `inode` as seen from process `pid`'s namespace.
  std::optional<NetSocket> Find(int32_t pid, uint64_t inode);

 private:
  std::string procRoot_;
  // By namespace link text ("net:[4026531840]").
  std::map<std::string, std::map<uint64_t, NetSocket>> byNamespace_;
};

// What was read about one process; empty members were not readable.
struct ProcessImage {
  int32_t pid = 0;
  std::string statusName;  // "Name:" of status
  std::string argv0;       // the first argument of the command line
  std::optional<StatFields> stat;
  // The executable link and the file it leads to (the running program,
  // also when deleted); none for a kernel thread or when unreadable.
  std::optional<ExeLink> exe;
  std::optional<struct stat> exeFile;
  // The file now at the executable's path, looked up through the process's
  // own root; `pathMissing` when nothing is there.
  std::optional<struct stat> pathFile;
  bool pathMissing = false;
  std::optional<std::string> ldPreload, ldLibraryPath;
  // Executable mappings of files that no longer exist, distinct paths.
  std::vector<std::string> deletedLibraries;
  // The network sockets among standard input, output and error.
  std::array<std::optional<NetSocket>, 3> stdioNet;
};

// Reads the facts of `pid` below `procRoot`. `nets` resolves socket
// descriptors of shells and interpreters only.
ProcessImage ReadProcessImage(int32_t pid, const std::string& procRoot, NetTables& nets);

// One finding about a process.
struct ProcessFinding {
  std::string check;    // short stable name, "deleted_executable", ...
  std::string reason;   // what was seen, the event's "desc"
  int32_t score = 0;
  std::string matched;  // the evidence, the event's "matched_strings"
  bool aboutExecutable = false;  // the executable's hashes belong in the event
  std::vector<std::pair<std::string, std::string>> fields;
};

// Scores of the process findings.
namespace process_scores {
inline constexpr int32_t kDeletedExecutable = 75;
inline constexpr int32_t kReplacedExecutable = 50;    // deleted, a new file at its path (an update)
inline constexpr int32_t kSwappedExecutable = 60;     // a different file at the path, not deleted
inline constexpr int32_t kMemoryExecutable = 80;
inline constexpr int32_t kTemporaryExecutable = 65;
inline constexpr int32_t kHiddenExecutable = 50;
inline constexpr int32_t kLdPreload = 70;
inline constexpr int32_t kLdLibraryPath = 40;
inline constexpr int32_t kLdLibraryPathOdd = 60;      // a temporary, hidden or relative entry
inline constexpr int32_t kDeletedLibrary = 50;
inline constexpr int32_t kDeletedOddLibrary = 70;     // in a temporary or hidden folder
inline constexpr int32_t kNetworkShell = 85;
inline constexpr int32_t kKernelThreadMimic = 80;
}  // namespace process_scores

// The findings of one process, in a fixed order.
std::vector<ProcessFinding> JudgeProcess(const ProcessImage& p);

// True for the base name of a command shell or script interpreter
// ("bash", "python3.11", "perl", "nc"): the programs a reverse shell runs.
bool IsShellOrInterpreter(std::string_view name);
// True when `name` reads like a kernel thread ("kworker/0:1", "ksoftirqd/2",
// "[kthreadd]").
bool LooksLikeKernelThread(std::string_view name);

}  // namespace zorva::scanner
