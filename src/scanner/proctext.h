// Pure parsers over the kernel's process, network and module texts: the
// per-process files /proc/PID/{maps,status,environ,stat}, the socket tables
// /proc/net/{tcp,tcp6,udp,udp6,raw,raw6,packet,unix}, /proc/modules, the
// kernel's taint mask, an interface's flags word and /etc/ld.so.preload.
//
// Every function takes text (or bytes) and returns values; nothing here
// touches the file system, so tests feed fixture text. Malformed lines are
// skipped, never an error: these files change between kernel versions and a
// line the parser does not understand must not hide the others. Thread
// safety: all functions are pure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::scanner {

// ---- /proc/PID/maps -------------------------------------------------------

// One mapping of a process.
struct MapEntry {
  uint64_t start = 0;
  uint64_t end = 0;
  bool read = false, write = false, exec = false, shared = false;
  uint64_t offset = 0;
  uint64_t inode = 0;
  // The mapped file or pseudo name ("[heap]", "/memfd:x"), without the
  // kernel's " (deleted)" mark; empty for an anonymous mapping.
  std::string path;
  bool deleted = false;  // the path carried " (deleted)"

  uint64_t size() const { return end > start ? end - start : 0; }
  // Backed by a file on a file system (not anonymous, not a pseudo
  // mapping such as "[stack]", not a memfd, SysV or other kernel object).
  bool FileBacked() const;
};
std::vector<MapEntry> ParseMaps(std::string_view text);

// ---- /proc/PID/status and /proc/PID/stat -----------------------------------

// The value of the "Key:" line of status text, blanks around it removed.
std::optional<std::string_view> StatusField(std::string_view status, std::string_view key);
// The first number of the "Key:" line ("Tgid", "PPid", "Uid" -> real uid).
std::optional<int64_t> StatusNumber(std::string_view status, std::string_view key);

// The fields of /proc/PID/stat this scanner uses.
struct StatFields {
  int32_t pid = 0;
  std::string comm;  // between the first "(" and the last ")"
  char state = '?';
  int32_t ppid = 0;
  uint64_t flags = 0;  // the kernel's PF_* bits
  uint64_t startTime = 0;  // clock ticks after boot
};
std::optional<StatFields> ParseStat(std::string_view text);
// PF_KTHREAD: the task is a kernel thread.
inline constexpr uint64_t kKernelThreadFlag = 0x00200000;

// ---- /proc/PID/environ and /proc/PID/fd -----------------------------------

// The value of `key` in NUL-separated "KEY=value" bytes; none when unset.
std::optional<std::string> EnvironValue(std::string_view raw, std::string_view key);
// The inode of a descriptor link text "socket:[12345]".
std::optional<uint64_t> SocketInode(std::string_view link);

// ---- the executable link ---------------------------------------------------

// The target of /proc/PID/exe as the kernel shows it.
struct ExeLink {
  std::string path;      // without " (deleted)"
  bool deletedMark = false;
  bool memfd = false;    // "/memfd:NAME": a program run from memory
};
ExeLink ParseExeLink(std::string_view target);

// ---- socket tables ----------------------------------------------------------

// One row of /proc/net/{tcp,tcp6,udp,udp6,raw,raw6}.
struct NetSocket {
  std::string proto;  // the table's name: "tcp", "udp6", ...
  std::string localAddress, remoteAddress;  // numeric text ("127.0.0.1", "::1")
  uint16_t localPort = 0, remotePort = 0;
  int state = 0;  // the kernel's TCP state number (10 listen, 1 established)
  uid_t uid = 0;
  uint64_t inode = 0;

  bool Listening() const;   // a TCP listener or an unconnected UDP/raw socket
  bool Connected() const;   // has a remote peer
};
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;
// `proto` names the table (a name ending in "6" holds IPv6 addresses). The
// addresses are in the kernel's hex form of the host's byte order.
std::vector<NetSocket> ParseNetSockets(std::string_view text, std::string_view proto);

// One row of /proc/net/packet.
struct PacketSocket {
  int type = 0;          // SOCK_RAW 3, SOCK_DGRAM 2
  uint32_t protocol = 0;  // ethertype in network order as the kernel prints it
  int ifindex = 0;       // 0: every interface
  bool running = false;
  uid_t uid = 0;
  uint64_t inode = 0;
};
std::vector<PacketSocket> ParsePacketSockets(std::string_view text);

// One row of /proc/net/unix.
struct UnixSocket {
  uint64_t inode = 0;
  int type = 0;  // SOCK_STREAM 1, SOCK_DGRAM 2, SOCK_SEQPACKET 5
  bool listening = false;
  std::string path;  // "@name" for the abstract namespace; empty when unbound
};
std::vector<UnixSocket> ParseUnixSockets(std::string_view text);

// ---- kernel modules and taint ---------------------------------------------

// One row of /proc/modules.
struct KernelModule {
  std::string name;
  uint64_t size = 0;
  int refs = 0;
  std::string state;   // "Live", "Loading", "Unloading"
  std::string taint;   // the letters in the trailing parentheses ("OE"), or empty
};
std::vector<KernelModule> ParseModules(std::string_view text);

// One bit of /proc/sys/kernel/tainted.
struct TaintFlag {
  int bit = 0;
  char letter = '?';
  const char* meaning = "";
};
// The set bits of a taint mask with their letters and meanings, lowest first;
// unknown bits come out with letter '?' and meaning "unknown".
std::vector<TaintFlag> ExplainTaint(uint64_t mask);
// The letters of the set bits ("POE"), the way the kernel prints them in
// an oops header (known bits only).
std::string TaintLetters(uint64_t mask);
// A number of one line ("12289\n"); none when malformed.
std::optional<uint64_t> ParseDecimal(std::string_view text);
// A "0x1003\n" word (an interface's flags file); none when malformed.
std::optional<uint64_t> ParseHexWord(std::string_view text);
// IFF_PROMISC in an interface's flags word.
inline constexpr uint64_t kInterfacePromisc = 0x100;

// ---- /etc/ld.so.preload -----------------------------------------------------

// The libraries named in ld.so.preload text: separated by blanks, tabs,
// line breaks or colons; "#" starts a comment to the end of the line.
std::vector<std::string> ParseLdPreload(std::string_view text);

// ---- locations ----------------------------------------------------------------

// Where a path lives, for the location checks of executables and libraries.
enum class PathPlace { Ordinary, Temporary, Hidden };
// Temporary: under /tmp, /var/tmp or /dev/shm. Hidden: a folder (or the
// file itself) whose name starts with "." on the way. Temporary wins.
PathPlace PlaceOf(std::string_view path);

}  // namespace zorva::scanner
