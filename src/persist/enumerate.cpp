/*
 * Collects autostart entries by reading files below a root through `RootFs`, turning what the
 * family collectors find into `FoundEntry` values. `Read`, `List`, `Files` and `ExistingDirs` wrap
 * the root's calls and pass every failure except not-found to `note`, which records it in
 * `unreadable`. `AddCommand`, `AddFile` and `AddPlain` build entries and append them to
 * `out_.entries` in call order. Paths stay below the root internally and are converted with
 * `HostPath` only when stored in an entry. `Homes` is computed once and cached in `homes_`. The
 * two entry points run the collectors and hand the result over through `Take`.
 */
#include "persist/enumerate.h"

#include <sys/stat.h>

#include <algorithm>

#include "persist/collector.h"
#include "persist/command.h"

namespace zorva::persist {

nlohmann::json AutostartEntry::ToJSON() const {
  return nlohmann::json{{"type", Type},           {"location", Location},   {"image_path", ImagePath},
                        {"image_name", ImageName}, {"arguments", Arguments}, {"md5", MD5},
                        {"sha1", SHA1},            {"sha256", SHA256},       {"entry", Entry},
                        {"launch_string", LaunchString}};
}

// Splits on every `sep`. Consecutive separators give empty fields, but a trailing separator adds
// no empty last field, and empty text gives none: "a:b:" -> {"a","b"}, "a::b" -> {"a","","b"}.
std::vector<std::string_view> Fields(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = std::min(text.find(sep, i), text.size());
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// ---- reading -------------------------------------------------------------------

void Collector::note(const Status& s) {
  // Only real failures are kept: an ok status and a not-found status are both dropped, so absent
  // locations stay silent.
  if (!s.ok() && !s.IsNotFound()) out_.unreadable.push_back(s.message());
}

// Files larger than `maxFileSize` fail in the root's read and come back as nullopt like any other
// failure.
std::optional<std::string> Collector::Read(std::string_view path) {
  auto r = root_.Read(path, options_.maxFileSize);
  if (!r.ok()) {
    note(r.status());
    return std::nullopt;
  }
  return std::move(r).value();
}

// An unlistable folder yields an empty list, so callers simply loop over nothing.
std::vector<RootFs::Name> Collector::List(std::string_view path) {
  auto r = root_.List(path);
  if (!r.ok()) {
    note(r.status());
    return {};
  }
  return std::move(r).value();
}

// An empty `suffix` keeps every name. Folders are dropped, and a link is kept only when its target
// resolves to a regular file. The path returned is the joined, unresolved name.
std::vector<std::string> Collector::Files(std::string_view dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const RootFs::Name& n : List(dir)) {
    if (!n.name.ends_with(suffix)) continue;
    const std::string path = JoinInRoot(dir, n.name);
    if (n.dir) continue;
    if (n.link) {
      auto r = root_.Resolve(path);
      if (!r.ok() || !S_ISREG(r.value().info.st_mode)) continue;
    }
    out.push_back(path);
  }
  return out;
}

// Returns resolved folder paths in input order, each only once, so two names of the same folder
// (for example one a link to the other) are read once.
std::vector<std::string> Collector::ExistingDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& d : dirs) {
    auto r = root_.Resolve(d);
    if (!r.ok()) {
      note(r.status());
      continue;
    }
    if (!S_ISDIR(r.value().info.st_mode)) continue;
    if (std::find(out.begin(), out.end(), r.value().path) == out.end()) out.push_back(r.value().path);
  }
  return out;
}

// Candidates are "/root" and the sixth passwd field of each line that holds at least six fields
// and an absolute path longer than "/". Only those that resolve to existing folders remain.
const std::vector<std::string>& Collector::Homes() {
  if (homes_) return *homes_;
  std::vector<std::string> candidates{"/root"};
  if (auto passwd = Read("/etc/passwd")) {
    for (const std::string_view line : Fields(*passwd, '\n')) {
      const std::vector<std::string_view> f = Fields(line, ':');
      if (f.size() >= 6 && f[5].size() > 1 && f[5].front() == '/') candidates.emplace_back(f[5]);
    }
  }
  // Resolution can still turn a candidate into "/", for example through a link, which is why "/"
  // is erased after resolving rather than only filtered before it.
  homes_ = ExistingDirs(candidates);
  // "/" as a home (system accounts) holds no start-up files of a user.
  std::erase(*homes_, std::string("/"));
  return *homes_;
}

// ---- entries ----------------------------------------------------------------------

Collector::Program Collector::resolve(const std::string& program, const std::string& searchPath) {
  // An absolute program is resolved directly, and `missing` is set only on not-found; other
  // failures leave both fields empty. A relative path with a slash is left unresolved. A bare name
  // is searched in the search path folders, where the first regular file wins, and `missing` is
  // never set for it.
  Program p;
  if (program.empty()) return p;
  if (program.front() == '/') {
    auto r = root_.Resolve(program);
    if (r.ok()) p.path = r.value().path;
    p.missing = !r.ok() && r.status().IsNotFound();
    return p;
  }
  if (program.find('/') != program.npos) return p;
  for (const std::string& dir : SearchFolders(searchPath.empty() ? kDefaultSearchPath : searchPath)) {
    // `SearchFolders` drops empty elements, so `front()` always has a character; relative elements
    // such as "." are skipped.
    if (dir.front() != '/') continue;
    auto r = root_.Resolve(JoinInRoot(dir, program));
    if (r.ok() && S_ISREG(r.value().info.st_mode)) {
      p.path = r.value().path;
      break;
    }
  }
  return p;
}

