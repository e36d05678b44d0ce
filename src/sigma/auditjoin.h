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
#include <deque>
#include <map>
#include <set>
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

 private:
  struct Pending {
    std::string key;  // node and id
    uint64_t firstLine = 0;
    std::string raw;
    std::map<std::string, std::string> syscall;  // SYSCALL fields (last wins)
    bool hasExecve = false;
    std::map<size_t, std::string> args;                       // aN
    std::map<size_t, std::map<size_t, std::string>> pieces;  // aN[k]
    std::string proctitle, cwd, saddr;
    std::vector<std::string> created;  // PATH names with nametype=CREATE
  };
  struct Parent {
    std::string image, commandLine;
  };
  // The facts of the SYSCALL record that the events of one audit event
  // share.
  struct Actor {
    std::string syscall, image, pid, user, logon;
  };

  Pending& pendingFor(const std::string& key, uint64_t lineNo);
  void expire(uint64_t lineNo, std::vector<Event>& done);
  void complete(size_t index, std::vector<Event>& done);
  void build(const Pending& p, std::vector<Event>& done);
  void buildProcessCreation(const Pending& p, const Actor& a, std::vector<Event>& done);
  void rememberDone(const std::string& key);

  size_t window_;
  std::vector<Pending> pending_;  // in the order of their first records
  // Keys of events completed lately, whose later records are dropped.
  std::set<std::string> doneKeys_;
  std::deque<std::string> doneOrder_;
  // The last exec of each PID: the parent of a later exec.
  std::unordered_map<std::string, Parent> execs_;
};

}  // namespace zorva::sigma
