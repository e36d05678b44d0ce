// Resource control: the kernel memory statistics, the memory watch's history,
// the entry counters that pace the housekeeping step, and the CPU limiter
// that gates the file scan while the system's CPU usage is at or above a
// limit.
//
// The parsers take text and are pure. The memory history and entry counters
// belong to the main task. The CPU limiter runs its own measuring task for
// the rest of the process once started; `waitForCPU` may be called from any
// task; it reports through the sink it is given, which must then be safe for
// that task. Failures: an unreadable statistics file is returned as an error; the
// limiter never fails (a missing /proc/stat counts as idle).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "log/event.h"
#include "scanner/sink.h"

namespace zorva::scanner {

// Reads a whole file, then hands it line by line (without the line end) to
// `fn` until it answers false; lines over 4096 bytes come in pieces of at
// most 4096 bytes. Fails only when the file cannot be read.
Status readFile(const std::string& path, const std::function<bool(std::string_view line)>& fn);

// Wanted key -> value in bytes. Fills the keys present in the table from the
// text of a kernel memory statistics file (values in kB).
void parseMeminfo(std::string_view text, std::map<std::string, uint64_t>& table);

struct MemoryUsage {
  uint64_t total = 0;
  uint64_t available = 0;
};
// Total and available bytes from the statistics text; without MemAvailable,
// available = MemFree + Buffers + Cached.
MemoryUsage MemoryUsageFromText(std::string_view text);
// The same from "/proc/meminfo".
Result<MemoryUsage> GetMemoryUsage();

// The whole-run history of available memory (whole MiB), as its average.
class MemoryHistory {
 public:
  // Adds one sample; returns the average of all samples so far, rounded down.
  uint64_t Add(uint64_t mib);

 private:
  uint64_t sum_ = 0;
  uint64_t count_ = 0;
};
// The process-wide history used by the memory watch.
MemoryHistory& ProcessMemoryHistory();

// Counts the entries of one scan; true (and reset) when the count exceeds
// `filecycle`, i.e. every filecycle+1 entries (every entry when <= 0).
struct EntryCounter {
  int64_t count = 0;
  bool Tick(int64_t filecycle) {
    ++count;
    if (count > filecycle) {
      count = 0;
      return true;
    }
    return false;
  }
};

// Aggregate CPU time counters of the kernel ("cpu" line of /proc/stat).
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::optional<CpuTimes> ParseProcStat(std::string_view text);
// Busy share in percent between two readings (0 when no time passed).
double BusyPercent(const CpuTimes& prev, const CpuTimes& cur);

// The limiter's decision state, separated from its measuring task so that it
// can be driven directly.
class CpuGate {
 public:
  static constexpr size_t kWindow = 40;
  explicit CpuGate(double limit) : limit_(limit) {}
  // Records one measurement (the oldest of the 40 drops out).
  void AddSample(double percent);
  // Averages the window; closes the gate at or above the limit, opens it
  // (waking every waiter) below. Returns the average.
  double Decide();
  // Waits for the open gate; false when the time-out passed first.
  bool Wait(std::chrono::nanoseconds timeout);

 private:
  double limit_;
  double samples_[kWindow] = {};
  size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;  // open before the first decision
};

// Starts the process-wide limiter (limit in percent, 1..99; others do
// nothing): measures every 250 ms, decides every second. Call once.
void StartCPULimiter(int limit);
// Returns at once without a running limiter; otherwise waits for its signal
// or the time-out, reporting an Info event under `module` to `sink` on
// time-out.
void waitForCPU(log::Module module, std::chrono::nanoseconds timeout, EventSink& sink);

}  // namespace zorva::scanner
