// The log file scan, the string check shared with the process scan, and the
// Sigma finding of one log event.
#include "scanner/logscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.h"
#include "rulehub/yara.h"
#include "scanner/core.h"
#include "sigma/logfields.h"

namespace zorva::scanner {

namespace {

constexpr int kLineYaraTimeout = 5;      // seconds per YARA scan of one string
constexpr int kFileNameRuleTimeout = 4;  // seconds for the combined file-name rule
constexpr size_t kSigmaElementMax = 1800;
constexpr size_t kSigmaElementKeep = 1700;
// Read block of `LineReader`; must be at least `kLogLineBuffer`.
constexpr size_t kReadBlock = 64 * 1024;

bool hasNonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
}

std::string joinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure building blocks

bool isOwnLogHeader(std::string_view head) {
  static const re2::RE2 re(
      "((MAVO|ZORVA): Info:? MODULE: Init MESSAGE: |<title>MAVO Report on|MAVO APT Scanner Changes|ZORVA APT "
      "Scanner Changes)");
  return re2::RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), re);
}

int32_t SigmaSeverityScore(std::string_view level) {
  if (level == "low") return 40;
  if (level == "medium") return 50;
  if (level == "high") return 70;
  if (level == "critical") return 100;
  return 0;
}

log::Event BuildSigmaEvent(log::Module module, const std::string& kind, const sigma::Event& e,
                           const std::vector<sigma::Match>& matches, const log::Event& extra) {
  struct Pick {
    const sigma::Match* match = nullptr;
    std::string level;
    int32_t score = 0;
  };
  Pick a, b;
  int64_t sum = 0;
  std::set<std::string> fieldNames;
  for (const sigma::Match& m : matches) {
    if (m.Rule == nullptr) continue;
    // A level outside the four severity words (also a different letter case)
    // counts as "low".
    std::string level = SigmaSeverityScore(m.Rule->Level) ? m.Rule->Level : std::string("low");
    const int32_t s = SigmaSeverityScore(level);
    sum += s;
    if (m.Rule->Fields) fieldNames.insert(m.Rule->Fields->begin(), m.Rule->Fields->end());
    if (s > a.score) {
      b = std::move(a);
      a = Pick{&m, std::move(level), s};
    } else if (s > b.score) {
      b = Pick{&m, std::move(level), s};
    }
  }
  if (a.match == nullptr || sum < 40) return {};

  const log::Level lvl = sum < 60 ? log::Level::Notice : sum < 80 ? log::Level::Warning : log::Level::Alert;
  std::string word = a.level;
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  log::Event ev = log::MakeEvent(lvl, module, fmt::format("{} Sigma match on {}", word, kind));
  ev["score"] = sum;
  auto addReason = [&ev](const Pick& p, int n) {
    const sigma::Rule& r = *p.match->Rule;
    ev[fmt::format("reason_{}", n)] = r.Title;
    ev[fmt::format("desc_{}", n)] = r.Description;
    ev[fmt::format("subscore_{}", n)] = static_cast<int64_t>(p.score);
    ev[fmt::format("matched_{}", n)] = text::RemoveNonASCII(p.match->MatchedStrings);
    if (r.References && !r.References->empty()) ev[fmt::format("ref_{}", n)] = joinWith(*r.References, ", ");
    std::vector<std::string> fps = r.FalsePositivesList();
    if (!fps.empty()) ev[fmt::format("falsepositives_{}", n)] = joinWith(fps, ", ");
  };
  addReason(a, 1);
  if (b.match != nullptr) addReason(b, 2);
  if (e.Raw.size() > kSigmaElementMax) {
    ev["element"] = text::RemoveNonASCII(std::string_view(e.Raw).substr(0, kSigmaElementKeep)) + " (truncated)";
  } else {
    ev["element"] = text::RemoveNonASCII(e.Raw);
  }
  for (const auto& [k, v] : extra) ev[k] = v;

  if (!fieldNames.empty()) {
    std::vector<std::string> texts;
    for (const std::string& name : fieldNames) {
      bool any = false;
      for (const sigma::KeyValue& kv : e.Data) {
        if (kv.Key != name) continue;
        any = true;
        texts.push_back(fmt::format("${}: '{}'", text::RemoveNonASCII(kv.Key), text::RemoveNonASCII(kv.Value)));
      }
      if (!any) texts.push_back(fmt::format("${}: null", text::RemoveNonASCII(name)));
    }
    std::sort(texts.begin(), texts.end());
    ev["fields"] = joinWith(texts, ", ");
  }
  return ev;
}

