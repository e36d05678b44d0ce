#include "scanner/evidence.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "common/text.h"

namespace zorva::scanner {

namespace {

std::string metaText(const yara::Meta& m) {
  if (const auto* s = std::get_if<std::string>(&m.value)) return *s;
  if (const auto* i = std::get_if<int64_t>(&m.value)) return std::to_string(*i);
  return std::get<bool>(m.value) ? "true" : "false";
}

}  // namespace

RuleMeta ReadRuleMeta(const yara::Match& match) {
  RuleMeta r;
  for (const yara::Meta& meta : match.metas) {
    if (meta.identifier == "score") {
      if (const auto* v = std::get_if<int64_t>(&meta.value)) r.score = static_cast<int32_t>(*v);
    } else if (meta.identifier == "description") {
      r.description = metaText(meta);
    } else if (meta.identifier == "reference") {
      r.reference = metaText(meta);
    } else if (meta.identifier == "type") {
      r.type = metaText(meta);
    } else if (meta.identifier == "falsepositive") {
      r.falsePositive = true;
    } else if (meta.identifier == "limit") {
      if (const auto* v = std::get_if<std::string>(&meta.value)) r.limit = *v;
    }
  }
  return r;
}

Result<std::vector<yara::Match>> ScannerSlot::Scan(std::string_view data) {
  if (!scanner) return error;
  return scanner->ScanMem(data);
}

ScannerSlot MakeScanner(const yara::Rules& rules, int timeoutSeconds) {
  ScannerSlot slot;
  auto sc = yara::Scanner::Create(rules);
  if (sc.ok()) {
    slot.scanner.emplace(std::move(sc).value());
    slot.scanner->SetTimeout(timeoutSeconds);
  } else {
    slot.error = sc.status();
  }
  return slot;
}

std::vector<ScannerSlot> MakeScanners(const rulehub::YaraRuleSet& sets, int timeoutSeconds) {
  std::vector<ScannerSlot> out;
  out.reserve(sets.size());
  for (const auto& rules : sets) out.push_back(MakeScanner(rules, timeoutSeconds));
  return out;
}

log::Event YaraFailureEvent(log::Module module, const Status& failure, int timeoutSeconds, log::Event fields) {
  if (!failure.IsTimeout()) return log::MakeEvent(log::Level::Error, module, failure.message());
  log::Event ev = log::MakeEvent(log::Level::Info, module, "Scan timeout");
  for (auto& [k, v] : fields) ev[k] = std::move(v);
  ev["timeout"] = text::DurationString(std::chrono::seconds(timeoutSeconds));
  return ev;
}

// The string IOCs are exact bytes (Latin-1, every byte itself); the
// expression IOCs keep the options they were compiled with (UTF-8).
struct FileNameEvidence::Sets {
  Sets() : patterns(options(re2::RE2::Options::EncodingUTF8), re2::RE2::UNANCHORED),
           strings(options(re2::RE2::Options::EncodingLatin1), re2::RE2::UNANCHORED) {}

  static re2::RE2::Options options(re2::RE2::Options::Encoding encoding) {
    re2::RE2::Options o;
    o.set_encoding(encoding);
    o.set_log_errors(false);
    o.set_max_mem(int64_t{64} << 20);
    return o;
  }

  // False when a pattern is not taken or a set does not compile. The
  // expressions go in as text: their own programs are built only when an
  // IOC is tried.
  bool Build(const std::vector<rulehub::FileNameIOC>& iocs) {
    for (size_t i = 0; i < iocs.size(); ++i) {
      const rulehub::FileNameIOC& ioc = iocs[i];
      if (ioc.FiocType == "regex") {
        // An expression that did not compile matches nothing.
        if (!ioc.FiocRegex) continue;
        if (patterns.Add(ioc.FiocRegex.pattern(), nullptr) < 0) return false;
        patternIoc.push_back(static_cast<uint32_t>(i));
      } else {
        const std::string& str = ioc.FiocString;
        if (strings.Add(re2::RE2::QuoteMeta(re2::StringPiece(str.data(), str.size())), nullptr) < 0) return false;
        stringIoc.push_back(static_cast<uint32_t>(i));
      }
    }
    return (patternIoc.empty() || patterns.Compile()) && (stringIoc.empty() || strings.Compile());
  }

