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

// The ";"-separated columns of `line` into `cols` (reused from line to line).
void splitColumns(std::string_view line, std::vector<std::string_view>& cols) {
  cols.clear();
  size_t pos = 0;
  for (;;) {
    size_t sc = line.find(';', pos);
    if (sc == std::string_view::npos) {
      cols.push_back(line.substr(pos));
      return;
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

// Doubled backslashes are halved first (left to right, as a search and
// replace does), then each backslash before one of the other meta characters
// is dropped. That second step is one pass: dropping a backslash never
// forms a new pair of backslash and meta character, so removing the pairs
// of one character after another gives the same text.
std::string regexpUnquoteMeta(std::string s) {
  static constexpr std::string_view kMeta = ".+*?()|[]{}^$";
  s = replaceAll(std::move(s), "\\\\", "\\");
  if (s.find('\\') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && kMeta.find(s[i + 1]) != std::string_view::npos) ++i;
    out.push_back(s[i]);
  }
  return out;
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

namespace {

// The comment a "#" line sets for the lines below it: the text after "# "
// (or "#") up to the next such marker.
std::string commentOf(std::string_view c1) {
  std::string_view marker = c1.substr(0, 2) == "# " ? "# " : "#";
  std::string_view rest = c1.substr(marker.size());
  size_t next = rest.find(marker);
  return std::string(next == std::string_view::npos ? rest : rest.substr(0, next));
}

// The file-name pattern of column 1 and the false-positive pattern of
// column 3 in the form matched against paths of this system.
struct FileNamePatterns {
  bool regex = false;
  std::string pattern;
  std::string fp;
};

FileNamePatterns fileNamePatterns(std::string_view c1, std::string_view c3, bool windows) {
  FileNamePatterns p{isRegexIOC(c1), std::string(c1), std::string(c3)};
  if (!p.regex) p.pattern = regexpUnquoteMeta(std::move(p.pattern));
  if (!windows) {
    // A regular expression writes a backslash as "\\\\", a plain name as "\\".
    p.pattern = replaceAll(std::move(p.pattern), p.regex ? "\\\\" : "\\", "/");
    p.fp = replaceAll(std::move(p.fp), "\\\\", "/");
  }
  return p;
}

// One line of a file-name IOC file: pattern; score (or a comment); false
// positive pattern. A score that is no number replaces the comment.
void addFileNameIOC(RuleHub& hub, const std::vector<std::string_view>& cols, std::string& comment) {
  std::string_view c1 = cols[0], c2 = cols[1];
  int32_t score = 60;
  if (!parseScore(c2, &score)) {
    score = 60;
    comment = std::string(c2);
  }
  std::string_view c3 = cols.size() > 2 ? cols[2] : std::string_view();
  if (c1.empty()) {
    // An empty pattern would flag every path (and breaks the master rule).
    hub.SLog.Debugf("error parsing line col1: '{}' col2: '{}': {}", c1, c2, "empty pattern");
    return;
  }
  FileNamePatterns p = fileNamePatterns(c1, c3, hub.OS == "windows");
  FileNameIOC ioc;
  ioc.Comment = comment;
  ioc.Score = score;
  std::string err;
  if (!p.fp.empty() && !(ioc.FpRegex = compileRegex(p.fp, &err))) {
    hub.SLog.Debugf("error parsing line col1: '{}' col2: '{}' col: '{}': {}", c1, c2, c3, err);
    return;
  }
  if (p.regex) {
    if (!RegexParses(p.pattern, &err)) {
      hub.SLog.Debugf("error parsing line col1: '{}' col2: '{}': {}", c1, c2, err);
      return;
    }
    ioc.FiocType = "regex";
    ioc.FiocRegex = LazyRegex::Deferred(p.pattern);
    hub.fileNameIOCPatterns.push_back(std::move(p.pattern));
  } else {
    ioc.FiocType = "string";
    ioc.FiocString = p.pattern;
    hub.fileNameIOCStrings.push_back(std::move(p.pattern));
  }
  hub.FileNameIOCs.push_back(std::move(ioc));
}

// The first two columns of a line ("hash;description;..."); false when the
// line has a single column.
bool hashColumns(std::string_view line, std::string_view& hash, std::string_view& description) {
  const size_t sc = line.find(';');
  if (sc == std::string_view::npos) return false;
  hash = line.substr(0, sc);
  description = line.substr(sc + 1);
  description = description.substr(0, description.find(';'));
  return true;
}

// The table a hash of this length goes to; none for other lengths.
DigestTable* hashTable(RuleHub& hub, size_t length, bool goodHashes) {
  switch (length) {
    case 32: return goodHashes ? &hub.GoodMD5hashes : &hub.MalMD5hashes;
    case 40: return goodHashes ? &hub.GoodSHA1hashes : &hub.MalSHA1hashes;
    case 64: return goodHashes ? &hub.GoodSHA256hashes : &hub.MalSHA256hashes;
    default: return nullptr;
  }
}

// Lines of a hash file: the hash (its length names the algorithm) and its
// description. A hash of the right length that is not hexadecimal can match
// no file and is left out; "#" lines and lines without description are
// skipped. The tables get room for the file's hashes first, so a large
// list is inserted without the tables growing step by step.
void addHashIOCs(RuleHub& hub, std::string_view text, bool goodHashes) {
  std::string_view hash, description;
  const size_t lengths[3] = {32, 40, 64};
  size_t counts[3] = {0, 0, 0}, descriptionBytes[3] = {0, 0, 0};
  forEachLine(text, [&](std::string_view line, bool, size_t) {
    if (!hashColumns(line, hash, description)) return true;
    for (size_t k = 0; k < 3; ++k) {
      if (hash.size() != lengths[k]) continue;
      ++counts[k];
      descriptionBytes[k] += description.size();
    }
    return true;
  });
  for (size_t k = 0; k < 3; ++k) {
    DigestTable* t = hashTable(hub, lengths[k], goodHashes);
    if (counts[k] > 0) t->Reserve(t->size() + counts[k], descriptionBytes[k]);
  }
  forEachLine(text, [&](std::string_view line, bool, size_t) {
    if (!line.empty() && line.front() == '#') return true;
    if (!hashColumns(line, hash, description)) return true;
    if (DigestTable* t = hashTable(hub, hash.size(), goodHashes)) t->Insert(hash, description);
    return true;
  });
}

// One line of a file-type signature file: the leading bytes in hex and the
// type's name.
void addMagicHeader(RuleHub& hub, std::string_view c1, std::string_view c2) {
  std::string bytes;
  if (!decodeHex(c1, &bytes)) {
    std::fputs(fmt::format("Error processing {}", c1).c_str(), stdout);
    return;
  }
  hub.MagicHeaders[bytes] = std::string(c2);
}

// Room for one file-name IOC per line of `text` (a few are comments).
void reserveFileNameIOCs(RuleHub& hub, std::string_view text) {
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  hub.FileNameIOCs.reserve(hub.FileNameIOCs.size() + lines);
}

}  // namespace

void RuleHub::processCSVIOC(std::string_view text, IOCKind kind, bool goodHashes) {
  if (kind == IOCKind::Hash) {
    addHashIOCs(*this, text, goodHashes);
    SLog.Debugf("now {} malware and {} false positive hashes are initialized",
                MalMD5hashes.size() + MalSHA1hashes.size() + MalSHA256hashes.size(),
                GoodMD5hashes.size() + GoodSHA1hashes.size() + GoodSHA256hashes.size());
    return;
  }
  std::string comment;
  std::vector<std::string_view> cols;
  if (kind == IOCKind::FileName) reserveFileNameIOCs(*this, text);
  forEachLine(text, [&](std::string_view line, bool, size_t) {
    splitColumns(line, cols);
    if (!cols[0].empty() && cols[0].front() == '#') {
      comment = commentOf(cols[0]);
      return true;
    }
    if (cols.size() < 2) return true;
    switch (kind) {
      case IOCKind::FileName: addFileNameIOC(*this, cols, comment); break;
      case IOCKind::Hash: break;  // read by addHashIOCs
      case IOCKind::Magic: addMagicHeader(*this, cols[0], cols[1]); break;
    }
    return true;
  });
  if (kind == IOCKind::Magic) {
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
  // Compiled now, not on first use: a keyword that is not valid UTF-8 makes
  // the pattern fail, and that must be said at start-up and leave no pattern.
  std::string err;
  auto compiled = compileRegex(pattern, &err);
  if (!compiled) {
    SLog.Errorf("could not create a master regex from all keyword IOCs '{}': {}", pattern, err);
    return;
  }
  KeywordIOCRegex = LazyRegex(std::move(compiled));
  SLog.Debugf("master keyword IOC Regex Count: {}", KeywordIOCs.size());
  compileKeywordLiterals();
}

void RuleHub::compileKeywordLiterals() {
  KeywordIOCEntries.clear();
  std::vector<std::string_view> literals;
  literals.reserve(KeywordIOCs.size());
  for (const auto& entry : KeywordIOCs) {
    literals.push_back(entry.first);
    KeywordIOCEntries.push_back(&entry);
  }
  KeywordIOCLiterals = LazyLiteralSet::Deferred(std::move(literals));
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

namespace {

// The text of one IOC file: a view of the file mapped from disk, or of the
// bytes read (an archive entry) or decrypted.
struct IOCText {
  AssetReaderPtr reader;  // keeps a mapping alive
  std::string bytes;
  std::string_view text;
};

// The file's whole content: mapped where the store offers it, read otherwise.
Result<std::string_view> readIOCText(AssetReader& r, std::string* bytes) {
  if (auto mapped = r.Map(limits::kMaxSignatureFileSize)) return *mapped;
  auto text = ReadAll(r);
  if (!text.ok()) return text.status();
  *bytes = std::move(text).value();
  return std::string_view(*bytes);
}

// Opens and reads one IOC file (decrypting ".dat"); reports with the given
// texts and returns false when the file is to be skipped.
bool loadIOCFile(RuleHub& hub, const std::string& path, bool encrypted, std::string_view what, IOCText* out) {
  auto r = hub.assetStore->Open(path);
  if (r.ok()) {
    out->reader = std::move(r).value();
    auto text = readIOCText(*out->reader, &out->bytes);
    if (text.ok()) {
      if (!encrypted) {
        out->text = text.value();
        return true;
      }
      auto plain = getDecryptedReader(text.value(), path);
      if (plain.ok()) {
        out->bytes = std::move(plain).value();
        out->text = out->bytes;
        return true;
      }
      hub.SLog.Errorf("could not encrypt {} '{}': {}", what, path, plain.error());
      return false;
    }
    r = text.status();
  }
  hub.SLog.Errorf("could not read {}{} '{}': {}", encrypted ? "encrypted " : "", what, path, r.error());
  return false;
}

// One IOC file as the words in its name say (a name may hold several). Each
// step returns false when the rest of the file's steps are to be skipped.
struct IOCFile {
  std::string path;
  std::string base;
  bool txt = false;
  bool dat = false;
};

bool readFileNameIOCs(RuleHub& hub, const IOCFile& f, bool soft) {
  if (!contains(f.base, "filename")) return true;
  if (soft) {
    hub.SLog.Infof("Skipping file name IOCs '{}' due to soft mode", f.path);
    return false;
  }
  if (f.txt) {
    hub.SLog.Infof("Reading file name IOCs '{}'", f.path);
  } else {
    hub.SLog.Infof("Reading encrypted file name IOCs '{}'", f.path);
  }
  IOCText text;
  if (!loadIOCFile(hub, f.path, f.dat, "file name IOCs", &text)) return false;
  hub.processCSVIOC(text.text, RuleHub::IOCKind::FileName, false);
  return true;
}

bool readHashIOCs(RuleHub& hub, const IOCFile& f) {
  if (!contains(f.base, "hash")) return true;
  IOCText text;
  bool good;
  if (f.txt) {
    if (!loadIOCFile(hub, f.path, false, "hash IOCs", &text)) return false;
    if (contains(f.base, "falsepositive")) {
      hub.SLog.Infof("Reading false positive hash IOCs '{}'", f.path);
      good = true;
    } else if (contains(f.base, "trusted-hash")) {
      hub.SLog.Infof("Reading trusted hashes '{}'", f.path);
      good = true;
    } else {
      hub.SLog.Infof("Reading hash IOCs '{}'", f.path);
      good = false;
    }
  } else {
    hub.SLog.Infof("Reading encrypted hash IOCs '{}'", f.path);
    if (!loadIOCFile(hub, f.path, true, "hash IOCs", &text)) return false;
    good = contains(f.base, "falsepositive");
  }
  hub.processCSVIOC(text.text, RuleHub::IOCKind::Hash, good);
  return true;
}

void readKeywordIOCs(RuleHub& hub, const IOCFile& f) {
  if (!contains(f.base, "keyword")) return;
  if (f.txt) {
    hub.SLog.Infof("Reading keyword IOCs '{}'", f.path);
  } else {
    hub.SLog.Infof("Reading encrypted keyword IOCs '{}'", f.path);
  }
  IOCText text;
  if (!loadIOCFile(hub, f.path, f.dat, "keyword IOCs", &text)) return;
  hub.processPlainIOC(text.text);
}

// The master file-name rule: one YARA rule matching any file-name IOC, run
// before the exact checks.
void compileFileNameRule(RuleHub& hub) {
  if (hub.fileNameIOCStrings.empty()) return;
  std::string rule = generateYaraRule("filenameiocs", hub.fileNameIOCStrings, hub.fileNameIOCPatterns);
  // The master rule works on bytes and folds only ASCII letters, while the
  // exact check (RE2) works on UTF-8 characters and folds Unicode case: on a
  // path with non-ASCII characters "." or a counted class spans a different
  // number of bytes and (?i) folds differently. Such paths always pass the
  // pre-filter, so it never rejects what the exact check accepts. Plain
  // strings are byte substrings on both sides and need no such help.
  if (!hub.fileNameIOCPatterns.empty()) {
    rule += '\n';
    rule += nonASCIIPathRule("filenameiocs_nonascii_path");
  }
  hub.FileNameIOCRule = LazyRules::Deferred(std::move(rule));
  hub.SLog.Debugf("master filename IOC rule count: {} strings, {} regex", hub.fileNameIOCStrings.size(),
                  hub.fileNameIOCPatterns.size());
}

}  // namespace

void RuleHub::readIOCs(bool soft) {
  SLog.Info("Reading IOCs ...");
  for (const auto& dir : SIG_DIRS) {
    auto files = assetStore->EnumerateFiles(dir);
    if (!files.ok()) {
      SLog.Errorf("could not enumerate '{}': {}", dir, files.error());
      continue;
    }
    for (const auto& path : files.value()) {
      IOCFile f{path, baseName(path)};
      const std::string ext = extension(f.base);
      f.txt = ext == ".txt";
      f.dat = ext == ".dat";
      if (!f.txt && !f.dat) continue;
      if (readFileNameIOCs(*this, f, soft) && readHashIOCs(*this, f)) readKeywordIOCs(*this, f);
    }
  }
  compileFileNameRule(*this);
}

}  // namespace zorva::rulehub
