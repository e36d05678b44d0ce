// Helpers of the report generator tests: a temporary folder, a console that
// records what the command says, and scanner-shaped log lines.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "util/report/console.h"

namespace zorva::report::testing {

using zorva::testing::ReadFile;
using zorva::testing::TempDir;

namespace fs = std::filesystem;

// One line of the scanner's text log.
inline std::string Line(std::string_view level, std::string_view module, std::string_view message,
                        std::string_view host = "web01") {
  return fmt::format("2026-12-14T23:59:01Z {}/10.1.2.3 ZORVA: {}: MODULE: {} MESSAGE: {}\n", host, level, module,
                     message);
}

// The start lines of a scan on `host`.
inline std::string Header(std::string_view host) {
  return Line("Info", "Init", "ZORVA Core Version: 1.16.5", host) +
         Line("Info", "Init", fmt::format("Run on system: {}", host), host);
}

class RecordingConsole : public Console {
 public:
  void Report(Severity s, std::string_view m) override { lines.push_back(SeverityName(s) + ": " + std::string(m)); }
  void Stdout(std::string_view t) override { out += t; }
  void StdLog(std::string_view m) override { lines.push_back("Std: " + std::string(m)); }

  // Recorded lines that start with `prefix`.
  std::vector<std::string> With(std::string_view prefix) const {
    std::vector<std::string> r;
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) r.push_back(l);
    }
    return r;
  }
  std::vector<std::string> lines;
  std::string out;
};

}  // namespace zorva::report::testing
