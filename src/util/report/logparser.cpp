#include "util/report/logparser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "common/text.h"
#include "common/unique_fd.h"

namespace zorva::report {

namespace {

// A line of this many bytes or more (without its line end) is reported.
constexpr size_t kLongLine = 4096;

#ifndef ZORVA_REPORT_MAX_LINE
#define ZORVA_REPORT_MAX_LINE (1u << 20)
#endif
// Longer lines are left out (reported); shorter ones are parsed whole.
constexpr size_t kMaxLine = std::max<size_t>(ZORVA_REPORT_MAX_LINE, kLongLine);

const char* const GEN_REGEX =
    R"((?P<scanner>MAVO|ZORVA|PELU): (?P<level>Alert|Warning|Notice|Info|Debug|Error): MODULE: (?P<module>[^\s]+))";

// Header-fact patterns by field key; each has the named group value.
const std::pair<const char*, const char*> FIELD_PATTERNS[] = {
    {"scanner", R"(MESSAGE: (Starting |)(?P<value>Zorva|Mavo|ZORVA Core|Pelu|ZORVA) (Scan VERSION|Version):)"},
    {"version", R"(MESSAGE: (Zorva|ZORVA|Mavo|ZORVA Core|Starting Pelu Scan) (Version|VERSION): (?P<value>[^\s]+))"},
    {"hostname", R"((Run on system|Finished PELU Scan SYSTEM): (?P<value>[^\s]+))"},
    {"arguments", R"(MESSAGE: Argument [Ll]ist: [\[]?(?P<value>.*?)[\]]?$)"},
    {"sigDate", R"(Signature Database: (?P<value>[^\s]+))"},
    {"startTime", R"((MESSAGE: Start Time:|scan started .*?TIME:|Starting Pelu Scan .*? TIME:) (?P<value>[0-9\.:TZ\s\-]+))"},
    {"endTime", R"((Mavo Scan finished TIME:| scan finished .*?TIME:|Finished PELU Scan .*? TIME:) (?P<value>[0-9\.:TZ\s\-]+))"},
    {"ip", R"(( IPADDRESS:|MESSAGE: IP Address[\s]?[0-9]?:) (?P<value>[^\s]+))"},
    {"username", R"(MESSAGE: Running as user: (?P<value>[^\s]+))"},
    {"admin", R"(User has admin rights: (?P<value>[^\s]+))"},
    {"platform", R"((Platform|Starting Pelu Scan .*? PLATFORM): (?P<value>.*))"},
};

const std::string kUnknown = "-";

std::string baseName(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(slash + 1));
}

// Reads a descriptor line by line, keeping each line's offset in the file
// and its number; lines of kLongLine bytes or more are noted in `longLines`.
class LineReader {
 public:
  LineReader(int fd, std::vector<LongLine>& longLines) : fd_(fd), buf_(64 * 1024), longLines_(longLines) {}

  // The next line (line end and one "\r" before it removed) and its offset.
  // False at the end of the file and at a read error. A line longer than
  // kMaxLine is skipped.
  bool Next(std::string_view& line, uint64_t& offset) {
    for (;;) {
      const char* start = buf_.data() + begin_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      size_t len;
      if (nl != nullptr) {
        len = static_cast<size_t>(nl - start);
      } else if (eof_) {
        if (end_ == begin_) return false;
        len = end_ - begin_;
      } else {
        if (end_ - begin_ > kMaxLine) {
          skipLongLine();
          continue;
        }
        if (!fill()) eof_ = true;
        continue;
      }
      lineNo_++;
      if (len >= kLongLine) longLines_.push_back({lineNo_, len, len <= kMaxLine});
      offset = base_ + begin_;
      line = std::string_view(start, len);
      begin_ += nl != nullptr ? len + 1 : len;
      if (len > kMaxLine) continue;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
  }

 private:
  // Drops a line that is too long up to and including its line end.
  void skipLongLine() {
    uint64_t len = 0;
    for (;;) {
      const char* start = buf_.data() + begin_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (nl != nullptr) {
        len += static_cast<uint64_t>(nl - start);
        begin_ += static_cast<size_t>(nl - start) + 1;
        break;
      }
      len += end_ - begin_;
      begin_ = end_;
      if (!fill()) {
        eof_ = true;
        break;
      }
    }
    lineNo_++;
    longLines_.push_back({lineNo_, len, false});
  }

  // Moves the unread rest to the front and reads more, growing the buffer
  // for a line that does not fit; false at the end of the file or on a
  // read error.
  bool fill() {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLine + 2));
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buf_;
  std::vector<LongLine>& longLines_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;  // file offset of buf_[0]
  uint64_t lineNo_ = 0;
  bool eof_ = false;
};

}  // namespace

// The open log file (regular files) or the copied lines (everything else).
class LineSource {
 public:
  LineSource(UniqueFd fd, bool copy, std::string path, const struct stat& st)
      : fd_(std::move(fd)), copy_(copy), path_(std::move(path)), size_(st.st_size), mtime_(st.st_mtim) {}

