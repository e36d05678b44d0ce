#include "scanner/filescan.h"

#include <fcntl.h>
#include <sys/mman.h>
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

#include "common/openssl_ptr.h"
#include "common/text.h"
#include "common/files.h"
#include "scanner/fileinfo.h"
#include "scanner/logscan.h"
#include "scanner/ordered_work.h"
#include "scanner/ownoutput.h"

namespace zorva::scanner {

using std::chrono::system_clock;

namespace {

constexpr auto kZeroTime = system_clock::time_point::min();
constexpr auto kCPUWait = std::chrono::seconds(60);
constexpr size_t kTypeBytes = 20;
// The first read takes one page: enough for the type check, and most small
// files are then already complete.
constexpr size_t kFirstRead = 4096;
// Entries handed to the workers and not yet reported, per worker.
constexpr size_t kEntriesAheadPerWorker = 32;

std::string timeText(system_clock::time_point t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  return text::TimestampUTC(t);
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Digest contexts fetched once per thread and reused for every file.
struct Hasher {
  openssl::MdPtr md[3];
  openssl::MdCtxPtr ctx[3];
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
  if (firstbytes) m["firstbytes"] = text::HexEncode(*firstbytes) + " / " + text::RemoveNonASCII(*firstbytes);
  return m;
}

Digests HashContent(std::string_view data, DigestKinds kinds) {
  thread_local Hasher h;
  const bool wanted[3] = {kinds.md5, kinds.sha1, kinds.sha256};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i]) EVP_DigestInit_ex2(h.ctx[i].get(), h.md[i].get(), nullptr);
  }
  // Chunks small enough to stay in cache while all three digests pass over them.
  constexpr size_t kChunk = 64 * 1024;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    for (int i = 0; i < 3; ++i) {
      if (wanted[i]) EVP_DigestUpdate(h.ctx[i].get(), data.data() + off, n);
    }
  }
  Digests d;
  std::string* out[3] = {&d.md5, &d.sha1, &d.sha256};
  for (int i = 0; i < 3; ++i) {
    if (!wanted[i]) continue;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(h.ctx[i].get(), buf, &len);
    *out[i] = text::HexEncode(std::string_view(reinterpret_cast<const char*>(buf), len));
  }
  return d;
}

// ---- the read buffer ----

void UnmapRegion::operator()(char* p) const {
  if (p != nullptr) munmap(p, length);
}

int ReadBuffer::grow(size_t want) {
  // Whole huge pages: the kernel backs them with 2 MiB pages where it can,
  // so filling a large buffer takes a few hundred page faults, not one per
  // 4 KiB.
  constexpr size_t kStep = size_t{2} << 20;
  const size_t capacity = (want + kStep - 1) / kStep * kStep;
  // The old storage goes before the new one is made, so a large file does
  // not hold both at once; the bytes already read move over.
  std::string kept(store_.get(), size_);
  store_.reset();
  capacity_ = 0;
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    size_ = 0;
    return errno;
  }
  madvise(p, capacity, MADV_HUGEPAGE);
  store_ = std::unique_ptr<char, UnmapRegion>(static_cast<char*>(p), UnmapRegion{capacity});
  capacity_ = capacity;
  std::copy(kept.begin(), kept.end(), store_.get());
  return 0;
}