void Collector::AddCommand(const std::string& type, std::string_view location, const std::string& entry,
                           const Command& command) {
  // `ImageName` comes from the program as written, while `ImagePath` is the resolved file in host
  // form, or empty when nothing resolved.
  FoundEntry f;
  AutostartEntry& e = f.entry;
  e.Type = type;
  e.Location = root_.HostPath(location);
  e.Entry = entry;
  e.LaunchString = command.command;
  const SplitCommand split = Split(command.command);
  const Program p = resolve(split.program, command.searchPath);
  e.ImagePath = p.path.empty() ? "" : root_.HostPath(p.path);
  e.ImageName = BaseName(split.program);
  e.Arguments = split.arguments;
  // A "-" prefix (failureIgnored) keeps a missing program from being flagged, and `ImagePath` then
  // stays empty.
  f.missing = p.missing && !command.failureIgnored;
  // A flagged missing program has no resolved path, so the written path is shown instead.
  if (f.missing) e.ImagePath = root_.HostPath(split.program);
  out_.entries.push_back(f);
  // The script entry is appended right after its command's entry and copies that entry's type,
  // location, entry and launch string.
  if (!split.script.empty()) addScript(e, split.script, command.failureIgnored);
}

void Collector::addScript(const AutostartEntry& base, const std::string& script, bool ignored) {
  // Only an absolute script path names a file without knowing the
  // command's working folder.
  if (script.front() != '/') return;
  // The copy keeps the command's `Arguments` and launch string; only the image fields are replaced
  // by the script's.
  FoundEntry f;
  f.entry = base;
  const Program p = resolve(script, "");
  // A script that fails to resolve for any reason other than not-found gives no entry at all.
  if (p.path.empty() && !p.missing) return;
  f.entry.ImagePath = root_.HostPath(p.missing ? script : p.path);
  f.entry.ImageName = BaseName(script);
  f.missing = p.missing && !ignored;
  f.script = true;
  out_.entries.push_back(std::move(f));
}

void Collector::AddFile(const std::string& type, std::string_view location, const std::string& entry,
                        std::string_view path, bool script) {
  // Used for files that are themselves the autostart item (scripts, start-up files); the launch
  // string is the written path, not the resolved one.
  FoundEntry f;
  AutostartEntry& e = f.entry;
  e.Type = type;
  e.Location = root_.HostPath(location);
  e.Entry = entry;
  auto r = root_.Resolve(path);
  // Falls back to the written path when resolution fails, so a broken entry still names its file.
  e.ImagePath = root_.HostPath(r.ok() ? r.value().path : std::string(path));
  e.ImageName = BaseName(path);
  e.LaunchString = root_.HostPath(path);
  f.missing = !r.ok() && r.status().IsNotFound();
  f.script = script;
  out_.entries.push_back(std::move(f));
}

void Collector::AddPlain(const std::string& type, std::string_view location, const std::string& entry,
                         const std::string& launch) {
  // Entries with no program to resolve (folders, module names, keys): image fields, arguments and
  // hashes stay empty.
  FoundEntry f;
  f.entry.Type = type;
  f.entry.Location = root_.HostPath(location);
  f.entry.Entry = entry;
  f.entry.LaunchString = launch;
  out_.entries.push_back(std::move(f));
}

// ---- the enumeration ------------------------------------------------------------------

Enumeration EnumerateAutostarts(const RootFs& root, const EnumerateOptions& options) {
  // The call order fixes the order of the families in the result.
  Collector c(root, options);
  CollectSystemd(c);
  CollectCron(c);
  CollectSysV(c);
  CollectShellStartup(c);
  CollectDynamicLinker(c);
  CollectSsh(c);
  CollectUdevAndModules(c);
  CollectDesktopAutostart(c);
  CollectPam(c);
  CollectMotd(c);
  CollectPackageHooks(c);
  return c.Take();
}

// At jobs get their own entry point and are never part of `EnumerateAutostarts`.
Enumeration EnumerateAtJobs(const RootFs& root, const EnumerateOptions& options) {
  Collector c(root, options);
  CollectAtJobs(c);
  return c.Take();
}

bool LooksLikeSystemRoot(const std::string& dir) {
  auto isDir = [&](const char* name) {
    struct stat st {};
    // Uses `lstat` on the given folder directly, not through `RootFs`, so an "etc" that is a link
    // does not count as a folder.
    return ::lstat(JoinInRoot(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  return isDir("etc") && (isDir("usr") || isDir("var"));
}

}  // namespace zorva::persist
