// Benchmark driver: runs the deep dive over one image with one YARA rule file
// and prints what it found and how fast it went.
//
//   deepdive_bench <rules.yar> <image> [restore-folder]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "deepdive/deepdive.h"
#include "rulehub/yara.h"

using namespace zorva;

int main(int argc, char** argv) {
  // Exit status 2 means wrong usage; 1 means the library, the rule compile or the scan failed.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <rules.yar> <image> [restore-folder]\n", argv[0]);
    return 2;
  }
  yara::Library lib;
  if (!lib.status().ok()) {
    std::fprintf(stderr, "%s\n", lib.status().message().c_str());
    return 1;
  }
  std::ifstream in(argv[1]);
  // The extra parentheses keep this a variable definition, not a function declaration.
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rules = yara::Rules::Compile(source, yara::DefaultExternals());
  if (!rules.ok()) {
    std::fprintf(stderr, "compile: %s\n", rules.error().c_str());
    return 1;
  }

  // Counts the logged events per message text; being a std::map, it prints the messages in sorted
  // order.
  std::map<std::string, int> byMessage;
  deepdive::Settings s;
  if (argc > 3) s.restoreFolder = argv[3];
  s.hostname = "bench";
  deepdive::DeepDive dd(
      s,
      [&byMessage](log::Event ev) {
        auto it = ev.find("message");
        // Events without a message field are not counted, and std::get throws if that field holds
        // anything but a string.
        if (it != ev.end()) ++byMessage[std::get<std::string>(it->second)];
      },
      deepdive::YaraRuleSets({rules.value()}), [] {});
  dd.SetProgressOutput([](const std::string&) {});

  // Only the scan is timed: loading the library and compiling the rules happen before the clock
  // starts.
  const auto start = std::chrono::steady_clock::now();
  Status st = dd.Scan(argv[2], "file");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st.ok()) {
    std::fprintf(stderr, "scan: %s\n", st.message().c_str());
    return 1;
  }
  const auto& stats = dd.stats();
  // Throughput divides the bytes read by 1048576 and by the seconds, so 524288000 bytes in 2.5 s
  // print as 200.0.
  std::printf("bytes=%llu windows=%llu carved=%llu seconds=%.3f MiB/s=%.1f\n",
              static_cast<unsigned long long>(stats.bytesRead), static_cast<unsigned long long>(stats.windows),
              static_cast<unsigned long long>(stats.carved), secs, stats.bytesRead / 1048576.0 / secs);
  for (const auto& [msg, n] : byMessage) std::printf("  %6d  %s\n", n, msg.c_str());
  return 0;
}
