// Real journal files for tests, made without a running journald: entries
// are written in the journal export format and converted by
// systemd-journal-remote. `journalctl --file` reads them back as the
// reference reader.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace zorva::journal::testing {

// One entry: its fields in order ("__REALTIME_TIMESTAMP" and
// "__MONOTONIC_TIMESTAMP" set the entry's times).
using Entry = std::vector<std::pair<std::string, std::string>>;

inline std::string ExportText(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    for (const auto& [k, v] : e) {
      if (v.find('\n') == std::string::npos) {
        out += k + "=" + v + "\n";
        continue;
      }
      // A value with a line end in the binary form: the name, "\n", the
      // value's size as 64-bit little endian, the value and "\n".
      out += k + "\n";
      for (int i = 0; i < 8; ++i) out += static_cast<char>((v.size() >> (8 * i)) & 0xFF);
      out += v + "\n";
    }
    out += "\n";
  }
  return out;
}

// The converter, where Debian installs it.
inline std::string JournalRemote() {
  for (const char* p : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Writes `entries` to the journal file `out` (which must end in ".journal"),
// creating its folder.
inline bool MakeJournal(const std::vector<Entry>& entries, const std::string& out) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(out).parent_path(), ec);
  const std::string exportPath = out + ".export";
  std::ofstream(exportPath, std::ios::binary) << ExportText(entries);
  const std::string cmd = JournalRemote() + " -o '" + out + "' '" + exportPath + "' >/dev/null 2>&1";
  const bool ok = !JournalRemote().empty() && std::system(cmd.c_str()) == 0;
  std::remove(exportPath.c_str());
  return ok;
}

// Standard output of a shell command.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A syslog entry of `identifier` (whose program wrote its pid into the tag)
// at `usec` microseconds since 1970.
inline Entry SyslogEntry(uint64_t usec, const std::string& identifier, const std::string& pid,
                         const std::string& message, const std::string& host = "web01") {
  return {{"__REALTIME_TIMESTAMP", std::to_string(usec)},
          {"__MONOTONIC_TIMESTAMP", std::to_string(usec % 1000000000)},
          {"_BOOT_ID", "0123456789abcdef0123456789abcdef"},
          {"_TRANSPORT", "syslog"},
          {"_HOSTNAME", host},
          {"SYSLOG_IDENTIFIER", identifier},
          {"_PID", pid},
          {"SYSLOG_PID", pid},
          {"MESSAGE", message}};
}

}  // namespace zorva::journal::testing
