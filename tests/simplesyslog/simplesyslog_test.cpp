#include "simplesyslog/simplesyslog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "rsyslog_harness.h"
#include "support/loopback.h"

namespace zorva::simplesyslog {
namespace {

using namespace std::chrono_literals;
using zorva::testing::Rsyslog;
using zorva::testing::TempDir;

// Records what the client writes.
class FakeConnection : public Connection {
 public:
  // sink receives one entry per Write. stream sets what Stream reports.
  explicit FakeConnection(std::vector<std::string>* sink, bool stream = false) : sink_(sink), stream_(stream) {}
  // Reports every byte as written, so a Client's byte counts equal the sizes of the recorded
  // strings.
  int64_t Write(std::string_view data, Status& err) override {
    sink_->emplace_back(data);
    err = Status::Ok();
    return static_cast<int64_t>(data.size());
  }
  // The Client takes this as its IP at construction, as SendWritesHeaderAndText checks.
  std::string LocalAddress() const override { return "10.1.2.3"; }
  bool Stream() const override { return stream_; }
  void Close() override {}

 private:
  std::vector<std::string>* sink_;
  bool stream_;
};

class UTCZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the TZ change take effect. The expected clock times in the Header test are then
    // the UTC times built with timegm, whatever the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Ports must be digits in 1..65535. An IPv6 host must be in brackets and followed directly by ":",
// so bare "::1:514" and "[::1]514" are refused. Brackets are removed from the returned host.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"siem01:514", true, "siem01", 514},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"[::1]:6514", true, "::1", 6514},
      {"siem01:99999", false, "", 0},
      {"siem01:0", false, "", 0},
      {"siem01", false, "", 0},
      {"siem01:", false, "", 0},
      {"siem01:51x", false, "", 0},
      {"::1:514", false, "", 0},
      {"[::1]514", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok() && c.ok) {
      EXPECT_EQ(r.value().host, c.host) << c.in;
      EXPECT_EQ(r.value().port, c.port) << c.in;
    }
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("siem01", 514), "siem01:514");
  EXPECT_EQ(JoinHostPort("::1", 1400), "[::1]:1400");
}

TEST_F(UTCZone, HeaderPadsSingleDigitDay) {
  std::tm tm{};
  tm.tm_year = 2018 - 1900;
  // tm_mon counts from 0, so 8 is September. A one-digit day is padded with a blank to two
  // columns, which gives "Sep  8".
  tm.tm_mon = 8;
  tm.tm_mday = 8;
  tm.tm_hour = 9;
  tm.tm_min = 15;
  tm.tm_sec = 2;
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The header is "<priority>", then "Mon dd hh:mm:ss", a blank, and the host tag as given.
  EXPECT_EQ(Header(185, t, "web01/10.1.2.3"), "<185>Sep  8 09:15:02 web01/10.1.2.3");
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  t = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_EQ(Header(190, t, "web01"), "<190>Dec 15 09:15:02 web01");
}

TEST(Truncate, Table) {
  struct Case {
    size_t len;
    bool rfc3164, rfc5424, keepNewline, newline;
    size_t want;
    bool dots;
    bool wantNewline;
  } cases[] = {
      {1024, true, false, false, false, 1024, false, false},
      {1025, true, false, false, false, 1023, true, false},
      {5000, true, false, false, false, 1023, true, false},
      {1025, false, false, false, false, 1025, false, false},
      {2048, false, true, false, false, 2048, false, false},
      {2049, false, true, false, false, 2047, true, false},
      {5000, true, true, false, false, 1023, true, false},
      // A cut message loses its line feed unless it frames stream messages.
      {1500, true, false, false, true, 1023, true, false},
      {1500, true, false, true, true, 1024, true, true},
      {100, true, true, true, true, 100, false, true},
  };
  for (const auto& c : cases) {
    // The input has len bytes, and when newline is set its last byte is '\n'. With RFC 3164 the
    // limit is 1024, so 1025 bytes become 1020 plus "..." for 1023. With RFC 5424 the limit is
    // 2048, giving 2047. With both flags the 1024 limit applies. With neither flag the text is
    // untouched. With keepNewline, 1500 bytes become 1020 + "..." + "\n", which is 1024.
    std::string text(c.len - (c.newline ? 1 : 0), 'a');
    if (c.newline) text += '\n';
    std::string got = Truncate(text, c.rfc3164, c.rfc5424, c.keepNewline);
    EXPECT_EQ(got.size(), c.want) << c.len;
    std::string body = c.wantNewline ? got.substr(0, got.size() - 1) : got;
    // The "..." check leaves out an expected trailing line feed, so it looks at the text itself.
    EXPECT_EQ(body.size() >= 3 && body.substr(body.size() - 3) == "...", c.dots) << c.len;
    EXPECT_EQ(!got.empty() && got.back() == '\n', c.wantNewline) << c.len;
  }
}

