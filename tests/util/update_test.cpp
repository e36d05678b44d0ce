#include "util/update/update.h"

#include <gtest/gtest.h>

#include "capture_sink.h"

namespace zorva::util::update {
namespace {
using testing::CaptureSink;

TEST(UpdateRequest, LegacyQueryReplacedAndApiPath) {
  struct Case {
    const char* url;
    bool dev;
    int type;
    const char* want;
    bool legacy;
  } cases[] = {
      {"https://h/getcoreupdate.php?x=1", false, 2, "https://h/getcoreupdate.php?full=1&product=zorva-core-linux", true},
      {"https://h/update/getcoreupdate.php", true, 1, "https://h/update/getcoreupdate.php?dev=1&full=1&product=zorva-core-win",
       true},
      {"https://h/", false, 2, "https://h/api/v0/update/zorva-core-linux", false},
      {"https://h", false, 3, "https://h/api/v0/update/zorva-core-osx", false},
      {"https://h:8443/mirror/", false, 2, "https://h:8443/mirror/api/v0/update/zorva-core-linux", false},
      {"https://h/getcoreupdate.php.bak", false, 0, "https://h/getcoreupdate.php.bakapi/v0/update/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CaptureSink sink;
    ClientSettings s;
    s.url = c.url;
    s.dev = c.dev;
    Result<Client> client = Client::NewClient(s, sink);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client.value().legacy(), c.legacy);
    EXPECT_EQ(client.value().RequestUrl(c.type), c.want);
    EXPECT_TRUE(sink.Has(LogLevel::SuperDebug, std::string("URL: ") + c.want));
  }
}

TEST(UpdateRequest, UnreachableServerFailsTheAttempt) {
  CaptureSink sink;
  ClientSettings s;
  s.url = "https://127.0.0.1:1/getcoreupdate.php";
  Result<Client> client = Client::NewClient(s, sink);
  ASSERT_TRUE(client.ok());
  auto got = client.value().DownloadLatest(2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kNoUpdate);
  EXPECT_NE(sink.All().find("coud not do download: "), std::string::npos) << sink.All();
  EXPECT_TRUE(sink.Has(LogLevel::Info, "Downloading scanner 'zorva-core-linux'"));
}

}  // namespace
}  // namespace zorva::util::update
