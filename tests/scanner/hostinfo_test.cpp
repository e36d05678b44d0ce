/*
 * Checks the host facts the scanner reports: mode texts, the FQDN chosen through injected forward
 * and reverse lookups, the host IP choice, the formatting of uname output, the admin test,
 * never-empty fallbacks and the selection of interface addresses. The lookups come from fixed
 * tables, so the FQDN cases need no resolver, while the System and RealFile cases use the running
 * machine.
 */
#include "scanner/hostinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace zorva::scanner {
namespace {

// block devices are "D" without "c", setgid is "g", and setuid with setgid is "ug", all placed
// before the nine rwx letters.
TEST(Permissions, ModeTexts) {
  struct Case {
    mode_t mode;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {S_IFREG | 0644, "-rw-r--r--"},
           {S_IFREG | 0000, "----------"},
           {S_IFREG | 0777, "-rwxrwxrwx"},
           {S_IFDIR | 0755, "drwxr-xr-x"},
           {S_IFLNK | 0777, "Lrwxrwxrwx"},
           {S_IFCHR | 0666, "Dcrw-rw-rw-"},
           {S_IFBLK | 0660, "Drw-rw----"},
           {S_IFIFO | 0600, "prw-------"},
           {S_IFSOCK | 0755, "Srwxr-xr-x"},
           {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
           {S_IFREG | S_ISGID | 0755, "grwxr-xr-x"},
           {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
           {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
           {S_IFCHR | S_ISUID | 0600, "Ducrw-------"},
       }) {
    EXPECT_EQ(getPermissions(c.mode), c.text) << std::oct << c.mode;
  }
}

TEST(Permissions, RealFile) {
  struct stat st {};
  ASSERT_EQ(::lstat("/", &st), 0);
  EXPECT_EQ(getPermissions(st.st_mode)[0], 'd');
}

using Table = std::map<std::string, Result<std::vector<std::string>>>;

// Serves lookups from a fixed table: a missing host gives an error Status "no such host", and a
// present one gives its stored Result, which may itself be an empty list. reverseFrom reuses the
// same callable for the other lookup type.
ForwardLookup forwardFrom(const Table& t) {
  return [t](const std::string& host) -> Result<std::vector<std::string>> {
    auto it = t.find(host);
    if (it == t.end()) return Status::Error("no such host");
    return it->second;
  };
}
ReverseLookup reverseFrom(const Table& t) { return forwardFrom(t); }

// From the cases: forward addresses are tried in order and IPv6 ones are skipped. The first
// reverse answer with a usable name wins, and one trailing dot is removed. localhost and
// localhost.localdomain, in any case, are rejected but "localhostel" is not, and with no usable
// answer the short name stays.
TEST(FQDN, LookupOrderAndDots) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    Table forward, reverse;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"Unresolvable", {}, {}, "web01"},
           {"TrailingDotRemovedOnce", {{"web01", V{"10.0.0.1"}}}, {{"10.0.0.1", V{"web01.corp.example.."}}},
            "web01.corp.example."},
           {"NoTrailingDot", {{"web01", V{"10.0.0.1"}}}, {{"10.0.0.1", V{"web01.corp.example", "alias"}}},
            "web01.corp.example"},
           {"IPv6Skipped", {{"web01", V{"fe80::1", "10.0.0.2"}}},
            {{"fe80::1", V{"v6.example"}}, {"10.0.0.2", V{"v4.example."}}}, "v4.example"},
           {"OnlyIPv6", {{"web01", V{"::1", "fe80::1"}}}, {{"::1", V{"localhost"}}}, "web01"},
           {"FailedReverseMovesOn", {{"web01", V{"10.0.0.1", "10.0.0.2", "10.0.0.3"}}},
            {{"10.0.0.2", V{}}, {"10.0.0.3", V{"third.example"}}}, "third.example"},
           {"NoReverse", {{"web01", V{"10.0.0.1"}}}, {}, "web01"},
           // "127.0.0.1 localhost web01" in /etc/hosts: the kernel's name.
           {"LocalhostIsNotThisHost", {{"web01", V{"127.0.0.1"}}}, {{"127.0.0.1", V{"localhost"}}}, "web01"},
           {"LocalhostDomain", {{"web01", V{"127.0.1.1"}}}, {{"127.0.1.1", V{"LOCALHOST.localdomain."}}}, "web01"},
           {"LocalhostThenRealName", {{"web01", V{"127.0.0.1", "10.0.0.1"}}},
            {{"127.0.0.1", V{"localhost"}}, {"10.0.0.1", V{"web01.corp.example"}}}, "web01.corp.example"},
           {"LocalhostPrefixOfARealName", {{"web01", V{"10.0.0.1"}}}, {{"10.0.0.1", V{"localhostel.example"}}},
            "localhostel.example"},
       }) {
    EXPECT_EQ(fqdnFor("web01", forwardFrom(c.forward), reverseFrom(c.reverse)), c.want) << c.name;
  }
}

