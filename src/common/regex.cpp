/*
 * Wraps a shared compiled RE2 program in Regex. Compile builds the program and records each
 * group's name by index. FindAt turns RE2's submatch pieces into byte-offset Spans into the
 * searched text. The single-match forms call FindAt at offset 0, while FindAllIndex and replaceAll
 * call it repeatedly and step past empty matches by one UTF-8 sequence via runeWidth. Expand reads
 * replacement templates with extractReference, whose name characters come from nameCharWidth.
 * names_ holds one entry per group plus the whole match, so its size is also the submatch count
 * handed to RE2.
 */
#include "common/regex.h"

#include <re2/re2.h>

#include <fmt/format.h>

namespace zorva::regex {

namespace {

// Length of the UTF-8 sequence at s[i]; 1 for a byte that does not start a
// valid sequence, 0 at the end of the text.
size_t runeWidth(std::string_view s, size_t i) {
  // Returns 0 past the end so callers can tell the end of the text apart from a one-byte step.
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  // The lead byte's top bits give the length: 110xxxxx means two bytes, 1110xxxx three, 11110xxx
  // four. A lone 10xxxxxx byte, or a byte from 0xF8 up, counts as one byte.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
  } else {
    return 1;
  }
  // A sequence cut off by the end of the text, or with a following byte not of the form 10xxxxxx,
  // also counts as one byte; for example the bytes 0xC3 0x41 give 1.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Template references are runs of letters, digits and '_'. Non-ASCII
// letters cannot name an RE2 group, but they still extend the run, so any
// valid multi-byte sequence is taken as a letter.
size_t nameCharWidth(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return 1;
  if (c < 0x80) return 0;
  const size_t w = runeWidth(s, i);
  // runeWidth returns 1 for an invalid lead byte, which must not pass as a one-byte letter, so
  // only widths above 1 count.
  return w > 1 ? w : 0;
}

// name points into the template; num holds the group number only for an all-digit name; rest is
// the template after the reference, including its closing brace when braced.
struct Reference {
  std::string_view name;
  int num = -1;  // group number, or -1 for a name
  std::string_view rest;
};

// Parses the reference after a '$': "name", "{name}", "1", "{1}".
std::optional<Reference> extractReference(std::string_view str) {
  if (str.empty()) return std::nullopt;
  bool brace = false;
  // With a brace the name must be followed by '}', otherwise the reference is rejected and the '$'
  // stays literal, as in "${1".
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  size_t i = 0;
  while (i < str.size()) {
    const size_t w = nameCharWidth(str, i);
    if (w == 0) break;
    i += w;
  }
  // An empty name, as in "$ " or "${}", is not a reference.
  if (i == 0) return std::nullopt;
  Reference ref;
  ref.name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return std::nullopt;
    i++;
  }
  // A non-digit anywhere, as in "1x", sets num to -1 so the text is looked up as a name. Stopping
  // at 100000000 keeps num*10+9 below the int limit, so very long digit runs also become names.
  int num = 0;
  for (char c : ref.name) {
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  // For example "01" is looked up as a name, not as group 1.
  if (ref.name[0] == '0' && ref.name.size() > 1) num = -1;  // no leading zeros
  ref.num = num;
  ref.rest = str.substr(i);
  return ref;
}

std::string_view groupText(std::string_view text, const Span& s) {
  return s.matched ? text.substr(s.begin, s.end - s.begin) : std::string_view();
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern, const CompileOptions& options) {
  RE2::Options o;
  // Failures reach the caller through the returned message instead of RE2's log.
  o.set_log_errors(false);
  o.set_max_mem(options.maxMem);
  std::string full = options.caseInsensitive ? "(?i)" + std::string(pattern) : std::string(pattern);
  auto re = std::make_shared<const RE2>(re2::StringPiece(full.data(), full.size()), o);
  if (!re->ok()) return Status::Error(fmt::format("error parsing regexp: {}", re->error()));
  Regex r;
  r.pattern_ = std::string(pattern);
  // Slot 0 stands for the whole match, and unnamed groups keep an empty name. The range check
  // keeps any index RE2 reports from writing past the vector.
  r.names_.assign(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1, std::string());
  for (const auto& [name, index] : re->NamedCapturingGroups()) {
    if (index >= 0 && static_cast<size_t>(index) < r.names_.size()) r.names_[static_cast<size_t>(index)] = name;
  }
  r.re_ = std::move(re);
  return r;
}

// A default-constructed Regex has no program and reports 0 groups.
int Regex::NumSubexp() const { return re_ ? re_->NumberOfCapturingGroups() : 0; }

int Regex::SubexpIndex(std::string_view name) const {
  // Unnamed groups are stored as empty strings, so an empty name would otherwise find the first
  // unnamed group.
  if (name.empty()) return -1;
  for (size_t i = 1; i < names_.size(); i++) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool Regex::MatchString(std::string_view text) const {
  if (!re_) return false;
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<Match> Regex::FindAt(std::string_view text, size_t start) const {
  // start may equal text.size() so that an empty match at the very end can still be found.
  if (!re_ || start > text.size()) return std::nullopt;
  const size_t n = names_.size();
  std::vector<re2::StringPiece> sub(n);
  const re2::StringPiece sp(text.data(), text.size());
  // The whole text goes to RE2 with a start offset rather than as a suffix, so text before start
  // still counts for anchors and word boundaries.
  if (!re_->Match(sp, start, text.size(), RE2::UNANCHORED, sub.data(), static_cast<int>(n))) return std::nullopt;
  Match m;
  m.groups.resize(n);
  for (size_t i = 0; i < n; i++) {
    // RE2 leaves a null piece for a group that did not take part; its Span keeps matched false.
    if (sub[i].data() == nullptr) continue;
    // The pieces point into text, so the pointer difference is the byte offset.
    m.groups[i].begin = static_cast<size_t>(sub[i].data() - text.data());
    m.groups[i].end = m.groups[i].begin + sub[i].size();
    m.groups[i].matched = true;
  }
  return m;
}

std::vector<Match> Regex::FindAllIndex(std::string_view text, int n) const {
  std::vector<Match> out;
  size_t pos = 0;
  bool havePrev = false;
  size_t prevEnd = 0;
  // pos may equal text.size() for a last empty match at the end; text.size() + 1 is what stops the
  // loop.
  while ((n < 0 || static_cast<int>(out.size()) < n) && pos <= text.size()) {
    auto m = FindAt(text, pos);
    if (!m) break;
    const Span whole = m->groups[0];
    bool accept = true;
    // end equal to pos means an empty match at pos. Example with "a*" on "baa": the empty match at
    // 0 is kept, pos 1 finds "aa" ending at 3, and the empty match at 3 begins at prevEnd and is
    // dropped; runeWidth then gives 0 and pos jumps past the end.
    if (whole.end == pos) {
      // An empty match right after the previous match is not a new match.
      if (havePrev && whole.begin == prevEnd) accept = false;
      const size_t w = runeWidth(text, pos);
      pos = w > 0 ? pos + w : text.size() + 1;
    } else {
      pos = whole.end;
    }
    // A dropped match is empty and ends at the previous end, so updating prevEnd here leaves it
    // unchanged.
    havePrev = true;
    prevEnd = whole.end;
    if (accept) out.push_back(std::move(*m));
  }
  return out;
}

std::optional<std::string> Regex::FindString(std::string_view text) const {
  auto m = FindAt(text, 0);
  if (!m) return std::nullopt;
  // An empty match gives an empty string, which differs from nullopt for no match.
  return std::string(groupText(text, m->groups[0]));
}

std::vector<std::string> Regex::FindStringSubmatch(std::string_view text) const {
  std::vector<std::string> out;
  auto m = FindAt(text, 0);
  if (!m) return out;
  for (const Span& s : m->groups) out.emplace_back(groupText(text, s));
  return out;
}

std::vector<std::string> Regex::FindAllString(std::string_view text, int n) const {
  std::vector<std::string> out;
  for (const Match& m : FindAllIndex(text, n)) out.emplace_back(groupText(text, m.groups[0]));
  return out;
}

std::vector<std::vector<std::string>> Regex::FindAllStringSubmatch(std::string_view text, int n) const {
  std::vector<std::vector<std::string>> out;
  for (const Match& m : FindAllIndex(text, n)) {
    std::vector<std::string> groups;
    for (const Span& s : m.groups) groups.emplace_back(groupText(text, s));
    out.push_back(std::move(groups));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Regex::FindNamedSubmatches(std::string_view text) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto m = FindAt(text, 0);
  if (!m) return out;
  // Index 0 is skipped, being the whole match. A named group that did not take part contributes an
  // empty string.
  for (size_t i = 1; i < names_.size(); i++) {
    if (!names_[i].empty()) out.emplace_back(names_[i], std::string(groupText(text, m->groups[i])));
  }
  return out;
}

void Regex::Expand(std::string& dst, std::string_view tmpl, std::string_view src, const Match& m) const {
  while (!tmpl.empty()) {
    // "$$" yields one '$'. A malformed reference keeps its '$' and scanning resumes right after
    // it. A valid reference consumes its text.
    const size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    dst.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    auto ref = extractReference(tmpl);
    if (!ref) {
      dst.push_back('$');  // malformed reference: the '$' is plain text
      continue;
    }
    tmpl = ref->rest;
    // A group number beyond the group count, or a group that did not take part, expands to
    // nothing.
    if (ref->num >= 0) {
      const auto i = static_cast<size_t>(ref->num);
      if (i < m.groups.size() && m.groups[i].matched) dst.append(groupText(src, m.groups[i]));
    } else {
      // Takes the first group with that name that took part in the match; a name matching no group
      // expands to nothing.
      for (size_t i = 0; i < names_.size() && i < m.groups.size(); i++) {
        if (names_[i] == ref->name && m.groups[i].matched) {
          dst.append(groupText(src, m.groups[i]));
          break;
        }
      }
    }
  }
  // Text after the last '$', or the whole template when it has none, is copied unchanged.
  dst.append(tmpl);
}

template <class Fn>
std::string Regex::replaceAll(std::string_view src, Fn repl) const {
  std::string out;
  // lastMatchEnd marks how much of src has been copied to out; searchPos is where the next FindAt
  // starts.
  size_t lastMatchEnd = 0;
  size_t searchPos = 0;
  while (searchPos <= src.size()) {
    auto m = FindAt(src, searchPos);
    if (!m) break;
    const Span whole = m->groups[0];
    // Example: "a*" on "baa" with "X" replaces the empty match at 0 (begin 0) and "aa", and skips
    // the empty match at 3 because it ends at lastMatchEnd 3, giving "XbX".
    out.append(src.substr(lastMatchEnd, whole.begin - lastMatchEnd));
    // No replacement for an empty match directly after the previous match,
    // or patterns matching both "x" and "" would replace twice.
    if (whole.end > lastMatchEnd || whole.begin == 0) repl(out, *m);
    lastMatchEnd = whole.end;
    // The next search starts at the match end, or one UTF-8 sequence past searchPos when the match
    // ends before that. At the end of text runeWidth is 0, so the one-byte step pushes searchPos
    // past src.size() and ends the loop.
    const size_t w = runeWidth(src, searchPos);
    if (searchPos + w > whole.end) {
      searchPos += w;
    } else if (searchPos + 1 > whole.end) {
      searchPos++;
    } else {
      searchPos = whole.end;
    }
  }
  out.append(src.substr(std::min(lastMatchEnd, src.size())));
  return out;
}

std::string Regex::ReplaceAllString(std::string_view src, std::string_view tmpl) const {
  return replaceAll(src, [&](std::string& out, const Match& m) { Expand(out, tmpl, src, m); });
}

std::string Regex::ReplaceAllLiteralString(std::string_view src, std::string_view repl) const {
  return replaceAll(src, [&](std::string& out, const Match&) { out.append(repl); });
}

std::string QuoteMeta(std::string_view s) {
  // Each listed metacharacter gets a backslash; the reserve covers the case where every byte is
  // escaped.
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace zorva::regex