int ReadBuffer::ReadUpTo(int fd, size_t want) {
  if (size_ >= want) return 0;
  // Grown only past the largest file read so far, never cleared.
  if (capacity_ < want) {
    if (int err = grow(want); err != 0) return err;
  }
  while (size_ < want) {
    ssize_t n = read(fd, store_.get() + size_, want - size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    size_ += static_cast<size_t>(n);
  }
  return 0;
}

// ---- the stages ----

FileScanner::Worker::Worker(const rulehub::RuleHub& rules)
    : scanners(MakeScanners(rules.YaraRules, kFileYaraTimeout)), fileNames(rules) {}

FileScanner::FileScanner(const RunSettings& settings, const rulehub::RuleHub& rules, EventSink& sink,
                         FileScanHandOffs handOffs)
    : settings_(settings),
      rules_(rules),
      sink_(sink),
      handOffs_(std::move(handOffs)),
      own_(rules),
      lookupKinds_(LookupDigestKinds(rules)),
      workingDir_(settings.workingDir.empty() ? std::string() : CleanPath(settings.workingDir)) {
  refreshOwnLog();
  for (const auto& e : rules.EVIL_EXTENSIONS) evilExtensions_.insert(text::ToLower(e));
}

FileScanner::~FileScanner() = default;

void FileScanner::refreshOwnLog() {
  const std::string own = sink_.OwnLogFile();
  ownLogBase_ = own.empty() ? std::string() : BaseName(own);
}

void FileScanner::debug(Entry& e, const std::string& message, log::Event fields) {
  if (!e.out->Debug()) return;
  log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Filescan, message);
  for (auto& [k, v] : fields) ev[k] = std::move(v);
  e.out->Emit(std::move(ev));
}

void FileScanner::handOff(Entry& e, std::function<void()> action) {
  if (e.deferred != nullptr) {
    e.deferred->Defer(std::move(action));
  } else {
    action();
  }
}

WalkResult FileScanner::ScanEntry(const std::string& path, const struct stat& info, const Status& err) {
  if (!err.ok()) {
    // A folder that cannot be listed comes back with its error; the first
    // ones are named at the end of the scan.
    if (S_ISDIR(info.st_mode)) {
      FileScanCounts folder;
      folder.skippedPermissionFolders = 1;
      counts_ += folder;
      if (handOffs_.tally) handOffs_.tally->AddFiles(TallyDelta(folder));
      if (unlistedFolders_.size() < kNamedUnlistedFolders) unlistedFolders_.push_back({path, err.message()});
    }
    return WalkResult::Continue;
  }
  if (pool_) return scanOnWorkers(path, info);
  Entry e{path, info, sink_};
  WalkResult next = WalkResult::Continue;
  if (auto end = PathTests(e)) {
    next = *end;
  } else {
    scanFile(e, own_);
  }
  entryDone(e);
  return next;
}

WalkResult FileScanner::scanOnWorkers(const std::string& path, const struct stat& info) {
  // Owned by the two closures: the job fills it on a worker, the completion
  // replays it here.
  struct Pending {
    Pending(const std::string& p, const struct stat& i, const SinkTraits& t) : events(t), entry(p, i, events) {
      entry.deferred = &events;
    }
    DeferredSink events;
    Entry entry;
  };
  auto pending = std::make_shared<Pending>(path, info, traits_);
  std::optional<WalkResult> end = PathTests(pending->entry);
  OrderedWork::Job job;
  if (!end) job = [this, pending](size_t worker) { scanFile(pending->entry, *workers_[worker]); };
  pool_->Submit(std::move(job), [this, pending] {
    pending->events.Replay(sink_);
    entryDone(pending->entry);
  });
  return end.value_or(WalkResult::Continue);
}

void FileScanner::scanFile(Entry& e, Worker& w) {
  WorkScope work(handOffs_.tally, e.path, static_cast<int64_t>(e.info.st_size), false);
  NameEvidence(e, w);
  OpenAndType(e, w);
  if (ContentWanted(e)) ContentEvidence(e, w);
  Report(e, w);
  if (e.haveContent) {
    ++e.counts.read;
  } else if (e.typed) {
    ++e.counts.typed;
  }
}

void FileScanner::ScanProgramFile(const std::string& path, const std::string& openPath, const struct stat& info) {
  Entry e{path, info, sink_};
  e.openPath = openPath;
  if (PathTests(e)) return;
  scanFile(e, own_);
}

void FileScanner::entryDone(const Entry& e) {
  counts_ += e.counts;
  if (handOffs_.tally) handOffs_.tally->AddFiles(TallyDelta(e.counts));
  if (counter_.Tick(settings_.filecycle) && handOffs_.housekeeping) handOffs_.housekeeping();
  if (progress_) progress_->Tick(counts_, e.path);
}

