// Joining audit records into events.
#include "sigma/auditjoin.h"

#include <arpa/inet.h>

#include <algorithm>

#include "sigma/logfields.h"

namespace zorva::sigma {

namespace {

// Bounds that keep a joiner small whatever the log holds.
constexpr size_t kMaxPending = 4096;      // open events
constexpr size_t kMaxDoneKeys = 4096;     // completed events remembered
constexpr size_t kMaxExecs = 65536;       // PIDs remembered as parents
constexpr size_t kMaxRaw = 256 * 1024;    // joined record text of one event

const std::string* field(const std::vector<KeyValue>& fields, size_t from, std::string_view key) {
  const std::string* found = nullptr;
  for (size_t i = from; i < fields.size(); ++i) {
    if (fields[i].Key == key) found = &fields[i].Value;
  }
  return found;
}

// "a12" -> 12, "a3[0]" -> 3 with piece 0; false for other keys.
bool argumentKey(std::string_view key, size_t& n, bool& piece, size_t& k) {
  if (key.size() < 2 || key[0] != 'a' || key[1] < '0' || key[1] > '9') return false;
  size_t i = 1;
  n = 0;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9' && n < 100000) n = n * 10 + size_t(key[i++] - '0');
  if (i == key.size()) {
    piece = false;
    return true;
  }
  if (key[i] != '[' || key.back() != ']') return false;
  k = 0;
  for (++i; i + 1 < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9' || k >= 100000) return false;
    k = k * 10 + size_t(key[i] - '0');
  }
  piece = true;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decodeHexBytes(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

// The address and port of a SOCKADDR's saddr (sockaddr_in or sockaddr_in6
// in hex, the family in host order of a little-endian machine).
bool decodeSockaddr(std::string_view hex, std::string& ip, std::string& port) {
  std::vector<unsigned char> b;
  if (!decodeHexBytes(hex, b) || b.size() < 8) return false;
  const unsigned family = b[0] | unsigned(b[1]) << 8;
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    if (inet_ntop(AF_INET, &b[4], text, sizeof text) == nullptr) return false;
  } else if (family == AF_INET6 && b.size() >= 24) {
    if (inet_ntop(AF_INET6, &b[8], text, sizeof text) == nullptr) return false;
  } else {
    return false;
  }
  ip = text;
  port = std::to_string(unsigned(b[2]) << 8 | b[3]);
  return true;
}

void put(Event& e, const char* key, const std::string& value) {
  if (!value.empty()) e.Data.push_back(KeyValue{key, value, false});
}

}  // namespace

std::string_view AuditRecordId(std::string_view line) {
  const size_t at = line.find("audit(");
  if (at == std::string_view::npos) return {};
  const size_t end = line.find(')', at);
  if (end == std::string_view::npos) return {};
  std::string_view id = line.substr(at + 6, end - at - 6);
  if (id.find(':') == std::string_view::npos || id.find(' ') != std::string_view::npos) return {};
  return id;
}

AuditJoiner::AuditJoiner(size_t window) : window_(window) {}

void AuditJoiner::Add(uint64_t lineNo, std::string_view line, std::vector<Event>& done) {
  std::vector<KeyValue> fields;
  if (!LogLineFields(line, fields)) return;
  Add(lineNo, line, fields, done);
}

AuditJoiner::Pending& AuditJoiner::pendingFor(const std::string& key, uint64_t lineNo) {
  for (Pending& p : pending_) {
    if (p.key == key) return p;
  }
  pending_.emplace_back();
  pending_.back().key = key;
  pending_.back().firstLine = lineNo;
  return pending_.back();
}

void AuditJoiner::Add(uint64_t lineNo, std::string_view line, const std::vector<KeyValue>& fields,
                      std::vector<Event>& done) {
  expire(lineNo, done);
  const std::string_view id = AuditRecordId(line);
  // The record proper starts at its "type" field (a syslog header before it
  // brings fields of its own, "pid" among them).
  size_t from = 0;
  while (from < fields.size() && fields[from].Key != "type") ++from;
  if (id.empty() || from == fields.size()) return;
  const std::string& type = fields[from].Value;
  static const std::set<std::string, std::less<>> kJoined = {"SYSCALL", "EXECVE",   "CWD", "PATH",
                                                             "SOCKADDR", "PROCTITLE", "EOE"};
  if (kJoined.count(type) == 0) return;
  std::string key(id);
  for (const char* host : {"node", "hostname"}) {
    if (const std::string* v = field(fields, 0, host)) key += '|' + *v;
  }
  if (doneKeys_.count(key)) return;
  if (pending_.size() >= kMaxPending) complete(0, done);
  Pending& p = pendingFor(key, lineNo);
  if (p.raw.size() < kMaxRaw) {
    if (!p.raw.empty()) p.raw += ' ';
    p.raw.append(line.substr(0, kMaxRaw - p.raw.size()));
  }
  if (type == "SYSCALL") {
    for (size_t i = from + 1; i < fields.size(); ++i) p.syscall[fields[i].Key] = fields[i].Value;
  } else if (type == "EXECVE") {
    p.hasExecve = true;
    for (size_t i = from + 1; i < fields.size(); ++i) {
      size_t n = 0, k = 0;
      bool piece = false;
      if (!argumentKey(fields[i].Key, n, piece, k)) continue;
      if (piece) {
        p.pieces[n][k] = fields[i].Value;
      } else {
        p.args[n] = fields[i].Value;
      }
    }
  } else if (type == "CWD") {
    if (const std::string* v = field(fields, from, "cwd")) p.cwd = *v;
  } else if (type == "PATH") {
    const std::string* name = field(fields, from, "name");
    const std::string* nametype = field(fields, from, "nametype");
    if (name && nametype && *nametype == "CREATE" && *name != "(null)") p.created.push_back(*name);
  } else if (type == "SOCKADDR") {
    if (const std::string* v = field(fields, from, "saddr")) p.saddr = *v;
  } else if (type == "PROCTITLE") {
    if (const std::string* v = field(fields, from, "proctitle")) p.proctitle = *v;
  } else if (type == "EOE") {
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].key == key) {
        complete(i, done);
        break;
      }
    }
  }
}

