/*
 * Copies the parsed upgrade options into upgrade::Settings and runs the upgrade with a verifier
 * that forwards to the install signature checks. Before the run, three environment variables may
 * shrink the download bounds.
 */
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "util/cmd/cmd.h"
#include "util/install/install.h"
#include "util/install/signature.h"
#include "util/log/logger.h"
#include "util/upgrade/upgrade.h"

namespace zorva::util::cmd {
namespace {

// Executables and their detached signatures, checked with the built-in
// signing key.
class SignatureVerifier : public install::Verifier {
 public:
  // The path argument is ignored; the descriptor alone decides.
  bool IsExecutable(int fd, const std::string&) override { return install::IsExecutable(fd); }
  bool ValidSignature(const std::string& file, const std::string& signature) override {
    return install::ValidSignature(file, signature);
  }
};

// A positive number from the environment variable `name`, or 0.
std::uint64_t envNumber(const char* name) {
  const char* env = std::getenv(name);
  // strtoull parses a leading decimal number and ignores the rest: "30s" gives 30, while "abc" or
  // an unset variable gives 0.
  unsigned long long v = env ? std::strtoull(env, nullptr, 10) : 0;
  return static_cast<std::uint64_t>(v);
}

// The download bounds. Environment variables may lower them, never raise
// them (tests): ZORVA_UPGRADE_STALL_SECONDS, ZORVA_UPGRADE_DOWNLOAD_SECONDS
// and ZORVA_UPGRADE_MAX_DOWNLOAD_BYTES.
void applyBounds(upgrade::Settings& s) {
  auto lower = [](auto& setting, std::uint64_t v) {
    using T = std::remove_reference_t<decltype(setting)>;
    if constexpr (std::is_integral_v<T>) {
      // Only a positive value below the current setting applies: with a setting of 60, 30 lowers
      // it to 30, while 90 or 0 leaves 60.
      if (v > 0 && v < setting) setting = v;
    } else {
      // Non-integral settings are compared through count() and rebuilt from v units of their own
      // type.
      if (v > 0 && v < static_cast<std::uint64_t>(setting.count())) setting = T(v);
    }
  };
  lower(s.stallTimeout, envNumber("ZORVA_UPGRADE_STALL_SECONDS"));
  lower(s.downloadTime, envNumber("ZORVA_UPGRADE_DOWNLOAD_SECONDS"));
  lower(s.maxDownload, envNumber("ZORVA_UPGRADE_MAX_DOWNLOAD_BYTES"));
}

}  // namespace

int execUpgrade(UpgradeOptions& opts, Sink& sink) {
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
  applyBounds(s);
  SignatureVerifier verifier;
  return upgrade::Run(s, verifier, sink);
}

}  // namespace zorva::util::cmd
