/*
 * Encrypts one file for an RSA public key. The source is read whole into memory, sealed by the
 * CipherAsym built from the PEM text, and written to the target, which is created or truncated
 * with mode 0600. Each step returns its failure as a Status and stops the chain, so a read, key or
 * encryption error returns before the target is opened.
 */
#include "cipher/encrypt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "cipher/cipher.h"
#include "common/readfile.h"
#include "common/unique_fd.h"

namespace zorva::cipher {

namespace {

Result<std::string> readWhole(const std::string& path) {
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Status::Error(fmt::format("could not open file '{}': {}", path, std::strerror(errno)));
  std::string data;
  struct stat st {};
  // The fstat size is only a capacity hint. If fstat fails or reports zero, the read still
  // proceeds and the string grows as needed.
  if (::fstat(in.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  const files::ReadAllOutcome read = files::ReadAll(in.get(), data);
  if (!read.ok()) return Status::Error(fmt::format("could not read file '{}': {}", path, std::strerror(read.err)));
  return data;
}

}  // namespace

Status EncryptFile(const std::string& publicKeyPem, const std::string& source, const std::string& target) {
  Result<std::string> plain = readWhole(source);
  if (!plain.ok()) return plain.status();
  Result<CipherAsym> cipher = NewCipherAsymPub(publicKeyPem);
  if (!cipher.ok()) return cipher.status();
  Result<std::string> sealed = cipher.value().Encrypt(plain.value());
  if (!sealed.ok()) return sealed.status();

  // Never through a symbolic link planted under the result's name.
  UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    // errno is copied before formatting because the library calls that follow may overwrite it.
    const int e = errno;
    return Status::Error(fmt::format("could not open file '{}': {}", target,
                                     e == ELOOP ? "it is a symbolic link" : std::strerror(e)));
  }
  const std::string& text = sealed.value();
  std::size_t done = 0;
  while (done < text.size()) {
    // write may store fewer bytes than asked, so the loop resumes at the offset reached. An
    // interrupted call is retried without advancing.
    const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(fmt::format("could not write file '{}': {}", target, std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close can still mean lost data (e.g. on NFS).
  if (::close(out.Release()) != 0) {
    return Status::Error(fmt::format("could not close file '{}': {}", target, std::strerror(errno)));
  }
  return Status::Ok();
}

}  // namespace zorva::cipher
