// The Sigma engine: reads Sigma rules and the log-source configuration
// (YAML), compiles every rule once into an expression tree, attaches rules to
// the log sources they apply to and matches log events against them.
//
// Ownership: the caller owns one `Engine` per run; it owns its rules, trees
// and log sources. `Match::Rule` points into the engine and stays valid as
// long as the engine lives.
//
// Thread safety: loading (`AddLogSources`, `AddRules`, `Compile`) happens on
// one thread at start-up. After `Compile` the engine is only read: `Scan` is
// const and writes only to the event passed in, so several threads may scan
// with their own events.
//
// Matching: keywords and field values may carry Sigma wildcards and value
// modifiers (modifier.h); a rule with a modifier the engine does not know is
// left out by `Compile` and listed in `SkippedRules`. Before any rule is
// evaluated, a literal pre-filter (prefilter.h) over the lower-case text
// drops the rules that cannot match it. The fields of text log lines come
// from logfields.h (`SetLogLine`).
//
// Failures are returned as `Status` values with the engine's messages (YAML
// reader errors as the reader reports them); the engine logs nothing. The
// loader `ReadSigmaRules` at the end of this header reports through the
// caller's logger and decides which failures stop loading.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/literals.h"
#include "common/reporter.h"
#include "common/status.h"
#include "sigma/value.h"

namespace re2 {
class RE2;
}
namespace zorva::log {
class Logger;
}
namespace zorva::rulehub {
class RuleHub;
}

namespace zorva::sigma {

// Name -> value entries in document order.
using RestMap = std::vector<std::pair<std::string, Value>>;

struct RuleLogSource {
  std::string Category;
  std::string Product;
  std::string Service;
  std::string Definition;  // read, never compared
};

struct RuleDetection {
  Value Condition;  // string or list of strings; null when absent
  std::string Timeframe;
  RestMap Rest;  // search identifiers: name -> definition
};

// One Sigma rule (one YAML document).
struct Rule {
  int64_t id = 0;  // load sequence number, 1 for the first rule
  std::string Action;
  std::string Title;
  RuleLogSource LogSource;
  RuleDetection Detection;
  std::string Description;
  std::optional<std::vector<std::string>> References;
  std::optional<std::vector<std::string>> Fields;
  Value FalsePositives;  // string or list; null when absent
  std::string Level;
  RestMap Rest;  // every further top-level key ("id", "status", "tags", ...)

  // The false-positive notes: one for a string, the plain text of each item
  // for a list, none otherwise.
  std::vector<std::string> FalsePositivesList() const;
};

// Decodes one YAML document into a rule. Fails when a value does not fit its
// field ("line N: cannot decode ...").
Result<Rule> DecodeRule(const Value& document);

// Overrides `rule`'s values with those the global document `global` has;
// search identifiers and further keys are merged deeply.
void ApplyGlobal(Rule& rule, const Rule& global);

struct Matcher;
class Prefilter;

// A named group of logs rules are attached to.
struct LogSource {
  std::string Name;  // key in the configuration, only to tell entries apart
  std::string Product;
  std::string Category;
  std::string Service;
  // "WinEventLog:<channel>", "File:<path pattern>", "Journal:<FIELD>=<value>"
  // or "Audit:<kind>" (see `Event::Audit`).
  std::vector<std::string> Sources;

  std::shared_ptr<const re2::RE2> channels;  // alternation of channel names, or none
  std::shared_ptr<const re2::RE2> files;     // alternation of path patterns, or none
  // The Journal entries as field name and value: a journal entry belongs here
  // when one of its fields has exactly that name and value.
  std::vector<std::pair<std::string, std::string>> journal;
  // For each Journal entry, its field's place in the engine's list of
  // journal field names (set when the source is added).
  std::vector<size_t> journalIndex;
  // The kinds of the Audit entries: an event belongs here when its `Audit`
  // is one of them.
  std::vector<std::string> audit;
  // Every entry names joined audit events (an Audit entry other than
  // "Audit:record"): the source takes only rules that name its category, as
  // a rule without one was written for single lines and has seen the
  // event's records one by one.
  bool joinedOnly = false;
  std::vector<const Matcher*> matchers;      // compiled rules attached here