std::optional<WalkResult> FileScanner::PathTests(Entry& e) {
  const std::string& path = e.path;
  const bool isDir = S_ISDIR(e.info.st_mode);
  const WalkResult prune = isDir ? WalkResult::SkipDir : WalkResult::Continue;
  if (!settings_.intense && rules_.CheckCustomSkip(path)) {
    debug(e, fmt::format("Skipping file scan due to custom excludes {}", path));
    ++(isDir ? e.counts.skippedExcludedFolders : e.counts.skippedExcludedFiles);
    return prune;
  }
  if (!workingDir_.empty() && CleanPath(path) == workingDir_) {
    debug(e, fmt::format("Skipping file scan due to program path {}", path));
    return prune;
  }
  if (!isDir && !ownLogBase_.empty() && BaseName(path) == ownLogBase_) {
    debug(e, fmt::format("Skipping file scan due to own log file {}", path));
    return WalkResult::Continue;
  }
  if (isDir) {
    auto it = skipByDevice_.find(e.info.st_dev);
    if (it == skipByDevice_.end()) it = skipByDevice_.emplace(e.info.st_dev, skipPath(path, settings_.alldrives)).first;
    return it->second ? WalkResult::SkipDir : WalkResult::Continue;
  }
  if (!S_ISREG(e.info.st_mode)) return WalkResult::Continue;
  return std::nullopt;
}

void FileScanner::NameEvidence(Entry& e, Worker& w) {
  e.size = static_cast<int64_t>(e.info.st_size);
  ++e.counts.files;
  e.ext = FileExtension(e.path);
  if (settings_.printAll) debug(e, fmt::format("Scanning file: {}", e.path));
  for (const FileNameHit& hit : w.fileNames.Match(e.path)) e.reasons.push_back(FileNameReason(hit));
}

