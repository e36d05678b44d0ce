/*
 * Reads kernel statistics files and turns them into the memory and CPU figures that pace the scan.
 * Meminfo text is split by forEachLine, the keys seeded by wantedMeminfoKeys are filled in place,
 * and usageFromTable derives total and available bytes. resourceCheck averages available MiB over
 * the whole run through the process-wide history and ends the process with code 6 when that
 * average drops below settings.minmem. The CPU limiter's detached thread reads /proc/stat every
 * 250 ms and feeds the busy share into one CpuGate, deciding every fourth tick. waitForCPU blocks
 * callers on that gate through the atomic pointer that StartCPULimiter sets once.
 */
#include "scanner/rescontrol.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/memory.h"
#include "common/readfile.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "scanner/core.h"
#include "scanner/exit.h"

namespace zorva::scanner {
namespace {

// Marks a key that was never seen. Only MemAvailable is seeded with it, so usageFromTable can tell
// a missing line from a real zero.
constexpr uint64_t kNotPresent = std::numeric_limits<uint64_t>::max();

// `out` is cleared first, so it is empty after a failed open. errno is formatted straight after
// the failing call, before anything else can change it.
Status slurp(const std::string& path, std::string& out) {
  out.clear();
  const UniqueFd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  const files::ReadAllOutcome read = files::ReadAll(f.get(), out);
  if (!read.ok()) return Status::Error(fmt::format("read {}: {}", path, std::strerror(read.err)));
  return Status::Ok();
}

// Splits on '\n' and drops one trailing '\r'. An empty line still gets one call with an empty
// view. A trailing newline adds no extra call, because the loop stops once i reaches the size. A
// 9000-byte line arrives as pieces of 4096, 4096 and 808 bytes. Returns false as soon as fn does,
// true after the last line.
bool forEachLine(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  constexpr size_t kMaxPiece = 4096;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    i = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) {
      if (!fn(line)) return false;
      continue;
    }
    for (size_t k = 0; k < line.size(); k += kMaxPiece) {
      if (!fn(line.substr(k, kMaxPiece))) return false;
    }
  }
  return true;
}

// Handles lines such as "MemTotal:   16384 kB". The value is the first word after the colon, and
// "kB" is ignored; that line stores 16777216. A line is skipped, keeping the seeded value, when
// its key was not seeded, when the value is missing or not wholly digits, or when the byte count
// would not fit.
void parseMeminfoLine(std::string_view line, std::map<std::string, uint64_t>& table) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  auto it = table.find(std::string(line.substr(0, colon)));
  if (it == table.end()) return;
  std::string_view rest = line.substr(colon + 1);
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return;
  rest = rest.substr(b);
  std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || p != word.data() + word.size()) return;
  // Rejects values whose multiplication by 1024 would overflow 64 bits.
  if (v > std::numeric_limits<uint64_t>::max() / 1024) return;
  it->second = v * 1024;
}

std::map<std::string, uint64_t> wantedMeminfoKeys() {
  return {{"MemTotal", 0}, {"MemFree", 0}, {"MemAvailable", kNotPresent}, {"Buffers", 0}, {"Cached", 0}};
}

// at() throws for an absent key; all five are always seeded by wantedMeminfoKeys. Example of the
// fallback: MemFree 100, Buffers 20 and Cached 300 (bytes) give an available value of 420.
MemoryUsage usageFromTable(const std::map<std::string, uint64_t>& t) {
  MemoryUsage u;
  u.total = t.at("MemTotal");
  uint64_t avail = t.at("MemAvailable");
  u.available = avail != kNotPresent ? avail : t.at("MemFree") + t.at("Buffers") + t.at("Cached");
  return u;
}

}  // namespace

// Returns Ok even when fn stopped early. Only a failure to open or read the file is reported.
Status readFile(const std::string& path, const std::function<bool(std::string_view line)>& fn) {
  std::string text;
  Status st = slurp(path, text);
  if (!st.ok()) return st;
  forEachLine(text, fn);
  return Status::Ok();
}

