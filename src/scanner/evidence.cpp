#include "scanner/evidence.h"

#include <fmt/format.h>
#include <re2/re2.h>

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

FileNameEvidence::FileNameEvidence(const rulehub::RuleHub& rules) : rules_(rules) {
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

std::vector<FileNameHit> FileNameEvidence::Match(std::string_view s) {
  std::vector<FileNameHit> hits;
  if (rules_.FileNameIOCs.empty()) return hits;
  if (gate_) {
    auto r = gate_->ScanMem(s);
    if (r.ok() && r.value().empty()) return hits;
  }
  const re2::StringPiece sp(s.data(), s.size());
  for (const rulehub::FileNameIOC& ioc : rules_.FileNameIOCs) {
    std::string matched;
    if (ioc.FiocType == "regex") {
      if (!ioc.FiocRegex || !re2::RE2::PartialMatch(sp, *ioc.FiocRegex)) continue;
      matched = ioc.FiocRegex->pattern();
    } else {
      if (s.find(ioc.FiocString) == std::string_view::npos) continue;
      matched = ioc.FiocString;
    }
    if (ioc.FpRegex && re2::RE2::PartialMatch(sp, *ioc.FpRegex)) continue;
    hits.push_back(FileNameHit{&ioc, std::move(matched)});
  }
  return hits;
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
  return rules.GoodMD5hashes.count(d.md5) > 0 || rules.GoodSHA1hashes.count(d.sha1) > 0 ||
         rules.GoodSHA256hashes.count(d.sha256) > 0;
}

void AddHashEvidence(const rulehub::RuleHub& rules, const Digests& d, Reasons& reasons) {
  auto hit = [&](const auto& table, const std::string& h, const char* ref) {
    auto it = table.find(h);
    if (it != table.end()) reasons.push_back(Reason{it->second, ref, 100, {}});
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
