/*
 * Checks the journal scanner in three layers. First come the formatters that turn a list of
 * journal fields into a journalctl-style short line, an audit-log record or a Sigma event. Then
 * EventlogScanner runs over journal files built with MakeJournal, and last the test shows that
 * pre-filtering changes no finding. The fixture wires a ZorvaCore with a keyword IOC and Sigma log
 * sources and rules, hands its settings and line checker to the scanner, and reads results back
 * from the MemorySink the core reports to. Where systemd-journal-remote is missing, the file-based
 * checks skip; elsewhere lines and cursors are cross-checked against journalctl itself.
 */
#include "scanner/eventlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../journal/make_journal.h"
#include "log/event.h"
#include "rulehub/rule_literals.h"
#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "scanner/core.h"
#include "test_support.h"

namespace zorva::scanner {
namespace {

using journal::Field;
using journal::testing::Entry;
using journal::testing::MakeJournal;
using journal::testing::RunCommand;
using journal::testing::SyslogEntry;
using testing::Events;
using testing::TempDir;

constexpr uint64_t kT0 = 1765782000000000;  // 2025-12-15T07:00:00Z

// Drops every field whose name starts with "__", such as __REALTIME_TIMESTAMP, which is entry
// metadata rather than data; the formatters get the time as a separate argument instead.
std::vector<Field> fieldsOf(const Entry& e) {
  std::vector<Field> out;
  for (const auto& [k, v] : e) {
    if (k.rfind("__", 0) != 0) out.push_back(Field{k, v});
  }
  return out;
}

std::string text(const log::Event& ev, const std::string& key) {
  auto it = ev.find(key);
  return it == ev.end() ? std::string("<none>") : log::ValueText(it->second);
}

// Entries of every shape the short line distinguishes.
std::vector<Entry> lineShapes() {
  // A kernel entry with an identifier but no pid of any kind prints its tag without brackets.
  Entry noPid = {{"__REALTIME_TIMESTAMP", std::to_string(kT0 + 1000000)}, {"_TRANSPORT", "kernel"},
                 {"_HOSTNAME", "web01"}, {"SYSLOG_IDENTIFIER", "kernel"}, {"MESSAGE", "usb 1-1: new device"}};
  // No SYSLOG_IDENTIFIER here, so the tag comes from _COMM and the pid from _PID, giving
  // "backup.sh[77]".
  Entry commOnly = {{"__REALTIME_TIMESTAMP", std::to_string(kT0 + 2000000)}, {"_TRANSPORT", "stdout"},
                    {"_HOSTNAME", "web01"}, {"_COMM", "backup.sh"}, {"_PID", "77"}, {"MESSAGE", "done"}};
  // SYSLOG_PID supplies the bracketed pid when no _PID is present, giving "app[9]".
  Entry syslogPid = {{"__REALTIME_TIMESTAMP", std::to_string(kT0 + 3000000)},
                     {"_HOSTNAME", "web01"}, {"SYSLOG_IDENTIFIER", "app"}, {"SYSLOG_PID", "9"}, {"MESSAGE", "x=1"}};
  // Neither host nor any name field: the host column vanishes and the tag becomes "unknown".
  Entry bare = {{"__REALTIME_TIMESTAMP", std::to_string(kT0 + 4000000)}, {"MESSAGE", "no names at all"}};
  Entry sourceTime = SyslogEntry(kT0 + 5000000, "sshd", "5151", "Accepted publickey for deploy");
  // A source time 86400 s before the receive time takes its place: this entry, received at
  // 07:00:05, prints one day earlier at 07:00:00.
  sourceTime.emplace_back("_SOURCE_REALTIME_TIMESTAMP", std::to_string(kT0 - 86400000000ull));
  return {SyslogEntry(kT0, "sshd", "5151", "Failed password for root from 203.0.113.9 port 4711 ssh2"),
          noPid, commOnly, syslogPid, bare, sourceTime};
}

TEST(JournalLines, AsJournalctlShortPrintsThemInUTC) {
  const std::vector<std::string> want = {
      "Dec 15 07:00:00 web01 sshd[5151]: Failed password for root from 203.0.113.9 port 4711 ssh2",
      "Dec 15 07:00:01 web01 kernel: usb 1-1: new device",
      "Dec 15 07:00:02 web01 backup.sh[77]: done",
      "Dec 15 07:00:03 web01 app[9]: x=1",
      "Dec 15 07:00:04 unknown: no names at all",
      "Dec 14 07:00:00 web01 sshd[5151]: Accepted publickey for deploy",
  };
  const std::vector<Entry> entries = lineShapes();
  std::vector<std::string> ours;
  for (const Entry& e : entries) {
    const std::vector<Field> fields = fieldsOf(e);
    std::string line;
    // The first pair of each entry is taken as its receive time in microseconds and passed to
    // EntryTimeUsec as the fallback; the expectations show that a _SOURCE_REALTIME_TIMESTAMP field
    // overrides it.
    JournalLine(fields, EntryTimeUsec(fields, std::stoull(e[0].second)), line);
    ours.push_back(line);
  }
  EXPECT_EQ(ours, want);

  // The reference reader prints the same lines.
  if (journal::testing::JournalRemote().empty()) GTEST_SKIP() << "systemd-journal-remote is not installed";
  TempDir t;
  ASSERT_TRUE(MakeJournal(entries, t / "shapes.journal"));
  // TZ=UTC makes journalctl render times as the formatter does, and dropping stderr leaves only
  // entry lines to compare.
  std::istringstream in(RunCommand("TZ=UTC journalctl --file '" + (t / "shapes.journal") + "' -o short 2>/dev/null"));
  std::vector<std::string> reference;
  for (std::string l; std::getline(in, l);) reference.push_back(l);
  EXPECT_EQ(reference, want);

  // A syslog message whose program wrote no pid keeps its bare tag, where
  // journalctl shows journald's _PID.
  Entry sudo = SyslogEntry(kT0, "sudo", "4242", "  deploy : TTY=pts/0 ; PWD=/ ; USER=root ; COMMAND=/usr/bin/id");
  // Index 7 ties this to the field order of SyslogEntry; if that order changes, another field is
  // removed and the expectation fails.
  sudo.erase(sudo.begin() + 7);  // SYSLOG_PID
  std::string line;
  JournalLine(fieldsOf(sudo), kT0, line);
  EXPECT_EQ(line, "Dec 15 07:00:00 web01 sudo:   deploy : TTY=pts/0 ; PWD=/ ; USER=root ; COMMAND=/usr/bin/id");
}

TEST(JournalLines, AuditRecordsInTheirAuditLogShape) {
  const std::vector<Field> audit = {{"_TRANSPORT", "audit"}, {"_AUDIT_TYPE_NAME", "SYSCALL"}, {"_AUDIT_ID", "812"},
                                    {"MESSAGE", "SYSCALL arch=c000003e syscall=313 success=yes comm=\"insmod\""}};
  std::string out = "untouched";
  // Trace: kT0 + 123456 us is 1765782000 s plus 123456 us, printed as 1765782000.123. The leading
  // type word of MESSAGE does not appear again after the colon.
  ASSERT_TRUE(AuditRecordLine(audit, kT0 + 123456, out));
  EXPECT_EQ(out, "type=SYSCALL msg=audit(1765782000.123:812): arch=c000003e syscall=313 success=yes comm=\"insmod\"");

  // Milliseconds keep three digits; a record without type or serial gets
  // "UNKNOWN" and 0; of a name given twice the first counts.
  struct Case {
    std::vector<Field> fields;
    uint64_t usec;
    std::string want;
  };
  // Traces: 7000 us gives .007 with zero padding; 999 us gives .000, so the fraction is cut, not
  // rounded. In the last case the first _AUDIT_ID (1), MESSAGE (a=1) and _TRANSPORT (audit) count,
  // so the later syslog transport does not turn the record away.
  const std::vector<Case> cases = {
      {{{"_TRANSPORT", "audit"}, {"_AUDIT_TYPE_NAME", "EXECVE"}, {"_AUDIT_ID", "9"}, {"MESSAGE", "EXECVE argc=1"}},
       kT0 + 7000,
       "type=EXECVE msg=audit(1765782000.007:9): argc=1"},
      {{{"_TRANSPORT", "audit"}, {"MESSAGE", "argc=1"}}, kT0 + 999, "type=UNKNOWN msg=audit(1765782000.000:0): argc=1"},
      {{{"_TRANSPORT", "audit"}, {"_AUDIT_ID", "1"}, {"_AUDIT_ID", "2"}, {"MESSAGE", "a=1"}, {"MESSAGE", "b=2"},
        {"_TRANSPORT", "syslog"}},
       kT0 + 45000,
       "type=UNKNOWN msg=audit(1765782000.045:1): a=1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(AuditRecordLine(c.fields, c.usec, out)) << c.want;
    EXPECT_EQ(out, c.want);
  }

  out = "untouched";
  // A non-audit transport is refused even when the message starts like a record type, and out
  // stays as it was.
  EXPECT_FALSE(AuditRecordLine(std::vector<Field>{{"_TRANSPORT", "syslog"}, {"MESSAGE", "SYSCALL x=1"}}, kT0, out));
  EXPECT_EQ(out, "untouched");
}

TEST(JournalLines, SigmaEventCarriesJournalAndExtractedFields) {
  sigma::Event e;
  e.File = "/old";
  const std::vector<Field> sudo = {{"_TRANSPORT", "syslog"}, {"SYSLOG_IDENTIFIER", "sudo"}, {"_UID", "1000"}};
  const std::string line = "Dec 15 07:00:00 web01 sudo[1]:   deploy : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; "
                           "COMMAND=/tmp/x";
  // Expected effect: the event is marked as a journal event, the old File is cleared, and Raw
  // holds the line. Data gets the journal fields, the key=value pairs parsed from the sudo line,
  // and a program name.
  SetJournalEvent(e, sudo, line);
  EXPECT_TRUE(e.Journal);
  EXPECT_EQ(e.File, "");
  EXPECT_EQ(e.Raw, line);
  auto value = [&e](const std::string& key) {
    for (const sigma::KeyValue& kv : e.Data)
      if (kv.Key == key) return kv.Value;
    return std::string("<none>");
  };
  EXPECT_EQ(value("SYSLOG_IDENTIFIER"), "sudo");
  EXPECT_EQ(value("_UID"), "1000");
  EXPECT_EQ(value("COMMAND"), "/tmp/x");
  EXPECT_EQ(value("program"), "sudo");

  const std::vector<Field> audit = {{"_TRANSPORT", "audit"}};
  // A second call on the same event. The audit record's type and comm are parsed out, and the
  // syscall number is expected to come back as a name.
  SetJournalEvent(e, audit, "type=SYSCALL msg=audit(1.000:1): arch=c000003e syscall=313 comm=\"insmod\"");
  EXPECT_EQ(value("_TRANSPORT"), "audit");
  EXPECT_EQ(value("type"), "SYSCALL");
  EXPECT_EQ(value("comm"), "insmod");
  EXPECT_EQ(value("SYSCALL"), "finit_module");
  // COMMAND from the sudo call is gone, so Data is replaced on each call rather than added to.
  EXPECT_EQ(value("COMMAND"), "<none>");
}

// ---- the module against real journal files ----

const char* kSources = R"(logsources:
  auth:
    product: linux
    service: auth
    sources: ['File:/var/log/auth.log', 'Journal:SYSLOG_IDENTIFIER=sshd']
  audit:
    product: linux
    service: auditd
    sources: ['Journal:_TRANSPORT=audit']
  cron:
    product: linux
    service: cron
    sources: ['Journal:SYSLOG_IDENTIFIER=cron']
)";

// Each rule checks one path. The sshd-only auth source must keep out the cron line that has the
// same text. The cron rule matches on _BOOT_ID, a journal field, and also needs "alpha". The
// windows rule has no journal source and is expected not to fire on these entries.
const char* kRules = R"(title: Root password login
level: medium
logsource: {product: linux, service: auth}
detection: {k: ['Accepted password for root'], condition: k}
---
title: Module loaded
level: high
logsource: {product: linux, service: auditd}
detection:
  s: {type: SYSCALL, comm: insmod}
  condition: s
---
title: Cron of the first boot
level: high
logsource: {product: linux, service: cron}
detection:
  s: {_BOOT_ID: '0123456789abcdef0123456789abcdef', MESSAGE|contains: 'alpha'}
  condition: s
---
title: Only for files
level: high
logsource: {product: windows}
detection: {k: ['Accepted password'], condition: k}
)";

class EventlogTest : public ::testing::Test {
 protected:
  // Builds the core: a keyword IOC for mimikatz, Sigma sources and rules followed by Compile, and
  // the Sigma feature turned on so the scanner evaluates the rules.
  void SetUp() override {
    if (journal::testing::JournalRemote().empty()) GTEST_SKIP() << "systemd-journal-remote is not installed";
    core.rules.processPlainIOC("# Evil tools\nmimikatz\n");
    core.rules.compilePlainIOCs();
    core.sigmaEngine = std::make_unique<sigma::Engine>();
    ASSERT_TRUE(core.sigmaEngine->AddLogSources(kSources).ok());
    ASSERT_TRUE(core.sigmaEngine->AddRules(kRules).ok());
    ASSERT_TRUE(core.sigmaEngine->Compile().ok());
    core.settings.features.insert(Feature::Sigma);
    // A no-op exit callback keeps a requested exit from ending the test binary.
    core.exit = [](int) {};
    sink.debug = false;
    core.sink = &sink;
  }

