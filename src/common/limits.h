// Ceilings on what outside input may make the programs spend. Each is a
// setting of the build (CMake cache variables of the same name); the values
// below are the defaults when a file is compiled outside that build.
//
// They are large enough for real signature bases and configurations and
// small enough that a hostile or broken file ends with an error instead of
// exhausting memory.
#pragma once

#include <cstdint>

#ifndef ZORVA_MAX_INFLATED_SIZE
#define ZORVA_MAX_INFLATED_SIZE (256ull << 20)
#endif
#ifndef ZORVA_MAX_SIGNATURE_FILE_SIZE
#define ZORVA_MAX_SIGNATURE_FILE_SIZE (256ull << 20)
#endif
#ifndef ZORVA_MAX_CONFIG_FILE_SIZE
#define ZORVA_MAX_CONFIG_FILE_SIZE (1ull << 20)
#endif
#ifndef ZORVA_MAX_KEY_FILE_SIZE
#define ZORVA_MAX_KEY_FILE_SIZE (64ull << 10)
#endif
#ifndef ZORVA_MAX_EXCLUDE_LINE
#define ZORVA_MAX_EXCLUDE_LINE 4096
#endif

namespace zorva::limits {

// Bytes one zlib stream may inflate to: the plaintext of an encrypted
// signature file (both schemes) and of a hybrid envelope.
inline constexpr uint64_t kMaxInflatedSize = ZORVA_MAX_INFLATED_SIZE;

// Bytes one file of the signature store may hold, read from disk or
// inflated from the appended archive.
inline constexpr uint64_t kMaxSignatureFileSize = ZORVA_MAX_SIGNATURE_FILE_SIZE;

// Bytes of a configuration file: the scanner's INI file, the directory
// excludes and the Sigma log-source configuration.
inline constexpr uint64_t kMaxConfigFileSize = ZORVA_MAX_CONFIG_FILE_SIZE;

// Bytes of a PEM key file (a 16384-bit RSA key in PEM is about 13 KB).
inline constexpr uint64_t kMaxKeyFileSize = ZORVA_MAX_KEY_FILE_SIZE;

// Bytes of one line of the directory excludes file (one path pattern).
inline constexpr uint64_t kMaxExcludeLine = ZORVA_MAX_EXCLUDE_LINE;

}  // namespace zorva::limits
