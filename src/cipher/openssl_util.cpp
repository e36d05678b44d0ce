/*
 * Helpers shared by the cipher code: one turns the thread's OpenSSL error queue into text, the
 * other drives an unpadded CBC context over a buffer in place.
 */
#include "cipher/openssl_util.h"

#include <algorithm>
#include <climits>

namespace zorva::cipher {

std::string lastOpensslError() {
  // ERR_get_error takes the oldest entry; the clear drops any entries queued after it.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Status cbcInPlace(EVP_CIPHER_CTX* ctx, std::string& data, bool decrypt) {
  // EVP lengths are int: walk large buffers in block-aligned chunks.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min(kChunk, data.size() - done);
    int outLen = 0;
    // Input and output share the buffer. The 1 GiB chunk fits in int and is a multiple of the
    // block size, and with padding off each update must return exactly the bytes it was given.
    const int ok = decrypt ? EVP_DecryptUpdate(ctx, p + done, &outLen, p + done, static_cast<int>(n))
                           : EVP_EncryptUpdate(ctx, p + done, &outLen, p + done, static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(outLen) != n) return Status::Error(lastOpensslError());
    done += n;
  }
  int finLen = 0;
  unsigned char tail[EVP_MAX_BLOCK_LENGTH];
  const int ok = decrypt ? EVP_DecryptFinal_ex(ctx, tail, &finLen) : EVP_EncryptFinal_ex(ctx, tail, &finLen);
  // All data was handled by the updates, so finishing must emit nothing.
  if (ok != 1 || finLen != 0) return Status::Error(lastOpensslError());
  return Status::Ok();
}

}  // namespace zorva::cipher
