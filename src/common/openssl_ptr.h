// Owning handles for OpenSSL objects: `std::unique_ptr`s whose deleter
// calls the object's own free function. Header only; a target that includes
// it links OpenSSL itself (libcrypto, and libssl for the SSL handles).
#pragma once

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace zorva::openssl {

// One deleter for every handle type below (overloads by type).
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};

using BioPtr = std::unique_ptr<BIO, Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Free>;
using MdPtr = std::unique_ptr<EVP_MD, Free>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Free>;
using X509Ptr = std::unique_ptr<X509, Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free>;
using SslPtr = std::unique_ptr<SSL, Free>;

}  // namespace zorva::openssl
