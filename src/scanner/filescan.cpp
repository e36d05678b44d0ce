#include "scanner/filescan.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.h"
#include "scanner/core.h"

namespace zorva::scanner {

using std::chrono::system_clock;

namespace {

constexpr auto kZeroTime = system_clock::time_point::min();
constexpr auto kCPUWait = std::chrono::seconds(60);
constexpr int kYaraTimeout = 10;
constexpr int kFileNameRuleTimeout = 4;
constexpr size_t kTypeBytes = 20;
// The first read takes one page: enough for the type check, and most small
// files are then already complete.
constexpr size_t kFirstRead = 4096;

std::string timeText(system_clock::time_point t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  return text::TimestampUTC(t);
}

system_clock::time_point fromTimespec(const timespec& ts) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::string toHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return r;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void debugEvent(const std::string& message, log::Event fields = {}) {
  log::Logger& l = Log();
  if (!l.debug()) return;
  log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Filescan, message);
  for (auto& [k, v] : fields) ev[k] = std::move(v);
  l.LogN(std::move(ev));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads until `want` bytes are in `buf` or the end of the file; returns the
// errno of a failed read (0 on success).
int readUpTo(int fd, std::string& buf, size_t want) {
  size_t have = buf.size();
  if (have >= want) return 0;
  buf.resize(want);
  while (have < want) {
    ssize_t n = read(fd, buf.data() + have, want - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      buf.resize(have);
      return err;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  buf.resize(have);
  return 0;
}

struct EvpCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EvpMdDeleter {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// Digest contexts fetched once per thread and reused for every file.
struct Hasher {
  std::unique_ptr<EVP_MD, EvpMdDeleter> md[3];
  std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter> ctx[3];
  Hasher() {
    static constexpr const char* kNames[3] = {"MD5", "SHA1", "SHA256"};
    for (int i = 0; i < 3; ++i) {
      md[i].reset(EVP_MD_fetch(nullptr, kNames[i], nullptr));
      ctx[i].reset(EVP_MD_CTX_new());
    }
  }
};

}  // namespace

// ---- SampleInfo and helpers ----

log::Event SampleInfo::getMap() const {
  log::Event m;
  m["file"] = name;
  m["ext"] = ext;
  m["score"] = static_cast<int64_t>(score);
  m["size"] = size;
  m["created"] = timeText(created);
  m["modified"] = timeText(modified);
  m["accessed"] = timeText(accessed);
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty() && v != "-") m[key] = v;
  };
  optional("permissions", permissions);
  optional("md5", md5);
  optional("sha1", sha1);
  optional("sha256", sha256);
  optional("type", fileType);
  if (firstbytes) m["firstbytes"] = toHex(*firstbytes) + " / " + text::RemoveNonASCII(*firstbytes);
  return m;
}

std::string getFileTypeFromMagic(const std::map<std::string, std::string>& magics, std::string_view header) {
  if (header.size() > kTypeBytes) header = header.substr(0, kTypeBytes);
  // Longest prefix first: a few map lookups instead of a pass over the table.
  std::string key;
  for (size_t n = header.size(); n >= 1; --n) {
    key.assign(header.substr(0, n));
    auto it = magics.find(key);
    if (it != magics.end()) return it->second;
  }
  return "UNKNOWN";
}

bool isLogFile(const std::string& path, const std::string& /*ext*/, const std::string& /*type*/) {
  static const RE2::Options kOpts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  static const RE2 kLog(R"(\.log(\.[0-9]+)?$)", kOpts);
  static const RE2 kSyslog(R"(^/var/log/syslog(\.[0-9]+)?$)", kOpts);
  return RE2::PartialMatch(text::ToLower(path), kLog) || RE2::PartialMatch(path, kSyslog);
}

std::string FileExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return text::ToLower(path.substr(i - 1));
  }
  return "";
}

bool isDeepDiveCandidate(const std::string& path, const std::string& type) {
  if (type == "MDMP") return true;
  std::string base = text::ToLower(BaseName(path));
  if (text::HasPrefix(base, "mavo")) return false;
  for (const char* suffix : {".dmp", "domlog.nsf", "log.nsf", "inetlockout.nsf", ".trc"}) {
    if (text::HasSuffix(base, suffix)) return true;
  }
  return false;
}

Result<FileTimes> statTimes(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return Status::Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  FileTimes t;
  t.created = fromTimespec(st.st_ctim);
  t.modified = fromTimespec(st.st_mtim);
  t.accessed = fromTimespec(st.st_atim);
  return t;
}