TEST(Client, UnknownConnectionType) {
  auto c = Client::NewClient("sctp", "127.0.0.1:514");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "unknown connection type 'sctp'");
}

TEST(Client, ConnectErrors) {
  for (const char* type : {"udp", "tcp", "tls"}) {
    EXPECT_FALSE(Client::NewClient(type, "127.0.0.1:99999").ok()) << type;
  }
  int closed = zorva::testing::FreePort(false);
  auto c = Client::NewClient("tcp", "127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("refused"), std::string::npos) << c.error();
}

TEST(Client, SendWritesHeaderAndText) {
  std::vector<std::string> sent;
  // The constructor fills IP from the connection's local address and Hostname with a non-empty
  // default.
  Client c(std::make_unique<FakeConnection>(&sent));
  EXPECT_EQ(c.IP, "10.1.2.3");
  EXPECT_FALSE(c.Hostname.empty());
  c.Hostname = "web01";
  // Send writes "<pri>", a timestamp, then "host/IP" and the text. A "%" in the text is copied as
  // is.
  ASSERT_TRUE(c.Send("ZORVA: hello 100%\n", 185).ok());
  // HostnameOnly leaves out "/IP" in later headers.
  c.HostnameOnly = true;
  ASSERT_TRUE(c.Send("x\n", 190).ok());
  // SendRaw writes the text with no header.
  ASSERT_TRUE(c.SendRaw("{\"a\":1}\n").ok());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].starts_with("<185>")) << sent[0];
  EXPECT_TRUE(sent[0].ends_with(" web01/10.1.2.3 ZORVA: hello 100%\n")) << sent[0];
  EXPECT_TRUE(sent[1].starts_with("<190>")) << sent[1];
  EXPECT_TRUE(sent[1].ends_with(" web01 x\n")) << sent[1];
  EXPECT_EQ(sent[2], "{\"a\":1}\n");
  // Header bytes count toward BytesSent as well.
  EXPECT_EQ(c.BytesSent(), static_cast<int64_t>(sent[0].size() + sent[1].size() + sent[2].size()));
}

TEST(Client, TruncatesPerFlags) {
  std::vector<std::string> sent;
  Client c(std::make_unique<FakeConnection>(&sent));
  c.Hostname = "web01";
  c.HostnameOnly = true;
  c.Rfc3164 = true;
  c.Rfc5424 = true;
  std::string text(3000, 'x');
  ASSERT_TRUE(c.Send(text, 185).ok());
  ASSERT_TRUE(c.SendRaw(text).ok());
  ASSERT_EQ(sent.size(), 2u);
  // The cut applies to the text alone: after the header, the 3000 x's become 1020 plus "...".
  // SendRaw is cut the same way.
  EXPECT_TRUE(sent[0].ends_with(" web01 " + std::string(1020, 'x') + "...")) << sent[0].size();
  EXPECT_EQ(sent[1], std::string(1020, 'x') + "...");
}

TEST(Client, ByteBudget) {
  std::vector<std::string> sent;
  Client c(std::make_unique<FakeConnection>(&sent));
  c.SetMaxBytes(100);
  // The budget is checked against bytes already sent. At 0 of 100 a 150-byte write still goes out;
  // at 150 any further Send or SendRaw is refused.
  ASSERT_TRUE(c.SendRaw(std::string(150, 'a')).ok());
  Status second = c.SendRaw(std::string(150, 'b'));
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "too many bytes sent");
  EXPECT_EQ(c.Send("c", 185).message(), "too many bytes sent");
  EXPECT_EQ(sent.size(), 1u);
  // Refused writes reach the connection and the counter not at all.
  EXPECT_EQ(c.BytesSent(), 150);
}

