// Joining audit records into process_creation, file_event and
// network_connection events, and a public process_creation rule on them.
#include "sigma/auditjoin.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sigma/logfields.h"

namespace zorva::sigma {
namespace {

// "Category: Key=value|Key=value" of a joined event, fields in their order.
std::string eventText(const Event& e) {
  // The category comes first, then a space before the first field and "|" between later ones, so
  // category x with fields A=1 and B=2 reads "x: A=1|B=2", and an event with no fields reads just
  // "x:".
  std::string s = e.Audit + ":";
  for (size_t i = 0; i < e.Data.size(); ++i) s += (i ? "|" : " ") + e.Data[i].Key + "=" + e.Data[i].Value;
  return s;
}

// The events of `lines` (each an audit record, or "-" for an unrelated line
// that only counts), joined with `window`.
std::vector<std::string> join(const std::vector<std::string>& lines, size_t window = kAuditJoinWindow,
                              std::vector<Event>* events = nullptr) {
  // The joiner gets the case's window. n counts every line, "-" lines too, so a skipped line still
  // advances the record number the joiner sees and can push an open event past its window.
  AuditJoiner j(window);
  std::vector<Event> done;
  uint64_t n = 0;
  for (const std::string& line : lines) {
    ++n;
    if (line != "-") j.Add(n, line, done);
  }
  // Finish completes the events still open after the last line, such as those never closed by an
  // EOE record. Without it, the cases that end without EOE would give no event.
  j.Finish(done);
  std::vector<std::string> out;
  for (const Event& e : done) {
    // The joiner leaves File empty on every event it builds. The check runs on each joined event.
    EXPECT_TRUE(e.File.empty());
    out.push_back(eventText(e));
  }
  // The events are moved out only after their text was taken, so the returned strings stay valid.
  // The Raw and Audit tests read these events.
  if (events) *events = std::move(done);
  return out;
}

// An exec SYSCALL record of event 5001, pid 3141 and ppid 3100, shared by several cases and by the
// Raw test.
const std::string kSyscallExec =
    "type=SYSCALL msg=audit(1734250001.100:5001): arch=c000003e syscall=59 success=yes exit=0 a0=55d1 items=2 "
    "ppid=3100 pid=3141 auid=1000 uid=1000 gid=1000 euid=1000 tty=pts1 ses=9 comm=\"bash\" exe=\"/usr/bin/bash\" "
    "key=(null)";
// The same event with enriched names after a \x1d separator. The expected User is root, from
// UID="root", while LogonId stays 1000, from the numeric auid.
const std::string kSyscallExecEnriched =
    "type=SYSCALL msg=audit(1734250001.100:5001): arch=c000003e syscall=59 success=yes exit=0 items=2 ppid=3100 "
    "pid=3141 auid=1000 uid=0 comm=\"bash\" exe=\"/usr/bin/bash\" key=(null)\x1d" "ARCH=x86_64 SYSCALL=execve "
    "AUID=\"alice\" UID=\"root\"";

// window defaults to the joiner's own default. Only the window cases set it.
struct JoinCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> want;
  size_t window = kAuditJoinWindow;
};

TEST(AuditJoiner, EventsFromRecordSets) {
  // Two event stamps, so that records of two events can interleave in one case.
  const std::string id = "msg=audit(1734250001.100:5001): ";
  const std::string id2 = "msg=audit(1734250001.200:5002): ";
  // Traced rules: a CREATE PATH name relative to CWD is completed, so "/etc/cron.d" plus "evil"
  // gives "/etc/cron.d/evil". With window 2, a record two lines after the SYSCALL still joins, but
  // one four lines after is dropped. A failed exec gives nothing, yet the connect with success=no
  // still gives a network_connection. A child whose ppid is an earlier exec's pid gets ParentImage
  // and ParentCommandLine. The node= record, though it has the same stamp, yields a second event
  // of its own.
  const std::vector<JoinCase> cases = {
      {"exec with hex arguments",
       {kSyscallExec,
        "type=EXECVE " + id + "argc=3 a0=\"sh\" a1=\"-c\" a2=6563686F206869203E202F746D702F78",
        "type=CWD " + id + "cwd=\"/home/alice\"",
        "type=PATH " + id + "item=0 name=\"/usr/bin/sh\" inode=3 nametype=NORMAL",
        "type=PROCTITLE " + id + "proctitle=7368002D63",
        "type=EOE " + id},
       {"process_creation: Image=/usr/bin/bash|CommandLine=sh -c echo hi > /tmp/x|CurrentDirectory=/home/alice|"
        "User=1000|LogonId=1000|ProcessId=3141|ParentProcessId=3100"}},
      {"enriched names, split argument a1[0] a1[1], EXECVE before SYSCALL",
       {"type=EXECVE " + id + "argc=3 a0=\"python3\" a1_len=12 a1[0]=\"import \" a1[1]=\"pty;x\" a2=\"-q\"",
        kSyscallExecEnriched, "type=EOE " + id},
       {"process_creation: Image=/usr/bin/bash|CommandLine=python3 import pty;x -q|User=root|LogonId=1000|"
        "ProcessId=3141|ParentProcessId=3100"}},
      {"arguments over two EXECVE records",
       {kSyscallExec, "type=EXECVE " + id + "argc=3 a0=\"tar\" a1=\"-czf\"", "type=EXECVE " + id + "a2=\"/tmp/o.tgz\""},
       {"process_creation: Image=/usr/bin/bash|CommandLine=tar -czf /tmp/o.tgz|User=1000|LogonId=1000|"
        "ProcessId=3141|ParentProcessId=3100"}},
      {"file create, relative name completed with the working directory",
       {"type=SYSCALL " + id +
            "arch=c000003e syscall=257 success=yes exit=3 items=2 ppid=1 pid=77 auid=0 uid=0 comm=\"touch\" "
            "exe=\"/usr/bin/touch\"",
        "type=CWD " + id + "cwd=\"/etc/cron.d\"",
        "type=PATH " + id + "item=0 name=\"/etc/cron.d\" nametype=PARENT",
        "type=PATH " + id + "item=1 name=\"evil\" nametype=CREATE", "type=EOE " + id},
       {"file_event: TargetFilename=/etc/cron.d/evil|Image=/usr/bin/touch|ProcessId=77|User=0"}},
      {"connect, IPv4 and port",
       {"type=SYSCALL " + id +
            "arch=c000003e syscall=42 success=no exit=-115 items=0 ppid=1 pid=88 auid=0 uid=33 comm=\"nc\" "
            "exe=\"/usr/bin/nc.openbsd\"",
        "type=SOCKADDR " + id + "saddr=0200115CC0A8010A0000000000000000", "type=EOE " + id},
       {"network_connection: DestinationIp=192.168.1.10|DestinationPort=4444|Initiated=true|"
        "Image=/usr/bin/nc.openbsd|ProcessId=88|User=33"}},
      {"connect, IPv6",
       {"type=SYSCALL " + id +
            "arch=c000003e syscall=42 success=yes exit=0 items=0 ppid=1 pid=89 uid=0 exe=\"/usr/bin/curl\"",
        "type=SOCKADDR " + id + "saddr=0A0001BB00000000200104F8000000000000000000000001000000"},
       {"network_connection: DestinationIp=2001:4f8::1|DestinationPort=443|Initiated=true|Image=/usr/bin/curl|"
        "ProcessId=89|User=0"}},
      {"two events interleaved, the second names the first as parent",
       {kSyscallExec, "type=SYSCALL " + id2 + "arch=c000003e syscall=59 success=yes ppid=3141 pid=3150 uid=1000 "
                      "exe=\"/tmp/.x/kworkerd\"",
        "type=EXECVE " + id2 + "argc=1 a0=\"kworkerd\"", "type=EXECVE " + id + "argc=2 a0=\"bash\" a1=\"-i\"",
        "type=EOE " + id, "type=EOE " + id2},
       {"process_creation: Image=/usr/bin/bash|CommandLine=bash -i|User=1000|LogonId=1000|ProcessId=3141|"
        "ParentProcessId=3100",
        "process_creation: Image=/tmp/.x/kworkerd|CommandLine=kworkerd|User=1000|ProcessId=3150|ParentProcessId=3141|"
        "ParentImage=/usr/bin/bash|ParentCommandLine=bash -i"}},
      {"an event cut at the window: later records are dropped",
       {kSyscallExec, "-", "-", "-", "type=EXECVE " + id + "argc=1 a0=\"late\""},
       {"process_creation: Image=/usr/bin/bash|User=1000|LogonId=1000|ProcessId=3141|ParentProcessId=3100"},
       2},
      {"within the window the same records join",
       {kSyscallExec, "-", "type=EXECVE " + id + "argc=1 a0=\"late\""},
       {"process_creation: Image=/usr/bin/bash|CommandLine=late|User=1000|LogonId=1000|ProcessId=3141|"
        "ParentProcessId=3100"},
       2},
      {"failed exec, records without SYSCALL and other record types give nothing",
       {"type=SYSCALL " + id + "arch=c000003e syscall=59 success=no exit=-2 pid=1 exe=\"/usr/bin/bash\"",
        "type=EXECVE " + id + "argc=1 a0=\"nope\"", "type=EXECVE " + id2 + "argc=1 a0=\"orphan\"",
        "type=USER_LOGIN msg=audit(1734250001.300:5003): pid=5 uid=0 msg='op=login acct=\"root\" res=success'"},
       {}},
      {"audisp records behind a syslog header and node= records",
       {"Dec 15 06:30:07 web01 audisp-syslog: " + kSyscallExec, "Dec 15 06:30:07 web01 audisp-syslog: type=EXECVE " +
                                                                     id + "argc=1 a0=\"id\"",
        "node=db01 " + kSyscallExec},
       {"process_creation: Image=/usr/bin/bash|CommandLine=id|User=1000|LogonId=1000|ProcessId=3141|"
        "ParentProcessId=3100",
        "process_creation: Image=/usr/bin/bash|User=1000|LogonId=1000|ProcessId=3141|ParentProcessId=3100"}},
  };
  // Each case's whole list is compared, so the count and order of events both matter. The name
  // labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(join(c.lines, c.window), c.want) << c.name;
}

TEST(AuditJoiner, EventKeepsItsRecordsAsRaw) {
  std::vector<Event> events;
  const std::string exec = "type=EXECVE msg=audit(1734250001.100:5001): argc=1 a0=\"id\"";
  join({kSyscallExec, exec}, kAuditJoinWindow, &events);
  ASSERT_EQ(events.size(), 1u);
  // Raw holds the event's records in arrival order, joined by a single space.
  EXPECT_EQ(events[0].Raw, kSyscallExec + " " + exec);
  EXPECT_EQ(events[0].Audit, "process_creation");
  // AuditRecordId returns the text inside msg=audit(...), up to the closing parenthesis, and an
  // empty string when there is no stamp.
  EXPECT_EQ(AuditRecordId(exec), "1734250001.100:5001");
  EXPECT_EQ(AuditRecordId("no stamp here"), "");
}

// A record of event `serial`: SYSCALL of an exec, or another type.
std::string record(const std::string& type, int serial, const std::string& rest) {
  // Every record gets the same time part, so only the serial tells the events apart.
  return "type=" + type + " msg=audit(1734250001.100:" + std::to_string(serial) + "): " + rest;
}

// The lines handed to the joiner live in one buffer that the next line
// overwrites: the joined events keep their own copies of every field.
TEST(AuditJoiner, EventsOutliveTheirLines) {
  // These cases feed the Add overload that takes fields already split by LogLineFields.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"exec completed by EOE",
       {record("SYSCALL", 7, "arch=c000003e syscall=59 success=yes ppid=1 pid=70 uid=0 exe=\"/usr/bin/wget\""),
        record("EXECVE", 7, "argc=2 a0=\"wget\" a1=687474703A2F2F782F612E7368"),
        record("CWD", 7, "cwd=\"/var/tmp\""), record("EOE", 7, "")},
       {"process_creation: Image=/usr/bin/wget|CommandLine=wget http://x/a.sh|CurrentDirectory=/var/tmp|User=0|"
        "ProcessId=70|ParentProcessId=1"}},
      {"file create completed at the end, a split argument",
       {record("SYSCALL", 8, "arch=c000003e syscall=257 success=yes ppid=1 pid=80 uid=0 exe=\"/usr/bin/tee\""),
        record("CWD", 8, "cwd=\"/etc\""), record("PATH", 8, "item=0 name=\"cron.d/x\" nametype=CREATE"),
        record("EXECVE", 8, "argc=2 a0=\"tee\" a1[0]=\"cron\" a1[1]=\".d/x\"")},
       {"process_creation: Image=/usr/bin/tee|CommandLine=tee cron.d/x|CurrentDirectory=/etc|User=0|ProcessId=80|"
        "ParentProcessId=1",
        "file_event: TargetFilename=/etc/cron.d/x|Image=/usr/bin/tee|ProcessId=80|User=0"}},
      {"the parent of a later exec",
       {record("SYSCALL", 9, "arch=c000003e syscall=59 success=yes ppid=1 pid=90 exe=\"/usr/bin/bash\""),
        record("EXECVE", 9, "argc=1 a0=\"bash\""), record("EOE", 9, ""),
        record("SYSCALL", 10, "arch=c000003e syscall=59 success=yes ppid=90 pid=91 exe=\"/usr/bin/id\""),
        record("EOE", 10, "")},
       {"process_creation: Image=/usr/bin/bash|CommandLine=bash|ProcessId=90|ParentProcessId=1",
        "process_creation: Image=/usr/bin/id|ProcessId=91|ParentProcessId=90|ParentImage=/usr/bin/bash|"
        "ParentCommandLine=bash"}},
  };
  for (const auto& c : cases) {
    AuditJoiner j;
    std::vector<Event> done;
    std::vector<KeyValue> fields;
    std::string buffer;
    uint64_t n = 0;
    for (const std::string& line : c.lines) {
      buffer.assign(line);
      ASSERT_TRUE(LogLineFields(buffer, fields)) << line;
      j.Add(++n, buffer, fields, done);
      // The line and each field value are overwritten with '#' of the same length after Add. An
      // event that kept a reference instead of its own copy would then show '#' in its text.
      buffer.assign(buffer.size(), '#');
      for (KeyValue& kv : fields) kv.Value.assign(kv.Value.size(), '#');
    }
    // The second case has no EOE, so only Finish completes it. The records of that one event yield
    // a process_creation first, then a file_event.
    j.Finish(done);
    std::vector<std::string> got;
    for (const Event& e : done) got.push_back(eventText(e));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Completed events wait in reused slots: a later event with fewer fields
// keeps none of an earlier one's.
TEST(AuditJoiner, ReadySlotsAreReused) {
  // Add without an output vector keeps completed events inside the joiner. ReadyCount and Ready
  // read them, and ClearReady empties them.
  AuditJoiner j;
  std::vector<KeyValue> fields;
  uint64_t n = 0;
  auto add = [&](const std::string& line) {
    ASSERT_TRUE(LogLineFields(line, fields));
    j.Add(++n, line, fields);
  };
  add(record("SYSCALL", 1, "arch=c000003e syscall=59 success=yes ppid=1 pid=10 uid=0 exe=\"/usr/bin/longname\""));
  add(record("EXECVE", 1, "argc=2 a0=\"longname\" a1=\"--with-a-long-argument\""));
  add(record("EOE", 1, ""));
  ASSERT_EQ(j.ReadyCount(), 1u);
  EXPECT_EQ(eventText(j.Ready(0)),
            "process_creation: Image=/usr/bin/longname|CommandLine=longname --with-a-long-argument|User=0|"
            "ProcessId=10|ParentProcessId=1");
  // After clearing, the next event reuses the slot. It has no CommandLine, User or
  // ParentProcessId, and none of the first event's values may show through.
  j.ClearReady();
  add(record("SYSCALL", 2, "arch=c000003e syscall=42 success=yes pid=11 exe=\"/usr/bin/nc\""));
  add(record("SOCKADDR", 2, "saddr=020000357F0000010000000000000000"));
  add(record("EOE", 2, ""));
  ASSERT_EQ(j.ReadyCount(), 1u);
  EXPECT_EQ(eventText(j.Ready(0)),
            "network_connection: DestinationIp=127.0.0.1|DestinationPort=53|Initiated=true|Image=/usr/bin/nc|"
            "ProcessId=11");
  // Raw starts with the second event's own SYSCALL record, not text left in the slot from the
  // first.
  EXPECT_EQ(j.Ready(0).Raw.substr(0, 13), "type=SYSCALL ");
}

// The completed events are remembered up to a bound: a late record of one
// of the last 4096 is dropped; of an older one it starts a new event.
TEST(AuditJoiner, LateRecordsOfRememberedEventsAreDropped) {
  constexpr int kEvents = 5000, kRemembered = 4096;
  // The window is far larger than the 15000 lines fed, so no event is cut by the window. Only the
  // bound on remembered events decides.
  AuditJoiner j(1000000);
  std::vector<Event> done;
  uint64_t n = 0;
  const std::string exec = "arch=c000003e syscall=59 success=yes ppid=1 pid=5 exe=\"/usr/bin/true\"";
  for (int i = 0; i < kEvents; ++i) {
    j.Add(++n, record("SYSCALL", i, exec), done);
    j.Add(++n, record("EOE", i, ""), done);
  }
  ASSERT_EQ(done.size(), size_t(kEvents));
  // Each of the 5000 events gets its SYSCALL again. The 4096 most recently completed ones drop it.
  // The 904 older ones each start a new event, which stays open until Finish.
  for (int i = 0; i < kEvents; ++i) j.Add(++n, record("SYSCALL", i, exec), done);
  EXPECT_EQ(done.size(), size_t(kEvents));
  j.Finish(done);
  // After Finish the count is 5000 + (5000 - 4096) = 5904 events.
  EXPECT_EQ(done.size(), size_t(2 * kEvents - kRemembered));
}

// A public process_creation rule on CommandLine and Image fires on the
// joined event and not on any single record.
TEST(AuditJoiner, PublicProcessCreationRuleFiresOnTheJoinedEventOnly) {
  std::ifstream in(std::string(ZORVA_SHARED_TESTDATA) +
                   "/sigma-linux/process_creation/proc_creation_lnx_python_pty_spawn.yml");
  ASSERT_TRUE(in) << "public rule missing";
  std::stringstream rule;
  rule << in.rdbuf();
  Engine engine;
  // Two log sources: single records arrive as Audit:record, and joined events as
  // Audit:process_creation, which is the category the public rule targets.
  ASSERT_TRUE(engine
                  .AddLogSources("logsources:\n"
                                 "  auditd: {product: linux, service: auditd, sources: ['File:/audit.log', "
                                 "'Audit:record']}\n"
                                 "  proc: {product: linux, category: process_creation, sources: "
                                 "['Audit:process_creation']}\n")
                  .ok());
  ASSERT_TRUE(engine.AddRules(rule.str()).ok());
  ASSERT_TRUE(engine.Compile().ok());
  // TakesAudit tells whether a compiled rule reads that joined category. Only the process_creation
  // rule is loaded, so file_event is not taken.
  EXPECT_TRUE(engine.TakesAudit("process_creation"));
  EXPECT_FALSE(engine.TakesAudit("file_event"));

  const std::vector<std::string> lines = {
      "type=SYSCALL msg=audit(1734250001.100:5001): arch=c000003e syscall=59 success=yes exit=0 ppid=3100 pid=3141 "
      "uid=1000 comm=\"python3\" exe=\"/usr/bin/python3.11\" key=(null)",
      "type=EXECVE msg=audit(1734250001.100:5001): argc=3 a0=\"python3\" a1=\"-c\" "
      "a2=696D706F7274207074793B7074792E737061776E28272F62696E2F7368272920",
      "type=EOE msg=audit(1734250001.100:5001): "};
  AuditJoiner joiner;
  std::vector<Event> done;
  Event line;
  line.File = "/var/log/audit/audit.log";
  uint64_t n = 0;
  for (const std::string& l : lines) {
    // One Event is reused for every record. SetLogLine fills its fields and marks it as a
    // "record", which the rule's source does not match.
    SetLogLine(line, l);
    EXPECT_EQ(line.Audit, "record");
    EXPECT_TRUE(engine.Scan(line).empty()) << l;
    // The joiner reuses the fields that SetLogLine parsed, instead of splitting the line again.
    joiner.Add(++n, l, line.Data, done);
  }
  ASSERT_EQ(done.size(), 1u);
  // Only the joined event carries both Image and the full CommandLine, and so the rule fires on it
  // alone.
  auto matches = engine.Scan(done[0]);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].Rule->Title, "Python Spawning Pretty TTY Via PTY Module");
}

}  // namespace
}  // namespace zorva::sigma
