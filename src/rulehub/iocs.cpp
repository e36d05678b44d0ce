// IOC files: file-type signatures, file-name / hash / keyword indicators and
// the two master matchers built from them.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include <re2/re2.h>

#include "rulehub/decrypt.h"
#include "rulehub/rulehub.h"

namespace zorva::rulehub {

namespace {

constexpr std::string_view kMetaChars = ".+*?()|[]{}^$";
constexpr size_t kMaxKeywordLine = 65536;  // one line with its line feed

// Calls `fn(line, hadLineFeed)` for every line; a carriage return before the
// line feed is dropped and a last line without line feed counts.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    bool lf = nl != std::string_view::npos;
    size_t end = lf ? nl : text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line, lf, end - pos)) return;
    if (!lf) break;
    pos = nl + 1;
  }
}

std::vector<std::string_view> splitColumns(std::string_view line) {
  std::vector<std::string_view> cols;
  size_t pos = 0;
  for (;;) {
    size_t sc = line.find(';', pos);
    if (sc == std::string_view::npos) {
      cols.push_back(line.substr(pos));
      return cols;
    }
    cols.push_back(line.substr(pos, sc - pos));
    pos = sc + 1;
  }
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

bool parseScore(std::string_view s, int32_t* out) {
  if (s.empty()) return false;
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;
  }
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool decodeHex(std::string_view text, std::string* out) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extension(const std::string& base) {
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

bool contains(const std::string& s, std::string_view word) { return s.find(word) != std::string::npos; }

}  // namespace

bool isRegexIOC(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (kMetaChars.find(s[i]) != std::string_view::npos && (i == 0 || s[i - 1] != '\\')) return true;
  }
  return false;
}

std::string regexpUnquoteMeta(std::string s) {
  static constexpr std::string_view kUnquote = "\\.+*?()|[]{}^$";
  for (char c : kUnquote) {
    const char pair[2] = {'\\', c};
    s = replaceAll(std::move(s), std::string_view(pair, 2), std::string_view(&c, 1));
  }
  return s;
}

