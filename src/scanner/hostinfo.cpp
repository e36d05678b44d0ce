/*
 * Gathers host facts (kernel host name, a reverse-resolved full name, a representative IPv4
 * address, the process user, `uname -a` text and interface addresses), falling back to a fixed
 * text or the plain host name when the system cannot answer. The decisions live in helpers that
 * take their inputs explicitly (fqdnFor, hostipFor, selectIpAddresses, osInformationFromOutput,
 * isAdminName). The system-facing functions only feed them resolver answers, getifaddrs records or
 * program output. getOSInformation alone caches its result, in a function-local static computed on
 * first call.
 */
#include "scanner/hostinfo.h"

#include "common/files.h"
#include "common/readfile.h"
#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

// Passed to posix_spawn so uname runs with this process's environment.
extern char** environ;

namespace zorva::scanner {
namespace {

// Lets the resolver and interface lists be freed on every return path.
struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

Result<std::string> kernelHostname() {
  std::array<char, 256> buf{};
  // Passing size-1 into a zeroed buffer keeps a NUL at the last byte even when the name is
  // truncated without one.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return Status::Error(std::strerror(errno));
  return std::string(buf.data());
}

std::string ipv4Text(uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  std::array<char, INET_ADDRSTRLEN> buf{};
  if (inet_ntop(AF_INET, &a, buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

// A family other than IPv4 or IPv6 leaves the buffer zeroed and yields empty text, which callers
// skip.
std::string sockaddrText(const sockaddr* sa) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf.data(), buf.size());
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf.data(), buf.size());
  }
  return buf.data();
}

Result<std::vector<std::string>> systemForward(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (rc != 0) return Status::Error(gai_strerror(rc));
  AddrInfoPtr list(raw);
  std::vector<std::string> out;
  for (const addrinfo* p = list.get(); p != nullptr; p = p->ai_next) {
    std::string text = sockaddrText(p->ai_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

Result<std::vector<std::string>> systemReverse(const std::string& ipv4) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, ipv4.c_str(), &sa.sin_addr) != 1) return Status::Error("invalid address");
  std::array<char, NI_MAXHOST> name{};
  // NI_NAMEREQD makes the lookup fail instead of returning the numeric address, so fqdnFor never
  // takes an address for a name.
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name.data(), name.size(), nullptr, 0,
                       NI_NAMEREQD);
  if (rc != 0) return Status::Error(gai_strerror(rc));
  return std::vector<std::string>{name.data()};
}

bool isIPv4Text(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Runs `uname -a` from a fixed location, without a shell, with stdout and
// stderr in one pipe. Empty result on any failure or non-zero status.
std::string runUname() {
  // The first executable path wins; the command search path is not consulted.
  static constexpr std::array<const char*, 2> kPaths = {"/usr/bin/uname", "/bin/uname"};
  const char* path = nullptr;
  for (const char* p : kPaths) {
    if (access(p, X_OK) == 0) {
      path = p;
      break;
    }
  }
  if (path == nullptr) return "";

  int fds[2];
  // With close-on-exec on both ends, the child keeps only the descriptors duplicated onto stdout
  // and stderr.
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return "";
  std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> actionsGuard(
      &actions, [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_destroy(a); });
  if (posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO) != 0 ||
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) {
    return "";
  }

  char arg0[] = "uname";
  char arg1[] = "-a";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) return "";
  // The parent's write end must close, or reading would never see end of file after uname exits.
  writeEnd.Reset();

  std::string out;
  // uname never says more than 1 MiB: reading stops there, and at a failed
  // read, with what came so far.
  (void)files::ReadAll(readEnd.get(), out, 1u << 20);
  readEnd.Reset();

  int status = 0;
  // Waiting is retried when a signal interrupts it; any other failure gives empty text.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "";
  }
  // Output of a program killed by a signal or exiting non-zero is discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

}  // namespace

std::string getHostname() {
  auto h = kernelHostname();
  // An empty name counts as unreadable.
  if (!h.ok() || h.value().empty()) return "UNKNOWN";
  return h.value();
}

bool isLocalhostName(const std::string& name) {
  std::string lower;
  // Only ASCII letters are lowered: "LocalHost.Localdomain" becomes "localhost.localdomain" and
  // matches the "localhost." prefix.
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "localhost" || lower.rfind("localhost.", 0) == 0 || lower == "ip6-localhost";
}

