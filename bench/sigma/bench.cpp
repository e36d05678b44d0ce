// Matches every line of a log file against a folder of Sigma rules and
// reports lines per CPU second (median of several runs).
//
//   sigma_bench <sources.yml> <rules dir> <log file> <path the log stands for> [runs]
//   sigma_bench --once <sources.yml> <rules dir> <log file> <path>    one pass, prints the match count
//   sigma_bench --coverage <sources.yml> <rules dir>                  which rules can fire on text logs
//
// With ZORVA_BENCH_NOPREFILTER=1 in the environment every attached rule is
// evaluated on every line (the engine's literal pre-filter off).
//
// Built twice by run.sh: against this tree's engine, and with
// ZORVA_SIGMA_BASELINE against the engine of the main branch, which has no
// log-line fields (only the interfaces both share are used here).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sigma/sigma.h"
#include "sigma/tree.h"
#ifndef ZORVA_SIGMA_BASELINE
#include "sigma/logfields.h"
#endif

namespace fs = std::filesystem;
using namespace zorva::sigma;
using zorva::Status;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool load(Engine& e, const std::string& sources, const std::string& dir) {
  if (Status s = e.AddLogSources(readFile(sources)); !s.ok()) {
    std::fprintf(stderr, "log sources: %s\n", s.message().c_str());
    return false;
  }
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".yml") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    if (Status s = e.AddRules(readFile(p)); !s.ok()) {
      std::fprintf(stderr, "%s: %s\n", p.c_str(), s.message().c_str());
      return false;
    }
  }
  if (Status s = e.Compile(); !s.ok()) {
    std::fprintf(stderr, "compile: %s\n", s.message().c_str());
    return false;
  }
  return true;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// What the log scan does per line: build the event, then match it.
size_t scanAll(const Engine& e, const std::vector<std::string>& lines, const std::string& path) {
  size_t matches = 0;
  Event ev;
  ev.File = path;
  for (const auto& l : lines) {
#ifdef ZORVA_SIGMA_BASELINE
    ev.Raw = l;
#else
    SetLogLine(ev, l);
#endif
    matches += e.Scan(ev).size();
  }
  return matches;
}

// Three-valued evaluation of a tree for a text log line: keywords may or may
// not occur (unknown); field conditions are unknown where lines carry fields
// and, in the baseline, decided by the empty field set.
enum class Tri { False, True, Unknown };

Tri canMatch(const Node& n) {
  switch (n.kind) {
    case NodeKind::Leaf:
      if (n.leaf == LeafKind::Keyword) return Tri::Unknown;
      if (n.leaf != LeafKind::KeyValue) return Tri::False;
#ifdef ZORVA_SIGMA_BASELINE
      return n.null ? Tri::True : Tri::False;
#else
      return Tri::Unknown;
#endif
    case NodeKind::Token: return Tri::False;
    case NodeKind::Not: {
      Tri t = canMatch(*n.children[0]);
      return t == Tri::Unknown ? t : (t == Tri::True ? Tri::False : Tri::True);
    }
    case NodeKind::Subexpression: return canMatch(*n.children[0]);
    case NodeKind::And: {
      Tri r = Tri::True;
      for (const auto& c : n.children) {
        Tri t = canMatch(*c);
        if (t == Tri::False) return t;
        if (t == Tri::Unknown) r = t;
      }
      return r;
    }
    case NodeKind::Or: {
      Tri r = Tri::False;
      for (const auto& c : n.children) {
        Tri t = canMatch(*c);
        if (t == Tri::True) return t;
        if (t == Tri::Unknown) r = t;
      }
      return r;
    }
  }
  return Tri::False;
}

// Per group of rules (service, else category, else "any linux log"): how
// many are loaded, attached to a log source and able to fire.
int coverage(const std::string& sources, const std::string& dir) {
  Engine e;
  if (!load(e, sources, dir)) return 1;
  std::map<const Rule*, bool> attached, fires;
  for (const auto& ls : e.LogSources()) {
    for (const Matcher* m : ls.matchers) {
      attached[m->rule] = true;
      if (canMatch(*m->root) != Tri::False) fires[m->rule] = true;
    }
  }
  struct Counts {
    int loaded = 0, attached = 0, fire = 0;
  };
  std::map<std::string, Counts> groups;
  for (const auto& r : e.Rules()) {
    std::string g = !r->LogSource.Service.empty()    ? "service " + r->LogSource.Service
                    : !r->LogSource.Category.empty() ? "category " + r->LogSource.Category
                                                     : "any linux log";
    Counts& c = groups[g];
    ++c.loaded;
    c.attached += attached.count(r.get()) ? 1 : 0;
    c.fire += fires.count(r.get()) ? 1 : 0;
  }
  Counts total;
  std::printf("%-30s %7s %9s %9s\n", "rules", "loaded", "attached", "can fire");
  for (const auto& [g, c] : groups) {
    std::printf("%-30s %7d %9d %9d\n", g.c_str(), c.loaded, c.attached, c.fire);
    total.loaded += c.loaded;
    total.attached += c.attached;
    total.fire += c.fire;
  }
  std::printf("%-30s %7d %9d %9d\n", "total", total.loaded, total.attached, total.fire);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--coverage") return coverage(argv[2], argv[3]);
  if (argc >= 6 && std::string(argv[1]) == "--once") {
    Engine e;
    if (!load(e, argv[2], argv[3])) return 1;
    std::printf("%zu\n", scanAll(e, readLines(argv[4]), argv[5]));
    return 0;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <sources.yml> <rules dir> <log file> <path> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 7;
  Engine e;
  auto t0 = std::chrono::steady_clock::now();
  if (!load(e, argv[1], argv[2])) return 1;
#ifndef ZORVA_SIGMA_BASELINE
  if (const char* off = std::getenv("ZORVA_BENCH_NOPREFILTER"); off && std::string(off) == "1") e.UsePrefilter(false);
#endif
  const double loadSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto lines = readLines(argv[3]);
  if (lines.empty()) return 1;
  // Repeat the file so that one run takes long enough to time.
  std::vector<std::string> work;
  while (work.size() < 300000) work.insert(work.end(), lines.begin(), lines.end());
  // CPU time of this process: the machine may be shared, wall time is noisy.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  std::vector<double> rates;
  size_t matches = 0;
  for (int i = 0; i < runs; ++i) {
    const double s = cpuNow();
    matches = scanAll(e, work, argv[4]);
    rates.push_back(double(work.size()) / (cpuNow() - s));
  }
  std::sort(rates.begin(), rates.end());
  std::printf("rules loaded: %zu in %.1f ms\n", e.Rules().size(), loadSec * 1000);
  std::printf("lines per run: %zu (%zu matches)\n", work.size(), matches);
  std::printf("median: %.0f lines per CPU second (min %.0f, max %.0f, %d runs)\n", rates[rates.size() / 2],
              rates.front(), rates.back(), runs);
  return 0;
}
