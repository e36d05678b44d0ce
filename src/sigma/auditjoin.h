// Joins the records auditd writes for one system call into one Sigma event.
//
// An exec on Linux is several audit records with the same
// "msg=audit(TIME:SERIAL)": SYSCALL (exe, comm, pid, ppid, uid, auid),
// EXECVE (the arguments), CWD, PATH (one per file name) and often
// PROCTITLE, ended by EOE. `AuditJoiner` collects them and, once an event
// is complete, builds the events that rules of the categories
// process_creation, file_event and network_connection look at:
//
//   process_creation   an execve (EXECVE records, or a SYSCALL execve or
//                      execveat) that did not fail: Image (exe),
//                      CommandLine (the EXECVE arguments joined with
//                      blanks, hex decoded, split arguments a1[0], a1[1]...
//                      joined; PROCTITLE when there is no EXECVE),
//                      CurrentDirectory (CWD), User (the uid's name of the
//                      enriched part, else the number), LogonId (the auid
//                      number, as rules compare it), ProcessId,
//                      ParentProcessId, and
//                      ParentImage / ParentCommandLine when an earlier exec
//                      of the parent's PID was joined from the same log.
//   file_event         one per PATH record with nametype=CREATE:
//                      TargetFilename (relative names completed with CWD),
//                      Image, ProcessId, User.
//   network_connection a connect (SYSCALL connect) with an IPv4 or IPv6
//                      SOCKADDR: DestinationIp, DestinationPort,
//                      Initiated "true", Image, ProcessId, User.
//
// Each built event has `Audit` = its category, an empty `File`, `Raw` =
// the joined records (one blank between records) and the fields above in
// `Data`. Other record types (USER_*, CRED_*, SERVICE_*, ...) are not
// joined.
//
// An event is complete at its EOE record, when its first record lies more
// than `window` lines behind the line being added, or at `Finish`. Records
// of an event completed by the window that come later are dropped, so an
// event is built at most once. Pure: no I/O; one joiner per log file, used
// by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sigma/sigma.h"

namespace zorva::sigma {

// Lines within which the records of one event are joined.
inline constexpr size_t kAuditJoinWindow = 512;

// "TIME:SERIAL" of the "audit(TIME:SERIAL)" stamp of an audit record line;
// empty when there is none.
std::string_view AuditRecordId(std::string_view line);

class AuditJoiner {
 public:
  explicit AuditJoiner(size_t window = kAuditJoinWindow);

  // Adds the audit record `line` with its fields (`LogLineFields`) as line
  // number `lineNo` of the log (counting every line, increasing). Events it
  // completes, and those the window closes, are appended to `done`.
  void Add(uint64_t lineNo, std::string_view line, const std::vector<KeyValue>& fields, std::vector<Event>& done);
  // The same, reading the fields from the line.
  void Add(uint64_t lineNo, std::string_view line, std::vector<Event>& done);
  // Completes every event still open, in the order of their first records.
  void Finish(std::vector<Event>& done);

  // The same without handing events over: the completed events wait in the
  // joiner (`ReadyCount`, `Ready`) until `ClearReady`. Their storage is
  // reused by later events, and with it what the engine keeps in an event
  // between scans (which log sources fit it).
  void Add(uint64_t lineNo, std::string_view line, const std::vector<KeyValue>& fields);
  void Finish();
  size_t ReadyCount() const { return readyCount_; }
  Event& Ready(size_t i) { return ready_[i]; }
  void ClearReady() { readyCount_ = 0; }

 private:
  // The SYSCALL facts the events use, each the value of the last SYSCALL
  // field of that name.
  enum SyscallField { kSyscallName, kExe, kPid, kUidName, kUid, kAuid, kPpid, kSuccess, kSyscallFields };
  // An EXECVE argument aN or a piece aN[k] of one; its value is
  // `store[at, at + size)` of its event.
  struct Argument {
    size_t n = 0, k = 0;
    bool piece = false;
    size_t at = 0, size = 0;
  };
  // One open event. Kept for reuse once built: its strings keep their
  // storage.
  struct Pending {
    std::string key;  // node and id
    uint64_t firstLine = 0;
    std::string raw;
    bool hasSyscall = false;  // a SYSCALL record with fields was added
    std::string syscall[kSyscallFields];
    bool hasExecve = false;
    std::vector<Argument> args;  // in the order of the records
    std::string store;           // argument values and created names
    std::string proctitle, cwd, saddr;
    std::vector<std::pair<size_t, size_t>> created;  // PATH names with nametype=CREATE, in `store`

    void reset();
    std::string_view stored(size_t at, size_t size) const { return std::string_view(store).substr(at, size); }
  };
  struct Parent {
    std::string image, commandLine;
  };

  Pending& pendingFor(const std::string& key, uint64_t lineNo);
  void addFields(Pending& p, std::string_view type, const std::vector<KeyValue>& fields, size_t from);
  void expire(uint64_t lineNo);
  void complete(size_t index);
  void build(const Pending& p);
  void buildProcessCreation(const Pending& p);
  void commandLineOf(const Pending& p, std::string& commandLine);
  Event& startEvent(const char* category, const std::string& raw);
  void rememberDone(const std::string& key);
  void handOver(std::vector<Event>& done);

  size_t window_;
  std::vector<std::unique_ptr<Pending>> pending_;  // in the order of their first records
  std::vector<std::unique_ptr<Pending>> spare_;    // built, for reuse
  std::string key_;                                // the key of the record being added
  // Keys of events completed lately, whose later records are dropped: the
  // last `capacity` distinct keys in a ring of reused strings, found through
  // an open-addressing table of ring positions (no allocation per key).
  class RecentKeys {
   public:
    explicit RecentKeys(size_t capacity);
    bool Contains(std::string_view key) const { return find(key, hash(key)) != kNone; }
    // Adds `key` unless present; the oldest key leaves when the ring is full.
    void Add(std::string_view key);

   private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static uint64_t hash(std::string_view key);
    uint32_t find(std::string_view key, uint64_t h) const;  // ring position or kNone
    void erase(uint32_t pos);
    std::vector<std::string> ring_;
    std::vector<uint64_t> ringHash_;
    std::vector<uint32_t> slots_;  // ring position + 1; 0: empty
    size_t mask_ = 0;
    size_t next_ = 0;
  };
  RecentKeys doneKeys_;
  // The last exec of each PID: the parent of a later exec. Decimal PIDs by
  // their number, anything else by its text.
  std::unordered_map<uint64_t, Parent> execs_;
  std::unordered_map<std::string, Parent> otherExecs_;
  Parent* parentOf(const std::string& pid, bool add);
  // Completed events, the first `readyCount_` of `ready_`.
  std::vector<Event> ready_;
  size_t readyCount_ = 0;
  // Scratch of `commandLineOf` and of the event it builds.
  std::vector<size_t> order_;
  std::string commandLine_;
};

}  // namespace zorva::sigma
