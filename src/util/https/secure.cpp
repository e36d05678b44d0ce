/*
 * A libcurl-based HTTP(S) GET client with a pull-style body, plus helpers that keep credentials
 * out of log text. `Client::NewClient` builds the CA bundle and proxy URL once. Each `Get` creates
 * a `Transfer` with its own multi and easy handles. `Start` drives libcurl until a final 2xx
 * header block is complete or the transfer ends. `Read` then hands out buffered body bytes,
 * pumping libcurl and resuming a paused transfer as the buffer drains. The libcurl callbacks feed
 * `pending_`, `headers_` and the sink; `failure` turns the stored result into a message.
 */
#include "util/https/secure.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/curl_ptr.h"
#include "common/openssl_ptr.h"
#include "common/text.h"

namespace zorva::util::https {
namespace {

// Body bytes held between the network and the reader before libcurl is
// paused; bounds the memory of a fast server and a slow reader.
constexpr std::size_t kMaxPending = 256 * 1024;

// `curl_global_init` must run before any handle is created; `call_once` runs it a single time even
// when several threads create clients.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Number of certificates in a PEM text.
int countCertificates(const std::string& pem) {
  // Parses PEM blocks until a read fails. A text holding no certificate gives 0, which `NewClient`
  // reports and skips.
  openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  int n = 0;
  while (openssl::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) ++n;
  return n;
}

std::string withoutPrefix(std::string s, std::string_view prefix) {
  if (text::HasPrefix(s, prefix)) s.erase(0, prefix.size());
  return s;
}

// True when `address` is an absolute URL (scheme://host) that libcurl parses.
bool parsesAsAbsoluteUrl(const std::string& address) {
  // Without "://" an address is never treated as absolute, whatever libcurl's own URL guessing
  // would make of it.
  if (address.find("://") == std::string::npos) return false;
  curl::UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  return !curl::UrlPart(u.get(), CURLUPART_HOST).empty();
}

// One GET on its own easy handle, driven by a multi handle so that the body
// can be pulled: `Read` runs libcurl until bytes are pending or it is done.
class Transfer : public Response {
 public:
  // The settings are copied into the transfer; the sink is held by reference and must outlive it.
  Transfer(const ClientSettings& settings, Sink& sink) : settings_(settings), sink_(sink) {}
  // The easy handle is detached from the multi handle first. `easy_` is declared after `multi_`,
  // so it is also freed before it.
  ~Transfer() override {
    if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  Status Start(const std::string& url, const std::string& proxyUrl, const std::string& caBundle,
               bool customRoots);
  long status() const override { return status_; }
  std::string headerText() const override { return headers_; }
  ReadOutcome Read(std::span<std::uint8_t> buf) override;

 private:
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
  static CURLcode onSslContext(CURL*, void*, void* self);
  bool handshakeTooLong();
  void setOptions(const std::string& url, const std::string& proxyUrl, const std::string& caBundle,
                  bool customRoots);
  Status pump();
  Status failure() const;

  ClientSettings settings_;
  Sink& sink_;
  curl::MultiPtr multi_;
  curl::EasyPtr easy_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // `pending_` from `pendingPos_` onward is the body received but not yet read.
  std::string pending_;
  std::size_t pendingPos_ = 0;
  bool paused_ = false;
  // `headersDone_` means `Start` may return; `done_` means libcurl will deliver nothing more.
  bool headersDone_ = false;
  bool done_ = false;
  bool https_ = false;
  bool tlsTimedOut_ = false;
  // When the current TLS handshake began (unset: none under way).
  std::optional<std::chrono::steady_clock::time_point> handshakeStart_;
  std::string location_;  // Location of the last redirect answer
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  // `lastStatus_` is the code of the header block being parsed; `status_` is libcurl's final code,
  // taken once in `Start`.
  long lastStatus_ = 0;
  std::string headers_;
};

size_t Transfer::onBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  // With 256 KiB or more unread, the chunk is refused with a pause. libcurl delivers it again
  // after `Read` resumes the transfer, which happens only once the buffer is drained.
  if (t->pending_.size() - t->pendingPos_ >= kMaxPending) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The consumed prefix is dropped only when new bytes arrive, so `Read` never sees its offset
  // shift under it.
  if (t->pendingPos_ > 0) {
    t->pending_.erase(0, t->pendingPos_);
    t->pendingPos_ = 0;
  }
  t->pending_.append(data, size * n);
  // Body bytes come only after the headers, which also ends `Start` for a non-2xx final answer.
  t->headersDone_ = true;
  return size * n;
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each status line starts a new block, so after redirects `headers_` holds only the last answer.
  // Example: "HTTP/1.1 302 Found" gives 302.
  if (text::HasPrefix(line, "HTTP/")) {
    t->headers_.clear();
    std::size_t sp = line.find(' ');
    t->lastStatus_ = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
  }
  if (line.empty()) {
    // The end of one header block; a final success answer has its headers.
    if (t->lastStatus_ >= 200 && t->lastStatus_ < 300) t->headersDone_ = true;
  } else {
    t->headers_ += line + "\n";
    if (t->lastStatus_ >= 300 && t->lastStatus_ < 400 && text::HasPrefix(text::ToLower(line), "location:")) {
      // Skips the 9 characters of "location:"; the target is kept for the redirect-refusal
      // message.
      t->location_ = text::TrimSpace(line.substr(9));
    }
  }
  return size * n;
}

int Transfer::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string text(data, size);
  // Outgoing headers are logged with credentials masked, on one line: each CRLF or LF becomes
  // three spaces.
  if (type == CURLINFO_HEADER_OUT) {
    std::string dump = MaskAuthHeaders(text);
    while (!dump.empty() && (dump.back() == '\n' || dump.back() == '\r')) dump.pop_back();
    std::string flat;
    for (std::size_t i = 0; i < dump.size(); ++i) {
      if (dump[i] == '\r' && i + 1 < dump.size() && dump[i + 1] == '\n') continue;
      if (dump[i] == '\n') {
        flat += "   ";
      } else {
        flat += dump[i];
      }
    }
    t->sink_.SuperDebugf("HTTP Request: {}", flat);
  } else if (type == CURLINFO_TEXT) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    t->sink_.Debugf("{}", MaskAuthHeaders(text));
  }
  return 0;
}

