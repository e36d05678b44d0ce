// The signature store: where the signature base is read from (an archive
// appended to the scanner, or the working directory), and the in-memory
// `RuleHub` filled from it at start-up: exclusions and fixed lists,
// file-type signatures, file-name / hash / keyword IOCs with their two
// master matchers, and the five YARA rule categories. Sigma rules are loaded
// through a hook (`SigmaLoader`) that the Sigma engine provides.
//
// Ownership: the `RuleHub` owns its asset store and every table and compiled
// object in it for the whole run. Readers only add to it during
// `InitRuleHub`; afterwards the scan modules only read it.
//
// Thread safety: `InitRuleHub` runs on one task. After it returns, the
// tables, compiled patterns and YARA rules may be read from several tasks;
// the asset store (`Open`, `EnumerateFiles`) is for one task at a time.
//
// Failures: problems with single IOC files or lines are reported through the
// store's log and skipped. `InitRuleHub` fails only when the YARA stage or the
// Sigma hook fails (a rule file that cannot be opened, loaded, decrypted or
// compiled); the scanner treats that as fatal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/limits.h"
#include "common/literals.h"
#include "common/paths.h"
#include "common/reporter.h"
#include "common/status.h"
#include "rulehub/digest_table.h"
#include "rulehub/lazy_literals.h"
#include "rulehub/lazy_regex.h"
#include "rulehub/lazy_rules.h"
#include "rulehub/yara.h"

namespace re2 {
class RE2;
}
namespace zorva::log {
class Logger;
}

namespace zorva::rulehub {

// ---------------------------------------------------------------------------
// Reporting

// Where every reader of the store reports. The scanner passes its run logger
// (`LoggerLog`); tests record the messages.
using StoreLog = Reporter;

// Forwards to the run's logger (events of module "Init").
class LoggerLog : public StoreLog {
 public:
  explicit LoggerLog(zorva::log::Logger& logger) : logger_(logger) {}
  void Report(Severity severity, std::string_view message) override;
  bool DebugEnabled() const override;

 private:
  zorva::log::Logger& logger_;
};

// ---------------------------------------------------------------------------
// Asset stores

// A readable stream; closes what it reads from when destroyed.
class AssetReader {
 public:
  virtual ~AssetReader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The stream's length when known beforehand (a file on disk), so a
  // reader can take it in one allocation; a hint only: `Read` decides.
  virtual std::optional<uint64_t> SizeHint() const { return std::nullopt; }
  // The whole stream as a view of a read-only mapping that lives as long as
  // the reader, when it is a file on disk of at most `maxSize` bytes; none
  // otherwise (an archive entry, a larger file, a mapping that failed), and
  // the caller reads it with `ReadAll`. Mapping a large file spares copying
  // it and touching as much fresh memory. The file must not shrink while it
  // is mapped: the store's own writers replace a file by renaming a new one
  // over it, which leaves the mapped one intact.
  virtual std::optional<std::string_view> Map(uint64_t maxSize) {
    (void)maxSize;
    return std::nullopt;
  }
};
using AssetReaderPtr = std::unique_ptr<AssetReader>;

// Reads what is left of a stream, at most `maxSize` bytes (a file of the
// store on disk, or an entry inflated from the archive). Longer: error
// "file larger than <maxSize> bytes".
Result<std::string> ReadAll(AssetReader& r, uint64_t maxSize = limits::kMaxSignatureFileSize);

class AssetStore {
 public:
  virtual ~AssetStore() = default;
  // Regular files directly inside `dir`, as paths `Open` accepts. A missing
  // directory gives an empty list and no error.
  virtual Result<std::vector<std::string>> EnumerateFiles(const std::string& dir) = 0;
  // Opens a file for reading; on disk only a regular file is opened.
  virtual Result<AssetReaderPtr> Open(const std::string& path) = 0;
};

// Lexical path helpers (common/paths.h).
using ::zorva::CleanPath;
using ::zorva::JoinPath;

// The working directory on disk.
class FSAssetStore : public AssetStore {
 public:
  explicit FSAssetStore(std::string path) : Path(std::move(path)) {}
  Result<std::vector<std::string>> EnumerateFiles(const std::string& dir) override;
  Result<AssetReaderPtr> Open(const std::string& path) override;

  std::string Path;
};

struct ZipArchive;  // an open libzip archive and what backs it

// A ZIP archive (appended to the executable, or any ZIP file/buffer).
class ZipAssetStore : public AssetStore {
 public:
  explicit ZipAssetStore(std::unique_ptr<ZipArchive> archive);
  ~ZipAssetStore() override;
  Result<std::vector<std::string>> EnumerateFiles(const std::string& dir) override;
  Result<AssetReaderPtr> Open(const std::string& path) override;

