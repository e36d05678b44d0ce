// Test harness: a real rsyslogd as a child process, listening on 127.0.0.1
// only, writing the raw text of every message of each input to its own file
// in a temporary directory. The daemon is stopped when the harness goes away.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace zorva::testing {

// The daemon binary that each harness starts.
inline const char* kRsyslogd = "/usr/sbin/rsyslogd";

// Replaces any existing file, so each Start writes a fresh configuration.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort(bool udp) {
  // Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
  // socket is closed before the port is returned, so another process can take the port before
  // rsyslogd binds it.
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs a shell command; true on exit status 0.
inline bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A self-signed certificate (usable as its own trust anchor) for `cn` with
// the given subjectAltName entries.
inline bool MakeCertificate(const std::string& certPath, const std::string& keyPath, const std::string& cn,
                            const std::string& san) {
  // -nodes writes the key without a passphrase so rsyslogd can load it unattended. The
  // subjectAltName entries are what hostname checks in the TLS tests compare against.
  return Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + keyPath + "' -out '" + certPath +
             "' -days 2 -subj '/CN=" + cn + "' -addext 'subjectAltName=" + san + "' >/dev/null 2>&1");
}

// Polls `pred` until it holds or about `timeout` passed.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // Checks pred every 50 ms until the steady-clock deadline, then once more, so a condition that
  // becomes true at the deadline still counts.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

class Rsyslog {
 public:
  enum class Proto { UDP, TCP, TLS };
  struct Input {
    // The name also names the ruleset r_<name> that routes this input to its own file.
    std::string name;  // also the file name: <dir>/<name>.log
    Proto proto;
    // A port is assigned in the constructor, so Port is valid before Start.
    int port = 0;      // 0: a free port is chosen
  };

  // `certFile`/`keyFile` are needed for TLS inputs.
  Rsyslog(const std::filesystem::path& dir, std::vector<Input> inputs, std::string certFile = "",
          std::string keyFile = "")
      : dir_(dir), inputs_(std::move(inputs)), cert_(std::move(certFile)), key_(std::move(keyFile)) {
    // Ports are chosen here by protocol. UDP and TCP need a free port of their own kind, and TLS
    // counts as TCP.
    for (auto& in : inputs_)
      if (in.port == 0) in.port = FreePort(in.proto == Proto::UDP);
  }
  ~Rsyslog() { Stop(); }
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  // Starts the daemon and waits until every input takes messages.
  ::testing::AssertionResult Start() {
    // Everything the daemon writes, including its work directory, configuration, pid file and
    // console output, stays inside dir_.
    const std::string conf = (dir_ / "rsyslog.conf").string();
    std::ostringstream c;
    // Turning off control-character escaping means received bytes such as line breaks reach the
    // log as sent.
    c << "global(workDirectory=\"" << dir_.string() << "\" parser.escapeControlCharactersOnReceive=\"off\"";
    // The single self-signed certificate serves as CA file, certificate and key pair for every TLS
    // input.
    if (!cert_.empty()) {
      c << " DefaultNetstreamDriverCAFile=\"" << cert_ << "\" DefaultNetstreamDriverCertFile=\"" << cert_
        << "\" DefaultNetstreamDriverKeyFile=\"" << key_ << "\"";
    }
    c << ")\n";
    c << "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n";
    // %rawmsg% writes each message exactly as received, header included, one per line. This is
    // what Lines and the tests compare.
    c << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n";
    for (const auto& in : inputs_) {
      c << "ruleset(name=\"r_" << in.name << "\") { action(type=\"omfile\" file=\"" << LogPath(in.name)
        << "\" template=\"raw\") }\n";
      c << "input(type=\"" << (in.proto == Proto::UDP ? "imudp" : "imtcp") << "\" address=\"127.0.0.1\" port=\""
        << in.port << "\" ruleset=\"r_" << in.name << "\"";
      if (in.proto == Proto::TLS) {
        // TLS inputs are imtcp inputs switched to the OpenSSL stream driver in TLS mode. Anonymous
        // auth mode means client certificates are not checked.
        c << " StreamDriver.Name=\"ossl\" StreamDriver.Mode=\"1\" StreamDriver.AuthMode=\"anon\"";
      }
      c << ")\n";
    }
    WriteFile(conf, c.str());
    const std::string pidFile = (dir_ / "rsyslogd.pid").string();
    const std::string outFile = (dir_ / "rsyslogd.out").string();
    std::error_code ec;
    // The pid file is removed first so a file left by an earlier start in the same directory
    // cannot stop rsyslogd from starting.
    std::filesystem::remove(pidFile, ec);

    // The child sends its stdout and stderr to rsyslogd.out for diagnostics. It then replaces
    // itself with rsyslogd, run with -n so the daemon stays in the foreground as this very pid,
    // which Stop can signal and reap.
    pid_ = fork();
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid_ == 0) {
      FILE* out = std::fopen(outFile.c_str(), "w");
      if (out != nullptr) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      execl(kRsyslogd, kRsyslogd, "-n", "-f", conf.c_str(), "-i", pidFile.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; the parent then sees the child exit during the readiness
      // wait.
      _exit(127);
    }
    // A daemon that has already exited can never become ready. The wait still runs until its
    // timeout, because exited makes the predicate return false rather than end the wait.
    bool ready = WaitFor([&] {
      if (exited()) return false;
      for (const auto& in : inputs_) {
        // UDP has no handshake, so a UDP input counts as ready only once a probe sent to it shows
        // up in its log file. A probe is sent on every poll. TCP and TLS inputs count as ready
        // once a connect succeeds.
        if (in.proto == Proto::UDP) {
          probeUDP(in.port);
          if (ReadFile(LogPath(in.name)).find(kProbe) == std::string::npos) return false;
        } else if (!tcpListening(in.port)) {
          return false;
        }
      }
      return true;
    });
    // The daemon's console output is read before Stop so the failure message can say why it did
    // not start.
    if (!ready) {
      std::string why = ReadFile(outFile);
      Stop();
      return ::testing::AssertionFailure() << "rsyslogd did not come up: " << why;
    }
    return ::testing::AssertionSuccess();
  }

