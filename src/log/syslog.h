// Syslog receivers: one `SyslogServer` per "--syslog" target, each with its
// own address, transport and message format.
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

using SyslogServerPool = std::vector<std::unique_ptr<SyslogServer>>;

// "disabled" for an empty pool, else the receivers' texts joined by ", ".
std::string PoolString(const SyslogServerPool& pool);

}  // namespace zorva::log