  // Opens a ZIP archive held in memory (the store keeps its own copy).
  static Result<std::unique_ptr<ZipAssetStore>> FromBuffer(std::string bytes);

 private:
  std::unique_ptr<ZipArchive> Reader;
};

// Locates the archive appended to the executable at `programPath` (the
// program's first argument as given): file bytes, the archive of L bytes,
// then L as unsigned 32-bit little-endian. The file stays open as the
// archive's backing store on success.
Result<std::unique_ptr<ZipAssetStore>> findZip(const std::string& programPath);

// The store of a run: the appended archive when there is a usable one
// (Info "Reading assets from embedded ZIP file"), else the working directory
// (Info "Reading assets from working directory %s").
std::unique_ptr<AssetStore> ChooseAssetStore(const std::string& programPath, const std::string& workingDir,
                                             StoreLog& log);

// ---------------------------------------------------------------------------
// Signature base

// One file-name indicator.
struct FileNameIOC {
  std::string FiocType;                    // "regex" or "string"
  std::string FiocString;                  // empty for "regex"
  LazyRegex FiocRegex;                     // none for "string"; compiled on first use
  std::string Comment;
  int32_t Score = 0;
  std::shared_ptr<const re2::RE2> FpRegex;  // false-positive pattern or none
};

using YaraRuleSet = std::vector<yara::Rules>;

class RuleHub;

// The Sigma stage of `InitRuleHub`: reads the Sigma rule sets through the
// hub's store and hands them to the Sigma engine. An error ends
// `InitRuleHub` with that error.
using SigmaLoader = std::function<Status(RuleHub&)>;

struct InitOptions {
  std::string workingDir;
  bool soft = false;     // drops file-name IOCs and process YARA rules
  bool noYara = false;   // the YARA feature is off: skip the YARA stage
  bool noSigma = false;  // the Sigma feature is off: skip the Sigma stage
  // Compile each YARA category as gated sets (rule_gates.h); off compiles
  // each as one set. The matches are the same either way.
  bool gateYaraRules = true;
  SigmaLoader sigma;     // empty: no Sigma stage
};

class RuleHub {
 public:
  // `store` and `log` must be set before `InitRuleHub`; `log` must outlive
  // the hub.
  RuleHub(std::unique_ptr<AssetStore> store, StoreLog& log, std::string os = "linux");
  ~RuleHub();
  RuleHub(const RuleHub&) = delete;
  RuleHub& operator=(const RuleHub&) = delete;

  // Forward to the store.
  Result<std::vector<std::string>> EnumerateFiles(const std::string& dir) { return assetStore->EnumerateFiles(dir); }
  Result<AssetReaderPtr> Open(const std::string& path) { return assetStore->Open(path); }

  // Path filters (exclusions).
  bool CheckCustomSkip(std::string_view path) const;
  bool CheckSkip(std::string_view path) const;
  bool ForceDeepScan(std::string_view path) const;
  // True when the process exclusion pattern finds a non-empty match.
  bool CheckProcessSkip(std::string_view text) const;

  // The stages of `InitRuleHub`, usable on their own.
  void initExclusions();
  // Reads "config/directory-excludes.cfg" below `workingDir` when it is a
  // regular file of at most the configuration size limit.
  void initCustomExclusions(const std::string& workingDir);
  // Builds `CustomExclusionRegex` from the text of a directory excludes file
  // (`path` names it in messages). A line longer than the exclude line limit
  // or a pattern over its memory budget is reported and leaves no custom
  // exclusions.
  void compileCustomExclusions(std::string_view text, const std::string& path);
  void readFileTypeSignatures();
  void readIOCs(bool soft);
  void compilePlainIOCs();
  void compileKeywordLiterals();
  Status readYaraRules(bool soft);

  // Parsers of one stream's text.
  enum class IOCKind { FileName, Hash, Magic };
  void processCSVIOC(std::string_view text, IOCKind kind, bool goodHashes);
  // Keywords of one keyword file; false (and nothing added) when it cannot be read.
  bool processPlainIOC(std::string_view text);

  std::string workingDir;
  int64_t Errors = 0;
  std::string OS;
  // `readYaraRules` compiles each category as gated sets (InitOptions).
  bool GateYaraRules = true;
  StoreLog& SLog;

