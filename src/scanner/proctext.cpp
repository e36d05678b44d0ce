/*
 * Parses the text the kernel exposes under /proc (memory maps, status and stat, environ and
 * descriptor links, the TCP/UDP, packet and Unix socket tables, the module list, the taint mask
 * and ld.so.preload) into plain records, and sorts paths into temporary, hidden or ordinary
 * places. Each function works on a string_view handed in by the caller and opens no file. The
 * maps, socket and module parsers share forEachLine, nextField and number: a line is split into
 * blank-separated fields, and a number must fill its whole field. Header rows and malformed lines
 * therefore fail a check and are dropped, not reported. ParseStat and the single-value parsers
 * return none instead.
 */
#include "scanner/proctext.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>

namespace zorva::scanner {

namespace {

// The suffix the kernel appends to the path of an unlinked file in maps lines and exe links.
constexpr std::string_view kDeletedMark = " (deleted)";

// Calls `fn` with every line of `text` (without its line end).
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  // A last line without '\n' is still passed, and a final '\n' adds no empty line: "a\nb\n" calls
  // fn with "a" and "b". Empty lines in between are passed as empty views.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    fn(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of `line`, consumed; empty at the end.
std::string_view nextField(std::string_view& line) {
  // Skips leading blanks, takes the run up to the next blank, and drops that much from `line`. The
  // blank after the field stays for the next call: "  rw-p 0" yields "rw-p" and leaves " 0".
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  size_t j = i;
  while (j < line.size() && !isBlank(line[j])) ++j;
  std::string_view f = line.substr(i, j - i);
  line.remove_prefix(j);
  return f;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  // Stops at the first empty field, which happens only once the line is used up.
  for (std::string_view f = nextField(line); !f.empty(); f = nextField(line)) out.push_back(f);
  return out;
}

// Accepts only a number that fills the whole view: empty text, a minus sign on an unsigned type,
// trailing characters and overflow all give none. Base 16 takes no "0x" prefix.
template <class T>
std::optional<T> number(std::string_view s, int base = 10) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Also trims CR and LF, so file text with a line end compares cleanly.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "0100007F:0CEA" in the kernel's form: the address words in host order.
bool parseEndpoint(std::string_view s, bool v6, std::string& address, uint16_t& port) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  auto p = number<uint16_t>(s.substr(colon + 1), 16);
  if (!p || hex.size() != (v6 ? 32u : 8u)) return false;
  std::array<uint32_t, 4> words{};
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    auto v = number<uint32_t>(hex.substr(w * 8, 8), 16);
    if (!v) return false;
    words[w] = *v;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    in6_addr a{};
    std::memcpy(&a, words.data(), sizeof a);
    if (!::inet_ntop(AF_INET6, &a, buf, sizeof buf)) return false;
  } else {
    in_addr a{};
    std::memcpy(&a, words.data(), sizeof a);
    if (!::inet_ntop(AF_INET, &a, buf, sizeof buf)) return false;
  }
  address = buf;
  port = *p;
  return true;
}

// The wildcard addresses as inet_ntop prints them.
bool allZero(std::string_view address) { return address == "0.0.0.0" || address == "::"; }

}  // namespace

// ---- maps ---------------------------------------------------------------------

bool MapEntry::FileBacked() const {
  // Only absolute paths count. Pseudo-names such as "[heap]" and empty (anonymous) paths are not
  // file-backed. The prefixes below name kernel objects that appear as paths but have no file on
  // disk to scan.
  if (path.empty() || path.front() != '/') return false;
  for (std::string_view kernelObject : {"/memfd:", "/SYSV", "/dev/zero", "/anon_hugepage", "/[aio]"}) {
    if (path.compare(0, kernelObject.size(), kernelObject) == 0) return false;
  }
  return true;
}

