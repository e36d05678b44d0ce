#include "util/https/secure.h"

#include <gtest/gtest.h>

#include "capture_sink.h"

namespace zorva::util::https {
namespace {
using testing::CaptureSink;

TEST(NtlmUser, SplitsDomainAndUserAtOneBackslash) {
  struct Case {
    const char* text;
    const char* domain;
    const char* user;
  } cases[] = {
      {"CORP\\operator", "CORP", "operator"},
      {"operator", "", "operator"},
      {"A\\B\\C", "", "A\\B\\C"},
      {"\\operator", "", "operator"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NtlmUser u = SplitNtlmUser(c.text);
    EXPECT_EQ(u.domain, c.domain);
    EXPECT_EQ(u.user, c.user);
  }
}

// libcurl splits its NTLM user at the first backslash itself: the domain
// always goes first, so a user text with backslashes keeps them.
TEST(NtlmUser, LoginTextKeepsTheWholeUser) {
  EXPECT_EQ(NtlmLogin(SplitNtlmUser("CORP\\operator")), "CORP\\operator");
  EXPECT_EQ(NtlmLogin(SplitNtlmUser("A\\B\\op2")), "\\A\\B\\op2");
  EXPECT_EQ(NtlmLogin(SplitNtlmUser("operator")), "\\operator");
}

TEST(UrlText, PasswordIsMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host/path?q=1", "https://user:[masked]@host/path?q=1"},
      {"https://user:p:w@host:8443/", "https://user:[masked]@host:8443/"},
      {"https://user@host/", "https://user@host/"},
      {"https://host/a@b", "https://host/a@b"},
      {"https://host:443/", "https://host:443/"},
      {"no url", "no url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(MaskUrlPassword(url), shown) << url;
}

TEST(RequestDump, MasksCredentialHeaders) {
  std::string dump =
      "CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"
      "authorization: Bearer token\r\nUser-Agent: x\r\n\r\n";
  std::string masked = MaskAuthHeaders(dump);
  EXPECT_EQ(masked,
            "CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\nProxy-Authorization: [masked]\r\n"
            "authorization: [masked]\r\nUser-Agent: x\r\n\r\n");
  EXPECT_EQ(masked.find("YWxpY2U6c2VjcmV0"), std::string::npos);
}

TEST(ClientSetup, ProxyMessagesAndCertificatePool) {
  struct Case {
    const char* proxy;
    const char* user;
    const char* pass;
    const char* wantProxy;
    const char* wantLine;
    LogLevel level;
  } cases[] = {
      {"127.0.0.1:3128", "", "", "http://127.0.0.1:3128", "Proxy address is no parsable URL. Assuming that scheme is http.",
       LogLevel::Warning},
      {"http://proxy:8080", "u", "p", "http://proxy:8080", "Setting proxy user and pass", LogLevel::Debug},
      {"http://proxy:8080", "u", "", "http://proxy:8080", "Setting proxy user with no password", LogLevel::Debug},
      {"http://proxy:8080", "", "", "http://proxy:8080", "Using proxy without user and pass", LogLevel::Debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    CaptureSink sink;
    ClientSettings s;
    s.proxy = c.proxy;
    s.proxyUser = c.user;
    s.proxyPass = c.pass;
    Client client = Client::NewClient(s, sink);
    EXPECT_EQ(client.proxyUrl(), c.wantProxy);
    EXPECT_TRUE(sink.Has(c.level, c.wantLine)) << sink.All();
    EXPECT_EQ(sink.All().find("secret"), std::string::npos);
  }
  CaptureSink sink;
  ClientSettings ntlm;
  ntlm.ntlm = true;
  ntlm.proxy = "https://proxy:8080";
  EXPECT_EQ(Client::NewClient(ntlm, sink).proxyUrl(), "http://proxy:8080");
  ClientSettings noCerts;
  noCerts.rootCAs = {"not a certificate"};
  (void)Client::NewClient(noCerts, sink);
  EXPECT_TRUE(sink.Has(LogLevel::Error, "could not append server cert to certificate pool"));
}

}  // namespace
}  // namespace zorva::util::https
