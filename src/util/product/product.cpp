/*
 * Maps product types to names and guesses an installation's type and versions from its directory.
 * GuessFromPath opens changes.log and signatures/sigrev and runs guessType over the indicator
 * executables. It then takes the first change-log line that VersionFromChangeLogLine accepts and
 * turns the sigrev text into a dotted version with SignatureVersion. Unreadable files leave the
 * "?" defaults of Guess; only conflicting indicators make the guess fail, and each step is
 * reported to the sink at super-debug level.
 */
#include "util/product/product.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/text.h"

namespace zorva::util::product {
namespace {

// Files whose presence names the product of an installation.
const std::pair<const char*, Type> INDICATORS[] = {
    {"zorva-core-win-x86.exe", Win},     {"zorva-core-win-x64.exe", Win},
    {"zorva-core-linux-x86", Linux},     {"zorva-core-linux-x64", Linux},
    {"zorva-core-macosx-x64", Osx},
};

// Splits on any run of white space, so leading, trailing and repeated blanks produce no empty
// fields.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// Go-style %#v of a list of strings: []string{"a", "b"}.
std::string quotedList(const std::vector<std::string>& items) {
  std::string s = "[]string{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += text::Quote(items[i]);
  }
  return s + "}";
}

// Every indicator is checked: several of the same type agree, and the first one found of a
// different type fails at once. With none present the result is Unknown.
Result<Type> guessType(const std::filesystem::path& dir, Sink& sink) {
  Type guess = Unknown;
  for (const auto& [name, type] : INDICATORS) {
    sink.SuperDebugf("use '{}' as indicator for '{}' (current: {})", name, String(type), String(guess));
    std::error_code ec;
    if (!std::filesystem::exists(dir / name, ec)) {
      // exists() reports a plain absence as false without setting the error code, so ENOENT's text
      // is logged in that case.
      sink.SuperDebugf("indicator usage failed: {}", ec ? ec.message() : std::strerror(ENOENT));
      continue;
    }
    if (guess != Unknown && guess != type) {
      sink.SuperDebugf("current guess: {}, found guess: {}", String(guess), String(type));
      return Status::Error("Contradicting indicators for product type");
    }
    sink.SuperDebugf("set '{}' as guess", String(type));
    guess = type;
  }
  return guess;
}

}  // namespace

std::string String(int t) {
  switch (t) {
    case Win: return "zorva-core-win";
    case Linux: return "zorva-core-linux";
    case Osx: return "zorva-core-osx";
    default: return "";
  }
}

std::string Pretty(int t, std::string_view version) {
  switch (t) {
    case Win: return fmt::format("ZORVA Core {} for Windows", version);
    case Linux: return fmt::format("ZORVA Core {} for Linux", version);
    case Osx: return fmt::format("ZORVA Core {} for mac OS", version);
    default: return "";
  }
}

Result<Type> Set(std::string_view name) {
  if (name == "zorva-core-win") return Win;
  if (name == "zorva-core-linux") return Linux;
  for (std::string_view mac : {"zorva-core-osx", "zorva-core-mac", "zorva-core-macos", "zorva-core-macosx",
                               "zorva-core-darwin"}) {
    if (name == mac) return Osx;
  }
  return Status::Error("unknown type");
}

std::string CanonicalNames() { return String(Win) + ", " + String(Linux) + ", " + String(Osx); }

std::string VersionFromChangeLogLine(std::string_view line, Sink& sink) {
  std::vector<std::string> f = fields(line);
  sink.SuperDebugf("version guess: found fields {}", quotedList(f));
  // For "2018-09-25 Version 0.9.1 beta" there are four fields and the second is "Version", so
  // "0.9.1" is returned.
  if ((f.size() == 3 || f.size() == 4) && f[1] == "Version") return f[2];
  return "";
}

std::string SignatureVersion(std::string_view sigrev, Sink& sink) {
  std::string s = text::TrimSpace(sigrev);
  if (s.size() < 9) {
    sink.SuperDebugf("signature guess: line length is too short, got: {}", s.size());
    return "?";
  }
  if (s[4] != '/' || s[7] != '/') {
    sink.SuperDebugf("line has wrong format: {}", text::Quote(s));
    return "?";
  }
  // Only the slashes at indexes 4 and 7 are checked, not the digits; "2018/09/25" becomes
  // "2018.09.25", and everything from index 8 is kept, so "2018/09/25 x" gives "2018.09.25 x".
  return s.substr(0, 4) + "." + s.substr(5, 2) + "." + s.substr(8);
}

Result<Guess> GuessFromPath(const std::string& path, Sink& sink) {
  const std::filesystem::path dir(path);
  Guess g;
  std::ifstream changes(dir / "changes.log");
  if (!changes) sink.SuperDebugf("could not guess from path: changelog error: {}", std::strerror(errno));
  std::ifstream sigrev(dir / "signatures" / "sigrev");
  if (!sigrev) sink.SuperDebugf("could not guess from path: sigrev error: {}", std::strerror(errno));

  // The type is guessed before any version is read, so a contradiction returns without reading
  // either file.
  Result<Type> type = guessType(dir, sink);
  if (!type.ok()) return type.status();
  g.type = type.value();

  std::string line;
  // The first line that yields a version ends the loop; later Version lines are ignored.
  while (changes && std::getline(changes, line)) {
    std::string v = VersionFromChangeLogLine(line, sink);
    if (!v.empty()) {
      g.version = v;
      break;
    }
  }
  if (sigrev) {
    std::stringstream all;
    all << sigrev.rdbuf();
    g.signatureVersion = SignatureVersion(all.str(), sink);
  } else {
    sink.SuperDebugf("signature guess: can not read signature version: {}", std::strerror(ENOENT));
  }
  return g;
}

}  // namespace zorva::util::product
