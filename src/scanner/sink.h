// Where the scanners' events go. The file, log and process scans report
// through an `EventSink` handed to them, never through a process-wide
// logger, so that tests and tools can see the events directly.
//
// `RunLoggerSink()` forwards each call to the run's current logger (start-up
// replaces the logger once the options are known; the sink follows). A
// `MemorySink` keeps what it is given, for tests. A `DeferredSink` keeps a
// worker thread's events, CSV lines and hand-offs in order until the owning
// thread replays them into the real sink.
// Thread safety: as the target; the run logger serialises its writers,
// `MemorySink` and `DeferredSink` are for one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "log/event.h"

namespace zorva::scanner {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // One event, as built by the scanner (the logger completes it).
  virtual void Emit(log::Event ev) = 0;
  // One report built as a record; the same as `Emit(r.ToEvent())`, which is
  // what sinks that keep events do. The run's logger writes it directly.
  virtual void EmitRecord(const log::Record& r) { Emit(r.ToEvent()); }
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
  // or a receiver. Ignored by default. May be called from another thread
  // than the reports (the status line's ticker).
  virtual void Status(const std::string& /*line*/) {}
  // Findings reported so far (files and log entries); -1: not known.
  // May be called from the status line's ticker.
  virtual int64_t Findings() const { return -1; }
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

// What a sink answers about itself, taken once on the owning thread.
struct SinkTraits {
  bool debug = false;
  bool allReasons = false;
  std::string ownLogFile;

  static SinkTraits Of(const EventSink& sink) { return {sink.Debug(), sink.AllReasons(), sink.OwnLogFile()}; }
};

// Keeps events, CSV lines and deferred actions in the order they came, for
// `Replay` on the thread that owns the real sink.
class DeferredSink final : public EventSink {
 public:
  // `traits` must outlive the sink.
  explicit DeferredSink(const SinkTraits& traits) : traits_(traits) {}

  void Emit(log::Event ev) override { items_.emplace_back(std::move(ev)); }
  void EmitCSV(const std::string& hash, const std::string& path, int64_t score) override {
    items_.emplace_back(MemorySink::CsvLine{hash, path, score});
  }
  bool Debug() const override { return traits_.debug; }
  bool AllReasons() const override { return traits_.allReasons; }
  std::string OwnLogFile() const override { return traits_.ownLogFile; }

  // An action that must run on the owning thread, in its place among the
  // events (a hand-off that reports through the real sink itself).
  void Defer(std::function<void()> action) { items_.emplace_back(std::move(action)); }

  // Hands everything kept to `to` and runs the actions, in order; empties
  // the sink.
  void Replay(EventSink& to);

 private:
  const SinkTraits& traits_;
  std::vector<std::variant<log::Event, MemorySink::CsvLine, std::function<void()>>> items_;
};

}  // namespace zorva::scanner