// libyara refuses non-ASCII characters in a regular expression; their bytes
// written as \xNN match the same UTF-8 text.
std::string escapeNonASCII(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

std::string nonASCIIPathRule(const std::string& name) {
  return fmt::format("rule {} {{\n    strings:\n        $u = /[\\x80-\\xff]/\n    condition:\n        $u\n}}", name);
}

std::string generateYaraRule(const std::string& name, const std::vector<std::string>& strings,
                             const std::vector<std::string>& patterns) {
  std::string out = fmt::format("rule {} {{\n    strings:\n", name);
  for (size_t i = 0; i < strings.size(); ++i) {
    std::string s = replaceAll(strings[i], "\\", "\\\\");
    s = replaceAll(std::move(s), "\"", "\\\"");
    out += fmt::format("        $s{:05d} = \"{}\" ascii\n", i, s);
  }
  for (size_t j = 0; j < patterns.size(); ++j) {
    std::string p = escapeNonASCII(replaceAll(patterns[j], "/", "\\/"));
    if (contains(p, "(?i)")) {
      p = replaceAll(std::move(p), "(?i)", "");
      out += fmt::format("        $r{:05d} = /{}/ nocase\n", j, p);
    } else {
      out += fmt::format("        $r{:05d} = /{}/\n", j, p);
    }
  }
  out += "    condition:\n        1 of them\n}";
  return out;
}

void RuleHub::processCSVIOC(std::string_view text, IOCKind kind, bool goodHashes) {
  std::string comment;
  const bool windows = OS == "windows";
  forEachLine(text, [&](std::string_view line, bool, size_t) {
    auto cols = splitColumns(line);
    std::string_view c1 = cols[0];
    if (!c1.empty() && c1.front() == '#') {
      std::string_view marker = c1.substr(0, 2) == "# " ? "# " : "#";
      std::string_view rest = c1.substr(marker.size());
      size_t next = rest.find(marker);
      comment = std::string(next == std::string_view::npos ? rest : rest.substr(0, next));
      return true;
    }
    if (cols.size() < 2) return true;
    std::string_view c2 = cols[1];

    switch (kind) {
      case IOCKind::FileName: {
        int32_t score = 60;
        if (!parseScore(c2, &score)) {
          score = 60;
          comment = std::string(c2);
        }
        std::string_view c3 = cols.size() > 2 ? cols[2] : std::string_view();
        if (c1.empty()) {
          // An empty pattern would flag every path (and breaks the master rule).
          SLog.Debugf("error parsing line col1: '{}' col2: '{}': {}", c1, c2, "empty pattern");
          return true;
        }
        bool regex = isRegexIOC(c1);
        std::string pattern(c1);
        std::string fp(c3);
        if (!regex) pattern = regexpUnquoteMeta(std::move(pattern));
        if (!windows) {
          pattern = regex ? replaceAll(std::move(pattern), "\\\\", "/") : replaceAll(std::move(pattern), "\\", "/");
          fp = replaceAll(std::move(fp), "\\\\", "/");
        }
        std::shared_ptr<const re2::RE2> fpRegex;
        if (!fp.empty()) {
          std::string err;
          fpRegex = compileRegex(fp, &err);
          if (!fpRegex) {
            SLog.Debugf("error parsing line col1: '{}' col2: '{}' col: '{}': {}", c1, c2, c3, err);
            return true;
          }
        }
        FileNameIOC ioc;
        ioc.Comment = comment;
        ioc.Score = score;
        ioc.FpRegex = std::move(fpRegex);
        if (regex) {
          std::string err;
          auto re = compileRegex(pattern, &err);
          if (!re) {
            SLog.Debugf("error parsing line col1: '{}' col2: '{}': {}", c1, c2, err);
            return true;
          }
          ioc.FiocType = "regex";
          ioc.FiocRegex = std::move(re);
          fileNameIOCPatterns.push_back(std::move(pattern));
        } else {
          ioc.FiocType = "string";
          ioc.FiocString = pattern;
          fileNameIOCStrings.push_back(std::move(pattern));
        }
        FileNameIOCs.push_back(std::move(ioc));
        break;
      }
      case IOCKind::Hash: {
        HashMap* target = nullptr;
        switch (c1.size()) {
          case 32: target = goodHashes ? &GoodMD5hashes : &MalMD5hashes; break;
          case 40: target = goodHashes ? &GoodSHA1hashes : &MalSHA1hashes; break;
          case 64: target = goodHashes ? &GoodSHA256hashes : &MalSHA256hashes; break;
          default: break;
        }
        if (target) (*target)[std::string(c1)] = std::string(c2);
        break;
      }
      case IOCKind::Magic: {
        std::string bytes;
        if (!decodeHex(c1, &bytes)) {
          std::fputs(fmt::format("Error processing {}", c1).c_str(), stdout);
          return true;
        }
        MagicHeaders[bytes] = std::string(c2);
        break;
      }
    }
    return true;
  });
  if (kind == IOCKind::Hash) {
    SLog.Debugf("now {} malware and {} false positive hashes are initialized",
                MalMD5hashes.size() + MalSHA1hashes.size() + MalSHA256hashes.size(),
                GoodMD5hashes.size() + GoodSHA1hashes.size() + GoodSHA256hashes.size());
  } else if (kind == IOCKind::Magic) {
    SLog.Debugf("now {} file type signatures have been initialized", MagicHeaders.size());
  }
}

bool RuleHub::processPlainIOC(std::string_view text) {
  std::unordered_map<std::string, std::string> found;
  std::string comment = "not set";
  bool tooLong = false;
  forEachLine(text, [&](std::string_view line, bool lf, size_t rawLength) {
    if (rawLength + (lf ? 1 : 0) > kMaxKeywordLine) {
      tooLong = true;
      return false;
    }
    if (line.find_first_not_of(std::string_view(" \t\0", 3)) == std::string_view::npos) return true;
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) {
      size_t start = line.find_first_not_of(" \t\n\f\r", hash + 1);
      comment = start == std::string_view::npos ? std::string() : std::string(line.substr(start));
      return true;
    }
    found[std::string(line)] = comment;
    return true;
  });
  if (tooLong) {
    SLog.Errorf("could not process keyword IOCs: {}", "line too long");
    return false;
  }
  for (auto& [k, v] : found) KeywordIOCs[k] = std::move(v);
  return true;
}

void RuleHub::compilePlainIOCs() {
  if (KeywordIOCs.empty()) return;
  std::vector<const std::string*> keys;
  keys.reserve(KeywordIOCs.size());
  for (const auto& kv : KeywordIOCs) keys.push_back(&kv.first);
  // Longer keywords first: where two start at the same place the longer one
  // is reported. Ties sorted for a stable pattern from run to run.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
    return a->size() != b->size() ? a->size() > b->size() : *a < *b;
  });
  std::string pattern = "(";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) pattern += '|';
    pattern += re2::RE2::QuoteMeta(*keys[i]);
  }
  pattern += ")";
  std::string err;
  KeywordIOCRegex = compileRegex(pattern, &err);
  if (!KeywordIOCRegex) {
    SLog.Errorf("could not create a master regex from all keyword IOCs '{}': {}", pattern, err);
    return;
  }
  SLog.Debugf("master keyword IOC Regex Count: {}", KeywordIOCs.size());
  compileKeywordLiterals();
}

void RuleHub::compileKeywordLiterals() {
  KeywordIOCLiterals.reset();
  KeywordIOCEntries.clear();
  std::vector<std::string_view> literals;
  literals.reserve(KeywordIOCs.size());
  for (const auto& entry : KeywordIOCs) {
    literals.push_back(entry.first);
    KeywordIOCEntries.push_back(&entry);
  }
  auto set = LiteralSet::Compile(literals);
  if (!set.ok()) {
    SLog.Debugf("keyword IOCs are searched by the regular expression alone: {}", set.error());
    KeywordIOCEntries.clear();
    return;
  }
  KeywordIOCLiterals = std::move(set).value();
}