int64_t getFileSize(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string PermissionText(mode_t mode) {
  std::string s;
  if (S_ISDIR(mode)) s.push_back('d');
  if (S_ISLNK(mode)) s.push_back('L');
  if (S_ISBLK(mode) || S_ISCHR(mode)) s.push_back('D');
  if (S_ISFIFO(mode)) s.push_back('p');
  if (S_ISSOCK(mode)) s.push_back('S');
  if (mode & S_ISUID) s.push_back('u');
  if (mode & S_ISGID) s.push_back('g');
  if (S_ISCHR(mode)) s.push_back('c');
  if (mode & S_ISVTX) s.push_back('t');
  if (s.empty()) s.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s.push_back((mode & (0400 >> i)) ? kRwx[i] : '-');
  return s;
}

Digests HashContent(std::string_view data) {
  thread_local Hasher h;
  for (int i = 0; i < 3; ++i) EVP_DigestInit_ex2(h.ctx[i].get(), h.md[i].get(), nullptr);
  // Chunks small enough to stay in cache while all three digests pass over them.
  constexpr size_t kChunk = 64 * 1024;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    for (int i = 0; i < 3; ++i) EVP_DigestUpdate(h.ctx[i].get(), data.data() + off, n);
  }
  Digests d;
  std::string* out[3] = {&d.md5, &d.sha1, &d.sha256};
  for (int i = 0; i < 3; ++i) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(h.ctx[i].get(), buf, &len);
    *out[i] = toHex(std::string_view(reinterpret_cast<const char*>(buf), len));
  }
  return d;
}

// ---- the pipeline ----

namespace {

// Store messages follow the logger reference, which start-up switches once.
class CurrentStoreLog final : public rulehub::StoreLog {
 public:
  void Debug(std::string message) override { rulehub::LoggerLog(CurrentLogger()).Debug(std::move(message)); }
  void Info(std::string message) override { rulehub::LoggerLog(CurrentLogger()).Info(std::move(message)); }
  void Error(std::string message) override { rulehub::LoggerLog(CurrentLogger()).Error(std::move(message)); }
  bool DebugEnabled() const override { return CurrentLogger().debug(); }
};

rulehub::StoreLog& currentStoreLog() {
  static CurrentStoreLog log;
  return log;
}

}  // namespace

ZorvaCore::ZorvaCore() : rules(nullptr, currentStoreLog()) {}

struct FileScanState {
  std::vector<std::optional<yara::Scanner>> scanners;  // one per default rule set
  std::vector<Status> scannerErrors;
  std::optional<yara::Scanner> fileNameScanner;
  Status fileNameScannerError;
  bool scannersMade = false;
  std::unordered_set<std::string> evilExtensions;  // lower-cased
  std::unordered_map<dev_t, bool> skipByDevice;    // skipPath answer per mounted file system
  std::string content;                             // reused between files
};

namespace {

FileScanState& stateOf(ZorvaCore& core) {
  if (!core.fileScanState) core.fileScanState = std::make_shared<FileScanState>();
  FileScanState& s = *core.fileScanState;
  if (!s.scannersMade) {
    s.scannersMade = true;
    for (const auto& rules : core.rules.YaraRules) {
      auto sc = yara::Scanner::Create(rules);
      if (sc.ok()) {
        sc.value().SetTimeout(kYaraTimeout);
        s.scanners.emplace_back(std::move(sc).value());
        s.scannerErrors.emplace_back();
      } else {
        s.scanners.emplace_back(std::nullopt);
        s.scannerErrors.push_back(sc.status());
      }
    }
    if (!core.rules.FileNameIOCRule.empty()) {
      auto sc = yara::Scanner::Create(core.rules.FileNameIOCRule);
      if (sc.ok()) {
        sc.value().SetTimeout(kFileNameRuleTimeout);
        s.fileNameScanner.emplace(std::move(sc).value());
      } else {
        s.fileNameScannerError = sc.status();
      }
    }
    for (const auto& e : core.rules.EVIL_EXTENSIONS) s.evilExtensions.insert(asciiLower(e));
  }
  return s;
}

// The master file-name rule over the path: true when it matched or the scan
// failed (the per-IOC checks then decide).
bool globalFilenameIOCRule(FileScanState& s, const std::string& path) {
  if (!s.fileNameScanner) return true;
  auto r = s.fileNameScanner->ScanMem(path);
  return !r.ok() || !r.value().empty();
}

std::string metaText(const yara::Meta& m) {
  if (const auto* s = std::get_if<std::string>(&m.value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&m.value)) return std::to_string(*i);
  return std::get<bool>(m.value) ? "true" : "false";
}

}  // namespace

