#include "scanner/buildinfo.h"

#include <openssl/crypto.h>
#include <yara/libyara.h>

#include "scanner/buildinfo_values.h"

namespace zorva::scanner {

log::BuildInfo BuildInformation() {
  log::BuildInfo b;
  b.gitCommit = build::kGitCommit;
  // The library actually loaded may differ from the headers built against;
  // the loaded one is what the scan ran with.
  b.versionOpenSSL = OpenSSL_version(OPENSSL_VERSION);
  b.versionYARA = YR_VERSION;
  b.buildStamp = build::kBuildStamp;
  b.toolchainVersion = build::kToolchainVersion;
  b.sigmaCommit = build::kSigmaCommit;
  b.mavoSignaturesCommit = build::kMavoSignaturesCommit;
  b.coreSignaturesCommit = build::kCoreSignaturesCommit;
  return b;
}

}  // namespace zorva::scanner
