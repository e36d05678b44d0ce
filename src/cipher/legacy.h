// The legacy signature-file scheme, still read by the scanner.
//
// Layout of a legacy file: plaintext length L (uint64 little-endian, 8 bytes),
// IV (16 bytes), AES-256-CBC ciphertext without padding scheme. The AES key is
// the 32 ASCII characters of `pelu`, which mixes the pass phrase, the salt and
// the file's base name, so a renamed file no longer opens. For names ending
// in ".yas" the plaintext is a zlib stream whose two header bytes are stored
// with arbitrary values.
// All functions are pure and thread-safe; failures come back as values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "common/status.h"

namespace zorva::cipher {

// The legacy key text: 32 lower-case hex characters (an MD5 digest) over
// pass phrase + salt, mixed with the base name without extension when both
// `salt` and `name` are non-empty.
std::string pelu(std::string_view passPhrase, std::string_view salt, std::string_view name);

// Legacy decryption of `data` stored under `name`. Errors:
// "header too short (%d bytes)", "ciphertext too short (%d<%d)", and for
// ".yas" names the errors of remagic/unpack.
Result<std::string> Quorvel(std::string_view data, std::string_view passPhrase, std::string_view salt,
                            std::string_view name);

// Replaces the first two bytes by the zlib header 78 9C.
// Error: "data too short to unpack (%d bytes)".
Result<std::string> remagic(std::string_view data);
// Inflates a zlib stream to at most `maxSize` bytes. Error:
// "could not unpack: %s" with the inflater's error.
Result<std::string> unpack(std::string_view data, std::uint64_t maxSize = limits::kMaxInflatedSize);

// Base name of a store path without its extension ("a/b/rules.v2.yas" ->
// "rules.v2"); a name without "." is kept whole.
std::string_view legacyBaseName(std::string_view name);

}  // namespace zorva::cipher
