/*
 * Formats syslog messages and sends them through one owned connection. Send builds a header from
 * the priority, the current local time and the host (Hostname, plus "/" and IP unless
 * HostnameOnly), applies Truncate to the text and passes both to write, which adds the bytes the
 * connection reports to a running counter; SendRaw skips the header. Both check the byte budget
 * against that counter before sending, so the send that crosses the limit still goes out. After
 * Close, and so after destruction, every write returns "connection is closed".
 */
#include <unistd.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "simplesyslog/simplesyslog.h"

namespace zorva::simplesyslog {

namespace {

std::string systemHostname() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is passed so the zeroed last byte still ends the string when a
  // long name is cut off.
  if (gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "unknown";
  return std::string(buf.data());
}

}  // namespace

std::string Header(int priority, std::chrono::system_clock::time_point when, const std::string& host) {
  // Month names are fixed English whatever the process locale says.
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_mon is 0 to 11, and the modulo keeps the index in range; "{:>2}" pads the day with a space,
  // so day 5 becomes " 5".
  return fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {}", priority, kMonths[static_cast<size_t>(tm.tm_mon) % 12],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, host);
}

std::string Truncate(std::string text, bool rfc3164, bool rfc5424, bool keepNewline) {
  const bool hadNewline = !text.empty() && text.back() == '\n';
  bool cut = false;
  // For example, a 1500-byte text with rfc3164 becomes 1020 bytes plus "...", 1023 bytes, so a
  // later rfc5424 check no longer fires.
  if (rfc3164 && text.size() > 1024) {
    text.resize(1020);
    text += "...";
    cut = true;
  }
  if (rfc5424 && text.size() > 2048) {
    text.resize(2044);
    text += "...";
    cut = true;
  }
  // Only a cut text gets its line feed back; an uncut text keeps its own.
  if (cut && keepNewline && hadNewline) text += '\n';
  return text;
}

Client::Client(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {
  Hostname = systemHostname();
  if (conn_) IP = conn_->LocalAddress();
}

Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::NewClient(const std::string& type, const std::string& address) {
  if (type != "udp" && type != "tcp" && type != "tls") {
    return Status::Error(fmt::format("unknown connection type '{}'", type));
  }
  auto conn = OpenConnection(type, address);
  if (!conn.ok()) return conn.status();
  return std::make_unique<Client>(std::move(conn).value());
}

Status Client::write(std::string_view data) {
  if (!conn_) return Status::Error("connection is closed");
  Status err;
  // The reported byte count is added even when err is set.
  bytesSent_ += conn_->Write(data, err);
  return err;
}

Status Client::Send(std::string_view text, int priority) {
  if (maxBytes_ != 0 && bytesSent_ > maxBytes_) return Status::Error("too many bytes sent");
  std::string host = HostnameOnly ? Hostname : Hostname + "/" + IP;
  // The line feed is kept only on stream connections; with no connection this is false and write
  // then returns the closed error.
  std::string msg = Truncate(std::string(text), Rfc3164, Rfc5424, conn_ && conn_->Stream());
  return write(Header(priority, std::chrono::system_clock::now(), host) + " " + msg);
}

Status Client::SendRaw(std::string_view text) {
  if (maxBytes_ != 0 && bytesSent_ > maxBytes_) return Status::Error("too many bytes sent");
  return write(Truncate(std::string(text), Rfc3164, Rfc5424, conn_ && conn_->Stream()));
}

void Client::Close() {
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

}  // namespace zorva::simplesyslog
