/*
 * Runs host checks for signs of hidden activity; each check yields a CheckReport with a summary,
 * fields and scored findings. A pid sweep compares a signal probe with the /proc listing, and
 * /proc/modules is compared with /sys/module and the kernel taint mask. The checks also list
 * /etc/ld.so.preload, read interface flags for promiscuous mode, and match packet, raw, TCP and
 * UDP sockets against sockets held through processes' fd links. HostPaths redirects every path
 * under another root when one is given. RunRootkitChecks collects socket owners once for the two
 * socket checks. Read failures become fields or skipped entries, never errors.
 */
#include "scanner/rootkit.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/readfile.h"
#include "common/text.h"
#include "scanner/procscan.h"
#include "scanner/proctext.h"

namespace zorva::scanner {

namespace {

namespace rs = rootkit_scores;

// A 16 MiB cap on every text read through readText and in CheckLdPreload.
constexpr uint64_t kTextLimit = 16 << 20;

// Writes `error` only when the read fails and a pointer was given.
std::optional<std::string> readText(const std::string& path, std::string* error = nullptr) {
  auto r = files::ReadRegularFile(path, {kTextLimit, nullptr});
  if (!r.ok()) {
    if (error) *error = r.error();
    return std::nullopt;
  }
  return std::move(r).value();
}

// Uses lstat, so a dangling symlink counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives an empty string when status is unreadable or has no Name line.
std::string statusName(const std::string& procDir) {
  auto status = readText(procDir + "/status");
  if (!status) return "";
  auto name = StatusField(*status, "Name");
  return name ? std::string(*name) : "";
}

// ---- hidden processes ----

// Every listed process and every thread of one, flagged by id.
std::vector<char> listedTasks(const std::string& proc, int32_t pidMax, size_t& processes) {
  // Indexed by id from 0 to pidMax; ids above pidMax are not marked. When the listing fails, every
  // entry stays 0 and `processes` is left unchanged. When a process's task directory cannot be
  // listed, only its own pid is marked.
  std::vector<char> seen(static_cast<size_t>(pidMax) + 1, 0);
  auto pids = ListProcesses(proc);
  if (!pids.ok()) return seen;
  processes = pids.value().size();
  for (int32_t pid : pids.value()) {
    if (pid <= pidMax) seen[static_cast<size_t>(pid)] = 1;
    auto tasks = ListDirectory(fmt::format("{}/{}/task", proc, pid));
    if (!tasks.ok()) continue;
    for (int32_t tid : ParsePidEntries(tasks.value())) {
      if (tid <= pidMax) seen[static_cast<size_t>(tid)] = 1;
    }
  }
  return seen;
}

// Falls back to 32768 when pid_max is unreadable, unparsable or below 2, and is capped at
// kPidSweepLimit. The sweep runs from 1 to pidMax - 1.
int32_t pidMaxOf(const std::string& proc) {
  auto text = readText(proc + "/sys/kernel/pid_max");
  std::optional<uint64_t> v = text ? ParseDecimal(*text) : std::nullopt;
  if (!v || *v < 2) return 32768;
  return static_cast<int32_t>(std::min<uint64_t>(*v, kPidSweepLimit));
}

// A hidden process as far as it can still be read.
RootkitFinding hiddenProcess(const std::string& proc, int32_t pid, bool statSees) {
  const std::string dir = fmt::format("{}/{}", proc, pid);
  RootkitFinding f{"hidden_process", "hidden process", std::to_string(pid),
                   "Process answers the kernel but is missing from the /proc listing", rs::kHiddenProcess, "", {}};
  f.fields.emplace_back("pid", std::to_string(pid));
  f.fields.emplace_back("seen_by", statSees ? "signal probe, stat of its /proc entry" : "signal probe");
  std::string name = statusName(dir);
  if (!name.empty()) f.fields.emplace_back("name", name);
  if (auto exe = ReadLink(dir + "/exe")) f.fields.emplace_back("exe", *exe);
  if (auto cmd = readText(dir + "/cmdline")) f.fields.emplace_back("cmd", JoinCmdline(*cmd));
  // Example: pid 1234 with the status name "sshd" gives "1234 (sshd)".
  f.matched = name.empty() ? f.object : fmt::format("{} ({})", f.object, name);
  return f;
}

// A candidate that is really a thread of a listed process, or ended.
bool explained(const std::string& proc, int32_t pid, const std::vector<char>& listed, const PidProbe& probe) {
  // A candidate counts as explained in three cases. It may appear in the second listing. Its Tgid
  // may name a different listed process; the bounds check keeps that index inside the vector.
  // Otherwise, the probe may no longer answer. The pid itself is always in range, since every
  // candidate is below pidMax.
  if (listed[static_cast<size_t>(pid)] != 0) return true;
  if (auto status = readText(fmt::format("{}/{}/status", proc, pid))) {
    auto tgid = StatusNumber(*status, "Tgid");
    if (tgid && *tgid != pid && *tgid > 0 && static_cast<size_t>(*tgid) < listed.size() &&
        listed[static_cast<size_t>(*tgid)] != 0) {
      return true;
    }
  }
  return !probe.Alive(pid);
}

// ---- kernel modules ----

// Names in /sys/module with an "initstate" (loadable modules) and their state.
std::map<std::string, std::string> sysfsModules(const std::string& sys, size_t& entries) {
  // `entries` counts every name, including those without an initstate, and is left unchanged when
  // the listing fails. The trailing newline and spaces are trimmed from the state.
  std::map<std::string, std::string> out;
  auto names = ListDirectory(sys + "/module");
  if (!names.ok()) return out;
  entries = names.value().size();
  for (const std::string& n : names.value()) {
    auto state = readText(fmt::format("{}/module/{}/initstate", sys, n));
    if (!state) continue;
    std::string s = *state;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    out.emplace(n, s);
  }
  return out;
}

// An F or R in the letters gives one forced-taint finding. The letters P, O and E may be set in
// the mask while no listed module's taint carries them. They are then gathered into one finding
// whose matched text is those letters. For example, a mask with O, where no module shows O, gives
// "O".
void judgeTaint(uint64_t mask, const std::vector<KernelModule>& modules, CheckReport& r) {
  std::vector<std::string> explainedFlags;
  for (const TaintFlag& t : ExplainTaint(mask)) explainedFlags.push_back(fmt::format("{}: {}", t.letter, t.meaning));
  r.fields.emplace_back("taint", std::to_string(mask));
  r.fields.emplace_back("taint_flags", explainedFlags.empty() ? "none" : text::JoinLimited(explainedFlags, 64));
  const std::string letters = TaintLetters(mask);
  if (letters.find('F') != std::string::npos || letters.find('R') != std::string::npos) {
    r.findings.push_back({"kernel_taint", "tainted kernel", "kernel", "Kernel tainted by a forced module load or unload",
                          rs::kForcedTaint, letters, {{"taint", std::to_string(mask)}}});
  }
  std::string unlisted;
  for (char c : {'P', 'O', 'E'}) {
    if (letters.find(c) == std::string::npos) continue;
    const bool carried = std::any_of(modules.begin(), modules.end(),
                                     [c](const KernelModule& m) { return m.taint.find(c) != std::string::npos; });
    if (!carried) unlisted.push_back(c);
  }
  if (!unlisted.empty()) {
    r.findings.push_back({"kernel_taint", "tainted kernel", "kernel",
                          "Kernel tainted by a module that is not listed (unloaded or hidden)", rs::kUnlistedTaint,
                          unlisted, {{"taint", std::to_string(mask)}}});
  }
}

// ---- packet and raw sockets ----

// Programs that hold packet sockets for their ordinary work (DHCP, link
// discovery, capture, failover).
bool knownPacketUser(const std::string& name) {
  static const std::set<std::string> kNames = {
      "dhclient", "dhcpcd", "udhcpc", "NetworkManager", "systemd-network", "systemd-networkd", "wpa_supplicant",
      "hostapd", "lldpd", "ladvd", "tcpdump", "dumpcap", "tshark", "wireshark", "keepalived", "arpwatch",
      "dnsmasq", "ptp4l", "zeek", "suricata", "snort", "ping", "arping", "dhcrelay", "dhcpd", "kea-dhcp4",
      "isc-dhcp-server", "avahi-daemon", "nm-dhcp-client.", "ModemManager", "chronyd", "traceroute"};
  // Exact, case-sensitive match on the status Name.
  return kNames.count(name) > 0;
}

// Kernel services that hold sockets without a process: NFS, the UDP
// tunnels (VXLAN, Geneve, WireGuard's default).
bool kernelServicePort(const NetSocket& s) {
  // Only root-owned sockets qualify. The local port counts for any protocol; the remote port
  // counts only for tcp sockets.
  if (s.uid != 0) return false;
  for (uint16_t port : {uint16_t{2049}, uint16_t{4789}, uint16_t{8472}, uint16_t{6081}, uint16_t{51820}}) {
    if (s.localPort == port || (s.remotePort == port && s.proto.compare(0, 3, "tcp") == 0)) return true;
  }
  return false;
}

// IPv6 addresses are bracketed: "::1" with port 22 gives "[::1]:22".
std::string endpoint(const std::string& address, uint16_t port) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                 : fmt::format("{}:{}", address, port);
}

std::string describe(const NetSocket& s) {
  if (s.Connected()) {
    return fmt::format("{} {} -> {}", s.proto, endpoint(s.localAddress, s.localPort),
                       endpoint(s.remoteAddress, s.remotePort));
  }
  return fmt::format("{} {} listening", s.proto, endpoint(s.localAddress, s.localPort));
}

// The socket tables of every network namespace met (the scanner's own when
// none could be told apart).
std::vector<std::string> netDirs(const HostPaths& host, const SocketOwners& owners) {
  std::vector<std::string> dirs;
  // One directory per namespace, through the pid recorded for it.
  for (const auto& [ns, pid] : owners.namespaces) dirs.push_back(fmt::format("{}/{}/net", host.proc, pid));
  if (dirs.empty()) dirs.push_back(host.proc + "/net");
  return dirs;
}

}  // namespace

