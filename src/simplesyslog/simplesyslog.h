// A small syslog client: one connection (UDP, TCP or TLS over TCP) to one
// receiver, RFC 3164 style headers, optional truncation and a byte budget.
// Also home of the few socket helpers the sample upload client shares
// (connect with a time-out, write everything before a deadline).
//
// Ownership: a `Client` owns its connection; the connection owns its socket
// and, for TLS, its SSL objects. Destroying a client closes everything.
//
// Thread safety: a `Client` is not synchronised; the caller (the logger)
// serialises its use. Distinct clients are independent.
//
// Failures: every operation returns a `Status`/`Result`. Connecting never
// waits longer than the connect time-out and a write to a receiver that stops
// reading gives up after the write time-out, so a dead receiver cannot hang
// the caller. Writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "common/unique_fd.h"

namespace zorva::simplesyslog {

// Time limits of connections made by `NewClient`.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};

// The descriptors of connections (common/unique_fd.h).
using ::zorva::UniqueFd;

// Host and port of "host:port" or "[v6addr]:port". The port must be a decimal
// number from 1 to 65535.
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> SplitHostPort(const std::string& address);
// "host:port", with the host bracketed when it contains a colon (IPv6).
std::string JoinHostPort(const std::string& host, int64_t port);

// Resolves `address` and connects a stream (TCP) or datagram (UDP) socket to
// the first address that answers within `timeout`. The returned socket is in
// blocking mode.
Result<UniqueFd> Dial(const std::string& address, bool udp, std::chrono::milliseconds timeout);

// Writes all of `data` to a connected socket, waiting for room at most until
// `deadline`. Never raises SIGPIPE.
Status WriteAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

// The host part of a socket's local address; empty when it cannot be read.
std::string LocalIP(int fd);

// One connection to a receiver.
class Connection {
 public:
  virtual ~Connection() = default;
  // Writes the whole text; returns the number of bytes written (also on error).
  virtual int64_t Write(std::string_view data, Status& err) = 0;
  // Host part of the local address; empty when unknown.
  virtual std::string LocalAddress() const = 0;
  // Whether line feeds frame the messages (TCP and TLS).
  virtual bool Stream() const = 0;
  virtual void Close() = 0;
};

// Opens "udp", "tcp" or "tls" (TLS over TCP, verifying the receiver's chain
// and host name against the system's trusted roots; SSL_CERT_FILE and
// SSL_CERT_DIR are honoured).
Result<std::unique_ptr<Connection>> OpenConnection(const std::string& type, const std::string& address);

// "<prio>Mmm dd hh:mm:ss host" for the given local time.
std::string Header(int priority, std::chrono::system_clock::time_point when, const std::string& host);

// Applies the length limits: with rfc3164 a text over 1024 bytes keeps 1020
// bytes plus "...", then with rfc5424 a text over 2048 bytes keeps 2044 bytes
// plus "...". With `keepNewline` a cut text that ended in a line feed gets it
// back, because on stream connections the line feed separates messages.
std::string Truncate(std::string text, bool rfc3164, bool rfc5424, bool keepNewline);

class Client {
 public:
  // Takes over an open connection; `Hostname` is the system's host name
  // ("unknown" when unreadable) and `IP` the connection's local address.
  explicit Client(std::unique_ptr<Connection> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // type "udp", "tcp" or "tls"; else "unknown connection type '%s'".
  static Result<std::unique_ptr<Client>> NewClient(const std::string& type, const std::string& address);

  // Header + " " + text in one write. "too many bytes sent" once the budget
  // has been exceeded (the send that crosses it still goes out).
  Status Send(std::string_view text, int priority);
  // The text without header; same budget and truncation.
  Status SendRaw(std::string_view text);
  void Close();

  void SetMaxBytes(int64_t maxBytes) { maxBytes_ = maxBytes; }
  int64_t MaxBytes() const { return maxBytes_; }
  int64_t BytesSent() const { return bytesSent_; }

  std::string Hostname;
  std::string IP;
  bool Rfc3164 = false;
  bool Rfc5424 = false;
  bool HostnameOnly = false;

 private:
  Status write(std::string_view data);

  std::unique_ptr<Connection> conn_;
  int64_t bytesSent_ = 0;
  int64_t maxBytes_ = 0;
};

}  // namespace zorva::simplesyslog
