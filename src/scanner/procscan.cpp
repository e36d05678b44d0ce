// The process scan over the kernel's process table and the autoruns scan.
#include "scanner/procscan.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/readfile.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "scanner/core.h"
#include "scanner/procfacts.h"
#include "scanner/procmem.h"
#include "scanner/rootkit.h"

namespace zorva::scanner {

namespace {


// Deleter for the unique_ptr in ListProcesses, so the directory stream is closed on the error
// return as well as on success.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The whole content of a small /proc file; none when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process; UniqueFd closes it whichever way the
  // function returns.
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::nullopt;
  std::string out;
  // A failed read drops the whole content rather than handing back a partial text.
  if (!files::ReadAll(f.get(), out).ok()) return std::nullopt;
  return out;
}

// The value of the "Key:" line of /proc status text, without the blanks
// around it.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key) {
  // Returns the first line whose name is exactly `key` followed directly by a colon, so "NameX:"
  // does not match "Name". The size test keeps the colon index in range. Only spaces and tabs are
  // trimmed, and the view points into `status`, which must outlive it.
  size_t pos = 0;
  while (pos < status.size()) {
    size_t eol = status.find('\n', pos);
    if (eol == std::string_view::npos) eol = status.size();
    std::string_view line = status.substr(pos, eol - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view v = line.substr(key.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

// An empty text becomes "-"; the empty command line of a kernel thread is shown as "-", for
// example.
std::string orUnknown(std::string s) { return s.empty() ? std::string(kUnknownFact) : s; }

}  // namespace

std::string ProcessDescription(const ProcessFacts& p) {
  // The fields go in as they are; non-ASCII bytes are not removed here.
  return fmt::format("PID = {} , NAME = {} , CMD = {} , USER = {}", p.pid, p.name, p.cmd, p.user);
}

std::optional<std::string> ParseStatusName(std::string_view status) {
  // Undoes the kernel's backslash escapes pair by pair: backslash followed by 'n' becomes a
  // newline, and two backslashes become one. A backslash followed by any other character, or a
  // backslash at the end, is kept and the next character is handled normally.
  auto v = statusField(status, "Name");
  if (!v) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < v->size(); ++i) {
    char c = (*v)[i];
    if (c == '\\' && i + 1 < v->size()) {
      char e = (*v)[i + 1];
      char r = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'f' ? '\f' : e == 'v' ? '\v'
               : e == '\\' ? '\\' : '\0';
      if (r != '\0') {
        out.push_back(r);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<uid_t> ParseStatusUid(std::string_view status) {
  auto v = statusField(status, "Uid");
  if (!v || v->empty()) return std::nullopt;
  // The Uid line holds the real, effective, saved and file-system ids, and only the first is
  // parsed: "1000\t1000\t1000\t1000" gives 1000. A value without a blank is taken whole. Trailing
  // characters or an overflow give none.
  size_t end = v->find_first_of(" \t");
  std::string_view first = v->substr(0, end);
  uid_t uid = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), uid);
  if (ec != std::errc() || p != first.data() + first.size()) return std::nullopt;
  return uid;
}

std::string JoinCmdline(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out(raw);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

std::string ProcessName(const std::string& statusName, std::string_view rawCmdline) {
  // A name shorter than 15 bytes cannot have been cut and is returned as is. Example: status name
  // "gnome-terminal-" (15 bytes) with first argument "/usr/bin/gnome-terminal-server" gives
  // "gnome-terminal-server". A base name that does not start with the status name, or is not
  // longer, keeps the status name.
  if (statusName.size() < 15) return statusName;
  std::string_view first = rawCmdline.substr(0, rawCmdline.find('\0'));
  if (first.empty()) return statusName;
  size_t slash = first.rfind('/');
  std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
  if (base.size() > statusName.size() && base.substr(0, statusName.size()) == statusName) return std::string(base);
  return statusName;
}

std::vector<int32_t> ParsePidEntries(const std::vector<std::string>& names) {
  std::vector<int32_t> out;
  for (const std::string& n : names) {
    // More than 10 digits cannot fit an int32_t; non-digits, overflow and pid 0 are dropped by the
    // checks below.
    if (n.empty() || n.size() > 10) continue;
    int32_t pid = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    if (ec == std::errc() && p == n.data() + n.size() && pid > 0) out.push_back(pid);
  }
  // Sorted so processes are visited in ascending pid order, whatever order readdir returns.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<int32_t>> ListProcesses(const std::string& procRoot) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(procRoot.c_str()));
  if (!dir) return Status::Error(fmt::format("open {}: {}", procRoot, std::strerror(errno)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. errno is cleared first so that after the
  // loop it is set only by a real error.
  errno = 0;
  while (struct dirent* e = ::readdir(dir.get())) {
    // Only the first character is tested here; ParsePidEntries does the full check.
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.emplace_back(e->d_name);
  }
  if (errno != 0) return Status::Error(fmt::format("readdir {}: {}", procRoot, std::strerror(errno)));
  return ParsePidEntries(names);
}

std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The buffer size comes from sysconf, or is 16 KiB when the system gives no hint.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // On ERANGE the buffer doubles and the lookup repeats, up to 1 MiB. Past that an ERANGE falls
    // through and gives "-".
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Any other error, or a uid with no entry, gives "-".
    if (rc != 0 || found == nullptr || pw.pw_name == nullptr) return kUnknownFact;
    return orUnknown(pw.pw_name);
  }
}

ProcessRead ReadProcess(int32_t pid, const std::string& procRoot) {
  ProcessRead out;
  out.facts.pid = pid;
  const std::string dir = fmt::format("{}/{}", procRoot, pid);
  struct stat st {};
  // The process directory is checked first. ENOENT or ESRCH means the process ended after the
  // listing (gone); any other errno is an open error. In both cases every fact stays "-".
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ESRCH) {
      out.gone = true;
    } else {
      out.openError = Status::Error(fmt::format("stat {}: {}", dir, std::strerror(errno)));
    }
    return out;
  }
  // status and cmdline are read independently, so a missing file leaves only its own facts at "-".
  // The raw command line is read first because ProcessName needs it to complete a cut name.
  std::optional<std::string> status = readSmallFile(dir + "/status");
  std::optional<std::string> cmdline = readSmallFile(dir + "/cmdline");
  const std::string_view raw = cmdline ? std::string_view(*cmdline) : std::string_view();
  if (status) {
    if (auto name = ParseStatusName(*status)) out.facts.name = orUnknown(ProcessName(*name, raw));
    // The user stays "-" when the Uid line is missing or malformed.
    if (auto uid = ParseStatusUid(*status)) out.facts.user = UserName(*uid);
  }
  if (cmdline) out.facts.cmd = orUnknown(JoinCmdline(raw));
  return out;
}

// ---------------------------------------------------------------------------
// The modules

namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  // A plain substring test: `s` matches when any part occurs anywhere in it.
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return s.find(p) != s.npos; });
}

}  // namespace

