// Fixed lists and path filters of the signature store.
#include <cctype>

#include <re2/re2.h>

#include "common/limits.h"
#include "common/readfile.h"
#include "rulehub/rulehub.h"

namespace zorva::rulehub {

const std::vector<std::string> kEvilExtensions = {
    ".asp",  ".vbs",   ".ps",   ".ps1",    ".rar",    ".tmp",  ".bas",  ".bat",  ".chm",    ".cmd",  ".com",
    ".cpl",  ".crt",   ".dll",  ".exe",    ".hta",    ".job",  ".js",   ".lnk",  ".msc",    ".ocx",  ".pcd",
    ".pif",  ".pot",   ".pdf",  ".reg",    ".scr",    ".sct",  ".sys",  ".url",  ".vb",     ".vbe",  ".vbs",
    ".wsc",  ".wsf",   ".wsh",  ".ct",     ".t",      ".input", ".war", ".jsp",  ".jspx",   ".php",  ".asp",
    ".aspx", ".doc",   ".docx", ".pdf",    ".xls",    ".xlsx", ".ppt",  ".pptx", ".tmp",    ".log",  ".dump",
    ".pwd",  ".w",     ".txt",  ".conf",   ".cfg",    ".conf", ".config", ".psd1", ".psm1", ".ps1xml", ".clixml",
    ".psc1", ".pssc",  ".pl",   ".www",    ".rdp",    ".jar",  ".docm", ".wer",  ".sh",
};

const std::vector<std::string> kAptDirs = {
    "/usr/local/www", "/tmp",     "/bin",           "/usr/local/bin",     "/home",            "/srv",
    "/var/log",       "/var/www", "/home/httpd",    "/usr/local/apache2", "/usr/local/httpd", "/var/apache",
};

const std::vector<std::string> kPlaintextExtensions = {".ini", ".cfg", ".conf"};

// Paths are relative to the store root. "./signatures" and "./custom-signatures" appear in several
// lists, so one folder can feed several kinds of signature.
const std::vector<std::string> kYaraSigDirs = {"./signature-base/yara", "./signatures", "./custom-signatures",
                                               "./custom-signatures/yara"};
const std::vector<std::string> kSigDirs = {"./signature-base/iocs", "./signatures", "./custom-signatures",
                                           "./custom-signatures/iocs"};
const std::vector<std::string> kFileTypeSigDirs = {"./signature-base/misc", "./signatures", "./custom-signatures",
                                                   "./custom-signatures/misc"};
const std::vector<std::string> kSigmaDirs = {"./signature-base/sigma", "./signatures", "./signatures/sigma",
                                             "./custom-signatures", "./custom-signatures/sigma"};

namespace {

// Built-in lists of this build: empty. The checks still exist so that a
// build for another platform only has to fill them.
const std::vector<std::string> kBuiltinExclusions = {};
const std::vector<std::string> kBuiltinForceDeepScan = {};
// Compiled, an empty pattern matches the empty string everywhere. findNonEmpty rejects empty
// matches, so it never skips anything.
const std::string kBuiltinProcExclusions = "";

// Memory budget of the compiled directory excludes: ample for hand-written
// lists; a file whose pattern needs more is reported and not used, instead
// of costing hundreds of megabytes.
constexpr int64_t kExclusionsBudget = int64_t{64} << 20;

// Items are joined with '|' without escaping, so each item is regex text; an empty list gives "".
std::string joinAlternatives(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += '|';
    out += items[i];
  }
  return out;
}

}  // namespace

// Error logging is off, so a bad pattern is reported only through `error`, and the result is then
// null. The const regex is shared through shared_ptr.
std::shared_ptr<const re2::RE2> compileRegex(std::string_view pattern, std::string* error, int64_t maxMem) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(maxMem);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return re;
}

// The match is unanchored and only the leftmost match is judged: an empty one gives false.
bool findNonEmpty(const re2::RE2& re, std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  if (!re.Match(input, 0, input.size(), re2::RE2::UNANCHORED, &m, 1)) return false;
  return !m.empty();
}