void parseMeminfo(std::string_view text, std::map<std::string, uint64_t>& table) {
  forEachLine(text, [&](std::string_view line) {
    parseMeminfoLine(line, table);
    return true;
  });
}

MemoryUsage MemoryUsageFromText(std::string_view text) {
  auto t = wantedMeminfoKeys();
  parseMeminfo(text, t);
  return usageFromTable(t);
}

// Uses the same line splitting and per-line parser as MemoryUsageFromText, but reads straight from
// the file.
Result<MemoryUsage> GetMemoryUsage() {
  auto t = wantedMeminfoKeys();
  Status st = readFile("/proc/meminfo", [&](std::string_view line) {
    parseMeminfoLine(line, t);
    return true;
  });
  if (!st.ok()) return st;
  return usageFromTable(t);
}

// Cumulative mean with integer division: samples 100 and 101 give 201 / 2 = 100.
uint64_t MemoryHistory::Add(uint64_t mib) {
  sum_ += mib;
  ++count_;
  return sum_ / count_;
}

// A function-local static, built on first use and shared by every caller.
MemoryHistory& ProcessMemoryHistory() {
  static MemoryHistory h;
  return h;
}

// Free memory is released before the check, so the reading is taken after the release.
void ZorvaCore::runCyclicTasks() {
  common::ReleaseFreeMemory();
  resourceCheck();
}

void ZorvaCore::resourceCheck() {
  // memoryWatchOff is set after the first failed read. The error is reported once, and the watch
  // stays off for the rest of the run.
  if (settings.norescontrol || memoryWatchOff) return;
  auto mem = GetMemoryUsage();
  if (!mem.ok()) {
    log::Event ev = log::MakeEvent(log::Level::Error, log::Module::Rescontrol,
                                   "could not get available physical memory, disabling rescontrol");
    ev["error"] = log::ErrorValue{mem.error()};
    sink->Emit(std::move(ev));
    memoryWatchOff = true;
    return;
  }
  const MemoryUsage& u = mem.value();
  if (sink->Debug()) {
    log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Rescontrol, "memory resources");
    ev["free"] = fmt::format("{} bytes", u.available);
    ev["total"] = fmt::format("{} bytes", u.total);
    // The unsigned difference is cast to int64_t, so an available value above the total prints as
    // a negative number.
    ev["used"] = fmt::format("{} bytes", static_cast<int64_t>(u.total - u.available));
    sink->Emit(std::move(ev));
  }
  // >> 20 turns bytes into whole MiB, rounded down; 1610612736 bytes give 1536. The limit is
  // checked against the run's average, not the latest reading.
  uint64_t average = ProcessMemoryHistory().Add(u.available >> 20);
  if (average < settings.minmem) {
    sink->Emit(log::MakeEvent(log::Level::Warning, log::Module::Rescontrol,
                              fmt::format("Available physical memory dropped below {} MB", settings.minmem)));
    sink->Emit(log::MakeEvent(log::Level::Warning, log::Module::Rescontrol,
                              "Stopping ZORVA scan in order to avoid a memory outage (use --norescontrol to avoid this)"));
    // A set `exit` callback takes precedence over the global Exit. Both get code 6.
    if (exit) {
      exit(6);
    } else {
      Exit(6);
    }
  }
}

// ---- CPU limiter ----

std::optional<CpuTimes> ParseProcStat(std::string_view text) {
  // Only the first line starting with "cpu " is parsed; the space excludes the "cpu0" lines.
  // Numbers are read until the first non-number. The first eight go into the total, and all of
  // them except idle (3) and iowait (4) go into busy: "cpu 10 0 5 80 5 0 0 0" gives total 100 and
  // busy 15. With fewer than four numbers the result stays empty. The callback returns false after
  // that line, either way.
  std::optional<CpuTimes> out;
  forEachLine(text, [&](std::string_view line) {
    if (line.size() < 4 || line.substr(0, 4) != "cpu ") return true;
    CpuTimes t;
    std::string_view rest = line.substr(4);
    int field = 0;
    while (!rest.empty()) {
      size_t b = rest.find_first_not_of(' ');
      if (b == std::string_view::npos) break;
      rest = rest.substr(b);
      size_t e = rest.find(' ');
      std::string_view w = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
      if (ec != std::errc()) break;
      // user nice system idle iowait irq softirq steal; guest times are
      // already contained in user/nice and are not counted twice.
      if (field < 8) {
        t.total += v;
        if (field != 3 && field != 4) t.busy += v;
      }
      ++field;
    }
    if (field >= 4) out = t;
    return false;
  });
  return out;
}

