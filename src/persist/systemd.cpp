// The systemd family: service, socket, timer and path units of the system
// and user managers with their drop-ins, and the generators.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "persist/collector.h"
#include "persist/command.h"

namespace zorva::persist {

namespace {

const std::vector<std::string> kSystemUnitDirs = {
    "/etc/systemd/system",       "/run/systemd/system", "/usr/local/lib/systemd/system",
    "/lib/systemd/system",       "/usr/lib/systemd/system",
};
const std::vector<std::string> kUserUnitDirs = {
    "/etc/systemd/user", "/usr/local/lib/systemd/user", "/lib/systemd/user", "/usr/lib/systemd/user",
};
const std::vector<std::string> kGeneratorDirs = {
    "/etc/systemd/system-generators",     "/run/systemd/system-generators",
    "/usr/local/lib/systemd/system-generators", "/lib/systemd/system-generators",
    "/usr/lib/systemd/system-generators", "/etc/systemd/user-generators",
    "/usr/local/lib/systemd/user-generators", "/usr/lib/systemd/user-generators",
};

bool unitName(std::string_view n) {
  return n.ends_with(".service") || n.ends_with(".socket") || n.ends_with(".timer") || n.ends_with(".path");
}

std::string_view suffixOf(std::string_view n) { return n.substr(n.rfind('.') + 1); }

// One Exec line of a unit and the file that holds it.
struct Exec {
  Command command;
  std::string location;
};

struct Unit {
  std::string file;  // the unit file (resolved)
  std::string activates;
  std::vector<Exec> execs;
  std::vector<std::string> requiredPaths;
};

// One manager's view: its unit folders in precedence order.
struct Scope {
  std::string type;  // "systemd" or "systemd user"
  std::vector<std::string> dirs;
};

class Units {
 public:
  Units(Collector& c, Scope scope) : c_(c), scope_(std::move(scope)) {}

  void Run() {
    for (const std::string& dir : scope_.dirs) readEnabled(dir);
    for (const std::string& dir : scope_.dirs) readUnits(dir);
    for (auto& [name, unit] : units_) readDropIns(name, unit);
    for (const auto& [name, unit] : units_) emit(name, unit);  // a copy: emit may mark it
  }

 private:
  // Link names in the *.wants, *.requires and *.upholds folders.
  void readEnabled(const std::string& dir) {
    for (const RootFs::Name& n : c_.List(dir)) {
      if (!n.dir || !(n.name.ends_with(".wants") || n.name.ends_with(".requires") || n.name.ends_with(".upholds")))
        continue;
      for (const RootFs::Name& l : c_.List(JoinInRoot(dir, n.name))) enabled_.insert(l.name);
    }
  }

  bool inUnitDir(const std::string& path) const {
    const std::string folder = path.substr(0, path.rfind('/'));
    return std::find(scope_.dirs.begin(), scope_.dirs.end(), folder) != scope_.dirs.end();
  }

  // The units of one folder that no earlier folder defines. A link to a
  // unit of another unit folder is an alias; a link to /dev/null masks.
  void readUnits(const std::string& dir) {
    for (const RootFs::Name& n : c_.List(dir)) {
      if (n.dir || !unitName(n.name) || units_.count(n.name) || masked_.count(n.name)) continue;
      const std::string path = JoinInRoot(dir, n.name);
      if (n.link) {
        auto target = c_.root().ReadLink(path);
        if (target.ok() && target.value() == "/dev/null") {
          masked_.insert(n.name);
          continue;
        }
      }
      auto r = c_.root().Resolve(path);
      if (!r.ok()) continue;
      if (!S_ISREG(r.value().info.st_mode) || (n.link && inUnitDir(r.value().path))) continue;
      auto text = c_.Read(r.value().path);
      if (!text) continue;
      Unit u;
      u.file = r.value().path;
      UnitFile parsed = ParseUnit(*text);
      u.activates = parsed.activates;
      u.requiredPaths = std::move(parsed.requiredPaths);
      for (Command& cmd : parsed.execs) u.execs.push_back(Exec{std::move(cmd), u.file});
      units_.emplace(n.name, std::move(u));
    }
  }

