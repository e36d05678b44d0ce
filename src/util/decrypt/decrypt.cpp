#include "util/decrypt/decrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "cipher/cipher.h"
#include "common/safefile.h"

namespace zorva::util::decrypt {

namespace {

using safefile::ErrnoText;

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Status::Error(fmt::format("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The file a path names: a symbolic link is followed, so that the file it
// points to is replaced rather than the link.
std::string resolvedTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

}  // namespace

bool IsPrivateKeyText(std::string_view text) {
  return text.find("BEGIN RSA PRIVATE KEY") != std::string_view::npos;
}

Status DecryptFile(std::string_view privateKeyPem, const std::string& in, const std::string& out) {
  Result<cipher::CipherAsym> c = cipher::NewCipherAsym(privateKeyPem);
  if (!c.ok()) return Status::Error(fmt::format("could not parse private key: {}", c.error()));
  Result<std::string> sealed = readFile(in);
  if (!sealed.ok()) return Status::Error(fmt::format("could not read from file '{}': {}", in, sealed.error()));
  Result<std::string> plain = c.value().Decrypt(sealed.value());
  if (!plain.ok()) return Status::Error(fmt::format("could not decrypt file '{}': {}", in, plain.error()));

  const safefile::WriteOutcome w =
      safefile::WriteFile(resolvedTarget(out), plain.value(), 0600, safefile::Publish::Replace);
  if (w.status.ok()) return Status::Ok();
  // No temporary file: the output could not be opened; a later step failed
  // while writing.
  if (w.failed == safefile::Step::Create) {
    return Status::Error(fmt::format("could not open file '{}' for writing: {}", out, ErrnoText(w.err)));
  }
  return Status::Error(fmt::format("could not write to file '{}': {}", out, ErrnoText(w.err)));
}

}  // namespace zorva::util::decrypt
