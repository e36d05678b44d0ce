// Internal to the enumeration: reads locations below the root and turns
// commands into entries. One `Collector` per enumeration; the family
// readers (families.cpp) call it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "persist/enumerate.h"
#include "persist/parsers.h"
#include "persist/rootfs.h"

namespace zorva::persist {

class Collector {
 public:
  Collector(const RootFs& root, const EnumerateOptions& options) : root_(root), options_(options) {}

  const RootFs& root() const { return root_; }

  // The text of the file at `path`; nothing when it is missing (silently) or
  // unreadable (noted).
  std::optional<std::string> Read(std::string_view path);
  // The names in a folder, sorted; empty when missing or unreadable (noted).
  std::vector<RootFs::Name> List(std::string_view path);
  // The regular files of a folder (links followed within the root), as
  // paths of the folder joined with each name; `suffix` filters by ending.
  std::vector<std::string> Files(std::string_view dir, std::string_view suffix = "");
  // The folders of `dirs` that exist, each once (a folder reached through a
  // link, such as /lib on a merged-/usr system, counts once), resolved.
  std::vector<std::string> ExistingDirs(const std::vector<std::string>& dirs);
  // The home folders of the users (/etc/passwd) that exist, and /root.
  const std::vector<std::string>& Homes();

  // An entry for a command found in `location`.
  void AddCommand(const std::string& type, std::string_view location, const std::string& entry,
                  const Command& command);
  // An entry whose image is the file `path` itself (a script or program the
  // host runs directly).
  void AddFile(const std::string& type, std::string_view location, const std::string& entry, std::string_view path,
               bool script);
  // An entry without a program (a kernel module name, a library folder).
  void AddPlain(const std::string& type, std::string_view location, const std::string& entry,
                const std::string& launch);

  Enumeration Take() { return std::move(out_); }

 private:
  struct Program {
    std::string path;  // resolved inside the root; "" when not found
    bool missing = false;
  };
  Program resolve(const std::string& program, const std::string& searchPath);
  void addScript(const AutostartEntry& base, const std::string& script, bool ignored);
  void note(const Status& s);

  const RootFs& root_;
  EnumerateOptions options_;
  Enumeration out_;
  std::optional<std::vector<std::string>> homes_;
};

// The pieces of `text` between separators (a trailing separator gives no
// empty last piece).
std::vector<std::string_view> Fields(std::string_view text, char sep);

// The family readers, each adding its entries to the collector.
void CollectSystemd(Collector& c);
void CollectCron(Collector& c);
void CollectAtJobs(Collector& c);
void CollectSysV(Collector& c);
void CollectShellStartup(Collector& c);
void CollectDynamicLinker(Collector& c);
void CollectSsh(Collector& c);
void CollectUdevAndModules(Collector& c);
void CollectDesktopAutostart(Collector& c);
void CollectPam(Collector& c);
void CollectMotd(Collector& c);
void CollectPackageHooks(Collector& c);

}  // namespace zorva::persist