void RuleHub::initExclusions() {
  std::string error;
  std::string pattern = "(";
  pattern += joinAlternatives(kBuiltinExclusions);
  pattern += ')';
  // With the empty built-in list the pattern is "()", which only ever matches empty, so CheckSkip
  // stays false.
  ExclusionRegex = compileRegex(pattern, &error);
  if (!ExclusionRegex) SLog.Errorf("could not compile built-in exclusions: {}", error);
  ProcExclusionsRegex = compileRegex(kBuiltinProcExclusions, &error);
  if (!ProcExclusionsRegex) SLog.Errorf("could not compile built-in process exclusions: {}", error);
  forceDeepScan = kBuiltinForceDeepScan;
}

// A missing file is logged as info, other failures as errors. On any read failure this returns
// before compiling, leaving CustomExclusionRegex as it was.
void RuleHub::initCustomExclusions(const std::string& dir) {
  std::string path = JoinPath(dir, "config/directory-excludes.cfg");
  files::ReadFailure failure = files::ReadFailure::None;
  auto text = files::ReadRegularFile(path, {.maxSize = limits::kMaxConfigFileSize, .failure = &failure});
  if (!text.ok()) {
    if (failure == files::ReadFailure::Missing) {
      SLog.Info("No directory excludes defined");
    } else if (failure == files::ReadFailure::Read || failure == files::ReadFailure::TooLarge) {
      SLog.Errorf("could not read directory excludes config: {}", text.error());
    } else {
      SLog.Errorf("could not open directory excludes config: {}", text.error());
    }
    return;
  }
  compileCustomExclusions(text.value(), path);
}

// Each line is one regex alternative, and the whole set is matched case-insensitively.
void RuleHub::compileCustomExclusions(std::string_view text, const std::string& path) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line(text.substr(pos, end - pos));
    // A Windows line ending is dropped so the '\r' does not become part of the pattern.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // One overlong line rejects the whole file and nothing is compiled. The line number reported
    // is 1-based.
    if (line.size() > limits::kMaxExcludeLine) {
      SLog.Errorf("could not compile directory excludes config '{}', no custom exclusions apply: "
                  "line {} is longer than {} bytes",
                  path, lines.size() + 1, limits::kMaxExcludeLine);
      return;
    }
    SLog.Infof("Add exclude directory '{}'", line);
    lines.push_back(std::move(line));
    // A trailing newline adds no empty last line, because the loop stops once `pos` reaches the
    // end: "a\nb\n" gives "a" and "b".
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string pattern = "(?i)(" + joinAlternatives(lines) + ")";
  std::string error;
  // Unlike the read failures above, a failed compile assigns null and so drops any earlier custom
  // exclusions.
  CustomExclusionRegex = compileRegex(pattern, &error, kExclusionsBudget);
  if (!CustomExclusionRegex) {
    SLog.Errorf("could not compile directory excludes config '{}', no custom exclusions apply: {}", path, error);
  }
}

// With no compiled regex, this and the two checks below answer false.
bool RuleHub::CheckCustomSkip(std::string_view path) const {
  return CustomExclusionRegex && findNonEmpty(*CustomExclusionRegex, path);
}

bool RuleHub::CheckSkip(std::string_view path) const { return ExclusionRegex && findNonEmpty(*ExclusionRegex, path); }

bool RuleHub::CheckProcessSkip(std::string_view text) const {
  return ProcExclusionsRegex && findNonEmpty(*ProcExclusionsRegex, text);
}

// The path is lower-cased but the entries are not, so only lower-case entries can match, as
// substrings. An empty list returns before the copy.
bool RuleHub::ForceDeepScan(std::string_view path) const {
  if (forceDeepScan.empty()) return false;
  std::string lower(path);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& s : forceDeepScan) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zorva::rulehub