// libcurl's connect time-out covers TCP and TLS together; the handshake
// has its own, shorter one. The TLS context is set up right before each
// handshake, which marks its start.
CURLcode Transfer::onSslContext(CURL*, void*, void* self) {
  static_cast<Transfer*>(self)->handshakeStart_ = std::chrono::steady_clock::now();
  return CURLE_OK;
}

// A non-zero APPCONNECT time means the handshake has finished. Example: with a 10 s limit, a pump
// 11 s after the TLS context was set, with no APPCONNECT time yet, reports the timeout.
bool Transfer::handshakeTooLong() {
  if (!handshakeStart_) return false;
  curl_off_t appconnect = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_APPCONNECT_TIME_T, &appconnect);
  if (appconnect > 0) {
    handshakeStart_.reset();
    return false;
  }
  return std::chrono::steady_clock::now() - *handshakeStart_ > settings_.tlsHandshakeTimeout;
}

void Transfer::setOptions(const std::string& url, const std::string& proxyUrl, const std::string& caBundle,
                          bool customRoots) {
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may keep or raise the scheme, never lower https to http.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https_ ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  // The setting counts are passed as seconds; the 100-continue wait takes milliseconds, hence the
  // ×1000.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(settings_.overallTimeout.count()));
  // A rate below 1 byte per second for `stallTimeout` seconds aborts the transfer.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stallTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keepAlive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keepAlive.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(settings_.expectContinueTimeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Without verbose mode, libcurl calls the debug callback with nothing.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Transfer::onDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  long verify = settings_.insecure ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  // 2 makes libcurl check the certificate name; `insecure` switches off both checks for the server
  // and the proxy.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, settings_.insecure ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, settings_.insecure ? 0L : 2L);
  if (customRoots) {
    // With CURL_BLOB_COPY, libcurl copies the bundle. The CA path is cleared so that only these
    // roots are trusted.
    curl_blob blob{const_cast<char*>(caBundle.data()), caBundle.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }
  // An empty proxy text switches the environment's proxy variables off.
  curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
  // An empty no-proxy list overrides any `no_proxy` from the environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (proxyUrl.empty()) return;
  if (settings_.ntlm) {
    std::string user = NtlmLogin(SplitNtlmUser(settings_.proxyUser));
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NTLM));
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, settings_.proxyPass.c_str());
    // The NTLM handshake is bound to one connection: always tunnel.
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else if (!settings_.proxyUser.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, settings_.proxyUser.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, settings_.proxyPass.c_str());
  }
}

