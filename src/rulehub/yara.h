// A small C++ face over libyara (4.2): compiling rule source with declared
// external variables, loading and saving compiled rules, and scanning memory
// buffers with per-scan externals and a time-out.
//
// Ownership: `Rules` shares one compiled YR_RULES object between copies (the
// same compiled file may sit in several rule lists) and destroys it with the
// last copy. A gated `Rules` (`Rules::Gated`) shares up to three such objects,
// one per kind of buffer (see `GatedSets`); a scan runs exactly one of them,
// chosen by the buffer's first bytes and size, or none when no rule of the set
// can match the buffer. `Scanner` owns one YR_SCANNER and borrows the rules it was made
// from (it keeps a copy of the `Rules` handle, so the rules outlive it).
// libyara itself must be initialised for the whole time any of these objects
// exist: the program holds one `Library` guard in main, tests hold one too.
//
// Thread safety: a compiled `Rules` object is read-only after compilation and
// may be scanned from several threads at once, each with its own `Scanner`
// (or through `ScanMem`, which makes a scanner per call). One `Scanner` must
// not be used by two threads at once.
//
// Failures are `Status` values. Compile errors carry libyara's message with
// the line ("line 3: syntax error, unexpected identifier"); scan errors use
// the fixed texts of `ErrorText`, notably "scan timeout", which callers
// compare against to tell a time-out from other failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/status.h"

struct YR_RULES;
struct YR_SCAN_CONTEXT;
struct _YR_COMPILER;

namespace zorva::yara {

// The message of a scan that ran out of time (the status is `IsTimeout()`).
inline constexpr std::string_view kScanTimeout = "scan timeout";

// Maps a libyara error code to its fixed text ("scan timeout",
// "insufficient memory", ...); unknown codes read "internal error: <n>".
std::string ErrorText(int code);
// The failed status of a libyara error code: `ErrorText` as the message, of
// kind Timeout for a scan time-out and Error otherwise.
Status ErrorStatus(int code);

// Strings one rule may hold (libyara's default is 10,000); set by `Library`.
inline constexpr uint32_t kMaxStringsPerRule = 1000000;

// Holds libyara initialised (yr_initialize) for its lifetime and finalises
// it at the end (yr_finalize). libyara counts nested initialisations, so
// more than one guard may exist.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Failed when yr_initialize failed; nothing else of this face works then.
  const Status& status() const { return status_; }

 private:
  Status status_;
  bool initialised_ = false;
};

// One external variable: a string or an integer.
struct External {
  std::string name;
  std::variant<std::string, int64_t> value;
};
using Externals = std::vector<External>;

// The variables every scanner rule set is compiled with, at their initial
// values: filename, filepath, filetype, extension (strings, empty), filemode
// (integer 0), md5 and id (strings, empty).
const Externals& DefaultExternals();

struct CompilerDeleter {
  void operator()(_YR_COMPILER* c) const;
};
struct RulesDeleter {
  void operator()(YR_RULES* r) const;
};
struct ScannerDeleter {
  void operator()(YR_SCAN_CONTEXT* s) const;
};
using CompilerPtr = std::unique_ptr<_YR_COMPILER, CompilerDeleter>;
using ScannerPtr = std::unique_ptr<YR_SCAN_CONTEXT, ScannerDeleter>;

// Buffer sizes, in bytes, both ends included.
struct SizeRange {
  uint64_t min = 0;
  uint64_t max = UINT64_MAX;

  bool Contains(uint64_t n) const { return n >= min && n <= max; }
  bool IsEmpty() const { return min > max; }
  // The smallest range holding both.
  SizeRange Union(const SizeRange& o) const;
  // Holds no size (the union's neutral element).
  static SizeRange None() { return {UINT64_MAX, 0}; }
};

class Rules;

// What a buffer's first bytes make it, for gating: "MZ" (PE), "\x7fELF".
enum class BufferFormat : uint8_t { Other, PE, ELF };
BufferFormat FormatOf(std::string_view data);

// One rule category compiled per gate. `any` holds the rules that may match
// any buffer; `pe` holds them too, plus the rules that can only match a
// buffer starting with "MZ", in source order; `elf` likewise for "\x7fELF".
// `pe` and `elf` are empty when no rule needs them. Each range spans the
// sizes its rules can match (for `pe` and `elf`: the rules of their own).
struct GatedSets;

// A compiled rule set (shared handle; copies refer to the same object).
class Rules {
 public:
  Rules() = default;  // empty: holds no rules

