// Fields of log lines: auditd records and key=value syslog messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sigma/logfields.h"

namespace zorva::sigma {
namespace {

// "key=value|key=value" of the fields, values not taken from the line as
// written marked with "~".
std::string fieldsText(const std::string& line) {
  // Starting from an empty vector, every entry in the joined text comes from this one call, which
  // is made without a field filter.
  std::vector<KeyValue> out;
  LogLineFields(line, out);
  std::string s;
  for (const auto& kv : out) {
    if (!s.empty()) s += '|';
    // InRaw picks the separator, so an expected entry such as a2~echo a b means the value was
    // decoded or derived rather than copied from the line. An empty value still shows its key and
    // separator, as in logname=.
    s += kv.Key + (kv.InRaw ? "=" : "~") + kv.Value;
  }
  return s;
}

// One table row: name labels a failure, line is the input, and fields is the expected joined text,
// which is empty when the line yields no field at all.
struct FieldCase {
  const char* name;
  std::string line;
  const char* fields;
};

class LogFieldsTest : public ::testing::TestWithParam<FieldCase> {};

// The case name is streamed after the check, so a failing row names itself in the output.
TEST_P(LogFieldsTest, Fields) { EXPECT_EQ(fieldsText(GetParam().line), GetParam().fields) << GetParam().name; }

// Together the rows expect the following. A syslog line without key=value text, text without a
// header and the empty line give no fields, not even hostname. Quotes are removed. Derived entries
// come last: a1 rebuilt from a1[0] and a1[1], CommandLine from the arguments, and the SYSCALL name
// from the number. An enrichment part after \x1d adds upper-case fields, and no SYSCALL~ entry is
// then derived. Odd-length hex such as ABC stays as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFieldsTest,
    ::testing::Values(
        FieldCase{"plain syslog line", "Dec 15 06:10:01 web01 sshd[22]: Failed password for root from 203.0.113.7", ""},
        FieldCase{"line without header", "just some text a=b", ""},
        FieldCase{"empty", "", ""},
        FieldCase{"execve quoted and hex", "type=EXECVE msg=audit(1.2:3): argc=3 a0=\"sh\" a1=\"-c\" a2=6563686F20612062",
                  "type=EXECVE|argc=3|a0=sh|a1=-c|a2~echo a b|CommandLine~sh -c echo a b"},
        FieldCase{"execve argument in pieces",
                  "type=EXECVE msg=audit(1.2:3): argc=2 a0=\"echo\" a1_len=6 a1[0]=\"abc\" a1[1]=616263",
                  "type=EXECVE|argc=2|a0=echo|a1_len=6|a1[0]=abc|a1[1]~abc|a1~abcabc|CommandLine~echo abcabc"},
        FieldCase{"syscall registers stay hex",
                  "type=SYSCALL msg=audit(1.2:3): arch=c000003e syscall=135 a0=40000 comm=\"x\" exe=2F746D702F6120 "
                  "key=(null)",
                  "type=SYSCALL|arch=c000003e|syscall=135|a0=40000|comm=x|exe~/tmp/a|key=(null)|SYSCALL~personality"},
        FieldCase{"enriched part",
                  "type=SYSCALL msg=audit(1.2:3): arch=c000003e syscall=59 comm=\"id\"\x1d" "ARCH=x86_64 SYSCALL=execve "
                  "AUID=\"alice\"",
                  "type=SYSCALL|arch=c000003e|syscall=59|comm=id|ARCH=x86_64|SYSCALL=execve|AUID=alice"},
        FieldCase{"node name first", "node=web01 type=EXECVE msg=audit(1.2:3): argc=1 a0=\"id\"",
                  "node=web01|type=EXECVE|argc=1|a0=id|CommandLine~id"},
        FieldCase{"proctitle NULs become blanks", "type=PROCTITLE msg=audit(1.2:3): proctitle=6C73002D6C61",
                  "type=PROCTITLE|proctitle~ls -la"},
        FieldCase{"nested user message",
                  "type=USER_CMD msg=audit(1.2:3): pid=5 uid=0 msg='cwd=\"/root\" cmd=6C73202F exe=\"/usr/bin/sudo\" "
                  "res=success'",
                  "type=USER_CMD|pid=5|uid=0|cwd=/root|cmd~ls /|exe=/usr/bin/sudo|res=success"},
        FieldCase{"odd hex stays as written", "type=PATH msg=audit(1.2:3): item=0 name=ABC nametype=NORMAL",
                  "type=PATH|item=0|name=ABC|nametype=NORMAL"},
        FieldCase{"key=value syslog message",
                  "Dec 21 17:13:54 testserver useradd[1337]: new user: name=john, UID=0, GID=0, home=/home/john, "
                  "shell=/bin/bash",
                  "hostname=testserver|program=useradd|pid=1337|name=john|UID=0|GID=0|home=/home/john|shell=/bin/bash"},
        FieldCase{"pam message with empty values",
                  "Dec 15 06:10:01 web01 sshd[22]: pam_unix(sshd:auth): authentication failure; logname= uid=0 "
                  "rhost=203.0.113.7  user=root",
                  "hostname=web01|program=sshd|pid=22|logname=|uid=0|rhost=203.0.113.7|user=root"},
        FieldCase{"sudo pairs keep blanks",
                  "Dec 15 06:10:01 web01 sudo:    alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/bin/cat "
                  "/etc/shadow",
                  "hostname=web01|program=sudo|TTY=pts/0|PWD=/home/alice|USER=root|COMMAND=/bin/cat /etc/shadow"},
        FieldCase{"RFC 3339 header", "2026-12-15T06:10:01.123456+00:00 web01 app: a=1 b=\"x y\"",
                  "hostname=web01|program=app|a=1|b=x y"},
        FieldCase{"audit record behind a syslog header",
                  "Dec 15 06:10:01 web01 audisp-syslog: type=EXECVE msg=audit(1.2:3): argc=1 a0=\"id\"",
                  "hostname=web01|program=audisp-syslog|type=EXECVE|argc=1|a0=id|CommandLine~id"}));

TEST(LogFieldsTest, SetLogLineReusesTheEvent) {
  Event e;
  SetLogLine(e, "type=EXECVE msg=audit(1.2:3): argc=1 a0=\"id\"");
  EXPECT_EQ(e.Raw, "type=EXECVE msg=audit(1.2:3): argc=1 a0=\"id\"");
  // There are four fields: type, argc, a0 and the derived CommandLine. This is the same record as
  // the node= row above, without its node.
  EXPECT_EQ(e.Data.size(), 4u);
  // The sshd line has no key=value text, so a call that kept the old Data would fail the check
  // below.
  SetLogLine(e, "Dec 15 06:10:01 web01 sshd[22]: Accepted publickey for alice");
  EXPECT_TRUE(e.Data.empty());
}

// "key=value|..." as `fieldsText`, with a filter of field names.
std::string keptText(const std::string& line, const FieldFilter& keep) {
  // The stale entry checks that LogLineFields replaces out instead of appending to it; no expected
  // text below contains it.
  std::vector<KeyValue> out = {KeyValue{"stale", "from an earlier line", true}};
  LogLineFields(line, out, &keep);
  std::string s;
  for (const auto& kv : out) s += (s.empty() ? "" : "|") + kv.Key + (kv.InRaw ? "=" : "~") + kv.Value;
  return s;
}

// A filter drops only the plain fields of audit records that it does not
// name; decoded values, EXECVE records and other lines keep every field.
TEST(LogFieldsTest, FilterKeepsNamedAndDecodedFields) {
  // The names differ in length, and one is much longer than the rest. The checks below expect
  // whole-name matches only, so a prefix (com), a same-length change (cmm), a changed last letter
  // of the long name and the empty name are all refused.
  const FieldFilter keep({"type", "exe", "comm", "uid", "SYSCALL", "arch", "syscall", "a_very_long_field_name_here"});
  EXPECT_TRUE(keep.Keeps("comm"));
  EXPECT_TRUE(keep.Keeps("a_very_long_field_name_here"));
  EXPECT_FALSE(keep.Keeps("cwd"));
  EXPECT_FALSE(keep.Keeps("com"));
  EXPECT_FALSE(keep.Keeps("cmm"));
  EXPECT_FALSE(keep.Keeps("a_very_long_field_name_herf"));
  EXPECT_FALSE(keep.Keeps(""));
  // In the SYSCALL row, success, ppid, pid and key are not named and drop out, while exe comes
  // back decoded and SYSCALL~execve is derived. In the CWD rows, an unnamed cwd survives only when
  // its value was decoded from hex; the quoted cwd="/" is dropped.
  const struct {
    const char* name;
    std::string line;
    const char* fields;
  } cases[] = {
      {"SYSCALL: the named fields, the decoded name and the derived one",
       "type=SYSCALL msg=audit(1.2:3): arch=c000003e syscall=59 success=yes ppid=1 pid=2 uid=0 comm=\"id\" "
       "exe=2F746D702F6120622F6964 key=(null)",
       "type=SYSCALL|arch=c000003e|syscall=59|uid=0|comm=id|exe~/tmp/a b/id|SYSCALL~execve"},
      {"a hex value of an unnamed text field is kept, decoded",
       "type=CWD msg=audit(1.2:3): cwd=2F746D702F612062", "type=CWD|cwd~/tmp/a b"},
      {"EXECVE keeps every argument", "type=EXECVE msg=audit(1.2:3): argc=2 a0=\"ls\" a1=\"-l\"",
       "type=EXECVE|argc=2|a0=ls|a1=-l|CommandLine~ls -l"},
      {"the syslog header of a forwarded record stays",
       "Dec 15 06:10:01 web01 audisp-syslog: type=CWD msg=audit(1.2:3): cwd=\"/\"",
       "hostname=web01|program=audisp-syslog|type=CWD"},
      {"node= stays", "node=db01 type=CWD msg=audit(1.2:3): cwd=\"/\"", "node=db01|type=CWD"},
      {"other lines keep every field", "Dec 15 06:10:01 web01 app: cwd=/tmp user=root",
       "hostname=web01|program=app|cwd=/tmp|user=root"},
  };
  for (const auto& c : cases) EXPECT_EQ(keptText(c.line, keep), c.fields) << c.name;
}

// The fields the rules of an engine read, with those of the audit join.
TEST(LogFieldsTest, AuditFieldsReadNamesRuleFieldsAndJoinFields) {
  // The rule reads type and key in its selection and terminal through fields:, while x and y are
  // only values. The expectations show the filter holding those names plus the names the audit
  // join needs, and none of ses, tty, gid or the values.
  Engine engine;
  // The log source pairs product linux with service auditd, the same pair the rule's logsource
  // names.
  ASSERT_TRUE(engine.AddLogSources("logsources:\n  auditd: {product: linux, service: auditd, sources: "
                                   "['Audit:record']}\n")
                  .ok());
  ASSERT_TRUE(engine
                  .AddRules("title: t\nlogsource: {product: linux, service: auditd}\nfields: [terminal]\n"
                            "detection:\n  s: {type: SYSCALL, 'key|contains': x}\n  k: [y]\n"
                            "  condition: s and not k\nlevel: high\n")
                  .ok());
  ASSERT_TRUE(engine.Compile().ok());
  const FieldFilter keep = AuditFieldsRead(engine);
  for (const char* name : {"type", "key", "terminal", "exe", "ppid", "cwd", "name", "nametype", "saddr", "node",
                           "hostname", "arch", "syscall", "proctitle"}) {
    EXPECT_TRUE(keep.Keeps(name)) << name;
  }
  for (const char* name : {"ses", "tty", "gid", "y", "x"}) EXPECT_FALSE(keep.Keeps(name)) << name;
}

// Argument numbers beyond any argument list are no arguments (a number too
// large for an integer used to end the scan).
TEST(LogFieldsTest, ExecveArgumentNumbers) {
  // The argument number does not fit any integer type. The expectation keeps it as an ordinary
  // field and still builds CommandLine from a0 alone.
  EXPECT_EQ(fieldsText("type=EXECVE msg=audit(1.2:3): argc=1 a0=\"id\" a99999999999999999999999=\"x\""),
            "type=EXECVE|argc=1|a0=id|a99999999999999999999999=x|CommandLine~id");
  // The expectation reads a01 as argument 1, giving a1~x. It builds CommandLine from three parts,
  // an empty one, x and another empty one, joined by blanks.
  EXPECT_EQ(fieldsText("type=EXECVE msg=audit(1.2:3): a01=\"x\" a2x=\"y\""),
            "type=EXECVE|a01=x|a2x=y|a1~x|CommandLine~ x ");
}

}  // namespace
}  // namespace zorva::sigma