// An empty root or "/" returns a default-built HostPaths; other roots prefix proc, sys and etc.
HostPaths HostPaths::Under(const std::string& root) {
  HostPaths h;
  if (root.empty() || root == "/") return h;
  h.root = root;
  h.proc = root + "/proc";
  h.sys = root + "/sys";
  h.etc = root + "/etc";
  return h;
}

// Signal 0 only checks for the process. EPERM means the process exists but may not be signalled,
// so it counts as alive.
bool SignalProbe::Alive(int32_t pid) const { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::string SocketOwners::Holders(uint64_t inode) const {
  auto it = byInode.find(inode);
  if (it == byInode.end()) return "";
  std::vector<std::string> names;
  for (const auto& [pid, name] : it->second) names.push_back(fmt::format("{}[{}]", name, pid));
  // At most five holders, each as "name[pid]".
  return text::JoinLimited(names, 5);
}

// A process whose fd directory cannot be listed for a reason other than not-found has its Uid
// added to blindUids. The socket checks later count that uid's unowned sockets as unattributed
// rather than as findings. Each namespace keeps the first pid met, since emplace leaves existing
// keys alone. A process's name is read once, only when it holds a socket, and is "-" when
// unreadable.
SocketOwners CollectSocketOwners(const HostPaths& host) {
  SocketOwners o;
  auto pids = ListProcesses(host.proc);
  if (!pids.ok()) return o;
  for (int32_t pid : pids.value()) {
    const std::string dir = fmt::format("{}/{}", host.proc, pid);
    auto fds = ListDirectory(dir + "/fd");
    if (!fds.ok()) {
      if (fds.status().IsNotFound()) continue;  // ended meanwhile
      if (auto status = readText(dir + "/status")) {
        if (auto uid = StatusNumber(*status, "Uid")) o.blindUids.insert(static_cast<uid_t>(*uid));
      }
      continue;
    }
    ++o.processes;
    if (auto ns = ReadLink(dir + "/ns/net")) o.namespaces.emplace(*ns, pid);
    std::string name;
    for (const std::string& fd : fds.value()) {
      auto link = ReadLink(fmt::format("{}/fd/{}", dir, fd));
      auto inode = link ? SocketInode(*link) : std::nullopt;
      if (!inode) continue;
      if (name.empty()) name = statusName(dir);
      o.byInode[*inode].emplace_back(pid, name.empty() ? "-" : name);
    }
  }
  return o;
}

CheckReport CheckHiddenProcesses(const HostPaths& host, const PidProbe& probe) {
  CheckReport r;
  r.summary = "Checked for hidden processes";
  // The signal probe asks the scanner's own pid namespace; a /proc of
  // another one would make every process of ours look hidden.
  if (auto self = ReadLink(host.proc + "/self"); self && *self != std::to_string(::getpid())) {
    r.fields = {{"error", "the /proc listing belongs to another pid namespace; no sweep"}};
    return r;
  }
  const int32_t pidMax = pidMaxOf(host.proc);
  size_t processes = 0;
  std::vector<char> listed = listedTasks(host.proc, pidMax, processes);
  std::vector<int32_t> candidates;
  // A pid becomes a candidate only if it is absent from the first listing and the probe still
  // answers.
  for (int32_t pid = 1; pid < pidMax; ++pid) {
    if (listed[static_cast<size_t>(pid)] == 0 && probe.Alive(pid)) candidates.push_back(pid);
  }
  if (!candidates.empty()) {
    // Processes and threads started during the sweep are listed now.
    size_t again = 0;
    // The second listing is taken only when there are candidates. The "processes" field keeps the
    // count from the first listing.
    listed = listedTasks(host.proc, pidMax, again);
  }
  for (int32_t pid : candidates) {
    if (explained(host.proc, pid, listed, probe)) continue;
    // Whether /proc/<pid> can be stat'ed directly decides the seen_by text.
    r.findings.push_back(hiddenProcess(host.proc, pid, exists(fmt::format("{}/{}", host.proc, pid))));
  }
  r.fields = {{"processes", std::to_string(processes)},
              {"pid_max", std::to_string(pidMax)},
              {"hidden", std::to_string(r.findings.size())}};
  return r;
}

CheckReport CheckKernelModules(const HostPaths& host) {
  CheckReport r;
  r.summary = "Checked kernel modules";
  std::string error;
  auto text = readText(host.proc + "/modules", &error);
  // An unreadable /proc/modules gives no modules, an "error" field, and no hidden-module findings.
  const std::vector<KernelModule> modules = text ? ParseModules(*text) : std::vector<KernelModule>{};
  size_t sysfsEntries = 0;
  const std::map<std::string, std::string> sysfs = sysfsModules(host.sys, sysfsEntries);
  std::set<std::string> listed;
  std::vector<std::string> outOfTree;
  for (const KernelModule& m : modules) {
    listed.insert(m.name);
    if (!m.taint.empty()) outOfTree.push_back(fmt::format("{} ({})", m.name, m.taint));
    if (m.taint.find('E') != std::string::npos || m.taint.find('F') != std::string::npos) {
      r.findings.push_back({"unsigned_module", "kernel module", m.name, "Unsigned or force-loaded kernel module",
                            rs::kUnsignedModule, fmt::format("{} ({})", m.name, m.taint), {}});
    }
    // Skipped when /sys/module listed nothing, so a missing /sys does not flag every module.
    if (sysfsEntries > 0 && !exists(fmt::format("{}/module/{}", host.sys, m.name))) {
      r.findings.push_back({"module_without_sysfs", "kernel module", m.name,
                            "Kernel module listed in /proc/modules but missing from /sys/module",
                            rs::kModuleWithoutSysfs, m.name, {}});
    }
  }
  for (const auto& [name, state] : sysfs) {
    // A module in the "going" state is being unloaded and is not flagged.
    if (text && listed.count(name) == 0 && state != "going") {
      r.findings.push_back({"hidden_module", "hidden kernel module", name,
                            "Kernel module loaded (in /sys/module) but missing from /proc/modules",
                            rs::kHiddenModule, name, {{"initstate", state}}});
    }
  }
  r.fields = {{"modules", std::to_string(modules.size())}, {"sysfs_modules", std::to_string(sysfs.size())}};
  if (!outOfTree.empty()) r.fields.emplace_back("flagged_modules", text::JoinLimited(outOfTree, 20));
  if (!text) r.fields.emplace_back("error", error);
  // The taint mask is judged last, and only when the file parses as a decimal number.
  if (auto taint = readText(host.proc + "/sys/kernel/tainted")) {
    if (auto mask = ParseDecimal(*taint)) judgeTaint(*mask, modules, r);
  }
  return r;
}

CheckReport CheckLdPreload(const HostPaths& host) {
  CheckReport r;
  r.summary = "Checked /etc/ld.so.preload";
  const std::string path = host.etc + "/ld.so.preload";
  files::ReadFailure failure = files::ReadFailure::None;
  auto text = files::ReadRegularFile(path, {kTextLimit, &failure});
  if (!text.ok()) {
    // A missing file gives present "no" with no error. Any other failure gives "unreadable" and
    // the error text.
    r.fields.emplace_back("present", failure == files::ReadFailure::Missing ? "no" : "unreadable");
    if (failure != files::ReadFailure::Missing) r.fields.emplace_back("error", text.error());
    return r;
  }
  const std::vector<std::string> libraries = ParseLdPreload(text.value());
  r.fields.emplace_back("present", "yes");
  r.fields.emplace_back("libraries", libraries.empty() ? "none" : text::JoinLimited(libraries, 20));
  const std::string ownMaps = readText(host.proc + "/self/maps").value_or("");
  for (const std::string& lib : libraries) {
    // Existence is checked under host.root. A missing library, or one outside an ordinary place,
    // gets the kPreloadOddLibrary score.
    const bool missing = !exists(host.root + lib);
    const bool odd = missing || PlaceOf(lib) != PathPlace::Ordinary;
    RootkitFinding f{"ld_so_preload", "preload library", lib,
                     missing ? "/etc/ld.so.preload names a library that does not exist"
                             : "Library forced into every process by /etc/ld.so.preload",
                     odd ? rs::kPreloadOddLibrary : rs::kPreloadLibrary, lib, {}};
    f.fields.emplace_back("file", path);
    // A plain substring search of the scanner's own memory map.
    f.fields.emplace_back("loaded_into_scanner", ownMaps.find(lib) != std::string::npos ? "yes" : "no");
    r.findings.push_back(std::move(f));
  }
  return r;
}

CheckReport CheckPromiscuousInterfaces(const HostPaths& host) {
  CheckReport r;
  r.summary = "Checked network interfaces";
  const std::string net = host.sys + "/class/net";
  auto names = ListDirectory(net);
  std::vector<std::string> all, promiscuous, bridged;
  if (names.ok()) {
    std::vector<std::string> sorted = names.value();
    // Names are sorted so the fields and findings come out in a stable order.
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& ifname : sorted) {
      auto flags = readText(fmt::format("{}/{}/flags", net, ifname));
      auto word = flags ? ParseHexWord(*flags) : std::nullopt;
      // Interfaces with unreadable or unparsable flags are left out of every list.
      if (!word) continue;
      all.push_back(ifname);
      if ((*word & kInterfacePromisc) == 0) continue;
      // A bridge or bond port must see every frame.
      if (exists(fmt::format("{}/{}/master", net, ifname)) || exists(fmt::format("{}/{}/brport", net, ifname))) {
        bridged.push_back(ifname);
        continue;
      }
      promiscuous.push_back(ifname);
      r.findings.push_back({"promiscuous_interface", "interface", ifname, "Network interface in promiscuous mode",
                            rs::kPromiscuous, ifname, {{"flags", text::TrimSpace(*flags)}}});
    }
  } else {
    r.fields.emplace_back("error", names.error());
  }
  // Inserted at the front, so the interface lists come before any error field.
  r.fields.insert(r.fields.begin(), {{"interfaces", text::JoinLimited(all, 20)},
                                     {"promiscuous", promiscuous.empty() ? "none" : text::JoinLimited(promiscuous, 20)}});
  if (!bridged.empty()) r.fields.emplace_back("promiscuous_ports", text::JoinLimited(bridged, 20));
  return r;
}