void FileScanner::OpenAndType(Entry& e, Worker& w) {
  ReadBuffer& content = w.content;
  content.clear();
  if (e.size <= 0) return;
  e.type = "UNKNOWN";
  // O_NONBLOCK: an entry swapped for a pipe after the walk looked at it must
  // not block.
  // A program's /proc link is a link by nature and is followed.
  e.fd.Reset(e.openPath.empty() ? OpenPath(e.path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)
                                : ::open(e.openPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat now{};
  if (e.fd && (fstat(e.fd.get(), &now) != 0 || !S_ISREG(now.st_mode))) {
    e.fd.Reset();
    errno = EINVAL;
  }
  if (!e.fd) {
    if (errno == EACCES || errno == EPERM) ++e.counts.skippedPermissionFiles;
    debug(e, fmt::format("could not open file '{}' for file type check", e.path),
          {{"error", log::ErrorValue{std::strerror(errno)}}});
    return;
  }
  // A file over the size limit only needs its type.
  const size_t first = e.size > settings_.maxSize
                           ? kTypeBytes
                           : std::min<size_t>(kFirstRead, static_cast<size_t>(std::max<int64_t>(e.size, kTypeBytes)));
  const int err = content.ReadUpTo(e.fd.get(), first);
  e.atEOF = err == 0 && content.size() < first;
  if (err != 0 || content.empty()) {
    debug(e, fmt::format("could not read file '{}' for file type check", e.path),
          {{"error", log::ErrorValue{err != 0 ? std::strerror(err) : "EOF"}}});
    if (err != 0) e.fd.Reset();
    return;
  }
  e.typed = true;
  e.type = getFileTypeFromMagic(rules_.MagicHeaders, content.view().substr(0, kTypeBytes));
}

bool FileScanner::ContentWanted(Entry& e) {
  const std::string& path = e.path;
  const bool logScan =
      handOffs_.logs != nullptr && !settings_.nologscan && handOffs_.logs->IsLogFile(path, e.ext, e.type);
  auto scanLog = [this, path] { handOffs_.logs->ScanFile(path); };
  if (e.size == 0 || e.size > settings_.maxSize) {
    // The log scan reads line by line and never holds the file, so the
    // content-scan size limit must not keep large logs from it.
    if (e.size > settings_.maxSize && logScan) handOff(e, scanLog);
    e.logScanned = logScan;
    if (e.size > settings_.maxSize) ++e.counts.skippedSize;
    debug(e, fmt::format("Skipping {} due to file size {}", path, e.size));
    return false;
  }
  if (logScan) handOff(e, scanLog);
  e.logScanned = logScan;
  if (settings_.dumpScanActive() && isDeepDiveCandidate(path, e.type)) {
    handOff(e, [this, path] {
      waitForCPU(log::Module::FileCheck, kCPUWait, sink_);
      DeepDiveFile(path, settings_, rules_, sink_, handOffs_.housekeeping);
    });
  }
  if (!settings_.intense) {
    if (rules_.ForceDeepScan(path)) {
      debug(e, fmt::format("Forcing deeper scan due to fixed exception {}", path));
    } else if (rules_.CheckSkip(path)) {
      debug(e, fmt::format("Skipping deeper file scan due to fixed execption {}", path));
      ++e.counts.skippedFixed;
      return false;
    }
  }
  waitForCPU(log::Module::FileCheck, kCPUWait, *e.out);
  e.permissions = PermissionText(e.info.st_mode);
  if (!e.fd) return false;  // unreadable: ends silently
  // The relevance filter needs only the name and the type, so it runs before
  // the read: irrelevant files are never read in full.
  if (!settings_.intense && e.type == "UNKNOWN") {
    const bool relevant = !e.ext.empty() && (isASCII(e.ext) ? evilExtensions_.count(e.ext) > 0
                                                             : arrayContains(rules_.EVIL_EXTENSIONS, e.ext));
    if (!relevant) {
      ++e.counts.skippedNotRelevant;
      debug(e, fmt::format("Skipping {}", path));
      return false;
    }
  }
  return true;
}

bool FileScanner::readContent(Entry& e, Worker& w) {
  // Up to the size the walk saw: a file that grows meanwhile is scanned as
  // it was listed, one that shrinks as it is now.
  if (!e.atEOF && w.content.ReadUpTo(e.fd.get(), static_cast<size_t>(e.size)) != 0) return false;
  e.fd.Reset();
  e.haveContent = true;
  e.counts.bytes += static_cast<int64_t>(w.content.size());
  return true;
}

void FileScanner::ContentEvidence(Entry& e, Worker& w) {
  if (!readContent(e, w)) return;
  if (e.out->Debug()) {
    log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Filescan, "Scanning");
    ev["file"] = e.path;
    ev["type"] = e.type;
    e.out->Emit(std::move(ev));
  }
  if (ownTranscript(e, w)) return;
  waitForCPU(log::Module::FileCheck, kCPUWait, *e.out);
  // Digests no hash list asks for are only made for a reported file (Report).
  e.hashed = true;
  if (lookupKinds_.any()) e.digests = HashContent(w.content.view(), lookupKinds_);
  if (IsKnownGood(rules_, e.digests)) return;
  AddHashEvidence(rules_, e.digests, e.reasons);
  yaraEvidence(e, w);
}

bool FileScanner::ownTranscript(Entry& e, const Worker& w) {
  const std::string_view content = w.content.view();
  if (!StartsLikeTranscript(content)) return false;
  TranscriptFacts facts;
  if (ScriptExtension(e.ext) || !CheckTranscript(content, &facts)) {
    e.reasons.push_back(Reason{kForgedOwnOutputReason, kTranscriptReference, kForgedOwnOutputScore, {}});
    return false;
  }
  // The log scan of a log file reports it already.
  if (!e.logScanned) e.out->Emit(TranscriptEvent(log::Module::Filescan, e.path, facts));
  e.reasons.clear();
  return true;
}

void FileScanner::yaraEvidence(Entry& e, Worker& w) {
  for (size_t i = 0; i < rules_.YaraRules.size() && i < w.scanners.size(); ++i) {
    waitForCPU(log::Module::FileCheck, kCPUWait, *e.out);
    yaraSet(e, w, i);
  }
}

void FileScanner::yaraSet(Entry& e, Worker& w, size_t index) {
  ScannerSlot& slot = w.scanners[index];
  EventSink& out = *e.out;
  if (slot.scanner) {
    yara::Scanner& sc = *slot.scanner;
    (void)sc.SetString("filename", BaseName(e.path));
    (void)sc.SetString("filepath", DirName(e.path));
    (void)sc.SetString("extension", e.ext);
    (void)sc.SetString("filetype", e.type);
    (void)sc.SetInteger("filemode", static_cast<int64_t>(e.info.st_mode & 0777));
    if (out.Debug()) {
      log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Filescan, "YARA Scanning");
      ev["file"] = e.path;
      out.Emit(std::move(ev));
    }
  }
  auto res = slot.Scan(w.content.view());
  if (!res.ok()) {
    out.Emit(YaraFailureEvent(log::Module::Filescan, res.status(), kFileYaraTimeout, {{"file", e.path}}));
    return;
  }
  for (const yara::Match& m : res.value()) {
    if (out.Debug()) {
      log::Event ev = log::MakeEvent(log::Level::Debug, log::Module::Filescan, "yara match");
      ev["name"] = m.rule;
      out.Emit(std::move(ev));
    }
    if (m.rule == "FalsePositive_MAVO_Report") {
      // The rule sees only the start of the file: its reasons are dropped
      // only when the whole text has the shape of the scanner's output.
      if (ScriptExtension(e.ext) || !CheckOwnOutput(w.content.view())) {
        e.reasons.push_back(Reason{kForgedOwnOutputReason, m.rule, kForgedOwnOutputScore, {}});
        continue;
      }
      log::Event ev =
          log::MakeEvent(log::Level::Info, log::Module::Filescan, "File is a MAVO or ZORVA log file (YARA match)");
      ev["file"] = e.path;
      out.Emit(std::move(ev));
      e.reasons.clear();
      return;
    }
    RuleMeta meta = ReadRuleMeta(m);
    if (meta.Ignored()) continue;
    e.reasons.push_back(YaraReason(m, meta));
  }
}