namespace {

constexpr log::Module kProcessModule = log::Module::ProcessCheck;
constexpr const char* kProcRoot = "/proc";

// What the process scan keeps from one process to the next: the socket
// tables of the namespaces met and the program files already scanned.
struct ProcessPass {
  NetTables nets{kProcRoot};
  // Keyed by device and inode, so a program run by many processes, or reached by different paths,
  // is scanned once per pass.
  std::set<std::pair<dev_t, ino_t>> scannedPrograms;
  // With --procmem: the memory scan of every process but the scanner's.
  std::unique_ptr<MemoryScanner> memory;
};

// The digests of a running program's file, read through its /proc link
// (up to the content-scan size limit); empty when it cannot be read.
Digests programDigests(const ZorvaCore& core, int32_t pid) {
  // A negative maxSize is clamped to 0 before the unsigned cast, so it cannot wrap into a huge
  // limit.
  const auto limit = static_cast<uint64_t>(std::max<int64_t>(core.settings.maxSize, 0));
  auto content = files::ReadRegularFile(fmt::format("{}/{}/exe", kProcRoot, pid), {limit, nullptr});
  if (!content.ok()) return {};
  // On failure a default Digests with an empty md5 is returned; reportProcessFacts tests md5 for
  // that.
  return HashContent(content.value());
}

// The facts beyond the description line, each finding its own event.
void reportProcessFacts(ZorvaCore& core, EventSink& sink, const ProcessFacts& p, const ProcessImage& image) {
  // Digests are computed lazily, at most once per process and only when some finding is about the
  // executable; later such findings reuse them.
  std::optional<Digests> digests;
  for (const ProcessFinding& f : JudgeProcess(image)) {
    log::Event extra;
    extra["desc"] = f.reason;
    extra["check"] = f.check;
    extra["pid"] = static_cast<int64_t>(p.pid);
    extra["name"] = p.name;
    // The command line and exe path are stripped of non-ASCII bytes here, while name and user pass
    // as read.
    extra["cmd"] = text::RemoveNonASCII(p.cmd);
    extra["user"] = p.user;
    if (image.exe) extra["exe"] = text::RemoveNonASCII(image.exe->path);
    // A finding's own fields are copied last, so they override any common key of the same name.
    for (const auto& [k, v] : f.fields) extra[k] = v;
    if (f.aboutExecutable) {
      if (!digests) digests = programDigests(core, p.pid);
      if (!digests->md5.empty()) {
        extra["md5"] = digests->md5;
        extra["sha1"] = digests->sha1;
        extra["sha256"] = digests->sha256;
      }
    }
    ReportMatch(sink, kProcessModule, f.matched, p.name, "process", extra, f.score, "", "");
  }
}

// The program file of a process through the file scan, once per file.
void scanProgramFile(ZorvaCore& core, const ProcessImage& image, ProcessPass& pass) {
  // Only a regular file with a known path and stat is scanned; a process whose exe could not be
  // resolved is skipped.
  if (!image.exe || !image.exeFile || !S_ISREG(image.exeFile->st_mode)) return;
  if (!pass.scannedPrograms.emplace(image.exeFile->st_dev, image.exeFile->st_ino).second) return;
  // The shown path is the link target, while the content is read through /proc/PID/exe.
  core.fileScanner().ScanProgramFile(image.exe->path, fmt::format("{}/{}/exe", kProcRoot, image.pid), *image.exeFile);
}

// One process of the process scan: its facts as an Info event, then its
// description through the string check, then (unless excluded) the facts
// beyond the line and its program file.
void checkProcess(ZorvaCore& core, EventSink& sink, int32_t pid, ProcessPass& pass) {
  // Reads with the default "/proc" root.
  ProcessRead read = ReadProcess(pid);
  // A process that ended after the listing has nothing left to check.
  if (read.gone) return;
  // An open error is logged, but the check goes on with the "-" facts.
  if (!read.openError.ok()) {
    log::Event ev = log::MakeEvent(log::Level::Error, kProcessModule, "Error while getting process info");
    ev["pid"] = static_cast<int64_t>(pid);
    sink.Emit(std::move(ev));
  }
  const ProcessFacts& p = read.facts;
  const std::string description = ProcessDescription(p);

  log::Event info = log::MakeEvent(log::Level::Info, kProcessModule, "Checking process");
  info["pid"] = static_cast<int64_t>(p.pid);
  info["name"] = p.name;
  info["cmd"] = p.cmd;
  info["user"] = p.user;
  sink.Emit(std::move(info));

  // A finding is named by its own kind ("Suspicious keyword found").
  LineSource src;
  src.module = kProcessModule;
  src.kind.clear();
  src.object = p.name;
  // The command line is stripped of non-ASCII bytes for findings, while the Info event above
  // carries it as read.
  src.extra = {{"pid", static_cast<int64_t>(p.pid)},
               {"name", p.name},
               {"cmd", text::RemoveNonASCII(p.cmd)},
               {"user", p.user}};
  // The description line is checked against the process-selected YARA set only, and with no Sigma
  // rules.
  src.yaraSets = {kYaraSelectKey};
  src.sigma = false;
  src.lineAsElement = false;
  ReportLineFindings(sink, src, description, core.lineChecker().CheckLine(src, description));

  // Exclusion comes after the line check, so an excluded process still gets its Info event and
  // line findings but skips the image facts, program file and memory scan. The fixed names are
  // matched as substrings of the process name.
  const bool excluded = core.rules.CheckProcessSkip(p.cmd) || core.rules.CheckProcessSkip(p.name) ||
                        containsAny(p.name, {"zorva", "gocode", "strace"});
  if (excluded) {
    if (sink.Debug()) {
      sink.Emit(log::MakeEvent(log::Level::Debug, kProcessModule,
                               fmt::format("Skipping intense process check due to fixed exclusion {}", description)));
    }
    return;
  }
  const ProcessImage image = ReadProcessImage(pid, kProcRoot, pass.nets);
  reportProcessFacts(core, sink, p, image);
  scanProgramFile(core, image, pass);
  // The memory scan runs only when the pass holds a MemoryScanner, which scanProcesses creates
  // only when procmem is active.
  if (pass.memory) ReportMemoryHits(sink, {p.pid, p.name, p.cmd, p.user}, pass.memory->Scan(pid, kProcRoot, sink));
}

}  // namespace

