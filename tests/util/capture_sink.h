// A sink that keeps every line with its level, for tests of the updater.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "util/sink/sink.h"

namespace zorva::util::testing {

class CaptureSink : public Sink {
 public:
  void Write(LogLevel level, std::string_view message) override { lines.emplace_back(level, message); }
  bool Has(LogLevel level, std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.first == level && l.second == text; });
  }
  int Count(std::string_view text) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.second == text; }));
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l.second + "\n";
    return s;
  }
  std::vector<std::pair<LogLevel, std::string>> lines;
};

}  // namespace zorva::util::testing
