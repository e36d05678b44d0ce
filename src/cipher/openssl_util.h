// Internal to the cipher module: the owning handles of common/openssl_ptr.h
// and the CBC helper shared by the hybrid and the legacy scheme. Not a
// module face.
#pragma once

#include <openssl/err.h>

#include <string>

#include "common/openssl_ptr.h"
#include "common/status.h"

namespace zorva::cipher {

using openssl::BioPtr;
using openssl::CipherCtxPtr;
using openssl::DecoderCtxPtr;
using openssl::MdCtxPtr;
using openssl::PkeyCtxPtr;
using openssl::PkeyPtr;

// Text of the oldest queued OpenSSL error (or "unknown error"); clears the
// thread's queue so later calls start clean.
std::string lastOpensslError();

// Runs an initialised, unpadded CBC context over `data` (a whole number of
// blocks) in place.
Status cbcInPlace(EVP_CIPHER_CTX* ctx, std::string& data, bool decrypt = false);

}  // namespace zorva::cipher