  void readDropIns(const std::string& name, Unit& unit) {
    for (const std::string& dir : scope_.dirs) {
      for (const std::string& conf : c_.Files(JoinInRoot(dir, name + ".d"), ".conf")) {
        auto text = c_.Read(conf);
        if (!text) continue;
        UnitFile parsed = ParseUnit(*text);
        for (Command& cmd : parsed.execs) unit.execs.push_back(Exec{std::move(cmd), conf});
        for (std::string& p : parsed.requiredPaths) unit.requiredPaths.push_back(std::move(p));
      }
    }
  }

  std::string state(const std::string& name) const {
    if (enabled_.count(name)) return "enabled";
    // A template ("getty@.service") is enabled through its instances.
    if (const size_t at = name.find("@."); at != name.npos) {
      const std::string stem = name.substr(0, at + 1), suffix = name.substr(at + 1);
      for (const std::string& e : enabled_) {
        if (e.starts_with(stem) && e.ends_with(suffix)) return "enabled";
      }
    }
    return "disabled";
  }

  // Whether the unit may not run here: a path it requires is missing or
  // cannot be told without the running system (specifiers, globs).
  bool mayNotRun(const Unit& unit) const {
    for (const std::string& p : unit.requiredPaths) {
      if (p.find_first_of("%*?[") != p.npos || !c_.root().Resolve(p).ok()) return true;
    }
    return false;
  }

  void emit(const std::string& name, Unit unit) {
    // A program missing behind an unmet condition is no trace of anything.
    if (mayNotRun(unit)) {
      for (Exec& e : unit.execs) e.command.failureIgnored = true;
    }
    const std::string_view kind = suffixOf(name);
    const std::string type = fmt::format("{} {}", scope_.type, kind);
    if (kind == "timer" || kind == "path") {
      emitActivator(name, unit, type);
      return;
    }
    for (const Exec& e : unit.execs) {
      c_.AddCommand(type, e.location, fmt::format("{} {} ({})", name, e.command.entry, state(name)), e.command);
    }
  }

  // A timer or path unit: the service it starts, with that service's
  // ExecStart lines as its commands.
  void emitActivator(const std::string& name, const Unit& unit, const std::string& type) {
    const std::string target =
        unit.activates.empty() ? name.substr(0, name.rfind('.')) + ".service" : unit.activates;
    const std::string entry = fmt::format("{} -> {} ({})", name, target, state(name));
    bool any = false;
    if (auto it = units_.find(target); it != units_.end()) {
      for (const Exec& e : it->second.execs) {
        if (e.command.entry != "ExecStart") continue;
        Command cmd = e.command;
        cmd.failureIgnored = cmd.failureIgnored || mayNotRun(it->second);
        c_.AddCommand(type, unit.file, entry, cmd);
        any = true;
      }
    }
    if (!any) c_.AddPlain(type, unit.file, entry, target);
  }

  Collector& c_;
  Scope scope_;
  std::set<std::string> enabled_;
  std::set<std::string> masked_;
  std::map<std::string, Unit> units_;
};

void collectGenerators(Collector& c) {
  for (const std::string& dir : c.ExistingDirs(kGeneratorDirs)) {
    for (const std::string& file : c.Files(dir)) c.AddFile("systemd generator", dir, BaseName(file), file, true);
  }
}

}  // namespace

void CollectSystemd(Collector& c) {
  Units(c, Scope{"systemd", c.ExistingDirs(kSystemUnitDirs)}).Run();
  Units(c, Scope{"systemd user", c.ExistingDirs(kUserUnitDirs)}).Run();
  for (const std::string& home : c.Homes()) {
    std::vector<std::string> dirs = {JoinInRoot(home, ".config/systemd/user"),
                                     JoinInRoot(home, ".local/share/systemd/user")};
    dirs = c.ExistingDirs(dirs);
    if (!dirs.empty()) Units(c, Scope{"systemd user", dirs}).Run();
  }
  collectGenerators(c);
}

}  // namespace zorva::persist
