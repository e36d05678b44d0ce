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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

  if (targetType == "stdin") return Status::Error("not implemented");
  if (targetType != "file" && targetType != "drive")
    return Status::Error(fmt::format("unknown target type '{}'", targetType));
  // Two halves of at least one byte each, and a window that stays a sane
  // allocation whatever the caller passes.
  if (s_.chunkSize < 2 || s_.chunkSize > (int64_t{1} << 30))
    return Status::Error(fmt::format("invalid chunk size {}", s_.chunkSize));

  Fd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Status::Error(errnoText("open", target, errno));

  const size_t chunk = static_cast<size_t>(s_.chunkSize);
  const size_t half = chunk / 2;
  buffer_.resize(chunk);
  buffer_.shrink_to_fit();
  uint8_t* buf = buffer_.data();

  off_t pos = 0;
  auto first = readFull(fd.get(), buf, chunk, pos, target);
  if (!first.ok()) return first.status();
  size_t len = first.value();
  if (len == 0) return Status::Ok();
  pos += static_cast<off_t>(len);
  int64_t f = static_cast<int64_t>(len);
  stats_.bytesRead += len;
  debug(fmt::format("read {} bytes", len));
  if (cyclicTasks_) cyclicTasks_();
  int64_t i = 0;

  for (;;) {
    std::span<const uint8_t> w(buf, len);
    if (w.empty()) {
      debug("empty chunk, skip");
    } else {
      if (!s_.rawMode) carveExecutables(w, i, f);
      WindowResult r = check(w, i, f);
      ++stats_.windows;
      if (shouldRestore(r)) writeChunk(r.name, s_.hostname, r.total, static_cast<uint64_t>(f), "raw", w);
    }

    // Slide: the second half of this window becomes the first of the next.
    const size_t keep = std::min(len, half);
    std::memmove(buf, buf + (len - keep), keep);
    size_t n = 0;
    for (;;) {
      ++i;
      auto r = readFull(fd.get(), buf + keep, half, pos, target);
      if (r.ok()) {
        n = r.value();
        break;
      }
      emit(Level::Error, "Read error - skipping some bytes", {{"error", log::ErrorValue{r.error()}}});
      if (pos > std::numeric_limits<off_t>::max() - static_cast<off_t>(half))
        return Status::Error(fmt::format("seek {}: {}", target, std::strerror(EOVERFLOW)));
      pos += static_cast<off_t>(half);
      f = static_cast<int64_t>(pos);
    }
    if (n == 0) return Status::Ok();
    len = keep + n;
    pos += static_cast<off_t>(n);
    stats_.bytesRead += n;
    debug(fmt::format("read {} bytes", n));
    f += static_cast<int64_t>(n);
    debug(fmt::format("new bytes read: {}", f));

    if (s_.throttle > 0) std::this_thread::sleep_for(std::chrono::seconds(s_.throttle * 10));
    if (i % 10 == 0) {
      if (progress_) progress_(fmt::format("Progress: {} MB\n", f / 1048576));
      if (cyclicTasks_) cyclicTasks_();
    }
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

WindowResult DeepDive::check(std::span<const uint8_t> data, int64_t index, int64_t offset) {
  const std::vector<Match> matches = checkChunk(data);
  // The window's score is a 32-bit sum that wraps like every score sum.
  int32_t total = 0;
  int highScores = 0;
  int64_t topScore = 0;
  const Match* top = nullptr;
  std::string topDescription;
  std::string topStrings;

  for (const Match& m : matches) {
    if (const Meta* nd = m.FindMeta("nodeepdive")) {
      if (const int64_t* v = std::get_if<int64_t>(&nd->value)) {
        if (*v > 0) {
          debug(fmt::format("skipping yara rule '{}' because of nodeepdive=1", m.rule));
          continue;
        }
      } else {
        emit(Level::Error, fmt::format("yara meta field 'nodeepdive' has unknown type '{}'", typeName(nd->value)));
      }
    }
    int64_t s = 0;
    if (const Meta* sc = m.FindMeta("score")) {
      if (const int64_t* v = std::get_if<int64_t>(&sc->value)) {
        // Scores are 32-bit values; clamping keeps sums of hostile metas defined.
        s = std::clamp<int64_t>(*v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      } else {
        emit(Level::Error, fmt::format("yara meta field 'score' has unknown type '{}'", typeName(sc->value)));
      }
    }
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
    if (s >= kHighScore && ++highScores > kMaxHighScores) {
      debug("Too many High Score YARA Matches. Likely False Positive.");
      break;
    }
    std::string strings;
    if (s > s_.noticeLevel) strings = getStringMatches(m.strings, data);
    debug(fmt::format("Rule name {} Score {}", m.rule, s));
    if (m.FindMeta("falsepositive") != nullptr) {
      total = score::WrappingSub(total, static_cast<int32_t>(s));
      continue;
    }
    if (s > topScore) {
      debug("New Top Score");
      topScore = s;
      top = &m;
      topDescription.clear();
      if (const Meta* d = m.FindMeta("description"))
        if (const auto* text = std::get_if<std::string>(&d->value)) topDescription = *text;
      topStrings = std::move(strings);
    }
    total = score::WrappingAdd(total, static_cast<int32_t>(s));
  }

  if (total < s_.noticeLevel) return WindowResult{};
  Level level = Level::Notice;
  if (total >= s_.alertLevel)
    level = Level::Alert;
  else if (total >= s_.warningLevel)
    level = Level::Warning;
  const std::string name = top != nullptr ? top->rule : std::string();
  emit(level, "YARA Score Rule Match",
       {{"target", target_},
        {"target_timestamp", targetTimestamp_},
        {"type", targetType_},
        {"name", name},
        {"score", int64_t{total}},
        {"description", topDescription},
        {"offset", offset},
        {"matching_strings", topStrings}});
  return WindowResult{name, total, false};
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
