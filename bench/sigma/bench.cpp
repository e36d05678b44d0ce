// Matches every line of a log file against a folder of Sigma rules and
// reports lines per second (median of several runs).
//
//   sigma_bench <rules dir> <log file> [runs]       timing
//   sigma_bench --keywords <rules dir>              keyword list (reference input)
//   sigma_bench --once <rules dir> <log file>       one pass, prints the match count
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sigma/sigma.h"
#include "sigma/tree.h"

namespace fs = std::filesystem;
using namespace zorva::sigma;
using zorva::Status;

namespace {

const char* kSources = R"(
logsources:
  linux-auth:
    product: linux
    service: auth
    sources: ["File:/var/log/auth.log"]
  linux-sshd:
    product: linux
    service: sshd
    sources: ["File:/var/log/auth.log", "File:/var/log/secure"]
  linux-syslog:
    product: linux
    service: syslog
    sources: ["File:/var/log/syslog", "File:/var/log/messages"]
)";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool load(Engine& e, const std::string& dir) {
  if (Status s = e.AddLogSources(kSources); !s.ok()) {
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

size_t scanAll(const Engine& e, const std::vector<std::string>& lines) {
  size_t matches = 0;
  Event ev;
  ev.File = "/var/log/auth.log";
  for (const auto& l : lines) {
    ev.Raw = l;
    matches += e.Scan(ev).size();
  }
  return matches;
}

void collectKeywords(const Node& n, std::set<std::string>& out) {
  if (n.kind == NodeKind::Leaf && n.leaf == LeafKind::Keyword) out.insert(n.str);
  for (const auto& c : n.children) collectKeywords(*c, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--keywords") {
    Engine e;
    if (!load(e, argv[2])) return 1;
    std::set<std::string> words;
    for (const auto& ls : e.LogSources()) {
      if (!ls.fits("", "/var/log/auth.log")) continue;
      for (const auto* m : ls.matchers) collectKeywords(*m->root, words);
    }
    for (const auto& w : words) std::printf("%s\n", w.c_str());
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "--once") {
    Engine e;
    if (!load(e, argv[2])) return 1;
    std::printf("%zu\n", scanAll(e, readLines(argv[3])));
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <rules dir> <log file> [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  Engine e;
  auto t0 = std::chrono::steady_clock::now();
  if (!load(e, argv[1])) return 1;
  double loadSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto lines = readLines(argv[2]);
  // Repeat the file so that one run takes long enough to time.
  std::vector<std::string> work;
  while (work.size() < 200000) work.insert(work.end(), lines.begin(), lines.end());
  // CPU time of this process: the machine may be shared, wall time is noisy.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  std::vector<double> rates;
  size_t matches = 0;
  for (int i = 0; i < runs; ++i) {
    double s = cpuNow();
    matches = scanAll(e, work);
    rates.push_back(double(work.size()) / (cpuNow() - s));
  }
  std::sort(rates.begin(), rates.end());
  std::printf("rules loaded: %zu in %.1f ms\n", e.Rules().size(), loadSec * 1000);
  std::printf("lines per run: %zu (%zu matches)\n", work.size(), matches);
  std::printf("median: %.0f lines per CPU second (min %.0f, max %.0f, %d runs)\n", rates[rates.size() / 2], rates.front(),
              rates.back(), runs);
  return 0;
}
