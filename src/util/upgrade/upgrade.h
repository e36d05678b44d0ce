// The upgrade flow: guess the installed product, try the update servers one
// after the other until one delivers a ZIP archive, install it with rollback
// and report the old and new versions.
//
// Servers are tried in the order given. A server that fails (download,
// reading the body, opening the archive) is reported and the next one is
// tried; an installation failure ends the flow after the rollback. The
// archive is read into memory once, in pieces, and opened where it lies.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/status.h"
#include "util/install/install.h"
#include "util/sink/sink.h"

namespace zorva::util::upgrade {

struct Settings {
  std::string path = ".";        // installation directory
  int productType = 0;           // 0: guess from the installation
  bool dev = false;
  bool insecure = false;         // no signature checks
  bool minimal = false;
  bool httpInsecure = false;     // no certificate verification
  bool ntlm = false;
  std::string proxy;
  std::string proxyUser;
  std::string proxyPass;
  std::vector<std::string> rootca;  // files with extra trusted roots
  std::vector<std::string> urls;    // update servers, tried in this order
  // No byte for this long ends a download attempt.
  std::chrono::seconds stallTimeout{60};
};

// Reads every root-certificate file ("reading server cert from '%s'"); a
// file that cannot be read is reported and skipped.
std::vector<std::string> getServerCerts(const std::vector<std::string>& paths, Sink& sink);

// The three usage lines of a product type, through the standard logger.
void printUpgradeUsage(Sink& sink);

// The whole upgrade; returns the exit status (0 upgraded, 1 failed).
// `version` is the program's version variable: set to the installed
// version found.
int Run(const Settings& settings, std::string& version, install::Verifier& verifier, Sink& sink);

}  // namespace zorva::util::upgrade