// ---------------------------------------------------------------------------
// LineReader

LineReader::LineReader(int fd, std::string prefill) : fd_(fd), buf_(std::max(kReadBlock, prefill.size())) {
  std::copy(prefill.begin(), prefill.end(), buf_.begin());
  end_ = prefill.size();
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
    lineStart_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    error_ = std::strerror(errno);
    return false;
  }
}

LineReader::Status LineReader::Next(std::string_view& line) {
  for (;;) {
    const size_t avail = end_ - begin_;
    const char* start = buf_.data() + begin_;
    lineStart_ = begin_;
    if (const void* nl = std::memchr(start, '\n', std::min(avail, kLogLineBuffer))) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      begin_ += len + 1;
      if (len > 0 && start[len - 1] == '\r') --len;
      line = std::string_view(start, len);
      return Status::Line;
    }
    if (avail >= kLogLineBuffer) {
      line = std::string_view(start, kLogLineBuffer);
      begin_ += kLogLineBuffer;
      return Status::TooLong;
    }
    if (eof_ || !error_.empty()) {
      // The last line has no line end; an error is reported after it.
      if (avail > 0) {
        line = std::string_view(start, avail);
        begin_ = end_;
        return Status::Line;
      }
      return eof_ ? Status::End : Status::Error;
    }
    fill();
  }
}

// ---------------------------------------------------------------------------
// checkString

namespace {

struct ScannerSlot {
  std::optional<yara::Scanner> scanner;
  zorva::Status error;
};

}  // namespace

struct LogScanState {
  bool made = false;
  std::optional<yara::Scanner> fileNameScanner;
  std::vector<ScannerSlot> log, reg, key;
};