  YaraRuleSet YaraRules, YaraRules_Log, YaraRules_Reg, YaraRules_Key, YaraRules_Mem;
  // The required literals of every rule of YaraRules_Log (rule_literals.h):
  // a line holding none of them matches none of those rules. Null: every
  // line goes to the log rule sets.
  std::shared_ptr<const LiteralSet> YaraLogLiterals;

  std::map<std::string, std::string> MagicHeaders;
  // Malicious and trusted (false-positive) digests with their descriptions.
  DigestTable MalMD5hashes{DigestTable::kMD5}, MalSHA1hashes{DigestTable::kSHA1},
      MalSHA256hashes{DigestTable::kSHA256};
  DigestTable GoodMD5hashes{DigestTable::kMD5}, GoodSHA1hashes{DigestTable::kSHA1},
      GoodSHA256hashes{DigestTable::kSHA256};
  std::unordered_map<std::string, std::string> KeywordIOCs;

  std::vector<FileNameIOC> FileNameIOCs;
  std::shared_ptr<const re2::RE2> FileNameIOCRegex;  // stays none
  // The master file-name rule, compiled when first used (only where the
  // file-name checks cannot build their own combined search).
  LazyRules FileNameIOCRule;  // empty when none
  std::vector<std::string> fileNameIOCPatterns, fileNameIOCStrings;
  // The keywords' master expression, compiled when a check first needs it:
  // a base of thousands of keywords costs a large share of the start-up and
  // several MiB in its program, and a scan without log or memory checks
  // never uses it. The pattern joins quoted literals, so it always parses.
  LazyRegex KeywordIOCRegex;
  // The same keywords as a literal set, where this build and processor
  // search them so (otherwise null; the expression serves alone), compiled
  // when first used: id i is the keyword and description at
  // KeywordIOCEntries[i].
  LazyLiteralSet KeywordIOCLiterals;
  std::vector<const std::pair<const std::string, std::string>*> KeywordIOCEntries;

  std::shared_ptr<const re2::RE2> ExclusionRegex, CustomExclusionRegex, ProcExclusionsRegex;

  std::vector<std::string> EVIL_EXTENSIONS, PLAINTEXT_EXTENSIONS, APT_DIRS;
  std::vector<std::string> YARA_SIG_DIRS, SIG_DIRS, FILE_TYPE_SIGS, SIGMA_DIRS;
  std::vector<std::string> forceDeepScan;

  std::unique_ptr<AssetStore> assetStore;
};

// Fills `hub` in the fixed order: fixed lists, exclusions, file-type
// signatures, IOCs and the master keyword pattern, YARA rule sets, Sigma.
// Freed memory is handed back to the operating system after each stage.
Status InitRuleHub(RuleHub& hub, const InitOptions& opts);

// Built-in lists.
extern const std::vector<std::string> kEvilExtensions;      // EVIL_EXTENSIONS (75)
extern const std::vector<std::string> kAptDirs;             // APT_DIRS (12)
extern const std::vector<std::string> kPlaintextExtensions;  // PLAINTEXT_EXTENSIONS
extern const std::vector<std::string> kYaraSigDirs, kSigDirs, kFileTypeSigDirs, kSigmaDirs;

// Building blocks, exposed for their own tests.

// True when the file-name IOC text is a regular expression (a meta character
// at the start or not preceded by a backslash).
bool isRegexIOC(std::string_view s);
// Removes the backslash before each of \ . + * ? ( ) | [ ] { } ^ $, one
// character after the other.
std::string regexpUnquoteMeta(std::string s);
// `pattern` with every byte from 0x80 up written as \xNN (libyara's regular
// expressions accept only ASCII text).
std::string escapeNonASCII(const std::string& pattern);
// A rule named `name` that matches any text holding a byte from 0x80 up.
std::string nonASCIIPathRule(const std::string& name);
// The master file-name rule text over plain strings and patterns (non-ASCII
// bytes of the patterns escaped as \xNN).
std::string generateYaraRule(const std::string& name, const std::vector<std::string>& strings,
                             const std::vector<std::string>& patterns);
// Budget of the master patterns, which join thousands of alternatives: RE2's
// default of 8 MiB is too small for them. A ceiling, not an allocation.
inline constexpr int64_t kMasterPatternBudget = int64_t{1} << 30;
// RE2 with the options the store uses (errors not printed, `maxMem` as the
// memory budget of the compiled program and its matching caches).
std::shared_ptr<const re2::RE2> compileRegex(std::string_view pattern, std::string* error,
                                             int64_t maxMem = kMasterPatternBudget);
// True when `re` finds a non-empty match in `text` (leftmost-first).
bool findNonEmpty(const re2::RE2& re, std::string_view text);

}  // namespace zorva::rulehub