WalkResult ZorvaCore::scanFile(const std::string& path, const struct stat& info, const Status& err) {
  if (!err.ok()) return WalkResult::Continue;
  FileScanState& st = stateOf(*this);
  const bool isDir = S_ISDIR(info.st_mode);

  int32_t score = 0;
  Reasons reasons;
  std::string md5, sha1, sha256, type, permissions, ext;
  int64_t size = 0;
  bool haveContent = false;

  // The closing steps run for every entry that came without an error.
  struct Closing {
    ZorvaCore& core;
    std::function<void()> report;
    ~Closing() {
      report();
      if (core.fileCounter.Tick(core.filecycle)) core.runCyclicTasks();
    }
  } closing{*this, [&] {
    if (score > minScore) {
      SampleInfo s;
      s.name = path;
      s.ext = ext;
      s.size = size;
      s.md5 = md5;
      s.sha1 = sha1;
      s.sha256 = sha256;
      s.fileType = type;
      s.permissions = permissions;
      s.created = s.modified = s.accessed = kZeroTime;
      auto times = statTimes(path);
      if (times.ok()) {
        s.created = times.value().created;
        s.modified = times.value().modified;
        s.accessed = times.value().accessed;
      } else {
        debugEvent("Error reading MAC time stamp from file", {{"file", path}});
      }
      if (haveContent && st.content.size() >= kTypeBytes) s.firstbytes = st.content.substr(0, kTypeBytes);
      printResult(s, reasons);
      if (!md5.empty()) Log().LogCSV(md5, path, score);
    }
    if (corvane && corvaneActive && score >= corvaneLevel) {
      Status up = corvane(path);
      if (!up.ok()) {
        log::Event ev = log::MakeEvent(log::Level::Error, log::Module::Filescan, "Error sending file to corvane server");
        ev["file"] = path;
        ev["error"] = log::ErrorValue{up.message()};
        Log().LogN(std::move(ev));
      } else {
        log::Event ev =
            log::MakeEvent(log::Level::Info, log::Module::Filescan, "Successfully sent file to corvane server");
        ev["file"] = path;
        Log().LogN(std::move(ev));
      }
    }
  }};

  const WalkResult prune = isDir ? WalkResult::SkipDir : WalkResult::Continue;
  if (!intense && rules.CheckCustomSkip(path)) {
    debugEvent(fmt::format("Skipping file scan due to custom excludes {}", path));
    return prune;
  }
  if (!workingDir.empty() && CleanPath(path) == CleanPath(workingDir)) {
    debugEvent(fmt::format("Skipping file scan due to program path {}", path));
    return prune;
  }
  if (!isDir && !Log().logFile().empty() && BaseName(path) == BaseName(Log().logFile())) {
    debugEvent(fmt::format("Skipping file scan due to own log file {}", path));
    return WalkResult::Continue;
  }
  if (isDir) {
    auto it = st.skipByDevice.find(info.st_dev);
    bool skip = it != st.skipByDevice.end() ? it->second
                                             : st.skipByDevice.emplace(info.st_dev, skipPath(path, alldrives)).first->second;
    return skip ? WalkResult::SkipDir : WalkResult::Continue;
  }
  if (!S_ISREG(info.st_mode)) return WalkResult::Continue;

  size = static_cast<int64_t>(info.st_size);
  ext = FileExtension(path);
  if (printAll) debugEvent(fmt::format("Scanning file: {}", path));

  // File-name IOCs, behind the master rule.
  if (!rules.FileNameIOCs.empty() && globalFilenameIOCRule(st, path)) {
    for (const auto& ioc : rules.FileNameIOCs) {
      std::string matchText;
      if (ioc.FiocType == "regex") {
        if (!ioc.FiocRegex || !RE2::PartialMatch(path, *ioc.FiocRegex)) continue;
        matchText = ioc.FiocRegex->pattern();
      } else {
        if (path.find(ioc.FiocString) == std::string::npos) continue;
        matchText = ioc.FiocString;
      }
      if (ioc.FpRegex && RE2::PartialMatch(path, *ioc.FpRegex)) continue;
      score += ioc.Score;
      reasons.push_back(Reason{"File Name Characteristics", ioc.Comment, ioc.Score, {matchText}});
    }
  }

  // One descriptor serves the type check and the content read. O_NONBLOCK:
  // an entry swapped for a pipe after the walk looked at it must not block.
  Fd fd;
  bool atEOF = false;
  std::string& content = st.content;
  content.clear();
  if (size > 0) {
    type = "UNKNOWN";
    fd.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    struct stat now{};
    if (fd.fd >= 0 && (fstat(fd.fd, &now) != 0 || !S_ISREG(now.st_mode))) {
      close(fd.fd);
      fd.fd = -1;
      errno = EINVAL;
    }
    if (fd.fd < 0) {
      debugEvent(fmt::format("could not open file '{}' for file type check", path),
                 {{"error", log::ErrorValue{std::strerror(errno)}}});
    } else {
      // A file over the size limit only needs its type.
      size_t first = size > maxSize ? kTypeBytes
                                    : std::min<size_t>(kFirstRead, static_cast<size_t>(std::max<int64_t>(size, kTypeBytes)));
      int e = readUpTo(fd.fd, content, first);
      atEOF = e == 0 && content.size() < first;
      if (e != 0 || content.empty()) {
        debugEvent(fmt::format("could not read file '{}' for file type check", path),
                   {{"error", log::ErrorValue{e != 0 ? std::strerror(e) : "EOF"}}});
        if (e != 0) {
          close(fd.fd);
          fd.fd = -1;
        }
      } else {
        type = getFileTypeFromMagic(rules.MagicHeaders, std::string_view(content).substr(0, kTypeBytes));
      }
    }
  }

  const bool logScan = isLogFile(path, ext, type) && !nologscan && logFileScan;
  if (size == 0 || size > maxSize) {
    // The log scan reads line by line and never holds the file, so the
    // content-scan size limit must not keep large logs from it.
    if (size > maxSize && logScan) logFileScan(path);
    debugEvent(fmt::format("Skipping {} due to file size {}", path, size));
    return WalkResult::Continue;
  }

  if (logScan) logFileScan(path);

  if (dumpScanActive) {
    waitForCPU(log::Module::FileCheck, kCPUWait);
    if (isDeepDiveCandidate(path, type) && deepDiveScan) deepDiveScan(path);
  }

  if (!intense) {
    if (rules.ForceDeepScan(path)) {
      debugEvent(fmt::format("Forcing deeper scan due to fixed exception {}", path));
    } else if (rules.CheckSkip(path)) {
      debugEvent(fmt::format("Skipping deeper file scan due to fixed execption {}", path));
      return WalkResult::Continue;
    }
  }

  waitForCPU(log::Module::FileCheck, kCPUWait);
  permissions = PermissionText(info.st_mode);
  if (fd.fd < 0) return WalkResult::Continue;  // unreadable: ends silently

  // The relevance filter needs only the name and the type, so it runs before
  // the read: irrelevant files are never read in full.
  if (!intense && type == "UNKNOWN") {
    bool relevant = !ext.empty() && (isASCII(ext) ? st.evilExtensions.count(ext) > 0
                                                   : arrayContains(rules.EVIL_EXTENSIONS, ext));
    if (!relevant) {
      debugEvent(fmt::format("Skipping {}", path));
      return WalkResult::Continue;
    }
  }

  // Up to the size the walk saw: a file that grows meanwhile is scanned as
  // it was listed, one that shrinks as it is now.
  if (!atEOF && readUpTo(fd.fd, content, static_cast<size_t>(size)) != 0) return WalkResult::Continue;
  close(fd.fd);
  fd.fd = -1;
  haveContent = true;

  if (Log().debug()) {
    log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Filescan, "Scanning");
    ev["file"] = path;
    ev["type"] = type;
    Log().LogN(std::move(ev));
  }

  waitForCPU(log::Module::FileCheck, kCPUWait);
  Digests d = HashContent(content);
  md5 = std::move(d.md5);
  sha1 = std::move(d.sha1);
  sha256 = std::move(d.sha256);

  if (rules.GoodMD5hashes.find(md5) != rules.GoodMD5hashes.end() ||
      rules.GoodSHA1hashes.find(sha1) != rules.GoodSHA1hashes.end() ||
      rules.GoodSHA256hashes.find(sha256) != rules.GoodSHA256hashes.end()) {
    return WalkResult::Continue;
  }

  auto hashHit = [&](const auto& table, const std::string& h, const char* ref) {
    auto it = table.find(h);
    if (it == table.end()) return;
    score += 100;
    reasons.push_back(Reason{it->second, ref, 100, {}});
  };
  hashHit(rules.MalMD5hashes, md5, "MD5 hash list");
  hashHit(rules.MalSHA1hashes, sha1, "SHA1 hash list");
  hashHit(rules.MalSHA256hashes, sha256, "SHA256 hash list");

  if (rules.YaraRules.empty()) return WalkResult::Continue;
  const std::string base = BaseName(path);
  const std::string dir = DirName(path);
  for (size_t i = 0; i < rules.YaraRules.size() && i < st.scanners.size(); ++i) {
    waitForCPU(log::Module::FileCheck, kCPUWait);
    if (!st.scanners[i]) {
      Log().LogN(log::MakeEvent(log::Level::Error, log::Module::Filescan, st.scannerErrors[i].message()));
      continue;
    }
    yara::Scanner& sc = *st.scanners[i];
    (void)sc.SetString("filename", base);
    (void)sc.SetString("filepath", dir);
    (void)sc.SetString("extension", ext);
    (void)sc.SetString("filetype", type);
    (void)sc.SetInteger("filemode", static_cast<int64_t>(info.st_mode & 0777));
    if (Log().debug()) {
      log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Filescan, "YARA Scanning");
      ev["file"] = path;
      Log().LogN(std::move(ev));
    }
    auto res = sc.ScanMem(content);
    if (!res.ok()) {
      if (res.error() == yara::kScanTimeout) {
        log::Event ev = log::MakeEvent(log::Level::Info, log::Module::Filescan, "Scan timeout");
        ev["file"] = path;
        ev["timeout"] = text::DurationString(std::chrono::seconds(kYaraTimeout));
        Log().LogN(std::move(ev));
      } else {
        Log().LogN(log::MakeEvent(log::Level::Error, log::Module::Filescan, res.error()));
      }
      continue;
    }
    for (const yara::Match& m : res.value()) {
      if (Log().debug()) {
        log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Filescan, "yara match");
        ev["name"] = m.rule;
        Log().LogN(std::move(ev));
      }
      if (m.rule == "FalsePositive_MAVO_Report") {
        log::Event ev =
            log::MakeEvent(log::Level::Info, log::Module::Filescan, "File is a MAVO or ZORVA log file (YARA match)");
        ev["file"] = path;
        Log().LogN(std::move(ev));
        reasons.clear();
        score = 0;
        break;
      }
      int32_t sub = 75;
      std::string description = "no description", reference = "not set", metaType;
      bool falsePositive = false;
      for (const auto& meta : m.metas) {
        if (meta.identifier == "score") {
          if (const auto* v = std::get_if<int64_t>(&meta.value)) sub = static_cast<int32_t>(*v);
        } else if (meta.identifier == "description") {
          description = metaText(meta);
        } else if (meta.identifier == "reference") {
          reference = metaText(meta);
        } else if (meta.identifier == "falsepositive") {
          falsePositive = true;
        } else if (meta.identifier == "type") {
          metaType = metaText(meta);
        }
      }
      if (falsePositive || metaType == "memory") continue;
      score = static_cast<int32_t>(static_cast<uint32_t>(score) + static_cast<uint32_t>(sub));
      reasons.push_back(Reason{fmt::format("YARA rule {} / {}", m.rule, description), reference, sub,
                               getStringMatches(m.strings)});
    }
  }
  return WalkResult::Continue;
}

