/*
 * Path helpers for the scanner. They give lexical base and directory names and classify file
 * systems by statfs type number, so pseudo file systems, and remote ones unless asked for, can be
 * skipped. They also handle the NOWALK suffix of scan paths and expand %NAME%, $NAME and ${NAME}
 * from the environment.
 */
#include "scanner/walk.h"

#include <sys/statfs.h>

#include <cstdlib>

#include <re2/re2.h>

namespace zorva::scanner {

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string DirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash is kept, so "/a" gives CleanPath("/") rather than an empty string; "b" has no slash
  // and gives ".".
  return CleanPath(p.substr(0, k + 1));
}

FsClass FsClassOfType(uint32_t type) {
  switch (type) {
    case 0x0000517B: case 0x0000564C: case 0x00006969: case 0x00C36400: case 0x01021997:
    case 0x47504653: case 0x5346414F: case 0x6B414653: case 0x73757245: case 0x7461636F:
    case 0xABABABAB: case 0xABBA1974: case 0xFF534D42:
      return FsClass::Remote;
    case 0x00009FA0: case 0x0027E0EB: case 0x0BAD1DEA: case 0x42494E4D: case 0x43415D53:
    case 0x50495045: case 0x62646576: case 0x62656572: case 0x64626720: case 0x958458F6:
    case 0xDE5E81E4: case 0xF97CFF8C:
      return FsClass::Pseudo;
    default:
      return FsClass::Local;
  }
}

FsClass FsClassOf(const std::string& path) {
  struct statfs sf{};
  // A failed statfs classifies the path as Local, so it is not skipped.
  if (statfs(path.c_str(), &sf) != 0) return FsClass::Local;
  return FsClassOfType(static_cast<uint32_t>(sf.f_type));
}

bool skipPath(const std::string& path, bool alldrives) {
  switch (FsClassOf(path)) {
    case FsClass::Pseudo: return true;
    case FsClass::Remote: return !alldrives;
    default: return false;
  }
}

ScanPath ParseScanPath(const std::string& raw) {
  ScanPath sp;
  size_t colon = raw.rfind(':');
  std::string_view last = colon == std::string::npos ? std::string_view(raw) : std::string_view(raw).substr(colon + 1);
  // Only an exact final part counts: "/data:NOWALK" is not recursive. In "/a:NOWALK:/b" the last
  // part is "/b", so it stays recursive, yet the loop below still removes ":NOWALK" and gives
  // "/a:/b".
  sp.recursive = last != "NOWALK";
  static constexpr std::string_view kSuffix = ":NOWALK";
  std::string p;
  p.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, kSuffix.size(), kSuffix) == 0) {
      i += kSuffix.size();
    } else {
      p.push_back(raw[i++]);
    }
  }
  sp.path = std::move(p);
  return sp;
}

namespace {

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// $NAME and ${NAME} replaced by the environment; a "$" not followed by a name
// (or an unterminated "${") stays as written.
std::string expandDollar(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '$' at the very end is copied as it is.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string::npos) {
        // For an unterminated "${", the '$' is copied here and the loop copies the '{' next.
        out.push_back(s[i]);
        continue;
      }
      out += envValue(s.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && isNameChar(s[j])) ++j;
    // A '$' followed by no name character, as in "$-", stays literal.
    if (j == i + 1) {
      out.push_back(s[i]);
      continue;
    }
    out += envValue(s.substr(i + 1, j - i - 1));
    // i ends on the last name character, so the loop's ++i resumes just after the name.
    i = j - 1;
  }
  return out;
}

}  // namespace

std::string customExpandEnv(const std::string& path) {
  // Paths containing "$Recycle" skip expansion entirely.
  if (path.find("$Recycle") != std::string::npos) return path;
  static const RE2 kPercent(R"(%([A-Za-z86_\(\)]+)%)");
  std::string s = path;
  // %NAME% becomes ${NAME} so that expandDollar handles both forms: "%HOME%/x" becomes
  // "${HOME}/x", then HOME's value followed by "/x".
  RE2::GlobalReplace(&s, kPercent, R"(${\1})");
  return expandDollar(s);
}

}  // namespace zorva::scanner