  int fd() const { return fd_.get(); }

  // Where a line read at `offset` can be found again.
  uint64_t Keep(std::string_view line, uint64_t offset) {
    if (!copy_) return offset;
    const uint64_t pos = copies_.size();
    copies_.append(line);
    return pos;
  }

  // Once parsed, copied logs need their descriptor no more.
  void Finish() {
    if (copy_) fd_.Reset();
  }

  // A log that was rewritten, cut or grown since it was opened would give
  // lines of another content than the ones parsed.
  Status Unchanged() const {
    if (copy_) return Status::Ok();
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Status::Error(fmt::format("stat {}: {}", path_, std::strerror(errno)));
    if (st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec) {
      return Status::Error(fmt::format("log file '{}' changed after it was parsed", path_));
    }
    return Status::Ok();
  }

  // Lines are read back through a window of the file: the lines of one level
  // lie in ascending order, so one read serves many of them.
  Status Read(uint64_t pos, uint32_t len, std::string& out) const {
    if (copy_) {
      out.assign(copies_, static_cast<size_t>(pos), len);
      return Status::Ok();
    }
    if (pos < windowPos_ || pos + len > windowPos_ + windowLen_) {
      if (Status s = fillWindow(pos, len); !s.ok()) return s;
      if (Status s = Unchanged(); !s.ok()) return s;
    }
    out.assign(window_.data() + (pos - windowPos_), len);
    return Status::Ok();
  }

 private:
  static constexpr size_t kWindow = 256 * 1024;

