/*
 * Tests resource control. Memory usage is computed from /proc/meminfo text, files are read line by
 * line in bounded pieces, an entry counter and a running memory average pace housekeeping,
 * ZorvaCore stops a run on low memory, and a CPU gate opens or closes on the busy share derived
 * from /proc/stat. Core tests replace exit with a recorder so that a stop shows up as an exit code
 * instead of ending the test binary.
 */
#include "scanner/rescontrol.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/core.h"
#include "test_support.h"

namespace zorva::scanner {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WithMessage;

TEST(Meminfo, AvailableWhenPresent) {
  auto u = MemoryUsageFromText(
      "MemTotal:       16000000 kB\nMemFree:          100000 kB\nMemAvailable:    8000000 kB\n"
      "Buffers:           2000 kB\nCached:          300000 kB\n");
  // Values are given in kB and scaled by 1024 to bytes.
  EXPECT_EQ(u.total, 16000000ULL * 1024);
  EXPECT_EQ(u.available, 8000000ULL * 1024);
}

TEST(Meminfo, FreeBuffersCachedWithoutMemAvailable) {
  auto u = MemoryUsageFromText("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\nSwapCached: 5 kB\n");
  EXPECT_EQ(u.total, 1000ULL * 1024);
  // Without MemAvailable, available is MemFree + Buffers + Cached = 100 + 20 + 300 = 420 kB.
  // SwapCached is not counted.
  EXPECT_EQ(u.available, 420ULL * 1024);
}

TEST(Meminfo, ParserRules) {
  std::map<std::string, uint64_t> t = {{"MemTotal", 0}, {"MemFree", 7}, {"Cached", 9}, {"Buffers", 3}};
  // Only keys already in the map are updated. A non-numeric value, a missing value or a line
  // without a colon leaves the old value as it is.
  parseMeminfo(
      "MemTotal:\t  42 kB\n"
      "MemFree: notanumber kB\n"  // unchanged
      "Cached:\n"                 // no value: ignored
      "Unwanted: 5 kB\n"
      "Buffers 11 kB\n",          // no colon
      t);
  EXPECT_EQ(t["MemTotal"], 42U * 1024);
  EXPECT_EQ(t["MemFree"], 7U);
  EXPECT_EQ(t["Cached"], 9U);
  EXPECT_EQ(t["Buffers"], 3U);
  EXPECT_EQ(t.count("Unwanted"), 0U);
}

TEST(Meminfo, ReadsTheKernelFile) {
  auto u = GetMemoryUsage();
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_GT(u.value().total, 0U);
  EXPECT_LE(u.value().available, u.value().total);
}

TEST(ReadFile, LinesInPiecesAndEarlyStop) {
  TempDir d;
  d.write("f", "one\r\n" + std::string(10000, 'x') + "\n\nlast");
  std::vector<size_t> sizes;
  ASSERT_TRUE(readFile(d / "f", [&](std::string_view l) {
                sizes.push_back(l.size());
                return true;
              }).ok());
  // The CR of "one\r\n" is stripped, giving 3. The 10000-character line arrives in pieces of 4096
  // + 4096 + 1808, the blank line as 0, and the unterminated "last" as 4.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 4096, 4096, 1808, 0, 4}));
  int calls = 0;
  // The callback returns false on its second call, which stops the reading after exactly two
  // lines.
  ASSERT_TRUE(readFile(d / "f", [&](std::string_view) { return ++calls < 2; }).ok());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(readFile(d / "missing", [](std::string_view) { return true; }).ok());
}

TEST(Housekeeping, EntryCounterCycles) {
  struct Case {
    int64_t filecycle;
    int entries;
    std::vector<int> fires;  // 1-based entries that run the housekeeping
  };
  // Housekeeping fires every filecycle + 1 entries: with 50, on entries 51 and 102; with 2, on 3
  // and 6. Zero or negative values fire on every entry.
  const std::vector<Case> cases = {
      {50, 102, {51, 102}},
      {2, 7, {3, 6}},
      {0, 3, {1, 2, 3}},
      {-4, 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    EntryCounter counter;
    std::vector<int> fires;
    for (int i = 1; i <= c.entries; ++i) {
      if (counter.Tick(c.filecycle)) fires.push_back(i);
    }
    EXPECT_EQ(fires, c.fires) << c.filecycle;
  }
}

TEST(Housekeeping, HistoryAveragesTheWholeRun) {
  MemoryHistory h;
  EXPECT_EQ(h.Add(1000), 1000U);
  EXPECT_EQ(h.Add(1000), 1000U);
  // The average covers every sample so far, rounded down: 2010 / 3 = 670, then 2011 / 4 = 502.
  EXPECT_EQ(h.Add(10), 670U);  // a short dip does not pull the average under a floor of 30
  EXPECT_EQ(h.Add(1), 502U);   // rounded down
}

TEST(Housekeeping, LowMemoryStopsTheRunWithStatusSix) {
  MemorySink sink;
  ZorvaCore core;
  core.sink = &sink;
  // minmem is in MB, as the warning text shows.
  core.settings.minmem = uint64_t{1} << 40;  // far above any host's memory
  std::vector<int> codes;
  core.exit = [&](int code) { codes.push_back(code); };
  core.runCyclicTasks();
  // Exactly one measurement, one warning and one stop message are logged, and exit is called once,
  // with code 6.
  EXPECT_EQ(codes, std::vector<int>{6});
  EXPECT_EQ(WithMessage(sink, "memory resources").size(), 1U);
  auto w1 = WithMessage(sink, fmt::format("Available physical memory dropped below {} MB", core.settings.minmem));
  ASSERT_EQ(w1.size(), 1U);
  EXPECT_EQ(w1[0]["level"], "Warning");
  EXPECT_EQ(w1[0]["module"], "Rescontrol");
  EXPECT_EQ(
      WithMessage(sink, "Stopping ZORVA scan in order to avoid a memory outage (use --norescontrol to avoid this)").size(),
      1U);
}

TEST(Housekeeping, ZeroFloorAndNorescontrolNeverStop) {
  MemorySink sink;
  ZorvaCore core;
  core.sink = &sink;
  std::vector<int> codes;
  core.exit = [&](int code) { codes.push_back(code); };
  core.settings.minmem = 0;
  // A floor of 0 still measures memory but never stops. With norescontrol, nothing is measured
  // even under a huge floor.
  core.resourceCheck();
  core.settings.norescontrol = true;
  core.settings.minmem = uint64_t{1} << 40;
  core.resourceCheck();
  EXPECT_TRUE(codes.empty());
  EXPECT_EQ(WithMessage(sink, "memory resources").size(), 1U);  // only the first check measured
}

TEST(CpuLimiter, ProcStatBusyShare) {
  auto a = ParseProcStat("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto b = ParseProcStat("cpu  200 0 200 800 100 0 0 0 0 0\n");
  ASSERT_TRUE(a && b);
  // Total is the sum of the aggregate fields, 1000. Busy leaves out idle 700 and iowait 100,
  // giving 200. The per-CPU "cpu0" line is ignored.
  EXPECT_EQ(a->total, 1000U);
  EXPECT_EQ(a->busy, 200U);
  // Between the two snapshots, busy rises by 200 and total by 300, giving 66.7 %. Equal snapshots
  // give 0 rather than a division by zero, and text without a "cpu" line gives nullopt.
  EXPECT_DOUBLE_EQ(BusyPercent(*a, *b), 200.0 / 300.0 * 100.0);
  EXPECT_DOUBLE_EQ(BusyPercent(*b, *b), 0.0);
  EXPECT_FALSE(ParseProcStat("intr 1 2 3\n").has_value());
}

// The window holds the last 40 samples: 40 × 100 averages 100. After 20 zeros it is 20 × 100 / 40
// = 50, which still closes the gate. One more zero gives 19 × 100 / 40 = 47.5, and the gate opens.
TEST(CpuLimiter, GateFollowsTheWindowAverage) {
  CpuGate gate(50);
  EXPECT_TRUE(gate.Wait(0ns));  // open before the first decision
  for (int i = 0; i < 40; ++i) gate.AddSample(100);
  EXPECT_DOUBLE_EQ(gate.Decide(), 100.0);
  EXPECT_FALSE(gate.Wait(1ms));
  for (int i = 0; i < 20; ++i) gate.AddSample(0);
  EXPECT_DOUBLE_EQ(gate.Decide(), 50.0);  // at the limit still holds back
  EXPECT_FALSE(gate.Wait(0ns));
  gate.AddSample(0);
  EXPECT_LT(gate.Decide(), 50.0);
  EXPECT_TRUE(gate.Wait(0ns));
}

TEST(CpuLimiter, NoLimiterNeverWaits) {
  MemorySink sink;
  // Without a configured limiter, waitForCPU returns at once and logs nothing.
  waitForCPU(log::Module::FileCheck, 60s, sink);
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace zorva::scanner
