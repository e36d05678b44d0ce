#include <cstdlib>

#include "util/cmd/cmd.h"
#include "util/install/install.h"
#include "util/install/signature.h"
#include "util/log/logger.h"
#include "util/upgrade/upgrade.h"

namespace zorva::util::cmd {
namespace {

// The updater's messages on the utility's console logger.
class ConsoleSink : public Sink {
 public:
  void Write(LogLevel level, std::string_view message) override {
    switch (level) {
      case LogLevel::Info: log::Write(log::Level::Info, message); break;
      case LogLevel::Warning: log::Write(log::Level::Warning, message); break;
      case LogLevel::Error: log::Write(log::Level::Error, message); break;
      case LogLevel::Debug:
        if (log::Settings().debug) log::Write(log::Level::Debug, message);
        break;
      case LogLevel::SuperDebug:
        if (log::Settings().superDebug) log::Write(log::Level::Debug, message);
        break;
      case LogLevel::Standard: log::StdPrint(message); break;
    }
  }
};

// Executables and their detached signatures, checked with the built-in
// signing key.
class SignatureVerifier : public install::Verifier {
 public:
  bool IsExecutable(int fd, const std::string&) override { return install::IsExecutable(fd); }
  bool ValidSignature(const std::string& file, const std::string& signature) override {
    return install::ValidSignature(file, signature);
  }
};

// A download that receives no byte for this long is given up. The
// environment variable ZORVA_UPGRADE_STALL_SECONDS shortens it (tests).
std::chrono::seconds stallTimeout() {
  const char* env = std::getenv("ZORVA_UPGRADE_STALL_SECONDS");
  long v = env ? std::strtol(env, nullptr, 10) : 0;
  return std::chrono::seconds(v > 0 ? v : 60);
}

}  // namespace

int execUpgrade(UpgradeOptions& opts, const std::vector<std::string>&) {
  upgrade::Settings s;
  s.path = opts.path;
  s.productType = opts.productType.type;
  s.dev = opts.dev;
  s.insecure = opts.insecure;
  s.minimal = opts.minimal;
  s.httpInsecure = opts.httpInsecure;
  s.ntlm = opts.ntlm;
  s.proxy = opts.proxy;
  s.proxyUser = opts.proxyUser;
  s.proxyPass = opts.proxyPass;
  s.rootca = opts.rootca;
  for (const urls::URL& u : opts.url.Items) s.urls.push_back(u.text);
  s.stallTimeout = stallTimeout();
  ConsoleSink sink;
  SignatureVerifier verifier;
  return upgrade::Run(s, Version(), verifier, sink);
}

}  // namespace zorva::util::cmd
