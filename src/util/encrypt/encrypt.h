// Sealing of signature files for the scanner (package `encrypt`).
//
// `EncryptFile` seals one file with the public half of the built-in
// signature-file key, so that the scanner's signature loader opens it, and
// writes the Base64 envelope under a name whose extension tells the scanner
// the kind of file (.yas YARA, .yms Sigma, .dat IOC list, .enc anything
// else). An existing file is never overwritten: the first free name of
// "<name>", "2_<name>", "3_<name>", ... is taken. The output appears under
// its final name only when complete (temporary file, then a no-replace
// move). The input is never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "util/sink/sink.h"

namespace zorva::util::encrypt {

// Largest input accepted (300 MiB); one byte more is refused.
constexpr int64_t kMaxFileSize = 314572800;

// The output name for an input name (last path element), from the lower-cased
// name: .yar/.yac -> .yas, .yara -> .yas, .yml/.yaml -> .yms, .txt -> .dat,
// anything else gets ".enc" appended. The case of the kept part stays.
// `rule` receives the debug text naming the rule that applied.
std::string SealedName(const std::string& name, std::string* rule = nullptr);

// "file too big, max size is 314572800 bytes" above the limit.
Status CheckSize(int64_t size);

// Seals `path` into `destdir` (created with its parents, 0755, when
// missing) or, when `destdir` is empty, beside the input. Returns the path
// written; the steps are told to `sink` (Debug and SuperDebug lines, and
// one Info line naming the file written).
Result<std::string> EncryptFile(const std::string& path, const std::string& destdir, Sink& sink);

}  // namespace zorva::util::encrypt