Status Transfer::Start(const std::string& url, const std::string& proxyUrl, const std::string& caBundle,
                       bool customRoots) {
  // Each transfer has its own handles, so no connection is reused between `Get` calls.
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return Status::Error("could not create an HTTP transfer");
  // Set before `setOptions`, which chooses the redirect protocols from it.
  https_ = text::HasPrefix(text::ToLower(url), "https://");
  setOptions(url, proxyUrl, caBundle, customRoots);
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
    return Status::Error("could not start the HTTP transfer");
  }
  // Returns once a 2xx header block is complete or the transfer ends, so the caller can see status
  // and headers before reading.
  while (!headersDone_ && !done_) {
    Status s = pump();
    if (!s.ok()) return s;
  }
  // A transfer that failed after its headers reports that from `Read`.
  if (done_ && result_ != CURLE_OK && !headersDone_) return failure();
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
  return Status::Ok();
}

// Runs libcurl once, waiting up to a second for the sockets.
Status Transfer::pump() {
  int running = 0;
  // A CURLMSG_DONE message records the result. `running == 0` also counts as finished even without
  // one.
  CURLMcode mc = curl_multi_perform(multi_.get(), &running);
  if (mc != CURLM_OK) return Status::Error(curl_multi_strerror(mc));
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (done_ || running == 0) {
    done_ = true;
    return Status::Ok();
  }
  // libcurl has no separate handshake limit, so the check runs between pumps, and the transfer is
  // ended with a timeout result.
  if (handshakeTooLong()) {
    tlsTimedOut_ = true;
    done_ = true;
    result_ = CURLE_OPERATION_TIMEDOUT;
    return Status::Ok();
  }
  // Unread bytes mean `Read` can proceed, so there is no wait on the sockets.
  if (pendingPos_ < pending_.size()) return Status::Ok();
  // Waits at most 1000 ms, which bounds how late the handshake check above runs.
  mc = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  if (mc != CURLM_OK) return Status::Error(curl_multi_strerror(mc));
  return Status::Ok();
}

Status Transfer::failure() const {
  if (tlsTimedOut_) return Status::Error("TLS handshake timeout");
  // Redirects from https allow only https, so a Location to http fails as an unsupported protocol;
  // the recorded Location makes the message specific.
  if (result_ == CURLE_UNSUPPORTED_PROTOCOL && https_ && text::HasPrefix(text::ToLower(location_), "http:")) {
    return Status::Error(fmt::format("refusing the redirect from https to plain http ({})", location_));
  }
  // libcurl's error buffer text is preferred over the generic code text; either one is masked.
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  return Status::Error(MaskAuthHeaders(detail));
}

ReadOutcome Transfer::Read(std::span<std::uint8_t> buf) {
  ReadOutcome out;
  // An empty buffer returns 0 bytes without driving libcurl.
  if (buf.empty()) return out;
  while (pendingPos_ == pending_.size() && !done_) {
    // A paused transfer is resumed before pumping, now that the buffer is empty.
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
      continue;
    }
    Status s = pump();
    if (!s.ok()) {
      out.error = s;
      return out;
    }
  }
  std::size_t avail = pending_.size() - pendingPos_;
  out.n = std::min(avail, buf.size());
  std::memcpy(buf.data(), pending_.data() + pendingPos_, out.n);
  pendingPos_ += out.n;
  // A clean end comes with the last bytes; a failure only after them, so
  // that every byte that arrived is delivered first.
  if (pendingPos_ == pending_.size() && done_) {
    // End of file comes with the last bytes. An error comes on a later call with n == 0, after
    // every received byte has been read.
    if (result_ == CURLE_OK) {
      out.eof = true;
    } else if (out.n == 0) {
      out.error = failure();
    }
  }
  return out;
}

}  // namespace

