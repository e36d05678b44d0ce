/*
 * Checks reading process memory. ParseMaps and SelectMemoryRegions pick the mappings to read
 * within a per-region and a per-process byte cap. MemoryScanner looks for keyword IOCs and
 * memory-type YARA rules, in a buffer or a live process, and returns MemoryHit records that
 * ReportMemoryHits turns into events in a MemorySink. Rules must sit in a ZorvaCore's rule set,
 * with plain IOCs compiled, before a scanner is built over them.
 */
#include "scanner/procmem.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "scanner/core.h"

namespace zorva::scanner {
namespace {

TEST(ProcessMemoryRegions, WhatIsReadAndTheCaps) {
  // Executable file mappings and the vvar and vdso pages are skipped; data, heap, deleted memfd
  // and library mappings, shared memory and stack are read, and "(deleted)" is dropped from names.
  const std::vector<MapEntry> maps = ParseMaps(
      "00400000-00401000 r-xp 00000000 08:01 5 /usr/bin/prog\n"           // on disk: skipped
      "00600000-00602000 rw-p 00000000 08:01 5 /usr/bin/prog\n"           // its data: read
      "01000000-01100000 rw-p 00000000 00:00 0 [heap]\n"                  // read, cut to the region cap
      "7f0000000000-7f0000001000 r-xp 00000000 00:05 9 /memfd:x (deleted)\n"  // read
      "7f0000001000-7f0000002000 r-xp 00000000 08:01 6 /tmp/l.so (deleted)\n"  // read
      "7f0000002000-7f0000003000 ---p 00000000 00:00 0 \n"                // not readable
      "7f0000003000-7f0000004000 rw-s 00000000 00:01 7 /SYSV00000000 (deleted)\n"
      "7ffc00000000-7ffc00001000 r--p 00000000 00:00 0 [vvar]\n"
      "7ffc00001000-7ffc00002000 r-xp 00000000 00:00 0 [vdso]\n"
      "7ffc00010000-7ffc00030000 rw-p 00000000 00:00 0 [stack]\n");
  MemoryLimits limits;
  limits.perRegion = 0x10000;
  // 0x2000 + 0x10000 + three 0x1000 regions use 0x15000 of this 0x1D000 cap, leaving only 0x8000
  // for the 0x20000 stack; the 0x100000 heap is first cut to the 0x10000 region cap.
  limits.perProcess = 0x10000 + 0x2000 + 0x1000 + 0x1000 + 0x1000 + 0x8000;
  const std::vector<MemoryRegion> regions = SelectMemoryRegions(maps, limits);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> got;
  for (const MemoryRegion& r : regions) got.emplace_back(r.start, r.size, r.what);
  EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, uint64_t, std::string>>{
                     {0x600000, 0x2000, "/usr/bin/prog"},
                     {0x1000000, 0x10000, "[heap]"},
                     {0x7f0000000000, 0x1000, "/memfd:x"},
                     {0x7f0000001000, 0x1000, "/tmp/l.so"},
                     {0x7f0000003000, 0x1000, "/SYSV00000000"},
                     {0x7ffc00010000, 0x8000, "[stack]"},  // what the process cap leaves
                 }));
  // A zero process cap selects nothing.
  limits.perProcess = 0;
  EXPECT_TRUE(SelectMemoryRegions(maps, limits).empty());
}

// Both rules match the same string, but only MemOnly, marked for memory, is expected to report;
// NotForThis is marked as a false positive.
constexpr const char* kMemoryRules = R"(
rule MemOnly {
  meta:
    type = "memory"
    score = 90
    description = "Implant config in memory"
  strings:
    $a = "IMPLANT-CONFIG-7731"
  condition:
    $a
}
rule NotForThis {
  meta:
    falsepositive = "yes"
  strings:
    $a = "IMPLANT-CONFIG-7731"
  condition:
    $a
}
)";

class ProcessMemoryScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.status().ok());
    auto rules = yara::Rules::Compile(kMemoryRules, yara::DefaultExternals());
    ASSERT_TRUE(rules.ok()) << rules.error();
    core.rules.YaraRules_Mem.push_back(rules.value());
    // Each "#" line becomes the description of the keywords after it.
    core.rules.processPlainIOC("# Memory marker\nzk-memory-marker-4411\n# Other\nmimikatz\n");
    core.rules.compilePlainIOCs();
    // The keyword regex exists only once compilePlainIOCs has run.
    ASSERT_TRUE(core.rules.KeywordIOCRegex);
  }

  // Declared before core, so it is built first and destroyed after core and the compiled rules
  // core holds.
  yara::Library lib;
  ZorvaCore core;
};

TEST_F(ProcessMemoryScan, KeywordsAndMemoryRulesInABuffer) {
  MemoryScanner scanner(core.rules);
  MemorySink sink;
  std::vector<MemoryHit> hits;
  std::string data(4096, '\0');
  data.replace(100, 21, "zk-memory-marker-4411");
  data.replace(300, 21, "zk-memory-marker-4411");  // the same keyword once
  data.replace(1000, 19, "IMPLANT-CONFIG-7731");
  scanner.ScanBuffer(data, 0x1000, "[heap]", sink, hits);
  // Two hits: the keyword at its first place only, then MemOnly.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].check, "memory_keyword");
  EXPECT_EQ(hits[0].matched, "zk-memory-marker-4411");
  EXPECT_EQ(hits[0].description, "Memory marker");
  EXPECT_EQ(hits[0].score, 100);
  // The address is the buffer base plus the offset: 0x1000 + 100 = 0x1064.
  EXPECT_EQ(hits[0].address, 0x1000u + 100);
  EXPECT_EQ(hits[1].check, "memory_yara");
  EXPECT_EQ(hits[1].rule, "MemOnly");
  EXPECT_EQ(hits[1].score, 90);
  EXPECT_EQ(hits[1].matched, "Str1: \"IMPLANT-CONFIG-7731\"");
  EXPECT_EQ(hits[1].address, 0x1000u + 1000);

  // Events follow hit order, and the address is written as hex text.
  ReportMemoryHits(sink, ProcessLabel{42, "agent", "agent -d", "root"}, hits);
  ASSERT_EQ(sink.events.size(), 2u);
  const log::Event& kw = sink.events[0];
  EXPECT_EQ(std::get<std::string>(kw.at("message")), "Malicious keyword in process memory found");
  EXPECT_EQ(std::get<std::string>(kw.at("address")), "0x1064");
  EXPECT_EQ(std::get<std::string>(sink.events[1].at("rulename")), "MemOnly");
}

TEST(ProcessMemoryRead, ReadsAChildProcessWithoutStoppingIt) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer maps terabytes of shadow memory below the heap: the
  // per-process budget is spent on it before the child's heap is reached.
  GTEST_SKIP() << "the sanitizer's shadow mappings fill the per-process budget";
#endif
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child starts before the keyword is loaded here, so the joined
  // marker exists only in the child's own heap.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string* marker = new std::string("zk-memory-");
    marker->append("marker-4411");
    marker->append(64, ' ');  // off the small-string buffer
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    // Sleeps until the kill below.
    for (;;) pause();
  }
  yara::Library lib;
  ZorvaCore core;
  core.rules.processPlainIOC("# Memory marker\nzk-memory-marker-4411\n");
  core.rules.compilePlainIOCs();
  char c = 0;
  // Blocks until the child's heap holds the marker.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  MemoryScanner scanner(core.rules);
  MemorySink sink;
  // Reads the child's memory through /proc.
  std::vector<MemoryHit> hits = scanner.Scan(child, "/proc", sink);
  // Still running: read, never stopped.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
  // Kill and reap the child, then close both pipe ends.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  bool found = false;
  for (const MemoryHit& h : hits) found = found || h.matched == "zk-memory-marker-4411";
  EXPECT_TRUE(found);
  // A process that is gone gives nothing.
  EXPECT_TRUE(scanner.Scan(child, "/proc", sink).empty());
}

}  // namespace
}  // namespace zorva::scanner