TEST(Hostip, LoopbackGivesWayToAnInterfaceAddress) {
  struct Case {
    std::string resolved;
    std::vector<std::string> interfaces;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"10.1.2.3", {"192.168.5.5"}, "10.1.2.3"},
           {"127.0.0.1", {"192.168.5.5", "10.0.0.9"}, "192.168.5.5"},
           {"127.0.1.1", {}, "127.0.1.1"},
           {"not available", {"10.0.0.9"}, "not available"},
           {"not available", {}, "not available"},
       }) {
    EXPECT_EQ(hostipFor(c.resolved, c.interfaces), c.want) << c.resolved;
  }
}

// Each line break ("\n", "\r\n" or "\r") becomes two spaces, so the trailing newline of uname
// output leaves two spaces at the end.
TEST(OSInformation, LineBreaks) {
  EXPECT_EQ(osInformationFromOutput("Linux host 6.1.0 x86_64 GNU/Linux\n"), "Linux host 6.1.0 x86_64 GNU/Linux  ");
  EXPECT_EQ(osInformationFromOutput("a\nb\r\nc\rd"), "a  b  c  d");
  EXPECT_EQ(osInformationFromOutput(""), "");
}

TEST(OSInformation, RunsUname) {
  std::string os = getOSInformation();
  ASSERT_FALSE(os.empty());
  if (os != "UNKNOWN") {
    EXPECT_TRUE(os.starts_with("Linux ")) << os;
    EXPECT_TRUE(os.ends_with("  ")) << os;
    EXPECT_EQ(os.find('\n'), std::string::npos);
  }
  // A second call must give the same text as the first.
  EXPECT_EQ(getOSInformation(), os);
}

// Only the exact, case-sensitive name "root" counts, and withAdminRights follows the current user
// name.
TEST(Admin, OnlyTheNameRoot) {
  EXPECT_TRUE(isAdminName("root"));
  EXPECT_FALSE(isAdminName("toor"));
  EXPECT_FALSE(isAdminName("Root"));
  EXPECT_FALSE(isAdminName(""));
  EXPECT_EQ(withAdminRights(), getUsername() == "root");
}

TEST(HostFacts, FallbacksAreNeverEmpty) {
  EXPECT_FALSE(getHostname().empty());
  EXPECT_FALSE(getFQDN().empty());
  EXPECT_FALSE(getUsername().empty());
  std::string ip = getHostip();
  in_addr a{};
  EXPECT_TRUE(ip == "not available" || inet_pton(AF_INET, ip.c_str(), &a) == 1) << ip;
}

// Returns the address in host byte order; the result of inet_pton is not checked, so an unparsable
// text gives 0.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

TEST(IpAddresses, Selection) {
  std::vector<InterfaceAddress> entries = {
      {"lo", true, true, AF_INET, ip("127.0.0.1")},
      {"eth0", true, false, AF_PACKET, 0},
      {"eth0", true, false, AF_INET, ip("192.168.1.10")},
      {"eth0", true, false, AF_INET6, 0},
      {"eth0", true, false, AF_INET, ip("127.0.0.5")},
      {"eth1", false, false, AF_INET, ip("10.0.0.1")},
      {"tun0", true, false, 0, 0},
      {"eth2", true, false, AF_INET, ip("10.0.0.2")},
      {"eth0", true, false, AF_INET, ip("192.168.1.11")},
  };
  EXPECT_EQ(selectIpAddresses(entries), (std::vector<std::string>{"192.168.1.10", "10.0.0.2", "192.168.1.11"}));
  EXPECT_TRUE(selectIpAddresses({}).empty());
}

// On the real machine the lookup must succeed, and every address returned must be a dotted IPv4
// text outside 127.
TEST(IpAddresses, System) {
  IpAddresses r = getIpAddresses();
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  for (const auto& a : r.addresses) {
    EXPECT_FALSE(a.starts_with("127.")) << a;
    in_addr x{};
    EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &x), 1) << a;
  }
}

}  // namespace
}  // namespace zorva::scanner
