/*
 * Checks detached RSA signatures of files against a PEM public key. ValidSignature reads the file
 * and its signature whole through readWhole. Verify then parses the key with parsePublicKey,
 * requires RSA and runs an SHA-256, PKCS#1 v1.5 digest verification. OpenSSL failures become
 * messages through opensslError, which also empties the error queue so later calls start clean.
 * IsExecutable stands apart: it judges a descriptor by its mode bits or a leading "MZ" and rewinds
 * it.
 */
#include "util/install/signature.h"

#include <cstdint>
#include <limits>

#include "common/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <memory>

#include "cipher/keys.h"
#include "common/openssl_ptr.h"

namespace zorva::util::install {

namespace {

// Takes the earliest queued OpenSSL error and discards the rest; with an empty queue the caller's
// fallback text is returned. ERR_error_string_n truncates to the 256-byte buffer and always
// terminates it.
std::string opensslError(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

openssl::PkeyPtr parsePublicKey(std::string_view pem, std::string& error) {
  // The first PEM block, whatever its label, holds a SubjectPublicKeyInfo.
  openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // A failed memory BIO or PEM_read_bio yields one fixed message, and the queued OpenSSL errors
  // are dropped so they cannot surface in a later opensslError.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    error = "could not decode pem";
    return nullptr;
  }
  const unsigned char* p = der;
  // d2i_PUBKEY advances the pointer it is given, so it gets the copy p and der keeps the start
  // that OPENSSL_free needs; the three PEM buffers are freed whether or not parsing succeeded.
  openssl::PkeyPtr key(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key) error = opensslError("could not parse public key");
  return key;
}

// Regular files only: a FIFO or a device named like an executable or its
// signature must not block the check or fill memory.
bool readWhole(const std::string& path, std::string& out) {
  files::ReadOptions options;
  options.maxSize = std::numeric_limits<std::uint64_t>::max();
  Result<std::string> got = files::ReadRegularFile(path, options);
  if (!got.ok()) return false;
  out = std::move(got).value();
  return true;
}

}  // namespace

bool IsExecutable(int fd) {
  struct stat st {};
  // An execute bit settles the answer without reading; otherwise pread checks the first two bytes
  // at offset 0 and is retried while interrupted by a signal.
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    ::lseek(fd, 0, SEEK_SET);
    return true;
  }
  char head[2] = {};
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  ::lseek(fd, 0, SEEK_SET);
  // Both bytes must arrive, so a one-byte file or a failed read gives false.
  return n == 2 && head[0] == 'M' && head[1] == 'Z';
}

Status Verify(std::string_view publicKeyPem, std::string_view data, std::string_view signature) {
  std::string error;
  auto key = parsePublicKey(publicKeyPem, error);
  if (!key) return Status::Error(error);
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Status::Error("not rsa public key");
  openssl::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Status::Error(opensslError("could not set up signature verification"));
  }
  // A return of 0 (signature mismatch) and a negative one (error) both count as failure below.
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
  if (rc != 1) {
    ERR_clear_error();
    return Status::Error("crypto/rsa: verification error");
  }
  return Status::Ok();
}

bool ValidSignature(const std::string& path, const std::string& sigPath) {
  std::string data;
  std::string signature;
  if (!readWhole(path, data) || !readWhole(sigPath, signature)) return false;
  return Verify(cipher::keys::SigningPublicKey(), data, signature).ok();
}

}  // namespace zorva::util::install