  // Builds `channels` and `files` from `Sources`.
  Status optimize();
  // Whether an event of this channel / file / audit kind belongs here.
  bool fits(const std::string& winEventLog, const std::string& file, const std::string& auditKind = {}) const;
  // Whether a journal entry belongs here; `values` holds the entry's value
  // of each field `journalIndex` refers to (null: the entry has none).
  bool fitsJournal(const std::vector<const std::string*>& values) const;
  // Whether a rule's log source selects this one.
  bool accepts(const RuleLogSource& ls) const;
};

struct KeyValue {
  std::string Key;
  std::string Value;
  // The value is a piece of `Raw` as written. Other values (decoded, joined,
  // or of a structured record) are searched by keywords and the pre-filter
  // besides `Raw`.
  bool InRaw = false;
};

// One thing to match: a log line (File + Raw), a structured record, or a
// systemd journal entry (`Journal` set: only "Journal:" log sources fit it,
// by the entry's fields in `Data`).
struct Event {
  std::string File;
  std::string WinEventLog;
  // What auditd wrote: "record" for one audit record (a line of audit.log,
  // or one forwarded inside a syslog line), or the category of an event
  // joined from several records ("process_creation", "file_event",
  // "network_connection"; `File` then stays empty). Fits the log sources
  // with an "Audit:<kind>" entry of the same kind, besides the File and
  // WinEventLog entries. Empty for anything else.
  std::string Audit;
  bool Journal = false;
  std::string Raw;
  std::vector<KeyValue> Data;

  // Working copies of `Scan`, empty between scans. `Scan` looks fields up
  // in `Data` in place (the last entry of a name whose value is neither
  // empty nor "-"), so `data` stays empty.
  std::unordered_map<std::string, std::string> data;
  std::string raw;

  // Kept between scans: the searched text in its own case (when values
  // outside `Raw` are added), a field value in lower case, and which log
  // sources fit `File` / `WinEventLog` for the engine that scanned last.
  std::string text;
  std::string scratch;
  const void* fitEngine = nullptr;
  std::string fitFile, fitChannel, fitJournal, fitAudit;
  bool fitWasJournal = false;
  std::vector<uint8_t> fitting;
};

struct Match {
  std::string MatchedStrings;
  const sigma::Rule* Rule = nullptr;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Adds the log sources of a configuration text (first YAML document).
  Status AddLogSources(std::string_view text);
  // Adds the rules of one rule file (any number of YAML documents).
  Status AddRules(std::string_view text);
  // Compiles every rule and attaches it to its log sources. Rules with an
  // aggregation are skipped; any other failure stops compilation.
  Status Compile();
  // The rules that match `e`, one per rule, in no particular order.
  std::vector<Match> Scan(Event& e) const;

  // A rule left out by `Compile` because it uses a modifier the engine does
  // not know (or cannot combine), with that reason.
  struct Skipped {
    const sigma::Rule* Rule = nullptr;
    std::string Reason;
  };
  const std::vector<Skipped>& SkippedRules() const { return skipped_; }
  // With false every attached rule is evaluated, without the literal
  // pre-filter (for tests and measurements); true by default.
  void UsePrefilter(bool on) { usePrefilter_ = on; }
  // Compiled rules (load order, aggregations and skipped rules left out).
  const std::vector<std::unique_ptr<Matcher>>& Matchers() const { return matchers_; }

  // For readers that screen many events before building any (the journal
  // reader): `Scan` finds nothing in an event unless one of the rules of
  // the log sources it fits is let through by the literal pre-filter.
  //
  // The field names of the "Journal:" entries, each once.
  const std::vector<std::string>& JournalFields() const { return journalFields_; }
  // Words of a rule bit set: bit i (word i / 64) stands for `Matchers()[i]`.
  size_t RuleWords() const { return (matchers_.size() + 63) / 64; }
  // The rules of the log sources a journal entry fits, as a rule bit set;
  // `values` holds the entry's value of each of `JournalFields()` (null:
  // the entry has none). After `Compile`.
  std::vector<uint64_t> JournalRules(const std::vector<const std::string*>& values) const;
  // Whether `Scan` searches such an entry by its text (`Raw` and the values
  // outside it), as a rule of a log source it fits has a keyword; if not,
  // it searches the entry's field values alone.
  bool JournalSearchesText(const std::vector<const std::string*>& values) const;
  // Sets in `rules` (`RuleWords()` words; bits are only added) the rules
  // the literal pre-filter lets through for an event whose searched text is
  // `raw` alone (no value outside `Raw`): every rule with the pre-filter
  // off. `lower` is working space.
  void PrefilterRules(std::string_view raw, std::string& lower, uint64_t* rules) const;
  // The same over many texts at once: `lower` holds the texts in lower
  // case (ASCII letters), each followed by "\n"; `matches` receives every
  // literal match in it, by the order of their ends. False when the
  // pre-filter is off or that search is not to be had: ask
  // `PrefilterRules` text by text.
  bool PrefilterMatches(std::string_view lower, std::vector<LineMatch>& matches) const;
  // What `PrefilterRules` sets for a text whose matches (those of
  // `PrefilterMatches` that lie within it) are `matches`; `nonASCII`: the
  // text holds a byte above 0x7F.
  void PrefilterRulesOf(std::span<const LineMatch> matches, bool nonASCII, uint64_t* rules) const;

