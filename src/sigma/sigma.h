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
// Failures are returned as `Status` values with the engine's messages (YAML
// reader errors as the reader reports them); the engine logs nothing. The
// loader `ReadSigmaRules` at the end of this header reports through the
// caller's logger and decides which failures stop loading.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// A named group of logs rules are attached to.
struct LogSource {
  std::string Name;  // key in the configuration, only to tell entries apart
  std::string Product;
  std::string Category;
  std::string Service;
  std::vector<std::string> Sources;  // "WinEventLog:<channel>" / "File:<path pattern>"

  std::shared_ptr<const re2::RE2> channels;  // alternation of channel names, or none
  std::shared_ptr<const re2::RE2> files;     // alternation of path patterns, or none
  std::vector<const Matcher*> matchers;      // compiled rules attached here

  // Builds `channels` and `files` from `Sources`.
  Status optimize();
  // Whether an event of this channel / file belongs here.
  bool fits(const std::string& winEventLog, const std::string& file) const;
  // Whether a rule's log source selects this one.
  bool accepts(const RuleLogSource& ls) const;
};

struct KeyValue {
  std::string Key;
  std::string Value;
};

// One thing to match: a log line (File + Raw) or a structured record.
struct Event {
  std::string File;
  std::string WinEventLog;
  std::string Raw;
  std::vector<KeyValue> Data;

  // Working copies built and cleared by `Scan`.
  std::unordered_map<std::string, std::string> data;
  std::string raw;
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

  bool compiled() const { return compiled_; }
  const std::vector<std::unique_ptr<Rule>>& Rules() const { return rules_; }
  const std::vector<LogSource>& LogSources() const { return logSources_; }

 private:
  std::vector<LogSource> logSources_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::vector<std::unique_ptr<Matcher>> matchers_;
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
  // Paths of the files in `dir`, in enumeration order ("./signatures/x.yml").
  virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;
};

// Returns the plaintext of an encrypted signature file; `name` is its path.
using DecryptFunc = std::function<Result<std::string>(std::string_view data, const std::string& name)>;

// Receives the loader's Info, Error and Debug messages.
class LoadReporter {
 public:
  virtual ~LoadReporter() = default;
  virtual void Info(const std::string& message) = 0;
  virtual void Error(const std::string& message) = 0;
  virtual void Debug(const std::string& message) = 0;
};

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
