/*
 * Scans the readable memory of one process for keyword IOCs and YARA rule matches, then reports
 * what it finds. SelectMemoryRegions picks regions from the parsed maps within a per-process
 * budget and a per-region budget. MemoryScanner::Scan reads each picked region through
 * /proc/PID/mem into one reused buffer and runs both checks on it. It stops starting new regions
 * once the per-process time is spent. Hits gather in one vector per process, kept once per keyword
 * or rule, and ReportMemoryHits turns each hit into one event.
 */
#include "scanner/procmem.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/readfile.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "scanner/reasons.h"

namespace zorva::scanner {

namespace {

constexpr uint64_t kMapsLimit = 16 << 20;
// Bytes read from /proc/PID/mem at once; a page that cannot be read ends
// the region.
constexpr size_t kReadPiece = 1 << 20;
// Matches of the keyword expression looked at per region.
constexpr int kKeywordMatchesPerRegion = 256;
// The same value goes to the failure event, so a reported timeout matches what the scanners were
// built with.
constexpr int kMemoryYaraTimeout = 5;

bool kernelPage(const std::string& path) { return path == "[vvar]" || path == "[vdso]" || path == "[vsyscall]"; }

// Reads up to `size` bytes at `start`; what could be read.
std::string_view readRegion(int fd, uint64_t start, uint64_t size, std::string& buffer) {
  // Reads in 1 MiB pieces at the region's address and retries on EINTR. An error or zero-byte read
  // stops the loop and returns only the part already read. For a 3 MiB region whose second MiB
  // fails, 1 MiB comes back.
  buffer.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < buffer.size()) {
    const size_t want = std::min(kReadPiece, buffer.size() - done);
    const ssize_t n = ::pread(fd, buffer.data() + done, want, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return std::string_view(buffer.data(), done);
}

bool alreadyHit(const std::vector<MemoryHit>& hits, const std::string& check, const std::string& what) {
  return std::any_of(hits.begin(), hits.end(), [&](const MemoryHit& h) {
    // YARA hits compare by rule name, other checks by matched text. Each rule or keyword is
    // therefore reported once per process, across all its regions.
    return h.check == check && (check == "memory_yara" ? h.rule == what : h.matched == what);
  });
}

}  // namespace

std::vector<MemoryRegion> SelectMemoryRegions(const std::vector<MapEntry>& maps, const MemoryLimits& limits) {
  std::vector<MemoryRegion> out;
  uint64_t left = limits.perProcess;
  for (const MapEntry& m : maps) {
    if (left == 0) break;
    if (!m.read || m.size() == 0 || kernelPage(m.path)) continue;
    // An unchanged file on disk: the file scan sees it.
    if (m.FileBacked() && !m.deleted && !m.write) continue;
    // Example: a 100 MiB process budget with 64 MiB regions, over two 80 MiB mappings, takes 64
    // MiB and then 36 MiB. The budget then reaches zero, which ends the loop.
    const uint64_t size = std::min({m.size(), limits.perRegion, left});
    out.push_back(MemoryRegion{m.start, size, m.path.empty() ? "anonymous" : m.path});
    left -= size;
  }
  return out;
}

MemoryScanner::MemoryScanner(const rulehub::RuleHub& rules, MemoryLimits limits) : rules_(rules), limits_(limits) {
  // Both the general YARA rules and the memory-only rules are scanned.
  for (const rulehub::YaraRuleSet* set : {&rules.YaraRules, &rules.YaraRules_Mem}) {
    for (ScannerSlot& slot : MakeScanners(*set, kMemoryYaraTimeout)) scanners_.push_back(std::move(slot));
  }
}

std::vector<MemoryHit> MemoryScanner::Scan(int32_t pid, const std::string& procRoot, EventSink& sink) {
  std::vector<MemoryHit> hits;
  const std::string dir = fmt::format("{}/{}", procRoot, pid);
  auto maps = files::ReadRegularFile(dir + "/maps", {kMapsLimit, nullptr});
  // If maps can't be read or mem can't be opened, the result is no hits rather than an error.
  if (!maps.ok()) return hits;
  UniqueFd mem(::open((dir + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) return hits;
  const auto deadline = std::chrono::steady_clock::now() + limits_.perProcessTime;
  for (const MemoryRegion& r : SelectMemoryRegions(ParseMaps(maps.value()), limits_)) {
    // The deadline is checked only before a region starts, so the last region may run past it.
    if (std::chrono::steady_clock::now() > deadline) break;
    std::string_view data = readRegion(mem.get(), r.start, r.size, buffer_);
    if (!data.empty()) ScanBuffer(data, r.start, r.what, sink, hits);
  }
  // The buffer may have grown to a region's size; it is not kept.
  std::string().swap(buffer_);
  return hits;
}

void MemoryScanner::ScanBuffer(std::string_view data, uint64_t address, const std::string& region, EventSink& sink,
                               std::vector<MemoryHit>& hits) {
  keywordHits(data, address, region, hits);
  yaraHits(data, address, region, sink, hits);
}

void MemoryScanner::keywordHits(std::string_view data, uint64_t address, const std::string& region,
                                std::vector<MemoryHit>& hits) {
  if (!rules_.KeywordIOCRegex || rules_.KeywordIOCs.empty()) return;
  const re2::RE2& re = *rules_.KeywordIOCRegex;
  const re2::StringPiece text(data.data(), data.size());
  re2::StringPiece groups[2];
  // With a capturing group, group 1 is the keyword when it took part in the match; otherwise the
  // whole match is used.
  const int n = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  size_t pos = 0;
  for (int round = 0; round < kKeywordMatchesPerRegion && pos < data.size(); ++round) {
    if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, n)) break;
    const re2::StringPiece found = n == 2 && groups[1].data() != nullptr ? groups[1] : groups[0];
    const size_t at = static_cast<size_t>(groups[0].data() - text.data());
    // Moves past the match by at least one byte, so an empty match cannot loop. Repeats and
    // unknown words still count toward the 256 rounds.
    pos = at + std::max<size_t>(groups[0].size(), 1);
    auto it = rules_.KeywordIOCs.find(std::string(found.data(), found.size()));
    if (it == rules_.KeywordIOCs.end() || alreadyHit(hits, "memory_keyword", it->first)) continue;
    hits.push_back(MemoryHit{"memory_keyword", it->first, it->second, 100, "", address + at, region});
  }
}

void MemoryScanner::yaraHits(std::string_view data, uint64_t address, const std::string& region, EventSink& sink,
                             std::vector<MemoryHit>& hits) {
  for (ScannerSlot& slot : scanners_) {
    auto res = slot.Scan(data);
    // A failing scanner is reported as an event and skipped, and the remaining scanners still run.
    if (!res.ok()) {
      sink.Emit(YaraFailureEvent(log::Module::ProcessCheck, res.status(), kMemoryYaraTimeout,
                                 {{"region", region}, {"address", fmt::format("0x{:x}", address)}}));
      continue;
    }
    for (const yara::Match& m : res.value()) {
      const RuleMeta meta = ReadRuleMeta(m);
      // Rules meant for memory count here; false-positive marks never do.
      if (meta.falsePositive || alreadyHit(hits, "memory_yara", m.rule)) continue;
      std::vector<std::string> strings = RenderStringMatches(m.strings);
      std::string matched;
      for (const std::string& s : strings) matched += (matched.empty() ? "" : " ") + s;
      // The address is that of the first matched string, or the region start when the rule matched
      // no string. The joined strings are cut to 140 characters.
      const uint64_t at = m.strings.empty() ? address : address + m.strings.front().offset;
      hits.push_back(MemoryHit{"memory_yara", getTruncatedString(matched, 140),
                               fmt::format("{} / {}", meta.description, meta.reference), meta.score, m.rule, at,
                               region});
    }
  }
}

void ReportMemoryHits(EventSink& sink, const ProcessLabel& p, const std::vector<MemoryHit>& hits) {
  for (const MemoryHit& h : hits) {
    log::Event extra;
    extra["desc"] = h.description;
    extra["check"] = h.check;
    extra["pid"] = static_cast<int64_t>(p.pid);
    extra["name"] = p.name;
    extra["cmd"] = text::RemoveNonASCII(p.cmd);
    extra["user"] = p.user;
    extra["address"] = fmt::format("0x{:x}", h.address);
    extra["region"] = text::RemoveNonASCII(h.region);
    // Command and region text have non-ASCII bytes removed before reporting. A YARA hit is
    // labelled "process memory", a keyword hit "keyword in process memory".
    ReportMatch(sink, log::Module::ProcessCheck, h.matched, p.name,
                h.check == "memory_yara" ? "process memory" : "keyword in process memory", extra, h.score, "",
                h.rule);
  }
}

}  // namespace zorva::scanner
