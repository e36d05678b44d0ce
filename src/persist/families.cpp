// The families other than systemd: each reads its locations below the root
// and hands what it finds to the collector.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "persist/collector.h"
#include "persist/command.h"

namespace zorva::persist {

namespace {

std::string atLine(const std::string& entry, int line) { return fmt::format("{} (line {})", entry, line); }

void addCommands(Collector& c, const std::string& type, const std::string& location,
                 const std::vector<Command>& commands) {
  // Each command's `entry` and `line` become the entry name, with the location shared by every
  // command of the file.
  for (const Command& cmd : commands) c.AddCommand(type, location, atLine(cmd.entry, cmd.line), cmd);
}

// Every regular file of the folders, as a script entry of `type`.
void addScripts(Collector& c, const std::string& type, const std::vector<std::string>& dirs) {
  // Hidden names and README are skipped; every other regular file becomes one script entry located
  // in its folder.
  for (const std::string& dir : c.ExistingDirs(dirs)) {
    for (const std::string& file : c.Files(dir)) {
      const std::string name = BaseName(file);
      if (name.starts_with(".") || name == "README") continue;
      c.AddFile(type, dir, name, file, true);
    }
  }
}

// Every file of the folders ending in `suffix`, parsed by `parse`.
template <class Parse>
void addParsed(Collector& c, const std::string& type, const std::vector<std::string>& dirs, std::string_view suffix,
               Parse parse) {
  for (const std::string& dir : c.ExistingDirs(dirs)) {
    for (const std::string& file : c.Files(dir, suffix)) {
      // An empty `suffix` reads every file; an unreadable file is noted by `Read` and skipped.
      if (auto text = c.Read(file)) addCommands(c, type, file, parse(*text));
    }
  }
}

// Below /lib, /usr/lib or /usr/local/lib (or their 32/64/x32 siblings).
bool usualLibraryFolder(std::string_view d) {
  // Example: "/usr/lib64/x" leaves "64/x", then "/x", which is true; "/usr/libexec/x" leaves
  // "exec/x", which matches no variant and is neither empty nor starts with "/", so it is false.
  // At most one variant is stripped.
  for (std::string_view p : {"/usr/local/lib", "/usr/lib", "/lib"}) {
    if (!d.starts_with(p)) continue;
    std::string_view rest = d.substr(p.size());
    for (std::string_view v : {"x32", "32", "64"}) {
      if (rest.starts_with(v)) {
        rest.remove_prefix(v.size());
        break;
      }
    }
    if (rest.empty() || rest.front() == '/') return true;
  }
  return false;
}

bool usualPamModule(std::string_view m) {
  // An absolute module counts as usual only inside a usual library folder and below a "security"
  // folder.
  if (m.front() != '/') return true;  // found in the distribution's module folder
  return usualLibraryFolder(m) && m.find("/security/") != m.npos;
}

}  // namespace

void CollectCron(Collector& c) {
  // The system crontab and /etc/cron.d files hold a user field after the schedule, so they are
  // parsed with `withUser` set.
  if (auto text = c.Read("/etc/crontab")) addCommands(c, "cron", "/etc/crontab", ParseCrontab(*text, true));
  addParsed(c, "cron", {"/etc/cron.d"}, "", [](const std::string& t) { return ParseCrontab(t, true); });
  addScripts(c, "cron script",
             {"/etc/cron.hourly", "/etc/cron.daily", "/etc/cron.weekly", "/etc/cron.monthly", "/etc/cron.yearly"});
  // User crontabs: Debian's spool, then RHEL's (files directly in it).
  for (const std::string& dir : c.ExistingDirs({"/var/spool/cron/crontabs", "/var/spool/cron/tabs", "/var/spool/cron"})) {
    // `Files` skips folders, so reading /var/spool/cron directly does not treat its "crontabs" or
    // "tabs" subfolders as crontabs. User crontabs have no user field; the user is the file name.
    for (const std::string& file : c.Files(dir)) {
      if (auto text = c.Read(file)) {
        for (const Command& cmd : ParseCrontab(*text, false)) {
          c.AddCommand("cron", file, atLine(fmt::format("{} {}", cmd.entry, BaseName(file)), cmd.line), cmd);
        }
      }
    }
  }
  // Anacron's own format: period, delay, job name, command.
  if (auto text = c.Read("/etc/anacrontab")) addCommands(c, "anacron", "/etc/anacrontab", ParseAnacrontab(*text));
}

void CollectAtJobs(Collector& c) {
  for (const std::string& dir : c.ExistingDirs({"/var/spool/cron/atjobs", "/var/spool/at"})) {
    for (const std::string& file : c.Files(dir)) {
      // Names starting with a dot are skipped, so only job files are read.
      if (BaseName(file).starts_with(".")) continue;
      auto text = c.Read(file);
      if (!text) continue;
      const std::vector<Command> commands = ParseAtJob(*text);
      for (const Command& cmd : commands) c.AddCommand("at job", file, atLine(BaseName(file), cmd.line), cmd);
      // A job file in which no commands could be picked out is still reported, as a whole-file
      // script.
      if (commands.empty()) c.AddFile("at job", dir, BaseName(file), file, true);
    }
  }
}

void CollectSysV(Collector& c) {
  // Resolved init folders, compared below against the folder part of each start link's target.
  const std::vector<std::string> initDirs = c.ExistingDirs({"/etc/init.d", "/etc/rc.d/init.d"});
  // Runlevels per script, from the start links of the rc folders.
  std::map<std::string, std::string> levels;
  // Each level's start links add that level's name to the runlevel string of their target; after
  // all levels, for example, "/etc/init.d/ssh" may hold "2345".
  for (std::string level : {"0", "1", "2", "3", "4", "5", "6", "S"}) {
    for (const std::string& dir : c.ExistingDirs({"/etc/rc" + level + ".d", "/etc/rc.d/rc" + level + ".d"})) {
      for (const RootFs::Name& n : c.List(dir)) {
        const std::string path = JoinInRoot(dir, n.name);
        auto r = c.root().Resolve(path);
        // A link counts as one into an init folder when its resolved target's parent folder equals
        // a resolved init folder.
        const bool inInit = r.ok() && std::find(initDirs.begin(), initDirs.end(),
                                                r.value().path.substr(0, r.value().path.rfind('/'))) != initDirs.end();
        if (inInit && n.name.starts_with('S')) levels[r.value().path] += level;
        // A start script that lives in no init folder runs all the same.
        if (!inInit && r.ok() && S_ISREG(r.value().info.st_mode) && n.name.starts_with('S'))
          c.AddFile("init script", dir, n.name, path, true);
      }
    }
  }
  // Each init script is listed once, with the runlevels gathered above appended to its name when
  // it has any.
  for (const std::string& dir : initDirs) {
    for (const std::string& file : c.Files(dir)) {
      const std::string name = BaseName(file);
      if (name == "README" || name.starts_with('.') || name == "skeleton") continue;
      auto r = c.root().Resolve(file);
      const std::string lv = r.ok() && levels.count(r.value().path) ? levels[r.value().path] : "";
      c.AddFile("init script", dir, lv.empty() ? name : fmt::format("{} (runlevels {})", name, lv), file, true);
    }
  }
  for (const char* rcLocal : {"/etc/rc.local", "/etc/rc.d/rc.local"}) {
    // Each rc.local name is added only when it exists and is not itself a link, so a link from one
    // name to the other does not give two entries.
    auto r = c.root().Resolve(rcLocal, false);
    if (r.ok() && !S_ISLNK(r.value().info.st_mode)) c.AddFile("rc.local", rcLocal, "rc.local", rcLocal, true);
  }
}

void CollectShellStartup(Collector& c) {
  // Only names that resolve to a regular file are added; absent ones are skipped without any note.
  auto addIfThere = [&](const std::string& path) {
    auto r = c.root().Resolve(path);
    if (r.ok() && S_ISREG(r.value().info.st_mode)) c.AddFile("shell startup", path, BaseName(path), path, true);
  };
  for (const char* f : {"/etc/profile", "/etc/bash.bashrc", "/etc/bashrc", "/etc/bash.bash_logout", "/etc/environment",
                        "/etc/zsh/zshrc", "/etc/zsh/zprofile", "/etc/zsh/zshenv", "/etc/zshrc", "/etc/fish/config.fish"})
    addIfThere(f);
  addScripts(c, "shell startup", {"/etc/profile.d"});
  // The same per-user files are checked in every home from `Homes`.
  for (const std::string& home : c.Homes()) {
    for (const char* f : {".bashrc", ".bash_profile", ".bash_login", ".profile", ".bash_logout", ".zshrc", ".zprofile",
                          ".zshenv", ".zlogin", ".config/fish/config.fish"})
      addIfThere(JoinInRoot(home, f));
  }
}

void CollectDynamicLinker(Collector& c) {
  if (auto text = c.Read("/etc/ld.so.preload")) {
    for (const std::string& lib : ParseLdPreload(*text)) {
      c.AddCommand("ld.so.preload", "/etc/ld.so.preload", lib, Command{lib, lib, 0, "", false});
    }
  }
  // /etc/ld.so.conf first, then each ".conf" file of the conf.d folder.
  std::vector<std::string> confs = {"/etc/ld.so.conf"};
  for (const std::string& dir : c.ExistingDirs({"/etc/ld.so.conf.d"})) {
    for (const std::string& f : c.Files(dir, ".conf")) confs.push_back(f);
  }
  for (const std::string& conf : confs) {
    auto text = c.Read(conf);
    if (!text) continue;
    for (const std::string& folder : ParseLdSoConf(*text)) {
      // Only library folders outside the usual system ones are reported, as plain entries naming
      // the folder.
      if (!usualLibraryFolder(folder)) c.AddPlain("ld.so.conf", conf, folder, folder);
    }
  }
}

void CollectSsh(Collector& c) {
  for (const std::string& home : c.Homes()) {
    for (const char* name : {".ssh/authorized_keys", ".ssh/authorized_keys2"}) {
      const std::string file = JoinInRoot(home, name);
      auto text = c.Read(file);
      if (!text) continue;
      for (const AuthorizedKey& k : ParseAuthorizedKeys(*text)) {
        const std::string entry = atLine(k.comment.empty() ? k.keyType : k.keyType + " " + k.comment, k.line);
        if (!k.command.empty()) {
          // A key with a forced command is reported as that command; other keys become plain
          // entries showing their options and type.
          c.AddCommand("ssh authorized key", file, entry, Command{"command", k.command, k.line, "", false});
        } else {
          c.AddPlain("ssh authorized key", file, entry, k.options.empty() ? k.keyType : k.options + " " + k.keyType);
        }
      }
    }
  }
  // The main sshd config first, then each ".conf" file of its drop-in folder.
  std::vector<std::string> configs = {"/etc/ssh/sshd_config"};
  for (const std::string& dir : c.ExistingDirs({"/etc/ssh/sshd_config.d"})) {
    for (const std::string& f : c.Files(dir, ".conf")) configs.push_back(f);
  }
  for (const std::string& conf : configs) {
    if (auto text = c.Read(conf)) addCommands(c, "sshd", conf, ParseSshdConfig(*text));
  }
}

void CollectUdevAndModules(Collector& c) {
  // The udev folders come first, so a bare program name in a RUN key is found where udev keeps its
  // helpers before the system folders.
  const std::string udevPath = std::string("/usr/lib/udev:/lib/udev:") + kDefaultSearchPath;
  for (const std::string& dir : c.ExistingDirs(
           {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/lib/udev/rules.d",
            "/usr/lib/udev/rules.d"})) {
    for (const std::string& file : c.Files(dir, ".rules")) {
      auto text = c.Read(file);
      if (!text) continue;
      // Taken by value so each command gets the udev search path before it is added.
      for (Command cmd : ParseUdevRules(*text)) {
        cmd.searchPath = udevPath;
        c.AddCommand("udev rule", file, atLine(cmd.entry, cmd.line), cmd);
      }
    }
  }
  if (auto text = c.Read("/etc/modules")) {
    // Each module name is its own launch string; there is no program to resolve.
    for (const Command& m : ParseModuleList(*text)) c.AddPlain("kernel module", "/etc/modules", atLine(m.entry, m.line), m.entry);
  }
  const std::vector<std::string> loadDirs = {"/etc/modules-load.d", "/run/modules-load.d", "/usr/local/lib/modules-load.d",
                                             "/lib/modules-load.d", "/usr/lib/modules-load.d"};
  for (const std::string& dir : c.ExistingDirs(loadDirs)) {
    for (const std::string& file : c.Files(dir, ".conf")) {
      auto text = c.Read(file);
      if (!text) continue;
      for (const Command& m : ParseModuleList(*text)) c.AddPlain("kernel module", file, atLine(m.entry, m.line), m.entry);
    }
  }
  // `addParsed` reads each ".conf" file; the install and remove commands found become modprobe
  // entries.
  addParsed(c, "modprobe", {"/etc/modprobe.d", "/run/modprobe.d", "/lib/modprobe.d", "/usr/lib/modprobe.d"}, ".conf",
            ParseModprobe);
}

void CollectDesktopAutostart(Collector& c) {
  std::vector<std::string> dirs = {"/etc/xdg/autostart"};
  // The system autostart folder, then each home's own autostart folder.
  for (const std::string& home : c.Homes()) dirs.push_back(JoinInRoot(home, ".config/autostart"));
  for (const std::string& dir : c.ExistingDirs(dirs)) {
    for (const std::string& file : c.Files(dir, ".desktop")) {
      auto text = c.Read(file);
      if (!text) continue;
      const DesktopEntry d = ParseDesktopEntry(*text);
      // Files without an Exec line in the Desktop Entry group give no entry; hidden ones are still
      // listed, marked in the entry name.
      if (d.exec.empty()) continue;
      const std::string entry = atLine(BaseName(file) + (d.hidden ? " (hidden)" : ""), d.line);
      c.AddCommand("xdg autostart", file, entry, Command{"Exec", d.exec, d.line, "", false});
    }
  }
}

void CollectPam(Collector& c) {
  for (const std::string& dir : c.ExistingDirs({"/etc/pam.d", "/usr/lib/pam.d", "/lib/pam.d"})) {
    for (const std::string& file : c.Files(dir)) {
      auto text = c.Read(file);
      if (!text) continue;
      for (const PamLine& p : ParsePam(*text)) {
        const std::string entry = atLine(fmt::format("{} {}", p.type, BaseName(p.module)), p.line);
        // pam_exec runs the command in its arguments, which is reported instead of the module.
        if (BaseName(p.module) == "pam_exec.so") {
          c.AddCommand("pam", file, entry, Command{p.type, PamExecCommand(p.args), p.line, "", false});
        } else if (!usualPamModule(p.module)) {
          c.AddCommand("pam", file, entry, Command{p.type, p.module, p.line, "", false});
        }
      }
    }
  }
}

void CollectMotd(Collector& c) { addScripts(c, "motd", {"/etc/update-motd.d"}); }

void CollectPackageHooks(Collector& c) {
  // /etc/apt/apt.conf first, then every file of apt.conf.d; each hook setting becomes a command.
  if (auto text = c.Read("/etc/apt/apt.conf")) addCommands(c, "apt hook", "/etc/apt/apt.conf", ParseAptConf(*text));
  addParsed(c, "apt hook", {"/etc/apt/apt.conf.d"}, "", ParseAptConf);
  // Only plugin configs whose [main] group enables them give entries.
  auto plugins = [&](const std::string& type, const std::string& confDir, const std::vector<std::string>& codeDirs) {
    for (const std::string& dir : c.ExistingDirs({confDir})) {
      for (const std::string& file : c.Files(dir, ".conf")) {
        auto text = c.Read(file);
        if (!text || !ParsePluginEnabled(*text)) continue;
        // `Files` guarantees the ".conf" suffix, so dropping five characters leaves the plugin
        // name: "fastestmirror.conf" -> "fastestmirror".
        const std::string name = BaseName(file).substr(0, BaseName(file).size() - 5);
        std::string code;
        for (const std::string& d : codeDirs) {
          // The first code folder holding "<name>.py" wins; without one the plugin is listed as a
          // plain entry by name.
          if (auto r = c.root().Resolve(JoinInRoot(d, name + ".py")); r.ok()) code = r.value().path;
          if (!code.empty()) break;
        }
        if (code.empty()) {
          c.AddPlain(type, file, name, name);
        } else {
          c.AddFile(type, file, name, code, true);
        }
      }
    }
  };
  plugins("yum plugin", "/etc/yum/pluginconf.d", {"/usr/lib/yum-plugins", "/usr/share/yum-plugins"});
  std::vector<std::string> dnfDirs;
  // One dnf plugin folder for each "python3*" folder in /usr/lib, as the dnf plugin code lives in
  // the site-packages of a versioned Python.
  for (const RootFs::Name& n : c.List("/usr/lib")) {
    if (n.name.starts_with("python3")) dnfDirs.push_back("/usr/lib/" + n.name + "/site-packages/dnf-plugins");
  }
  plugins("dnf plugin", "/etc/dnf/plugins", dnfDirs);
}

}  // namespace zorva::persist
