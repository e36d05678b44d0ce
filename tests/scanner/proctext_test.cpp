/*
 * Tests the text parsers that turn /proc and /sys content into values: memory maps, status and
 * stat lines, environ blocks, fd and exe link targets, inet/packet/unix socket tables, module
 * lists, taint bits, sysfs numbers, ld.so.preload and path classification. Each parser takes a
 * string and returns plain structs, so most tests read fixed samples from
 * ZORVA_TEST_DATA_DIR/testdata/proc through fixture, and the rest pass inline literals. Edge cases
 * are listed as tables of inputs and expected results so that a rejected line never produces wrong
 * values.
 */
#include "scanner/proctext.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorva::scanner {
namespace {

using namespace std::string_literals;

// Reads the whole sample in binary mode. An empty result is reported with the file's name but
// still returned, so a missing sample shows up as a named failure and then fails the asserts that
// follow.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZORVA_TEST_DATA_DIR) + "/testdata/proc/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

TEST(ProcTextMaps, MappingsWithPathsMarksAndPseudoNames) {
  const std::vector<MapEntry> maps = ParseMaps(fixture("maps.txt"));
  ASSERT_EQ(maps.size(), 10u);  // the garbage line is skipped
  EXPECT_EQ(maps[0].start, 0x55d0c2a00000u);
  EXPECT_EQ(maps[0].end, 0x55d0c2a02000u);
  // size() is end minus start: 0x55d0c2a02000 − 0x55d0c2a00000 = 0x2000.
  EXPECT_EQ(maps[0].size(), 0x2000u);
  EXPECT_EQ(maps[0].path, "/usr/bin/sleep");
  EXPECT_TRUE(maps[0].read && !maps[0].write && !maps[0].exec && !maps[0].shared);
  EXPECT_TRUE(maps[1].exec);
  EXPECT_EQ(maps[1].offset, 0x2000u);
  EXPECT_EQ(maps[1].inode, 1835045u);

  struct Case {
    size_t index;
    std::string path;
    bool deleted, fileBacked;
  };
  // A mapping counts as file-backed only when it has a real file path. Bracketed pseudo names, the
  // anonymous mapping with an empty path, and memfd and SYSV names are not file-backed, even when
  // marked deleted; the deleted libc and the path with blanks still are.
  const std::vector<Case> cases = {
      {2, "[heap]", false, false},
      {3, "", false, false},
      {4, "/usr/lib/x86_64-linux-gnu/libc.so.6", true, true},
      {5, "/memfd:payload", true, false},
      {6, "/tmp/my lib/evil.so", true, true},  // blanks inside the path stay
      {7, "/SYSV00000000", true, false},
      {8, "[stack]", false, false},
      {9, "[vsyscall]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(maps[c.index].path, c.path);
    EXPECT_EQ(maps[c.index].deleted, c.deleted);
    EXPECT_EQ(maps[c.index].FileBacked(), c.fileBacked);
  }
  // The SYSV segment is the one shared, writable mapping in the sample.
  EXPECT_TRUE(maps[7].shared && maps[7].write);
  EXPECT_TRUE(ParseMaps("").empty());
}

TEST(ProcTextStatus, FieldsNumbersAndStatLines) {
  const std::string status = fixture("status.txt");
  EXPECT_EQ(StatusField(status, "Name"), "sshd");
  EXPECT_EQ(StatusNumber(status, "Tgid"), 812);
  EXPECT_EQ(StatusNumber(status, "PPid"), 1);
  // StatusNumber takes the first number after the key, so a four-field Uid line gives the real
  // uid. A missing key or a non-numeric value gives nullopt.
  EXPECT_EQ(StatusNumber(status, "Uid"), 0);
  EXPECT_EQ(StatusNumber(status, "Nope"), std::nullopt);
  EXPECT_EQ(StatusNumber("Tgid:\tabc\n", "Tgid"), std::nullopt);

  auto stat = ParseStat(fixture("stat.txt"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, 812);
  // Since comm itself contains ") (", the name must be cut at the last closing parenthesis, not
  // the first.
  EXPECT_EQ(stat->comm, "ssh d) (x)");  // the name may hold parentheses
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->ppid, 1);
  EXPECT_EQ(stat->startTime, 2511u);
  // The kKernelThreadFlag bit in the flags field is what tells the kthreadd sample apart from an
  // ordinary process.
  EXPECT_EQ(stat->flags & kKernelThreadFlag, 0u);
  auto kthread = ParseStat(fixture("stat_kthread.txt"));
  ASSERT_TRUE(kthread);
  EXPECT_NE(kthread->flags & kKernelThreadFlag, 0u);
  EXPECT_EQ(kthread->comm, "kthreadd");
  // Each input is rejected as a whole: the empty input, an unclosed name, a line with too few
  // fields, and a long line whose pid "x" is not numeric.
  for (const char* bad : {"", "12 (x", "12 (x) S 1 2", "x (y) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0"}) {
    EXPECT_EQ(ParseStat(bad), std::nullopt) << bad;
  }
}

TEST(ProcTextEnviron, ValuesLinksAndExecutables) {
  const std::string env = "HOME=/root\0LD_PRELOAD=/tmp/x.so\0LD_PRELOAD_X=no\0EMPTY=\0PATH=/bin"s;
  // A name matches only up to its "=", so neither LD_PRELOAD_X nor the prefix "LD" matches.
  // "EMPTY=" gives "" rather than nullopt, and the final entry is read even without a trailing
  // NUL.
  EXPECT_EQ(EnvironValue(env, "LD_PRELOAD"), "/tmp/x.so");
  EXPECT_EQ(EnvironValue(env, "EMPTY"), "");
  EXPECT_EQ(EnvironValue(env, "PATH"), "/bin");
  EXPECT_EQ(EnvironValue(env, "LD_LIBRARY_PATH"), std::nullopt);
  EXPECT_EQ(EnvironValue(env, "LD"), std::nullopt);

  // Only the exact form "socket:[" digits "]" gives an inode. Other link types, empty or unclosed
  // brackets, and non-digits give nullopt.
  EXPECT_EQ(SocketInode("socket:[40123]"), 40123u);
  for (const char* bad : {"pipe:[12]", "socket:[]", "socket:[12", "/dev/pts/0", "socket:[x]"}) {
    EXPECT_EQ(SocketInode(bad), std::nullopt) << bad;
  }

  // ParseExeLink strips a trailing " (deleted)" into deletedMark and keeps blanks inside the path.
  // memfd is set from the "/memfd:" name, independent of the deleted mark.
  ExeLink plain = ParseExeLink("/usr/bin/sleep");
  EXPECT_EQ(plain.path, "/usr/bin/sleep");
  EXPECT_FALSE(plain.deletedMark || plain.memfd);
  ExeLink gone = ParseExeLink("/tmp/a b/sleep (deleted)");
  EXPECT_EQ(gone.path, "/tmp/a b/sleep");
  EXPECT_TRUE(gone.deletedMark);
  ExeLink mem = ParseExeLink("/memfd:x (deleted)");
  EXPECT_TRUE(mem.memfd && mem.deletedMark);
  EXPECT_EQ(mem.path, "/memfd:x");
}

TEST(ProcTextSockets, InetTablesWithInodes) {
  const std::vector<NetSocket> tcp = ParseNetSockets(fixture("net_tcp.txt"), "tcp");
  ASSERT_EQ(tcp.size(), 3u);
  EXPECT_EQ(tcp[0].localAddress, "0.0.0.0");
  EXPECT_EQ(tcp[0].localPort, 22);
  // The hex addresses and ports of the table become dotted text and numbers. The listening row is
  // Listening and not Connected, while the established row is the reverse.
  EXPECT_EQ(tcp[0].state, kTcpListen);
  EXPECT_EQ(tcp[0].inode, 21345u);
  EXPECT_TRUE(tcp[0].Listening());
  EXPECT_FALSE(tcp[0].Connected());
  EXPECT_EQ(tcp[1].localAddress, "127.0.0.1");
  EXPECT_EQ(tcp[1].remoteAddress, "127.0.0.1");
  EXPECT_EQ(tcp[1].remotePort, 4444);
  EXPECT_EQ(tcp[1].uid, 1000u);
  EXPECT_EQ(tcp[1].state, kTcpEstablished);
  EXPECT_TRUE(tcp[1].Connected());
  // The TIME_WAIT row is still returned, with inode 0.
  EXPECT_EQ(tcp[2].inode, 0u);  // TIME_WAIT

  const std::vector<NetSocket> tcp6 = ParseNetSockets(fixture("net_tcp6.txt"), "tcp6");
  ASSERT_EQ(tcp6.size(), 2u);
  // IPv6 addresses come out in compressed form, for example "::" and "::1".
  EXPECT_EQ(tcp6[0].localAddress, "::");
  EXPECT_EQ(tcp6[0].localPort, 8080);
  EXPECT_EQ(tcp6[1].localAddress, "::1");
  EXPECT_EQ(tcp6[1].remotePort, 8080);
  EXPECT_EQ(tcp6[1].uid, 33u);
  EXPECT_EQ(tcp6[1].inode, 30299u);

  const std::vector<NetSocket> udp = ParseNetSockets(fixture("net_udp.txt"), "udp");
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[0].localAddress, "127.0.0.53");
  EXPECT_EQ(udp[0].localPort, 53);
  // The UDP socket with no remote peer reports Listening as well.
  EXPECT_TRUE(udp[0].Listening());
  EXPECT_EQ(udp[1].localPort, 4789);
  // An IPv4 table read as IPv6 gives nothing rather than wrong addresses.
  EXPECT_TRUE(ParseNetSockets(fixture("net_tcp.txt"), "tcp6").empty());
}

TEST(ProcTextSockets, PacketAndUnixTables) {
  const std::vector<PacketSocket> packet = ParsePacketSockets(fixture("net_packet.txt"));
  ASSERT_EQ(packet.size(), 2u);
  // Type, protocol, interface index, running flag and inode are taken from their columns. Protocol
  // is read as hex, so the second row's 0x800 comes out as 2048.
  EXPECT_EQ(packet[0].type, 3);
  EXPECT_EQ(packet[0].protocol, 3u);
  EXPECT_EQ(packet[0].ifindex, 2);
  EXPECT_TRUE(packet[0].running);
  EXPECT_EQ(packet[0].inode, 23456u);
  EXPECT_EQ(packet[1].protocol, 0x800u);
  EXPECT_EQ(packet[1].uid, 1000u);

  const std::vector<UnixSocket> unix = ParseUnixSockets(fixture("net_unix.txt"));
  ASSERT_EQ(unix.size(), 4u);
  EXPECT_EQ(unix[0].path, "/run/systemd/journal/stdout");
  EXPECT_TRUE(unix[0].listening);
  EXPECT_EQ(unix[0].inode, 20547u);
  // An unnamed socket has an empty path. The abstract name keeps its leading "@", and a path with
  // a blank stays whole.
  EXPECT_EQ(unix[1].path, "");
  EXPECT_FALSE(unix[1].listening);
  EXPECT_EQ(unix[2].type, 5);
  EXPECT_EQ(unix[2].path, "@/tmp/.X11-unix/X0");
  EXPECT_EQ(unix[3].path, "/run/my socket");
  EXPECT_EQ(unix[3].type, 2);
}

TEST(ProcTextKernel, ModulesTaintAndFlags) {
  const std::vector<KernelModule> mods = ParseModules(fixture("modules.txt"));
  ASSERT_EQ(mods.size(), 4u);
  EXPECT_EQ(mods[0].name, "vboxnetadp");
  // Taint letters are taken from the parentheses without them, empty when the line has none. The
  // state column is copied as written, for example "Loading".
  EXPECT_EQ(mods[0].taint, "OE");
  EXPECT_EQ(mods[1].refs, 3);
  EXPECT_EQ(mods[1].size, 602112u);
  EXPECT_EQ(mods[2].taint, "");
  EXPECT_EQ(mods[3].state, "Loading");

  EXPECT_TRUE(ExplainTaint(0).empty());
  EXPECT_EQ(TaintLetters(0), "");
  // P (0), O (12), E (13): what an out-of-tree unsigned proprietary module leaves.
  const uint64_t poe = (1u << 0) | (1u << 12) | (1u << 13);
  EXPECT_EQ(TaintLetters(poe), "POE");
  // Flags come out in bit order, and bit 40, which has no known letter, is reported as '?'. That
  // gives four flags for P, O, E and the unknown bit.
  const std::vector<TaintFlag> flags = ExplainTaint(poe | (uint64_t{1} << 40));
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_EQ(flags[0].bit, 0);
  EXPECT_STREQ(flags[1].meaning, "externally-built (out-of-tree) module loaded");
  EXPECT_EQ(flags[2].letter, 'E');
  EXPECT_EQ(flags[3].letter, '?');
  // Bits 1 and 3 give the letters F and R, in bit order.
  EXPECT_EQ(TaintLetters((1u << 1) | (1u << 3)), "FR");

  // A trailing newline is accepted, while a non-number or a bare "0x" gives nullopt.
  EXPECT_EQ(ParseDecimal("12289\n"), 12289u);
  EXPECT_EQ(ParseDecimal("x"), std::nullopt);
  EXPECT_EQ(ParseHexWord("0x1103\n"), 0x1103u);
  // The sample interface flag word 0x1103 has the promiscuous bit set.
  EXPECT_NE(*ParseHexWord("0x1103\n") & kInterfacePromisc, 0u);
  EXPECT_EQ(ParseHexWord("0x"), std::nullopt);
}

TEST(ProcTextPlaces, PreloadListsAndPathPlaces) {
  // Entries are split on blanks, tabs, colons and newlines, and "#" comments out the rest of its
  // line, including a trailing note after a path.
  EXPECT_EQ(ParseLdPreload("/lib/a.so /lib/b.so:/lib/c.so\n# /lib/off.so\n\t/usr/lib/d.so # note\n"),
            (std::vector<std::string>{"/lib/a.so", "/lib/b.so", "/lib/c.so", "/usr/lib/d.so"}));
  EXPECT_TRUE(ParseLdPreload("\n# nothing\n").empty());

  // Temporary places are matched by whole path component, so "/tmpfoo" is ordinary. A component
  // starting with "." makes the path hidden, except "." and "..". In "/var/tmp/.x/y" the temporary
  // place wins over the hidden component.
  const std::vector<std::pair<std::string, PathPlace>> places = {
      {"/usr/bin/sleep", PathPlace::Ordinary},
      {"/tmp/x", PathPlace::Temporary},
      {"/var/tmp/.x/y", PathPlace::Temporary},
      {"/dev/shm/z", PathPlace::Temporary},
      {"/tmpfoo/x", PathPlace::Ordinary},
      {"/root/.cache/x", PathPlace::Hidden},
      {"/usr/bin/.sshd", PathPlace::Hidden},
      {"/usr/./bin/x", PathPlace::Ordinary},
      {"/usr/../bin/x", PathPlace::Ordinary},
  };
  for (const auto& [path, want] : places) EXPECT_EQ(PlaceOf(path), want) << path;
}

}  // namespace
}  // namespace zorva::scanner
