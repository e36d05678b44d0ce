// Process lifecycle of the scanner: the run's logger reference, the one exit
// path (`Exit`), the interrupt watcher, the maximum-runtime watchdog, the
// single-instance lock, process priority and small helpers of the run.
//
// Thread safety: `Exit` may be called from the watcher threads while the main
// task reports; the logger serialises its writes and `Exit` runs once (a
// second caller waits for the first to end the process).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/status.h"
#include "common/unique_fd.h"
#include "log/logger.h"

namespace zorva::scanner {

// The logger every event of the run goes to. Starts as a console-only logger;
// `SetLogger` switches to the run's logger once (before watchers report).
log::Logger& CurrentLogger();
void SetLogger(std::unique_ptr<log::Logger> logger);

// Ends the process: Warning "Exiting ZORVA with error code %d" for a non-zero
// code, closes the logger (flush, seal with a key), writes the closing note
// (when announced) to standard output, then exits with `code`.
[[noreturn]] void Exit(int code);

// From now on `Exit` ends with the closing note: where the run's log and CSV
// files are, after the logger is closed. `sealed`: the files are sealed with
// a key at close (a file whose sealing failed keeps its plaintext name).
void AnnounceWrittenFilesAtExit(bool sealed);

// The closing note for the closed logger `l`: "Log file written: <path>"
// and "CSV file written: <path>" lines with absolute paths, "none (<path>
// left as it was)" for an earlier file that a run which ended before its
// files were started did not touch, "none" for a
// file that is off or could not be opened; with a time line (--timeline)
// also "Timeline file written: <path>".
std::string WrittenFilesNote(const log::Logger& l, bool sealed);

// Blocks SIGINT for every thread started afterwards and starts the watcher
// thread: the first signal reports Error "Received interrupt signal" and
// calls Exit(4). Call before any other thread is started.
void StartInterruptWatcher();

// Starts the watchdog: after `after` it reports Error "Maximum runtime has
// exceeded, killing ZorvaCore" with field max_runtime = `hours` and calls
// Exit(4). Nothing is started for hours <= 0.
void StartRuntimeWatchdog(int64_t hours, std::chrono::milliseconds after);

// The single-instance lock file, held while the object lives.
class InstanceLock {
 public:
  // Opens (creating, 0600, never following a symbolic link) `path` and takes
  // a non-blocking exclusive record lock over the whole file. Fails with kind
  // Busy when another process holds the lock, with kind Error when the file
  // cannot be created or locked ("open <path>: <reason>", "<reason>").
  static Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& path);

  // The same as an outcome code with the error text beside it.
  enum class Outcome { Locked, HeldByOther, CannotCreate };
  static std::unique_ptr<InstanceLock> Acquire(const std::string& path, Outcome& outcome, std::string& error);
  // Unlocks, closes and deletes the file; reports the first failure as
  // "failed to unlock the lock file: %v" and so on.
  Status Release();

 private:
  explicit InstanceLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Absolute form of the directory part of `argv0` (current directory for a
// bare name), without resolving links; empty when it cannot be built.
std::string getWorkingDir(const std::string& argv0);

// "%dm %.0fs": whole minutes and the remaining seconds rounded.
std::string getDuration(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end);

// Lowers the process niceness; error text on failure.
Status lowerPriority(int niceness);

// Starts a small run profile (CPU or memory) written to the current
// directory as "cpu.pprof" / "mem.pprof" by the returned object's destructor.
class Profile {
 public:
  enum class Kind { CPU, Memory };
  explicit Profile(Kind kind);
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

 private:
  Kind kind_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zorva::scanner