void ZorvaCore::scanProcesses(bool) {
  Log().PrintSeperator("Process Scan");
  std::vector<int32_t> pids;
  // A failed listing is reported, and the loop then runs over no pids.
  if (auto listed = ListProcesses(); listed.ok()) {
    pids = std::move(listed).value();
  } else {
    sink->Emit(log::MakeEvent(log::Level::Error, kProcessModule, "Error while getting a list of all running processes"));
  }
  // The scanner's own pid is skipped, because its memory holds every loaded signature and would
  // match them.
  const int32_t self = static_cast<int32_t>(::getpid());
  ProcessPass pass;
  // When procmem is asked for but not active, an Info event says so and no MemoryScanner is
  // created.
  if (settings.procmemActive()) {
    pass.memory = std::make_unique<MemoryScanner>(rules);
  } else if (settings.procmem) {
    sink->Emit(log::MakeEvent(log::Level::Info, kProcessModule, "Process memory scan skipped in soft mode"));
  }
  for (int32_t pid : pids) {
    if (pid != self) checkProcess(*this, *sink, pid, pass);
    // The counter ticks once for each listed pid, the scanner's own included; when it reports a
    // due tick, the cyclic tasks run between two processes.
    if (processCounter.Tick(settings.filecycle)) runCyclicTasks();
  }
}

void ZorvaCore::scanRootkit() {
  constexpr log::Module kModule = log::Module::Rootkit;
  Log().PrintSeperator("Rootkit Scan");
  const SignalProbe probe;
  // The checks run against the root file system with a live signal probe. Each report gives one
  // Info event with its summary and fields, then one match per finding.
  for (const CheckReport& r : RunRootkitChecks(HostPaths::Under("/"), probe)) {
    log::Event info = log::MakeEvent(log::Level::Info, kModule, r.summary);
    for (const auto& [k, v] : r.fields) info[k] = v;
    sink->Emit(std::move(info));
    for (const RootkitFinding& f : r.findings) {
      log::Event extra;
      extra["desc"] = f.reason;
      extra["check"] = f.check;
      // Finding fields are stripped of non-ASCII bytes, while desc and check are not.
      for (const auto& [k, v] : f.fields) extra[k] = text::RemoveNonASCII(v);
      ReportMatch(*sink, kModule, f.matched, f.object, f.kind, extra, f.score, "", "");
    }
  }
}

}  // namespace zorva::scanner
