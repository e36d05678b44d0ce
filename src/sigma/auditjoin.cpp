// Joining audit records into events.
#include "sigma/auditjoin.h"

#include <arpa/inet.h>

#include <algorithm>

#include "sigma/logfields.h"

namespace zorva::sigma {

namespace {

// Bounds that keep a joiner small whatever the log holds.
constexpr size_t kMaxPending = 4096;      // open events
// Caps the ring in RecentKeys, so only the last 4096 completed keys turn away late records.
constexpr size_t kMaxDoneKeys = 4096;     // completed events remembered
// When the two parent maps together reach this size, both are cleared, not trimmed.
constexpr size_t kMaxExecs = 65536;       // PIDs remembered as parents
// Record text beyond this is cut off, but the event's fields are still joined.
constexpr size_t kMaxRaw = 256 * 1024;    // joined record text of one event

// The last match at or after from wins, so a repeated key's final value counts; returns nullptr
// when the key is absent.
const std::string* field(const std::vector<KeyValue>& fields, size_t from, std::string_view key) {
  const std::string* found = nullptr;
  for (size_t i = from; i < fields.size(); ++i) {
    if (fields[i].Key == key) found = &fields[i].Value;
  }
  return found;
}

// "a12" -> 12, "a3[0]" -> 3 with piece 0; false for other keys.
bool argumentKey(std::string_view key, size_t& n, bool& piece, size_t& k) {
  // "a12" gives n 12 with no piece; "a3[0]" gives n 3 and piece 0; "a3_len" fails. A number that
  // reaches 100000 stops the digit loop with a digit still at i, so the key is rejected.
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

// Reads two hex digits per byte, in either case. An odd length or any non-hex character fails, and
// out is cleared first.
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
  // For "02000050...", the family is 2 (AF_INET) and the port bytes 0x00 0x50 give 80 in network
  // order. IPv4 address bytes start at offset 4; IPv6 ones start at offset 8, after port and flow
  // info, and need 24 bytes in all.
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

// Fills the fields of a built event; empty values are left out.
class EventFields {
 public:
  explicit EventFields(Event& e) : out_(e.Data) {}
  void put(std::string_view key, std::string_view value) {
    // Empty values are skipped, so rules see a missing field rather than a blank one.
    if (!value.empty()) out_.Add(key, value, false);
  }

 private:
  FieldsWriter out_;
};

}  // namespace

// "...audit(100.5:42): ..." gives "100.5:42". A missing ')', no ':' or a space inside gives an
// empty view, which Add treats as no audit record.
std::string_view AuditRecordId(std::string_view line) {
  const size_t at = line.find("audit(");
  if (at == std::string_view::npos) return {};
  const size_t end = line.find(')', at);
  if (end == std::string_view::npos) return {};
  std::string_view id = line.substr(at + 6, end - at - 6);
  if (id.find(':') == std::string_view::npos || id.find(' ') != std::string_view::npos) return {};
  return id;
}

// window_ is the number of lines an event may stay open; doneKeys_ remembers up to kMaxDoneKeys
// completed keys.
AuditJoiner::AuditJoiner(size_t window) : window_(window), doneKeys_(kMaxDoneKeys) {}

AuditJoiner::RecentKeys::RecentKeys(size_t capacity) : ring_(capacity), ringHash_(capacity) {
  // Uses a power of two at least twice the capacity, minimum 16, so probing wraps with mask_ and
  // the table stays at most half full; capacity 4096 gives 8192 slots.
  size_t size = 16;
  while (size < 2 * capacity) size *= 2;
  // A slot holds a ring position plus one, so 0 marks an empty slot.
  slots_.assign(size, 0);
  mask_ = size - 1;
}

uint64_t AuditJoiner::RecentKeys::hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

uint32_t AuditJoiner::RecentKeys::find(std::string_view key, uint64_t h) const {
  // Probes from the home slot until an empty slot, comparing the stored hash before the string.
  for (size_t i = h & mask_; slots_[i] != 0; i = (i + 1) & mask_) {
    const uint32_t pos = slots_[i] - 1;
    if (ringHash_[pos] == h && ring_[pos] == key) return pos;
  }
  return kNone;
}

// Linear probing: the entries after the freed slot that belong before it
// move up, so every entry stays reachable from its home slot.
void AuditJoiner::RecentKeys::erase(uint32_t pos) {
  size_t i = ringHash_[pos] & mask_;
  while (slots_[i] != pos + 1) i = (i + 1) & mask_;
  // The test for `between` handles wrap-around: an entry at j whose home lies cyclically in (i, j]
  // is already reachable and stays where it is.
  for (size_t j = (i + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
    const size_t home = ringHash_[slots_[j] - 1] & mask_;
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = 0;
}

void AuditJoiner::RecentKeys::Add(std::string_view key) {
  const uint64_t h = hash(key);
  // A key already present is not added again and takes no ring position.
  if (find(key, h) != kNone) return;
  const uint32_t pos = uint32_t(next_);
  // The ring position being reused holds the oldest key. It is unlinked from the table before
  // being overwritten, so the ring keeps the last `capacity` distinct keys, first in, first out.
  if (!ring_[pos].empty()) erase(pos);
  ring_[pos].assign(key);
  ringHash_[pos] = h;
  size_t i = h & mask_;
  while (slots_[i] != 0) i = (i + 1) & mask_;
  slots_[i] = pos + 1;
  next_ = (next_ + 1) % ring_.size();
}

namespace {

// Open events whose storage is dropped rather than kept for reuse.
constexpr size_t kKeepCapacity = 64 * 1024;

void trim(std::string& s) {
  // Buffers up to 64 KiB keep their capacity for the next event; larger ones are freed, so one
  // huge event does not keep its memory afterwards.
  if (s.capacity() > kKeepCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Records of other types return from Add before any key is built.
bool isJoinedType(std::string_view type) {
  return type == "SYSCALL" || type == "EXECVE" || type == "CWD" || type == "PATH" || type == "SOCKADDR" ||
         type == "PROCTITLE" || type == "EOE";
}

}  // namespace

void AuditJoiner::Pending::reset() {
  key.clear();
  firstLine = 0;
  trim(raw);
  hasSyscall = false;
  // The syscall slots are emptied, not removed, so the fixed set of slots stays.
  for (std::string& v : syscall) v.clear();
  hasExecve = false;
  args.clear();
  trim(store);
  proctitle.clear();
  cwd.clear();
  saddr.clear();
  created.clear();
}

void AuditJoiner::Add(uint64_t lineNo, std::string_view line, std::vector<Event>& done) {
  std::vector<KeyValue> fields;
  // Lines that LogLineFields cannot split are dropped.
  if (!LogLineFields(line, fields)) return;
  Add(lineNo, line, fields, done);
}

void AuditJoiner::Add(uint64_t lineNo, std::string_view line, const std::vector<KeyValue>& fields,
                      std::vector<Event>& done) {
  Add(lineNo, line, fields);
  handOver(done);
}

void AuditJoiner::Finish(std::vector<Event>& done) {
  Finish();
  handOver(done);
}

void AuditJoiner::handOver(std::vector<Event>& done) {
  // Ready slots are moved out, but ready_ keeps its size so startEvent can reuse them; readyCount_
  // is the number filled since the last hand-over.
  for (size_t i = 0; i < readyCount_; ++i) done.push_back(std::move(ready_[i]));
  readyCount_ = 0;
}

AuditJoiner::Pending& AuditJoiner::pendingFor(const std::string& key, uint64_t lineNo) {
  std::unique_ptr<Pending> p;
  // Recycles a reset Pending from spare_ when there is one; it is appended as the newest open
  // event.
  if (spare_.empty()) {
    p = std::make_unique<Pending>();
  } else {
    p = std::move(spare_.back());
    spare_.pop_back();
  }
  p->key = key;
  p->firstLine = lineNo;
  pending_.push_back(std::move(p));
  return *pending_.back();
}

void AuditJoiner::Add(uint64_t lineNo, std::string_view line, const std::vector<KeyValue>& fields) {
  // Expiring first completes events opened too long ago, before this line can join them.
  expire(lineNo);
  const std::string_view id = AuditRecordId(line);
  // The record proper starts at its "type" field (a syslog header before it
  // brings fields of its own, "pid" among them).
  size_t from = 0;
  while (from < fields.size() && fields[from].Key != "type") ++from;
  // Lines without an audit id or a "type" field are ignored.
  if (id.empty() || from == fields.size()) return;
  const std::string& type = fields[from].Value;
  if (!isJoinedType(type)) return;
  key_.assign(id);
  // The host of the record (the last "node" and "hostname" field), found
  // in one pass.
  const std::string* host[2] = {nullptr, nullptr};
  for (const KeyValue& kv : fields) {
    if (kv.Key.size() == 4 && kv.Key == std::string_view("node")) host[0] = &kv.Value;
    if (kv.Key.size() == 8 && kv.Key == std::string_view("hostname")) host[1] = &kv.Value;
  }
  // Node and then hostname are appended, each after a '|', so the same id on two hosts makes two
  // events: "42:7" from node "a" becomes "42:7|a".
  for (const std::string* v : host) {
    if (v == nullptr) continue;
    key_ += '|';
    key_ += *v;
  }
  // An open event is never among the completed ones.
  size_t index = 0;
  while (index < pending_.size() && pending_[index]->key != key_) ++index;
  if (index == pending_.size()) {
    // A record whose event is already complete, such as a late line after EOE or expiry, is
    // dropped rather than starting a second event.
    if (doneKeys_.Contains(key_)) return;
    // When kMaxPending events are open, the oldest is completed early to make room.
    if (pending_.size() >= kMaxPending) complete(0);
    pendingFor(key_, lineNo);
    index = pending_.size() - 1;
  }
  Pending& p = *pending_[index];
  if (p.raw.size() < kMaxRaw) {
    // Each line joins raw after a space until kMaxRaw is reached; the line is cut to fit the room
    // left.
    if (!p.raw.empty()) p.raw += ' ';
    p.raw.append(line.substr(0, kMaxRaw - p.raw.size()));
  }
  if (type == "EOE") {
    // EOE closes the event at once, and its own fields are not added.
    complete(index);
    return;
  }
  addFields(p, type, fields, from);
}

namespace {

int syscallFieldIndex(std::string_view key) {
  // A key's position in this list selects its slot in p.syscall; other keys give -1 and are not
  // kept.
  static constexpr std::string_view kNames[] = {"SYSCALL", "exe", "pid", "UID", "uid", "auid", "ppid", "success"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == key) return int(i);
  }
  return -1;
}

}  // namespace

void AuditJoiner::addFields(Pending& p, std::string_view type, const std::vector<KeyValue>& fields, size_t from) {
  if (type == "SYSCALL") {
    static_assert(kSuccess + 1 == kSyscallFields);
    for (size_t i = from + 1; i < fields.size(); ++i) {
      // hasSyscall is set only when the SYSCALL record has a field after "type"; a repeated key
      // overwrites the earlier value.
      p.hasSyscall = true;
      if (const int f = syscallFieldIndex(fields[i].Key); f >= 0) p.syscall[f] = fields[i].Value;
    }
  } else if (type == "EXECVE") {
    p.hasExecve = true;
    for (size_t i = from + 1; i < fields.size(); ++i) {
      // Each argument is appended to store and referred to by offset and size, so one buffer holds
      // them all; keys not shaped like a0 or a0[0] are skipped.
      Argument a;
      if (!argumentKey(fields[i].Key, a.n, a.piece, a.k)) continue;
      a.at = p.store.size();
      a.size = fields[i].Value.size();
      p.store += fields[i].Value;
      p.args.push_back(a);
    }
  } else if (type == "CWD") {
    if (const std::string* v = field(fields, from, "cwd")) p.cwd = *v;
  } else if (type == "PATH") {
    const std::string* name = field(fields, from, "name");
    const std::string* nametype = field(fields, from, "nametype");
    // Only names the record marks CREATE count, and "(null)" names are skipped; the name goes into
    // the shared store.
    if (name && nametype && *nametype == "CREATE" && *name != "(null)") {
      p.created.emplace_back(p.store.size(), name->size());
      p.store += *name;
    }
  } else if (type == "SOCKADDR") {
    if (const std::string* v = field(fields, from, "saddr")) p.saddr = *v;
  } else if (type == "PROCTITLE") {
    if (const std::string* v = field(fields, from, "proctitle")) p.proctitle = *v;
  }
}

void AuditJoiner::expire(uint64_t lineNo) {
  while (!pending_.empty() && pending_.front()->firstLine + window_ < lineNo) complete(0);
}

// Completes every open event in opening order; without this call at the end of input, the last
// events would never be built.
void AuditJoiner::Finish() {
  while (!pending_.empty()) complete(0);
}

void AuditJoiner::complete(size_t index) {
  // The key is remembered before building, so later records with it are dropped; the Pending is
  // then reset and kept in spare_.
  std::unique_ptr<Pending> p = std::move(pending_[index]);
  pending_.erase(pending_.begin() + long(index));
  rememberDone(p->key);
  build(*p);
  p->reset();
  spare_.push_back(std::move(p));
}

void AuditJoiner::rememberDone(const std::string& key) { doneKeys_.Add(key); }

namespace {

// A PID written in decimal without leading zeros, as a number.
bool decimalPid(const std::string& pid, uint64_t& n) {
  // At most 18 digits, so n cannot overflow. A leading zero, as in "007", makes the PID
  // non-numeric, so it is keyed by its text, apart from 7.
  if (pid.empty() || pid.size() > 18 || (pid[0] == '0' && pid.size() > 1)) return false;
  n = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint64_t(c - '0');
  }
  return true;
}

}  // namespace

// The parent entry of `pid`, or nullptr when there is none and `add` is
// false. Adding to a full map clears it first.
AuditJoiner::Parent* AuditJoiner::parentOf(const std::string& pid, bool add) {
  uint64_t n = 0;
  const bool numeric = decimalPid(pid, n);
  if (!add) {
    if (numeric) {
      auto it = execs_.find(n);
      return it == execs_.end() ? nullptr : &it->second;
    }
    auto it = otherExecs_.find(pid);
    return it == otherExecs_.end() ? nullptr : &it->second;
  }
  // At the limit both maps are cleared, forgetting every parent at once.
  if (execs_.size() + otherExecs_.size() >= kMaxExecs) {
    execs_.clear();
    otherExecs_.clear();
  }
  return numeric ? &execs_[n] : &otherExecs_[pid];
}

// A new event of `category` for the records `raw`, in the next ready slot.
Event& AuditJoiner::startEvent(const char* category, const std::string& raw) {
  // Slots past readyCount_ are reused; a new one is appended only when all are in use.
  if (readyCount_ == ready_.size()) ready_.emplace_back();
  Event& e = ready_[readyCount_++];
  e.File.clear();
  e.WinEventLog.clear();
  e.Journal = false;
  e.Audit = category;
  e.Raw = raw;
  return e;
}

// The command line of an exec: the EXECVE arguments (pieces of a split
// argument joined in the order of their numbers) separated by spaces, else
// the PROCTITLE text. Of arguments and pieces written twice the last counts;
// an argument written in pieces is taken from its pieces.
void AuditJoiner::commandLineOf(const Pending& p, std::string& commandLine) {
  commandLine.clear();
  if (!p.hasExecve) {
    commandLine = p.proctitle;
    return;
  }
  // An EXECVE without usable arguments gives an empty line, not the proctitle.
  if (p.args.empty()) return;
  const std::vector<Argument>& args = p.args;
  order_.resize(args.size());
  for (size_t i = 0; i < args.size(); ++i) order_[i] = i;
  // By number, pieces first and by their number; the order of the records
  // among equals.
  std::stable_sort(order_.begin(), order_.end(), [&args](size_t x, size_t y) {
    const Argument &a = args[x], &b = args[y];
    if (a.n != b.n) return a.n < b.n;
    if (a.piece != b.piece) return a.piece;
    return a.piece && a.k < b.k;
  });
  // count is the highest argument number plus one. A number with no argument leaves an empty
  // place, so a0 "x" and a2 "y" give "x  y", with two spaces.
  const size_t count = args[order_.back()].n + 1;
  size_t i = 0;
  for (size_t n = 0; n < count; ++n) {
    if (n) commandLine += ' ';
    if (i == order_.size() || args[order_[i]].n != n) continue;
    // Pieces sort before a whole argument of the same number, so when pieces exist they make up
    // the argument and the whole one is skipped below: a1[1] "b" and a1[0] "a" give "ab".
    const bool pieces = args[order_[i]].piece;
    while (i < order_.size() && args[order_[i]].n == n && args[order_[i]].piece == pieces) {
      size_t last = i;
      // Extends over repeats of the same argument or piece and takes the last, so the later
      // record's value wins.
      while (last + 1 < order_.size() && args[order_[last + 1]].n == n && args[order_[last + 1]].piece == pieces &&
             (!pieces || args[order_[last + 1]].k == args[order_[i]].k)) {
        ++last;
      }
      const Argument& a = args[order_[last]];
      commandLine += p.stored(a.at, a.size);
      i = last + 1;
    }
    while (i < order_.size() && args[order_[i]].n == n) ++i;
  }
}

void AuditJoiner::buildProcessCreation(const Pending& p) {
  std::string& commandLine = commandLine_;
  commandLineOf(p, commandLine);
  const std::string& image = p.syscall[kExe];
  const std::string& pid = p.syscall[kPid];
  const std::string& ppid = p.syscall[kPpid];
  Event& e = startEvent("process_creation", p.raw);
  EventFields f(e);
  f.put("Image", image);
  f.put("CommandLine", commandLine);
  f.put("CurrentDirectory", p.cwd);
  f.put("User", p.syscall[kUidName].empty() ? p.syscall[kUid] : p.syscall[kUidName]);
  f.put("LogonId", p.syscall[kAuid]);
  f.put("ProcessId", pid);
  f.put("ParentProcessId", ppid);
  // The parent is looked up before this process is stored under its own PID, so a later child of
  // this process finds its image and command line.
  if (const Parent* parent = parentOf(ppid, false)) {
    f.put("ParentImage", parent->image);
    f.put("ParentCommandLine", parent->commandLine);
  }
  if (!pid.empty()) {
    Parent& parent = *parentOf(pid, true);
    parent.image = image;
    parent.commandLine = commandLine;
  }
}

void AuditJoiner::build(const Pending& p) {
  // No event is built without SYSCALL fields.
  if (!p.hasSyscall) return;
  const std::string& syscall = p.syscall[kSyscallName];
  const std::string& image = p.syscall[kExe];
  const std::string& pid = p.syscall[kPid];
  // The login uid as a number, as the rules compare it ("LogonId: 0").
  const std::string& user = p.syscall[kUidName].empty() ? p.syscall[kUid] : p.syscall[kUidName];

  const bool exec = p.hasExecve || syscall == "execve" || syscall == "execveat";
  // Any sign of an exec counts, unless the syscall reports success "no".
  if (exec && p.syscall[kSuccess] != "no") buildProcessCreation(p);
  for (const auto& [at, size] : p.created) {
    const std::string_view name = p.stored(at, size);
    std::string target(name);
    // Relative created names are joined to the CWD: cwd "/tmp" and name "x" give "/tmp/x".
    // Absolute names, and any name when cwd is empty, stay as they are.
    if (!target.empty() && target[0] != '/' && !p.cwd.empty()) {
      target = p.cwd + (p.cwd.back() == '/' ? "" : "/") + target;
    }
    EventFields f(startEvent("file_event", p.raw));
    f.put("TargetFilename", target);
    f.put("Image", image);
    f.put("ProcessId", pid);
    f.put("User", user);
  }
  std::string ip, port;
  // A network event is built only for connect with a SOCKADDR that decodeSockaddr accepts, so one
  // audit event can yield events of several categories.
  if (syscall == "connect" && decodeSockaddr(p.saddr, ip, port)) {
    EventFields f(startEvent("network_connection", p.raw));
    f.put("DestinationIp", ip);
    f.put("DestinationPort", port);
    f.put("Initiated", "true");
    f.put("Image", image);
    f.put("ProcessId", pid);
    f.put("User", user);
  }
}

}  // namespace zorva::sigma
