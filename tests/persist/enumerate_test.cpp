/*
 * Builds a small root tree in a Tree and checks that the autostart enumeration finds one entry per
 * persistence family, each with its location, resolved program, launch string and missing and
 * script flags. Paths inside the tree are reported with the tree's own path in front, so the
 * expectations add that prefix. A second test caps file size, plants a FIFO and closes a folder to
 * check how unreadable places are reported. A third checks when a folder counts as a system root,
 * and at jobs are listed by their own call.
 */
#include "persist/enumerate.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.h"

namespace zorva::persist {
namespace {

using testing::Tree;

// A small system: one entry per family, with links as a Debian host has them.
void plantSystem(const Tree& t) {
  t.write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\nbin:x:2:2:bin:/bin:/usr/sbin/nologin\n"
                        "alice:x:1000:1000::/home/alice:/bin/bash\nghost:x:1001:1001::/home/ghost:/bin/sh\n");
  t.write("usr/bin/dash", "#!elf\n", 0755);
  // bin links to usr/bin and sh to dash, so a launch through /bin/sh resolves to /usr/bin/dash, as
  // the expectations show.
  t.link("bin", "usr/bin");
  t.link("usr/bin/sh", "dash");
  t.write("usr/bin/python3", "elf", 0755);
  t.write("usr/sbin/sshd", "elf", 0755);
  t.write("opt/backup/run.py", "print(1)\n", 0755);
  // systemd: an enabled unit with a drop-in, a disabled one, an alias, a mask, a timer.
  t.write("usr/lib/systemd/system/ssh.service", "[Service]\nExecStart=/usr/sbin/sshd -D\n");
  // sshd.service is an alias link to ssh.service and is expected to give no entry of its own; the
  // wants link marks ssh.service enabled.
  t.link("etc/systemd/system/sshd.service", "/usr/lib/systemd/system/ssh.service");
  t.link("etc/systemd/system/multi-user.target.wants/ssh.service", "/usr/lib/systemd/system/ssh.service");
  // This drop-in's ExecStartPre gives two entries: the shell itself and, as a second match, the
  // absent /etc/.x/pre that it runs through -c.
  t.write("etc/systemd/system/ssh.service.d/override.conf", "[Service]\nExecStartPre=/bin/sh -c /etc/.x/pre\n");
  t.write("etc/systemd/system/backup.service", "[Service]\nExecStart=/usr/bin/python3 /opt/backup/run.py\n");
  // The timer names no unit, yet its entry is expected to point at backup.service by the shared
  // name.
  t.write("etc/systemd/system/backup.timer", "[Timer]\nOnCalendar=daily\n");
  // A link to /dev/null masks gone.service, so the vendor copy written below it is expected to
  // give nothing.
  t.link("etc/systemd/system/gone.service", "/dev/null");
  t.write("usr/lib/systemd/system/gone.service", "[Service]\nExecStart=/usr/bin/never\n");
  t.write("usr/lib/systemd/system/removed.service", "[Service]\nExecStart=/usr/local/bin/deleted-implant\n");
  // quotaon's program is absent but guarded by ConditionPathExists, so its entry is expected not
  // to be missing.
  t.write("usr/lib/systemd/system/quotaon.service",
          "[Unit]\nConditionPathExists=/sbin/quotaon\n[Service]\nExecStart=/sbin/quotaon -aug\n");
  // cron, SysV, shell start-up, linker, ssh, udev, modules, desktop, PAM, motd, apt.
  t.write("etc/crontab", "PATH=/usr/bin\n@reboot root python3 /opt/backup/run.py\n");
  t.write("var/spool/cron/crontabs/alice", "* * * * * sh -c 'echo hi'\n");
  t.write("etc/cron.daily/logrotate", "#!/bin/sh\nlogrotate /etc/logrotate.conf\n", 0755);
  t.write("etc/init.d/ssh", "#!/bin/sh\n", 0755);
  // The S01 link in rc2.d supplies the runlevel list in the init script's entry name.
  t.link("etc/rc2.d/S01ssh", "../init.d/ssh");
  t.write("etc/rc.local", "#!/bin/sh\nexit 0\n", 0755);
  t.write("home/alice/.bashrc", "alias ll='ls -l'\n");
  t.write("etc/ld.so.preload", "/lib/x86_64-linux-gnu/libhide.so\n");
  t.write("etc/ld.so.conf.d/x86_64-linux-gnu.conf", "/usr/lib/x86_64-linux-gnu\n/dev/shm/.lib\n");
  // A key with a command= option is reported with that command; the plain key gives only its type
  // as launch string and no image.
  t.write("home/alice/.ssh/authorized_keys", "command=\"/usr/bin/python3 /opt/backup/run.py\" ssh-ed25519 AAAA a@b\n"
                                             "ssh-rsa AAAA plain@key\n");
  t.write("usr/lib/udev/rules.d/60-x.rules", "ACTION==\"add\", RUN+=\"helper %k\"\n");
  t.write("usr/lib/udev/helper", "elf", 0755);
  t.write("etc/modules-load.d/m.conf", "loop\n");
  t.write("etc/modprobe.d/x.conf", "install usb-storage /bin/true\n");
  t.write("home/alice/.config/autostart/a.desktop", "[Desktop Entry]\nExec=/opt/backup/run.py --x\n");
  t.write("etc/pam.d/sshd", "auth required pam_unix.so\nsession optional pam_exec.so /usr/bin/python3 /opt/backup/run.py\n");
  t.write("etc/update-motd.d/10-uname", "#!/bin/sh\nuname -a\n", 0755);
  t.write("etc/apt/apt.conf.d/99x", "DPkg::Post-Invoke { \"/bin/sh -c true\"; };\n");
  // The heredoc body holds the job, giving the command and its script, the two entries
  // EnumerateAtJobs is expected to return.
  t.write("var/spool/cron/atjobs/a0001", "#!/bin/sh\ncd /root || {\n exit 1\n}\n${SHELL:-/bin/sh} << 'marcinDELIMITER1'\n"
                                         "/usr/bin/python3 /opt/backup/run.py\nmarcinDELIMITER1\n");
}

// Returns the nth match, counting from zero, whose type is equal and whose entry starts with
// entryStart, or null; nth is counted down only on matches, because the earlier checks
// short-circuit.
const FoundEntry* find(const Enumeration& e, const std::string& type, const std::string& entryStart, size_t nth = 0) {
  for (const FoundEntry& f : e.entries) {
    if (f.entry.Type == type && f.entry.Entry.starts_with(entryStart) && nth-- == 0) return &f;
  }
  return nullptr;
}

TEST(Enumerate, OneEntryPerFamily) {
  Tree t;
  plantSystem(t);
  auto root = RootFs::Open(t.path());
  ASSERT_TRUE(root.ok());
  const Enumeration e = EnumerateAutostarts(root.value());
  const std::string r = t.path();

  // missing and script are the flags each entry is expected to carry; nth selects among entries
  // with the same name, as where one launch yields both an interpreter and its script.
  struct Want {
    std::string type, entry, location, imagePath, launch;
    bool missing = false;
    bool script = false;
    size_t nth = 0;
  };
  const std::vector<Want> wants = {
      {"systemd service", "ssh.service ExecStart (enabled)", "/usr/lib/systemd/system/ssh.service", "/usr/sbin/sshd",
       "/usr/sbin/sshd -D"},
      {"systemd service", "ssh.service ExecStartPre (enabled)", "/etc/systemd/system/ssh.service.d/override.conf",
       "/usr/bin/dash", "/bin/sh -c /etc/.x/pre"},
      {"systemd service", "ssh.service ExecStartPre (enabled)", "/etc/systemd/system/ssh.service.d/override.conf",
       "/etc/.x/pre", "/bin/sh -c /etc/.x/pre", true, true, 1},
      {"systemd service", "backup.service ExecStart (disabled)", "/etc/systemd/system/backup.service",
       "/usr/bin/python3", "/usr/bin/python3 /opt/backup/run.py"},
      {"systemd service", "backup.service ExecStart (disabled)", "/etc/systemd/system/backup.service",
       "/opt/backup/run.py", "/usr/bin/python3 /opt/backup/run.py", false, true, 1},
      {"systemd timer", "backup.timer -> backup.service (disabled)", "/etc/systemd/system/backup.timer",
       "/usr/bin/python3", "/usr/bin/python3 /opt/backup/run.py"},
      {"systemd service", "removed.service ExecStart", "/usr/lib/systemd/system/removed.service",
       "/usr/local/bin/deleted-implant", "/usr/local/bin/deleted-implant", true},
      {"cron", "@reboot root (line 2)", "/etc/crontab", "/usr/bin/python3", "python3 /opt/backup/run.py"},
      {"cron", "* * * * * alice (line 1)", "/var/spool/cron/crontabs/alice", "/usr/bin/dash", "sh -c 'echo hi'"},
      {"cron script", "logrotate", "/etc/cron.daily", "/etc/cron.daily/logrotate", "/etc/cron.daily/logrotate", false,
       true},
      {"init script", "ssh (runlevels 2)", "/etc/init.d", "/etc/init.d/ssh", "/etc/init.d/ssh", false, true},
      {"rc.local", "rc.local", "/etc/rc.local", "/etc/rc.local", "/etc/rc.local", false, true},
      {"shell startup", ".bashrc", "/home/alice/.bashrc", "/home/alice/.bashrc", "/home/alice/.bashrc", false, true},
      {"ld.so.preload", "/lib/x86_64-linux-gnu/libhide.so", "/etc/ld.so.preload", "/lib/x86_64-linux-gnu/libhide.so",
       "/lib/x86_64-linux-gnu/libhide.so", true},
      {"ld.so.conf", "/dev/shm/.lib", "/etc/ld.so.conf.d/x86_64-linux-gnu.conf", "", "/dev/shm/.lib"},
      {"ssh authorized key", "ssh-ed25519 a@b (line 1)", "/home/alice/.ssh/authorized_keys", "/usr/bin/python3",
       "/usr/bin/python3 /opt/backup/run.py"},
      {"ssh authorized key", "ssh-rsa plain@key (line 2)", "/home/alice/.ssh/authorized_keys", "", "ssh-rsa"},
      {"udev rule", "RUN+= (line 1)", "/usr/lib/udev/rules.d/60-x.rules", "/usr/lib/udev/helper", "helper %k"},
      {"kernel module", "loop (line 1)", "/etc/modules-load.d/m.conf", "", "loop"},
      {"modprobe", "install usb-storage (line 1)", "/etc/modprobe.d/x.conf", "/bin/true", "/bin/true", true},
      {"xdg autostart", "a.desktop (line 2)", "/home/alice/.config/autostart/a.desktop", "/opt/backup/run.py",
       "/opt/backup/run.py --x"},
      {"pam", "session pam_exec.so (line 2)", "/etc/pam.d/sshd", "/usr/bin/python3",
       "/usr/bin/python3 /opt/backup/run.py"},
      {"motd", "10-uname", "/etc/update-motd.d", "/etc/update-motd.d/10-uname", "/etc/update-motd.d/10-uname", false,
       true},
      {"apt hook", "DPkg::Post-Invoke (line 1)", "/etc/apt/apt.conf.d/99x", "/usr/bin/dash", "/bin/sh -c true"},
  };
  for (const Want& w : wants) {
    const FoundEntry* f = find(e, w.type, w.entry, w.nth);
    ASSERT_NE(f, nullptr) << w.type << " / " << w.entry;
    // Locations and images carry the tree path in front; launch strings stay as written, except
    // those starting with /etc/ or /home/, which come back with the tree path in front.
    EXPECT_EQ(f->entry.Location, r + w.location) << w.entry;
    EXPECT_EQ(f->entry.ImagePath, w.imagePath.empty() ? "" : r + w.imagePath) << w.entry;
    EXPECT_EQ(f->entry.LaunchString, w.launch.starts_with("/etc/") || w.launch.starts_with("/home/")
                                         ? r + w.launch : w.launch)
        << w.entry;
    EXPECT_EQ(f->missing, w.missing) << w.entry;
    EXPECT_EQ(f->script, w.script) << w.entry;
  }
  // A program behind an unmet condition is not missing.
  const FoundEntry* quota = find(e, "systemd service", "quotaon.service ExecStart");
  ASSERT_NE(quota, nullptr);
  EXPECT_FALSE(quota->missing);
  // Masked units, aliases and the system account's home give nothing.
  EXPECT_EQ(find(e, "systemd service", "gone.service"), nullptr);
  EXPECT_EQ(find(e, "systemd service", "sshd.service"), nullptr);
  EXPECT_EQ(find(e, "ld.so.conf", "/usr/lib"), nullptr);
  EXPECT_TRUE(e.unreadable.empty());

  const Enumeration at = EnumerateAtJobs(root.value());
  ASSERT_EQ(at.entries.size(), 2u);  // the command and its script
  EXPECT_EQ(at.entries[0].entry.Type, "at job");
  EXPECT_EQ(at.entries[0].entry.Location, r + "/var/spool/cron/atjobs/a0001");
  // The second entry's image is the script named in the heredoc body.
  EXPECT_EQ(at.entries[1].entry.ImagePath, r + "/opt/backup/run.py");
}

TEST(Enumerate, UnreadableLocationsAreNamedOnce) {
  Tree t;
  // The comment line pushes the crontab to 103 bytes, past the 64-byte cap set below, so the whole
  // file is refused even though its job is valid.
  t.write("etc/crontab", "# " + std::string(100, 'x') + "\n* * * * * root /bin/true\n");
  t.write("etc/cron.d/ok", "* * * * * root /bin/true\n");
  ASSERT_EQ(::mkfifo((t / "etc/cron.d/fifo").c_str(), 0600), 0);
  auto root = RootFs::Open(t.path());
  ASSERT_TRUE(root.ok());
  const Enumeration e = EnumerateAutostarts(root.value(), EnumerateOptions{64});
  ASSERT_EQ(e.entries.size(), 1u);
  EXPECT_EQ(e.entries[0].entry.Location, t / "etc/cron.d/ok");
  // Both problems are listed, crontab first, and the readable cron.d file still gives its single
  // entry.
  ASSERT_EQ(e.unreadable.size(), 2u);
  EXPECT_NE(e.unreadable[0].find("/etc/crontab: file too large"), std::string::npos) << e.unreadable[0];
  EXPECT_NE(e.unreadable[1].find("/etc/cron.d/fifo: not a regular file"), std::string::npos) << e.unreadable[1];

  // Root is not held back by folder permissions, so the denial is tried only as another user; the
  // closed folder is named once, not once per file in it.
  if (::geteuid() != 0) {
    ::chmod((t / "etc/cron.d").c_str(), 0);
    const Enumeration denied = EnumerateAutostarts(root.value());
    ASSERT_EQ(denied.unreadable.size(), 1u);
    EXPECT_NE(denied.unreadable[0].find("/etc/cron.d"), std::string::npos);
  }
}

TEST(Enumerate, SystemRootDetection) {
  Tree t;
  // A root needs both etc and var; etc alone or a missing folder is rejected.
  t.mkdir("img/etc");
  t.mkdir("img/var");
  t.mkdir("half/etc");
  EXPECT_TRUE(LooksLikeSystemRoot(t / "img"));
  EXPECT_FALSE(LooksLikeSystemRoot(t / "half"));
  EXPECT_FALSE(LooksLikeSystemRoot(t / "none"));
}

}  // namespace
}  // namespace zorva::persist
