// The memory scan of running processes (`--procmem`): the readable private
// and anonymous regions of a process, read from /proc/PID/mem, searched for
// the keyword IOCs and scanned with the default YARA rule sets (rules whose
// meta "type" is "memory" count here and only here).
//
// Safe for the host: the memory is only read (pread on /proc/PID/mem, which
// needs the same rights as a debugger but attaches nothing and never stops
// the process); file-backed read-only mappings are skipped, since those
// files are on disk and scanned as files; each process is bounded in bytes
// (`MemoryLimits`) and in time; a process that ends or refuses is skipped
// quietly. The caller never hands in its own process: the scanner's memory
// holds every signature it loaded.
//
// `SelectMemoryRegions` is pure over parsed maps; `MemoryScanner` owns its
// YARA scanners and a read buffer and belongs to one thread. Failures: none
// returned; a failed YARA scan is reported like the file scan's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rulehub/rulehub.h"
#include "scanner/evidence.h"
#include "scanner/proctext.h"
#include "scanner/sink.h"

namespace zorva::scanner {

struct MemoryLimits {
  uint64_t perProcess = 128ull << 20;  // bytes read from one process
  uint64_t perRegion = 32ull << 20;    // bytes read from one region
  std::chrono::milliseconds perProcessTime{10000};
};

// One stretch of a process's memory to read.
struct MemoryRegion {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string what;  // the mapping's name, or "anonymous"
};

// The regions to read, in address order: readable mappings except
// unmodified file-backed read-only ones and the kernel's [vvar], [vdso] and
// [vsyscall], each cut to `perRegion`, all together cut to `perProcess`.
std::vector<MemoryRegion> SelectMemoryRegions(const std::vector<MapEntry>& maps, const MemoryLimits& limits);

// What a process is, for the finding events.
struct ProcessLabel {
  int32_t pid = 0;
  std::string name, cmd, user;
};

// One match in a process's memory.
struct MemoryHit {
  std::string check;  // "memory_keyword" or "memory_yara"
  std::string matched;
  std::string description;
  int32_t score = 0;
  std::string rule;  // the YARA rule, empty for a keyword
  uint64_t address = 0;
  std::string region;
};

class MemoryScanner {
 public:
  MemoryScanner(const rulehub::RuleHub& rules, MemoryLimits limits = {});

  // The hits in the memory of `pid` below `procRoot`, one per keyword or
  // rule. Regions that cannot be read are skipped.
  std::vector<MemoryHit> Scan(int32_t pid, const std::string& procRoot, EventSink& sink);

  // The hits in one buffer (a region's bytes at `address`), for tests.
  void ScanBuffer(std::string_view data, uint64_t address, const std::string& region, EventSink& sink,
                  std::vector<MemoryHit>& hits);

 private:
  void keywordHits(std::string_view data, uint64_t address, const std::string& region, std::vector<MemoryHit>& hits);
  void yaraHits(std::string_view data, uint64_t address, const std::string& region, EventSink& sink,
                std::vector<MemoryHit>& hits);

  const rulehub::RuleHub& rules_;
  MemoryLimits limits_;
  std::vector<ScannerSlot> scanners_;
  std::string buffer_;
};

// Reports the hits of one process through the match reporter (module
// "ProcessCheck", object kind "process memory").
void ReportMemoryHits(EventSink& sink, const ProcessLabel& p, const std::vector<MemoryHit>& hits);

}  // namespace zorva::scanner
