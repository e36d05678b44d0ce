/*
 * Runs the Autoruns and AtJobs modules: each root from AutostartRoots is opened as a RootFs, its
 * entries are enumerated by the module's enumerator, and each entry gets digests and goes to
 * scanAutorun. scanAutorun emits the entry, checks its launch string, then either reports a
 * missing program or reports script-line hits and passes the image to scanImage. The AutorunMemo
 * held by ZorvaCore is the state shared across entries and roots. Its digests, script hits and
 * scanned set are keyed by image path, so an image named by many entries is read and scanned once,
 * yet its script hits are reported for every entry.
 */
#include "scanner/autoruns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unique_fd.h"
#include "persist/enumerate.h"
#include "persist/parsers.h"
#include "scanner/core.h"

namespace zorva::scanner {

namespace {

constexpr std::string_view kNoWalk = ":NOWALK";

// Device and inode decide, so a folder reached through a link or another spelling counts as the
// same one. When either stat fails, only the exact strings are compared.
bool sameFolder(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  if (::stat(a.c_str(), &x) != 0 || ::stat(b.c_str(), &y) != 0) return a == b;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

void emitDebug(EventSink& sink, log::Module module, const std::string& message, const std::string& error) {
  // Nothing is built unless the sink wants debug events.
  if (!sink.Debug()) return;
  log::Event ev = log::MakeEvent(log::Level::Debug, module, message);
  ev["error"] = error;
  sink.Emit(std::move(ev));
}

// The entry's members as extra fields of a finding.
log::Event entryFields(const AutostartEntry& entry) {
  log::Event fields;
  log::MergeJSON(fields, entry.ToJSON());
  return fields;
}

// The path of a host path below `root` ("/mnt/img/etc/x" -> "/etc/x").
std::string inRoot(const persist::RootFs& root, const std::string& hostPath) {
  const std::string& prefix = root.Prefix();
  // An empty prefix means the root is the host's own "/", so host paths are already root paths.
  if (prefix.empty()) return hostPath;
  // An empty result marks a path outside the root, which callers skip. Example: prefix "/mnt/img"
  // turns "/mnt/img/etc/x" into "/etc/x", but "/mnt/imgx/a" fails the prefix plus "/" test and
  // yields "".
  return hostPath.starts_with(prefix + "/") ? hostPath.substr(prefix.size()) : "";
}

void fillDigests(AutostartEntry& e, const persist::RootFs& root, int64_t maxSize, AutorunMemo& memo) {
  // try_emplace stores empty digests on first sight, so an image that could not be read keeps
  // empty digests and is never read again.
  auto [it, fresh] = memo.digests.try_emplace(e.ImagePath);
  const std::string path = inRoot(root, e.ImagePath);
  if (fresh && !path.empty()) {
    // A negative maxSize is clamped to 0 before the unsigned cast, so no huge limit appears.
    auto content = root.Read(path, static_cast<uint64_t>(std::max<int64_t>(maxSize, 0)));
    if (content.ok()) it->second = HashContent(content.value());
  }
  e.MD5 = it->second.md5;
  e.SHA1 = it->second.sha1;
  e.SHA256 = it->second.sha256;
}

// The launch string through the string check; a match becomes a finding
// with the entry's members as fields.
void checkLaunchString(ZorvaCore& core, log::Module module, const AutostartEntry& entry) {
  const std::string& text = entry.LaunchString;
  // Only the keyword YARA selector is passed to the string check.
  static const std::vector<int> kKeySelectors = {kYaraSelectKey};
  if (text.empty()) return;
  CheckResult r = core.checkString(module, text, kKeySelectors);
  if (!r.matched) return;
  log::Event fields = entryFields(entry);
  fields["desc"] = r.description;
  // Entries without an image name are reported under their entry text.
  const std::string& object = entry.ImageName.empty() ? entry.Entry : entry.ImageName;
  ReportMatch(*core.sink, module, r.matchedStrings, object, r.kind, fields, r.score, "", r.ruleName);
}

// The matched command lines of a script image (none for a program).
std::vector<ScriptHit> scriptHits(ZorvaCore& core, log::Module module, const std::string& imagePath,
                                  const AutorunFacts& facts) {
  static const std::vector<int> kKeySelectors = {kYaraSelectKey};
  std::vector<ScriptHit> hits;
  const std::string path = inRoot(*facts.root, imagePath);
  if (path.empty()) return hits;
  auto content = facts.root->Read(path, persist::EnumerateOptions{}.maxFileSize);
  if (!content.ok()) return hits;
  const std::string& text = content.value();
  // Only flagged scripts or files starting with "#!" are read line by line. Any NUL byte marks
  // binary content, which gives no hits.
  if (!(facts.script || text.starts_with("#!")) || text.find('\0') != std::string::npos) return hits;
  for (const persist::ScriptLine& line : persist::ScriptLines(text)) {
    CheckResult r = core.checkString(module, line.text, kKeySelectors);
    if (!r.matched) continue;
    hits.push_back(ScriptHit{line.line, text::RemoveNonASCII(line.text), r.score, std::move(r.matchedStrings),
                             std::move(r.kind), std::move(r.description), std::move(r.ruleName)});
  }
  return hits;
}

void reportScriptHits(ZorvaCore& core, log::Module module, const AutostartEntry& entry,
                      const std::vector<ScriptHit>& hits) {
  for (const ScriptHit& h : hits) {
    log::Event fields = entryFields(entry);
    fields["desc"] = h.description;
    fields["line"] = static_cast<int64_t>(h.line);
    fields["script_line"] = h.text;
    ReportMatch(*core.sink, module, h.matchedStrings, entry.ImageName, h.kind, fields, h.score, "", h.ruleName);
  }
}

void reportMissing(EventSink& sink, log::Module module, const AutostartEntry& entry) {
  log::Event ev = log::MakeEvent(log::Level::Notice, module, "Autostart entry points at a missing file");
  log::MergeJSON(ev, entry.ToJSON());
  sink.Emit(std::move(ev));
}

// The image of an entry through the file scan.
void scanImage(ZorvaCore& core, log::Module module, const std::string& path) {
  EventSink& sink = *core.sink;
  // O_NONBLOCK: a FIFO planted as an image must not hold the scan up.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  // O_NOFOLLOW makes opening an image whose last component is a symlink fail, which ends here with
  // a Debug line.
  if (!f) {
    emitDebug(sink, module, "could not open image path", fmt::format("open {}: {}", path, std::strerror(errno)));
    return;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    emitDebug(sink, module, "could not get image path file infos",
              fmt::format("stat {}: {}", path, std::strerror(errno)));
    return;
  }
  // The file pipeline reports its own failures; it has none to hand back.
  core.scanFile(path, st, Status::Ok());
}

using Enumerate = persist::Enumeration (*)(const persist::RootFs&, const persist::EnumerateOptions&);

// Every root's entries of one module.
void scanRoots(ZorvaCore& core, log::Module module, Enumerate enumerate) {
  EventSink& sink = *core.sink;
  for (const std::string& dir : AutostartRoots(core.settings.root, core.settings.path)) {
    auto root = persist::RootFs::Open(dir);
    if (!root.ok()) {
      // Only the run's own root failing is an Error; an extra scan path that fails gives a Debug
      // line.
      if (dir == core.settings.root) {
        log::Event ev = log::MakeEvent(log::Level::Error, module, "could not open the system root");
        ev["error"] = root.error();
        sink.Emit(std::move(ev));
      } else {
        emitDebug(sink, module, "could not open the system root", root.error());
      }
      continue;
    }
    persist::Enumeration found = enumerate(root.value(), {});
    for (const std::string& problem : found.unreadable) {
      emitDebug(sink, module, "could not read autostart location", problem);
    }
    for (persist::FoundEntry& f : found.entries) {
      // Missing programs and entries without an image path keep empty digests.
      if (!f.missing && !f.entry.ImagePath.empty()) {
        fillDigests(f.entry, root.value(), core.settings.maxSize, core.autorunMemo);
      }
      // The RootFs lives only for this loop iteration, so the pointer in AutorunFacts is valid
      // just for this call.
      core.scanAutorun(f.entry, AutorunFacts{module, f.missing, f.script, &root.value()});
    }
  }
}

}  // namespace

std::vector<std::string> AutostartRoots(const std::string& root, const std::vector<std::string>& paths) {
  // An empty root stands for the host's "/".
  std::vector<std::string> out = {root.empty() ? "/" : root};
  for (std::string p : paths) {
    if (p.ends_with(kNoWalk)) p.resize(p.size() - kNoWalk.size());
    // The host's own "/" (the default scan path) is the root that --root
    // replaces, never one more.
    if (p.empty() || sameFolder(p, "/") || !persist::LooksLikeSystemRoot(p)) continue;
    bool known = false;
    // Each candidate is compared with every root already kept, including the first. Example: root
    // "/", paths "/", "/mnt/img:NOWALK", "/mnt/img" gives "/" and then "/mnt/img" once, if it
    // looks like a system root.
    for (const std::string& r : out) known = known || sameFolder(r, p);
    if (!known) out.push_back(p);
  }
  return out;
}

void ZorvaCore::scanAutoruns() {
  Log().PrintSeperator("Autoruns Scan");
  scanRoots(*this, log::Module::Autoruns, persist::EnumerateAutostarts);
}

void ZorvaCore::scanAtJobs() {
  Log().PrintSeperator("AtJobs Scan");
  scanRoots(*this, log::Module::AtJobs, persist::EnumerateAtJobs);
}

void ZorvaCore::scanAutorun(const AutostartEntry& entry, const AutorunFacts& facts) {
  const log::Module module = facts.module;
  log::Event info = log::MakeEvent(log::Level::Info, module, "Autostart entry");
  log::MergeJSON(info, entry.ToJSON());
  sink->Emit(std::move(info));

  checkLaunchString(*this, module, entry);
  if (facts.missing) {
    reportMissing(*sink, module, entry);
  } else if (!entry.ImagePath.empty()) {
    const std::string& image = entry.ImagePath;
    // Script lines are checked only for the first entry of an image that has a root. Later entries
    // reuse the stored hits, even entries without a root.
    if (facts.root && !autorunMemo.scriptHits.count(image)) {
      autorunMemo.scriptHits[image] = scriptHits(*this, module, image, facts);
    }
    if (auto it = autorunMemo.scriptHits.find(image); it != autorunMemo.scriptHits.end()) {
      reportScriptHits(*this, module, entry, it->second);
    }
    // The second member of insert's result is true only the first time, so each image is scanned
    // once per run.
    if (autorunMemo.scanned.insert(image).second) scanImage(*this, module, image);
  }
  // The counter's Tick against filecycle decides when the cyclic tasks run between entries.
  if (autorunCounter.Tick(settings.filecycle)) runCyclicTasks();
}

}  // namespace zorva::scanner
