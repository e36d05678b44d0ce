// Shared helpers of the deep dive tests: a temporary folder, image files, a
// fake YARA rule set that matches marker strings, and event lookups.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "deepdive/deepdive.h"

namespace zorva::testing {

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void Place(std::vector<uint8_t>& image, size_t at, const std::string& s) {
  std::memcpy(image.data() + at, s.data(), s.size());
}
inline void Place(std::vector<uint8_t>& image, size_t at, const std::vector<uint8_t>& s) {
  std::memcpy(image.data() + at, s.data(), s.size());
}

// A rule of the fake rule set: matches when `marker` occurs in the data.
struct FakeRule {
  std::string name;
  std::string marker;
  std::vector<deepdive::Meta> metas;
};

inline deepdive::Meta Score(int64_t s) { return {"score", s}; }

struct ScanCall {
  const uint8_t* data;
  size_t size;
  std::string head;  // the first 16 bytes as they were at the time of the call
};

// Every occurrence of each marker becomes a string match; the rules come in
// table order, as libyara reports them in rule order.
inline deepdive::RuleSetScan FakeRuleSet(std::vector<FakeRule> rules, std::vector<ScanCall>* calls = nullptr) {
  return [rules = std::move(rules), calls](std::span<const uint8_t> d) -> Result<std::vector<deepdive::Match>> {
    if (calls)
      calls->push_back({d.data(), d.size(), std::string(reinterpret_cast<const char*>(d.data()), std::min<size_t>(16, d.size()))});
    std::vector<deepdive::Match> out;
    std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
    for (const auto& r : rules) {
      deepdive::Match m;
      m.rule = r.name;
      m.metas = r.metas;
      for (size_t at = text.find(r.marker); at != std::string_view::npos; at = text.find(r.marker, at + 1))
        m.strings.push_back({"$a", at, r.marker});
      if (!m.strings.empty()) out.push_back(std::move(m));
    }
    return out;
  };
}

inline std::vector<const log::Event*> EventsWith(const std::vector<log::Event>& events, const std::string& message) {
  std::vector<const log::Event*> out;
  for (const auto& ev : events) {
    auto it = ev.find("message");
    if (it != ev.end() && std::get<std::string>(it->second) == message) out.push_back(&ev);
  }
  return out;
}

template <class T>
T Field(const log::Event& ev, const std::string& name) {
  return std::get<T>(ev.at(name));
}

}  // namespace zorva::testing