void FileScanner::Report(Entry& e, const Worker& w) {
  const int32_t score = getTotalScore(e.reasons);
  if (score > settings_.minScore) {
    SampleInfo s;
    s.name = e.path;
    s.ext = e.ext;
    s.score = score;
    s.size = e.size;
    if (e.hashed) completeDigests(e, w);
    s.md5 = e.digests.md5;
    s.sha1 = e.digests.sha1;
    s.sha256 = e.digests.sha256;
    s.fileType = e.type;
    s.permissions = e.permissions;
    s.created = s.modified = s.accessed = kZeroTime;
    if (auto times = statTimes(e.source()); times.ok()) {
      s.created = times.value().created;
      s.modified = times.value().modified;
      s.accessed = times.value().accessed;
    } else {
      debug(e, "Error reading MAC time stamp from file", {{"file", e.path}});
    }
    if (e.haveContent && w.content.size() >= kTypeBytes) s.firstbytes = std::string(w.content.view().substr(0, kTypeBytes));
    ReportFileFinding(*e.out, settings_.minScore, s, e.reasons);
    ++e.counts.findings;
    if (!s.md5.empty()) e.out->EmitCSV(s.md5, e.path, score);
  }
  if (handOffs_.upload && settings_.corvaneActive() && score >= settings_.corvaneLevel) {
    handOff(e, [this, path = e.source(), score] { upload(path, score); });
  }
}

void FileScanner::completeDigests(Entry& e, const Worker& w) {
  const DigestKinds missing{!lookupKinds_.md5, !lookupKinds_.sha1, !lookupKinds_.sha256};
  if (!missing.any()) return;
  Digests rest = HashContent(w.content.view(), missing);
  if (missing.md5) e.digests.md5 = std::move(rest.md5);
  if (missing.sha1) e.digests.sha1 = std::move(rest.sha1);
  if (missing.sha256) e.digests.sha256 = std::move(rest.sha256);
}

