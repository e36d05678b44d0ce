/*
 * Tests the update client: how a ClientSettings URL becomes the request URL, how a failed download
 * is reported, and how OpenPackage sorts a response body by its first bytes. Log output goes to a
 * CaptureSink, which the tests search for expected lines. Bodies are fed through ChunkStream, so
 * the reader sees them in reads of a chosen size.
 */
#include "util/update/update.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture_sink.h"
#include "support/chunk_stream.h"

namespace zorva::util::update {
namespace {

using zorva::testing::ChunkStream;
using testing::CaptureSink;

// A path ending in getcoreupdate.php marks a legacy server, and its query is replaced by dev=1
// when requested, full=1 and the product name. Other URLs get api/v0/update/ and the product
// appended, with a slash inserted when the base lacks one. Types 1, 2 and 3 select the win, linux
// and osx products.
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

// Nothing listens on port 1 of the loopback address, so the connection fails. The caller sees only
// kNoUpdate, and the cause goes to the log after the Info line naming the product.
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

// The 7-byte buffer forces many short reads. The bytes of each read are kept before done is
// checked, so the last read's data is not lost. The guard turns a stream that never ends into a
// test failure instead of a hang.
std::string drain(ByteStream& s) {
  std::string out;
  std::array<std::uint8_t, 7> buf{};
  for (int guard = 0; guard < 100000; ++guard) {
    ReadOutcome r = s.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.done()) return out;
  }
  ADD_FAILURE() << "stream never ended";
  return out;
}

TEST(UpdateBody, TypeOfTheFirstBytesDecides) {
  // PK\x03\x04 is the zip local file header signature, padded so the body spans many chunks.
  const std::string zip = std::string("PK\x03\x04") + std::string(2000, 'z');
  struct Case {
    std::string body;
    std::size_t chunk;
    bool ok;
    const char* line;  // a line the sink must have received
  } cases[] = {
      {zip, 4096, true, "downloaded package as zip"},
      {zip, 100, true, "downloaded package as zip"},
      // The network may deliver the magic bytes over several reads.
      {zip, 1, true, "downloaded package as zip"},
      {"Invalid product", 2, false, "response from server: Inva"},
      {"Invalid product", 4096, false, "response from server: Invalid product"},
      {"", 4096, false, "could not read response body: 0 bytes received"},
      {"not a pack", 4096, false, "could not initialize updatepack reader: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    CaptureSink sink;
    auto got = OpenPackage(std::make_unique<ChunkStream>(c.body, c.chunk), sink);
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_NE(sink.All().find(c.line), std::string::npos) << sink.All();
    if (got.ok()) {
      // A zip body comes back whole, including the leading bytes that were inspected to recognise
      // it.
      EXPECT_EQ(drain(*got.value()), c.body);
    } else {
      EXPECT_EQ(got.error(), kNoUpdate);
    }
  }
}

}  // namespace
}  // namespace zorva::util::update