void RuleHub::readFileTypeSignatures() {
  for (const auto& dir : FILE_TYPE_SIGS) {
    auto files = assetStore->EnumerateFiles(dir);
    if (!files.ok()) {
      SLog.Errorf("could not enumerate '{}': {}", dir, files.error());
      continue;
    }
    for (const auto& path : files.value()) {
      if (!contains(path, "file-type-signatures")) continue;
      SLog.Infof("Reading file type signatures '{}'", path);
      auto r = assetStore->Open(path);
      if (!r.ok()) {
        SLog.Errorf("could not open file type signatures '{}': {}", path, r.error());
        continue;
      }
      auto text = ReadAll(*r.value());
      if (!text.ok()) {
        SLog.Errorf("could not open file type signatures '{}': {}", path, text.error());
        continue;
      }
      processCSVIOC(text.value(), IOCKind::Magic, false);
    }
  }
}

void RuleHub::readIOCs(bool soft) {
  SLog.Info("Reading IOCs ...");
  // Opens and reads one file (decrypting ".dat"); reports with the given
  // texts and returns false when the file is to be skipped.
  auto load = [&](const std::string& path, bool encrypted, std::string_view what, std::string* out) {
    auto r = assetStore->Open(path);
    if (r.ok()) {
      auto text = ReadAll(*r.value());
      if (text.ok()) {
        if (!encrypted) {
          *out = std::move(text).value();
          return true;
        }
        auto plain = getDecryptedReader(text.value(), path);
        if (plain.ok()) {
          *out = std::move(plain).value();
          return true;
        }
        SLog.Errorf("could not encrypt {} '{}': {}", what, path, plain.error());
        return false;
      }
      r = text.status();
    }
    SLog.Errorf("could not read {}{} '{}': {}", encrypted ? "encrypted " : "", what, path, r.error());
    return false;
  };

  for (const auto& dir : SIG_DIRS) {
    auto files = assetStore->EnumerateFiles(dir);
    if (!files.ok()) {
      SLog.Errorf("could not enumerate '{}': {}", dir, files.error());
      continue;
    }
    for (const auto& path : files.value()) {
      const std::string base = baseName(path);
      const std::string ext = extension(base);
      const bool txt = ext == ".txt", dat = ext == ".dat";
      if (!txt && !dat) continue;
      std::string text;

      if (contains(base, "filename")) {
        if (soft) {
          SLog.Infof("Skipping file name IOCs '{}' due to soft mode", path);
          continue;
        }
        if (txt) {
          SLog.Infof("Reading file name IOCs '{}'", path);
        } else {
          SLog.Infof("Reading encrypted file name IOCs '{}'", path);
        }
        if (!load(path, dat, "file name IOCs", &text)) continue;
        processCSVIOC(text, IOCKind::FileName, false);
      }
      if (contains(base, "hash")) {
        bool good;
        if (txt) {
          if (!load(path, false, "hash IOCs", &text)) continue;
          if (contains(base, "falsepositive")) {
            SLog.Infof("Reading false positive hash IOCs '{}'", path);
            good = true;
          } else if (contains(base, "trusted-hash")) {
            SLog.Infof("Reading trusted hashes '{}'", path);
            good = true;
          } else {
            SLog.Infof("Reading hash IOCs '{}'", path);
            good = false;
          }
        } else {
          SLog.Infof("Reading encrypted hash IOCs '{}'", path);
          if (!load(path, true, "hash IOCs", &text)) continue;
          good = contains(base, "falsepositive");
        }
        processCSVIOC(text, IOCKind::Hash, good);
      }
      if (contains(base, "keyword")) {
        if (txt) {
          SLog.Infof("Reading keyword IOCs '{}'", path);
        } else {
          SLog.Infof("Reading encrypted keyword IOCs '{}'", path);
        }
        if (!load(path, dat, "keyword IOCs", &text)) continue;
        processPlainIOC(text);
      }
    }
  }

  if (fileNameIOCStrings.empty()) return;
  std::string rule = generateYaraRule("filenameiocs", fileNameIOCStrings, fileNameIOCPatterns);
  // The master rule works on bytes and folds only ASCII letters, while the
  // exact check (RE2) works on UTF-8 characters and folds Unicode case: on a
  // path with non-ASCII characters "." or a counted class spans a different
  // number of bytes and (?i) folds differently. Such paths always pass the
  // pre-filter, so it never rejects what the exact check accepts. Plain
  // strings are byte substrings on both sides and need no such help.
  if (!fileNameIOCPatterns.empty()) {
    rule += '\n';
    rule += nonASCIIPathRule("filenameiocs_nonascii_path");
  }
  auto compiled = yara::Rules::Compile(rule);
  if (!compiled.ok()) {
    SLog.Errorf("error creating a master yara rule from all filename IOCs: {}", compiled.error());
    return;
  }
  FileNameIOCRule = std::move(compiled).value();
  SLog.Debugf("master filename IOC rule count: {} strings, {} regex", fileNameIOCStrings.size(),
              fileNameIOCPatterns.size());
}

}  // namespace zorva::rulehub
