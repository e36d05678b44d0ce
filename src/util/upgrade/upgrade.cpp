/*
 * Carries out one upgrade run. Run first repairs an interrupted swap, then settles the product
 * type, either as given or as guessed from the installation. It then builds one update client per
 * configured URL and tries them in order through tryServer. For each server, fetchArchive spools
 * the download into an unnamed temporary file next to the installation, bounded by maxDownload,
 * and opens that file as a ZIP archive; only then does install::Install see it. A failed fetch
 * moves on to the next client, a failed install ends the run with 1, and success reports the
 * guessed version before and after.
 */
#include "util/upgrade/upgrade.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/unique_fd.h"
#include "util/https/secure.h"
#include "util/product/product.h"
#include "util/update/update.h"

namespace zorva::util::upgrade {
namespace {

namespace fs = std::filesystem;

// An unnamed file (0600) in the installation's folder, or in its nearest
// existing parent for a first installation: it takes the download and
// vanishes with the process however it ends.
Result<UniqueFd> spoolFile(const std::string& path) {
  std::error_code ec;
  fs::path dir = fs::absolute(path, ec);
  while (!fs::is_directory(dir, ec) && dir.has_parent_path() && dir != dir.parent_path()) dir = dir.parent_path();
  // O_TMPFILE creates a file that never has a name, so nothing is left behind on any exit; if this
  // open fails for any reason, the named fallback below is tried.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string name = (dir / ".zorva-download-XXXXXX").string();
  fd.Reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    return Status::Error(fmt::format("could not create a temporary file in {}: {}", dir.string(), std::strerror(errno)));
  }
  ::unlink(name.c_str());
  return fd;
}

Status writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Status::Error(fmt::format("could not write the download: {}", std::strerror(errno)));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Status::Ok();
}

// Copies the package stream to `fd` up to its end; returns the bytes
// written. More than `max` bytes fail the download.
Result<std::uint64_t> spool(ByteStream& stream, int fd, std::uint64_t max, Sink& sink) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    ReadOutcome r = stream.Read(buf);
    // The limit is checked before writing, so a chunk that would cross max is not written at all:
    // with max 1000, total 900 and a 200-byte read, 1100 > 1000 fails and total stays 900.
    Status s = total + r.n > max ? Status::Error(fmt::format("the package is larger than {} bytes", max))
                                 : writeAll(fd, buf.data(), r.n);
    // Bytes returned by a read that also carried an error are still written and counted, so the
    // report shows everything that reached the file.
    if (s.ok()) total += r.n;
    if (s.ok() && !r.error.ok()) s = r.error;
    if (!s.ok()) {
      sink.Infof("Read {} bytes of update pack via HTTP: {}", total, s.message());
      return s;
    }
    // eof is tested only after the chunk is written, because the last read can deliver bytes
    // together with eof.
    if (r.eof) return total;
  }
}

// All clients share one copy of the HTTP settings, with the root certificates read once here; a
// URL that NewClient rejects is reported and left out, so the result can be shorter than s.urls or
// empty.
std::vector<update::Client> buildClients(const Settings& s, Sink& sink) {
  update::ClientSettings base;
  base.dev = s.dev;
  base.http.insecure = s.httpInsecure;
  base.http.proxy = s.proxy;
  base.http.proxyUser = s.proxyUser;
  base.http.proxyPass = s.proxyPass;
  base.http.ntlm = s.ntlm;
  base.http.rootCAs = getServerCerts(s.rootca, sink);
  base.http.stallTimeout = s.stallTimeout;
  base.http.overallTimeout = s.downloadTime;
  std::vector<update::Client> clients;
  for (const std::string& url : s.urls) {
    sink.SuperDebugf("Add upgrade URL: {}", https::MaskUrlPassword(url));
    update::ClientSettings one = base;
    one.url = url;
    Result<update::Client> c = update::Client::NewClient(one, sink);
    if (!c.ok()) {
      sink.Errorf("could not use update URL {}: {}", https::MaskUrlPassword(url), c.error());
      continue;
    }
    clients.push_back(std::move(c).value());
  }
  return clients;
}

enum class Attempt { NextServer, Installed, InstallFailed };

