// The upgrade flow: guess the installed product, try the update servers one
// after the other until one delivers a ZIP archive, install it with rollback
// and report the old and new versions.
//
// Servers are tried in the order given. A server that fails (download,
// reading the body, opening the archive) is reported and the next one is
// tried; an installation failure ends the flow after the rollback. The
// package is spooled to an unnamed temporary file (0600) in the
// installation's folder, so it is gone on every way out of the process; a
// download over `maxDownload` bytes or longer than `downloadTime` fails.
// A package without a ZIP archive or without a file in it is a server
// failure like an archive that cannot be parsed.
//
// Before anything else the run repairs what an interrupted upgrade left
// inside a swap ("orig-" files whose target is missing go back).
//
// URLs are shown with their password masked ("[masked]").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "util/install/install.h"
#include "util/sink/sink.h"

#ifndef ZORVA_UPGRADE_MAX_DOWNLOAD
#define ZORVA_UPGRADE_MAX_DOWNLOAD (2ull << 30)
#endif
#ifndef ZORVA_UPGRADE_DOWNLOAD_SECONDS
#define ZORVA_UPGRADE_DOWNLOAD_SECONDS 3600
#endif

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
  // Default: the build setting ZORVA_UPGRADE_MAX_DOWNLOAD (2 GiB).
  std::uint64_t maxDownload = ZORVA_UPGRADE_MAX_DOWNLOAD;
  // Default: the build setting ZORVA_UPGRADE_DOWNLOAD_SECONDS (1 hour).
  std::chrono::seconds downloadTime{ZORVA_UPGRADE_DOWNLOAD_SECONDS};
};


// Reads every root-certificate file ("reading server cert from '%s'"); a
// file that cannot be read is reported and skipped.
std::vector<std::string> getServerCerts(const std::vector<std::string>& paths, Sink& sink);

// The three usage lines of a product type, through the standard logger.
void printUpgradeUsage(Sink& sink);

// The whole upgrade; returns the exit status (0 upgraded, 1 failed).
int Run(const Settings& settings, install::Verifier& verifier, Sink& sink);

}  // namespace zorva::util::upgrade
