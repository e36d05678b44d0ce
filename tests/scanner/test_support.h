// Shared fixtures of the scanner tests: a temporary directory, and the
// events and CSV lines a `MemorySink` received, read as JSON objects.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/event.h"
#include "log/format.h"
#include "scanner/core.h"
#include "scanner/sink.h"
#include "support/tempdir.h"

namespace zorva::scanner::testing {

using zorva::testing::TempDir;

// An event as a JSON object: levels and modules by their names, numbers as
// numbers; what a JSON log line holds of it.
inline nlohmann::json EventJSON(const log::Event& ev) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [name, value] : ev) obj[name] = log::ValueJSON(value);
  return obj;
}

// The events a sink was given, in order, as JSON objects.
inline std::vector<nlohmann::json> Events(const MemorySink& sink) {
  std::vector<nlohmann::json> out;
  for (const log::Event& ev : sink.events) out.push_back(EventJSON(ev));
  return out;
}

// The events a sink was given whose message equals `message`.
inline std::vector<nlohmann::json> WithMessage(const MemorySink& sink, const std::string& message) {
  std::vector<nlohmann::json> out;
  for (const log::Event& ev : sink.WithMessage(message)) out.push_back(EventJSON(ev));
  return out;
}

// The CSV lines a sink was given, as the CSV file holds them (without the
// line end).
inline std::vector<std::string> CsvLines(const MemorySink& sink) {
  std::vector<std::string> out;
  for (const MemorySink::CsvLine& c : sink.csv) {
    std::string line = log::CSVLine(c.hash, c.path, c.score);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace zorva::scanner::testing
