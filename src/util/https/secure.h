// The updater's HTTP client: HTTPS (and HTTP) GET requests on libcurl with
// the update download's TLS, time-out and proxy settings, and a response
// whose body is read as a stream while it arrives.
//
// Settings (defaults below): connect time-out 30 s, TCP keep-alive 30 s, TLS
// handshake time-out 10 s (counted from the start of the handshake, also
// behind a proxy), an overall time-out when `overallTimeout` is set, and a
// transfer that moves no byte for `stallTimeout` ends with an error (a
// server that stalls after its headers would otherwise hang the upgrade for
// ever). Redirects are followed, but never from https to plain http. Certificates are
// always verified unless `insecure`; the trusted roots are the system's,
// or only the certificates of `rootCAs` when that list is not empty. Proxy
// settings of the environment are never used.
//
// Secrets: the proxy password goes to libcurl only; the request dump of the
// super-debug lines shows Authorization and Proxy-Authorization as masked,
// and URLs are shown with their password masked (`MaskUrlPassword`).
//
// Ownership: a `Client` holds settings only; each `Get` opens its own
// connection, owned by the returned `Response` and closed with it. Not
// thread-safe; one request at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/stream.h"
#include "util/sink/sink.h"

namespace zorva::util::https {

struct ClientSettings {
  std::string proxy;      // proxy address; empty: no proxy
  std::string proxyUser;
  std::string proxyPass;
  bool ntlm = false;      // NTLM proxy authentication (user "DOMAIN\user")
  bool insecure = false;  // no certificate verification
  // PEM texts of the extra trusted roots (one per file read). Empty: system roots.
  std::vector<std::string> rootCAs;
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds tlsHandshakeTimeout{10};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds expectContinueTimeout{1};
  // A transfer that receives no byte for this long ends with an error.
  std::chrono::seconds stallTimeout{60};
  // The whole transfer, body included, may take this long; 0: no limit.
  std::chrono::seconds overallTimeout{0};
};

// The answer to one GET. Its body is read with `Read`; bytes arrive as the
// server sends them and are not kept once read.
class Response : public ByteStream {
 public:
  ~Response() override = default;
  virtual long status() const = 0;
  // Status line and header lines of the final response, one per line.
  virtual std::string headerText() const = 0;
};

// Splits an NTLM user text at backslashes: exactly two parts give domain and
// user, anything else is all user with an empty domain.
// `NtlmLogin` is the text handed to libcurl for it: libcurl splits at the
// first backslash (or slash) itself, so the domain always goes first with
// its backslash, also when it is empty.
struct NtlmUser {
  std::string domain;
  std::string user;
};
NtlmUser SplitNtlmUser(const std::string& text);
std::string NtlmLogin(const NtlmUser& user);

// Replaces the values of Authorization and Proxy-Authorization header lines
// in a request dump with "[masked]".
std::string MaskAuthHeaders(const std::string& dump);

// `url` with the password of its user information replaced by "[masked]"
// (https://user:[masked]@host/).
std::string MaskUrlPassword(const std::string& url);

class Client {
 public:
  // Builds the client and reports the certificate and proxy settings to
  // `sink` ("could not append server cert to certificate pool", the proxy
  // lines). The sink must outlive the client.
  static Client NewClient(const ClientSettings& settings, Sink& sink);

  // Sends a GET without a body or headers of its own and returns once the
  // final response's headers have arrived. A transport failure (connection,
  // TLS, proxy, time-out) is an error with libcurl's description.
  Result<std::unique_ptr<Response>> Get(const std::string& url) const;

  // The proxy URL in effect, without credentials (empty: direct).
  const std::string& proxyUrl() const { return proxyUrl_; }

 private:
  Client(ClientSettings settings, Sink& sink) : settings_(std::move(settings)), sink_(&sink) {}
  ClientSettings settings_;
  Sink* sink_;
  std::string proxyUrl_;
  std::string caBundle_;  // concatenated PEM of the usable root files
  bool customRoots_ = false;
};

}  // namespace zorva::util::https