std::string fqdnFor(const std::string& hostname, const ForwardLookup& forward, const ReverseLookup& reverse) {
  auto addrs = forward(hostname);
  if (!addrs.ok()) return hostname;
  for (const auto& addr : addrs.value()) {
    if (!isIPv4Text(addr)) continue;
    auto names = reverse(addr);
    if (!names.ok() || names.value().empty()) continue;
    std::string name = names.value().front();
    if (!name.empty() && name.back() == '.') name.pop_back();
    // "127.0.0.1 localhost web01" in /etc/hosts names every host alike.
    if (isLocalhostName(name)) continue;
    return name;
  }
  return hostname;
}

std::string hostipFor(const std::string& resolved, const std::vector<std::string>& interfaceAddresses) {
  const bool loopback = resolved.rfind("127.", 0) == 0;
  if (loopback && !interfaceAddresses.empty()) return interfaceAddresses.front();
  return resolved;
}

std::string getFQDN() { return fqdnFor(getHostname(), systemForward, systemReverse); }

// Both lookups run on every call; an interface listing error is ignored, and an empty list keeps
// the loopback answer.
std::string getHostip() { return hostipFor(resolvedHostip(), getIpAddresses().addresses); }

std::string resolvedHostip() {
  auto host = kernelHostname();
  if (!host.ok()) return "not available";
  addrinfo hints{};
  // IPv4 only, unlike systemForward, which accepts every family.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.value().c_str(), nullptr, &hints, &raw) != 0) return "not available";
  AddrInfoPtr list(raw);
  for (const addrinfo* p = list.get(); p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    std::string text = sockaddrText(p->ai_addr);
    if (!text.empty()) return text;
  }
  return "not available";
}

std::string getUsername() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1); 16384 bytes is then the starting size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE doubles the buffer (16384, 32768, ...) while it is under 1 MiB; past that the error
    // falls through to "unknown".
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "unknown";
    return found->pw_name;
  }
}

// An exact, case-sensitive name comparison; the user id is not consulted.
bool isAdminName(const std::string& username) { return username == "root"; }

bool withAdminRights() { return isAdminName(getUsername()); }

std::string osInformationFromOutput(const std::string& output) {
  std::string out;
  out.reserve(output.size() + 8);
  for (size_t i = 0; i < output.size(); ++i) {
    char c = output[i];
    // "\r\n" is one break: "a\r\nb" becomes "a  b", not four spaces.
    if (c == '\r' && i + 1 < output.size() && output[i + 1] == '\n') {
      out += "  ";
      ++i;
    } else if (c == '\n' || c == '\r') {
      out += "  ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string getOSInformation() {
  // The static is initialised once even under concurrent calls; a failed run caches "UNKNOWN" too,
  // so uname is never retried.
  static const std::string text = [] {
    std::string out = runUname();
    if (out.empty()) return std::string("UNKNOWN");
    return osInformationFromOutput(out);
  }();
  return text;
}

std::vector<std::string> selectIpAddresses(const std::vector<InterfaceAddress>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!e.up || e.loopback) continue;
    if (e.family != AF_INET) continue;        // no address, IPv6, link layer
    if ((e.ipv4 >> 24) == 127) continue;      // loopback address on another interface
    out.push_back(ipv4Text(e.ipv4));
  }
  return out;
}

IpAddresses getIpAddresses() {
  IpAddresses result;
  ifaddrs* raw = nullptr;
  // On failure the address list stays empty and only the status carries the reason.
  if (getifaddrs(&raw) != 0) {
    result.status = Status::Error(std::string("could not list network interfaces: ") + std::strerror(errno));
    return result;
  }
  IfAddrsPtr list(raw);
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* p = list.get(); p != nullptr; p = p->ifa_next) {
    InterfaceAddress e;
    // One entry per getifaddrs record, so an interface with IPv4 and IPv6 addresses appears twice
    // and one without an address has family 0.
    e.interface = p->ifa_name != nullptr ? p->ifa_name : "";
    e.up = (p->ifa_flags & IFF_UP) != 0;
    e.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    if (p->ifa_addr != nullptr) {
      e.family = p->ifa_addr->sa_family;
      // Kept in host order so selectIpAddresses can test the top byte directly.
      if (e.family == AF_INET) e.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    }
    entries.push_back(std::move(e));
  }
  result.addresses = selectIpAddresses(entries);
  return result;
}

std::string getPermissions(mode_t mode) { return PermissionText(mode); }

}  // namespace zorva::scanner
