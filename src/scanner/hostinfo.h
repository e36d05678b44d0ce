// Host facts: the scanned host's names and addresses, the user the scanner
// runs as, the operating system text and the permission text of a file mode.
//
// Every function returns a usable text when the system cannot answer (its
// documented fallback); none of them writes an event. Only `getIpAddresses`
// also returns an error, next to the addresses it found before failing.
// The functions keep no state except `getOSInformation`, which runs
// `uname -a` once per process and caches the text (thread safe). The pure
// helpers below them carry the logic and are what the tests exercise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"

namespace zorva::scanner {

// The kernel's host name; "UNKNOWN" when it cannot be read.
std::string getHostname();

// First reverse name of the first IPv4 address of the host name that has
// one (one final dot removed), not counting "localhost" names; the host name
// when there is none.
std::string getFQDN();

// First IPv4 address the host name resolves to; when that is a loopback
// address, the first address of `getIpAddresses` if there is one (so that
// the events of many hosts tell them apart); "not available" when the name
// does not resolve.
std::string getHostip();
// The first IPv4 address the host name resolves to; "not available" otherwise.
std::string resolvedHostip();

// The process user's name from the user database; "unknown" otherwise.
std::string getUsername();

// True when `getUsername()` is exactly "root".
bool withAdminRights();

// Output (stdout and stderr) of `uname -a` with every line break replaced by
// two spaces; "UNKNOWN" when it cannot be run or fails. Runs the program once.
std::string getOSInformation();

struct IpAddresses {
  std::vector<std::string> addresses;  // dotted decimal, interface order
  Status status;                       // failure after which listing stopped
};

// IPv4 addresses of the interfaces that are up and not loopback, without
// loopback addresses.
IpAddresses getIpAddresses();

// "dalTLDpSugct" letters (or "-") followed by "rwxrwxrwx" with clear bits as
// "-", for a `st_mode` value as lstat returns it.
std::string getPermissions(mode_t mode);

// ---- Pure helpers -------------------------------------------------------

// Resolver seams for `fqdnFor`: forward lookup to addresses (any family, in
// resolver order, IPv6 addresses written with ':'), reverse lookup of one
// dotted-decimal IPv4 address to its names. Failure = error result.
using ForwardLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;
using ReverseLookup = std::function<Result<std::vector<std::string>>(const std::string& ipv4)>;

// The `getFQDN` algorithm over explicit lookups. A reverse name
// "localhost", "localhost.<anything>" or "ip6-localhost" (any case) is not
// this host's name and is passed over.
std::string fqdnFor(const std::string& hostname, const ForwardLookup& forward, const ReverseLookup& reverse);

// True for the names of the loopback host.
bool isLocalhostName(const std::string& name);

// `getHostip` over explicit answers: `resolved` unless it is a loopback
// address and an interface address is known.
std::string hostipFor(const std::string& resolved, const std::vector<std::string>& interfaceAddresses);

// Replaces every "\r\n", "\n" and "\r" by two spaces.
std::string osInformationFromOutput(const std::string& output);

// "root" is administrator; any other name is not.
bool isAdminName(const std::string& username);

// One address of one interface as getifaddrs reports it.
struct InterfaceAddress {
  std::string interface;
  bool up = false;
  bool loopback = false;   // interface flag
  int family = 0;          // AF_INET, AF_INET6, AF_PACKET, ... (0: no address)
  uint32_t ipv4 = 0;       // host byte order, for AF_INET
};

// Selects and writes the addresses `getIpAddresses` reports.
std::vector<std::string> selectIpAddresses(const std::vector<InterfaceAddress>& entries);

}  // namespace zorva::scanner
