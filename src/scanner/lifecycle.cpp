#include "scanner/lifecycle.h"

#include "scanner/tally.h"


#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace zorva::scanner {

namespace {

std::mutex gLoggerMu;
std::unique_ptr<log::Logger> gLogger;
// Loggers replaced by SetLogger stay alive: a watcher may still hold a reference.
std::vector<std::unique_ptr<log::Logger>> gRetired;

// What `Exit` writes after closing the logger: nothing, or the note of
// written files (plain or sealed).
enum class ClosingNote { None, Written, WrittenSealed };
std::atomic<ClosingNote> gClosingNote{ClosingNote::None};

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

log::Logger& CurrentLogger() {
  std::lock_guard<std::mutex> lock(gLoggerMu);
  if (!gLogger) gLogger = std::make_unique<log::Logger>();
  return *gLogger;
}

void SetLogger(std::unique_ptr<log::Logger> logger) {
  std::lock_guard<std::mutex> lock(gLoggerMu);
  if (gLogger) gRetired.push_back(std::move(gLogger));
  gLogger = std::move(logger);
}

void AnnounceWrittenFilesAtExit(bool sealed) {
  gClosingNote = sealed ? ClosingNote::WrittenSealed : ClosingNote::Written;
}

namespace {

// The absolute form of `path`, or `path` when it cannot be built.
std::string absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The absolute path of one output file after the logger is closed, or
// "none". A sealed file keeps its plaintext ".raw" name when sealing failed.
// A run that ended before its files were started names the earlier file it
// left alone.
std::string writtenPath(const std::string& path, bool off, const std::string& error, bool sealed, bool unchanged) {
  if (off || !error.empty()) return "none";
  std::string shown = path;
  struct stat st {};
  if (sealed && (unchanged || ::stat(path.c_str(), &st) != 0)) shown = path.substr(0, path.size() - 4);
  if (unchanged) return fmt::format("none ({} left as it was)", absolute(shown));
  return absolute(shown);
}

}  // namespace

std::string WrittenFilesNote(const log::Logger& l, bool sealed) {
  std::string note =
      fmt::format("Log file written: {}\nCSV file written: {}\n",
                  writtenPath(l.logFile(), l.noLog(), l.logFileError(), sealed, l.logLeftUnchanged()),
                  writtenPath(l.csvFile(), l.noCsv(), l.csvFileError(), sealed, l.csvLeftUnchanged()));
  // A time line only when one was asked for; one removed unstarted is none.
  if (!l.timelineFile().empty()) {
    note += fmt::format("Timeline file written: {}\n", writtenPath(l.timelineFile(), l.timelineDiscarded(),
                                                                   l.timelineFileError(), sealed, false));
  }
  return note;
}

void Exit(int code) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    // Another task is already ending the process; wait for it.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  log::Logger& l = CurrentLogger();
  if (code != 0) {
    l.LogN(log::MakeEvent(log::Level::Warning, log::Module::Init, fmt::format("Exiting ZORVA with error code {}", code)));
  }
  l.Close();
  if (const ClosingNote note = gClosingNote; note != ClosingNote::None) {
    const std::string text = WrittenFilesNote(l, note == ClosingNote::WrittenSealed);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(nullptr);
  // _Exit: other tasks may still be running; static destructors must not race them.
  std::_Exit(code);
}

void StartInterruptWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set]() {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // What was done so far, then the interrupt.
    if (CurrentTally().EndScan()) ReportScanSummary(CurrentLogger(), CurrentTally());
    CurrentLogger().LogN(log::MakeEvent(log::Level::Error, log::Module::Init, "Received interrupt signal"));
    Exit(4);
  }).detach();
}