  // SIGTERM first, with up to 5 s to exit. After that, SIGKILL and a blocking wait so no child is
  // left behind. Setting pid_ to -1 lets the destructor call Stop again with no effect.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bool gone = WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // Returns 0 for a name that is not one of the inputs.
  int Port(const std::string& name) const {
    for (const auto& in : inputs_)
      if (in.name == name) return in.port;
    return 0;
  }
  std::string LogPath(const std::string& name) const { return (dir_ / (name + ".log")).string(); }

  // The received messages of one input, one per line, readiness probes left out.
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(LogPath(name)));
    std::string line;
    while (std::getline(in, line))
      if (line.find(kProbe) == std::string::npos) out.push_back(line);
    return out;
  }

  // Waits until the input has received at least `n` messages.
  std::vector<std::string> WaitLines(const std::string& name, size_t n) const {
    // After the timeout this returns whatever lines have arrived, which can be fewer than n, and
    // leaves the check to the caller.
    WaitFor([&] { return Lines(name).size() >= n; });
    return Lines(name);
  }

  // Text of the UDP readiness probe; Lines filters out lines that contain it.
  static constexpr const char* kProbe = "zorva-readiness-probe";

 private:
  // Reaps the child without blocking. Once it has exited, pid_ is set to -1 so Stop does not
  // signal a pid that has already been reaped.
  bool exited() {
    if (pid_ <= 0) return true;
    return waitpid(pid_, nullptr, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
  }

  static bool tcpListening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
  }

  static void probeUDP(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The <14> priority prefix makes the probe a regular syslog message, so rsyslogd logs it.
    std::string msg = std::string("<14>") + kProbe;
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::close(fd);
  }

  std::filesystem::path dir_;
  std::vector<Input> inputs_;
  std::string cert_, key_;
  pid_t pid_ = -1;
};

}  // namespace zorva::testing