  bool compiled() const { return compiled_; }
  const std::vector<std::unique_ptr<Rule>>& Rules() const { return rules_; }
  const std::vector<LogSource>& LogSources() const { return logSources_; }
  // Whether some log source with rules attached takes events of the audit
  // kind `kind` (an "Audit:<kind>" entry); false before `Compile`.
  bool TakesAudit(std::string_view kind) const;

 private:
  std::vector<LogSource> logSources_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::vector<std::unique_ptr<Matcher>> matchers_;
  std::vector<Skipped> skipped_;
  // The field names of every "Journal:" entry, each once.
  std::vector<std::string> journalFields_;
  // Per log source: whether a rule attached to it has a keyword (set with
  // the pre-filter). Events that fit only sources without are searched by
  // their field values alone.
  std::vector<uint8_t> keywordSources_;
  // Per log source: one bit per matcher attached to it.
  std::vector<std::vector<uint64_t>> sourceMasks_;
  void buildPrefilter();
  const std::vector<uint8_t>& fittingSources(Event& e) const;
  void journalFitKey(const Event& e, std::string& key, std::vector<const std::string*>& values) const;
  std::unique_ptr<Prefilter> prefilter_;
  // Distinct field names of the rules' field conditions (`Node::slot`).
  size_t fieldSlots_ = 0;
  bool usePrefilter_ = true;
  int64_t lastId_ = 0;
  bool compiled_ = false;
};

// ---- Loading the rule set from the signature store ----

// Directories searched for rule files, in order.
inline const std::vector<std::string> SIGMA_DIRS = {
    "./signature-base/sigma", "./signatures", "./signatures/sigma", "./custom-signatures",
    "./custom-signatures/sigma"};

// The encrypted and the plain log-source configuration, read in this order.
inline constexpr const char* kSigmaConfigEncrypted = "./signatures/sigma/zorva.yms";
inline constexpr const char* kSigmaConfigPlain = "./config/sigma.yml";

// An opened file of the store; closed when destroyed.
class StoreFile {
 public:
  virtual ~StoreFile() = default;
  virtual Result<std::string> ReadAll() = 0;
  // Reads the whole file when it holds at most `maxSize` bytes; a longer
  // file is an error ("file larger than <maxSize> bytes"). Stores that can
  // stop reading early override this; the default reads everything first.
  virtual Result<std::string> ReadAtMost(uint64_t maxSize);
};

// What the loader needs of the signature store.
class SigmaFileStore {
 public:
  virtual ~SigmaFileStore() = default;
  // Whether `name` exists on disk below the working directory (even when the
  // signatures come from an archive); the error carries the cause.
  virtual Status ExistsOnDisk(const std::string& name) = 0;
  virtual Result<std::unique_ptr<StoreFile>> Open(const std::string& name) = 0;
  // Opens `name` on disk below the working directory, also when the
  // signatures come from an archive: the plain log-source configuration is
  // the user's file. By default the same as `Open`.
  virtual Result<std::unique_ptr<StoreFile>> OpenOnDisk(const std::string& name) { return Open(name); }
  // Paths of the files in `dir`, in enumeration order ("./signatures/x.yml").
  virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;
};

// Returns the plaintext of an encrypted signature file; `name` is its path.
using DecryptFunc = std::function<Result<std::string>(std::string_view data, const std::string& name)>;

// Receives the loader's Info, Error and Debug messages.
using LoadReporter = Reporter;

// Reads the log-source configuration and every rule file of `dirs` into
// `engine` and compiles it. Returns the error that stopped loading (the cause,
// after reporting it with the file's path).
Status ReadSigmaRules(Engine& engine, SigmaFileStore& store, const DecryptFunc& decrypt, LoadReporter& report,
                      const std::vector<std::string>& dirs = SIGMA_DIRS);
// The same, reporting to the run's logger (module Init).
Status ReadSigmaRules(Engine& engine, SigmaFileStore& store, const DecryptFunc& decrypt, log::Logger& logger,
                      const std::vector<std::string>& dirs = SIGMA_DIRS);

// The Sigma stage of the signature store: reads through the hub's asset
// store (configuration existence checked on disk below its `workingDir`),
// decrypts with the store's decryption, walks the hub's `SIGMA_DIRS` and
// reports to the hub's log. Use as the hub's Sigma hook:
//   opts.sigma = [&engine](rulehub::RuleHub& hub) { return sigma::ReadSigmaRulesFromHub(engine, hub); };
Status ReadSigmaRulesFromHub(Engine& engine, rulehub::RuleHub& hub);

}  // namespace zorva::sigma