CheckReport CheckPacketSockets(const HostPaths& host, const SocketOwners& owners) {
  CheckReport r;
  r.summary = "Checked packet and raw sockets";
  std::vector<std::string> seen;
  size_t count = 0, unattributed = 0;
  // Counts every socket it is given. With no holder, a socket of a blind uid is counted as
  // unattributed; otherwise it becomes a finding. With holders, a finding is made only when some
  // holder is not a known packet user. at() cannot throw here, because a non-empty Holders means
  // the inode has an entry.
  auto judge = [&](uint64_t inode, uid_t uid, const std::string& what) {
    ++count;
    const std::string holders = owners.Holders(inode);
    if (holders.empty()) {
      if (owners.blindUids.count(uid) > 0) {
        ++unattributed;
        return;
      }
      r.findings.push_back({"unowned_packet_socket", "socket", what, "Packet or raw socket held by no visible process",
                            rs::kUnownedPacketSocket, what, {{"inode", std::to_string(inode)}}});
      return;
    }
    seen.push_back(fmt::format("{} by {}", what, holders));
    const auto& list = owners.byInode.at(inode);
    const bool known = std::all_of(list.begin(), list.end(), [](const auto& o) { return knownPacketUser(o.second); });
    if (!known) {
      r.findings.push_back({"packet_socket", "socket", what, "Packet or raw socket (reads traffic) held by a program",
                            rs::kUnknownPacketOwner, fmt::format("{} by {}", what, holders),
                            {{"inode", std::to_string(inode)}, {"holders", holders}}});
    }
  };
  for (const std::string& dir : netDirs(host, owners)) {
    if (auto text = readText(dir + "/packet")) {
      for (const PacketSocket& p : ParsePacketSockets(*text)) {
        judge(p.inode, p.uid, fmt::format("packet socket (protocol 0x{:04x}, interface {})", p.protocol, p.ifindex));
      }
    }
    for (const char* proto : {"raw", "raw6"}) {
      auto text = readText(fmt::format("{}/{}", dir, proto));
      if (!text) continue;
      for (const NetSocket& s : ParseNetSockets(*text, proto)) {
        // For raw sockets, the local port column carries the protocol number. Sockets with inode 0
        // are skipped.
        if (s.inode != 0) judge(s.inode, s.uid, fmt::format("{} socket (protocol {})", proto, s.localPort));
      }
    }
  }
  r.fields = {{"sockets", std::to_string(count)}, {"holders", seen.empty() ? "none" : text::JoinLimited(seen, 20)}};
  if (unattributed > 0) r.fields.emplace_back("unattributed", std::to_string(unattributed));
  return r;
}