namespace {

std::vector<ScannerSlot> makeSlots(const rulehub::YaraRuleSet& sets) {
  std::vector<ScannerSlot> out;
  for (const auto& rules : sets) {
    ScannerSlot slot;
    auto sc = yara::Scanner::Create(rules);
    if (sc.ok()) {
      slot.scanner.emplace(std::move(sc).value());
      slot.scanner->SetTimeout(kLineYaraTimeout);
      // Strings are scanned without a file behind them; rule sets that do not
      // declare a variable (or declare it as an integer) refuse the value,
      // which changes nothing.
      for (const char* name : {"filename", "filepath", "extension", "filetype", "filemode"}) {
        (void)slot.scanner->SetString(name, "");
      }
    } else {
      slot.error = sc.status();
    }
    out.push_back(std::move(slot));
  }
  return out;
}

LogScanState& logStateOf(ZorvaCore& core) {
  if (!core.logScanState) core.logScanState = std::make_shared<LogScanState>();
  LogScanState& s = *core.logScanState;
  if (!s.made) {
    s.made = true;
    s.log = makeSlots(core.rules.YaraRules_Log);
    s.reg = makeSlots(core.rules.YaraRules_Reg);
    s.key = makeSlots(core.rules.YaraRules_Key);
    if (!core.rules.FileNameIOCRule.empty()) {
      auto sc = yara::Scanner::Create(core.rules.FileNameIOCRule);
      if (sc.ok()) {
        s.fileNameScanner.emplace(std::move(sc).value());
        s.fileNameScanner->SetTimeout(kFileNameRuleTimeout);
      }
    }
  }
  return s;
}

std::string metaString(const yara::Meta& m) {
  if (const auto* s = std::get_if<std::string>(&m.value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&m.value)) return std::to_string(*i);
  return std::get<bool>(m.value) ? "true" : "false";
}

int32_t addScore(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

CheckResult ZorvaCore::checkString(log::Module module, const std::string& s, const std::vector<int>& selectors) {
  log::Logger& logger = Log();
  const bool debugOn = logger.debug();
  if (debugOn) logger.LogN(log::MakeEvent(log::Level::Debug, module, fmt::format("Checking string: {}", s)));
  LogScanState& st = logStateOf(*this);
  const re2::StringPiece sp(s.data(), s.size());

  // File-name IOCs behind the combined rule: a failed scan of the rule lets
  // the single IOCs decide.
  int32_t sum = 0;
  std::vector<std::string> found, comments;
  if (!rules.FileNameIOCs.empty()) {
    bool candidate = true;
    if (st.fileNameScanner) {
      auto r = st.fileNameScanner->ScanMem(s);
      candidate = !r.ok() || !r.value().empty();
    }
    if (candidate) {
      for (const rulehub::FileNameIOC& ioc : rules.FileNameIOCs) {
        std::string text;
        if (ioc.FiocType == "regex") {
          if (!ioc.FiocRegex || !re2::RE2::PartialMatch(sp, *ioc.FiocRegex)) continue;
          text = ioc.FiocRegex->pattern();
        } else {
          if (s.find(ioc.FiocString) == std::string::npos) continue;
          text = ioc.FiocString;
        }
        if (ioc.FpRegex && re2::RE2::PartialMatch(sp, *ioc.FpRegex)) continue;
        sum = addScore(sum, ioc.Score);
        found.push_back(std::move(text));
        comments.push_back(ioc.Comment);
      }
    }
  }
  if (sum > minScore) {
    CheckResult r;
    r.matched = true;
    r.matchedStrings = joinWith(found, " / ");
    r.kind = "filename";
    r.description = joinWith(comments, " / ");
    r.score = sum;
    return r;
  }

  // Keyword IOCs behind the combined expression. The expression's first
  // group is the keyword it found, so the table is searched only when that
  // text is not one of its keys.
  if (rules.KeywordIOCRegex && !rules.KeywordIOCs.empty() && re2::RE2::PartialMatch(sp, *rules.KeywordIOCRegex)) {
    const std::string* keyword = nullptr;
    const std::string* description = nullptr;
    re2::StringPiece hit;
    if (rules.KeywordIOCRegex->NumberOfCapturingGroups() >= 1 &&
        re2::RE2::PartialMatch(sp, *rules.KeywordIOCRegex, &hit)) {
      auto it = rules.KeywordIOCs.find(std::string(hit.data(), hit.size()));
      if (it != rules.KeywordIOCs.end()) {
        keyword = &it->first;
        description = &it->second;
      }
    }
    if (keyword == nullptr) {
      for (const auto& [k, d] : rules.KeywordIOCs) {
        if (!k.empty() && s.find(k) != std::string::npos) {
          keyword = &k;
          description = &d;
          break;
        }
      }
    }
    if (keyword != nullptr) {
      CheckResult r;
      r.matched = true;
      r.matchedStrings = *keyword;
      r.kind = "keyword";
      r.description = *description;
      r.score = 100;
      return r;
    }
  }

  for (int selector : selectors) {
    std::vector<ScannerSlot>& slots =
        selector == kYaraSelectLog ? st.log : selector == kYaraSelectReg ? st.reg : st.key;
    for (ScannerSlot& slot : slots) {
      Result<std::vector<yara::Match>> res =
          slot.scanner ? slot.scanner->ScanMem(s) : Result<std::vector<yara::Match>>(slot.error);
      if (!res.ok()) {
        if (res.error() == yara::kScanTimeout) {
          log::Event ev = log::MakeEvent(log::Level::Info, module, "Scan timeout");
          ev["str_len"] = static_cast<int64_t>(s.size());
          ev["timeout"] = text::DurationString(std::chrono::seconds(kLineYaraTimeout));
          logger.LogN(std::move(ev));
        } else {
          logger.LogN(log::MakeEvent(log::Level::Error, module, res.error()));
        }
        continue;
      }
      for (const yara::Match& m : res.value()) {
        if (debugOn) {
          log::Event ev = log::MakeEvent(log::Level::Debug, module, "yara match");
          ev["rulename"] = m.rule;
          logger.LogN(std::move(ev));
        }
        int32_t score = 75;
        std::string description = "no description", reference = "not set", type, limit;
        bool falsePositive = false;
        for (const yara::Meta& meta : m.metas) {
          if (meta.identifier == "score") {
            if (const auto* v = std::get_if<int64_t>(&meta.value)) score = static_cast<int32_t>(*v);
          } else if (meta.identifier == "description") {
            description = metaString(meta);
          } else if (meta.identifier == "reference") {
            reference = metaString(meta);
          } else if (meta.identifier == "type") {
            type = metaString(meta);
          } else if (meta.identifier == "falsepositive") {
            falsePositive = true;
          } else if (meta.identifier == "limit") {
            if (const auto* v = std::get_if<std::string>(&meta.value)) limit = *v;
          }
        }
        if (type == "memory" || falsePositive) continue;
        if (!limit.empty()) {
          if (debugOn) {
            logger.LogN(log::MakeEvent(log::Level::Debug, module,
                                       fmt::format("Match with module limitation '{}': {}", limit, m.rule)));
          }
          continue;
        }
        CheckResult r;
        r.matched = true;
        r.matchedStrings = getTruncatedString(joinWith(getStringMatches(m.strings), " "), 140);
        r.kind = "element";
        r.description = fmt::format("{} / {}", description, reference);
        r.score = addScore(sum, score);
        r.ruleName = m.rule;
        return r;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// scanSigma

void ZorvaCore::scanSigma(log::Module module, const std::string& kind, sigma::Event& e, const log::Event& extra) {
  if (!activeFeatures.count(Feature::Sigma) || !sigmaEngine || !sigmaEngine->compiled()) return;
  std::vector<sigma::Match> matches = sigmaEngine->Scan(e);
  if (matches.empty()) return;
  log::Event ev = BuildSigmaEvent(module, kind, e, matches, extra);
  if (ev.count("level")) Log().LogN(std::move(ev));
}

// ---------------------------------------------------------------------------
// scanLogFile

void ZorvaCore::scanLogFile(const std::string& path) {
  if (nologscan) return;
  log::Logger& logger = Log();
  const bool debugOn = logger.debug();
  constexpr log::Module kModule = log::Module::LogScan;

  std::chrono::system_clock::time_point modified{};
  if (auto times = statTimes(path); times.ok()) modified = times.value().modified;
  // Without a lookback the point is the zero time, which must not hide files
  // dated before it.
  if (lookbackT != std::chrono::system_clock::time_point{} && modified < lookbackT) {
    if (debugOn) {
      log::Event ev = log::MakeEvent(log::Level::Debug, kModule, "skipping log file due to lookback filter");
      ev["file"] = path;
      ev["modified"] = text::TimestampUTC(modified);
      logger.LogN(std::move(ev));
    }
    return;
  }
  if (debugOn) {
    log::Event ev = log::MakeEvent(log::Level::Debug, kModule, "scanning log file");
    ev["file"] = path;
    ev["size"] = getFileSize(path);
    ev["modified"] = text::TimestampUTC(modified);
    logger.LogN(std::move(ev));
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    log::Event ev = log::MakeEvent(log::Level::Info, kModule, "access error");
    ev["file"] = path;
    ev["error"] = fmt::format("open {}: {}", path, std::strerror(errno));
    logger.LogN(std::move(ev));
    return;
  }

  // The probe for this scanner family's own output is the start of the line
  // reader's first block: no second read of those bytes.
  std::string head(kOwnLogProbe, '\0');
  size_t got = 0;
  bool headOK = true;
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      headOK = false;
      break;
    }
  }
  head.resize(got);
  if (headOK && isOwnLogHeader(head)) {
    ::close(fd);
    log::Event ev = log::MakeEvent(log::Level::Info, kModule, "File is a MAVO or ZORVA log file (Regex match)");
    ev["file"] = path;
    logger.LogN(std::move(ev));
    return;
  }
  if (!headOK) {
    head.clear();
    (void)::lseek(fd, 0, SEEK_SET);
  }
  LineReader reader(fd, std::move(head));

  std::string_view line;
  LineReader::Status status = reader.Next(line);
  if ((status == LineReader::Status::Line || status == LineReader::Status::TooLong) && hasNonASCII(line)) return;

  static const std::vector<int> kLogSelectors = {kYaraSelectLog};
  const bool sigmaOn = activeFeatures.count(Feature::Sigma) && sigmaEngine && sigmaEngine->compiled();
  const log::Event sigmaExtra = {{"file", path}};
  sigma::Event sev;
  sev.File = path;
  std::string current;
  int64_t count = 0;
  // With only keyword IOCs to look for (and no per-line Debug message) a line
  // can only match where the keyword expression matches. One search over the
  // bytes ahead then clears every whole line before its match: `clearUntil`
  // is a file offset before which no match starts.
  const bool keywordsOnly = !debugOn && rules.FileNameIOCs.empty() && rules.YaraRules_Log.empty();
  const re2::RE2* keywordRe = rules.KeywordIOCs.empty() ? nullptr : rules.KeywordIOCRegex.get();
  uint64_t clearUntil = 0;
  while (status == LineReader::Status::Line) {
    if (++count > maxLoglines) {
      if (debugOn) {
        log::Event ev = log::MakeEvent(log::Level::Debug, kModule, "Too many lines in log file, skip remaining lines");
        ev["file"] = path;
        ev["max_loglines"] = maxLoglines;
        logger.LogN(std::move(ev));
      }
      return;
    }
    bool check = true;
    if (keywordsOnly) {
      const uint64_t off = reader.lineOffset();
      if (off + line.size() > clearUntil) {
        std::string_view ahead = reader.ahead();
        re2::StringPiece found;
        if (keywordRe && keywordRe->Match(re2::StringPiece(ahead.data(), ahead.size()), 0, ahead.size(),
                                          re2::RE2::UNANCHORED, &found, 1)) {
          clearUntil = off + static_cast<uint64_t>(found.data() - ahead.data());
        } else {
          // Only whole lines are cleared: a keyword may go on in bytes not read yet.
          size_t lastLF = ahead.rfind('\n');
          clearUntil = off + (lastLF == std::string_view::npos ? 0 : lastLF + 1);
        }
      }
      check = off + line.size() > clearUntil;
    }
    if (!check) {
      if (sigmaOn) {
        sigma::SetLogLine(sev, line);
        scanSigma(kModule, "log entry", sev, sigmaExtra);
      }
      status = reader.Next(line);
      continue;
    }
    current.assign(line);
    CheckResult r = checkString(kModule, current, kLogSelectors);
    if (r.matched) {
      printMatch(kModule, r.matchedStrings, path, "log entry", log::Event{{"desc", r.description}}, r.score, current,
                 r.ruleName);
    }
    if (sigmaOn) {
      sigma::SetLogLine(sev, current);
      scanSigma(kModule, "log entry", sev, sigmaExtra);
    }
    status = reader.Next(line);
  }

  if (status == LineReader::Status::TooLong) {
    if (debugOn) {
      log::Event ev = log::MakeEvent(log::Level::Debug, kModule, "Buffer size is too small - very long line");
      ev["file"] = path;
      logger.LogN(std::move(ev));
    }
  } else if (status == LineReader::Status::Error) {
    log::Event ev;
    ev["level"] = log::Level::Error;
    ev["module"] = kModule;
    ev["file"] = path;
    ev["error"] = reader.error();
    logger.LogN(std::move(ev));
  }
}

}  // namespace zorva::scanner
