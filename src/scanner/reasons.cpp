/*
 * Turns scoring results into events for the sink. Reasons are sorted and summed, and a score is
 * mapped to a level and word; file findings, match findings of other modules, and line findings
 * merged with a Sigma event are then written. ScoreBand gates every report: a score under 40
 * yields nothing. matchRecord builds the record the three match reports share; they differ in the
 * extra fields they add and in whether an event or the record reaches the sink. Matched strings
 * are deduplicated with UTF-8 aware case folding, and bytes without ASCII text are shown as a hex
 * dump.
 */
#include "scanner/reasons.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/score.h"
#include "common/text.h"
#include "scanner/filescan.h"
#include "scanner/sink.h"

namespace zorva::scanner {

void Reasons::Sort() {
  // Highest score first; std::sort is not stable, so reasons of equal score may come out in any
  // order.
  std::sort(begin(), end(), [](const Reason& a, const Reason& b) { return b.score < a.score; });
}

int32_t getTotalScore(const std::vector<Reason>& reasons) {
  int32_t sum = 0;
  for (const auto& r : reasons) sum = score::WrappingAdd(sum, r.score);
  return sum;
}

std::optional<Band> ScoreBand(int32_t score) {
  // 80 and up is Alert, 60 to 79 Warning, 40 to 59 Notice; 65 gives Warning "Suspicious".
  if (score >= 80) return Band{log::Level::Alert, "Malicious"};
  if (score >= 60) return Band{log::Level::Warning, "Suspicious"};
  if (score >= 40) return Band{log::Level::Notice, "Noteworthy"};
  return std::nullopt;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns false (and one byte) when it is
// not a valid sequence.
bool decodeRune(std::string_view s, size_t& i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    ++i;
    return true;
  }
  // The lead byte gives the count of continuation bytes: 110xxxxx one, 1110xxxx two, 11110xxx
  // three; a stray continuation byte or 0xF8 and up gives -1.
  int n = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) {
    r = b;
    ++i;
    return false;
  }
  char32_t v = b & (n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07);
  for (int k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      r = b;
      ++i;
      return false;
    }
    v = (v << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, under 0x80), values past U+10FFFF and UTF-16
  // surrogates. Every failure consumes one byte and leaves its raw value in r, so callers can
  // compare bad bytes as bytes.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    r = b;
    ++i;
    return false;
  }
  r = v;
  i += n + 1;
  return true;
}

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // The locale is made once, on the first non-ASCII rune; without C.UTF-8, non-ASCII runes compare
  // exactly.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return r;
  auto w = static_cast<wint_t>(r);
  // Passing through upper case first lets two runes that share an upper-case form fold to the same
  // value.
  return static_cast<char32_t>(towlower_l(towupper_l(w, loc), loc));
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = 0, rb = 0;
    bool va = decodeRune(a, i, ra);
    bool vb = decodeRune(b, j, rb);
    // A bad byte never equals a valid rune; two bad bytes match only when identical.
    if (va != vb) return false;
    if (!va) {
      if (ra != rb) return false;
      continue;
    }
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
  }
  // Both strings must be used up: "ab" against "abc" is false.
  return i == a.size() && j == b.size();
}

}  // namespace

bool arrayContains(const std::vector<std::string>& list, std::string_view s) {
  // An empty string is never found, even when the list holds an empty entry.
  if (s.empty()) return false;
  for (const auto& e : list) {
    if (equalFold(e, s)) return true;
  }
  return false;
}

std::string getTruncatedString(std::string_view s, int64_t max) {
  auto n = static_cast<int64_t>(s.size());
  // Strings of 15 bytes or less are never cut; otherwise max - 15 leading bytes are kept, 125 for
  // max 140, before the marker. The cut is by byte.
  if (n <= max || n <= 15) return std::string(s);
  int64_t keep = std::max<int64_t>(0, max - 15);
  return fmt::format("{} {}", s.substr(0, static_cast<size_t>(keep)), "... (truncated)");
}