// Gives 0 when the total did not grow or busy went backwards, which avoids a division by zero or a
// negative share. The result is clamped to 100. Example: busy 15→40 and total 100→200 give 25.
double BusyPercent(const CpuTimes& prev, const CpuTimes& cur) {
  if (cur.total <= prev.total || cur.busy < prev.busy) return 0;
  double busy = static_cast<double>(cur.busy - prev.busy);
  double total = static_cast<double>(cur.total - prev.total);
  double pct = 100.0 * busy / total;
  return pct > 100.0 ? 100.0 : pct;
}

// Ring buffer: next_ wraps at kWindow, so each sample overwrites the oldest slot.
void CpuGate::AddSample(double percent) {
  std::lock_guard<std::mutex> lk(mu_);
  samples_[next_] = percent;
  next_ = (next_ + 1) % kWindow;
}

// Divides by all 40 slots, including zero slots not yet written. Until the window fills, the
// average is therefore lower than the real samples.
double CpuGate::Decide() {
  double avg = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (double s : samples_) avg += s;
    avg /= static_cast<double>(kWindow);
    open_ = avg < limit_;
  }
  // Notifies after the lock is released, and does so on every decision. Waiters re-check open_
  // through their predicate, so a closed gate keeps them waiting.
  cv_.notify_all();
  return avg;
}

// Returns at once when the gate is already open. On time-out, wait_for returns the predicate's
// value at that moment.
bool CpuGate::Wait(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [this] { return open_; });
}

namespace {

// Atomic, so threads calling waitForCPU see the gate once StartCPULimiter has stored it.
std::atomic<CpuGate*> gCpuGate{nullptr};

std::optional<CpuTimes> readProcStat() {
  std::string text;
  if (!slurp("/proc/stat", text).ok()) return std::nullopt;
  return ParseProcStat(text);
}

}  // namespace

// A limit outside 1..99, or a gate already present, leaves everything as it is. The thread sleeps
// until fixed 250 ms deadlines, so the time spent reading does not shift the schedule. A failed
// read adds a 0 sample and keeps the last good reading as the base. Every fourth tick, once a
// second, calls Decide.
void StartCPULimiter(int limit) {
  if (limit < 1 || limit > 99 || gCpuGate.load() != nullptr) return;
  // Lives for the rest of the process, like its measuring task.
  auto* gate = new CpuGate(limit);
  gCpuGate.store(gate);
  std::thread([gate] {
    using namespace std::chrono_literals;
    auto prev = readProcStat();
    int tick = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += 250ms;
      std::this_thread::sleep_until(next);
      auto cur = readProcStat();
      gate->AddSample(prev && cur ? BusyPercent(*prev, *cur) : 0.0);
      if (cur) prev = cur;
      if (++tick % 4 == 0) gate->Decide();
    }
  }).detach();
}

// On time-out it reports once and returns, without waiting any further.
void waitForCPU(log::Module module, std::chrono::nanoseconds timeout, EventSink& sink) {
  CpuGate* gate = gCpuGate.load(std::memory_order_acquire);
  if (gate == nullptr) return;
  if (gate->Wait(timeout)) return;
  sink.Emit(log::MakeEvent(
      log::Level::Info, module,
      fmt::format("CPU limiter caused program to hang for {}. Consider increasing the limit", text::DurationString(timeout))));
}

}  // namespace zorva::scanner
