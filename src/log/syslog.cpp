/*
 * Parses "--syslog" target strings, maps event levels to syslog priorities and turns one event
 * into the text a receiver sends. `parseSyslogTarget` gives the host, port, format and transport.
 * `NewSyslogServer` uses them to open a `simplesyslog` client and wraps it in a
 * `SyslogServerImpl`. For each event, that receiver's `Send` calls `BuildSyslogMessage` with its
 * own format, then passes the text to the client with or without a syslog header. `PoolString`
 * describes a whole pool through each receiver's `String`.
 */
#include "log/syslog.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.h"
#include "log/cef.h"
#include "log/format.h"
#include "simplesyslog/simplesyslog.h"

namespace zorva::log {

// The switch covers every enumerator; "UNKNOWN" is reached only for a value cast into the enum
// from outside that range.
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

// Alert maps to 1, below Error's 3, so it is the most severe level here. The final 7 covers a
// value outside the enumerators.
int SyslogSeverity(Level l) {
  switch (l) {
    case Level::Debug: return 7;
    case Level::Info: return 6;
    case Level::Notice: return 5;
    case Level::Alert: return 1;
    case Level::Warning: return 4;
    case Level::Error: return 3;
  }
  return 7;
}

// Facility 23 times 8 plus the severity: Warning gives 184 + 4 = 188, Debug gives 191.
int SyslogPriority(Level l) { return 23 * 8 + SyslogSeverity(l); }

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
  // Static, so it is compiled once. The groups nest: a format can follow only a port, and a
  // protocol only a format. "host:CEF" therefore fails, because the host part may hold no colon.
  static const RE2 re("^([^:]+)((:[0-9]{1,5})((:DEFAULT|:CEF|:JSON|:SYSLOGJSON|:SYSLOGKV)(:UDP|:TCP|:TCPTLS)?)?)?$");
  std::string host, portFormatProto, port, formatProto, format, proto;
  // Optional groups that did not take part stay empty strings, which the checks below rely on.
  if (!RE2::FullMatch(value, re, &host, &portFormatProto, &port, &formatProto, &format, &proto)) {
    return Status::Error("could not parse syslog target: " + value);
  }
  SyslogTarget t;
  t.host = host;
  if (!port.empty()) t.port = std::stoll(port.substr(1));  // at most five digits
  // With no format group the struct's DEFAULT stays.
  if (format == ":CEF") t.format = SyslogFormat::CEF;
  else if (format == ":JSON") t.format = SyslogFormat::JSON;
  else if (format == ":SYSLOGJSON") t.format = SyslogFormat::SYSLOGJSON;
  else if (format == ":SYSLOGKV") t.format = SyslogFormat::SYSLOGKV;
  // No protocol, or ":UDP", means UDP. ":TCPTLS" clears `udp` and sets `tls`.
  t.udp = proto != ":TCP" && proto != ":TCPTLS";
  t.tls = proto == ":TCPTLS";
  return t;
}

