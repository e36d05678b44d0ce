// Evidence: turns IOC, hash and YARA hits into `Reason`s. One module for the
// file, log and process scans, so that a YARA rule's meta data, a file-name
// IOC and a scanner's time limit mean the same everywhere.
//
// - `ReadRuleMeta` reads what a YARA match says about itself (score,
//   description, reference, type, limit, false-positive mark).
// - `MakeScanner(s)` set up the per-run YARA scanners with their time-outs;
//   a set that cannot get a scanner keeps the reason, reported at each use.
// - `FileNameEvidence` runs the file-name IOCs over a path or a string,
//   behind one search for all of them at once.
// - `HashEvidence` / `IsKnownGood` look the three digests of a file up.
// - `YaraFailureEvent` is the one report of a failed YARA scan ("Scan
//   timeout" at Info for a time-out, the error text at Error otherwise).
//
// Ownership: scanners own their rule sets (shared handles); the other
// functions only read the signature store. A `FileNameEvidence` and every
// `ScannerSlot` belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "log/event.h"
#include "rulehub/rulehub.h"
#include "rulehub/yara.h"
#include "scanner/reasons.h"

namespace zorva::scanner {

// Time limits of one YARA scan, in seconds.
inline constexpr int kFileYaraTimeout = 10;      // a file's content
inline constexpr int kStringYaraTimeout = 5;     // a log line or process description
inline constexpr int kFileNameRuleTimeout = 4;   // the combined file-name rule

// What a YARA rule's meta data says about a match.
struct RuleMeta {
  int32_t score = 75;                        // "score" (an integer)
  std::string description = "no description";
  std::string reference = "not set";
  std::string type;                          // "memory": only for process memory
  std::string limit;                         // a module limitation (a string)
  bool falsePositive = false;                // "falsepositive" present

  // A match that counts for no file or string scan.
  bool Ignored() const { return falsePositive || type == "memory"; }
};
RuleMeta ReadRuleMeta(const yara::Match& match);

// A YARA scanner for one rule set, or the reason there is none.
struct ScannerSlot {
  std::optional<yara::Scanner> scanner;
  Status error;

  // Scans `data`; without a scanner, the reason it could not be made.
  Result<std::vector<yara::Match>> Scan(std::string_view data);
};
ScannerSlot MakeScanner(const yara::Rules& rules, int timeoutSeconds);
std::vector<ScannerSlot> MakeScanners(const rulehub::YaraRuleSet& sets, int timeoutSeconds);

// The report of a failed scan of `data` by one rule set: Info "Scan timeout"
// with `fields` and the time limit for a time-out, else the error text at
// Error level (without `fields`).
log::Event YaraFailureEvent(log::Module module, const Status& failure, int timeoutSeconds, log::Event fields);

// One file-name IOC that matched.
struct FileNameHit {
  const rulehub::FileNameIOC* ioc = nullptr;
  std::string matched;  // the pattern or string that matched
};

// The file-name IOCs of a signature store behind a pre-filter: one search
// for all IOC patterns at once (two sets of regular expressions: the
// expression IOCs as written, the string IOCs as exact bytes) tells which
// can match; only those single IOCs are tried, and an IOC's own expression
// is compiled the first time it is tried. Where the sets cannot be built
// the store's combined file-name YARA rule gates instead, and every IOC is
// tried when it matches (or when a search runs out of memory). Either way
// the result is what trying every IOC gives.
class FileNameEvidence {
 public:
  // `prefilter` false: every IOC is tried on every string (for comparisons).
  explicit FileNameEvidence(const rulehub::RuleHub& rules, bool prefilter = true);
  ~FileNameEvidence();
  FileNameEvidence(FileNameEvidence&&) noexcept;
  FileNameEvidence& operator=(FileNameEvidence&&) = delete;

  // The IOCs that match `s` and whose false-positive pattern does not, in
  // the store's order.
  std::vector<FileNameHit> Match(std::string_view s);

 private:
  struct Sets;
  // The IOCs to try on `s` (indexes into `FileNameIOCs`, ascending); none
  // when every IOC has to be tried.
  std::optional<std::vector<uint32_t>> candidates(std::string_view s);
  void tryIOC(const rulehub::FileNameIOC& ioc, std::string_view s, std::vector<FileNameHit>& hits) const;

  const rulehub::RuleHub& rules_;
  std::unique_ptr<Sets> sets_;
  std::optional<yara::Scanner> gate_;
  bool prefilter_;
};

// The literals of which a text must hold one for any file-name IOC of
// `iocs` to match it, as one literal set, for the search of many lines at
// once: the string IOCs as they are (exact bytes), and for the expression
// IOCs the strings RE2's own filter says they need (lower case, searched
// without regard to ASCII letter case). Valid for texts of ASCII bytes only:
// a case-insensitive expression also takes non-ASCII letters for ASCII ones
// (U+212A KELVIN SIGN is a "k"). Null when some expression needs no string
// at all, or without a multi-literal search.
std::shared_ptr<const LiteralSet> FileNameLiteralSet(const std::vector<rulehub::FileNameIOC>& iocs);

// The reason of one file-name hit against a file.
Reason FileNameReason(const FileNameHit& hit);

// Lower-case hex MD5, SHA-1 and SHA-256 of one file.
struct Digests {
  std::string md5, sha1, sha256;
};

// Which digests to compute.
struct DigestKinds {
  bool md5 = true, sha1 = true, sha256 = true;
  bool any() const { return md5 || sha1 || sha256; }
};

// The kinds some known-good or malware hash list of the store holds: only
// these are needed before the verdict; a reported file gets the others then.
DigestKinds LookupDigestKinds(const rulehub::RuleHub& rules);

// True when one of the digests is on a known-good list.
bool IsKnownGood(const rulehub::RuleHub& rules, const Digests& d);
// A reason (score 100) per digest on a malware hash list, MD5 first.
void AddHashEvidence(const rulehub::RuleHub& rules, const Digests& d, Reasons& reasons);

// The reason of one YARA match against a file, with its meta data read.
Reason YaraReason(const yara::Match& match, const RuleMeta& meta);

}  // namespace zorva::scanner
