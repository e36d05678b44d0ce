// The rootkit checks of the `Rootkit` module: what a kernel or loader
// rootkit and its helpers leave visible from user space.
//
//   hidden processes   process ids that answer a signal probe but are
//                      missing from the /proc listing (and are not threads
//                      of a listed process), swept up to the kernel's pid_max;
//   kernel modules     modules live in /sys/module but missing from
//                      /proc/modules (and the other way round), unsigned or
//                      force-loaded modules, the kernel's taint flags
//                      explained and taint left by a module no longer listed;
//   ld.so.preload      the file present, and what it loads into every process;
//   interfaces         network interfaces in promiscuous mode (bridge ports,
//                      which must be, only noted);
//   packet sockets     packet and raw sockets and the processes owning them;
//   socket owners      TCP and UDP sockets, listening or connected, that no
//                      visible process holds.
//
// Each check returns one `CheckReport`: a summary of what it saw (the Info
// event that shows on a clean host that the check ran) and its findings
// with scores (listed in the README, "Process and rootkit checks"). Every
// check reads through `HostPaths`, so tests run them on fixture trees; the
// hidden-process sweep asks a `PidProbe`, which tests replace.
//
// Ownership: plain values. Thread safety: the checks share nothing; the
// probe must be safe for the calling thread. Failures: a file that cannot
// be read becomes an "error" field of the summary (the check goes on with
// what it has); nothing is returned as an error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorva::scanner {

// Where the host's /proc, /sys and /etc are; `root` prefixes paths read from
// the host's files (the libraries named in ld.so.preload).
struct HostPaths {
  std::string root;
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";

  // The host itself ("" or "/"), or a tree below `root`.
  static HostPaths Under(const std::string& root);
};

// Tells whether a process id is in use without the /proc listing.
class PidProbe {
 public:
  virtual ~PidProbe() = default;
  virtual bool Alive(int32_t pid) const = 0;
};

// kill(pid, 0), where "not permitted" also means the process exists.
class SignalProbe final : public PidProbe {
 public:
  bool Alive(int32_t pid) const override;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One finding of a check.
struct RootkitFinding {
  std::string check;    // the check's name, "hidden_process", ...
  std::string kind;     // the object kind word of the message: "hidden process"
  std::string object;   // what it is about: a pid, a module, a file, an interface
  std::string reason;   // the event's "desc"
  int32_t score = 0;
  std::string matched;  // the evidence
  Fields fields;
};

// What one check saw.
struct CheckReport {
  std::string summary;  // the Info message
  Fields fields;
  std::vector<RootkitFinding> findings;
};

// Scores of the rootkit findings.
namespace rootkit_scores {
inline constexpr int32_t kHiddenProcess = 90;
inline constexpr int32_t kHiddenModule = 90;          // live in /sys/module, not in /proc/modules
inline constexpr int32_t kModuleWithoutSysfs = 75;    // in /proc/modules, no /sys/module entry
inline constexpr int32_t kUnsignedModule = 50;        // flagged E (unsigned) or F (forced)
inline constexpr int32_t kForcedTaint = 60;           // taint F or R
inline constexpr int32_t kUnlistedTaint = 60;         // P, O or E taint that no listed module carries
inline constexpr int32_t kPreloadLibrary = 75;
inline constexpr int32_t kPreloadOddLibrary = 85;     // missing, or in a temporary or hidden folder
inline constexpr int32_t kPromiscuous = 60;
inline constexpr int32_t kUnknownPacketOwner = 50;
inline constexpr int32_t kUnownedPacketSocket = 75;
inline constexpr int32_t kUnownedTcp = 60;
inline constexpr int32_t kUnownedUdp = 50;
}  // namespace rootkit_scores

// Largest pid the hidden-process sweep goes to, whatever pid_max says.
inline constexpr int32_t kPidSweepLimit = 4194304;

// The sockets held by the visible processes, by inode, and the users whose
// processes' descriptors could not be read (their sockets cannot be judged).
struct SocketOwners {
  std::map<uint64_t, std::vector<std::pair<int32_t, std::string>>> byInode;  // pid, name
  std::set<uid_t> blindUids;
  // One process of every network namespace met, by namespace link text.
  std::map<std::string, int32_t> namespaces;
  size_t processes = 0;

  // "name[pid], ..." of the holders of `inode`; empty when none.
  std::string Holders(uint64_t inode) const;
};
SocketOwners CollectSocketOwners(const HostPaths& host);

CheckReport CheckHiddenProcesses(const HostPaths& host, const PidProbe& probe);
CheckReport CheckKernelModules(const HostPaths& host);
CheckReport CheckLdPreload(const HostPaths& host);
CheckReport CheckPromiscuousInterfaces(const HostPaths& host);
CheckReport CheckPacketSockets(const HostPaths& host, const SocketOwners& owners);
CheckReport CheckSocketOwners(const HostPaths& host, const SocketOwners& owners);

// Every check in the module's order.
std::vector<CheckReport> RunRootkitChecks(const HostPaths& host, const PidProbe& probe);

}  // namespace zorva::scanner