  // Reads the file from `pos` into the window, at least `len` bytes.
  Status fillWindow(uint64_t pos, uint32_t len) const {
    window_.resize(std::max<size_t>(kWindow, len));
    windowPos_ = pos;
    windowLen_ = 0;
    while (windowLen_ < window_.size()) {
      const ssize_t n = ::pread(fd_.get(), window_.data() + windowLen_, window_.size() - windowLen_,
                                static_cast<off_t>(pos + windowLen_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::Error(fmt::format("read {}: {}", path_, std::strerror(errno)));
      if (n == 0) break;
      windowLen_ += static_cast<size_t>(n);
    }
    if (windowLen_ < len) return Status::Error(fmt::format("log file {} was cut short after it was parsed", path_));
    return Status::Ok();
  }

  UniqueFd fd_;
  bool copy_;
  std::string path_;
  off_t size_;
  struct timespec mtime_;
  std::string copies_;
  mutable std::vector<char> window_;
  mutable uint64_t windowPos_ = 0;
  mutable size_t windowLen_ = 0;
};

Status LineList::Get(size_t i, std::string& out) const {
  const Ref& r = refs_.at(i);
  return source_->Read(r.pos, r.len, out);
}

Status LineList::SourceUnchanged() const { return source_ ? source_->Unchanged() : Status::Ok(); }

Result<std::vector<std::string>> LineList::Texts() const {
  std::vector<std::string> out(refs_.size());
  for (size_t i = 0; i < refs_.size(); i++) {
    if (Status s = Get(i, out[i]); !s.ok()) return s;
  }
  return out;
}

const std::string& HostLog::Env(const std::string& key) const {
  auto it = env.find(key);
  return it == env.end() ? kUnknown : it->second;
}

bool arrayContains(const std::vector<std::string>& list, std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = text::ToLower(text);
  for (const auto& item : list) {
    if (text::ToLower(item) == lower) return true;
  }
  return false;
}

struct LogParser::FieldSet {
  std::unique_ptr<RE2::Set> set;
};

Result<LogParser> LogParser::Create(FilterSet filters) {
  LogParser p;
  p.filters_ = std::move(filters);
  auto gen = regex::Regex::Compile(GEN_REGEX);
  if (!gen.ok()) return gen.status();
  p.genRegex_ = std::move(gen.value());
  p.levelGroup_ = p.genRegex_.SubexpIndex("level");
  p.moduleGroup_ = p.genRegex_.SubexpIndex("module");

  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(int64_t{64} << 20);
  auto fs = std::make_shared<FieldSet>();
  fs->set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  for (const auto& [key, pattern] : FIELD_PATTERNS) {
    auto re = regex::Regex::Compile(pattern);
    if (!re.ok()) return re.status();
    FieldPattern f{key, std::move(re.value()), 0};
    f.valueGroup = f.re.SubexpIndex("value");
    std::string err;
    if (fs->set->Add(pattern, &err) < 0) return Status::Error("error parsing regexp: " + err);
    p.fieldRegex_.push_back(std::move(f));
  }
  if (!fs->set->Compile()) return Status::Error("header-fact patterns do not compile as a set");
  p.fieldSet_ = std::move(fs);
  for (const char* name : SECTION_BLACKLIST) p.sectionBlacklist_.emplace_back(name);
  return p;
}

void LogParser::addFacts(std::string_view line, HostLog& log) const {
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  const re2::StringPiece sp(line.data(), line.size());
  if (!fieldSet_->set->Match(sp, &hits, &info) && info.kind != RE2::Set::kNoError) {
    // The set ran out of memory on this line: search every pattern.
    hits.clear();
    for (size_t i = 0; i < fieldRegex_.size(); i++) hits.push_back(static_cast<int>(i));
  }
  for (int i : hits) {
    const FieldPattern& f = fieldRegex_[static_cast<size_t>(i)];
    auto m = f.re.FindAt(line, 0);
    if (!m) continue;
    const regex::Span& v = m->groups[static_cast<size_t>(f.valueGroup)];
    const std::string_view value = v.matched ? line.substr(v.begin, v.end - v.begin) : std::string_view();
    std::string& slot = log.env[f.key];
    if (slot == kUnknown) {
      slot.assign(value);
    } else {
      slot.append(", ").append(value);
    }
  }
}

// Lines of the scanner's key-value format ("ZORVA: Alert: MODULE='x'") and
// JSON format (one object per line).
static bool isKeyValueOrJSON(std::string_view line) {
  if (!line.empty() && line.front() == '{') return line.find("\"module\":") != std::string_view::npos;
  return line.find(": MODULE='") != std::string_view::npos;
}

bool LogParser::parseLine(std::string_view line, uint64_t offset, HostLog& log, LineSource& source) const {
  if (filters_.CheckString(line)) return true;
  if (auto m = genRegex_.FindAt(line, 0)) {
    const regex::Span& lv = m->groups[static_cast<size_t>(levelGroup_)];
    const regex::Span& md = m->groups[static_cast<size_t>(moduleGroup_)];
    const std::string_view level = lv.matched ? line.substr(lv.begin, lv.end - lv.begin) : std::string_view();
    const std::string_view module = md.matched ? line.substr(md.begin, md.end - md.begin) : std::string_view();
    LineList* list = nullptr;
    if (level == "Alert") {
      list = &log.alerts;
    } else if (level == "Warning") {
      list = &log.warnings;
    } else if (level == "Notice") {
      list = &log.notices;
    } else if (level == "Info") {
      list = &log.infos;
    } else if (level == "Error") {
      list = &log.errors;
    }
    if (list != nullptr) list->refs_.push_back({source.Keep(line, offset), static_cast<uint32_t>(line.size())});
    if (module == "Filescan" && (level == "Alert" || level == "Warning" || level == "Notice")) {
      addFindingTime(line, log);
    }
    if (!module.empty() && !arrayContains(sectionBlacklist_, module)) log.sections[std::string(module)]++;
  } else if (isKeyValueOrJSON(line)) {
    return false;
  }
  addFacts(line, log);
  return true;
}

namespace {

// "2026-12-15T10:00:00Z": the time form of the scanner's log fields.
bool isUTCTimestamp(std::string_view t) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kShape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

void LogParser::addFindingTime(std::string_view line, HostLog& log) {
  static constexpr std::string_view kKey = " MODIFIED: ";
  const size_t at = line.find(kKey);
  if (at == std::string_view::npos) return;
  const std::string_view t = line.substr(at + kKey.size(), 20);
  // A file whose times could not be read carries the zero time.
  if (!isUTCTimestamp(t) || t.starts_with("0001-")) return;
  if (log.findingsFirst.empty() || t < log.findingsFirst) log.findingsFirst = t;
  if (log.findingsLast.empty() || t > log.findingsLast) log.findingsLast = t;
}

ParseOutcome LogParser::ParseLog(const std::string& path) const {
  ParseOutcome out;
  for (const auto& f : fieldRegex_) out.log.env[f.key] = kUnknown;
  out.log.filtersApplied = filters_.GetSize();
  out.log.fileName = baseName(path);

  // Non-blocking only for the open itself, so that a FIFO without a writer
  // does not hang the run (it then reads as empty).
  UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = owned.get();
  if (fd < 0) {
    out.failure = ParseFailure::kOpen;
    out.error = fmt::format("open {}: {}", path, std::strerror(errno));
    return out;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  auto source = std::make_shared<LineSource>(std::move(owned), !regular, path, st);

  LineReader reader(fd, out.longLines);
  std::string_view line;
  uint64_t offset = 0;
  size_t foreign = 0;
  while (reader.Next(line, offset)) {
    if (!parseLine(line, offset, out.log, *source)) foreign++;
  }
  source->Finish();
  for (LineList* l : {&out.log.alerts, &out.log.warnings, &out.log.notices, &out.log.errors, &out.log.infos}) {
    l->source_ = source;
  }
  if (out.log.sections.empty() && foreign > 0) {
    out.failure = ParseFailure::kNotText;
    out.error = kNotTextMessage;
  } else if (out.log.sections.empty()) {
    out.failure = ParseFailure::kNoSection;
    out.error = "not a single section found in log";
  }
  return out;
}

}  // namespace zorva::report
