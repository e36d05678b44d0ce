// Helpers shared by the utility's tests: a temporary folder, file access,
// signing with the test signing key, and sealing/opening with OpenSSL
// directly (independent of the code under test where it matters).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/tempdir.h"

namespace zorva::util::testing {

using zorva::testing::ReadFile;
using zorva::testing::TempDir;

inline void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::string TestData(const std::string& name) {
  return std::string(ZORVA_TEST_DATA_DIR) + "/testdata/" + name;
}

inline std::string KeyFile(const std::string& name) { return std::string(ZORVA_SOURCE_DIR) + "/keys/" + name; }

// RSASSA-PKCS1-v1_5 / SHA-256 signature of `data` with a PEM private key.
inline std::string Sign(const std::string& privatePemPath, std::string_view data) {
  FILE* f = std::fopen(privatePemPath.c_str(), "r");
  if (f == nullptr) return "";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::fclose(f);
  if (!key) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, p, data.size()) != 1) return "";
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, p, data.size()) != 1) return "";
  sig.resize(len);
  return sig;
}

}  // namespace zorva::util::testing
