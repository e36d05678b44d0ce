#include "deepdive/deepdive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/score.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "deepdive/pefile.h"

namespace zorva::deepdive {
namespace {

using log::Level;

// Carved executables whose sections add up to more than this are checked
// (and restored) as the whole window instead.
constexpr uint64_t kMaxCarvedSize = 10000000;
// Below this a rule's score is ignored entirely, whatever the levels.
constexpr int64_t kKillSwitchScore = 30;
// From this score on a match counts as a high score ...
constexpr int64_t kHighScore = 50;
// ... and more high scores than this in one check look like a false positive.
constexpr int kMaxHighScores = 3;
constexpr size_t kMaxShownStrings = 5;

std::string errnoText(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Reads until `want` bytes are in or the end of the data is reached. An error
// after some bytes came in returns those; the next call meets it again.
Result<size_t> readFull(int fd, uint8_t* dst, size_t want, off_t pos, const std::string& path) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, dst + got, want - got, pos + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got > 0) break;
      return Status::Error(errnoText("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

const char* typeName(const std::variant<std::string, int64_t, bool>& v) {
  switch (v.index()) {
    case 0: return "string";
    case 1: return "int";
    default: return "bool";
  }
}

std::string_view asText(std::span<const uint8_t> d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

}  // namespace

std::string getAgeString(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec));
  return text::TimestampUTC(t);
}

DeepDive::DeepDive(Settings settings, EventSink sink, std::vector<RuleSetScan> rules,
                   std::function<void()> cyclicTasks)
    : s_(std::move(settings)), sink_(std::move(sink)), rules_(std::move(rules)), cyclicTasks_(std::move(cyclicTasks)) {
  progress_ = [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };
}

void DeepDive::emit(log::Level level, std::string message, log::Event fields) {
  if (!sink_) return;
  log::Event ev = log::MakeEvent(level, log::Module::DeepDive, std::move(message));
  for (auto& [k, v] : fields) ev[k] = std::move(v);
  sink_(std::move(ev));
}

void DeepDive::debug(std::string message, log::Event fields) {
  if (s_.debug) emit(Level::Debug, std::move(message), std::move(fields));
}

std::string DeepDive::removeNonASCII(std::string_view s) { return text::RemoveNonASCII(s); }

Status DeepDive::Scan(const std::string& target, const std::string& targetType) {
  target_ = target;
  targetType_ = targetType;
  targetTimestamp_ = getAgeString(target);
  stats_ = Stats{};
  emit(Level::Info, fmt::format("scanning target ({})", s_.rawMode ? "raw mode" : "default mode"),
       {{"target", target_}, {"target_timestamp", targetTimestamp_}, {"type", targetType_}});
  if (Status st = checkTarget(targetType); !st.ok()) return st;

  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Status::Error(errnoText("open", target, errno));

  const size_t chunk = static_cast<size_t>(s_.chunkSize);
  buffer_.resize(chunk);
  buffer_.shrink_to_fit();
  Window w{fd.get()};
  auto first = readFull(w.fd, buffer_.data(), chunk, w.pos, target);
  if (!first.ok()) return first.status();
  w.len = first.value();
  if (w.len == 0) return Status::Ok();
  w.pos += static_cast<off_t>(w.len);
  w.offset = static_cast<int64_t>(w.len);
  stats_.bytesRead += w.len;
  debug(fmt::format("read {} bytes", w.len));
  if (cyclicTasks_) cyclicTasks_();

  for (;;) {
    scanWindow(w);
    auto more = slide(w);
    if (!more.ok()) return more.status();
    if (!more.value()) return Status::Ok();
    pace(w);
  }
}

// The target types and chunk sizes a scan accepts.
Status DeepDive::checkTarget(const std::string& targetType) const {
  if (targetType == "stdin") return Status::Error("not implemented");
  if (targetType != "file" && targetType != "drive")
    return Status::Error(fmt::format("unknown target type '{}'", targetType));
  // Two halves of at least one byte each, and a window that stays a sane
  // allocation whatever the caller passes.
  if (s_.chunkSize < 2 || s_.chunkSize > (int64_t{1} << 30))
    return Status::Error(fmt::format("invalid chunk size {}", s_.chunkSize));
  return Status::Ok();
}

// Checks the window in the buffer (carving executables first unless in raw
// mode) and restores it when it scores high enough.
void DeepDive::scanWindow(const Window& win) {
  std::span<const uint8_t> w(buffer_.data(), win.len);
  if (w.empty()) {
    debug("empty chunk, skip");
    return;
  }
  if (!s_.rawMode) carveExecutables(w, win.index, win.offset);
  WindowResult r = check(w, win.index, win.offset);
  ++stats_.windows;
  if (shouldRestore(r)) writeChunk(r.name, s_.hostname, r.total, static_cast<uint64_t>(win.offset), "raw", w);
}

// Slides the window: its second half becomes the first of the next, and the
// next half is read behind it. A half that cannot be read is reported and
// skipped. False at the end of the data.
Result<bool> DeepDive::slide(Window& w) {
  const size_t half = static_cast<size_t>(s_.chunkSize) / 2;
  uint8_t* buf = buffer_.data();
  const size_t keep = std::min(w.len, half);
  std::memmove(buf, buf + (w.len - keep), keep);
  size_t n = 0;
  for (;;) {
    ++w.index;
    auto r = readFull(w.fd, buf + keep, half, w.pos, target_);
    if (r.ok()) {
      n = r.value();
      break;
    }
    emit(Level::Error, "Read error - skipping some bytes", {{"error", log::ErrorValue{r.error()}}});
    if (w.pos > std::numeric_limits<off_t>::max() - static_cast<off_t>(half))
      return Status::Error(fmt::format("seek {}: {}", target_, std::strerror(EOVERFLOW)));
    w.pos += static_cast<off_t>(half);
    w.offset = static_cast<int64_t>(w.pos);
  }
  if (n == 0) return false;
  w.len = keep + n;
  w.pos += static_cast<off_t>(n);
  stats_.bytesRead += n;
  debug(fmt::format("read {} bytes", n));
  w.offset += static_cast<int64_t>(n);
  debug(fmt::format("new bytes read: {}", w.offset));
  return true;
}

// The pause after each window and, every tenth, progress and the cyclic tasks.
void DeepDive::pace(const Window& w) {
  if (s_.throttle > 0) std::this_thread::sleep_for(std::chrono::seconds(s_.throttle * 10));
  if (w.index % 10 == 0) {
    if (progress_) progress_(fmt::format("Progress: {} MB\n", w.offset / 1048576));
    if (cyclicTasks_) cyclicTasks_();
  }
}

void DeepDive::carveExecutables(std::span<const uint8_t> w, int64_t index, int64_t offset) {
  const uint8_t* base = w.data();
  size_t p = 0;
  while (w.size() - p >= 2) {
    const void* hit = ::memmem(base + p, w.size() - p, "MZ", 2);
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
    p = at + 2;
    std::span<const uint8_t> rest = w.subspan(at);
    auto parsed = pe::ParsePE(rest);
    if (!parsed.ok()) continue;
    const std::string ext = pe::getExt(parsed.value());
    const uint64_t size = parsed.value().RawSizeSum();
    if (size > kMaxCarvedSize) {
      WindowResult r = check(w, index, offset);
      if (shouldRestore(r)) {
        emit(Level::Info, "PE file would be bigger than 10MB. Writing it as RAW 3MB chunk.");
        writeChunk(r.name, s_.hostname, r.total, static_cast<uint64_t>(offset), "raw", w);
      }
    } else {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, rest.size()));
      WindowResult r = check(rest.first(n), index, offset);
      if (shouldRestore(r)) writeFile(r.name, s_.hostname, r.total, ext, rest, at);
    }
    ++stats_.carved;
  }
}

