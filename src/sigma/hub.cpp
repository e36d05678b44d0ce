// Glue between the loader and the signature store. Kept in its own file so
// that users of the engine alone do not pull in the store.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "rulehub/decrypt.h"
#include "rulehub/rulehub.h"
#include "sigma/sigma.h"

namespace zorva::sigma {

namespace {

// Reads one rule hub asset; ReadAtMost passes the limit to rulehub::ReadAll rather than using the
// base class's read-then-check.
class HubFile : public StoreFile {
 public:
  explicit HubFile(rulehub::AssetReaderPtr r) : r_(std::move(r)) {}
  Result<std::string> ReadAll() override { return rulehub::ReadAll(*r_); }
  Result<std::string> ReadAtMost(uint64_t maxSize) override { return rulehub::ReadAll(*r_, maxSize); }

 private:
  rulehub::AssetReaderPtr r_;
};

// Adapts a RuleHub to SigmaFileStore: Open and List go through the hub, while ExistsOnDisk and
// OpenOnDisk look only at files under the hub's working directory.
class HubStore : public SigmaFileStore {
 public:
  explicit HubStore(rulehub::RuleHub& hub) : hub_(hub) {}

  Status ExistsOnDisk(const std::string& name) override {
    // With no working directory the name is used as given, so it resolves against the process's
    // current directory.
    std::string path = hub_.workingDir.empty() ? name : hub_.workingDir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return Status::Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
    }
    return Status::Ok();
  }
  Result<std::unique_ptr<StoreFile>> Open(const std::string& name) override {
    auto r = hub_.Open(name);
    if (!r.ok()) return r.status();
    return std::unique_ptr<StoreFile>(std::make_unique<HubFile>(std::move(r).value()));
  }
  Result<std::unique_ptr<StoreFile>> OpenOnDisk(const std::string& name) override {
    // A file-system store is built on each call, rooted at the same working directory that
    // ExistsOnDisk checks.
    rulehub::FSAssetStore disk(hub_.workingDir);
    auto r = disk.Open(name);
    if (!r.ok()) return r.status();
    return std::unique_ptr<StoreFile>(std::make_unique<HubFile>(std::move(r).value()));
  }
  Result<std::vector<std::string>> List(const std::string& dir) override { return hub_.EnumerateFiles(dir); }

 private:
  rulehub::RuleHub& hub_;
};

}  // namespace

Status ReadSigmaRulesFromHub(Engine& engine, rulehub::RuleHub& hub) {
  HubStore store(hub);
  DecryptFunc decrypt = [](std::string_view data, const std::string& name) {
    return rulehub::getDecryptedReader(data, name);
  };
  // When the hub names no directories, the default SIGMA_DIRS are scanned instead.
  return ReadSigmaRules(engine, store, decrypt, hub.SLog, hub.SIGMA_DIRS.empty() ? SIGMA_DIRS : hub.SIGMA_DIRS);
}

}  // namespace zorva::sigma
