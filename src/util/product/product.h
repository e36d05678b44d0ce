// Product types of a scanner installation and the guess of type and version
// from the files in its directory.
//
// Types: 1 zorva-core-win, 2 zorva-core-linux, 3 zorva-core-osx, 0 unknown.
// The guess reads only the installation directory: indicator executables
// name the type, "changes.log" the program version and "signatures/sigrev"
// the signature-set version. Every step is reported as a super-debug line.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"
#include "util/sink/sink.h"

namespace zorva::util::product {

enum Type : int { Unknown = 0, Win = 1, Linux = 2, Osx = 3 };

// The canonical name ("zorva-core-linux"); empty for 0 and unknown values.
std::string String(int t);
// "ZORVA Core <version> for Linux" and so on; empty for 0.
std::string Pretty(int t, std::string_view version);
// Parses a product name exactly (letter case matters); the macOS type also
// answers to zorva-core-mac, -macos, -macosx and -darwin. Otherwise "unknown type".
Result<Type> Set(std::string_view name);
// "zorva-core-win, zorva-core-linux, zorva-core-osx": the names for help texts.
std::string CanonicalNames();

struct Guess {
  Type type = Unknown;
  std::string version = "?";           // program version from the change log
  std::string signatureVersion = "?";  // "2018.09.25" from "2018/09/25"
};

// Guesses from the installation at `path`. Fails only with "Contradicting
// indicators for product type"; missing files give type 0 or "?" versions.
Result<Guess> GuessFromPath(const std::string& path, Sink& sink);

// The version of one change-log line: 3 or 4 white-space separated fields
// with "Version" second give the third field; otherwise empty.
std::string VersionFromChangeLogLine(std::string_view line, Sink& sink);
// The signature-set version of the sigrev text ("?" when it has another form).
std::string SignatureVersion(std::string_view sigrev, Sink& sink);

}  // namespace zorva::util::product
