/*
 * Reads what one running process shows under a /proc root into a ProcessImage, then turns that
 * image into findings. ReadProcessImage fills the image step by step: the status name, stat and
 * first argument come first, then the executable link, mappings, environment and standard sockets.
 * Later steps depend on earlier ones, since the socket step needs the program name and the mapping
 * step needs the executable path. NetTables::Find caches socket tables by network namespace, so
 * processes sharing a namespace read them once. JudgeProcess runs four judges over the image, each
 * appending to one vector; a fact that could not be read is left empty and its judge stays silent.
 */
#include "scanner/procfacts.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "common/files.h"
#include "common/readfile.h"
#include "common/text.h"

namespace zorva::scanner {

namespace {

namespace ps = process_scores;

// Ceilings of the per-process reads: a process cannot make the scan hold
// more than this of its texts.
constexpr uint64_t kMapsLimit = 16 << 20;
constexpr uint64_t kEnvironLimit = 1 << 20;
constexpr uint64_t kSmallLimit = 1 << 20;

// Any read failure becomes nullopt, so callers treat an unreadable file as an absent fact, never
// as an error.
std::optional<std::string> readProc(const std::string& path, uint64_t limit) {
  auto r = files::ReadRegularFile(path, {limit, nullptr});
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// "/usr/bin/bash" gives "bash", a name without a slash comes back whole, and a trailing slash
// gives an empty name.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// exeFile is the file the link leads to, meaning the running program. pathFile is whatever sits at
// that path now. The judges compare the two.
void readExecutable(ProcessImage& p, const std::string& dir) {
  auto target = ReadLink(dir + "/exe");
  if (!target || target->empty()) return;
  p.exe = ParseExeLink(*target);
  struct stat st {};
  if (::stat((dir + "/exe").c_str(), &st) == 0) p.exeFile = st;
  // A memfd or a path that is not absolute has nothing on disk to look up.
  if (p.exe->memfd || p.exe->path.empty() || p.exe->path.front() != '/') return;
  // The path as the process sees it: through its own root, so that a
  // program in a container is compared with the container's file.
  const std::string now = dir + "/root" + p.exe->path;
  if (::stat(now.c_str(), &st) == 0) {
    // Only a missing file or folder sets pathMissing. Other errors, such as a denied lookup, leave
    // both members unset, so "unknown" stays distinct from "missing".
    p.pathFile = st;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    p.pathMissing = true;
  }
}

// Depends on readExecutable having run, so the program's own mapping can be excluded. The set
// keeps each path once, in first-seen order, even when a library is mapped in several segments.
void readMappings(ProcessImage& p, const std::string& dir) {
  auto maps = readProc(dir + "/maps", kMapsLimit);
  if (!maps) return;
  std::set<std::string> seen;
  for (const MapEntry& m : ParseMaps(*maps)) {
    if (!m.exec || !m.deleted || !m.FileBacked()) continue;
    if (p.exe && m.path == p.exe->path) continue;  // the program itself, judged on its own
    if (seen.insert(m.path).second) p.deletedLibraries.push_back(m.path);
  }
}

void readEnvironment(ProcessImage& p, const std::string& dir) {
  auto env = readProc(dir + "/environ", kEnvironLimit);
  if (!env) return;
  p.ldPreload = EnvironValue(*env, "LD_PRELOAD");
  p.ldLibraryPath = EnvironValue(*env, "LD_LIBRARY_PATH");
}

// A memfd path names no file, so the status name stands in for it.
std::string programName(const ProcessImage& p) {
  if (p.exe && !p.exe->memfd) return std::string(baseName(p.exe->path));
  return p.statusName;
}

// Socket tables are resolved only for shells and interpreters, matched by either name. Other
// processes never cause the net files to be read. A descriptor that is not a socket, or a socket
// missing from the tables, leaves its slot empty.
void readStandardSockets(ProcessImage& p, const std::string& dir, NetTables& nets) {
  if (!IsShellOrInterpreter(programName(p)) && !IsShellOrInterpreter(p.statusName)) return;
  for (int fd = 0; fd < 3; ++fd) {
    auto link = ReadLink(fmt::format("{}/fd/{}", dir, fd));
    if (!link) continue;
    if (auto inode = SocketInode(*link)) p.stdioNet[static_cast<size_t>(fd)] = nets.Find(p.pid, *inode);
  }
}

std::string endpoint(const std::string& address, uint16_t port) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                 : fmt::format("{}:{}", address, port);
}

// Walks the entries split on ':' and stops at the first odd one. "/usr/lib::/opt" is odd because
// of its empty middle entry, and so is "/usr/lib:" with its empty last entry.
bool oddLibraryPath(std::string_view value) {
  size_t pos = 0;
  for (;;) {
    const size_t end = value.find(':', pos);
    std::string_view entry = value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // An empty or relative entry searches the current folder.
    if (entry.empty() || entry.front() != '/' || PlaceOf(entry) != PathPlace::Ordinary) return true;
    if (end == std::string_view::npos) return false;
    pos = end + 1;
  }
}

void judgeExecutable(const ProcessImage& p, std::vector<ProcessFinding>& out) {
  if (!p.exe) return;
  const ExeLink& exe = *p.exe;
  if (exe.memfd) {
    out.push_back({"memory_executable", "Program runs from memory (memfd), not from a file", ps::kMemoryExecutable,
                   exe.path, true, {}});
    return;
  }
  // A deleted mark counts only when the file can't be stat'ed or has no links left. A marked file
  // that still has links is not taken as deleted.
  const bool deleted = exe.deletedMark && (!p.exeFile || p.exeFile->st_nlink == 0);
  // Deleted with a new file at the path gives the lower replaced score. Deleted with nothing there
  // gives the deleted score. Not deleted, but with a different device or inode at the path, gives
  // the swapped finding.
  if (deleted && p.pathFile) {
    out.push_back({"replaced_executable", "Executable deleted after start and replaced by a new file at its path",
                   ps::kReplacedExecutable, exe.path, true, {}});
  } else if (deleted) {
    out.push_back({"deleted_executable", "Executable deleted after start", ps::kDeletedExecutable, exe.path, true, {}});
  } else if (p.exeFile && p.pathFile &&
             (p.exeFile->st_dev != p.pathFile->st_dev || p.exeFile->st_ino != p.pathFile->st_ino)) {
    out.push_back({"swapped_executable", "The file at the executable's path is not the running program",
                   ps::kSwappedExecutable, exe.path, true, {}});
  }
  // The place check runs whatever the outcome above, so a deleted program in a temporary folder
  // gets two findings.
  switch (PlaceOf(exe.path)) {
    case PathPlace::Temporary:
      out.push_back({"temporary_executable", "Executable in a temporary folder", ps::kTemporaryExecutable, exe.path,
                     true, {}});
      break;
    case PathPlace::Hidden:
      out.push_back({"hidden_executable", "Executable in a hidden folder", ps::kHiddenExecutable, exe.path, true, {}});
      break;
    case PathPlace::Ordinary:
      break;
  }
}

void judgeLoader(const ProcessImage& p, std::vector<ProcessFinding>& out) {
  // A value of only spaces gives no finding.
  if (p.ldPreload && !text::TrimSpace(*p.ldPreload).empty()) {
    out.push_back({"ld_preload", "LD_PRELOAD forces libraries into the process", ps::kLdPreload, *p.ldPreload, false,
                   {}});
  }
  if (p.ldLibraryPath && !p.ldLibraryPath->empty()) {
    const bool odd = oddLibraryPath(*p.ldLibraryPath);
    out.push_back({"ld_library_path",
                   odd ? "LD_LIBRARY_PATH searches a temporary, hidden or relative folder first"
                       : "LD_LIBRARY_PATH changes where libraries are found",
                   odd ? ps::kLdLibraryPathOdd : ps::kLdLibraryPath, *p.ldLibraryPath, false, {}});
  }
  // One finding covers all deleted libraries. The higher score applies if any one of them lies in
  // a temporary or hidden folder. The evidence joins at most five paths, and the "libraries" field
  // carries the full count.
  if (!p.deletedLibraries.empty()) {
    const bool odd = std::any_of(p.deletedLibraries.begin(), p.deletedLibraries.end(),
                                 [](const std::string& l) { return PlaceOf(l) != PathPlace::Ordinary; });
    out.push_back({"deleted_library", "Mapped library no longer exists on disk",
                   odd ? ps::kDeletedOddLibrary : ps::kDeletedLibrary, text::JoinLimited(p.deletedLibraries, 5), false,
                   {{"libraries", std::to_string(p.deletedLibraries.size())}}});
  }
}

void judgeNetworkShell(const ProcessImage& p, std::vector<ProcessFinding>& out) {
  static constexpr const char* kStdNames[] = {"stdin", "stdout", "stderr"};
  std::vector<std::string> seen;
  for (size_t fd = 0; fd < p.stdioNet.size(); ++fd) {
    if (!p.stdioNet[fd]) continue;
    const NetSocket& s = *p.stdioNet[fd];
    seen.push_back(fmt::format("{}: {} {} -> {}", kStdNames[fd], s.proto, endpoint(s.localAddress, s.localPort),
                               endpoint(s.remoteAddress, s.remotePort)));
  }
  // Standard error alone on a socket is a logging habit, not a shell's
  // input or output.
  if (!p.stdioNet[0] && !p.stdioNet[1]) return;
  // The name is checked again here, so the judge holds for any image, not only one built by
  // ReadProcessImage.
  if (!IsShellOrInterpreter(programName(p)) && !IsShellOrInterpreter(p.statusName)) return;
  out.push_back({"network_shell", "Shell or interpreter with its standard input or output on a network socket",
                 ps::kNetworkShell, text::JoinLimited(seen, 3), false, {}});
}

void judgeKernelThreadMimic(const ProcessImage& p, std::vector<ProcessFinding>& out) {
  // Kernel threads have no program file; a task flagged as one is one.
  if (!p.exe || (p.stat && (p.stat->flags & kKernelThreadFlag) != 0)) return;
  // Any bracketed first argument of at least three characters, such as "[x]", counts even when it
  // is not a known thread name. argv0 is tried before the status name, so it becomes the evidence
  // when both match.
  const bool bracketed = p.argv0.size() >= 3 && p.argv0.front() == '[' && p.argv0.back() == ']';
  std::string shown;
  if (bracketed || LooksLikeKernelThread(p.argv0)) {
    shown = p.argv0;
  } else if (LooksLikeKernelThread(p.statusName)) {
    shown = p.statusName;
  } else {
    return;
  }
  out.push_back({"kernel_thread_mimic", "Process with a program file named like a kernel thread",
                 ps::kKernelThreadMimic, shown, true, {}});
}

}  // namespace

std::optional<NetSocket> NetTables::Find(int32_t pid, uint64_t inode) {
  const std::string dir = fmt::format("{}/{}", procRoot_, pid);
  // The key is the ns/net link text. When that link can't be read, "pid:N" keys the tables to this
  // process alone rather than mixing them with another namespace.
  std::string ns = ReadLink(dir + "/ns/net").value_or(fmt::format("pid:{}", pid));
  auto it = byNamespace_.find(ns);
  if (it == byNamespace_.end()) {
    std::map<uint64_t, NetSocket> table;
    for (const char* proto : {"tcp", "tcp6", "udp", "udp6"}) {
      auto text = readProc(fmt::format("{}/net/{}", dir, proto), kMapsLimit);
      if (!text) continue;
      for (NetSocket& s : ParseNetSockets(*text, proto)) {
        // Sockets with inode 0 are skipped. If an inode appears under two protocols, emplace keeps
        // the first one read.
        if (s.inode != 0) table.emplace(s.inode, std::move(s));
      }
    }
    // The entry is cached even when all four reads failed, so later lookups in that namespace
    // don't read again.
    it = byNamespace_.emplace(std::move(ns), std::move(table)).first;
  }
  auto found = it->second.find(inode);
  if (found == it->second.end()) return std::nullopt;
  return found->second;
}

ProcessImage ReadProcessImage(int32_t pid, const std::string& procRoot, NetTables& nets) {
  ProcessImage p;
  p.pid = pid;
  const std::string dir = fmt::format("{}/{}", procRoot, pid);
  if (auto status = readProc(dir + "/status", kSmallLimit)) {
    if (auto name = StatusField(*status, "Name")) p.statusName = std::string(*name);
  }
  if (auto stat = readProc(dir + "/stat", kSmallLimit)) p.stat = ParseStat(*stat);
  // Takes the text up to the first NUL. An empty cmdline gives an empty argv0, and text without a
  // NUL is taken whole.
  if (auto cmdline = readProc(dir + "/cmdline", kSmallLimit)) p.argv0 = cmdline->substr(0, cmdline->find('\0'));
  // Order matters: readMappings and readStandardSockets both read p.exe, and the socket step also
  // reads statusName.
  readExecutable(p, dir);
  readMappings(p, dir);
  readEnvironment(p, dir);
  readStandardSockets(p, dir, nets);
  return p;
}

std::vector<ProcessFinding> JudgeProcess(const ProcessImage& p) {
  std::vector<ProcessFinding> out;
  judgeExecutable(p, out);
  judgeLoader(p, out);
  judgeNetworkShell(p, out);
  judgeKernelThreadMimic(p, out);
  return out;
}

bool IsShellOrInterpreter(std::string_view name) {
  static const std::set<std::string, std::less<>> kNames = {
      "sh",   "bash", "dash",    "zsh",   "ksh",    "mksh",  "pdksh", "csh",    "tcsh",   "fish",
      "ash",  "busybox", "python", "perl", "ruby", "php",   "lua",   "luajit", "node",   "nodejs",
      "nc",   "ncat", "netcat",  "socat", "telnet", "tclsh", "wish",  "awk",    "gawk",   "mawk",
      "nawk", "irb",  "pwsh",    "rc",    "yash",   "expect"};
  // Strips the name to its base, then one leading '-', then trailing digits and dots, before a
  // lowercase lookup. "/usr/bin/python3.11" becomes "python", and "-bash" becomes "bash".
  name = baseName(name);
  if (!name.empty() && name.front() == '-') name.remove_prefix(1);  // a login shell
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.')) {
    name.remove_suffix(1);
  }
  return kNames.count(text::ToLower(name)) > 0;
}

bool LooksLikeKernelThread(std::string_view name) {
  // The prefixes need text after the slash: "kworker/0:1" matches but "kworker/" does not. Whole
  // names must match exactly, with case kept.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  static constexpr std::string_view kWithSlash[] = {"kworker/", "ksoftirqd/", "migration/", "watchdog/", "cpuhp/",
                                                    "irq/",     "jbd2/",      "xfsaild/",   "idle_inject/"};
  static constexpr std::string_view kWhole[] = {"kthreadd",  "kswapd0",   "kdevtmpfs", "kauditd",    "khungtaskd",
                                                "oom_reaper", "kcompactd0", "khugepaged", "ksmd",     "kintegrityd",
                                                "kblockd",   "writeback", "watchdogd", "kthrotld",   "rcu_sched",
                                                "rcu_preempt", "rcu_gp",  "rcu_par_gp", "netns",     "mm_percpu_wq"};
  for (std::string_view p : kWithSlash) {
    if (name.size() > p.size() && name.substr(0, p.size()) == p) return true;
  }
  for (std::string_view w : kWhole) {
    if (name == w) return true;
  }
  return false;
}

}  // namespace zorva::scanner