void ZorvaCore::runFileScan() {
  Log().PrintSeperator("File Scan");
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += path[i];
  }
  Log().LogN(log::MakeEvent(log::Level::Info, log::Module::Filescan,
                            fmt::format("The following paths will be scanned: {}", joined)));
  auto visit = [this](const std::string& p, const struct stat& info, const Status& err) {
    return scanFile(p, info, err);
  };
  for (const auto& raw : path) {
    ScanPath sp = ParseScanPath(raw);
    std::string p = customExpandEnv(sp.path);
    if (!alldrives) {
      FsClass c = FsClassOf(p);
      if (c != FsClass::Local) {
        Log().LogN(log::MakeEvent(log::Level::Info, log::Module::Filescan,
                                  c == FsClass::Pseudo
                                      ? fmt::format("Skipping {}, because this filesystem can not be scanned", p)
                                      : fmt::format("Skipping {}, use '--alldrives' to scan this filesystem", p)));
        continue;
      }
    }
    if (sp.recursive) {
      Log().LogN(log::MakeEvent(log::Level::Info, log::Module::Filescan, fmt::format("Scanning {} RECURSIVE", p)));
      Walk(p, visit);
    } else {
      Log().LogN(log::MakeEvent(log::Level::Info, log::Module::Filescan, fmt::format("Scanning {} NON RECURSIVE", p)));
      WalkFlat(p, visit);
    }
  }
}

}  // namespace zorva::scanner