CheckReport CheckSocketOwners(const HostPaths& host, const SocketOwners& owners) {
  CheckReport r;
  r.summary = "Checked socket owners";
  size_t count = 0, unattributed = 0, kernel = 0;
  // Sockets are deduplicated by inode across namespaces and protocol tables, so each is counted
  // and judged once.
  std::set<uint64_t> judged;
  for (const std::string& dir : netDirs(host, owners)) {
    for (const char* proto : {"tcp", "tcp6", "udp", "udp6"}) {
      auto text = readText(fmt::format("{}/{}", dir, proto));
      if (!text) continue;
      for (const NetSocket& s : ParseNetSockets(*text, proto)) {
        // Sockets in TIME_WAIT and the like have no inode and no holder.
        if (s.inode == 0 || !judged.insert(s.inode).second) continue;
        ++count;
        // The order decides the case: a socket with an owner is skipped, then blind uids are
        // counted as unattributed, then kernel service ports, and only the rest become findings.
        if (owners.byInode.count(s.inode) > 0) continue;
        if (owners.blindUids.count(s.uid) > 0) {
          ++unattributed;
        } else if (kernelServicePort(s)) {
          ++kernel;
        } else {
          const bool tcp = s.proto.compare(0, 3, "tcp") == 0;
          r.findings.push_back({"unowned_socket", "socket", describe(s), "Socket held by no visible process",
                                tcp ? rs::kUnownedTcp : rs::kUnownedUdp, describe(s),
                                {{"inode", std::to_string(s.inode)}, {"uid", std::to_string(s.uid)}}});
        }
      }
    }
  }
  r.fields = {{"sockets", std::to_string(count)},
              {"processes", std::to_string(owners.processes)},
              {"unowned", std::to_string(r.findings.size())}};
  if (kernel > 0) r.fields.emplace_back("kernel_services", std::to_string(kernel));
  if (unattributed > 0) r.fields.emplace_back("unattributed", std::to_string(unattributed));
  return r;
}

std::vector<CheckReport> RunRootkitChecks(const HostPaths& host, const PidProbe& probe) {
  std::vector<CheckReport> out;
  out.push_back(CheckHiddenProcesses(host, probe));
  out.push_back(CheckKernelModules(host));
  out.push_back(CheckLdPreload(host));
  out.push_back(CheckPromiscuousInterfaces(host));
  // Collected once, after the first four checks, and shared by both socket checks.
  const SocketOwners owners = CollectSocketOwners(host);
  out.push_back(CheckPacketSockets(host, owners));
  out.push_back(CheckSocketOwners(host, owners));
  return out;
}

}  // namespace zorva::scanner
