// Internal to the cipher module: owning handles for OpenSSL objects and the
// CBC helper shared by the hybrid and the legacy scheme. Not a module face.
#pragma once

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/bio.h>

#include <memory>
#include <string>

#include "common/status.h"

namespace zorva::cipher {

struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct DecoderCtxFree { void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Text of the oldest queued OpenSSL error (or "unknown error"); clears the
// thread's queue so later calls start clean.
std::string lastOpensslError();

// Runs an initialised, unpadded CBC context over `data` (a whole number of
// blocks) in place.
Status cbcInPlace(EVP_CIPHER_CTX* ctx, std::string& data, bool decrypt = false);

}  // namespace zorva::cipher