std::vector<MapEntry> ParseMaps(std::string_view text) {
  std::vector<MapEntry> out;
  forEachLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    // A maps line holds the address range, permissions, offset, device and inode, then an optional
    // path.
    std::string_view range = nextField(rest), perms = nextField(rest), offset = nextField(rest);
    std::string_view dev = nextField(rest), inode = nextField(rest);
    const size_t dash = range.find('-');
    // A line is dropped when its range has no dash, it has fewer than four permission letters or
    // its device has no colon, and also below when any number fails to parse.
    if (dash == std::string_view::npos || perms.size() < 4 || dev.find(':') == std::string_view::npos) return;
    MapEntry m;
    // The range and offset are hex; the inode is decimal.
    auto start = number<uint64_t>(range.substr(0, dash), 16);
    auto end = number<uint64_t>(range.substr(dash + 1), 16);
    auto off = number<uint64_t>(offset, 16);
    auto ino = number<uint64_t>(inode);
    if (!start || !end || !off || !ino) return;
    m.start = *start;
    m.end = *end;
    m.offset = *off;
    m.inode = *ino;
    m.read = perms[0] == 'r';
    m.write = perms[1] == 'w';
    m.exec = perms[2] == 'x';
    m.shared = perms[3] == 's';
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    // The rest must be longer than the mark, so stripping never leaves an empty path; a stripped
    // mark sets `deleted`.
    if (rest.size() > kDeletedMark.size() && rest.substr(rest.size() - kDeletedMark.size()) == kDeletedMark) {
      rest.remove_suffix(kDeletedMark.size());
      m.deleted = true;
    }
    m.path = std::string(rest);
    out.push_back(std::move(m));
  });
  return out;
}

// ---- status and stat ---------------------------------------------------------

std::optional<std::string_view> StatusField(std::string_view status, std::string_view key) {
  std::optional<std::string_view> found;
  forEachLine(status, [&](std::string_view line) {
    // Only the first line named `key` followed directly by a colon counts, and later duplicates
    // are ignored. The value is trimmed of blanks and CR/LF.
    if (found || line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') return;
    found = trim(line.substr(key.size() + 1));
  });
  return found;
}

std::optional<int64_t> StatusNumber(std::string_view status, std::string_view key) {
  auto v = StatusField(status, key);
  if (!v) return std::nullopt;
  std::string_view rest = *v;
  // Only the first field of the value is parsed, so a unit after it is ignored: "VmRSS:\t  2048
  // kB" gives 2048.
  return number<int64_t>(nextField(rest));
}

std::optional<StatFields> ParseStat(std::string_view text) {
  // The command name may contain blanks and parentheses, so it runs from the first '(' to the last
  // ')', and the fields are counted only after that.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields s;
  auto pid = number<int32_t>(trim(text.substr(0, open)));
  if (!pid) return std::nullopt;
  s.pid = *pid;
  s.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields from the state on, numbered as in proc(5): state is field 3.
  std::vector<std::string_view> f = fields(text.substr(close + 1));
  // f[i] is proc(5) field i+3, so ppid is field 4, flags field 9 and start time field 22. At least
  // 20 fields must follow the name, and the state must be one character.
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  s.state = f[0][0];
  auto ppid = number<int32_t>(f[1]);
  auto flags = number<uint64_t>(f[6]);
  auto start = number<uint64_t>(f[19]);
  if (!ppid || !flags || !start) return std::nullopt;
  s.ppid = *ppid;
  s.flags = *flags;
  s.startTime = *start;
  return s;
}

// ---- environ, descriptors, executable link ------------------------------------

std::optional<std::string> EnvironValue(std::string_view raw, std::string_view key) {
  // Entries are NUL-separated "KEY=value". The first entry whose name equals `key` exactly gives
  // its value, which may be empty ("KEY=" gives ""); "KEYX=1" does not match "KEY".
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\0', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view entry = raw.substr(pos, end - pos);
    if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=') {
      return std::string(entry.substr(key.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  // "socket:[12345]" gives 12345. The size test needs at least one character between the brackets,
  // and other link kinds give none.
  if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') {
    return std::nullopt;
  }
  return number<uint64_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

ExeLink ParseExeLink(std::string_view target) {
  ExeLink e;
  // A deleted executable keeps its path without the mark and sets deletedMark; the memfd test runs
  // on the stripped path.
  if (target.size() > kDeletedMark.size() && target.substr(target.size() - kDeletedMark.size()) == kDeletedMark) {
    target.remove_suffix(kDeletedMark.size());
    e.deletedMark = true;
  }
  e.path = std::string(target);
  e.memfd = target.substr(0, 7) == "/memfd:";
  return e;
}

// ---- socket tables --------------------------------------------------------------

bool NetSocket::Listening() const {
  // For tcp and tcp6, listening is decided by the state. For the other tables, a socket with no
  // remote peer counts as listening.
  if (proto.compare(0, 3, "tcp") == 0) return state == kTcpListen;
  return !Connected();
}

// A socket is connected when its remote port is nonzero or its remote address is not a wildcard.
bool NetSocket::Connected() const { return remotePort != 0 || !allZero(remoteAddress); }

std::vector<NetSocket> ParseNetSockets(std::string_view text, std::string_view proto) {
  std::vector<NetSocket> out;
  // A protocol name ending in '6', such as "tcp6", means IPv6 endpoints.
  const bool v6 = !proto.empty() && proto.back() == '6';
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = fields(line);
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return;
    NetSocket s;
    s.proto = std::string(proto);
    // The state is hex, while the uid and inode are decimal; a malformed endpoint also drops the
    // line.
    auto state = number<int>(f[3], 16);
    auto uid = number<uid_t>(f[7]);
    auto inode = number<uint64_t>(f[9]);
    if (!state || !uid || !inode || !parseEndpoint(f[1], v6, s.localAddress, s.localPort) ||
        !parseEndpoint(f[2], v6, s.remoteAddress, s.remotePort)) {
      return;
    }
    s.state = *state;
    s.uid = *uid;
    s.inode = *inode;
    out.push_back(std::move(s));
  });
  return out;
}

std::vector<PacketSocket> ParsePacketSockets(std::string_view text) {
  std::vector<PacketSocket> out;
  forEachLine(text, [&](std::string_view line) {
    // sk RefCnt Type Proto Iface R Rmem User Inode
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 9) return;
    auto type = number<int>(f[2]);
    // The protocol is hex and the other numbers are decimal. A nonzero R field marks the socket as
    // running; the header fails these parses.
    auto proto = number<uint32_t>(f[3], 16);
    auto iface = number<int>(f[4]);
    auto running = number<int>(f[5]);
    auto uid = number<uid_t>(f[7]);
    auto inode = number<uint64_t>(f[8]);
    if (!type || !proto || !iface || !running || !uid || !inode) return;  // the header, or malformed
    out.push_back(PacketSocket{*type, *proto, *iface, *running != 0, *uid, *inode});
  });
  return out;
}

