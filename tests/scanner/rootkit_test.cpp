/*
 * Tests the rootkit checks against fake host trees. Each test builds /proc and /sys files and
 * symlinks in a TempDir and passes them through HostPaths::Under. Each check returns a CheckReport
 * of summary, named fields and findings scored from rootkit_scores, and the field and findings
 * helpers flatten these for comparison. The hidden-process sweep asks a PidProbe about every id
 * below pid_max. Socket ownership is gathered once by CollectSocketOwners and then shared by the
 * packet and inet socket checks.
 */
#include "scanner/rootkit.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zorva::scanner {
namespace {

using testing::TempDir;
using namespace std::string_literals;
namespace rs = rootkit_scores;

// Answers from a fixed set of live ids, counting the questions.
class FakeProbe final : public PidProbe {
 public:
  explicit FakeProbe(std::set<int32_t> alive) : alive_(std::move(alive)) {}
  bool Alive(int32_t pid) const override {
    ++asked;
    return alive_.count(pid) > 0;
  }
  // This counter is mutable because Alive is const, yet every call must count as a question.
  mutable size_t asked = 0;

 private:
  std::set<int32_t> alive_;
};

std::string field(const Fields& fields, const std::string& name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "<none>";
}

std::vector<std::pair<std::string, int32_t>> findings(const CheckReport& r) {
  std::vector<std::pair<std::string, int32_t>> out;
  for (const RootkitFinding& f : r.findings) out.emplace_back(f.object, f.score);
  return out;
}

using Expect = std::vector<std::pair<std::string, int32_t>>;

// Parent directories are created first, because create_symlink does not make them.
void link(const TempDir& t, const std::string& target, const std::string& rel) {
  std::filesystem::create_directories(std::filesystem::path(t / rel).parent_path());
  std::filesystem::create_symlink(target, t / rel);
}

// Writes a status file whose Tgid equals pid, and adds a task entry for the pid itself and for
// each thread, so that threads count as listed ids.
void process(const TempDir& t, int32_t pid, const std::string& name, std::vector<int32_t> threads = {}) {
  t.write("proc/" + std::to_string(pid) + "/status", "Name:\t" + name + "\nTgid:\t" + std::to_string(pid) +
                                                         "\nUid:\t0\t0\t0\t0\n");
  threads.push_back(pid);
  for (int32_t tid : threads) t.mkdir("proc/" + std::to_string(pid) + "/task/" + std::to_string(tid));
}

TEST(RootkitHiddenProcesses, SweepFindsWhatTheListingLacks) {
  TempDir t;
  t.write("proc/sys/kernel/pid_max", "400\n");
  process(t, 1, "init");
  process(t, 50, "sshd", {51, 52});
  process(t, 300, "worker");
  // 51 and 52 are threads, 77 is hidden, 399 is the last id below pid_max.
  FakeProbe probe({1, 50, 51, 52, 77, 300, 399});
  // With pid_max 400, ids 1 to 399 are swept. The listed ids 1, 50, 51, 52 and 300 are not probed,
  // which leaves 394 probes. 77 and 399 answer alive and are probed again, 396 in all. "processes"
  // counts only top-level pid directories, so the result is 3.
  CheckReport r = CheckHiddenProcesses(HostPaths::Under(t.path()), probe);
  EXPECT_EQ(r.summary, "Checked for hidden processes");
  EXPECT_EQ(field(r.fields, "processes"), "3");
  EXPECT_EQ(field(r.fields, "pid_max"), "400");
  EXPECT_EQ(field(r.fields, "hidden"), "2");
  EXPECT_EQ(findings(r), (Expect{{"77", rs::kHiddenProcess}, {"399", rs::kHiddenProcess}}));
  EXPECT_EQ(field(r.findings[0].fields, "seen_by"), "signal probe");
  EXPECT_EQ(r.findings[0].kind, "hidden process");
  // Every id below pid_max that is not listed is asked once, and the
  // candidates once more to confirm.
  EXPECT_EQ(probe.asked, 399u - 5u + 2u);

  // A clean host: the check ran and says so, without findings.
  FakeProbe clean({1, 50, 51, 52, 300});
  CheckReport none = CheckHiddenProcesses(HostPaths::Under(t.path()), clean);
  EXPECT_TRUE(none.findings.empty());
  EXPECT_EQ(field(none.fields, "hidden"), "0");
}

TEST(RootkitHiddenProcesses, ThreadsOfListedProcessesAndPidMaxBounds) {
  TempDir t;
  process(t, 10, "java");
  // No pid_max file: the kernel default of 32768 bounds the sweep.
  FakeProbe probe({10, 32767, 32768, 40000});
  // The sweep stops below pid_max, so 32768 and 40000 are never reported.
  CheckReport r = CheckHiddenProcesses(HostPaths::Under(t.path()), probe);
  EXPECT_EQ(field(r.fields, "pid_max"), "32768");
  EXPECT_EQ(findings(r), (Expect{{"32767", rs::kHiddenProcess}}));

  // A /proc whose "self" is not this process belongs to another pid
  // namespace: nothing is swept.
  link(t, "1", "proc/self");
  FakeProbe other({10, 11, 12});
  CheckReport skipped = CheckHiddenProcesses(HostPaths::Under(t.path()), other);
  EXPECT_TRUE(skipped.findings.empty());
  EXPECT_EQ(other.asked, 0u);
  EXPECT_NE(field(skipped.fields, "error"), "<none>");
}

TEST(RootkitKernelModules, HiddenMissingUnsignedAndTaint) {
  TempDir t;
  t.write("proc/modules",
          "vboxdrv 602112 3 - Live 0x0000000000000000 (OE)\n"
          "nls_utf8 16384 1 - Live 0xffffffffc0b45000\n"
          "ghostlist 16384 0 - Live 0xffffffffc0b46000\n");
  t.write("sys/module/vboxdrv/initstate", "live\n");
  t.write("sys/module/nls_utf8/initstate", "live\n");
  t.write("sys/module/diamond/initstate", "live\n");   // hidden from the list
  t.write("sys/module/leaving/initstate", "going\n");  // being unloaded
  t.mkdir("sys/module/printk/parameters");             // built in: no initstate
  // F (1) and P (0), O (12), E (13).
  t.write("proc/sys/kernel/tainted", std::to_string((1 << 0) | (1 << 1) | (1 << 12) | (1 << 13)) + "\n");
  // The taint value is 1 + 2 + 4096 + 8192 = 12291. sysfs_modules counts the four directories that
  // have an initstate, so the built-in printk, which has none, is not counted. "leaving", whose
  // state is "going", is not reported as hidden.
  CheckReport r = CheckKernelModules(HostPaths::Under(t.path()));
  EXPECT_EQ(r.summary, "Checked kernel modules");
  EXPECT_EQ(field(r.fields, "modules"), "3");
  EXPECT_EQ(field(r.fields, "sysfs_modules"), "4");
  EXPECT_EQ(field(r.fields, "flagged_modules"), "vboxdrv (OE)");
  EXPECT_EQ(field(r.fields, "taint"), "12291");
  EXPECT_EQ(field(r.fields, "taint_flags"),
            "P: proprietary module loaded, F: module force-loaded, O: externally-built (out-of-tree) module loaded, "
            "E: unsigned module loaded");
  // Module findings come first and kernel taint findings after them. vboxdrv carries OE; ghostlist
  // is listed but has no sysfs directory; diamond is live in sysfs but not listed. F gives the
  // forced-taint finding, and P, carried by no module, gives the unlisted one.
  EXPECT_EQ(findings(r), (Expect{{"vboxdrv", rs::kUnsignedModule},
                                 {"ghostlist", rs::kModuleWithoutSysfs},
                                 {"diamond", rs::kHiddenModule},
                                 {"kernel", rs::kForcedTaint},
                                 {"kernel", rs::kUnlistedTaint}}));
  EXPECT_EQ(r.findings.back().matched, "P");  // O and E are carried by vboxdrv

  TempDir clean;
  clean.write("proc/modules", "nls_utf8 16384 1 - Live 0xffffffffc0b45000\n");
  clean.write("sys/module/nls_utf8/initstate", "live\n");
  clean.write("proc/sys/kernel/tainted", "0\n");
  CheckReport ok = CheckKernelModules(HostPaths::Under(clean.path()));
  EXPECT_TRUE(ok.findings.empty());
  // A taint value of 0 is shown as "none".
  EXPECT_EQ(field(ok.fields, "taint_flags"), "none");

  // Without /proc/modules nothing can be compared: no findings, the reason shown.
  TempDir bare;
  bare.write("sys/module/x/initstate", "live\n");
  CheckReport unread = CheckKernelModules(HostPaths::Under(bare.path()));
  EXPECT_TRUE(unread.findings.empty());
  EXPECT_NE(field(unread.fields, "error"), "<none>");
}

TEST(RootkitLdPreload, AbsentPresentAndOddLibraries) {
  TempDir t;
  CheckReport absent = CheckLdPreload(HostPaths::Under(t.path()));
  EXPECT_EQ(field(absent.fields, "present"), "no");
  EXPECT_TRUE(absent.findings.empty());

  // The comment line is skipped. An existing library in an ordinary place scores kPreloadLibrary,
  // while the one under /dev/shm and the one that does not exist score as odd.
  t.write("etc/ld.so.preload", "# forced\n/usr/lib/libhook.so /dev/shm/.x.so\n/lib/missing.so\n");
  t.write("usr/lib/libhook.so", "x");
  t.write("dev/shm/.x.so", "x");
  CheckReport r = CheckLdPreload(HostPaths::Under(t.path()));
  EXPECT_EQ(field(r.fields, "present"), "yes");
  EXPECT_EQ(field(r.fields, "libraries"), "/usr/lib/libhook.so, /dev/shm/.x.so, /lib/missing.so");
  EXPECT_EQ(findings(r), (Expect{{"/usr/lib/libhook.so", rs::kPreloadLibrary},
                                 {"/dev/shm/.x.so", rs::kPreloadOddLibrary},
                                 {"/lib/missing.so", rs::kPreloadOddLibrary}}));
  EXPECT_EQ(r.findings[2].reason, "/etc/ld.so.preload names a library that does not exist");

  TempDir empty;
  empty.write("etc/ld.so.preload", "\n");
  // A file with only a blank line is present but lists "none" and has no findings.
  CheckReport e = CheckLdPreload(HostPaths::Under(empty.path()));
  EXPECT_EQ(field(e.fields, "libraries"), "none");
  EXPECT_TRUE(e.findings.empty());
}

TEST(RootkitInterfaces, PromiscuousUnlessABridgePort) {
  TempDir t;
  t.write("sys/class/net/lo/flags", "0x9\n");
  t.write("sys/class/net/eth0/flags", "0x1103\n");
  t.write("sys/class/net/veth1/flags", "0x1103\n");
  link(t, "../docker0", "sys/class/net/veth1/master");
  t.write("sys/class/net/eth1/flags", "0x1003\n");
  CheckReport r = CheckPromiscuousInterfaces(HostPaths::Under(t.path()));
  // Interfaces are listed sorted by name. veth1 is promiscuous but has a master link, so it goes
  // into promiscuous_ports rather than the findings. eth1 and lo are not promiscuous.
  EXPECT_EQ(field(r.fields, "interfaces"), "eth0, eth1, lo, veth1");
  EXPECT_EQ(field(r.fields, "promiscuous"), "eth0");
  EXPECT_EQ(field(r.fields, "promiscuous_ports"), "veth1");
  EXPECT_EQ(findings(r), (Expect{{"eth0", rs::kPromiscuous}}));
}

// Processes holding sockets: descriptors as links, one namespace link each.
void holder(const TempDir& t, int32_t pid, const std::string& name, std::vector<uint64_t> inodes) {
  process(t, pid, name);
  link(t, "net:[1]", "proc/" + std::to_string(pid) + "/ns/net");
  int fd = 3;
  for (uint64_t inode : inodes) {
    link(t, "socket:[" + std::to_string(inode) + "]", "proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd++));
  }
  // fd 0 points at /dev/null, so a descriptor that is not a socket must be skipped. Every holder
  // shares the same net namespace link, which yields one namespace.
  link(t, "/dev/null", "proc/" + std::to_string(pid) + "/fd/0");
}

TEST(RootkitSockets, PacketRawAndUnownedSockets) {
  TempDir t;
  holder(t, 1, "systemd", {});
  holder(t, 20, "dhclient", {501});
  holder(t, 30, "sniffer", {502});
  holder(t, 40, "sshd", {601});
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  t.write("proc/1/net/packet",
          "sk               RefCnt Type Proto  Iface R Rmem   User   Inode\n"
          "ffff000000000001 3      3    0003   2     1 0      0      501\n"
          "ffff000000000002 3      3    0003   2     1 0      0      502\n"
          "ffff000000000003 3      3    0003   0     1 0      0      503\n");
  // The socket tables are written only under proc/1/net and read from there.
  t.write("proc/1/net/raw", header + "   0: 00000000:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "
                                     "       0 504 2 0\n");
  t.write("proc/1/net/tcp",
          header +
              "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 601 1 0\n"
              "   1: 00000000:7A69 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 602 1 0\n"
              "   2: 0100007F:9C40 0100007F:0801 01 00000000:00000000 00:00000000 00000000     0        0 603 1 0\n"
              "   3: 0100007F:9C41 0100007F:115C 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0\n");
  t.write("proc/1/net/udp", header +
                                "   0: 00000000:12B5 00000000:0000 07 00000000:00000000 00:00000000 00000000     0    "
                                "    0 701 2 0\n"
                                "   1: 00000000:3039 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000    "
                                "    0 702 2 0\n");
  const HostPaths host = HostPaths::Under(t.path());
  SocketOwners owners = CollectSocketOwners(host);
  EXPECT_EQ(owners.processes, 4u);
  // Holders are written as name[pid].
  EXPECT_EQ(owners.Holders(502), "sniffer[30]");
  EXPECT_EQ(owners.namespaces.size(), 1u);

  CheckReport packet = CheckPacketSockets(host, owners);
  EXPECT_EQ(field(packet.fields, "sockets"), "4");
  // Four sockets are checked: three packet and one raw. 501, held by dhclient, gives no finding.
  // 502, held by sniffer, gives an unknown-owner finding. 503 and the raw 504, with no holder, are
  // unowned.
  EXPECT_EQ(findings(packet), (Expect{{"packet socket (protocol 0x0003, interface 2)", rs::kUnknownPacketOwner},
                                      {"packet socket (protocol 0x0003, interface 0)", rs::kUnownedPacketSocket},
                                      {"raw socket (protocol 1)", rs::kUnownedPacketSocket}}));
  EXPECT_EQ(field(packet.findings[0].fields, "holders"), "sniffer[30]");

  CheckReport sockets = CheckSocketOwners(host, owners);
  // The counted sockets are 601, 602, 603, 701 and 702. 601 belongs to sshd; the listener on hex
  // port 7A69 (31337) and the UDP socket of uid 1000 on 3039 (12345) have no holder and become
  // findings.
  EXPECT_EQ(field(sockets.fields, "sockets"), "5");  // the TIME_WAIT row has no inode
  // The kernel's NFS client connection and VXLAN socket (uid 0) hold no descriptor.
  EXPECT_EQ(field(sockets.fields, "kernel_services"), "2");
  EXPECT_EQ(findings(sockets), (Expect{{"tcp 0.0.0.0:31337 listening", rs::kUnownedTcp},
                                       {"udp 0.0.0.0:12345 listening", rs::kUnownedUdp}}));
}

}  // namespace
}  // namespace zorva::scanner