void StartRuntimeWatchdog(int64_t hours, std::chrono::milliseconds after) {
  if (hours <= 0) return;
  std::thread([hours, after]() {
    std::this_thread::sleep_for(after);
    auto ev = log::MakeEvent(log::Level::Error, log::Module::Init, "Maximum runtime has exceeded, killing ZorvaCore");
    ev["max_runtime"] = hours;
    CurrentLogger().LogN(std::move(ev));
    Exit(4);
  }).detach();
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& path) {
  // /var/lock is world-writable: never follow a link planted under our name.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Status::Error(fmt::format("open {}: {}", path, errnoText(errno)));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (::fcntl(fd.get(), F_SETLK, &fl) != 0) {
    int e = errno;
    if (e == EACCES || e == EAGAIN) return Status::Busy(errnoText(e));
    return Status::Error(errnoText(e));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd), path));
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::string& path, Outcome& outcome, std::string& error) {
  auto lock = Acquire(path);
  if (lock.ok()) {
    outcome = Outcome::Locked;
    return std::move(lock).value();
  }
  outcome = lock.status().IsBusy() ? Outcome::HeldByOther : Outcome::CannotCreate;
  error = lock.error();
  return nullptr;
}

Status InstanceLock::Release() {
  if (!fd_) return Status::Ok();
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  Status result;
  if (::fcntl(fd_.get(), F_SETLK, &fl) != 0) result = Status::Error(fmt::format("failed to unlock the lock file: {}", errnoText(errno)));
  if (::close(fd_.Release()) != 0 && result.ok())
    result = Status::Error(fmt::format("failed to close the lock file: {}", errnoText(errno)));
  if (::unlink(path_.c_str()) != 0 && result.ok())
    result = Status::Error(fmt::format("failed to remove the lock file: {}", errnoText(errno)));
  return result;
}

std::string getWorkingDir(const std::string& argv0) {
  namespace fs = std::filesystem;
  auto slash = argv0.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : argv0.substr(0, slash));
  std::error_code ec;
  fs::path abs = fs::path(dir).is_absolute() ? fs::path(dir) : fs::current_path(ec) / dir;
  if (ec) {
    CurrentLogger().LogN(log::MakeEvent(log::Level::Error, log::Module::Util,
                                        "Error while evaluating the current working directory"));
    return "";
  }
  std::string out = abs.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string getDuration(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end) {
  double d = std::chrono::duration<double>(end - start).count();
  auto minutes = static_cast<int64_t>(d / 60);
  double seconds = std::fmod(d, 60.0);
  return fmt::format("{}m {:.0f}s", minutes, seconds);
}

Status lowerPriority(int niceness) {
  if (::setpriority(PRIO_PROCESS, 0, niceness) != 0) return Status::Error(errnoText(errno));
  return Status::Ok();
}

Profile::Profile(Kind kind) : kind_(kind), start_(std::chrono::steady_clock::now()) {}

Profile::~Profile() {
  // A small text profile: enough to compare runs, no external tooling needed.
  const char* name = kind_ == Kind::CPU ? "cpu.pprof" : "mem.pprof";
  std::FILE* f = std::fopen(name, "w");
  if (!f) return;
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (kind_ == Kind::CPU) {
    std::fprintf(f, "wall_seconds %.3f\nuser_seconds %ld.%06ld\nsystem_seconds %ld.%06ld\n", wall,
                 static_cast<long>(ru.ru_utime.tv_sec), static_cast<long>(ru.ru_utime.tv_usec),
                 static_cast<long>(ru.ru_stime.tv_sec), static_cast<long>(ru.ru_stime.tv_usec));
    std::fprintf(f, "voluntary_switches %ld\ninvoluntary_switches %ld\n", ru.ru_nvcsw, ru.ru_nivcsw);
  } else {
    struct mallinfo2 mi = ::mallinfo2();
    std::fprintf(f, "max_rss_kib %ld\nheap_arena_bytes %zu\nheap_in_use_bytes %zu\nheap_free_bytes %zu\nmmap_bytes %zu\n",
                 ru.ru_maxrss, mi.arena, mi.uordblks, mi.fordblks, mi.hblkhd);
  }
  std::fclose(f);
}

}  // namespace zorva::scanner