void AuditJoiner::expire(uint64_t lineNo, std::vector<Event>& done) {
  while (!pending_.empty() && pending_.front().firstLine + window_ < lineNo) complete(0, done);
}

void AuditJoiner::Finish(std::vector<Event>& done) {
  while (!pending_.empty()) complete(0, done);
}

void AuditJoiner::complete(size_t index, std::vector<Event>& done) {
  Pending p = std::move(pending_[index]);
  pending_.erase(pending_.begin() + long(index));
  rememberDone(p.key);
  build(p, done);
}

void AuditJoiner::rememberDone(const std::string& key) {
  if (doneKeys_.insert(key).second) doneOrder_.push_back(key);
  while (doneOrder_.size() > kMaxDoneKeys) {
    doneKeys_.erase(doneOrder_.front());
    doneOrder_.pop_front();
  }
}

namespace {

// A new event of `category` for the records `raw`, at the end of `done`.
Event& startEvent(std::vector<Event>& done, const char* category, const std::string& raw) {
  done.emplace_back();
  Event& e = done.back();
  e.Audit = category;
  e.Raw = raw;
  return e;
}

// The command line of an exec: the EXECVE arguments (pieces of a split
// argument joined) separated by spaces, else the PROCTITLE text.
template <class P>
std::string commandLineOf(const P& p) {
  if (!p.hasExecve) return p.proctitle;
  size_t count = p.args.empty() ? 0 : p.args.rbegin()->first + 1;
  if (!p.pieces.empty()) count = std::max(count, p.pieces.rbegin()->first + 1);
  std::string commandLine;
  for (size_t n = 0; n < count; ++n) {
    if (n) commandLine += ' ';
    if (auto it = p.pieces.find(n); it != p.pieces.end()) {
      for (const auto& [k, piece] : it->second) commandLine += piece;
    } else if (auto a = p.args.find(n); a != p.args.end()) {
      commandLine += a->second;
    }
  }
  return commandLine;
}

std::string fieldOf(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

}  // namespace

void AuditJoiner::buildProcessCreation(const Pending& p, const Actor& a, std::vector<Event>& done) {
  const std::string commandLine = commandLineOf(p);
  Event& e = startEvent(done, "process_creation", p.raw);
  put(e, "Image", a.image);
  put(e, "CommandLine", commandLine);
  put(e, "CurrentDirectory", p.cwd);
  put(e, "User", a.user);
  put(e, "LogonId", a.logon);
  put(e, "ProcessId", a.pid);
  const std::string ppid = fieldOf(p.syscall, "ppid");
  put(e, "ParentProcessId", ppid);
  if (auto it = execs_.find(ppid); it != execs_.end()) {
    put(e, "ParentImage", it->second.image);
    put(e, "ParentCommandLine", it->second.commandLine);
  }
  if (!a.pid.empty()) {
    if (execs_.size() >= kMaxExecs) execs_.clear();
    execs_[a.pid] = Parent{a.image, commandLine};
  }
}

void AuditJoiner::build(const Pending& p, std::vector<Event>& done) {
  if (p.syscall.empty()) return;
  Actor a;
  a.syscall = fieldOf(p.syscall, "SYSCALL");
  a.image = fieldOf(p.syscall, "exe");
  a.pid = fieldOf(p.syscall, "pid");
  a.user = fieldOf(p.syscall, "UID");
  if (a.user.empty()) a.user = fieldOf(p.syscall, "uid");
  // The login uid as a number, as the rules compare it ("LogonId: 0").
  a.logon = fieldOf(p.syscall, "auid");

  const bool exec = p.hasExecve || a.syscall == "execve" || a.syscall == "execveat";
  if (exec && fieldOf(p.syscall, "success") != "no") buildProcessCreation(p, a, done);
  for (const std::string& name : p.created) {
    Event& e = startEvent(done, "file_event", p.raw);
    std::string target = name;
    if (!target.empty() && target[0] != '/' && !p.cwd.empty()) {
      target = p.cwd + (p.cwd.back() == '/' ? "" : "/") + target;
    }
    put(e, "TargetFilename", target);
    put(e, "Image", a.image);
    put(e, "ProcessId", a.pid);
    put(e, "User", a.user);
  }
  std::string ip, port;
  if (a.syscall == "connect" && decodeSockaddr(p.saddr, ip, port)) {
    Event& e = startEvent(done, "network_connection", p.raw);
    put(e, "DestinationIp", ip);
    put(e, "DestinationPort", port);
    put(e, "Initiated", "true");
    put(e, "Image", a.image);
    put(e, "ProcessId", a.pid);
    put(e, "User", a.user);
  }
}

}  // namespace zorva::sigma