std::string HexDump(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve((data.size() / 16 + 1) * 80);
  for (size_t off = 0; off < data.size(); off += 16) {
    size_t n = std::min<size_t>(16, data.size() - off);
    // Each row: an 8-digit hex offset, 16 hex bytes with an extra gap after the eighth, then the
    // characters between bars. A short last row is padded so the bars line up.
    out += fmt::format("{:08x}  ", off);
    for (size_t k = 0; k < 16; ++k) {
      if (k < n) {
        auto b = static_cast<unsigned char>(data[off + k]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
        out.push_back(' ');
      } else {
        out += "   ";
      }
      if (k == 7) out.push_back(' ');
    }
    out += " |";
    for (size_t k = 0; k < n; ++k) {
      auto b = static_cast<unsigned char>(data[off + k]);
      // Bytes outside printable 0x20 to 0x7E show as '.'.
      out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
    }
    out += "|\n";
  }
  return out;
}

std::vector<std::string> RenderStringMatches(const std::vector<MatchedString>& strings) {
  std::vector<std::string> seen;
  std::vector<std::string> result;
  for (const auto& m : strings) {
    std::string value = text::RemoveNonASCII(m.data);
    // Data with no ASCII characters left is shown as a hex dump of its raw bytes.
    if (value.empty()) value = HexDump(m.data);
    // Duplicates compare case-insensitively, so "Eval" after "eval" is dropped. Numbering uses
    // `seen.size()`, so kept strings are numbered Str1, Str2 with no gaps.
    if (arrayContains(seen, value)) continue;
    seen.push_back(value);
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
      // Quotes are escaped so a value cannot close the surrounding quotes; backslashes are left as
      // they are.
      if (c == '"') escaped.push_back('\\');
      escaped.push_back(c);
    }
    result.push_back(fmt::format("Str{}: \"{}\"", seen.size(), escaped));
  }
  return result;
}

void ReportFileFinding(EventSink& sink, int32_t minScore, const SampleInfo& sample, Reasons& reasons) {
  // The caller's minimum and the lowest band both apply: a minimum below 40 still reports nothing
  // under 40.
  if (sample.score < minScore) return;
  auto band = ScoreBand(sample.score);
  if (!band) return;
  log::Event ev = sample.getMap();
  ev["level"] = band->level;
  ev["module"] = log::Module::Filescan;
  ev["message"] = fmt::format("{} file found", band->word);
  // Sorts in place, so the caller's reasons are reordered.
  reasons.Sort();
  const bool all = sink.AllReasons();
  int n = 0;
  for (size_t p = 0; p < reasons.size(); ++p) {
    const Reason& r = reasons[p];
    // Without the all-reasons setting, only the first two sorted positions are looked at; a zero
    // score there is skipped rather than replaced. `n` counts written reasons only, so the fields
    // run reason_1, reason_2 without gaps.
    if (r.score == 0 || !(p < 2 || all)) continue;
    ++n;
    std::string joined;
    for (size_t k = 0; k < r.stringMatches.size(); ++k) {
      if (k > 0) joined.push_back(' ');
      joined += r.stringMatches[k];
    }
    ev[fmt::format("reason_{}", n)] = r.description;
    ev[fmt::format("subscore_{}", n)] = static_cast<int64_t>(r.score);
    ev[fmt::format("ref_{}", n)] = r.reference;
    // Matches are joined with blanks, cut to 140 bytes, then cleared of non-ASCII, which also
    // drops any UTF-8 sequence split by the cut.
    ev[fmt::format("matched_{}", n)] = text::RemoveNonASCII(getTruncatedString(joined, 140));
  }
  sink.Emit(std::move(ev));
}

namespace {

// Texts a match record points to: its message and the filtered copies of
// fields that needed filtering.
struct MatchTexts {
  std::string message, object, element, matched;
};

// `s` filtered as the event fields are; `copy` holds it when it changed.
std::string_view filtered(std::string_view s, std::string& copy) {
  // An already printable string is returned as is; otherwise the view points into `copy`, which
  // must outlive it.
  if (text::IsPrintableASCII(s)) return s;
  copy = text::RemoveNonASCII(s);
  return copy;
}

// The finding of one match of another module: "<band word> <kind> found"
// with its score and the non-empty match fields; none below the lowest band.
std::optional<log::Record> matchRecord(log::Module module, std::string_view matchedStrings, std::string_view object,
                                       std::string_view kind, int32_t score, std::string_view element,
                                       std::string_view rulename, MatchTexts& texts) {
  auto band = ScoreBand(score);
  if (!band) return std::nullopt;
  // Score 85 with kind "process" gives "Malicious process found".
  texts.message.assign(band->word);
  texts.message += ' ';
  texts.message += kind;
  texts.message += " found";
  log::Record r(band->level, module, texts.message);
  r.Add("score", static_cast<int64_t>(score));
  // Empty fields are left out of the record.
  if (!rulename.empty()) r.Add("rulename", rulename);
  if (!object.empty()) r.Add("object", filtered(object, texts.object));
  if (!element.empty()) r.Add("element", filtered(element, texts.element));
  if (!matchedStrings.empty()) r.Add("matched_strings", filtered(matchedStrings, texts.matched));
  return r;
}

}  // namespace

