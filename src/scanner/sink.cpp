/*
 * Delivers scanner reports: a sink that looks up the run's current logger on every call, one
 * shared instance of it, a message filter over kept events, and the in-order replay of a deferred
 * sink into another sink.
 */
#include "scanner/sink.h"

#include "scanner/lifecycle.h"

namespace zorva::scanner {

namespace {

class RunLogger final : public EventSink {
 public:
  // Each call asks CurrentLogger() anew, so a logger swapped in at start-up takes effect without
  // rebuilding the sink.
  void Emit(log::Event ev) override { CurrentLogger().LogN(std::move(ev)); }
  void EmitRecord(const log::Record& r) override { CurrentLogger().LogRecord(r); }
  void EmitCSV(const std::string& hash, const std::string& path, int64_t score) override {
    CurrentLogger().LogCSV(hash, path, score);
  }
  bool Debug() const override { return CurrentLogger().debug(); }
  bool AllReasons() const override { return CurrentLogger().AllReasons(); }
  std::string OwnLogFile() const override { return CurrentLogger().logFile(); }
  bool StatusWanted() const override { return CurrentLogger().StatusLineWanted(); }
  void Status(const std::string& line) override { CurrentLogger().SetStatusLine(line); }
  int64_t Findings() const override { return CurrentLogger().Findings(); }
};

}  // namespace

EventSink& RunLoggerSink() {
  // Function-local static: one instance for the process, built on the first call.
  static RunLogger sink;
  return sink;
}

std::vector<log::Event> MemorySink::WithMessage(const std::string& message) const {
  std::vector<log::Event> out;
  for (const log::Event& ev : events) {
    auto it = ev.find("message");
    // Exact text match; events without a "message" key are skipped.
    if (it != ev.end() && log::ValueText(it->second) == message) out.push_back(ev);
  }
  return out;
}

void DeferredSink::Replay(EventSink& to) {
  // Moved out first: an action may report through this sink's target only.
  auto items = std::move(items_);
  // Clears the moved-from vector so that anything emitted into this sink during the replay starts
  // a fresh list, kept for a later Replay rather than handled by this loop.
  items_.clear();
  for (auto& item : items) {
    if (auto* ev = std::get_if<log::Event>(&item)) {
      to.Emit(std::move(*ev));
    } else if (auto* csv = std::get_if<MemorySink::CsvLine>(&item)) {
      to.EmitCSV(csv->hash, csv->path, csv->score);
    } else {
      std::get<std::function<void()>>(item)();
    }
  }
}

}  // namespace zorva::scanner