bool DeepDive::shouldRestore(const WindowResult& r) const {
  return !s_.restoreFolder.empty() && r.total > s_.restoreLevel && !r.suppressed;
}

std::vector<Match> DeepDive::checkChunk(std::span<const uint8_t> data) {
  std::vector<Match> all;
  for (const auto& scan : rules_) {
    auto r = scan(data);
    if (!r.ok()) {
      debug("could not check chunk", {{"error", log::ErrorValue{r.error()}}});
      continue;
    }
    auto& m = r.value();
    all.insert(all.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
  }
  return all;
}

// A rule with the meta "nodeepdive" above 0 takes no part in the deep dive.
bool DeepDive::excluded(const Match& m) {
  const Meta* nd = m.FindMeta("nodeepdive");
  if (nd == nullptr) return false;
  if (const int64_t* v = std::get_if<int64_t>(&nd->value)) {
    if (*v > 0) {
      debug(fmt::format("skipping yara rule '{}' because of nodeepdive=1", m.rule));
      return true;
    }
  } else {
    emit(Level::Error, fmt::format("yara meta field 'nodeepdive' has unknown type '{}'", typeName(nd->value)));
  }
  return false;
}

// The rule's "score" meta (0 without one).
int64_t DeepDive::ruleScore(const Match& m) {
  const Meta* sc = m.FindMeta("score");
  if (sc == nullptr) return 0;
  if (const int64_t* v = std::get_if<int64_t>(&sc->value)) {
    // Scores are 32-bit values; clamping keeps sums of hostile metas defined.
    return std::clamp<int64_t>(*v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  }
  emit(Level::Error, fmt::format("yara meta field 'score' has unknown type '{}'", typeName(sc->value)));
  return 0;
}

// Adds one match of score `s` to the tally: a false-positive rule subtracts
// its score, the highest-scoring rule becomes the window's top rule.
void DeepDive::addToTally(const Match& m, int64_t s, std::span<const uint8_t> data, Tally& t) {
  std::string strings;
  if (s > s_.noticeLevel) strings = getStringMatches(m.strings, data);
  debug(fmt::format("Rule name {} Score {}", m.rule, s));
  if (m.FindMeta("falsepositive") != nullptr) {
    t.total = score::WrappingSub(t.total, static_cast<int32_t>(s));
    return;
  }
  if (s > t.topScore) {
    debug("New Top Score");
    t.topScore = s;
    t.top = &m;
    t.topDescription.clear();
    if (const Meta* d = m.FindMeta("description"))
      if (const auto* text = std::get_if<std::string>(&d->value)) t.topDescription = *text;
    t.topStrings = std::move(strings);
  }
  t.total = score::WrappingAdd(t.total, static_cast<int32_t>(s));
}

WindowResult DeepDive::check(std::span<const uint8_t> data, int64_t index, int64_t offset) {
  const std::vector<Match> matches = checkChunk(data);
  Tally t;
  for (const Match& m : matches) {
    if (excluded(m)) continue;
    const int64_t s = ruleScore(m);
    if (s < kKillSwitchScore) {
      debug("kill switch for low score rules");
      continue;
    }
    if (s >= s_.noticeLevel) {
      if (m.rule == lastRuleName_ && index == lastChunkWithEvent_ + 1) {
        debug(fmt::format("double rule '{}' ({})", m.rule, index));
        return WindowResult{m.rule, 0, true};
      }
      lastChunkWithEvent_ = index;
      lastRuleName_ = m.rule;
    }
    if (s >= kHighScore && ++t.highScores > kMaxHighScores) {
      debug("Too many High Score YARA Matches. Likely False Positive.");
      break;
    }
    addToTally(m, s, data, t);
  }
  return reportWindow(t, offset);
}

// The match event of a window whose total reaches the notice level.
WindowResult DeepDive::reportWindow(const Tally& t, int64_t offset) {
  if (t.total < s_.noticeLevel) return WindowResult{};
  Level level = Level::Notice;
  if (t.total >= s_.alertLevel)
    level = Level::Alert;
  else if (t.total >= s_.warningLevel)
    level = Level::Warning;
  const std::string name = t.top != nullptr ? t.top->rule : std::string();
  emit(level, "YARA Score Rule Match",
       {{"target", target_},
        {"target_timestamp", targetTimestamp_},
        {"type", targetType_},
        {"name", name},
        {"score", int64_t{t.total}},
        {"description", t.topDescription},
        {"offset", offset},
        {"matching_strings", t.topStrings}});
  return WindowResult{name, t.total, false};
}

std::string DeepDive::getSurroundings(std::span<const uint8_t> data, std::string_view match) const {
  if (match.size() > data.size()) return "";
  const void* hit = ::memmem(data.data(), data.size(), match.data(), match.size());
  if (hit == nullptr) return "";
  const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data.data());
  const size_t range = static_cast<size_t>(std::max<int64_t>(s_.stringRange, 0));
  const size_t from = at > range ? at - range : 0;
  const size_t end = at + match.size();
  const size_t to = data.size() - end > range ? end + range : data.size();
  return std::string(asText(data.subspan(from, to - from)));
}

std::string DeepDive::getStringMatches(const std::vector<StringMatch>& strings, std::span<const uint8_t> data) const {
  // Equal matched data forms one entry, in the order first seen.
  std::vector<const std::string*> entries;
  std::unordered_map<std::string_view, size_t> seen;
  for (const auto& sm : strings) {
    if (seen.emplace(sm.data, entries.size()).second) entries.push_back(&sm.data);
  }
  const size_t maxLen = static_cast<size_t>(std::max<int64_t>(s_.maxStrLen, 0));
  auto shorten = [maxLen](std::string s) {
    if (s.size() > maxLen) {
      s.resize(maxLen);
      s += " (truncated)";
    }
    return s;
  };
  std::string out;
  for (size_t n = 0; n < entries.size(); ++n) {
    if (n == kMaxShownStrings) {
      out += " (only first 5 matches shown)";
      break;
    }
    if (n > 0) out += ' ';
    const std::string& x = *entries[n];
    if (x.size() > maxLen) {
      out += fmt::format("str{}: {}", n, removeNonASCII(shorten(x)));
    } else {
      std::string around = shorten(getSurroundings(data, x));
      out += fmt::format("str{}: {} in: {}", n, removeNonASCII(x), removeNonASCII(around));
    }
  }
  return out;
}

}  // namespace zorva::deepdive