void ReportMatch(EventSink& sink, log::Module module, const std::string& matchedStrings, const std::string& object,
                 const std::string& kind, const log::Event& extra, int32_t score, const std::string& element,
                 const std::string& rulename) {
  MatchTexts texts;
  const auto r = matchRecord(module, matchedStrings, object, kind, score, element, rulename, texts);
  if (!r) return;
  log::Event ev = r->ToEvent();
  // The extra fields overrule the score, and the match fields them.
  for (const auto& [k, v] : extra)
    if (k == "score" || !r->Has(k)) ev[k] = v;
  sink.Emit(std::move(ev));
}

void ReportLineMatch(EventSink& sink, log::Module module, std::string_view matchedStrings, std::string_view object,
                     std::string_view kind, std::string_view desc, int32_t score, std::string_view element,
                     std::string_view rulename) {
  // The buffers are reused by each call on the same thread, so the record must reach the sink
  // before the next call here overwrites them.
  thread_local MatchTexts texts;
  auto r = matchRecord(module, matchedStrings, object, kind, score, element, rulename, texts);
  if (!r) return;
  // `desc` is added as given, without filtering.
  r->Add("desc", desc);
  sink.EmitRecord(*r);
}

namespace {

// The numbered fields of one reason ("reason", "desc", "subscore", ...)
// without their number.
using ReasonFields = std::vector<std::pair<std::string, log::Value>>;

// The Sigma event's reasons, by number.
std::vector<ReasonFields> sigmaReasons(const log::Event& sigma) {
  static constexpr const char* kParts[] = {"reason", "desc", "subscore", "matched", "ref", "falsepositives"};
  std::vector<ReasonFields> out;
  for (int n = 1;; n++) {
    // Numbering stops at the first missing reason_N: reason_3 without reason_2 is ignored.
    if (sigma.count(fmt::format("reason_{}", n)) == 0) break;
    ReasonFields r;
    for (const char* part : kParts) {
      if (auto it = sigma.find(fmt::format("{}_{}", part, n)); it != sigma.end()) r.emplace_back(part, it->second);
    }
    out.push_back(std::move(r));
  }
  return out;
}

int64_t subscoreOf(const ReasonFields& r) {
  for (const auto& [k, v] : r) {
    // A missing or non-integer subscore counts as 0 and sorts last.
    if (k == "subscore" && std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v);
  }
  return 0;
}

}  // namespace

void ReportCombinedLineFinding(EventSink& sink, log::Module module, std::string_view matchedStrings,
                               std::string_view object, std::string_view kind, std::string_view desc, int32_t score,
                               std::string_view element, std::string_view rulename, const log::Event& sigma) {
  int64_t sigmaScore = 0;
  if (auto it = sigma.find("score"); it != sigma.end() && std::holds_alternative<int64_t>(it->second)) {
    sigmaScore = std::get<int64_t>(it->second);
  }
  // The two scores are added and capped at INT32_MAX, so 50 and 40 give 90, an Alert, though
  // neither alone is one.
  const auto total = static_cast<int32_t>(std::min<int64_t>(int64_t(score) + sigmaScore, INT32_MAX));
  MatchTexts texts;
  auto r = matchRecord(module, matchedStrings, object, kind, total, element, rulename, texts);
  if (!r) return;
  log::Event ev = r->ToEvent();
  ev["desc"] = std::string(desc);
  // The Sigma event's file and fields are carried over when present.
  for (const char* carried : {"file", "fields"}) {
    if (auto it = sigma.find(carried); it != sigma.end()) ev[carried] = it->second;
  }
  std::vector<ReasonFields> reasons = sigmaReasons(sigma);
  // This match becomes one more reason, with its own score as subscore.
  ReasonFields own = {{"reason", std::string(desc)}, {"subscore", int64_t(score)}};
  if (!matchedStrings.empty()) own.emplace_back("matched", std::string(filtered(matchedStrings, texts.matched)));
  if (!rulename.empty()) own.emplace_back("ref", std::string(rulename));
  reasons.push_back(std::move(own));
  // Equal subscores keep their order, Sigma's reasons before this one. The fields are then
  // renumbered from 1, so Sigma's reason_1 may become reason_2.
  std::stable_sort(reasons.begin(), reasons.end(),
                   [](const ReasonFields& a, const ReasonFields& b) { return subscoreOf(a) > subscoreOf(b); });
  for (size_t n = 0; n < reasons.size(); n++) {
    for (const auto& [part, value] : reasons[n]) ev[fmt::format("{}_{}", part, n + 1)] = value;
  }
  sink.Emit(std::move(ev));
}

}  // namespace zorva::scanner