// Downloads the package of one server into an unnamed temporary file and
// opens it as an archive; null when this server failed (reported).
std::unique_ptr<install::Archive> fetchArchive(const update::Client& client, const Settings& s, int type,
                                               Sink& sink) {
  Result<UniqueFd> file = spoolFile(s.path);
  if (!file.ok()) {
    sink.Errorf("Download failed: {}", file.error());
    return nullptr;
  }
  Result<std::uint64_t> size = Status::Ok();
  {
    Result<std::unique_ptr<ByteStream>> stream = client.DownloadLatest(type);
    if (!stream.ok()) {
      sink.Infof("Download failed: {}", stream.error());
      return nullptr;
    }
    size = spool(*stream.value(), file.value().get(), s.maxDownload, sink);
    if (!size.ok()) return nullptr;
  }  // the response is closed here
  if (size.value() == 0) {
    sink.Infof("Could not parse ZIP file: the package holds no ZIP archive");
    return nullptr;
  }
  // Release hands the raw descriptor to OpenFd, so the UniqueFd here no longer closes it.
  Result<std::unique_ptr<install::Archive>> archive = install::Archive::OpenFd(file.value().Release());
  if (!archive.ok()) {
    sink.Infof("Could not parse ZIP file: {}", archive.error());
    return nullptr;
  }
  if (archive.value()->FileCount() == 0) {
    sink.Infof("Could not parse ZIP file: the archive holds no file");
    return nullptr;
  }
  return std::move(archive).value();
}

// Maps the two stages onto Attempt: any fetch failure gives NextServer, an install failure gives
// InstallFailed, which Run treats as final.
Attempt tryServer(const update::Client& client, const Settings& s, int type, install::Verifier& verifier,
                  Sink& sink) {
  sink.Infof("Downloading from {}...", https::MaskUrlPassword(client.url()));
  std::unique_ptr<install::Archive> archive = fetchArchive(client, s, type, sink);
  if (!archive) return Attempt::NextServer;
  install::Options options;
  options.minimal = s.minimal;
  options.insecure = s.insecure;
  Status st = install::Install(s.path, *archive, options, verifier, sink);
  if (!st.ok()) {
    sink.Errorf("Failed to install to {} from archive: {}", s.path, st.message());
    return Attempt::InstallFailed;
  }
  return Attempt::Installed;
}

// An upgrade killed inside a swap left the old file under its "orig-"
// name and nothing under its own: put it back before the installation is
// looked at.
void repairInterrupted(const std::string& path, Sink& sink) {
  install::FileOps ops;
  Result<int> restored = install::RestoreInterrupted(path, sink, ops);
  if (!restored.ok()) {
    sink.Errorf("could not repair the interrupted upgrade in {}: {}", path, restored.error());
  } else if (restored.value() > 0) {
    sink.Infof("Repaired the installation after an interrupted upgrade ({} file(s) restored)", restored.value());
  }
}

}  // namespace

std::vector<std::string> getServerCerts(const std::vector<std::string>& paths, Sink& sink) {
  std::vector<std::string> certs;
  for (const std::string& p : paths) {
    sink.Infof("reading server cert from '{}'", p);
    std::ifstream in(p, std::ios::binary);
    std::stringstream all;
    if (in) all << in.rdbuf();
    if (!in || in.bad()) {
      sink.Errorf("could not read server cert: open {}: {}", p, std::strerror(errno));
      continue;
    }
    certs.push_back(all.str());
  }
  return certs;
}

void printUpgradeUsage(Sink& sink) {
  for (int t : {product::Win, product::Linux, product::Osx}) {
    sink.Printf("# zorva-core-util upgrade -t {}", product::String(t));
  }
}

int Run(const Settings& s, install::Verifier& verifier, Sink& sink) {
  sink.Infof("Starting Upgrade Process");
  repairInterrupted(s.path, sink);
  int type = s.productType;
  std::string version;  // of the installed product
  Result<product::Guess> guess = product::GuessFromPath(s.path, sink);
  // A given type wins over the guess; the guess then supplies only the old version, shown as "?"
  // when guessing failed.
  if (type != 0) {
    version = guess.ok() ? guess.value().version : "?";
  } else if (!guess.ok()) {
    sink.Infof("Product type could not be determined, please provide the product type as follows:");
    printUpgradeUsage(sink);
    return 1;
  } else {
    type = guess.value().type;
    version = guess.value().version;
  }
  std::vector<update::Client> clients = buildClients(s, sink);
  bool installed = false;
  for (const update::Client& client : clients) {
    Attempt a = tryServer(client, s, type, verifier, sink);
    // An install failure stops the loop at once: the remaining servers are not tried.
    if (a == Attempt::InstallFailed) return 1;
    if (a == Attempt::Installed) {
      installed = true;
      break;
    }
  }
  if (!installed) {
    sink.Errorf("no update server delivered a package; the installation is unchanged");
    return 1;
  }
  // A second guess after installing reads the new version; if it fails, the message names only the
  // old one.
  Result<product::Guess> after = product::GuessFromPath(s.path, sink);
  if (!after.ok()) {
    sink.Infof("Successfully upgraded {}", product::Pretty(type, version));
  } else {
    sink.Infof("Successfully upgraded from {} to {}", product::Pretty(type, version),
               product::Pretty(type, after.value().version));
  }
  return 0;
}

}  // namespace zorva::util::upgrade
