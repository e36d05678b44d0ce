/*
 * Downloads the newest package of a scanner product from the update server and turns the answer's
 * body into a byte stream for the installer. Client::NewClient picks the legacy query form when
 * the URL path ends in /getcoreupdate.php, otherwise the api/v0/update/<product> path. RequestUrl
 * builds the address, DownloadLatest fetches it and hands a 200 body to OpenPackage. OpenPackage
 * reads the first bytes to tell a zip from an encrypted pack or a server message, then returns
 * those bytes joined with the rest of the body, for a pack through an updatepack reader. Every
 * failure is told to the sink and returned as the kNoUpdate error.
 */
#include "util/update/update.h"

#include <curl/curl.h>

#include <array>
#include <cstring>

#include "common/curl_ptr.h"
#include "common/text.h"
#include "updatepack/reader.h"
#include "util/product/product.h"

namespace zorva::util::update {
namespace {

// Two lowercase digits per byte, high nibble first; byte 0x4b gives "4b".
std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The first block of the body followed by the rest of it, read straight
// from the response. Owns the response and, for a pack, its reader.
class PackageStream : public ByteStream {
 public:
  // `head` holds the first `headLen` bytes already taken from `response`; `headEof` says the body
  // ended within them.
  PackageStream(std::unique_ptr<ByteStream> response, std::array<std::uint8_t, kMagicSize> head,
                std::size_t headLen, bool headEof)
      : response_(std::move(response)), head_(head), headLen_(headLen), headEof_(headEof) {}

  ReadOutcome Read(std::span<std::uint8_t> buf) override {
    // The buffered head is served first, over several calls when `buf` is smaller than what is
    // left of it.
    if (headPos_ < headLen_) {
      ReadOutcome r;
      r.n = std::min(buf.size(), headLen_ - headPos_);
      std::memcpy(buf.data(), head_.data() + headPos_, r.n);
      headPos_ += r.n;
      // End is reported with the last head bytes only when the body ended there; otherwise the
      // next call reads the response.
      r.eof = headPos_ == headLen_ && headEof_;
      return r;
    }
    // Once the head carried the end, the response is not read again.
    if (headEof_) return ReadOutcome{0, true, Status::Ok()};
    return response_->Read(buf);
  }

 private:
  std::unique_ptr<ByteStream> response_;
  std::array<std::uint8_t, kMagicSize> head_;
  std::size_t headLen_;
  bool headEof_;
  std::size_t headPos_ = 0;
};

class DecryptedStream : public ByteStream {
 public:
  DecryptedStream(std::unique_ptr<ByteStream> raw, std::unique_ptr<updatepack::Reader> reader)
      : raw_(std::move(raw)), reader_(std::move(reader)) {}
  // Reading is left wholly to the reader, which pulls its input from `raw_`.
  ReadOutcome Read(std::span<std::uint8_t> buf) override { return reader_->Read(buf); }

 private:
  std::unique_ptr<ByteStream> raw_;  // declared first: outlives the reader
  std::unique_ptr<updatepack::Reader> reader_;
};

// Reads a whole (error) body, up to 1 MiB, for the debug lines.
struct ErrorBody {
  std::string text;
  Status error;
};

ErrorBody readErrorBody(https::Response& response) {
  ErrorBody body;
  std::array<std::uint8_t, 4096> buf{};
  // The limit is checked before each read, so the text may pass 1 MiB by less than one 4096-byte
  // buffer.
  while (body.text.size() < 1024 * 1024) {
    ReadOutcome r = response.Read(buf);
    body.text.append(reinterpret_cast<const char*>(buf.data()), r.n);
    // Only the last read's error is kept.
    body.error = r.error;
    if (r.done()) break;
  }
  return body;
}

std::string flatten(std::string text) {
  // Each line end becomes three spaces so a dump stays on one log line: "a\nb" gives "a   b".
  for (std::size_t p; (p = text.find('\n')) != std::string::npos;) text.replace(p, 1, "   ");
  return text;
}

}  // namespace

Result<Client> Client::NewClient(const ClientSettings& settings, Sink& sink) {
  curl::UrlPtr u(curl_url());
  // A handle that cannot be made and a URL curl rejects both give "invalid URL".
  if (!u || curl_url_set(u.get(), CURLUPART_URL, settings.url.c_str(), 0) != CURLUE_OK) {
    return Status::Error("invalid URL");
  }
  bool legacy = text::HasSuffix(curl::UrlPart(u.get(), CURLUPART_PATH), "/getcoreupdate.php");
  return Client(settings.url, legacy, settings.dev, https::Client::NewClient(settings.http, sink), sink);
}

std::string Client::RequestUrl(int type) const {
  curl::UrlPtr u(curl_url());
  curl_url_set(u.get(), CURLUPART_URL, url_.c_str(), 0);
  std::string name = product::String(type);
  if (legacy_) {
    sink_->Infof("Downloading scanner '{}'", name);
    // Keys in alphabetical order, as a form encoder writes them.
    std::string query = std::string(dev_ ? "dev=1&" : "") + "full=1&product=" + name;
    curl_url_set(u.get(), CURLUPART_QUERY, query.c_str(), 0);
    sink_->SuperDebugf("Query: {}", query);
  } else {
    std::string path = curl::UrlPart(u.get(), CURLUPART_PATH);
    if (path.empty()) path.push_back('/');
    path += "api/v0/update/";
    path += name;
    curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0);
  }
  std::string out = curl::UrlPart(u.get(), CURLUPART_URL);
  sink_->SuperDebugf("URL: {}", https::MaskUrlPassword(out));
  return out;
}

