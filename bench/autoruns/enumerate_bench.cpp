// Times the autostart enumeration of one root: `enumerate_bench [root] [runs]`
// prints the entry count, the unreadable locations and the median wall time
// of `runs` enumerations in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "persist/enumerate.h"

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  auto root = zorva::persist::RootFs::Open(dir);
  if (!root.ok()) {
    std::fprintf(stderr, "%s\n", root.error().c_str());
    return 1;
  }
  std::vector<double> ms;
  size_t entries = 0, atJobs = 0, unreadable = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto e = zorva::persist::EnumerateAutostarts(root.value());
    const auto at = zorva::persist::EnumerateAtJobs(root.value());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    entries = e.entries.size();
    atJobs = at.entries.size();
    unreadable = e.unreadable.size() + at.unreadable.size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("entries %zu, at jobs %zu, unreadable %zu, median %.2f ms (min %.2f, max %.2f, %d runs)\n", entries,
              atJobs, unreadable, ms[ms.size() / 2], ms.front(), ms.back(), runs);
  return 0;
}
