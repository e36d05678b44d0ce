/*
 * Tests for syslog output: parsing host:port:format:protocol targets, creating SyslogServer
 * connections and pools, mapping levels to priorities, and BuildSyslogMessage for each format. The
 * SyslogEndToEnd fixture runs a real rsyslog through a harness with one named input per receiver.
 * It connects servers to those inputs through parseSyslogTarget and NewSyslogServer, sends events
 * directly or through a Logger, and reads back what rsyslog stored with WaitLines. These
 * end-to-end tests cover one format per receiver, RFC length cutting, a byte budget, receivers
 * that go away, and TLS certificate checks driven by SSL_CERT_FILE.
 */
#include "log/syslog.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "../simplesyslog/rsyslog_harness.h"
#include "log/cef.h"
#include "log/logger.h"

namespace zorva::log {
namespace {

using zorva::testing::Rsyslog;
using zorva::testing::TempDir;

TEST(ParseSyslogTarget, Table) {
  // Rows with ok false leave the remaining fields at their defaults, since those fields are never
  // read.
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int64_t port;
    SyslogFormat format;
    bool udp, tls;
  } cases[] = {
      {"siem01", true, "siem01", 514, SyslogFormat::DEFAULT, true, false},
      {"siem01:1514", true, "siem01", 1514, SyslogFormat::DEFAULT, true, false},
      {"siem01:6514:CEF:TCPTLS", true, "siem01", 6514, SyslogFormat::CEF, false, true},
      {"10.0.0.1:514:JSON:TCP", true, "10.0.0.1", 514, SyslogFormat::JSON, false, false},
      {"siem01:514:SYSLOGJSON:UDP", true, "siem01", 514, SyslogFormat::SYSLOGJSON, true, false},
      {"siem01:514:SYSLOGKV", true, "siem01", 514, SyslogFormat::SYSLOGKV, true, false},
      {"siem01:514:DEFAULT", true, "siem01", 514, SyslogFormat::DEFAULT, true, false},
      {"siem01:99999", true, "siem01", 99999, SyslogFormat::DEFAULT, true, false},
      {"siem01:CEF", false},
      {"siem01:514:cef", false},
      {"siem01:514:CEF:tcp", false},
      {"siem01:123456", false},
      {"siem01:514:TCP", false},
      {"siem01:", false},
      {":514", false},
      {"", false},
      {"::1", false},
  };
  // Defaults from the table: no port means 514, no format means DEFAULT, and no protocol means
  // UDP; TCPTLS sets tls and clears udp. Format and protocol names are case-sensitive and a
  // protocol needs a format before it. 99999 parses but a six-digit port does not, and an empty
  // host, an empty port or an IPv6 literal fails.
  for (const auto& c : cases) {
    auto r = parseSyslogTarget(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (!c.ok) {
      // Every failure gives the same message with the input appended.
      EXPECT_EQ(r.error(), "could not parse syslog target: " + c.in);
      continue;
    }
    EXPECT_EQ(r.value().host, c.host) << c.in;
    EXPECT_EQ(r.value().port, c.port) << c.in;
    EXPECT_EQ(r.value().format, c.format) << c.in;
    EXPECT_EQ(r.value().udp, c.udp) << c.in;
    EXPECT_EQ(r.value().tls, c.tls) << c.in;
  }
}

TEST(NewSyslogServer, PortOutOfRangeParsesButDoesNotConnect) {
  auto t = parseSyslogTarget("127.0.0.1:99999");
  ASSERT_TRUE(t.ok());
  auto s = NewSyslogServer(t.value(), false, false, false, "web01");
  // The port range is checked only when connecting, so 99999 passes parsing but NewSyslogServer
  // fails.
  EXPECT_FALSE(s.ok());
}

TEST(NewSyslogServer, StringAndPool) {
  SyslogServerPool pool;
  // An empty pool describes itself as "disabled".
  EXPECT_EQ(PoolString(pool), "disabled");
  int port = zorva::testing::FreePort(true);
  // Both servers target the same port and differ only in format.
  auto a = NewSyslogServer(SyslogTarget{"127.0.0.1", port, SyslogFormat::DEFAULT, true, false}, false, false, false,
                           "web01");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value()->String(), fmt::format("udp://127.0.0.1:{} (format: DEFAULT)", port));
  auto b = NewSyslogServer(SyslogTarget{"127.0.0.1", port, SyslogFormat::SYSLOGKV, true, false}, false, false, false,
                           "web01");
  ASSERT_TRUE(b.ok()) << b.error();
  pool.push_back(std::move(a).value());
  pool.push_back(std::move(b).value());
  // PoolString joins each server's String() with ", " in the order the servers were added.
  EXPECT_EQ(PoolString(pool), fmt::format("udp://127.0.0.1:{0} (format: DEFAULT), udp://127.0.0.1:{0} (format: SYSLOGKV)", port));
}

TEST(SyslogPriority, Table) {
  struct Case {
    Level level;
    int priority;
  } cases[] = {{Level::Debug, 191}, {Level::Info, 190},    {Level::Notice, 189},
               {Level::Alert, 185}, {Level::Warning, 188}, {Level::Error, 187}};
  // Priorities do not follow the enum order: Alert gets the lowest number, and Warning and Error
  // fall between Notice and Alert.
  for (const auto& c : cases) EXPECT_EQ(SyslogPriority(c.level), c.priority) << LevelName(c.level);
}

// Alert event with a score and a file, shared by the message tests and the end-to-end tests.
Event alertEvent() {
  Event ev = MakeEvent(Level::Alert, Module::Filescan, "Malicious file found");
  ev["score"] = int64_t(120);
  ev["file"] = std::string("/tmp/x.elf");
  return ev;
}

TEST(BuildSyslogMessage, Formats) {
  Event ev = alertEvent();
  // DEFAULT is the text body without timestamp or host, ended by a newline. raw stays false, so
  // the syslog header is added in front when the message is sent.
  auto def = BuildSyslogMessage(SyslogFormat::DEFAULT, ev, "web01", "10.1.2.3");
  EXPECT_TRUE(def.send);
  EXPECT_FALSE(def.raw);
  EXPECT_EQ(def.priority, 185);
  EXPECT_EQ(def.text, "ZORVA: Alert: MODULE: Filescan MESSAGE: Malicious file found FILE: /tmp/x.elf SCORE: 120\n");

  auto kv = BuildSyslogMessage(SyslogFormat::SYSLOGKV, ev, "web01", "10.1.2.3");
  EXPECT_EQ(kv.text,
            "ZORVA: Alert: MODULE='Filescan' MESSAGE='Malicious file found' FILE='/tmp/x.elf' SCORE='120'\n");

  auto cef = BuildSyslogMessage(SyslogFormat::CEF, ev, "web01", "10.1.2.3");
  // CEF carries a rule id from getUID on the message and 10 in the severity field for this Alert.
  // It also carries the file as filePath, the score as a labelled custom number, and the whole
  // text body as msg.
  EXPECT_EQ(cef.text, "CEF:0|Qelmarix|MAVO ZORVA|1|" + getUID("Malicious file found") +
                          "|Malicious file found|10|filePath=/tmp/x.elf cn1Label=SCORE cn1=120 "
                          "msg=Malicious file found FILE: /tmp/x.elf SCORE: 120\n");

  auto json = BuildSyslogMessage(SyslogFormat::JSON, ev, "web01", "10.1.2.3");
  EXPECT_TRUE(json.raw);
  // JSON has sorted keys and a live timestamp, which is matched by pattern; raw is true, so no
  // syslog header is added.
  EXPECT_TRUE(RE2::FullMatch(json.text,
                             R"(\{"file":"/tmp/x.elf","hostip":"10.1.2.3","hostname":"web01","level":"Alert",)"
                             R"("message":"Malicious file found","module":"Filescan","scanner":"ZORVA","score":120,)"
                             R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)"))
      << json.text;

  auto sj = BuildSyslogMessage(SyslogFormat::SYSLOGJSON, ev, "web01", "10.1.2.3");
  EXPECT_FALSE(sj.raw);
  // SYSLOGJSON keeps the header and puts the scanner tag in front of the JSON object.
  EXPECT_EQ(sj.text.substr(0, 8), "ZORVA: {");
}

TEST(BuildSyslogMessage, CEFSkipsDebugAndInfo) {
  struct Case {
    Level level;
    bool send;
  } cases[] = {{Level::Debug, false}, {Level::Info, false},   {Level::Notice, true},
               {Level::Alert, true},  {Level::Warning, true}, {Level::Error, true}};
  for (const auto& c : cases) {
    auto m = BuildSyslogMessage(SyslogFormat::CEF, MakeEvent(c.level, Module::Init, "m"), "h", "i");
    // CEF drops Debug and Info events, while DEFAULT sends every level.
    EXPECT_EQ(m.send, c.send) << LevelName(c.level);
    EXPECT_TRUE(BuildSyslogMessage(SyslogFormat::DEFAULT, MakeEvent(c.level, Module::Init, "m"), "h", "i").send);
  }
}

TEST(BuildSyslogMessage, PercentSurvivesAndUTF8IsKept) {
  // Percent signs and %s or %d must arrive literally and valid UTF-8 must stay, while the control
  // byte disappears and the invalid byte becomes the text \xff.
  Event ev = MakeEvent(Level::Info, Module::Init, "100% d\xc3\xbcnn %s %d\x01 \xff");
  for (auto f : {SyslogFormat::DEFAULT, SyslogFormat::JSON, SyslogFormat::SYSLOGJSON, SyslogFormat::SYSLOGKV}) {
    auto m = BuildSyslogMessage(f, ev, "web01", "10.1.2.3");
    EXPECT_NE(m.text.find("100% d\xc3\xbcnn %s %d"), std::string::npos) << SyslogFormatName(f) << ": " << m.text;
    EXPECT_NE(m.text.find("\\xff"), std::string::npos) << SyslogFormatName(f) << ": " << m.text;
    ASSERT_TRUE(m.text.ends_with("\n"));
    // Every byte before the final newline must be 0x20 or above and not 0x7f; bytes above 0x7f are
    // allowed so that UTF-8 survives.
    for (size_t i = 0; i + 1 < m.text.size(); i++) {
      unsigned char ch = static_cast<unsigned char>(m.text[i]);
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << SyslogFormatName(f);
    }
  }
}

TEST(BuildSyslogMessage, ControlCharactersVanishWithoutReplacement) {
  Event ev = MakeEvent(Level::Info, Module::Init, "tab\there\nline");
  for (auto f : {SyslogFormat::DEFAULT, SyslogFormat::SYSLOGKV}) {
    auto m = BuildSyslogMessage(f, ev, "web01", "10.1.2.3");
    // Tab and newline are dropped rather than replaced by spaces, so the words run together.
    EXPECT_NE(m.text.find("tabhereline"), std::string::npos) << m.text;
  }
  // In JSON they are escapes, which are printable.
  auto j = BuildSyslogMessage(SyslogFormat::JSON, ev, "web01", "10.1.2.3");
  EXPECT_NE(j.text.find(R"(tab\there\nline)"), std::string::npos) << j.text;
}

// End to end: the receivers talk to a real rsyslog on 127.0.0.1.
class SyslogEndToEnd : public ::testing::Test {
 protected:
  // Joins the port of the named rsyslog input with the format and protocol suffix, then parses and
  // connects with rfc passed through. Any failure marks the test as failed and returns null.
  std::unique_ptr<SyslogServer> connect(const Rsyslog& rs, const std::string& input, const std::string& suffix,
                                        bool rfc = false) {
    std::string value = "127.0.0.1:" + std::to_string(rs.Port(input)) + suffix;
    auto t = parseSyslogTarget(value);
    EXPECT_TRUE(t.ok()) << t.error();
    if (!t.ok()) return nullptr;
    auto s = NewSyslogServer(t.value(), rfc, false, false, "web01");
    EXPECT_TRUE(s.ok()) << value << ": " << s.error();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  TempDir dir;
};

TEST_F(SyslogEndToEnd, TwoReceiversEachGetTheirOwnFormat) {
  // One rsyslog with four named inputs, one over UDP and three over TCP; WaitLines reads each
  // input by its name.
  Rsyslog rs(dir.path(), {{"plain", Rsyslog::Proto::UDP}, {"kv", Rsyslog::Proto::TCP}, {"cef", Rsyslog::Proto::TCP},
                          {"json", Rsyslog::Proto::TCP}});
  ASSERT_TRUE(rs.Start());
  auto plain = connect(rs, "plain", ":DEFAULT:UDP");
  auto kv = connect(rs, "kv", ":SYSLOGKV:TCP");
  auto cef = connect(rs, "cef", ":CEF:TCP");
  auto json = connect(rs, "json", ":JSON:TCP");
  ASSERT_TRUE(plain && kv && cef && json);
  SyslogServerPool pool;
  pool.push_back(std::move(plain));
  pool.push_back(std::move(kv));
  pool.push_back(std::move(cef));
  pool.push_back(std::move(json));

  // Through the logger, as in a scan.
  LoggerOptions o;
  o.noLog = true;
  o.noCsv = true;
  o.hostname = "web01";
  o.hostip = "10.1.2.3";
  // The pool moves into the logger, which sends each event to every server in that server's own
  // format.
  o.syslog = std::move(pool);
  Logger logger(std::move(o));
  logger.LogN(MakeEvent(Level::Info, Module::Init, "Scan started 100% d\xc3\xbc"));
  logger.LogN(alertEvent());
  logger.Close();

  auto plainLines = rs.WaitLines("plain", 2);
  auto kvLines = rs.WaitLines("kv", 2);
  // The CEF receiver expects a single line because CEF drops the Info event.
  auto cefLines = rs.WaitLines("cef", 1);
  auto jsonLines = rs.WaitLines("json", 2);
  ASSERT_EQ(plainLines.size(), 2u);
  ASSERT_EQ(kvLines.size(), 2u);
  ASSERT_EQ(jsonLines.size(), 2u);

  // Priority is put in front; then timestamp and host/address.
  const std::string header = R"([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d web01/127\.0\.0\.1 )";
  EXPECT_TRUE(RE2::FullMatch(plainLines[0], "<190>" + header + "ZORVA: Info: MODULE: Init MESSAGE: Scan started 100% d\xc3\xbc"))
      << plainLines[0];
  EXPECT_TRUE(RE2::FullMatch(plainLines[1], "<185>" + header +
                                                "ZORVA: Alert: MODULE: Filescan MESSAGE: Malicious file found "
                                                "FILE: /tmp/x.elf SCORE: 120"))
      << plainLines[1];
  EXPECT_TRUE(RE2::FullMatch(kvLines[1], "<185>" + header +
                                             "ZORVA: Alert: MODULE='Filescan' MESSAGE='Malicious file found' "
                                             "FILE='/tmp/x.elf' SCORE='120'"))
      << kvLines[1];
  // Each receiver got only its own format, never the other's.
  for (const auto& l : plainLines) EXPECT_EQ(l.find("MODULE='"), std::string::npos) << l;
  for (const auto& l : kvLines) EXPECT_EQ(l.find("MODULE: "), std::string::npos) << l;

  // CEF: nothing for the Info event.
  ASSERT_EQ(cefLines.size(), 1u);
  EXPECT_NE(cefLines[0].find("CEF:0|Qelmarix|MAVO ZORVA|1|"), std::string::npos) << cefLines[0];
  EXPECT_NE(cefLines[0].find("|Malicious file found|10|filePath=/tmp/x.elf cn1Label=SCORE cn1=120 msg="),
            std::string::npos)
      << cefLines[0];

  // JSON without syslog header; "%" and the UTF-8 character unchanged.
  EXPECT_TRUE(jsonLines[0].starts_with("{")) << jsonLines[0];
  // The JSON line keeps the percent sign and the UTF-8 character unchanged.
  EXPECT_NE(jsonLines[0].find("\"message\":\"Scan started 100% d\xc3\xbc\""), std::string::npos) << jsonLines[0];
  EXPECT_NE(jsonLines[0].find(R"("hostip":"10.1.2.3","hostname":"web01")"), std::string::npos) << jsonLines[0];
}

TEST_F(SyslogEndToEnd, RfcOptionSendsPlainHostAndCuts) {
  Rsyslog rs(dir.path(), {{"rfc", Rsyslog::Proto::TCP}});
  ASSERT_TRUE(rs.Start());
  auto s = connect(rs, "rfc", ":DEFAULT:TCP", /*rfc=*/true);
  ASSERT_TRUE(s);
  // A 2000-character message, far longer than the RFC cut applied here.
  s->Send(MakeEvent(Level::Warning, Module::Filescan, std::string(2000, 'w')), "web01", "10.1.2.3");
  s->Send(MakeEvent(Level::Notice, Module::Filescan, "after the long one"), "web01", "10.1.2.3");
  s->Close();
  auto lines = rs.WaitLines("rfc", 2);
  ASSERT_EQ(lines.size(), 2u);
  std::string body = "ZORVA: Warning: MODULE: Filescan MESSAGE: " + std::string(2000, 'w');
  // RFC mode sends the bare hostname and cuts the body to 1020 characters followed by "...".
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(<188>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d web01 )" + body.substr(0, 1020) +
                                           R"(\.\.\.)"))
      << lines[0].substr(0, 80);
  // The message after the cut one still arrives whole.
  EXPECT_TRUE(lines[1].ends_with(" web01 ZORVA: Notice: MODULE: Filescan MESSAGE: after the long one")) << lines[1];
}

TEST_F(SyslogEndToEnd, ByteBudgetSilencesOneReceiver) {
  Rsyslog rs(dir.path(), {{"small", Rsyslog::Proto::TCP}, {"big", Rsyslog::Proto::TCP}});
  ASSERT_TRUE(rs.Start());
  auto small = connect(rs, "small", ":DEFAULT:TCP");
  auto big = connect(rs, "big", ":DEFAULT:TCP");
  ASSERT_TRUE(small && big);
  // The first message already exceeds 100 bytes, yet it is sent; after it the small receiver gets
  // nothing more, while big gets all three.
  small->SetMaxBytes(100);
  for (int i = 0; i < 3; i++) {
    Event ev = MakeEvent(Level::Notice, Module::Filescan, fmt::format("event {} {}", i, std::string(100, 'n')));
    small->Send(ev, "web01", "10.1.2.3");
    big->Send(ev, "web01", "10.1.2.3");
  }
  small->Close();
  big->Close();
  EXPECT_EQ(rs.WaitLines("big", 3).size(), 3u);
  auto lines = rs.WaitLines("small", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event 0"), std::string::npos);
}

TEST_F(SyslogEndToEnd, ReceiverThatGoesAwayDoesNotStopLaterSends) {
  TempDir otherDir;
  Rsyslog going(dir.path(), {{"tcp", Rsyslog::Proto::TCP}, {"udp", Rsyslog::Proto::UDP}});
  Rsyslog staying(otherDir.path(), {{"stay", Rsyslog::Proto::TCP}});
  ASSERT_TRUE(going.Start());
  ASSERT_TRUE(staying.Start());
  auto tcp = connect(going, "tcp", ":DEFAULT:TCP");
  auto udp = connect(going, "udp", ":DEFAULT:UDP");
  auto stay = connect(staying, "stay", ":SYSLOGKV:TCP");
  ASSERT_TRUE(tcp && udp && stay);
  auto sendAll = [&](const std::string& msg) {
    for (auto* s : {tcp.get(), udp.get(), stay.get()}) s->Send(MakeEvent(Level::Error, Module::Init, msg), "w", "i");
  };
  sendAll("before");
  ASSERT_EQ(going.WaitLines("tcp", 1).size(), 1u);
  ASSERT_EQ(going.WaitLines("udp", 1).size(), 1u);

  // After the receiver stops, 20 rounds of sends to the dead TCP and UDP targets must not keep the
  // staying receiver from getting all 21 lines.
  going.Stop();
  for (int i = 0; i < 20; i++) sendAll(fmt::format("while away {}", i));
  EXPECT_EQ(staying.WaitLines("stay", 21).size(), 21u);

  // The UDP receiver comes back on the same port and is heard again.
  ASSERT_TRUE(going.Start());
  auto before = going.Lines("udp").size();
  // The lambda sends again on each call and reports whether a new UDP line has arrived, so a
  // message lost while rsyslog restarts is simply retried.
  zorva::testing::WaitFor([&] {
    sendAll("back again");
    return going.Lines("udp").size() > before;
  });
  auto lines = going.Lines("udp");
  ASSERT_GT(lines.size(), before);
  EXPECT_NE(lines.back().find("back again"), std::string::npos);
}

TEST_F(SyslogEndToEnd, TlsReceiver) {
  ASSERT_TRUE(zorva::testing::MakeCertificate(dir.file("cert.pem"), dir.file("key.pem"), "localhost",
                                              "DNS:localhost,IP:127.0.0.1"));
  ASSERT_TRUE(zorva::testing::MakeCertificate(dir.file("other.pem"), dir.file("other-key.pem"), "localhost",
                                              "DNS:localhost,IP:127.0.0.1"));
  Rsyslog rs(dir.path(), {{"tls", Rsyslog::Proto::TLS}}, dir.file("cert.pem"), dir.file("key.pem"));
  ASSERT_TRUE(rs.Start());
  // The old SSL_CERT_FILE value is saved and restored afterwards, so later code sees the original
  // environment.
  std::string old = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
  auto target = parseSyslogTarget("localhost:" + std::to_string(rs.Port("tls")) + ":CEF:TCPTLS");
  ASSERT_TRUE(target.ok());

  // With an unrelated certificate as the trust file, verification fails and creation is refused.
  setenv("SSL_CERT_FILE", dir.file("other.pem").c_str(), 1);
  auto refused = NewSyslogServer(target.value(), false, false, false, "web01");
  EXPECT_FALSE(refused.ok());

  setenv("SSL_CERT_FILE", dir.file("cert.pem").c_str(), 1);
  auto s = NewSyslogServer(target.value(), false, false, false, "web01");
  if (old.empty()) unsetenv("SSL_CERT_FILE");
  else setenv("SSL_CERT_FILE", old.c_str(), 1);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value()->String(), fmt::format("tcp://localhost:{} (format: CEF)", rs.Port("tls")));
  // CEF drops this Info event, so exactly one line arrives.
  s.value()->Send(MakeEvent(Level::Info, Module::Init, "not for CEF"), "web01", "10.1.2.3");
  s.value()->Send(alertEvent(), "web01", "10.1.2.3");
  s.value()->Close();
  auto lines = rs.WaitLines("tls", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("|Malicious file found|10|"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace zorva::log