// The plain legacy body supplies level, module and text. `send` starts true and is cleared only by
// the CEF filter and the default branch.
SyslogMessage BuildSyslogMessage(SyslogFormat format, const Event& ev, const std::string& hostname,
                                 const std::string& hostip) {
  Body body = ToLegacy(ev, PairMode::Plain);
  SyslogMessage m;
  m.priority = SyslogPriority(body.level);
  m.send = true;
  // Shared by DEFAULT and CEF, so both start from the same "ZORVA: level: MODULE: … MESSAGE: …"
  // text.
  auto defaultText = [&] {
    return text::RemoveNonASCII(
        fmt::format("ZORVA: {}: MODULE: {} MESSAGE: {}", LevelName(body.level), ModuleName(body.module), body.text));
  };
  switch (format) {
    case SyslogFormat::DEFAULT:
      m.text = defaultText() + "\n";
      break;
    case SyslogFormat::CEF:
      // CEF receivers get only Notice, Warning, Error and Alert events.
      if (body.level == Level::Debug || body.level == Level::Info) {
        m.send = false;
        break;
      }
      // The CEF text is derived from the default text and the priority computed above, then
      // filtered again.
      m.text = text::RemoveNonASCII(transformCEF(defaultText(), m.priority)) + "\n";
      break;
    case SyslogFormat::JSON:
      // `raw` makes `Send` use `SendRaw`, so the JSON line goes out without a syslog header.
      m.raw = true;
      m.text = text::RemoveNonASCII(ToJSON(ev, text::TimestampUTCNow(), hostname, hostip)) + "\n";
      break;
    case SyslogFormat::SYSLOGJSON:
      // The same JSON as the JSON format, but prefixed with "ZORVA: " and sent with a header and
      // priority.
      m.text = "ZORVA: " + text::RemoveNonASCII(ToJSON(ev, text::TimestampUTCNow(), hostname, hostip)) + "\n";
      break;
    case SyslogFormat::SYSLOGKV: {
      // Rebuilt with quoted pairs, so the key-value text differs from the plain body used above.
      Body quoted = ToLegacy(ev, PairMode::Quoted);
      m.text = text::RemoveNonASCII(fmt::format("ZORVA: {}: MODULE='{}' MESSAGE={}", LevelName(quoted.level),
                                                ModuleName(quoted.module), quoted.text)) +
               "\n";
      break;
    }
    // Reached only for a value outside the enumerators; nothing is sent then.
    default:
      m.send = false;
  }
  return m;
}

namespace {

// Owns the client. Host, port, transport flag and format are kept for `String` and for building
// each message.
class SyslogServerImpl : public SyslogServer {
 public:
  SyslogServerImpl(std::string host, int64_t port, bool udp, std::unique_ptr<simplesyslog::Client> client,
                   SyslogFormat format)
      : host_(std::move(host)), port_(port), udp_(udp), server_(std::move(client)), format_(format) {}
  // Dropping a receiver from the pool calls the client's `Close`.
  ~SyslogServerImpl() override { Close(); }

  void Send(const Event& ev, const std::string& hostname, const std::string& hostip) override {
    // A null client makes `Send`, `SetMaxBytes` and `Close` do nothing.
    if (!server_) return;
    SyslogMessage m = BuildSyslogMessage(format_, ev, hostname, hostip);
    if (!m.send) return;
    // Forwarding is best effort: a receiver that went away or ran out of
    // budget must not disturb the scan.
    Status st = m.raw ? server_->SendRaw(m.text) : server_->Send(m.text, m.priority);
    (void)st;
  }

  void SetMaxBytes(int64_t maxBytes) override {
    if (server_) server_->SetMaxBytes(maxBytes);
  }

  void Close() override {
    if (server_) server_->Close();
  }

  std::string String() const override {
    // Only `udp_` is kept, so a TLS receiver is shown as "tcp".
    return fmt::format("{}://{}:{} (format: {})", udp_ ? "udp" : "tcp", host_, port_, SyslogFormatName(format_));
  }

 private:
  std::string host_;
  int64_t port_;
  bool udp_;
  std::unique_ptr<simplesyslog::Client> server_;
  SyslogFormat format_;
};

}  // namespace

// UDP is chosen before TLS, so `tls` counts only when `udp` is false.
Result<std::unique_ptr<SyslogServer>> NewSyslogServer(const SyslogTarget& target, bool rfc, bool rfc3164,
                                                      bool rfc5424, const std::string& hostname) {
  std::string address = simplesyslog::JoinHostPort(target.host, target.port);
  const char* type = target.udp ? "udp" : (target.tls ? "tls" : "tcp");
  auto client = simplesyslog::Client::NewClient(type, address);
  // A client error is returned as it is, and no receiver is made.
  if (!client.ok()) return client.status();
  auto& c = client.value();
  c->Hostname = hostname;
  // `rfc` turns on RFC 3164 framing as well as `HostnameOnly`.
  c->Rfc3164 = rfc || rfc3164;
  c->Rfc5424 = rfc5424;
  c->HostnameOnly = rfc;
  std::unique_ptr<SyslogServer> server =
      std::make_unique<SyslogServerImpl>(target.host, target.port, target.udp, std::move(client).value(), target.format);
  return server;
}

}  // namespace zorva::log
