// The checks of one line: IOCs and YARA, the Sigma event, and the reports of
// what they found.
#include "scanner/linecheck.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/score.h"
#include "common/text.h"
#include "rulehub/yara.h"
#include "sigma/logfields.h"

namespace zorva::scanner {

namespace {

// A Sigma finding shows at most this much of its element.
constexpr size_t kSigmaElementMax = 1800;
// An element longer than 1800 bytes keeps only its first 1700 and gets " (truncated)" appended. A
// 2000-byte raw line gives 1700 bytes plus the suffix, and an 1800-byte one is kept whole. The
// non-ASCII bytes are removed after the cut, so the kept part can be shorter still.
constexpr size_t kSigmaElementKeep = 1700;

// The separator goes only between items: {"a","b"} with ", " gives "a, b", one item gives just
// that item, and no items give an empty string.
std::string joinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A rule's level word as scored: one outside the four severity words (also
// in a different letter case) counts as "low".
std::string severityWord(const sigma::Rule& rule) {
  // SigmaSeverityScore is nonzero only for the four exact lowercase words, so a level such as
  // "High" or "severe" becomes "low" and scores 40.
  return SigmaSeverityScore(rule.Level) ? rule.Level : std::string("low");
}

// Slots without a scanner are skipped here but stay in the vector. The results of SetString are
// dropped on purpose.
std::vector<ScannerSlot> stringScanners(const rulehub::YaraRuleSet& sets) {
  std::vector<ScannerSlot> slots = MakeScanners(sets, kStringYaraTimeout);
  for (ScannerSlot& slot : slots) {
    if (!slot.scanner) continue;
    // A line is a copy in this program's memory; trapping faults would cost
    // five system calls per line and rule set.
    slot.scanner->TrapFaults(false);
    // Strings are scanned without a file behind them; rule sets that do not
    // declare a variable (or declare it as an integer) refuse the value,
    // which changes nothing.
    for (const char* name : {"filename", "filepath", "extension", "filetype", "filemode"}) {
      (void)slot.scanner->SetString(name, "");
    }
  }
  return slots;
}

// The fields of a Sigma finding that its rules ask to be shown, as
// "$name: 'value'" (or "$name: null"), sorted.
std::string shownFields(const std::set<std::string>& names, const sigma::Event& e) {
  // Each requested name yields one text per event field with exactly that key, so a repeated key
  // shows up more than once. A name with no such field gives "$name: null". The texts are sorted
  // as whole strings and joined with ", ".
  std::vector<std::string> texts;
  for (const std::string& name : names) {
    bool any = false;
    for (const sigma::KeyValue& kv : e.Data) {
      if (kv.Key != name) continue;
      any = true;
      texts.push_back(fmt::format("${}: '{}'", text::RemoveNonASCII(kv.Key), text::RemoveNonASCII(kv.Value)));
    }
    if (!any) texts.push_back(fmt::format("${}: null", text::RemoveNonASCII(name)));
  }
  std::sort(texts.begin(), texts.end());
  return joinWith(texts, ", ");
}

// The reasons of the matching Sigma rules.
void addSigmaReasons(const std::vector<sigma::Match>& matches, Reasons& reasons) {
  // Matches without a rule add no reason. The score goes through severityWord, so an unknown level
  // counts as 40, the same as in BuildSigmaEvent's sum.
  for (const sigma::Match& m : matches) {
    if (m.Rule == nullptr) continue;
    Reason r;
    r.description = m.Rule->Title;
    if (m.Rule->References) r.reference = joinWith(*m.Rule->References, ", ");
    r.score = SigmaSeverityScore(severityWord(*m.Rule));
    r.stringMatches.push_back(m.MatchedStrings);
    reasons.push_back(std::move(r));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure building blocks

int32_t SigmaSeverityScore(std::string_view level) {
  // Exact comparisons only: "Low" or " low" score 0.
  if (level == "low") return 40;
  if (level == "medium") return 50;
  if (level == "high") return 70;
  if (level == "critical") return 100;
  return 0;
}

log::Event BuildSigmaEvent(log::Module module, const std::string& kind, const sigma::Event& e,
                           const std::vector<sigma::Match>& matches, const log::Event& extra) {
  struct Pick {
    const sigma::Match* match = nullptr;
    std::string level;
    int32_t score = 0;
  };
  // `a` holds the highest score and `b` the second. Since only a strictly greater score replaces a
  // pick, the earlier match wins ties. Scores 70, 100, 70 give a=100 and b=the first 70, and the
  // sum is 240.
  Pick a, b;
  int64_t sum = 0;
  std::set<std::string> fieldNames;
  for (const sigma::Match& m : matches) {
    if (m.Rule == nullptr) continue;
    std::string level = severityWord(*m.Rule);
    const int32_t s = SigmaSeverityScore(level);
    sum += s;
    if (m.Rule->Fields) fieldNames.insert(m.Rule->Fields->begin(), m.Rule->Fields->end());
    if (s > a.score) {
      b = std::move(a);
      a = Pick{&m, std::move(level), s};
    } else if (s > b.score) {
      b = Pick{&m, std::move(level), s};
    }
  }
  // Every match with a rule scores at least 40 through severityWord, so this returns the empty
  // event only when no match carries a rule.
  if (a.match == nullptr || sum < 40) return {};

  // A sum of 40–59 gives Notice, 60–79 gives Warning, and 80 or more gives Alert. A single "high"
  // rule (70) gives Warning, and two "low" rules (80) give Alert.
  const log::Level lvl = sum < 60 ? log::Level::Notice : sum < 80 ? log::Level::Warning : log::Level::Alert;
  std::string word = a.level;
  // a.level is always one of the four lowercase words here, so the ASCII shift turns "high" into
  // "High".
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  log::Event ev = log::MakeEvent(lvl, module, fmt::format("{} Sigma match on {}", word, kind));
  ev["score"] = sum;
  // Fills the numbered fields of one pick. "ref_n" and "falsepositives_n" are written only when
  // their lists are non-empty.
  auto addReason = [&ev](const Pick& p, int n) {
    const sigma::Rule& r = *p.match->Rule;
    ev[fmt::format("reason_{}", n)] = r.Title;
    ev[fmt::format("desc_{}", n)] = r.Description;
    ev[fmt::format("subscore_{}", n)] = static_cast<int64_t>(p.score);
    ev[fmt::format("matched_{}", n)] = text::RemoveNonASCII(p.match->MatchedStrings);
    if (r.References && !r.References->empty()) ev[fmt::format("ref_{}", n)] = joinWith(*r.References, ", ");
    std::vector<std::string> fps = r.FalsePositivesList();
    if (!fps.empty()) ev[fmt::format("falsepositives_{}", n)] = joinWith(fps, ", ");
  };
  addReason(a, 1);
  if (b.match != nullptr) addReason(b, 2);
  if (e.Raw.size() > kSigmaElementMax) {
    ev["element"] = text::RemoveNonASCII(std::string_view(e.Raw).substr(0, kSigmaElementKeep)) + " (truncated)";
  } else {
    ev["element"] = text::RemoveNonASCII(e.Raw);
  }
  // The extra fields are written after the finding's own fields, so on a shared key the extra
  // value is the one kept. "fields" comes after them and is never taken from extra.
  for (const auto& [k, v] : extra) ev[k] = v;
  if (!fieldNames.empty()) ev["fields"] = shownFields(fieldNames, e);
  return ev;
}

// The copy of extra gets "desc" added without touching src.extra; a "desc" in src.extra is
// replaced. An empty src.kind falls back to the finding's own kind, and the element is empty
// unless lineAsElement is set.
void ReportLineFindings(EventSink& sink, const LineSource& src, std::string_view text, const LineFindings& found) {
  if (found.match.matched) {
    const CheckResult& m = found.match;
    log::Event extra = src.extra;
    extra["desc"] = m.description;
    ReportMatch(sink, src.module, m.matchedStrings, src.object, src.kind.empty() ? m.kind : src.kind, extra, m.score,
                src.lineAsElement ? std::string(text) : std::string(), m.ruleName);
  }
  if (!found.sigma.empty()) sink.Emit(found.sigma);
}

// ---------------------------------------------------------------------------
// LineChecker

LineChecker::LineChecker(const RunSettings& settings, const rulehub::RuleHub& rules,
                         const std::unique_ptr<sigma::Engine>& sigma, EventSink& sink)
    : settings_(settings),
      rules_(rules),
      sigma_(sigma),
      sink_(sink),
      fileNames_(rules, settings.prefilters),
      log_(stringScanners(rules.YaraRules_Log)),
      reg_(stringScanners(rules.YaraRules_Reg)),
      key_(stringScanners(rules.YaraRules_Key)) {}

LineFindings LineChecker::CheckLine(const LineSource& src, std::string_view text,
                                    const std::vector<sigma::KeyValue>* fields) {
  // Check takes a std::string, so the line is copied once per call.
  LineFindings found;
  found.match = Check(src.module, std::string(text), src.yaraSets);
  if (found.match.matched) {
    const CheckResult& m = found.match;
    // The YARA rule name fills the reason's reference slot, and IOC findings leave it empty.
    found.reasons.push_back(Reason{m.description, m.ruleName, m.score, {m.matchedStrings}});
  }
  if (src.sigma && SigmaOn()) {
    // scratch_ is reused from line to line, so File, Raw and Data are each set again for every
    // line and nothing carries over from the previous one.
    scratch_.File = src.sigmaFile;
    if (fields != nullptr) {
      scratch_.Raw.assign(text);
      scratch_.Data = *fields;
    } else {
      sigma::SetLogLine(scratch_, text);
    }
    const std::vector<sigma::Match> matches = sigma_->Scan(scratch_);
    if (!matches.empty()) found.sigma = BuildSigmaEvent(src.module, src.kind, scratch_, matches, src.extra);
    // With no matches, found.sigma is still empty and clearing it changes nothing. Sigma reasons
    // are added only when the built event has a "level", so the reasons and the event agree.
    if (found.sigma.count("level") == 0) {
      found.sigma.clear();
    } else {
      addSigmaReasons(matches, found.reasons);
    }
  }
  // The reasons are sorted before the total is taken, and an empty list is both sorted and
  // totalled.
  found.reasons.Sort();
  found.score = getTotalScore(found.reasons);
  return found;
}

CheckResult LineChecker::Check(log::Module module, const std::string& s, const std::vector<int>& selectors) {
  // A default LineScreen knows nothing: the file-name check runs and the keyword expression is
  // searched.
  return Check(module, s, selectors, LineScreen{});
}

CheckResult LineChecker::Check(log::Module module, const std::string& s, const std::vector<int>& selectors,
                               const LineScreen& screen) {
  if (sink_.Debug()) sink_.Emit(log::MakeEvent(log::Level::Debug, module, fmt::format("Checking string: {}", s)));
  // File-name IOCs decide alone only when their sum is strictly above minScore. Otherwise their
  // score carries into YARA: a sum of 30 with a minimum of 60, plus a YARA rule scoring 50, gives
  // a finding of 80.
  CheckResult byName = screen.fileNames ? fileNameCheck(s) : CheckResult{};
  if (byName.score > settings_.minScore) return byName;
  CheckResult byKeyword;
  // A known empty keyword skips every keyword step. A known keyword skips the expression and only
  // looks the text up.
  if (!screen.keywordKnown) {
    byKeyword = keywordCheck(s);
  } else if (!screen.keyword.empty()) {
    byKeyword = KeywordFinding(screen.keyword, s);
  }
  if (byKeyword.matched) return byKeyword;
  return yaraCheck(module, s, byName.score, selectors);
}

// File-name IOCs: a finding only when their summed score is above the
// minimum; the sum otherwise still counts towards a YARA finding.
CheckResult LineChecker::fileNameCheck(const std::string& s) {
  CheckResult r;
  std::vector<std::string> found, comments;
  // The hits of a sum at or below the minimum are gathered and then dropped, and only r.score is
  // kept. Two hits of 40 and 30 with a minimum of 60 give a match of 70 whose strings read "a /
  // b".
  for (FileNameHit& hit : fileNames_.Match(s)) {
    r.score = score::WrappingAdd(r.score, hit.ioc->Score);
    found.push_back(std::move(hit.matched));
    comments.push_back(hit.ioc->Comment);
  }
  if (r.score > settings_.minScore) {
    r.matched = true;
    r.matchedStrings = joinWith(found, " / ");
    r.kind = "filename";
    r.description = joinWith(comments, " / ");
  }
  return r;
}

// Keyword IOCs behind the combined expression, whose first group is the
// keyword it found.
CheckResult LineChecker::keywordCheck(const std::string& s) const {
  const re2::StringPiece sp(s.data(), s.size());
  if (!rules_.KeywordIOCRegex || rules_.KeywordIOCs.empty()) return {};
  const re2::RE2& re = *rules_.KeywordIOCRegex;
  // One search gives both the answer and the first group.
  re2::StringPiece groups[2];
  // Asks for the first group only when the expression has one. A group that took no part leaves
  // data() null, which passes an empty text and so makes KeywordFinding scan the table.
  const int n = re.NumberOfCapturingGroups() >= 1 ? 2 : 0;
  if (!re.Match(sp, 0, sp.size(), re2::RE2::UNANCHORED, groups, n)) return {};
  return KeywordFinding(n == 2 && groups[1].data() != nullptr ? std::string_view(groups[1].data(), groups[1].size())
                                                               : std::string_view(),
                        s);
}

// `found` is looked up directly; the table is searched only when the text is
// not one of its keys.
CheckResult LineChecker::KeywordFinding(std::string_view found, const std::string& s) const {
  const std::string* keyword = nullptr;
  const std::string* description = nullptr;
  if (!found.empty()) {
    // Only an exact key counts here. Otherwise the table is walked in its iteration order, the
    // first non-empty key found as a substring of `s` wins, and when none is found there is no
    // finding.
    auto it = rules_.KeywordIOCs.find(std::string(found));
    if (it != rules_.KeywordIOCs.end()) {
      keyword = &it->first;
      description = &it->second;
    }
  }
  if (keyword == nullptr) {
    for (const auto& [k, d] : rules_.KeywordIOCs) {
      if (!k.empty() && s.find(k) != std::string::npos) {
        keyword = &k;
        description = &d;
        break;
      }
    }
  }
  if (keyword == nullptr) return {};
  CheckResult r;
  r.matched = true;
  r.matchedStrings = *keyword;
  r.kind = "keyword";
  r.description = *description;
  r.score = kKeywordScore;
  return r;
}

std::vector<ScannerSlot>& LineChecker::slotsOf(int selector) {
  // Any selector other than 1 or 2 selects the keyword sets.
  return selector == kYaraSelectLog ? log_ : selector == kYaraSelectReg ? reg_ : key_;
}

// The first YARA match of the selected sets that counts; its score adds to
// the file-name IOC sum `sum`.
CheckResult LineChecker::yaraCheck(log::Module module, const std::string& s, int32_t sum,
                                   const std::vector<int>& selectors) {
  // Selectors are tried in the order given and slots in vector order, and the first match that
  // counts returns at once. A failed scan is reported and the search goes on with the next slot.
  for (int selector : selectors) {
    for (ScannerSlot& slot : slotsOf(selector)) {
      auto res = slot.Scan(s);
      if (!res.ok()) {
        sink_.Emit(YaraFailureEvent(module, res.status(), kStringYaraTimeout,
                                    {{"str_len", static_cast<int64_t>(s.size())}}));
        continue;
      }
      for (const yara::Match& m : res.value()) {
        // The Debug event is sent for every match, including the ones skipped just below for being
        // ignored or limited.
        if (sink_.Debug()) {
          log::Event ev = log::MakeEvent(log::Level::Debug, module, "yara match");
          ev["rulename"] = m.rule;
          sink_.Emit(std::move(ev));
        }
        RuleMeta meta = ReadRuleMeta(m);
        if (meta.Ignored()) continue;
        if (!meta.limit.empty()) {
          if (sink_.Debug()) {
            sink_.Emit(log::MakeEvent(log::Level::Debug, module,
                                      fmt::format("Match with module limitation '{}': {}", meta.limit, m.rule)));
          }
          continue;
        }
        CheckResult r;
        r.matched = true;
        // The rendered strings are joined with spaces and then cut by getTruncatedString at 140.
        r.matchedStrings = getTruncatedString(joinWith(RenderStringMatches(m.strings), " "), 140);
        r.kind = "element";
        r.description = fmt::format("{} / {}", meta.description, meta.reference);
        // The rule's score is added to the file-name IOC sum with wrapping addition.
        r.score = score::WrappingAdd(sum, meta.score);
        r.ruleName = m.rule;
        return r;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// LineChecker: Sigma

bool LineChecker::SigmaOn() const { return settings_.sigmaActive() && sigma_ && sigma_->compiled(); }

std::vector<sigma::Match> LineChecker::SigmaMatches(sigma::Event& e) {
  // Returns no matches without touching `e` when Sigma matching is off.
  if (!SigmaOn()) return {};
  return sigma_->Scan(e);
}

log::Event LineChecker::MatchSigma(log::Module module, const std::string& kind, sigma::Event& e,
                                   const log::Event& extra) {
  std::vector<sigma::Match> matches = SigmaMatches(e);
  if (matches.empty()) return {};
  log::Event ev = BuildSigmaEvent(module, kind, e, matches, extra);
  // As in CheckLine, an event built without "level" means nothing to report.
  if (ev.count("level") == 0) return {};
  return ev;
}

void LineChecker::ScanSigma(log::Module module, const std::string& kind, sigma::Event& e, const log::Event& extra) {
  log::Event ev = MatchSigma(module, kind, e, extra);
  // Only a non-empty event goes to the sink, so a line with no Sigma finding emits nothing.
  if (!ev.empty()) sink_.Emit(std::move(ev));
}

}  // namespace zorva::scanner
