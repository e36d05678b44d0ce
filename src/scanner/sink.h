// Where the scanners' events go. The file, log and process scans report
// through an `EventSink` handed to them, never through a process-wide
// logger, so that tests and tools can see the events directly.
//
// `RunLoggerSink()` forwards each call to the run's current logger (start-up
// replaces the logger once the options are known; the sink follows). A
// `MemorySink` keeps what it is given, for tests.
// Thread safety: as the target; the run logger serialises its writers,
// `MemorySink` is for one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/event.h"

namespace zorva::scanner {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // One event, as built by the scanner (the logger completes it).
  virtual void Emit(log::Event ev) = 0;
  // One "hash,path,score" line of the CSV output.
  virtual void EmitCSV(const std::string& hash, const std::string& path, int64_t score) = 0;
  // Whether Debug events are wanted; scanners skip building them otherwise.
  virtual bool Debug() const = 0;
  // Whether a file finding lists every reason (otherwise the first two).
  virtual bool AllReasons() const = 0;
  // The path of the log file being written (never scanned); may be empty.
  virtual std::string OwnLogFile() const = 0;
  // Whether a live status line is shown (a terminal); false by default.
  virtual bool StatusWanted() const { return false; }
  // Replaces the live status line ("" removes it); it never reaches a file
  // or a receiver. Ignored by default.
  virtual void Status(const std::string& /*line*/) {}
};

// The sink of a run: the current logger at the time of each call.
EventSink& RunLoggerSink();

// Keeps every event and CSV line in memory.
class MemorySink final : public EventSink {
 public:
  struct CsvLine {
    std::string hash, path;
    int64_t score = 0;
  };

  void Emit(log::Event ev) override { events.push_back(std::move(ev)); }
  void EmitCSV(const std::string& hash, const std::string& path, int64_t score) override {
    csv.push_back(CsvLine{hash, path, score});
  }
  bool Debug() const override { return debug; }
  bool AllReasons() const override { return allReasons; }
  std::string OwnLogFile() const override { return logFile; }

  // The events whose "message" is `message`.
  std::vector<log::Event> WithMessage(const std::string& message) const;

  bool debug = true;
  bool allReasons = false;
  std::string logFile;
  std::vector<log::Event> events;
  std::vector<CsvLine> csv;
};

}  // namespace zorva::scanner
