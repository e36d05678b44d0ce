// The client of one update server: builds the download request for a
// product, sends it through the updater's HTTP client and turns the answer
// into the byte stream of a ZIP archive (a plain ZIP body, or an update pack
// decrypted while it arrives).
//
// Endpoints: a URL whose path ends with "/getcoreupdate.php" is a legacy
// endpoint (the product goes into the query, which is replaced), any other
// URL an API endpoint (the product goes into the path below
// "api/v0/update/").
//
// Every failure of an attempt is reported to the sink with its own message
// and returned as the one error kNoUpdate; the caller tries the next server.
#pragma once

#include <memory>
#include <string>

#include "common/status.h"
#include "common/stream.h"
#include "util/https/secure.h"
#include "util/sink/sink.h"

namespace zorva::util::update {

inline constexpr const char* kNoUpdate = "No update possible with this update server";
inline constexpr std::size_t kMagicSize = 1024;

struct ClientSettings {
  std::string url;        // the server URL
  bool dev = false;       // ask for the development package
  https::ClientSettings http;
};

class Client {
 public:
  // Parses the URL ("invalid URL" when libcurl refuses it) and builds the
  // HTTP client. The sink must outlive the client.
  static Result<Client> NewClient(const ClientSettings& settings, Sink& sink);

  // The request URL for product type `type` (reports the query and URL as
  // super-debug lines; the legacy form also "Downloading scanner '%s'").
  std::string RequestUrl(int type) const;

  // One download attempt. The stream delivers the ZIP archive and closes the
  // HTTP response when destroyed; it must not outlive this client.
  Result<std::unique_ptr<ByteStream>> DownloadLatest(int type) const;

  const std::string& url() const { return url_; }
  bool legacy() const { return legacy_; }

 private:
  Client(std::string url, bool legacy, bool dev, https::Client http, Sink& sink)
      : url_(std::move(url)), legacy_(legacy), dev_(dev), http_(std::move(http)), sink_(&sink) {}
  std::string url_;
  bool legacy_;
  bool dev_;
  https::Client http_;
  Sink* sink_;
};

// The body of a successful answer (status 200), read from its first byte:
// a body starting with "PK\x03\x04" is a plain ZIP archive, one starting
// with "Inva" is the server's refusal (reported, kNoUpdate), anything else
// an update pack that is decrypted while it arrives. The stream returned
// owns `body`. Failures are reported to `sink` and returned as kNoUpdate.
Result<std::unique_ptr<ByteStream>> OpenPackage(std::unique_ptr<ByteStream> body, Sink& sink);

}  // namespace zorva::util::update