  // Findings are the events at Notice, Warning or Alert. This also takes in warnings that are not
  // matches, such as an unreadable file.
  std::vector<log::Event> findings() const {
    std::vector<log::Event> out;
    for (const log::Event& ev : sink.events) {
      const std::string level = text(ev, "level");
      if (level == "Notice" || level == "Warning" || level == "Alert") out.push_back(ev);
    }
    return out;
  }

  // Five entries one second apart, each aimed at one check. A failed sshd login matches no rule,
  // and an accepted root password over sshd hits the auth rule. A mimikatz keyword hits the IOC,
  // and an insmod SYSCALL record with its own boot id hits the auditd rule. A cron line carries
  // the auth rule's text, which its log source must exclude.
  std::vector<Entry> hostEntries() const {
    Entry audit = {{"__REALTIME_TIMESTAMP", std::to_string(kT0 + 3000000)},
                   {"_BOOT_ID", "fedcba9876543210fedcba9876543210"},
                   {"_TRANSPORT", "audit"},
                   {"SYSLOG_IDENTIFIER", "audit"},
                   {"_AUDIT_TYPE_NAME", "SYSCALL"},
                   {"_AUDIT_ID", "812"},
                   {"MESSAGE", "SYSCALL arch=c000003e syscall=313 success=yes exit=0 comm=\"insmod\" "
                               "exe=\"/usr/bin/kmod\""}};
    return {SyslogEntry(kT0, "sshd", "10", "Failed password for root from 203.0.113.9 port 4711 ssh2"),
            SyslogEntry(kT0 + 1000000, "sshd", "10", "Accepted password for root from 203.0.113.9 port 4711 ssh2"),
            SyslogEntry(kT0 + 2000000, "bash", "11", "ran mimikatz here"), audit,
            SyslogEntry(kT0 + 4000000, "cron", "12", "Accepted password for root (not an sshd line)")};
  }