std::vector<UnixSocket> ParseUnixSockets(std::string_view text) {
  std::vector<UnixSocket> out;
  // The flag bit set on sockets that accept connections, which marks them as listening.
  constexpr uint32_t kAcceptConnections = 0x10000;  // __SO_ACCEPTCON
  forEachLine(text, [&](std::string_view line) {
    // Num: RefCount Protocol Flags Type St Inode [Path]
    std::string_view rest = line;
    std::string_view num = nextField(rest);
    // The header starts with "Num" without a colon, so it is dropped.
    if (num.empty() || num.back() != ':') return;
    // RefCount and Protocol are skipped; the St field is skipped further down.
    nextField(rest);
    nextField(rest);
    auto flags = number<uint32_t>(nextField(rest), 16);
    auto type = number<int>(nextField(rest), 16);
    nextField(rest);
    auto inode = number<uint64_t>(nextField(rest));
    if (!flags || !type || !inode) return;
    UnixSocket u;
    u.inode = *inode;
    u.type = *type;
    u.listening = (*flags & kAcceptConnections) != 0;
    // The path is optional: the trimmed rest of the line, empty for an unnamed socket.
    u.path = std::string(trim(rest));
    out.push_back(std::move(u));
  });
  return out;
}

// ---- modules and taint -----------------------------------------------------------

std::vector<KernelModule> ParseModules(std::string_view text) {
  std::vector<KernelModule> out;
  forEachLine(text, [&](std::string_view line) {
    // name size refs deps state address [(taint)]
    std::vector<std::string_view> f = fields(line);
    // A line needs at least name, size, refs, deps and state.
    if (f.size() < 5) return;
    KernelModule m;
    m.name = std::string(f[0]);
    auto size = number<uint64_t>(f[1]);
    auto refs = number<int>(f[2]);
    if (!size || !refs) return;
    m.size = *size;
    m.refs = *refs;
    m.state = std::string(f[4]);
    std::string_view last = f.back();
    // A taint is taken only when there are at least 7 fields and the last is a non-empty
    // parenthesised group: "(OE)" gives "OE". Otherwise it stays empty.
    if (f.size() >= 7 && last.size() > 2 && last.front() == '(' && last.back() == ')') {
      m.taint = std::string(last.substr(1, last.size() - 2));
    }
    out.push_back(std::move(m));
  });
  return out;
}