void FileScanner::upload(const std::string& path, int32_t score) {
  if (!handOffs_.upload || !settings_.corvaneActive() || score < settings_.corvaneLevel) return;
  Status up = handOffs_.upload(path);
  if (!up.ok()) {
    log::Event ev = log::MakeEvent(log::Level::Error, log::Module::Filescan, "Error sending file to corvane server");
    ev["file"] = path;
    ev["error"] = log::ErrorValue{up.message()};
    sink_.Emit(std::move(ev));
  } else {
    log::Event ev = log::MakeEvent(log::Level::Info, log::Module::Filescan, "Successfully sent file to corvane server");
    ev["file"] = path;
    sink_.Emit(std::move(ev));
  }
}

// ---- the module ----

void FileScanner::startWorkers() {
  if (settings_.threads < 1) return;
  const auto threads = static_cast<size_t>(settings_.threads);
  traits_ = SinkTraits::Of(sink_);
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(rules_));
  // Even one worker pays: besides running beside the walk, its allocations
  // (libyara builds and frees thousands of module objects per scan) come
  // from a heap of their own instead of the main one, scattered by loading
  // the signatures, and the scans run a fifth faster. Enough entries ahead
  // for a large file at the front not to idle the other workers; the events
  // of an entry are small.
  pool_ = std::make_unique<OrderedWork>(threads, threads * kEntriesAheadPerWorker);
}

void FileScanner::stopWorkers() {
  if (!pool_) return;
  pool_->Finish();
  pool_.reset();
  workers_.clear();
}

void FileScanner::Run() {
  refreshOwnLog();
  // Not a member: the stages above must not rely on the walk's order.
  auto announce = [this](std::string message) {
    sink_.Emit(log::MakeEvent(log::Level::Info, log::Module::Filescan, std::move(message)));
  };
  std::string joined;
  for (size_t i = 0; i < settings_.path.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += settings_.path[i];
  }
  announce(fmt::format("The following paths will be scanned: {}", joined));
  counts_ = FileScanCounts{};
  unlistedFolders_.clear();
  const auto started = std::chrono::steady_clock::now();
  progress_ = std::make_unique<ProgressLine>(sink_, handOffs_.tally);
  startWorkers();
  auto visit = [this](const std::string& p, const struct stat& info, const Status& err) {
    return ScanEntry(p, info, err);
  };
  for (const auto& raw : settings_.path) {
    ScanPath sp = ParseScanPath(raw);
    std::string p = customExpandEnv(sp.path);
    // Cleaned once like the walk's joined paths ("/srv//www", "./x", "x/"),
    // so that reports and anchored patterns see one form of every path.
    if (!p.empty()) p = CleanPath(p);
    if (!settings_.alldrives) {
      FsClass c = FsClassOf(p);
      if (c != FsClass::Local) {
        announce(c == FsClass::Pseudo ? fmt::format("Skipping {}, because this filesystem can not be scanned", p)
                                      : fmt::format("Skipping {}, use '--alldrives' to scan this filesystem", p));
        continue;
      }
    }
    announce(fmt::format("Scanning {} {}", p, sp.recursive ? "RECURSIVE" : "NON RECURSIVE"));
    if (sp.recursive) {
      Walk(p, visit);
    } else {
      WalkFlat(p, visit);
    }
    // The next path's announcement follows this path's last report.
    if (pool_) pool_->Finish();
  }
  stopWorkers();
  progress_.reset();  // removes the status line before the summary
  reportUnlistedFolders();
  sink_.Emit(SummaryEvent(counts_, std::chrono::steady_clock::now() - started));
}

void FileScanner::reportUnlistedFolders() {
  for (const auto& [folder, error] : unlistedFolders_) {
    log::Event ev = log::MakeEvent(log::Level::Info, log::Module::Filescan, "Folder not scanned: cannot be listed");
    ev["folder"] = folder;
    ev["error"] = log::ErrorValue{error};
    sink_.Emit(std::move(ev));
  }
  const int64_t more = counts_.skippedPermissionFolders - static_cast<int64_t>(unlistedFolders_.size());
  if (more > 0) {
    log::Event ev =
        log::MakeEvent(log::Level::Info, log::Module::Filescan, "Further folders not scanned: cannot be listed");
    ev["count"] = more;
    sink_.Emit(std::move(ev));
  }
  unlistedFolders_.clear();
}

}  // namespace zorva::scanner
