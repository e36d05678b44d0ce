/*
 * Opens the client's connections and holds the socket helpers. OpenConnection sends "udp" and
 * "tcp" through Dial, which resolves the address and tries each result with a non-blocking connect
 * under one shared deadline, then wraps the socket in a SocketConnection. "tls" dials TCP, sets
 * socket time-outs, builds an OpenSSL context and session that verify the receiver's chain and
 * host name or IP, runs the handshake and wraps everything in a TlsConnection. A failed stream
 * write leaves that connection unusable. SIGPIPE is kept away by MSG_NOSIGNAL on plain sockets and
 * by SigpipeGuard around OpenSSL calls.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "common/openssl_ptr.h"
#include "simplesyslog/simplesyslog.h"

namespace zorva::simplesyslog {

Result<HostPort> SplitHostPort(const std::string& address) {
  std::string host, port;
  // Bracketed form: "[::1]:514" gives host "::1" and port "514"; "[::1]" with no ":port" after the
  // bracket is rejected.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Status::Error(fmt::format("address {}: missing port in address", address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits host from port, so "a:b:514" leaves host "a:b" and is rejected; an
    // unbracketed IPv6 address cannot pass. An empty host, as in ":514", is accepted.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Status::Error(fmt::format("address {}: missing port in address", address));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return Status::Error(fmt::format("address {}: too many colons in address", address));
    }
  }
  // Digits only and at most five of them, so "00514" is accepted as port 514.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return Status::Error(fmt::format("address {}: invalid port", address));
  }
  int p = std::stoi(port);  // at most five digits: cannot throw
  if (p < 1 || p > 65535) return Status::Error(fmt::format("address {}: invalid port", address));
  return HostPort{host, p};
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  // For example ("::1", 514) gives "[::1]:514" and ("example", 514) gives "example:514".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// A passed deadline gives 0, and the cap of 2^30 ms keeps the value within poll's int time-out.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

Status setBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Status::Error(std::strerror(errno));
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) return Status::Error(std::strerror(errno));
  return Status::Ok();
}

// One connect attempt on a non-blocking socket, bounded by `deadline`.
Result<UniqueFd> connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so connect returns EINPROGRESS at once instead of waiting past the deadline.
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd.valid()) return Status::Error(std::strerror(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Status::Error(std::strerror(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
      // An interrupted poll is retried with the time left recomputed.
      r = ::poll(&p, 1, remainingMs(deadline));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Status::Error("i/o timeout");
    if (r < 0) return Status::Error(std::strerror(errno));
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    // A writable socket does not mean success: SO_ERROR holds the result of the pending connect.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return Status::Error(std::strerror(errno));
    if (soerr != 0) return Status::Error(std::strerror(soerr));
  }
  // Callers get a blocking socket; the TLS calls rely on this, bounded by the socket time-outs set
  // in openTLS.
  if (auto st = setBlocking(fd.get(), true); !st.ok()) return st;
  return fd;
}

}  // namespace

Result<UniqueFd> Dial(const std::string& address, bool udp, std::chrono::milliseconds timeout) {
  const char* net = udp ? "udp" : "tcp";
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Status::Error(fmt::format("dial {} {}", net, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  // The port is passed as digits, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp.value().port);
  int rc = getaddrinfo(hp.value().host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Status::Error(fmt::format("dial {} {}: lookup {}: {}", net, address, hp.value().host, gai_strerror(rc)));
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  // All addresses share one deadline, so the whole dial stays within `timeout` and later addresses
  // only get the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string lastErr = "no address";
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline);
    if (fd.ok()) return fd;
    // Only the last address's failure reaches the message; "no address" remains when the list is
    // empty.
    lastErr = fd.error();
  }
  return Status::Error(fmt::format("dial {} {}: {}", net, address, lastErr));
}

Status WriteAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_DONTWAIT makes each send non-blocking even on a blocking socket, so waiting happens only
    // in poll, bounded by the deadline; MSG_NOSIGNAL suppresses SIGPIPE.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Status::Error(std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    int ms = remainingMs(deadline);
    if (ms == 0) return Status::Error("i/o timeout");
    int r = ::poll(&p, 1, ms);
    if (r == 0) return Status::Error("i/o timeout");
    // An interrupted poll loops back and tries send again.
    if (r < 0 && errno != EINTR) return Status::Error(std::strerror(errno));
  }
  return Status::Ok();
}

// Only the address text is returned, without the port.
std::string LocalIP(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof(buf))) return "";
  } else if (ss.ss_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof(buf))) return "";
  } else {
    return "";
  }
  return buf;
}

namespace {

// UDP and plain TCP: one socket, writes bounded by the write time-out.
class SocketConnection : public Connection {
 public:
  SocketConnection(UniqueFd fd, bool stream) : fd_(std::move(fd)), stream_(stream) {}

  int64_t Write(std::string_view data, Status& err) override {
    if (!fd_.valid()) {
      err = Status::Error("connection is closed");
      return 0;
    }
    if (!stream_) {
      // One datagram per message; a refused earlier datagram may surface here
      // as ECONNREFUSED, which must not stop later messages.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        err = Status::Error(fmt::format("write udp: {}", std::strerror(errno)));
        return 0;
      }
      err = Status::Ok();
      return n;
    }
    // Each message gets its own deadline, kWriteTimeout from the start of this write.
    err = WriteAll(fd_.get(), data, std::chrono::steady_clock::now() + kWriteTimeout);
    if (!err.ok()) {
      // A partly written message would corrupt the framing of every later
      // one, so a failed stream stays failed.
      fd_.Reset();
      err = Status::Error("write tcp: " + err.message());
      return 0;
    }
    return static_cast<int64_t>(data.size());
  }

  std::string LocalAddress() const override { return fd_.valid() ? LocalIP(fd_.get()) : ""; }
  bool Stream() const override { return stream_; }
  // After Close, Write reports "connection is closed".
  void Close() override { fd_.Reset(); }

 private:
  UniqueFd fd_;
  bool stream_;
};

using openssl::SslCtxPtr;
using openssl::SslPtr;

// Drains this thread's whole OpenSSL error queue, joining entries with "; ", so none of them are
// left over for a later error message.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  std::string out;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
    e = ERR_get_error();
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

// SSL_write and SSL_shutdown write to the socket with write(2), which raises
// SIGPIPE on a peer that went away. The signal is held back for this thread
// while OpenSSL writes and a SIGPIPE caused by that write is consumed.
class SigpipeGuard {
 public:
  // Records whether SIGPIPE was already pending before blocking it, so the destructor consumes
  // only a signal that arose during the guarded call.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    // The previous mask is saved so the destructor can restore it exactly.
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        // With a zero time-out sigtimedwait takes the pending signal without waiting; it is
        // retried only when interrupted.
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    // The mask is restored only after the signal is consumed, so it is never delivered.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool wasPending_ = false;
};

// For example 5000 ms becomes 5 s and 0 µs; 1500 ms becomes 1 s and 500000 µs. The receive
// time-out bounds the reads of the handshake.
void setSocketTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

class TlsConnection : public Connection {
 public:
  TlsConnection(UniqueFd fd, SslCtxPtr ctx, SslPtr ssl) : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}
  ~TlsConnection() override { Close(); }

  int64_t Write(std::string_view data, Status& err) override {
    // Once a write has failed, broken_ keeps every later write failing.
    if (!ssl_ || broken_) {
      err = Status::Error("connection is closed");
      return 0;
    }
    // A zero-length write succeeds without calling OpenSSL.
    if (data.empty()) {
      err = Status::Ok();
      return 0;
    }
    SigpipeGuard guard;
    // Clears old entries so opensslError reports only what this write caused.
    ERR_clear_error();
    int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    if (n <= 0) {
      broken_ = true;  // an interrupted record cannot be resumed with other data
      int code = SSL_get_error(ssl_.get(), n);
      // For a system-call failure with errno set the OS reason is reported, otherwise the OpenSSL
      // error queue.
      std::string why = code == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : opensslError();
      err = Status::Error("write tls: " + why);
      return 0;
    }
    err = Status::Ok();
    return n;
  }

  std::string LocalAddress() const override { return fd_.valid() ? LocalIP(fd_.get()) : ""; }
  bool Stream() const override { return true; }

  // Also run by the destructor; resetting ssl_ makes a second call skip the shutdown.
  void Close() override {
    if (ssl_) {
      if (!broken_) {
        SigpipeGuard guard;
        // Skipped on a broken connection, where nothing more may be written.
        SSL_shutdown(ssl_.get());  // close_notify only; the answer is not awaited
      }
      ssl_.reset();
    }
    // The session goes before its context, and the socket is closed last, once OpenSSL no longer
    // uses it.
    ctx_.reset();
    fd_.Reset();
  }

 private:
  UniqueFd fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  bool broken_ = false;
};

Result<std::unique_ptr<Connection>> openTLS(const std::string& address) {
  // The host is split out here because Dial returns only the socket, and verification needs the
  // name.
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Status::Error("dial tls " + hp.error());
  const std::string& host = hp.value().host;
  auto fd = Dial(address, false, kConnectTimeout);
  if (!fd.ok()) return fd.status();
  // Bounds the handshake and every later write.
  setSocketTimeouts(fd.value().get(), kWriteTimeout);

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Status::Error("tls: " + opensslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Loads the system's trusted roots, which honours SSL_CERT_FILE and SSL_CERT_DIR.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Status::Error("tls: cannot load trusted roots: " + opensslError());
  // With SSL_VERIFY_PEER the handshake fails on a chain that does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return Status::Error("tls: " + opensslError());
  if (SSL_set_fd(ssl.get(), fd.value().get()) != 1) return Status::Error("tls: " + opensslError());
  in6_addr probe{};
  // The in6_addr buffer is large enough for either family's result.
  bool isIP = inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  if (isIP) {
    // An IP literal is matched against the certificate's IP addresses, and no SNI name is sent.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
      return Status::Error("tls: " + opensslError());
    }
  } else {
    // A name is sent as SNI and also required to match the certificate.
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1) return Status::Error("tls: " + opensslError());
  }

  // Clears old errors so a handshake failure reports only its own.
  ERR_clear_error();
  int rc;
  {
    SigpipeGuard guard;
    rc = SSL_connect(ssl.get());
  }
  if (rc != 1) {
    // The verify result tells a certificate failure apart from other handshake errors.
    long verify = SSL_get_verify_result(ssl.get());
    std::string why = verify != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                                          : opensslError();
    return Status::Error(fmt::format("tls handshake with {}: {}", address, why));
  }
  // The socket, context and session move into the connection; on every earlier error return their
  // owners free them.
  std::unique_ptr<Connection> conn =
      std::make_unique<TlsConnection>(std::move(fd).value(), std::move(ctx), std::move(ssl));
  return conn;
}

}  // namespace

Result<std::unique_ptr<Connection>> OpenConnection(const std::string& type, const std::string& address) {
  if (type == "tls") return openTLS(address);
  // Same message as NewClient gives for an unknown type.
  if (type != "udp" && type != "tcp") return Status::Error(fmt::format("unknown connection type '{}'", type));
  bool udp = type == "udp";
  auto fd = Dial(address, udp, kConnectTimeout);
  if (!fd.ok()) return fd.status();
  // TCP connections are streams and UDP connections are not, which decides framing and truncation
  // in the client.
  std::unique_ptr<Connection> conn = std::make_unique<SocketConnection>(std::move(fd).value(), !udp);
  return conn;
}

}  // namespace zorva::simplesyslog
