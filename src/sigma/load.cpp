/*
 * Loads a Sigma ruleset from a SigmaFileStore into an Engine: the encrypted configuration, then
 * the plain one, then each .yml or .yms file of the given directories, and finally compiles the
 * engine. Each step returns its error to the caller, which stops loading, except a configuration
 * that is absent or cannot be opened, which is reported and skipped. Files ending in .yms are
 * decrypted through the DecryptFunc; with no function set they fail. All messages go through the
 * LoadReporter.
 */
#include <fmt/format.h>

#include "common/limits.h"
#include "common/text.h"
#include "sigma/sigma.h"

namespace zorva::sigma {

// The whole file is read before its size is checked, so an oversized file is still fully loaded; a
// read error is returned unchanged.
Result<std::string> StoreFile::ReadAtMost(uint64_t maxSize) {
  auto data = ReadAll();
  if (data.ok() && data.value().size() > maxSize) {
    return Status::Error(fmt::format("file larger than {} bytes", maxSize));
  }
  return data;
}

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the base name is searched, so a dot in a directory name is never taken as an extension;
// "rules/A.YMS" gives ".yms", and "rules/README" gives an empty string.
std::string lowerExtension(const std::string& path) {
  std::string base = baseName(path);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? std::string() : text::ToLower(base.substr(dot));
}

// Reads one configuration file. Returns an error only for the failures that
// stop loading; the ones that skip the file are reported here.
Status readConfig(Engine& engine, SigmaFileStore& store, const DecryptFunc& decrypt, LoadReporter& report,
                  const std::string& name, bool encrypted) {
  // A configuration that is not on disk is expected to be missing at times: it is noted only at
  // debug level and loading goes on.
  Status onDisk = store.ExistsOnDisk(name);
  if (!onDisk.ok()) {
    report.Debug(fmt::format("could not open sigma config '{}': {}", name, onDisk.message()));
    return Status::Ok();
  }
  auto file = store.Open(name);
  if (!file.ok()) {
    report.Error(fmt::format("could not open sigma config '{}': {}", name, file.error()));
    return Status::Ok();
  }
  std::string text;
  if (encrypted) {
    // Decryption consumes the whole stream, so a failed read is a failed decryption.
    auto data = file.value()->ReadAll();
    // A read error and a missing decrypt function both end up as a failed decryption reported
    // below.
    Result<std::string> plain = data.ok() ? (decrypt ? decrypt(data.value(), name)
                                                     : Result<std::string>(Status::Error("no decryption available")))
                                          : Result<std::string>(data.status());
    if (!plain.ok()) {
      report.Error(fmt::format("could not decrypt sigma config '{}': {}", name, plain.error()));
      return plain.status();
    }
    text = std::move(plain).value();
  } else {
    // A plain configuration larger than kMaxConfigFileSize fails here and stops loading.
    auto data = file.value()->ReadAtMost(limits::kMaxConfigFileSize);
    if (!data.ok()) {
      report.Error(fmt::format("could not read sigma config '{}', {}", name, data.error()));
      return data.status();
    }
    text = std::move(data).value();
  }
  Status s = engine.AddLogSources(text);
  if (!s.ok()) {
    report.Error(fmt::format("could not add sigma log sources to sigma ruleset '{}': {}", name, s.message()));
    return s;
  }
  return Status::Ok();
}

Status readRuleFile(Engine& engine, SigmaFileStore& store, const DecryptFunc& decrypt, LoadReporter& report,
                    const std::string& path, bool encrypted) {
  // Unlike a configuration, a rule file that cannot be opened or read stops the whole load.
  auto file = store.Open(path);
  if (!file.ok()) {
    report.Error(fmt::format("could not open sigma rule '{}': {}", path, file.error()));
    return file.status();
  }
  auto data = file.value()->ReadAll();
  if (!encrypted) {
    if (!data.ok()) {
      report.Error(fmt::format("could not read sigm rule '{}': {}", path, data.error()));
      return data.status();
    }
    Status s = engine.AddRules(data.value());
    if (!s.ok()) {
      report.Error(fmt::format("could not parse sigma rule '{}': {}", path, s.message()));
      return s;
    }
    return Status::Ok();
  }
  Result<std::string> plain = data.ok() ? (decrypt ? decrypt(data.value(), path)
                                                   : Result<std::string>(Status::Error("no decryption available")))
                                        : Result<std::string>(data.status());
  if (!plain.ok()) {
    report.Error(fmt::format("could not decrypt sigma rule '{}': {}", path, plain.error()));
    return plain.status();
  }
  Status s = engine.AddRules(plain.value());
  if (!s.ok()) {
    report.Error(fmt::format("could not parse decrypted sigma rule '{}': {}", path, s.message()));
    return s;
  }
  return Status::Ok();
}

}  // namespace

Status ReadSigmaRules(Engine& engine, SigmaFileStore& store, const DecryptFunc& decrypt, LoadReporter& report,
                      const std::vector<std::string>& dirs) {
  report.Info("Reading Sigma rule sets ...");
  // Both configurations are read before any rule file, the encrypted one first.
  Status s = readConfig(engine, store, decrypt, report, kSigmaConfigEncrypted, true);
  if (!s.ok()) return s;
  s = readConfig(engine, store, decrypt, report, kSigmaConfigPlain, false);
  if (!s.ok()) return s;

  for (const std::string& dir : dirs) {
    auto files = store.List(dir);
    if (!files.ok()) continue;  // an unreadable directory holds no rules
    for (const std::string& path : files.value()) {
      // A file with this base name is skipped in every directory, whatever its case-sensitive
      // extension.
      if (baseName(path) == "zorva.yms") continue;
      std::string ext = lowerExtension(path);
      // The extension was lowercased, so ".YML" counts as plain and ".Yms" as encrypted; any other
      // file is ignored.
      if (ext != ".yml" && ext != ".yms") continue;
      s = readRuleFile(engine, store, decrypt, report, path, ext == ".yms");
      if (!s.ok()) return s;
    }
  }

  // Compile runs once, after every rule file has been added.
  s = engine.Compile();
  if (!s.ok()) {
    report.Error(fmt::format("could not compile sigma ruleset: {}", s.message()));
    return s;
  }
  return Status::Ok();
}

}  // namespace zorva::sigma