Result<std::unique_ptr<ByteStream>> Client::DownloadLatest(int type) const {
  Sink& sink = *sink_;
  // Every failure returns this same status; the details go only to the sink.
  const Status fail = Status::Error(kNoUpdate);
  Result<std::unique_ptr<https::Response>> got = http_.Get(RequestUrl(type));
  if (!got.ok()) {
    sink.Errorf("coud not do download: {}", got.error());
    return fail;
  }
  std::unique_ptr<https::Response> response = std::move(got).value();
  // Any status other than 200 is a failure, other 2xx codes included.
  if (response->status() != 200) {
    // The dump of an error answer shows its body; a package body is
    // streamed to the installer and never dumped.
    ErrorBody body = readErrorBody(*response);
    sink.SuperDebugf("HTTP Response: {}", flatten(response->headerText() + "\n" + body.text));
    sink.Errorf("could not download: error code ({})", response->status());
    if (body.error.ok()) {
      sink.Debugf("response from server: {}", body.text);
    } else {
      sink.Debugf("could not read response from server: {}", body.error.message());
    }
    return fail;
  }
  sink.SuperDebugf("HTTP Response: {}", flatten(response->headerText()));
  return OpenPackage(std::move(response), sink);
}

// Reads the start of the body for the type test. A network read may deliver
// only a few bytes; the type is decided on at least the four magic bytes, so
// reads go on until they have arrived or the body ends.
static ReadOutcome readHead(ByteStream& body, std::array<std::uint8_t, kMagicSize>& head) {
  // Four bytes are enough for both magic comparisons, so reading stops there even when the buffer
  // holds more.
  constexpr std::size_t kTypeBytes = 4;
  ReadOutcome total;
  while (true) {
    ReadOutcome r = body.Read(std::span<std::uint8_t>(head.data() + total.n, head.size() - total.n));
    total.n += r.n;
    total.eof = r.eof;
    total.error = r.error;
    // Reads of 1 and then 2 bytes go on; a third read that brings the total to 4 or more ends the
    // loop, as do end, an error or a full buffer.
    if (r.eof || !r.error.ok() || total.n >= kTypeBytes || total.n == head.size()) return total;
  }
}

Result<std::unique_ptr<ByteStream>> OpenPackage(std::unique_ptr<ByteStream> body, Sink& sink) {
  const Status fail = Status::Error(kNoUpdate);
  std::array<std::uint8_t, kMagicSize> head{};
  ReadOutcome first = readHead(*body, head);
  // An empty body is reported before any read error is looked at.
  if (first.n == 0 && first.eof) {
    sink.Errorf("could not read response body: 0 bytes received");
    return fail;
  }
  if (!first.error.ok()) {
    sink.Errorf("could not read response body: {}", first.error.message());
    return fail;
  }
  sink.SuperDebugf("magic header (hex): {}", hex(head.data(), first.n));
  // The magic is compared only when four bytes arrived; a shorter head is treated as an encrypted
  // pack.
  const bool isZip = first.n > 3 && std::memcmp(head.data(), "PK\x03\x04", 4) == 0;
  // A body starting with "Inva" is logged as the server's message, its first bytes only, and
  // fails.
  if (first.n > 3 && std::memcmp(head.data(), "Inva", 4) == 0) {
    sink.Errorf("response from server: {}", std::string(reinterpret_cast<const char*>(head.data()), first.n));
    return fail;
  }
  // The head bytes are replayed first, so the zip or pack reader sees the body from its start.
  auto package = std::make_unique<PackageStream>(std::move(body), head, first.n, first.eof);
  if (isZip) {
    sink.Infof("downloaded package as zip");
    return std::unique_ptr<ByteStream>(std::move(package));
  }
  sink.Infof("downloaded encrypted package");
  // The reader reads through `package` by reference; moving the pointer into DecryptedStream keeps
  // the object at the same address.
  Result<std::unique_ptr<updatepack::Reader>> reader = updatepack::Reader::NewReader(*package);
  if (!reader.ok()) {
    sink.Errorf("could not initialize updatepack reader: {}", reader.error());
    return fail;
  }
  return std::unique_ptr<ByteStream>(std::make_unique<DecryptedStream>(std::move(package), std::move(reader).value()));
}

}  // namespace zorva::util::update