namespace {

struct TaintName {
  char letter;
  const char* meaning;
};

// Indexed by bit number: entry i explains bit i of the kernel's taint mask.
constexpr std::array<TaintName, 19> kTaintBits = {{
    {'P', "proprietary module loaded"},
    {'F', "module force-loaded"},
    {'S', "kernel running on an out-of-specification system"},
    {'R', "module force-unloaded"},
    {'M', "processor reported a machine check exception"},
    {'B', "bad page referenced or unexpected page flags"},
    {'U', "taint requested by a user-space program"},
    {'D', "kernel died recently (oops or BUG)"},
    {'A', "ACPI table overridden by the user"},
    {'W', "kernel issued a warning"},
    {'C', "staging driver loaded"},
    {'I', "workaround for a platform firmware bug applied"},
    {'O', "externally-built (out-of-tree) module loaded"},
    {'E', "unsigned module loaded"},
    {'L', "soft lockup occurred"},
    {'K', "kernel live-patched"},
    {'X', "auxiliary taint (distribution-defined)"},
    {'T', "kernel built with the struct randomization plugin"},
    {'N', "in-kernel test run"},
}};

}  // namespace

std::vector<TaintFlag> ExplainTaint(uint64_t mask) {
  std::vector<TaintFlag> out;
  // Bits are checked in ascending order, and set bits past the table get '?' and "unknown".
  // Example: 0x1001 sets bits 0 and 12, which give 'P' and 'O'.
  for (int bit = 0; bit < 64; ++bit) {
    if ((mask & (uint64_t{1} << bit)) == 0) continue;
    if (bit < static_cast<int>(kTaintBits.size())) {
      out.push_back(TaintFlag{bit, kTaintBits[bit].letter, kTaintBits[bit].meaning});
    } else {
      out.push_back(TaintFlag{bit, '?', "unknown"});
    }
  }
  return out;
}

std::string TaintLetters(uint64_t mask) {
  std::string out;
  for (const TaintFlag& t : ExplainTaint(mask)) {
    // Unknown bits are left out, so the mask 0x1001 gives "PO".
    if (t.letter != '?') out.push_back(t.letter);
  }
  return out;
}

// Trimming removes the trailing newline of a /proc or /sys value.
std::optional<uint64_t> ParseDecimal(std::string_view text) { return number<uint64_t>(trim(text)); }

std::optional<uint64_t> ParseHexWord(std::string_view text) {
  std::string_view t = trim(text);
  // An optional "0x" or "0X" prefix is removed: "0x1f\n" gives 31. A bare "0x" keeps its prefix
  // and fails.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  return number<uint64_t>(t, 16);
}

// ---- ld.so.preload and locations -----------------------------------------------

std::vector<std::string> ParseLdPreload(std::string_view text) {
  std::vector<std::string> out;
  forEachLine(text, [&](std::string_view line) {
    // A '#' starts a comment that runs to the line end. Entries are split at blanks, CR and
    // colons, so "/lib/a.so:/lib/b.so # x" gives two entries, and an empty line gives none.
    line = line.substr(0, line.find('#'));
    size_t pos = 0;
    while (pos < line.size()) {
      const size_t start = line.find_first_not_of(" \t\r:", pos);
      if (start == std::string_view::npos) break;
      size_t end = line.find_first_of(" \t\r:", start);
      if (end == std::string_view::npos) end = line.size();
      out.emplace_back(line.substr(start, end - start));
      pos = end;
    }
  });
  return out;
}

PathPlace PlaceOf(std::string_view path) {
  // The temporary directories are checked first, so "/tmp/.x" is Temporary, not Hidden.
  for (std::string_view tmp : {"/tmp/", "/var/tmp/", "/dev/shm/"}) {
    if (path.substr(0, tmp.size()) == tmp) return PathPlace::Temporary;
  }
  size_t pos = 0;
  // Any path component that starts with '.', other than "." and "..", makes the path Hidden:
  // "/home/u/.cache/x" is Hidden, while "/a/./b" is not. For the last component find returns npos
  // and substr takes the rest.
  while ((pos = path.find("/.", pos)) != std::string_view::npos) {
    std::string_view name = path.substr(pos + 1, path.find('/', pos + 1) - (pos + 1));
    if (name != "." && name != "..") return PathPlace::Hidden;
    pos += 2;
  }
  return PathPlace::Ordinary;
}

}  // namespace zorva::scanner
