#include "util/upgrade/upgrade.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/product/product.h"
#include "util/update/update.h"

namespace zorva::util::upgrade {
namespace {

constexpr std::size_t kPieceSize = 1024 * 1024;

struct Download {
  std::vector<std::string> pieces;
  std::size_t total = 0;
};

// Reads the package stream to its end into pieces of 1 MiB.
Result<Download> readAll(ByteStream& stream, Sink& sink) {
  Download d;
  for (;;) {
    if (d.pieces.empty() || d.pieces.back().size() == kPieceSize) {
      d.pieces.emplace_back();
      d.pieces.back().reserve(kPieceSize);
    }
    std::string& piece = d.pieces.back();
    std::size_t had = piece.size();
    piece.resize(kPieceSize);
    ReadOutcome r = stream.Read({reinterpret_cast<std::uint8_t*>(piece.data()) + had, kPieceSize - had});
    piece.resize(had + r.n);
    d.total += r.n;
    if (!r.error.ok()) {
      sink.Infof("Read {} bytes of update pack via HTTP: {}", d.total, r.error.message());
      return r.error;
    }
    if (r.eof) return d;
  }
}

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
  std::vector<update::Client> clients;
  for (const std::string& url : s.urls) {
    sink.SuperDebugf("Add upgrade URL: {}", url);
    update::ClientSettings one = base;
    one.url = url;
    Result<update::Client> c = update::Client::NewClient(one, sink);
    if (!c.ok()) {
      sink.Errorf("could not use update URL {}: {}", url, c.error());
      continue;
    }
    clients.push_back(std::move(c).value());
  }
  return clients;
}

enum class Attempt { NextServer, Installed, InstallFailed };

Attempt tryServer(const update::Client& client, const Settings& s, int type, install::Verifier& verifier,
                  Sink& sink) {
  sink.Infof("Downloading from {}...", client.url());
  Download download;
  {
    Result<std::unique_ptr<ByteStream>> stream = client.DownloadLatest(type);
    if (!stream.ok()) {
      sink.Infof("Download failed: {}", stream.error());
      return Attempt::NextServer;
    }
    Result<Download> got = readAll(*stream.value(), sink);
    if (!got.ok()) return Attempt::NextServer;
    download = std::move(got).value();
  }  // the response is closed here
  Result<std::unique_ptr<install::Archive>> archive = install::Archive::Open(std::move(download.pieces));
  if (!archive.ok()) {
    sink.Infof("Could not parse ZIP file: {}", archive.error());
    return Attempt::NextServer;
  }
  install::Options options{s.minimal, s.insecure};
  Status st = install::Install(s.path, *archive.value(), options, verifier, sink);
  if (!st.ok()) {
    sink.Infof("Failed to install to {} from archive: {}", s.path, st.message());
    return Attempt::InstallFailed;
  }
  return Attempt::Installed;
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

int Run(const Settings& s, std::string& version, install::Verifier& verifier, Sink& sink) {
  sink.Infof("Starting Upgrade Process");
  int type = s.productType;
  Result<product::Guess> guess = product::GuessFromPath(s.path, sink);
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
  const std::string oldVersion = version;
  std::vector<update::Client> clients = buildClients(s, sink);
  bool installed = false;
  for (const update::Client& client : clients) {
    Attempt a = tryServer(client, s, type, verifier, sink);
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
  Result<product::Guess> after = product::GuessFromPath(s.path, sink);
  if (!after.ok()) {
    sink.Infof("Successfully upgraded {}", product::Pretty(type, oldVersion));
  } else {
    sink.Infof("Successfully upgraded from {} to {}", product::Pretty(type, oldVersion),
               product::Pretty(type, after.value().version));
  }
  return 0;
}

}  // namespace zorva::util::upgrade