TEST(Client, BudgetReachedExactlyStillSends) {
  std::vector<std::string> sent;
  Client c(std::make_unique<FakeConnection>(&sent));
  c.SetMaxBytes(100);
  ASSERT_TRUE(c.SendRaw(std::string(100, 'a')).ok());
  // Only a total strictly above the budget blocks. 100 of 100 lets the next byte out, and 101 then
  // blocks "c".
  ASSERT_TRUE(c.SendRaw(std::string(1, 'b')).ok());  // 100 is not over 100
  EXPECT_FALSE(c.SendRaw("c").ok());
}

// With no SetMaxBytes call there is no limit: 50000 bytes go out.
TEST(Client, ZeroBudgetIsUnlimited) {
  std::vector<std::string> sent;
  Client c(std::make_unique<FakeConnection>(&sent));
  for (int i = 0; i < 50; i++) ASSERT_TRUE(c.SendRaw(std::string(1000, 'a')).ok());
  EXPECT_EQ(sent.size(), 50u);
}

// After Close, sends fail without writing anything.
TEST(Client, SendAfterCloseFails) {
  std::vector<std::string> sent;
  Client c(std::make_unique<FakeConnection>(&sent));
  c.Close();
  EXPECT_FALSE(c.SendRaw("x").ok());
  EXPECT_TRUE(sent.empty());
}

// A UDP socket bound to 127.0.0.1 standing in for a receiver.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A 5 s receive timeout makes Receive return an empty string instead of blocking a test for
    // ever.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UdpReceiver() { ::close(fd_); }
  int port() const { return port_; }
  std::string Receive() {
    // 65536 bytes hold any UDP datagram, so each Receive returns exactly one whole message.
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  int port_;
};

TEST(Client, UdpOneDatagramPerMessage) {
  UdpReceiver rx;
  auto c = Client::NewClient("udp", "127.0.0.1:" + std::to_string(rx.port()));
  ASSERT_TRUE(c.ok()) << c.error();
  // Over a real socket, IP comes from the local address of the connected socket, here 127.0.0.1.
  EXPECT_EQ(c.value()->IP, "127.0.0.1");
  c.value()->Hostname = "web01";
  ASSERT_TRUE(c.value()->Send("first\n", 187).ok());
  ASSERT_TRUE(c.value()->SendRaw("second\n").ok());
  // Send and SendRaw each produce one datagram, received in order.
  std::string a = rx.Receive(), b = rx.Receive();
  EXPECT_TRUE(a.starts_with("<187>")) << a;
  EXPECT_TRUE(a.ends_with(" web01/127.0.0.1 first\n")) << a;
  EXPECT_EQ(b, "second\n");
}