  // Adds the IOCs whose pattern matches `s` to `out`; false when a search
  // fails.
  bool Candidates(std::string_view s, std::vector<uint32_t>& out) const {
    const re2::StringPiece sp(s.data(), s.size());
    return collect(strings, stringIoc, sp, out) && collect(patterns, patternIoc, sp, out);
  }

  // Most strings match nothing: the first search stops at the earliest
  // match, and only a string that matches is searched again for which
  // patterns do.
  static bool collect(const re2::RE2::Set& set, const std::vector<uint32_t>& iocOf, re2::StringPiece sp,
                      std::vector<uint32_t>& out) {
    if (iocOf.empty()) return true;
    re2::RE2::Set::ErrorInfo info{};
    if (!set.Match(sp, nullptr, &info)) return info.kind == re2::RE2::Set::kNoError;
    std::vector<int> matched;
    if (!set.Match(sp, &matched, &info)) return info.kind == re2::RE2::Set::kNoError;
    for (int m : matched) out.push_back(iocOf[static_cast<size_t>(m)]);
    return true;
  }

  re2::RE2::Set patterns, strings;
  // The IOC (index into FileNameIOCs) of each pattern of the two sets.
  std::vector<uint32_t> patternIoc, stringIoc;
};

FileNameEvidence::FileNameEvidence(const rulehub::RuleHub& rules, bool prefilter)
    : rules_(rules), prefilter_(prefilter) {
  if (!prefilter || rules.FileNameIOCs.empty()) return;
  auto sets = std::make_unique<Sets>();
  if (sets->Build(rules.FileNameIOCs)) {
    sets_ = std::move(sets);
    return;
  }
  if (rules.FileNameIOCRule.empty()) return;
  ScannerSlot slot = MakeScanner(rules.FileNameIOCRule, kFileNameRuleTimeout);
  // Without the combined rule every string goes to the single IOCs.
  if (slot.scanner) {
    gate_.emplace(std::move(*slot.scanner));
    // It scans paths and log lines held in this program's memory with a
    // rule of plain strings and expressions: no fault to trap, and trapping
    // would cost five system calls per string.
    gate_->TrapFaults(false);
  }
}

FileNameEvidence::~FileNameEvidence() = default;
FileNameEvidence::FileNameEvidence(FileNameEvidence&&) noexcept = default;

std::optional<std::vector<uint32_t>> FileNameEvidence::candidates(std::string_view s) {
  if (sets_) {
    std::vector<uint32_t> out;
    if (!sets_->Candidates(s, out)) return std::nullopt;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  if (gate_) {
    auto r = gate_->ScanMem(s);
    if (r.ok() && r.value().empty()) return std::vector<uint32_t>();
  }
  return std::nullopt;
}

void FileNameEvidence::tryIOC(const rulehub::FileNameIOC& ioc, std::string_view s,
                              std::vector<FileNameHit>& hits) const {
  const re2::StringPiece sp(s.data(), s.size());
  std::string matched;
  if (ioc.FiocType == "regex") {
    const re2::RE2* re = ioc.FiocRegex.get();  // compiled here on its first try
    if (re == nullptr || !re2::RE2::PartialMatch(sp, *re)) return;
    matched = ioc.FiocRegex.pattern();
  } else {
    if (s.find(ioc.FiocString) == std::string_view::npos) return;
    matched = ioc.FiocString;
  }
  if (ioc.FpRegex && re2::RE2::PartialMatch(sp, *ioc.FpRegex)) return;
  hits.push_back(FileNameHit{&ioc, std::move(matched)});
}

std::vector<FileNameHit> FileNameEvidence::Match(std::string_view s) {
  std::vector<FileNameHit> hits;
  if (rules_.FileNameIOCs.empty()) return hits;
  if (const std::optional<std::vector<uint32_t>> picked = candidates(s)) {
    for (uint32_t i : *picked) tryIOC(rules_.FileNameIOCs[i], s, hits);
  } else {
    for (const rulehub::FileNameIOC& ioc : rules_.FileNameIOCs) tryIOC(ioc, s, hits);
  }
  return hits;
}

std::shared_ptr<const LiteralSet> FileNameLiteralSet(const std::vector<rulehub::FileNameIOC>& iocs) {
  std::vector<std::string> strings, atoms;
  re2::FilteredRE2 filter;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  int expressions = 0;
  for (const rulehub::FileNameIOC& ioc : iocs) {
    if (ioc.FiocType != "regex") {
      if (ioc.FiocString.empty()) return nullptr;  // found in every text
      strings.push_back(ioc.FiocString);
      continue;
    }
    int id = 0;
    // An expression RE2 does not take matches nothing.
    const std::string& pattern = ioc.FiocRegex.pattern();
    if (filter.Add(re2::StringPiece(pattern.data(), pattern.size()), opts, &id) == re2::RE2::NoError) ++expressions;
  }
  if (expressions > 0) {
    filter.Compile(&atoms);
    // The expressions that pass the filter without any string need none.
    std::vector<int> unfiltered;
    filter.AllPotentials({}, &unfiltered);
    if (!unfiltered.empty()) return nullptr;
  }
  std::vector<std::string_view> literals;
  std::vector<bool> caseless;
  for (const auto* group : {&strings, &atoms}) {
    for (const std::string& l : *group) {
      if (l.empty() || l.find_first_of("\r\n") != std::string::npos) return nullptr;
      literals.push_back(l);
      caseless.push_back(group == &atoms);
    }
  }
  if (literals.empty()) return nullptr;
  auto set = LiteralSet::Compile(literals, caseless);
  return set.ok() ? set.value() : nullptr;
}

Reason FileNameReason(const FileNameHit& hit) {
  return Reason{"File Name Characteristics", hit.ioc->Comment, hit.ioc->Score, {hit.matched}};
}

DigestKinds LookupDigestKinds(const rulehub::RuleHub& rules) {
  DigestKinds k;
  k.md5 = !rules.MalMD5hashes.empty() || !rules.GoodMD5hashes.empty();
  k.sha1 = !rules.MalSHA1hashes.empty() || !rules.GoodSHA1hashes.empty();
  k.sha256 = !rules.MalSHA256hashes.empty() || !rules.GoodSHA256hashes.empty();
  return k;
}

bool IsKnownGood(const rulehub::RuleHub& rules, const Digests& d) {
  return rules.GoodMD5hashes.Contains(d.md5) || rules.GoodSHA1hashes.Contains(d.sha1) ||
         rules.GoodSHA256hashes.Contains(d.sha256);
}

void AddHashEvidence(const rulehub::RuleHub& rules, const Digests& d, Reasons& reasons) {
  auto hit = [&](const rulehub::DigestTable& table, const std::string& h, const char* ref) {
    if (auto description = table.Find(h)) reasons.push_back(Reason{std::string(*description), ref, 100, {}});
  };
  hit(rules.MalMD5hashes, d.md5, "MD5 hash list");
  hit(rules.MalSHA1hashes, d.sha1, "SHA1 hash list");
  hit(rules.MalSHA256hashes, d.sha256, "SHA256 hash list");
}

Reason YaraReason(const yara::Match& match, const RuleMeta& meta) {
  return Reason{fmt::format("YARA rule {} / {}", match.rule, meta.description), meta.reference, meta.score,
                RenderStringMatches(match.strings)};
}

}  // namespace zorva::scanner
