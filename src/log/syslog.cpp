#include "log/syslog.h"

// Placeholder until syslog forwarding lands: targets are refused, so that no
// receiver claims to forward anything.
namespace zorva::log {

std::string SyslogFormatName(SyslogFormat f) {
  switch (f) {
    case SyslogFormat::DEFAULT: return "DEFAULT";
    case SyslogFormat::CEF: return "CEF";
    case SyslogFormat::JSON: return "JSON";
    case SyslogFormat::SYSLOGJSON: return "SYSLOGJSON";
    case SyslogFormat::SYSLOGKV: return "SYSLOGKV";
  }
  return "UNKNOWN";
}

std::string PoolString(const SyslogServerPool& pool) {
  if (pool.empty()) return "disabled";
  std::string out;
  for (const auto& s : pool) {
    if (!out.empty()) out += ", ";
    out += s->String();
  }
  return out;
}

Result<SyslogTarget> parseSyslogTarget(const std::string& value) {
  return Status::Error("could not parse syslog target: " + value);
}

Result<std::unique_ptr<SyslogServer>> NewSyslogServer(const SyslogTarget&, bool, bool, bool, const std::string&) {
  return Status::Error("syslog forwarding is not available in this build");
}

}  // namespace zorva::log