// A TCP listener on 127.0.0.1 that accepts one connection and leaves it to
// the test.
class TcpListener {
 public:
  // ListenOnLoopback returns the listening socket and sets port_, which tests connect to.
  TcpListener() { fd_ = zorva::testing::ListenOnLoopback(4, port_, 4096); }
  ~TcpListener() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Takes the client's pending connection so the test can close it, or leave it unread.
  void Accept() { conn_ = ::accept(fd_, nullptr, nullptr); }
  void CloseConnection() {
    ::close(conn_);
    conn_ = -1;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

TEST(Client, TcpPeerGoneReturnsErrorsWithoutSignal) {
  TcpListener l;
  auto c = Client::NewClient("tcp", "127.0.0.1:" + std::to_string(l.port()));
  ASSERT_TRUE(c.ok()) << c.error();
  l.Accept();
  // Closing the accepted end means the client's later writes meet a reset peer.
  l.CloseConnection();
  // The first write may still be accepted by the kernel; the reset makes a
  // later one fail. None of them may raise SIGPIPE or hang.
  bool failed = false;
  // Up to 50 writes, 10 ms apart, give the reset time to arrive.
  for (int i = 0; i < 50 && !failed; i++) {
    failed = !c.value()->SendRaw(std::string(1000, 'x') + "\n").ok();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed);
  // Once a write has failed, later writes fail as well.
  EXPECT_FALSE(c.value()->SendRaw("later\n").ok());
}

TEST(Client, TcpReceiverThatStopsReadingTimesOut) {
  TcpListener l;
  auto c = Client::NewClient("tcp", "127.0.0.1:" + std::to_string(l.port()));
  ASSERT_TRUE(c.ok()) << c.error();
  // With the peer accepted but never reading, 64 KiB writes fill the socket buffers until a write
  // can no longer finish. At most 2000 chunks, about 125 MiB, are tried before the test gives up.
  l.Accept();  // and never read
  Status st;
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 2000 && st.ok(); i++) st = c.value()->SendRaw(chunk);
  ASSERT_FALSE(st.ok());
  // The failure must come from the client's write time limit, so its message names a timeout.
  EXPECT_NE(st.message().find("timeout"), std::string::npos) << st.message();
}

// TLS against a real rsyslog listening with a throw-away certificate.
class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // cert.pem is the certificate rsyslogd serves. other.pem names the same host and IP but has
    // its own key, so trusting only other.pem must make verification of the server fail.
    ASSERT_TRUE(zorva::testing::MakeCertificate(dir.file("cert.pem"), dir.file("key.pem"), "localhost",
                                                "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(zorva::testing::MakeCertificate(dir.file("other.pem"), dir.file("other-key.pem"), "localhost",
                                                "DNS:localhost,IP:127.0.0.1"));
    server = std::make_unique<Rsyslog>(dir.path(), std::vector<Rsyslog::Input>{{"tls", Rsyslog::Proto::TLS}},
                                       dir.file("cert.pem"), dir.file("key.pem"));
    ASSERT_TRUE(server->Start());
    // setenv changes the whole process, so the old SSL_CERT_FILE is saved here and restored in
    // TearDown for later tests.
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old != nullptr) oldCertFile = old;
  }
  void TearDown() override {
    if (oldCertFile.empty()) unsetenv("SSL_CERT_FILE");
    else setenv("SSL_CERT_FILE", oldCertFile.c_str(), 1);
    // Resetting the server stops rsyslogd before the temporary directory goes away.
    server.reset();
  }
  std::string address(const std::string& host) const { return host + ":" + std::to_string(server->Port("tls")); }

  TempDir dir;
  std::unique_ptr<Rsyslog> server;
  std::string oldCertFile;
};

TEST_F(TlsClient, TrustedReceiverGetsMessages) {
  setenv("SSL_CERT_FILE", dir.file("cert.pem").c_str(), 1);
  // Connecting by DNS name and then by IP checks both subjectAltName entries. Each client is
  // closed before the next connects, so the lines arrive in send order.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto c = Client::NewClient("tls", address(host));
    ASSERT_TRUE(c.ok()) << host << ": " << c.error();
    c.value()->Hostname = "web01";
    c.value()->HostnameOnly = true;
    ASSERT_TRUE(c.value()->Send(std::string("over tls via ") + host + "\n", 190).ok());
    c.value()->Close();
  }
  // The lines hold the raw messages; each should end with the HostnameOnly header's host and the
  // text.
  auto lines = server->WaitLines("tls", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" web01 over tls via localhost")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" web01 over tls via 127.0.0.1")) << lines[1];
}

TEST_F(TlsClient, UntrustedCertificateRefused) {
  // Only the other certificate is trusted, so the handshake with the server fails in certificate
  // verification.
  setenv("SSL_CERT_FILE", dir.file("other.pem").c_str(), 1);
  auto c = Client::NewClient("tls", address("localhost"));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("certificate verify failed"), std::string::npos) << c.error();
}

TEST_F(TlsClient, HostNameMismatchRefused) {
  // Trusted chain, but the certificate does not name this host.
  ASSERT_TRUE(zorva::testing::MakeCertificate(dir.file("named.pem"), dir.file("named-key.pem"), "siem.example",
                                              "DNS:siem.example"));
  TempDir other;
  Rsyslog named(other.path(), {{"named", Rsyslog::Proto::TLS}}, dir.file("named.pem"), dir.file("named-key.pem"));
  ASSERT_TRUE(named.Start());
  setenv("SSL_CERT_FILE", dir.file("named.pem").c_str(), 1);
  auto c = Client::NewClient("tls", "127.0.0.1:" + std::to_string(named.Port("named")));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("certificate verify failed"), std::string::npos) << c.error();
}

}  // namespace
}  // namespace zorva::simplesyslog
