#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cipher/keys.h"
#include "common/limits.h"
#include "common/readfile.h"
#include "common/safefile.h"
#include "common/unique_fd.h"
#include "util/cmd/cmd.h"
#include "util/decrypt/decrypt.h"
#include "util/log/logger.h"

namespace zorva::util::cmd {

namespace {

// How a --privkey value that is not a key file is named in messages: key
// material (a PEM text of another kind) is never echoed.
std::string displayName(const std::string& path) {
  if (path.find("-----BEGIN") != std::string::npos || path.find('\n') != std::string::npos) {
    return "<PEM text given to --privkey>";
  }
  return path;
}

// A private key file is small: a FIFO or a device (such as /dev/zero) is
// refused at once instead of blocking or filling memory, and the read stops
// at the key-file ceiling.
Result<std::string> readKeyFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Status::Error(fmt::format("open {}: {}", displayName(path), safefile::ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Status::Error(fmt::format("read {}: not a regular file", displayName(path)));
  }
  std::string data;
  const files::ReadAllOutcome read = files::ReadAll(fd.get(), data, limits::kMaxKeyFileSize);
  if (read.tooLarge) {
    return Status::Error(
        fmt::format("read {}: file too large (more than {} bytes)", displayName(path), limits::kMaxKeyFileSize));
  }
  if (!read.ok()) return Status::Error(fmt::format("read {}: {}", displayName(path), safefile::ErrnoText(read.err)));
  return data;
}

// The key text of --privkey: inline PEM, a key file, or the build's default
// log key.
Result<std::string> privateKey(const std::string& option) {
  if (decrypt::IsPrivateKeyText(option)) return option;
  if (option.empty()) return std::string(cipher::keys::LogPrivateKey());
  return readKeyFile(option);
}

}  // namespace

// Opens each sealed file in place; a failing file is reported and the next
// one is tried. The status is 0 unless the key could not be read.
int execDecrypt(const DecryptOptions& opts, const std::vector<std::string>& files) {
  if (files.empty()) {
    log::Info("No file specified to be decrypted");
    return 1;
  }
  Result<std::string> key = privateKey(opts.privkey);
  if (!key.ok()) {
    log::Infof("Could not read private key file: {}", key.error());
    return 1;
  }
  for (const std::string& file : files) {
    log::Infof("Decrypting file '{}' ...", file);
    std::string inPlace;
    Status s = decrypt::DecryptFile(key.value(), file, file, &inPlace);
    if (!s.ok()) {
      log::Infof("Could not decrypt: {}", s.message());
      continue;
    }
    if (!inPlace.empty()) log::Infof("File '{}' was rewritten in place: {}", file, inPlace);
    log::Infof("File '{}' decrypted", file);
  }
  return 0;
}

}  // namespace zorva::util::cmd