  // A rule set scanned through gates: a buffer is scanned by `pe` when it
  // starts with "MZ" and its size is in `peRange`, by `elf` likewise, else by
  // `any` when its size is in `anyRange`, else not at all. Each set must be
  // compiled with the same external variables.
  static Rules Gated(GatedSets sets);
  // The gated sets, or null for a set compiled as one.
  const GatedSets* gates() const { return gates_.get(); }

  // Compiles rule source with the given external variables declared. All
  // compiler errors are joined with "; ", each as "line N: message".
  static Result<Rules> Compile(std::string_view source, const Externals& externals = {});
  // Loads compiled rules (the bytes of a ".yac" file / yr_rules_save output).
  static Result<Rules> Load(std::string_view bytes);
  // Serialises the compiled rules (what `Load` reads back).
  Result<std::string> Save() const;

  bool empty() const { return rules_ == nullptr && gates_ == nullptr; }
  // Number of rules in the set (0 for an empty handle), each gated rule once.
  int RuleCount() const;
  // The one compiled object; null for an empty or a gated set.
  YR_RULES* raw() const { return rules_.get(); }

 private:
  explicit Rules(YR_RULES* r) : rules_(r, RulesDeleter()) {}
  std::shared_ptr<YR_RULES> rules_;
  std::shared_ptr<const GatedSets> gates_;
};

struct GatedSets {
  Rules any, pe, elf;
  SizeRange anyRange = SizeRange::None();
  SizeRange peRange = SizeRange::None();
  SizeRange elfRange = SizeRange::None();
  // Per set (any, pe, elf): when it holds "relaxed" rules (conditions read
  // more loosely, to spare a module's data), the set's exact rules and the
  // names of the relaxed ones. A buffer where a relaxed rule matched is
  // scanned again by the exact set, whose matches stand.
  struct Exact {
    Rules rules;
    std::unordered_set<std::string> relaxed;
  };
  Exact exact[3];

  // Which set scans `data`: &any, &pe, &elf, or null for none.
  const Rules* Select(std::string_view data) const;
};

// A meta entry of a rule: string, integer or boolean.
struct Meta {
  std::string identifier;
  std::variant<std::string, int64_t, bool> value;
};

// One match of one string of a rule.
struct StringMatch {
  std::string identifier;  // "$s1"
  uint64_t offset = 0;     // from the start of the scanned buffer
  std::string data;        // the matched bytes (libyara keeps at most 512)
};

// One matching rule, as libyara reports it.
struct Match {
  std::string rule;
  std::string ns;
  std::vector<std::string> tags;
  std::vector<Meta> metas;
  std::vector<StringMatch> strings;

  // Meta lookups by identifier (first entry of that name).
  const Meta* FindMeta(std::string_view identifier) const;
};

// A scanner over one rule set: externals are set per scan and stay set
// until changed. Over a gated set it holds one libyara scanner per set and
// scans each buffer with the one its gate picks.
class Scanner {
 public:
  static Result<Scanner> Create(const Rules& rules);

  // Sets each variable; an unknown name or a type mismatch is an error
  // ("invalid argument" / "invalid external variable type").
  Status SetExternals(const Externals& externals);
  Status SetString(const std::string& name, const std::string& value);
  Status SetInteger(const std::string& name, int64_t value);
  // Time-out in seconds for each scan; 0 means none.
  void SetTimeout(int seconds);
  // Whether a memory fault (SIGSEGV, SIGBUS) inside a scan ends that scan
  // with an error instead of the process; on by default. libyara installs
  // and restores both signal handlers around every scan for it (five system
  // calls), which dominates the scan of a short string in the program's own
  // memory, where no fault can come from the data.
  void TrapFaults(bool on);

  // Scans a buffer; the matches come in libyara's order (the order of the
  // rules in their source). An error (for example "scan timeout") returns no
  // matches. A buffer no gated set admits gets no matches without a scan.
  Result<std::vector<Match>> ScanMem(std::string_view data);

 private:
  // One libyara scanner per compiled object: [0] for a plain set, [0] any,
  // [1] pe, [2] elf for a gated one, then [3] to [5] for their exact sets
  // (null where the set is empty).
  Scanner(Rules rules, std::vector<ScannerPtr> scanners) : rules_(std::move(rules)), scanners_(std::move(scanners)) {}
  // The index of the scanner for `data`, or -1 for none.
  int pick(std::string_view data) const;
  Result<std::vector<Match>> scanWith(YR_SCAN_CONTEXT* sc, std::string_view data);
  Rules rules_;
  std::vector<ScannerPtr> scanners_;
};

// One-shot scan: a fresh scanner over `rules`, the externals set, one scan.
Result<std::vector<Match>> ScanMem(const Rules& rules, std::string_view data, const Externals& externals,
                                   int timeoutSeconds);

}  // namespace zorva::yara
