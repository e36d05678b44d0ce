// Syslog receivers: one `SyslogServer` per "--syslog" target, each with its
// own address, transport and message format (DEFAULT text, CEF, JSON without
// header, JSON or key-value with header).
//
// Thread safety: a receiver is not synchronised; the logger calls it under
// its own lock. The message builders below are pure.
//
// The logger owns the receivers (in command-line order) and hands every
// written event to each of them. Send errors, including an exhausted byte
// budget, are swallowed here: forwarding never stops a scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "log/event.h"

namespace zorva::log {

enum class SyslogFormat : uint8_t { DEFAULT = 0, CEF = 1, JSON = 2, SYSLOGJSON = 3, SYSLOGKV = 4 };

std::string SyslogFormatName(SyslogFormat f);

// Syslog severity of a level: Debug 7, Info 6, Notice 5, Alert 1, Warning 4,
// Error 3. The priority is facility local7 (23 * 8 = 184) plus it.
int SyslogSeverity(Level l);
int SyslogPriority(Level l);

// What one receiver sends for one event.
struct SyslogMessage {
  bool send = false;   // false: the format skips this event (CEF below Notice)
  bool raw = false;    // true: written without syslog header (JSON)
  int priority = 0;
  std::string text;    // filtered, ending in a line feed
};
SyslogMessage BuildSyslogMessage(SyslogFormat format, const Event& ev, const std::string& hostname,
                                 const std::string& hostip);

class SyslogServer {
 public:
  virtual ~SyslogServer() = default;
  // Sends one event in this receiver's format; errors are ignored.
  virtual void Send(const Event& ev, const std::string& hostname, const std::string& hostip) = 0;
  // Byte budget of the connection (0 = unlimited).
  virtual void SetMaxBytes(int64_t maxBytes) = 0;
  virtual void Close() = 0;
  // "udp://host:514 (format: DEFAULT)".
  virtual std::string String() const = 0;
};

// A parsed "--syslog" value: host[:port[:FORMAT[:PROTOCOL]]].
struct SyslogTarget {
  std::string host;
  int64_t port = 514;
  SyslogFormat format = SyslogFormat::DEFAULT;
  bool udp = true;
  bool tls = false;
};

// Error: "could not parse syslog target: %s".
Result<SyslogTarget> parseSyslogTarget(const std::string& value);

// Connects one receiver (UDP, TCP or, with `tls`, TLS over TCP with the
// receiver's certificate checked). `hostname` is the host name the scanner
// reports. Connection errors are returned; the caller drops the target.
Result<std::unique_ptr<SyslogServer>> NewSyslogServer(const SyslogTarget& target, bool rfc, bool rfc3164,
                                                      bool rfc5424, const std::string& hostname);

using SyslogServerPool = std::vector<std::unique_ptr<SyslogServer>>;

// "disabled" for an empty pool, else the receivers' texts joined by ", ".
std::string PoolString(const SyslogServerPool& pool);

}  // namespace zorva::log