// Splits only at exactly one backslash. With none or several, the whole text is the user and the
// domain is empty. Example: "a\b\c" gives {"", "a\b\c"}.
NtlmUser SplitNtlmUser(const std::string& text) {
  std::size_t first = text.find('\\');
  if (first == std::string::npos || text.find('\\', first + 1) != std::string::npos) return {"", text};
  return {text.substr(0, first), text.substr(first + 1)};
}

std::string MaskUrlPassword(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t hostStart = scheme + 3;
  // The authority runs from after "://" to the first '/', '?' or '#'. The password lies between
  // the first ':' and the last '@' in it.
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  const std::size_t at = url.rfind('@', authorityEnd - 1);
  if (at == std::string::npos || at < hostStart) return url;
  const std::size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "[masked]" + url.substr(at);
}

std::string NtlmLogin(const NtlmUser& user) { return user.domain + "\\" + user.user; }

// Works line by line and keeps each line ending. Header names match in any case, and the value is
// replaced. Example: "Authorization: Basic abc\r\n" becomes "Authorization: [masked]\r\n".
std::string MaskAuthHeaders(const std::string& dump) {
  std::string out;
  std::size_t pos = 0;
  while (pos < dump.size()) {
    std::size_t end = dump.find('\n', pos);
    std::size_t next = end == std::string::npos ? dump.size() : end + 1;
    std::string line = dump.substr(pos, next - pos);
    std::string lower = text::ToLower(line);
    for (std::string_view name : {"authorization:", "proxy-authorization:"}) {
      if (text::HasPrefix(lower, name)) {
        std::size_t keepEnd = line.find_first_of("\r\n");
        std::string tail = keepEnd == std::string::npos ? "" : line.substr(keepEnd);
        line = line.substr(0, name.size()) + " [masked]" + tail;
        break;
      }
    }
    out += line;
    pos = next;
  }
  return out;
}

Client Client::NewClient(const ClientSettings& settings, Sink& sink) {
  globalInit();
  Client c(settings, sink);
  for (const std::string& pem : settings.rootCAs) {
    // A text with no certificate is logged and left out of the bundle.
    if (countCertificates(pem) == 0) {
      sink.Write(LogLevel::Error, "could not append server cert to certificate pool");
      continue;
    }
    c.caBundle_ += pem;
    // A newline is added so that the next PEM text starts on its own line.
    if (!pem.empty() && pem.back() != '\n') c.caBundle_ += '\n';
  }
  // Follows whether any root texts were given, not how many were kept.
  c.customRoots_ = !settings.rootCAs.empty();
  if (settings.ntlm) {
    c.proxyUrl_ = withoutPrefix(withoutPrefix(settings.proxy, "http://"), "https://");
    if (!c.proxyUrl_.empty()) c.proxyUrl_ = "http://" + c.proxyUrl_;
    return c;
  }
  if (settings.proxy.empty()) return c;
  c.proxyUrl_ = settings.proxy;
  if (!parsesAsAbsoluteUrl(settings.proxy)) {
    sink.Warningf("Proxy address is no parsable URL. Assuming that scheme is http.");
    c.proxyUrl_ = "http://" + settings.proxy;
  }
  // These branches only log; the credentials are applied per transfer in `setOptions`.
  if (!settings.proxyUser.empty() && !settings.proxyPass.empty()) {
    sink.Write(LogLevel::Debug, "Setting proxy user and pass");
  } else if (!settings.proxyUser.empty()) {
    sink.Write(LogLevel::Debug, "Setting proxy user with no password");
  } else {
    sink.Write(LogLevel::Debug, "Using proxy without user and pass");
  }
  return c;
}

Result<std::unique_ptr<Response>> Client::Get(const std::string& url) const {
  auto t = std::make_unique<Transfer>(settings_, *sink_);
  Status s = t->Start(url, proxyUrl_, caBundle_, customRoots_);
  // On failure the transfer is destroyed here, freeing its handles.
  if (!s.ok()) return s;
  return std::unique_ptr<Response>(std::move(t));
}

}  // namespace zorva::util::https
