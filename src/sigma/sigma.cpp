/*
 * Reads Sigma rules and a log-source configuration from YAML, compiles the rules and matches
 * events against them. AddLogSources and AddRules fill the engine until Compile runs once. Compile
 * turns each supported rule into a matcher, attaches it to every log source whose product,
 * category and service it selects, and builds the literal pre-filter with per-source rule bit
 * masks. Scan finds the log sources an event fits (cached on the event), lowers its searched text,
 * asks the pre-filter for candidate rules and evaluates only those attached to a fitting source. A
 * matcher's index doubles as its bit position in every rule bit set here.
 */
#include "sigma/sigma.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>

#include "sigma/prefilter.h"
#include "sigma/tree.h"

namespace zorva::sigma {

namespace {

// Every decoder reports a wrongly shaped value this way: the value's YAML line, its type name and
// what was expected, e.g. "... into string field 'title'" for a list under title.
Status decodeError(const Value& v, const std::string& what) {
  return Status::Error(fmt::format("yaml: line {}: cannot decode {} into {}", v.line(), TypeName(v), what));
}

// Scalars of any type decode into a string field with their source text.
Status decodeString(const Value& v, const char* field, std::string& out) {
  // A null value leaves `out` as it was, so an empty YAML value keeps the field's default instead
  // of failing.
  if (v.isNull()) return Status::Ok();
  if (!v.isScalar()) return decodeError(v, fmt::format("string field '{}'", field));
  out = v.text();
  return Status::Ok();
}

// A null list leaves `out` as nullopt, unlike `[]`, which yields an empty vector. A null item
// becomes an empty string, since decodeString then leaves `s` as constructed.
Status decodeStringList(const Value& v, const char* field, std::optional<std::vector<std::string>>& out) {
  if (v.isNull()) return Status::Ok();
  if (!v.isList()) return decodeError(v, fmt::format("list field '{}'", field));
  std::vector<std::string> items;
  for (const Value& item : v.items()) {
    std::string s;
    Status st = decodeString(item, field, s);
    if (!st.ok()) return st;
    items.push_back(std::move(s));
  }
  // Set only after every item has decoded, so a bad item leaves `out` unchanged.
  out = std::move(items);
  return Status::Ok();
}

// A null key gives the empty string, which matches none of the field names compared against below.
std::string keyText(const Value& k) { return k.isNull() ? std::string() : k.text(); }

Status decodeLogSource(const Value& v, RuleLogSource& ls) {
  if (v.isNull()) return Status::Ok();
  if (!v.isMap()) return decodeError(v, "field 'logsource' (mapping expected)");
  for (const auto& [k, val] : v.entries()) {
    std::string key = keyText(k);
    Status s;
    if (key == "category") s = decodeString(val, "category", ls.Category);
    else if (key == "product") s = decodeString(val, "product", ls.Product);
    else if (key == "service") s = decodeString(val, "service", ls.Service);
    else if (key == "definition") s = decodeString(val, "definition", ls.Definition);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status decodeDetection(const Value& v, RuleDetection& d) {
  if (v.isNull()) return Status::Ok();
  if (!v.isMap()) return decodeError(v, "field 'detection' (mapping expected)");
  for (const auto& [k, val] : v.entries()) {
    std::string key = keyText(k);
    // Only condition and timeframe are fields of their own. Every other key, duplicates included,
    // is appended to Rest in document order as a search identifier.
    if (key == "condition") {
      d.Condition = val;
    } else if (key == "timeframe") {
      Status s = decodeString(val, "timeframe", d.Timeframe);
      if (!s.ok()) return s;
    } else {
      d.Rest.emplace_back(std::move(key), val);
    }
  }
  return Status::Ok();
}

// Deep merge: mappings under the same key merge, anything else is replaced.
void mergeValue(Value& into, const Value& from);

// For each key of `from`, a linear search looks for the same key in `into`. New keys go to the end
// and existing ones merge in place, e.g. into {a: {x: 1}} and from {a: {y: 2}, b: 3} give {a: {x:
// 1, y: 2}, b: 3}.
void mergeEntries(Value::MapEntries& into, const Value::MapEntries& from) {
  for (const auto& [k, v] : from) {
    auto it = std::find_if(into.begin(), into.end(), [&k = k](const auto& e) { return e.first == k; });
    if (it == into.end()) {
      into.emplace_back(k, v);
    } else {
      mergeValue(it->second, v);
    }
  }
}

void mergeValue(Value& into, const Value& from) {
  // Only two mappings merge. A list or scalar on either side replaces the whole value, so into [1,
  // 2] and from [3] give [3].
  if (into.isMap() && from.isMap()) {
    mergeEntries(into.entries(), from.entries());
  } else {
    into = from;
  }
}

// The same merge as mergeEntries, over the string-keyed top level of a rule or of its detection;
// `from` wins wherever the two values are not both mappings.
void mergeRest(RestMap& into, const RestMap& from) {
  for (const auto& [k, v] : from) {
    auto it = std::find_if(into.begin(), into.end(), [&k = k](const auto& e) { return e.first == k; });
    if (it == into.end()) {
      into.emplace_back(k, v);
    } else {
      mergeValue(it->second, v);
    }
  }
}

void overrideString(std::string& into, const std::string& from) {
  // An empty global value counts as unset, so a global document can set a field but never clear
  // it.
  if (!from.empty()) into = from;
}

// Field-value and file patterns: the rest of the entry with every
// metacharacter escaped, "*" for any run and "?" for any one character.
std::string filePattern(std::string_view s) {
  // E.g. "a?.log" becomes "a.\.log" and "*.txt" becomes ".*\.txt". No anchors are added and fits
  // uses PartialMatch, so the pattern may match anywhere in the path.
  std::string out;
  for (char c : s) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      out += QuoteMeta(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Rule::FalsePositivesList() const {
  if (FalsePositives.isString()) return {FalsePositives.text()};
  std::vector<std::string> out;
  if (FalsePositives.isList()) {
    for (const Value& v : FalsePositives.items()) out.push_back(PlainText(v));
  }
  return out;
}

Result<Rule> DecodeRule(const Value& doc) {
  Rule r;
  // A null document yields an empty rule with no detection.
  if (doc.isNull()) return r;
  if (!doc.isMap()) return decodeError(doc, "a rule (mapping expected)");
  // Known keys fill their fields; every other key, duplicates included, goes to Rest as given. The
  // first field that fails to decode ends decoding with its error.
  for (const auto& [k, v] : doc.entries()) {
    std::string key = keyText(k);
    Status s;
    if (key == "action") s = decodeString(v, "action", r.Action);
    else if (key == "title") s = decodeString(v, "title", r.Title);
    else if (key == "logsource") s = decodeLogSource(v, r.LogSource);
    else if (key == "detection") s = decodeDetection(v, r.Detection);
    else if (key == "description") s = decodeString(v, "description", r.Description);
    else if (key == "references") s = decodeStringList(v, "references", r.References);
    else if (key == "fields") s = decodeStringList(v, "fields", r.Fields);
    else if (key == "falsepositives") r.FalsePositives = v;
    else if (key == "level") s = decodeString(v, "level", r.Level);
    else r.Rest.emplace_back(std::move(key), v);
    if (!s.ok()) return s;
  }
  return r;
}

void ApplyGlobal(Rule& r, const Rule& g) {
  // The global's values win over the rule's own. Called from AddRules, g.Action is always
  // "global", so this sets r.Action to "global" and AddRules clears it afterwards.
  overrideString(r.Action, g.Action);
  overrideString(r.Title, g.Title);
  overrideString(r.LogSource.Category, g.LogSource.Category);
  overrideString(r.LogSource.Product, g.LogSource.Product);
  overrideString(r.LogSource.Service, g.LogSource.Service);
  overrideString(r.LogSource.Definition, g.LogSource.Definition);
  overrideString(r.Detection.Timeframe, g.Detection.Timeframe);
  overrideString(r.Description, g.Description);
  overrideString(r.Level, g.Level);
  // Condition and false positives are Values: a null one in the global means unset, and the rule
  // keeps its own.
  if (!g.Detection.Condition.isNull()) r.Detection.Condition = g.Detection.Condition;
  if (!g.FalsePositives.isNull()) r.FalsePositives = g.FalsePositives;
  // A list present in the global, even an empty one, replaces the rule's list.
  if (g.References) r.References = g.References;
  if (g.Fields) r.Fields = g.Fields;
  // Search identifiers and further keys merge deeply, with the global's value winning wherever the
  // two are not both mappings.
  mergeRest(r.Detection.Rest, g.Detection.Rest);
  mergeRest(r.Rest, g.Rest);
}

// ---- log sources ----

Status LogSource::optimize() {
  std::vector<std::string> chans, paths;
  for (const std::string& src : Sources) {
    // rfind with position 0 is a prefix test; the substr offsets below are the prefix lengths (12
    // for "WinEventLog:").
    if (src.rfind("WinEventLog:", 0) == 0) {
      std::string_view rest = std::string_view(src).substr(12);
      if (rest.empty()) return Status::Error("empty WinEventLog in log source");
      // Channel names are quoted whole, so they match literally.
      chans.push_back(QuoteMeta(rest));
    } else if (src.rfind("File:", 0) == 0) {
      std::string_view rest = std::string_view(src).substr(5);
      if (rest.empty()) return Status::Error("empty File in log source");
      paths.push_back(filePattern(rest));
    } else if (src.rfind("Journal:", 0) == 0) {
      std::string_view rest = std::string_view(src).substr(8);
      // The field name must be non-empty, but the value after '=' may be empty. E.g.
      // "Journal:_COMM=sshd" stores (_COMM, sshd).
      const size_t eq = rest.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        return Status::Error(fmt::format("unknown source '{}'", src));
      }
      journal.emplace_back(std::string(rest.substr(0, eq)), std::string(rest.substr(eq + 1)));
    } else if (src.rfind("Audit:", 0) == 0) {
      std::string_view rest = std::string_view(src).substr(6);
      if (rest.empty()) return Status::Error(fmt::format("unknown source '{}'", src));
      audit.emplace_back(rest);
    } else {
      return Status::Error(fmt::format("unknown source '{}'", src));
    }
  }
  // True only when every entry is an Audit entry and none of them is "record". E.g.
  // ["Audit:process_creation"] sets it, while adding "Audit:record" or any File entry clears it.
  joinedOnly = !Sources.empty() && audit.size() == Sources.size() &&
               std::find(audit.begin(), audit.end(), "record") == audit.end();
  RE2::Options opts;
  opts.set_log_errors(false);
  // Joins the parts into one alternation. With no parts, `out` stays null, which fits treats as no
  // match. set_log_errors(false) keeps RE2 from logging; the error text is returned instead.
  auto build = [&](const std::vector<std::string>& parts, std::shared_ptr<const re2::RE2>& out) -> Status {
    if (parts.empty()) return Status::Ok();
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += '|';
      joined += parts[i];
    }
    auto re = std::make_shared<const RE2>(joined, opts);
    if (!re->ok()) return Status::Error(re->error());
    out = std::move(re);
    return Status::Ok();
  };
  // A bad channel pattern returns before the file patterns are built.
  Status s = build(chans, channels);
  if (!s.ok()) return s;
  return build(paths, files);
}

bool LogSource::fits(const std::string& winEventLog, const std::string& file, const std::string& auditKind) const {
  // Any one kind of entry is enough. The patterns are unanchored, so a channel name also fits any
  // channel that contains it, and "File:*" fits every path, the empty one included.
  if (channels && RE2::PartialMatch(winEventLog, *channels)) return true;
  if (!auditKind.empty() && std::find(audit.begin(), audit.end(), auditKind) != audit.end()) return true;
  return files && RE2::PartialMatch(file, *files);
}

bool LogSource::fitsJournal(const std::vector<const std::string*>& values) const {
  // `values` must hold one slot per engine journal field. One matching Journal entry is enough; an
  // absent field (null) never fits, not even a Journal entry with an empty value.
  if (journalIndex.size() != journal.size()) return false;  // not added to an engine
  for (size_t i = 0; i < journal.size(); ++i) {
    const std::string* v = values[journalIndex[i]];
    if (v != nullptr && *v == journal[i].second) return true;
  }
  return false;
}

bool LogSource::accepts(const RuleLogSource& ls) const {
  // An empty field of the rule selects any source. A non-empty field must equal the source's
  // exactly, even when the source's is empty. With joinedOnly, a rule without a category is turned
  // away even when its product and service fit.
  if (joinedOnly && ls.Category != Category) return false;
  return (ls.Category.empty() || ls.Category == Category) && (ls.Product.empty() || ls.Product == Product) &&
         (ls.Service.empty() || ls.Service == Service);
}

// ---- engine ----

Engine::Engine() = default;
// Defined here, where Matcher and Prefilter are complete types, which the unique_ptr members need
// in order to be destroyed.
Engine::~Engine() = default;

Status Engine::AddLogSources(std::string_view text) {
  // Both Add calls are refused after Compile, since the matchers, masks and pre-filter are built
  // only once.
  if (compiled_) return Status::Error("already compiled sigma");
  if (text.empty()) return Status::Ok();
  DocumentStream stream(text);
  // Only the first YAML document is read; any later ones are ignored. A stream without any
  // document is an "EOF" error.
  auto doc = stream.Next();
  if (!doc.ok()) return doc.status();
  if (!doc.value()) return Status::Error("EOF");
  const Value& root = *doc.value();
  if (root.isNull()) return Status::Ok();
  if (!root.isMap()) return decodeError(root, "a log source configuration (mapping expected)");
  const Value* sources = root.find("logsources");
  if (sources == nullptr || sources->isNull()) return Status::Ok();
  if (!sources->isMap()) return decodeError(*sources, "field 'logsources' (mapping expected)");
  // Each key under logsources becomes one LogSource. Keys other than product, category, service
  // and sources are ignored, and a source without sources fits no event.
  for (const auto& [name, def] : sources->entries()) {
    LogSource ls;
    ls.Name = keyText(name);
    if (!def.isNull() && !def.isMap()) return decodeError(def, "a log source (mapping expected)");
    for (const auto& [k, v] : def.entries()) {
      std::string key = keyText(k);
      Status s;
      if (key == "product") s = decodeString(v, "product", ls.Product);
      else if (key == "category") s = decodeString(v, "category", ls.Category);
      else if (key == "service") s = decodeString(v, "service", ls.Service);
      else if (key == "sources") {
        std::optional<std::vector<std::string>> list;
        s = decodeStringList(v, "sources", list);
        if (list) ls.Sources = std::move(*list);
      }
      if (!s.ok()) return s;
    }
    Status s = ls.optimize();
    if (!s.ok()) return s;
    // Each index is taken before a new name is appended, so a new name gets the current size. E.g.
    // with fields [_COMM], a source with _EXE=x gets index 1 and the list becomes [_COMM, _EXE].
    for (const auto& entry : ls.journal) {
      auto it = std::find(journalFields_.begin(), journalFields_.end(), entry.first);
      ls.journalIndex.push_back(static_cast<size_t>(it - journalFields_.begin()));
      if (it == journalFields_.end()) journalFields_.push_back(entry.first);
    }
    logSources_.push_back(std::move(ls));
  }
  return Status::Ok();
}

Status Engine::AddRules(std::string_view text) {
  if (compiled_) return Status::Error("already compiled sigma");
  if (text.empty()) return Status::Ok();
  DocumentStream stream(text);
  // A "global" document applies to every later rule of this same text. A later global replaces it
  // rather than merging with it, and it never reaches another AddRules call.
  std::optional<Rule> global;
  for (;;) {
    auto doc = stream.Next();
    if (!doc.ok()) return doc.status();
    if (!doc.value()) break;
    // An empty document (a stray "---") holds no rule.
    if (doc.value()->isNull()) continue;
    auto decoded = DecodeRule(*doc.value());
    if (!decoded.ok()) return decoded.status();
    Rule rule = std::move(decoded).value();
    if (rule.Action == "global") {
      global = std::move(rule);
      continue;
    }
    // Any other action fails the call; rules already added from this text stay.
    if (!rule.Action.empty()) return Status::Error(fmt::format("unknown action '{}'", rule.Action));
    if (global) ApplyGlobal(rule, *global);
    rule.Action.clear();
    // Ids run from 1 in load order across all AddRules calls.
    rule.id = ++lastId_;
    rules_.push_back(std::make_unique<Rule>(std::move(rule)));
  }
  return Status::Ok();
}

Status Engine::Compile() {
  if (compiled_) return Status::Error("already compiled sigma");
  // Set before compiling, so a second call fails even after a failed one.
  compiled_ = true;
  std::unordered_map<std::string, uint32_t> slots;
  for (const auto& rule : rules_) {
    // Rules with an unknown modifier are recorded in skipped_, while NotSupported results
    // (aggregations) are dropped without a record.
    if (auto bad = UnsupportedModifier(*rule)) {
      skipped_.push_back(Skipped{rule.get(), *bad});
      continue;
    }
    auto m = compileRule(*rule);
    if (!m.ok()) {
      if (m.status().IsNotSupported()) continue;
      // Before the error is returned, the pre-filter and masks are built over the matchers
      // compiled so far, so they stay consistent with matchers_.
      buildPrefilter();
      return m.status();
    }
    matchers_.push_back(std::make_unique<Matcher>(std::move(m).value()));
    // The matcher's index is its position, which is also its bit in every rule bit set.
    matchers_.back()->index = matchers_.size() - 1;
    // `slots` is shared by all rules, so fieldSlots_ ends as the number of distinct names over the
    // whole rule set.
    AssignFieldSlots(*matchers_.back()->root, slots);
    fieldSlots_ = slots.size();
    const Matcher* matcher = matchers_.back().get();
    for (LogSource& ls : logSources_) {
      // A rule may attach to several sources, each holding the same pointer.
      if (ls.accepts(rule->LogSource)) ls.matchers.push_back(matcher);
    }
  }
  buildPrefilter();
  return Status::Ok();
}

namespace {

// Whether a tree has a keyword: only keywords look at the event's text, field
// conditions look at their field's value alone.
bool hasKeyword(const Node& n) {
  if (n.kind == NodeKind::Leaf) return n.leaf == LeafKind::Keyword;
  return std::any_of(n.children.begin(), n.children.end(), [](const NodePtr& c) { return hasKeyword(*c); });
}

}  // namespace

void Engine::buildPrefilter() {
  // Both tables have one entry per log source, and each mask has one bit per matcher. E.g. matcher
  // 70 sets bit 6 of word 1.
  keywordSources_.assign(logSources_.size(), 0);
  sourceMasks_.assign(logSources_.size(), std::vector<uint64_t>((matchers_.size() + 63) / 64, 0));
  for (size_t i = 0; i < logSources_.size(); ++i) {
    const auto& attached = logSources_[i].matchers;
    keywordSources_[i] = std::any_of(attached.begin(), attached.end(), [](const Matcher* m) { return hasKeyword(*m->root); });
    for (const Matcher* m : attached) sourceMasks_[i][m->index / 64] |= uint64_t(1) << (m->index % 64);
  }
  // One entry per matcher, in matcher index order.
  std::vector<std::optional<std::vector<std::string>>> required;
  std::vector<bool> folding;
  required.reserve(matchers_.size());
  for (const auto& m : matchers_) {
    required.push_back(RequiredLiterals(*m->root));
    folding.push_back(FoldsNonASCII(*m->root));
  }
  prefilter_ = std::make_unique<Prefilter>();
  prefilter_->Build(required, folding);
}

namespace {

// Text of the collected names: "$field: 'value'", "@Keyword: word" or
// "$field: null", sorted and joined.
std::string prettyChecked(std::vector<const std::string*>& checked, const std::vector<KeyValue>& data) {
  // Pointers are compared by the names they point to, so a name checked twice appears once.
  std::vector<std::string_view> names;
  names.reserve(checked.size());
  for (const std::string* s : checked) names.emplace_back(*s);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> texts;
  texts.reserve(names.size());
  for (std::string_view n : names) {
    // A present field wins over the "@" keyword reading, so a field whose name starts with "@"
    // shows its value.
    if (const std::string* v = FindField(data, n)) {
      texts.push_back(fmt::format("${}: '{}'", n, *v));
    } else if (!n.empty() && n[0] == '@') {
      texts.push_back(fmt::format("@Keyword: {}", n.substr(1)));
    } else {
      texts.push_back(fmt::format("${}: null", n));
    }
  }
  // "$" sorts before "@", so field entries come before keywords, e.g. "$Image: 'x', $User: null,
  // @Keyword: mimikatz".
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i];
  }
  return out;
}

// Clears the event's working copies on every way out of Scan.
struct WorkingCopyGuard {
  Event& e;
  // Runs on every return from Scan, including the early ones.
  ~WorkingCopyGuard() {
    e.raw.clear();
    e.data.clear();
    e.text.clear();
  }
};

// The searched text: the line, then every value that is not a piece of it.
void prepareText(Event& e) {
  // Lowers ASCII letters only and keeps every other byte, so raw stays byte-aligned with Raw.
  auto lower = [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  e.raw.resize(e.Raw.size());
  std::transform(e.Raw.begin(), e.Raw.end(), e.raw.begin(), lower);
  e.text.clear();
  e.data.clear();
  bool extra = false;
  for (const KeyValue& kv : e.Data) {
    // Values taken from Raw are already searched, so only non-empty other values are appended.
    // E.g. Raw "Foo" and an extra value "Bar" give text "Foo\nBar" and raw "foo\nbar"; with no
    // extra values, text stays empty and Scan searches Raw.
    if (!kv.InRaw && !kv.Value.empty()) {
      if (!extra) e.text = e.Raw;
      extra = true;
      e.text += '\n';
      e.text += kv.Value;
    }
  }
  if (extra) {
    // Only the appended part still needs lowering; the Raw part was lowered above.
    const size_t from = e.raw.size();
    e.raw.resize(e.text.size());
    std::transform(e.text.begin() + long(from), e.text.end(), e.raw.begin() + long(from), lower);
  }
}

// The searched text where no rule looks at the text as a whole: the field
// values alone, in lower case, one line each. Every value of a field
// condition is in it, so the pre-filter's literals hold for it as for the
// whole text.
void prepareValues(Event& e) {
  e.text.clear();
  e.data.clear();
  e.raw.clear();
  // Every non-empty value, InRaw or not, goes in after a newline: values "X", "" and "Yz" give
  // "\nx\nyz".
  for (const KeyValue& kv : e.Data) {
    if (kv.Value.empty()) continue;
    const size_t from = e.raw.size() + 1;
    e.raw += '\n';
    e.raw += kv.Value;
    std::transform(e.raw.begin() + long(from), e.raw.end(), e.raw.begin() + long(from),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  }
}

// The one log source that fits, or SIZE_MAX when none or several do.
size_t onlyFitting(const std::vector<uint8_t>& fitting) {
  // E.g. [0, 1, 0] gives 1, while [1, 1] and [0, 0] give SIZE_MAX.
  size_t only = SIZE_MAX;
  for (size_t i = 0; i < fitting.size(); ++i) {
    if (!fitting[i]) continue;
    if (only != SIZE_MAX) return SIZE_MAX;
    only = i;
  }
  return only;
}

}  // namespace

// A journal entry fits by the values of the fields the "Journal:" entries
// name (`values`); those values, joined, are what the fit is kept for.
void Engine::journalFitKey(const Event& e, std::string& key, std::vector<const std::string*>& values) const {
  // Each field contributes its first value and then a NUL, which separates the fields. E.g. _COMM
  // "sshd" and no _EXE give "sshd\0\0".
  key.clear();
  values.assign(journalFields_.size(), nullptr);
  for (size_t i = 0; i < journalFields_.size(); ++i) {
    for (const KeyValue& kv : e.Data) {
      if (kv.Key == journalFields_[i]) {
        values[i] = &kv.Value;
        key += kv.Value;
        break;
      }
    }
    key += '\0';
  }
}

const std::vector<uint8_t>& Engine::fittingSources(Event& e) const {
  // Journal entries are fitted only by Journal entries, and other events only by channel, file and
  // audit kind; fitWasJournal keeps the two cached results apart.
  if (e.Journal) {
    // `scratch` is free until the rules are evaluated.
    thread_local std::vector<const std::string*> values;
    // `values` points into e.Data and is used only within this call.
    journalFitKey(e, e.scratch, values);
    if (e.fitEngine != this || !e.fitWasJournal || e.fitJournal != e.scratch ||
        e.fitting.size() != logSources_.size()) {
      e.fitting.assign(logSources_.size(), 0);
      for (size_t i = 0; i < logSources_.size(); ++i) {
        // Sources without matchers never fit, so Scan skips events that only such sources would
        // take.
        e.fitting[i] = !logSources_[i].matchers.empty() && logSources_[i].fitsJournal(values);
      }
      e.fitEngine = this;
      e.fitWasJournal = true;
      e.fitJournal = e.scratch;
    }
    return e.fitting;
  }
  // Recomputed only when the engine, the event kind, File, WinEventLog, Audit or the source count
  // has changed since this event's last scan.
  if (e.fitEngine != this || e.fitWasJournal || e.fitFile != e.File || e.fitChannel != e.WinEventLog ||
      e.fitAudit != e.Audit || e.fitting.size() != logSources_.size()) {
    e.fitting.assign(logSources_.size(), 0);
    for (size_t i = 0; i < logSources_.size(); ++i) {
      e.fitting[i] = !logSources_[i].matchers.empty() && logSources_[i].fits(e.WinEventLog, e.File, e.Audit);
    }
    e.fitEngine = this;
    e.fitWasJournal = false;
    e.fitFile = e.File;
    e.fitChannel = e.WinEventLog;
    e.fitAudit = e.Audit;
  }
  return e.fitting;
}

std::vector<uint64_t> Engine::JournalRules(const std::vector<const std::string*>& values) const {
  // The union of the attached rules of every fitting source; a matcher on several sources sets its
  // bit once.
  std::vector<uint64_t> rules(RuleWords(), 0);
  for (const LogSource& ls : logSources_) {
    if (ls.matchers.empty() || !ls.fitsJournal(values)) continue;
    for (const Matcher* m : ls.matchers) rules[m->index / 64] |= uint64_t(1) << (m->index % 64);
  }
  return rules;
}

bool Engine::JournalSearchesText(const std::vector<const std::string*>& values) const {
  for (size_t i = 0; i < logSources_.size(); ++i) {
    const LogSource& ls = logSources_[i];
    if (ls.matchers.empty() || !ls.fitsJournal(values)) continue;
    // A source without a keywordSources_ entry counts as searching the text, which only widens
    // what is searched.
    if (i >= keywordSources_.size() || keywordSources_[i]) return true;
  }
  return false;
}

void Engine::PrefilterRules(std::string_view raw, std::string& lower, uint64_t* rules) const {
  const size_t words = RuleWords();
  if (!prefilter_ || !usePrefilter_) {
    // With the pre-filter off, every bit is set, including those past the last matcher in the
    // final word.
    std::fill(rules, rules + words, ~uint64_t(0));
    return;
  }
  // The same ASCII-only lowering as Scan's searched text.
  lower.resize(raw.size());
  std::transform(raw.begin(), raw.end(), lower.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  prefilter_->Candidates(lower, rules);
}

bool Engine::PrefilterMatches(std::string_view lower, std::vector<LineMatch>& matches) const {
  // Cleared first, so with the pre-filter off `matches` comes back empty.
  matches.clear();
  return prefilter_ && usePrefilter_ && prefilter_->Matches(lower, matches);
}

void Engine::PrefilterRulesOf(std::span<const LineMatch> matches, bool nonASCII, uint64_t* rules) const {
  if (!prefilter_ || !usePrefilter_) {
    std::fill(rules, rules + RuleWords(), ~uint64_t(0));
    return;
  }
  prefilter_->CandidatesOf(matches, nonASCII, rules);
}

bool Engine::TakesAudit(std::string_view kind) const {
  return std::any_of(logSources_.begin(), logSources_.end(), [kind](const LogSource& ls) {
    // Before Compile no source has matchers, so this is false.
    return !ls.matchers.empty() && std::find(ls.audit.begin(), ls.audit.end(), kind) != ls.audit.end();
  });
}

std::vector<Match> Engine::Scan(Event& e) const {
  WorkingCopyGuard guard{e};
  std::vector<Match> out;
  const std::vector<uint8_t>& fitting = fittingSources(e);
  // With no fitting source there is nothing to scan. Before Compile every source lacks matchers,
  // so Scan finds nothing.
  if (std::find(fitting.begin(), fitting.end(), 1) == fitting.end()) return out;
  bool keywords = false;
  // One fitting source with a keyword rule is enough to search the whole text; otherwise only
  // field values are searched.
  for (size_t i = 0; i < fitting.size() && !keywords; ++i) {
    keywords = fitting[i] && (i >= keywordSources_.size() || keywordSources_[i]);
  }
  if (keywords) {
    prepareText(e);
  } else {
    prepareValues(e);
  }
  // The names one rule's evaluation looked at; kept between scans for its
  // storage.
  thread_local std::vector<const std::string*> checked;
  checked.clear();
  // The values mode searches the lowered values. The keyword mode searches Raw plus the outside
  // values in their own case, or Raw alone when there were none.
  const std::string_view text = !keywords ? std::string_view(e.raw) : e.text.empty() ? std::string_view(e.Raw) : std::string_view(e.text);
  // The values of the fields the rules read, looked up once per event.
  thread_local FieldCache fieldCache;
  fieldCache.Reset(fieldSlots_);
  ScanContext ctx{e.raw, nullptr, &checked, text, &e.scratch, &e.Data, &fieldCache};
  // One bit per matcher: which ones the pre-filter lets through, and which
  // were evaluated (a rule attached to several fitting sources is evaluated
  // once). On the stack for rule sets of ordinary size.
  constexpr size_t kStackWords = 64;
  // 64 words per set cover 4096 matchers; larger rule sets use the heap. The first `words` words
  // are `done` and the rest are `candidates`.
  uint64_t stackBits[2 * kStackWords];
  std::vector<uint64_t> heapBits;
  const size_t words = (matchers_.size() + 63) / 64;
  uint64_t* done = stackBits;
  if (words > kStackWords) {
    heapBits.resize(2 * words);
    done = heapBits.data();
  }
  // Only the words in use are cleared.
  std::fill(done, done + 2 * words, 0);
  uint64_t* candidates = done + words;
  if (prefilter_ && usePrefilter_) {
    // e.raw is lower case in both modes, as the pre-filter reads lower-case text.
    prefilter_->Candidates(e.raw, candidates);
  } else {
    std::fill(candidates, candidates + words, ~uint64_t(0));
  }
  // SIZE_MAX fails the bound check, which sends several fitting sources to the loop below.
  if (const size_t only = onlyFitting(fitting); only < sourceMasks_.size()) {
    // One fitting source, the usual case: its candidates are the bits its
    // mask keeps, in the order its rules were attached (the engine's order).
    const std::vector<uint64_t>& mask = sourceMasks_[only];
    for (size_t w = 0; w < words && w < mask.size(); ++w) {
      // bits &= bits - 1 clears the lowest set bit and ctz gives its index, so rules run in
      // ascending index. E.g. candidates 0b1010 and mask 0b1110 evaluate matchers 1 and 3. A
      // single source holds no duplicates, so `done` is not needed here.
      for (uint64_t bits = candidates[w] & mask[w]; bits != 0; bits &= bits - 1) {
        const Matcher* m = matchers_[w * 64 + size_t(__builtin_ctzll(bits))].get();
        // Cleared per rule so each match lists only the names its own rule looked at.
        checked.clear();
        if (!m->root->match(ctx)) continue;
        out.push_back(Match{prettyChecked(checked, e.Data), m->rule});
      }
    }
    return out;
  }
  for (size_t i = 0; i < logSources_.size(); ++i) {
    if (!fitting[i]) continue;
    for (const Matcher* m : logSources_[i].matchers) {
      const uint64_t bit = uint64_t(1) << (m->index % 64);
      if (done[m->index / 64] & bit) continue;
      // Marked before the candidate test, so a rule the pre-filter dropped is not tested again
      // from another source.
      done[m->index / 64] |= bit;
      if (!(candidates[m->index / 64] & bit)) continue;
      checked.clear();
      if (!m->root->match(ctx)) continue;
      out.push_back(Match{prettyChecked(checked, e.Data), m->rule});
    }
  }
  return out;
}

}  // namespace zorva::sigma