  ZorvaCore core;
  MemorySink sink;
};

TEST_F(EventlogTest, FindingsNameFileCursorAndBoot) {
  TempDir t;
  const std::string file = t / "system.journal";
  ASSERT_TRUE(MakeJournal(hostEntries(), file));
  core.settings.eventlogTargets = {file};
  EventlogScanner(core.settings, core.lineChecker(), sink).Run();
  const auto found = findings();
  // Three findings, in entry order: the sshd login, the keyword line and the audit record. The
  // failed login and the cron line give none.
  ASSERT_EQ(found.size(), 3u);

  EXPECT_EQ(text(found[0], "message"), "Medium Sigma match on log entry");
  EXPECT_EQ(text(found[0], "reason_1"), "Root password login");
  EXPECT_EQ(text(found[0], "module"), "Eventlog");
  EXPECT_EQ(text(found[0], "file"), file);
  EXPECT_EQ(text(found[0], "element"),
            "Dec 15 07:00:01 web01 sshd[10]: Accepted password for root from 203.0.113.9 port 4711 ssh2");
  EXPECT_EQ(text(found[0], "boot_id"), "0123456789abcdef0123456789abcdef");
  // The cursor leads journalctl to the same entry.
  const std::string cursor = text(found[0], "cursor");
  // The cursor must be accepted by journalctl and select at least one entry; the next check shows
  // it is the finding's own entry.
  EXPECT_NE(RunCommand("journalctl --file '" + file + "' -o cat -n 1 --cursor '" + cursor + "'"), "");
  EXPECT_EQ(RunCommand("journalctl --file '" + file + "' -o cat --cursor '" + cursor + "' | head -1"),
            "Accepted password for root from 203.0.113.9 port 4711 ssh2\n");

  EXPECT_EQ(text(found[1], "message"), "Malicious log entry found");
  EXPECT_EQ(text(found[1], "object"), file);
  EXPECT_EQ(text(found[1], "module"), "Eventlog");
  EXPECT_NE(text(found[1], "cursor"), "<none>");

  EXPECT_EQ(text(found[2], "reason_1"), "Module loaded");
  EXPECT_EQ(text(found[2], "boot_id"), "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(text(found[2], "element"),
            "type=SYSCALL msg=audit(1765782003.000:812): arch=c000003e syscall=313 success=yes exit=0 "
            "comm=\"insmod\" exe=\"/usr/bin/kmod\"");
}

TEST_F(EventlogTest, DamagedFileGivesOneWarningAndTheOthersAreRead) {
  TempDir t;
  ASSERT_TRUE(MakeJournal(hostEntries(), t / "j/m/system.journal"));
  std::string data;
  {
    std::ifstream in(t / "j/m/system.journal", std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A copy cut to a third of its bytes sits beside the whole file in the same machine folder,
  // under a name in the journal's unclean-close style.
  std::ofstream(t / "j/m/system@0005-0001.journal~", std::ios::binary) << data.substr(0, data.size() / 3);
  // Giving the top folder makes the scanner walk down to both files.
  core.settings.eventlogTargets = {t / "j"};
  EventlogScanner(core.settings, core.lineChecker(), sink).Run();
  std::vector<log::Event> warnings;
  for (const log::Event& ev : sink.events) {
    // Sigma matches at Warning level are left out, so only read errors count.
    if (text(ev, "level") == "Warning" && text(ev, "message").find("Sigma") == std::string::npos) warnings.push_back(ev);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(text(warnings[0], "message"), "Cannot read journal file");
  EXPECT_EQ(text(warnings[0], "file"), t / "j/m/system@0005-0001.journal~");
  EXPECT_EQ(findings().size(), 4u);  // the warning and the three findings of the whole file
  const log::Event& last = sink.events.back();
  EXPECT_EQ(text(last, "message"), "Finished scanning the systemd journal");
  // Two files were opened, but the test expects only the five entries of the whole file to be
  // counted; the truncated copy adds none.
  EXPECT_EQ(text(last, "files"), "2");
  EXPECT_EQ(text(last, "entries"), "5");
}

TEST_F(EventlogTest, HostJournalUnderTheRootAndLookback) {
  TempDir root;
  // No targets are set, so the scanner is expected to find this file under root's var/log/journal
  // folder.
  ASSERT_TRUE(MakeJournal(hostEntries(), root / "var/log/journal/0123/system.journal"));
  // Without a lookback everything is read; with one, only entries after its point.
  EventlogScanner(core.settings, core.lineChecker(), sink, root.path()).Run();
  EXPECT_EQ(findings().size(), 3u);
  EXPECT_EQ(text(sink.events.back(), "entries"), "5");

  sink.events.clear();
  // Point at kT0 + 1.5 s: the entries at +2, +3 and +4 s remain, 3 in all, and of these the
  // keyword line and the audit record are findings.
  core.settings.lookbackT = std::chrono::system_clock::time_point(std::chrono::microseconds(kT0 + 1500000));
  EventlogScanner(core.settings, core.lineChecker(), sink, root.path()).Run();
  EXPECT_EQ(findings().size(), 2u);  // the sshd login at 07:00:01 is before the point
  EXPECT_EQ(text(sink.events.back(), "entries"), "3");

  sink.events.clear();
  // A point one day past every entry leaves nothing to read.
  core.settings.lookbackT = std::chrono::system_clock::time_point(std::chrono::microseconds(kT0 + 86400000000ull));
  EventlogScanner(core.settings, core.lineChecker(), sink, root.path()).Run();
  EXPECT_EQ(findings().size(), 0u);
  EXPECT_EQ(text(sink.events.back(), "entries"), "0");
}

TEST_F(EventlogTest, MissingGivenPathIsAnErrorMissingHostFoldersAreNot) {
  TempDir root;
  // An empty root has no journal folders, and the host search must not report that as an error.
  EventlogScanner(core.settings, core.lineChecker(), sink, root.path()).Run();
  for (const log::Event& ev : sink.events) EXPECT_NE(text(ev, "level"), "Error");
  sink.events.clear();
  // A given path that does not exist must produce the first event, at Error level, naming the
  // path.
  core.settings.eventlogTargets = {root / "nothing"};
  EventlogScanner(core.settings, core.lineChecker(), sink, root.path()).Run();
  ASSERT_GE(sink.events.size(), 1u);
  EXPECT_EQ(text(sink.events[0], "level"), "Error");
  EXPECT_EQ(text(sink.events[0], "message"), "Cannot scan systemd journal");
  EXPECT_EQ(text(sink.events[0], "path"), root / "nothing");
}

// ---- the searches over blocks of entries change no finding ----

const char* kLogRule = R"(
rule LogMarker {
  meta:
    score = 80
    description = "Log marker"
  strings:
    $a = "LOG_MARKER"
  condition:
    $a
}
)";

// Entries over several blocks, with every kind of finding among benign
// ones: keyword and file-name IOCs, a YARA log rule, Sigma on sshd lines
// and audit records, lines with bytes above 0x7F and with a line end, and
// a message that names a field the Sigma log sources look at.
std::vector<Entry> mixedEntries() {
  // Each piece is added to some messages. The pieces are keyword IOCs, file-name IOC strings
  // scored 30 and 60, the YARA marker, bytes above 0x7F, and the cron rule's "alpha". The rest are
  // a line end inside a keyword and text that looks like a Sigma field or an audit type.
  const std::vector<std::string> pieces = {"mimikatz", "thirty", "sixty", "LOG_MARKER", "caf\xc3\xa9", "alpha",
                                           "mimi\nkatz", "SYSLOG_IDENTIFIER=sshd", "type=SYSCALL", "nc -e /bin/sh"};
  std::vector<Entry> out;
  // 1300 entries, one second apart, so the file spans several blocks of entries.
  for (uint64_t i = 0; i < 1300; ++i) {
    const uint64_t t = kT0 + i * 1000000;
    // Every 97th entry, offset by 5, is an audit record. Odd i gives insmod, which the auditd rule
    // matches, and even i gives modprobe, which it does not: i = 5 is insmod, i = 102 modprobe.
    if (i % 97 == 5) {
      out.push_back({{"__REALTIME_TIMESTAMP", std::to_string(t)},
                     {"_BOOT_ID", "fedcba9876543210fedcba9876543210"},
                     {"_TRANSPORT", "audit"},
                     {"_AUDIT_TYPE_NAME", "SYSCALL"},
                     {"_AUDIT_ID", std::to_string(i)},
                     {"MESSAGE", std::string("SYSCALL arch=c000003e syscall=313 success=yes exit=0 comm=\"") +
                                     (i % 2 ? "insmod" : "modprobe") + "\" exe=\"/usr/bin/kmod\""}});
      continue;
    }
    // Every 13th entry has the root-login text. It is a Sigma match only when i % 3 is nonzero,
    // which makes the entry an sshd one.
    std::string message = i % 13 == 0 ? "Accepted password for root from 203.0.113.9 port 4711 ssh2"
                                      : "session " + std::to_string(i) + " opened";
    for (size_t k = 0; k < pieces.size(); ++k) {
      // Piece k joins entry i when 7i + 13k is a multiple of 29, so each piece lands in about one
      // entry in 29. Trace: i = 0 gets only k = 0, so the first entry is a cron line with the
      // login text and mimikatz.
      if ((i * 7 + k * 13) % 29 == 0) message += " " + pieces[k];
    }
    out.push_back(SyslogEntry(t, i % 3 ? "sshd" : "cron", std::to_string(100 + i), message));
  }
  return out;
}

TEST_F(EventlogTest, SameFindingsWithAndWithoutPrefilters) {
  TempDir t;
  const std::string file = t / "system.journal";
  ASSERT_TRUE(MakeJournal(mixedEntries(), file));
  // Each run builds its own core, rules and sink, so compiled or cached state from one run cannot
  // shape the other's result.
  auto findings = [&](bool prefilters) {
    ZorvaCore c;
    MemorySink events;
    events.debug = false;
    c.sink = &events;
    c.exit = [](int) {};
    yara::Library lib;
    auto log = yara::Rules::Compile(kLogRule, yara::DefaultExternals());
    EXPECT_TRUE(log.ok());
    if (log.ok()) c.rules.YaraRules_Log.push_back(log.value());
    c.rules.YaraLogLiterals = rulehub::LineLiteralSet(kLogRule);
    for (const auto& [s, score] : std::vector<std::pair<std::string, int32_t>>{{"thirty", 30}, {"sixty", 60}}) {
      rulehub::FileNameIOC ioc;
      ioc.FiocType = "string";
      ioc.FiocString = s;
      ioc.Comment = s;
      ioc.Score = score;
      c.rules.fileNameIOCStrings.push_back(s);
      c.rules.FileNameIOCs.push_back(std::move(ioc));
    }
    c.rules.processPlainIOC("# Evil tools\nmimikatz\nnc -e /bin/sh\n");
    c.rules.compilePlainIOCs();
    c.sigmaEngine = std::make_unique<sigma::Engine>();
    EXPECT_TRUE(c.sigmaEngine->AddLogSources(kSources).ok());
    EXPECT_TRUE(c.sigmaEngine->AddRules(kRules).ok());
    EXPECT_TRUE(c.sigmaEngine->Compile().ok());
    // Prefiltering is switched in both places, the Sigma engine and the scanner settings, so one
    // run has none at all.
    c.sigmaEngine->UsePrefilter(prefilters);
    c.settings.features.insert(Feature::Sigma);
    c.settings.prefilters = prefilters;
    c.settings.eventlogTargets = {file};
    EventlogScanner(c.settings, c.lineChecker(), events).Run();
    std::vector<std::string> out;
    // Events are compared as JSON text. Invalid UTF-8 is replaced, so message bytes that do not
    // form valid UTF-8 cannot make dump throw.
    for (const auto& e : Events(events)) out.push_back(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return std::make_pair(out, events.events);
  };
  const auto [with, withEvents] = findings(true);
  const auto [without, withoutEvents] = findings(false);
  // The same events must come in the same order, compared as whole strings.
  EXPECT_EQ(with, without);

  // Findings of every kind, in every block; each cursor leads journalctl to
  // the entry of the finding.
  std::map<std::string, int> kinds;
  std::vector<log::Event> found;
  for (const log::Event& ev : withEvents) {
    // Only findings carry a cursor, so status events are skipped here.
    if (ev.count("cursor") == 0) continue;
    found.push_back(ev);
    ++kinds[text(ev, "message")];
  }
  EXPECT_GT(kinds["Malicious log entry found"], 20) << ::testing::PrintToString(kinds);
  EXPECT_GT(kinds["Suspicious log entry found"], 5) << ::testing::PrintToString(kinds);
  EXPECT_GT(kinds["Medium Sigma match on log entry"], 20) << ::testing::PrintToString(kinds);
  EXPECT_GT(kinds["High Sigma match on log entry"], 8) << ::testing::PrintToString(kinds);
  ASSERT_GT(found.size(), 3u);
  // Checks three cursors spread across the file: those of the second, the middle and the last
  // finding.
  for (const log::Event* ev : {&found[1], &found[found.size() / 2], &found.back()}) {
    const std::string element = text(*ev, "element");
    const std::string first = RunCommand("journalctl --file '" + file + "' -o short --utc --cursor '" +
                                         text(*ev, "cursor") + "' | head -1");
    // An audit element is in audit-log form, not journalctl's short form, so only the 20
    // characters after its "): " are looked for in the line. Other elements must match
    // journalctl's first 40 characters: the time, host and start of the tag.
    if (element.rfind("type=", 0) == 0) {
      EXPECT_NE(first.find(element.substr(element.find("): ") + 3, 20)), std::string::npos) << first;
    } else {
      EXPECT_EQ(first.substr(0, 40), element.substr(0, 40));
    }
  }
}

}  // namespace
}  // namespace zorva::scanner
