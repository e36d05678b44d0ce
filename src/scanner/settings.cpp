/*
 * Turns the parsed command line, the configuration file and facts about the host into the settings
 * a scan runs with. MakeRunSettings first calls SettleModes to choose modes, modules and features.
 * It then calls ApplyAutoSoftMode, which can only set the soft flag, and copies the remaining
 * option and configuration fields. The other functions are helpers called separately before the
 * run: memory, thread and CPU limits, choosing and checking the encryption key, building syslog
 * receivers, creating the restore directory, reading the configuration file through inih, early
 * command-line checks and numbering output names.
 */
#include "scanner/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <ini.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <fmt/format.h>

#include "common/limits.h"
#include "common/openssl_ptr.h"
#include "common/readfile.h"
#include "common/text.h"

namespace zorva::scanner {
namespace {

using log::Level;

// Builds an event for the Init module, merges the extra fields into it and logs it with LogN.
void report(log::Logger& logger, Level level, std::string message, log::Event fields = {}) {
  log::Event ev = log::MakeEvent(level, log::Module::Init, std::move(message));
  log::Merge(ev, fields);
  logger.LogN(std::move(ev));
}

template <class C, class T>
bool contains(const C& c, const T& v) {
  return std::find(std::begin(c), std::end(c), v) != std::end(c);
}

// Starts from ALL_MODULES and drops each module whose --no switch is set. LogScan also goes when
// the file scan is off, and DeepDive always goes. Quick and soft mode then drop every module on
// their own lists.
ModuleSet defaultModules(const ScannerOptions& o) {
  ModuleSet set;
  for (Module m : ALL_MODULES) {
    bool skip = false;
    switch (m) {
      case Module::ProcessScan: skip = o.noprocs; break;
      case Module::FileScan: skip = o.nofs; break;
      case Module::LogScan: skip = o.nologscan || o.nofs; break;
      case Module::RegistryScan: skip = o.noreg; break;
      case Module::Autoruns: skip = o.noautoruns; break;
      // The image deep dive only ever runs through --image_file.
      case Module::DeepDive: skip = true; break;
      case Module::Eventlog: skip = o.noeventlog; break;
      case Module::Rootkit: skip = o.norootkit; break;
      default: break;
    }
    if (o.quick && contains(QUICK_MODULES, m)) skip = true;
    if (o.soft && contains(SOFT_MODULES, m)) skip = true;
    if (!skip) set.insert(m);
  }
  return set;
}

// Names that do not convert are logged with the list of valid modules and skipped, so the set can
// end up empty. FileScan brings LogScan in with it unless --nologscan is set.
ModuleSet explicitModules(const ScannerOptions& o, log::Logger& logger) {
  ModuleSet set;
  for (const auto& value : o.module) {
    auto m = getModuleFromString(value);
    if (!m.ok()) {
      report(logger, Level::Error, fmt::format("could not convert '{}' to a valid module", value),
             {{"error", log::ErrorValue{m.error()}}, {"available_modules", getModulesString(ALL_MODULES)}});
      continue;
    }
    set.insert(m.value());
    if (m.value() == Module::FileScan && !o.nologscan) set.insert(Module::LogScan);
  }
  return set;
}

// Sigma is opt-in and is kept only with --sigma, while every other candidate stays unless its
// switch removes it. The quick flag is a parameter, not read from o.
FeatureSet defaultFeatures(const ScannerOptions& o, bool quick) {
  FeatureSet set;
  for (Feature f : CANDIDATE_FEATURES) {
    bool skip = false;
    switch (f) {
      case Feature::DumpScan: skip = o.nodeepdive; break;
      case Feature::YARA: skip = o.noyara; break;
      case Feature::Sigma: skip = !o.sigma; break;
      case Feature::RegistryWalk: skip = o.noregwalk; break;
      default: break;
    }
    if (quick && contains(QUICK_FEATURES, f)) skip = true;
    if (o.soft && contains(SOFT_FEATURES, f)) skip = true;
    if (!skip) set.insert(f);
  }
  return set;
}

}  // namespace

// Each later step overrides the earlier ones: lab mode replaces the modes, modules and features,
// then --image_file and finally --eventlog replace the module set. If both are given, only
// Eventlog remains.
void SettleModes(RunSettings& s, const ScannerOptions& o, log::Logger& logger) {
  s.quick = o.quick;
  s.soft = o.soft;
  s.intense = o.intense;
  s.norescontrol = o.norescontrol;
  s.lookback = o.lookback;
  s.prefilters = !o.noprefilter;
  // A quick scan without an explicit lookback gets QUICK_LOOKBACK_DAYS, while a non-zero lookback
  // is kept as given.
  if (o.quick && o.lookback == 0) s.lookback = QUICK_LOOKBACK_DAYS;

  if (o.fsonly) {
    logger.Info(
        "Activating lab scanning mode due to --fsonly switch: Intense scan mode, no resource control, no soft mode");
    logger.Info(
        "Be advised that the lab scanning mode results do not represent the default scanning mode settings. "
        "(reproduce the default settings by using -a FileScan -p <path>)");
    s.lab = true;
    s.modules = {Module::FileScan, Module::LogScan};
    s.norescontrol = true;
    s.soft = false;
    s.intense = true;
    s.quick = false;
    s.features = {Feature::YARA, Feature::Corvane, Feature::DumpScan};
    if (o.sigma) s.features.insert(Feature::Sigma);
  } else {
    s.modules = o.module.empty() ? defaultModules(o) : explicitModules(o, logger);
    s.features = defaultFeatures(o, o.quick);
  }

  if (!o.image_file.empty()) s.modules = {Module::DeepDive};
  if (!o.eventlog.empty()) s.modules = {Module::Eventlog};

  // Derived from the final module set, so lab mode, --image_file and --eventlog are all reflected
  // here.
  s.nologscan = !s.modules.contains(Module::LogScan);
}

// Returns true only when it switched soft mode on. An explicit --soft or --nosoft, or an unknown
// memory size, leaves the settings untouched. Modules and features were already chosen from the
// options, so this changes only the soft flag.
bool ApplyAutoSoftMode(RunSettings& s, const ScannerOptions& opts, std::optional<uint64_t> totalMemory,
                       log::Logger& logger) {
  if (opts.soft || opts.nosoft) return false;
  if (!totalMemory || *totalMemory >= SOFT_MODE_MEMORY_LIMIT) return false;
  report(logger, Level::Notice,
         "Activating soft mode due to total memory lower than 512 MB, use --nosoft to prevent this",
         {{"total", fmt::format("{} bytes", *totalMemory)}});
  s.soft = true;
  return true;
}

// Uses the first line that starts with "MemTotal:". Spaces and tabs after the key are skipped and
// the number is parsed; no unit means bytes, "kB" multiplies by 1024, and any other unit gives
// nullopt. Example: "MemTotal:  2048 kB" gives 2048 * 1024 = 2097152. Text without that line also
// gives nullopt.
std::optional<uint64_t> TotalMemoryFromMeminfo(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemTotal:";
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t value = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    std::string unit = text::TrimSpace(std::string_view(p, static_cast<size_t>(line.data() + line.size() - p)));
    uint64_t factor = 1;
    if (unit == "kB") {
      factor = 1024;
    } else if (!unit.empty()) {
      return std::nullopt;
    }
    // Rejects a value whose product with the factor would not fit in 64 bits.
    if (value > UINT64_MAX / factor) return std::nullopt;
    return value * factor;
  }
  return std::nullopt;
}

// If /proc/meminfo cannot be opened, the result is nullopt, and ApplyAutoSoftMode then does
// nothing.
std::optional<uint64_t> TotalMemory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return TotalMemoryFromMeminfo(ss.str());
}

// A negative number of hours becomes 0.
int64_t NormalizeMaxRuntime(int64_t hours) { return hours < 0 ? 0 : hours; }

// Without resource control the syslog size cap is 0, whatever was given.
int64_t SyslogMaxBytes(int64_t given, bool norescontrol) { return norescontrol ? 0 : given; }

// The checks run in this order: below 1 becomes 1 with an error, soft mode forces 1, and anything
// above kMaxFileScanThreads is cut to that maximum with a warning. Example: 0 threads in soft mode
// gives 1 through the first branch.
int SettleThreads(int given, bool soft, log::Logger& logger) {
  if (given < 1) {
    logger.Error(fmt::format("Thread count {} is below 1, scanning with one thread", given));
    return 1;
  }
  if (soft && given > 1) {
    logger.Info("Soft mode: scanning with one thread");
    return 1;
  }
  if (given > kMaxFileScanThreads) {
    logger.LogN(log::MakeEvent(log::Level::Warning, log::Module::Init,
                               fmt::format("Thread count {} is above {}, scanning with {} threads", given,
                                           kMaxFileScanThreads, kMaxFileScanThreads)));
    return kMaxFileScanThreads;
  }
  return given;
}

// Both 0 and 100 mean no limit. A value above 100 is logged and ignored, and anything else is
// returned as a percentage. Example: 50 returns 50.
std::optional<int> CheckCpuLimit(uint64_t cpulimit, log::Logger& logger) {
  if (cpulimit == 0 || cpulimit == 100) return std::nullopt;
  if (cpulimit > 100) {
    logger.Error(fmt::format("CPU limit above {} > 100%", cpulimit));
    return std::nullopt;
  }
  logger.Info(fmt::format("Limiting CPU usage to {}", cpulimit));
  return static_cast<int>(cpulimit);
}

// ---- --encrypt key -------------------------------------------------------

Status CheckPemPublicKey(const std::string& pem) {
  static const Status kNoKey = Status::Error("failed to parse PEM block containing the key");
  // A cheap text check so that input without any PEM header never reaches the decoder.
  if (pem.find("-----BEGIN") == std::string::npos) return kNoKey;
  EVP_PKEY* raw = nullptr;
  // "RSA" with the public-key selection takes both PKIX ("PUBLIC KEY") and
  // PKCS #1 ("RSA PUBLIC KEY") blocks and nothing but RSA.
  openssl::DecoderCtxPtr ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!ctx) return Status::Error("no PEM decoder available");
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t len = pem.size();
  bool decoded = OSSL_DECODER_from_data(ctx.get(), &data, &len) == 1;
  // The decoded key is only checked, never kept; its pointer is handed to PkeyPtr either way.
  openssl::PkeyPtr key(raw);
  if (!decoded || !key) return kNoKey;
  return Status::Ok();
}

// The key comes from one of three places. Text containing "BEGIN PUBLIC KEY" is used as the key
// itself, any other non-empty value is read as a file path, and an empty value selects defaultKey.
// The chosen text must then pass the check before it is returned.
Result<std::string> SelectPublicKey(const std::string& pubkey, const std::string& defaultKey, log::Logger& logger,
                                    const PublicKeyCheck& check) {
  std::string key;
  if (pubkey.find("BEGIN PUBLIC KEY") != std::string::npos) {
    key = pubkey;
  } else if (!pubkey.empty()) {
    // A key file is small and regular: /dev/zero or a FIFO is refused at once.
    auto text = files::ReadRegularFile(pubkey, {limits::kMaxKeyFileSize, nullptr});
    if (!text.ok()) {
      report(logger, Level::Error, "could not read public key from file",
             {{"file", pubkey}, {"error", log::ErrorValue{text.error()}}});
      return text.status();
    }
    key = std::move(text).value();
  } else {
    key = defaultKey;
  }
  // An empty check function falls back to CheckPemPublicKey.
  Status st = check ? check(key) : CheckPemPublicKey(key);
  if (!st.ok()) {
    report(logger, Level::Error, "could not use public key for encryption: " + st.message(),
           {{"error", log::ErrorValue{st.message()}}});
    return st;
  }
  return key;
}

// ---- syslog receivers ----------------------------------------------------

log::SyslogServerPool BuildSyslogReceivers(const std::vector<std::string>& targets, const SyslogSettings& settings,
                                           log::Logger& logger, std::vector<SyslogFailure>* failures) {
  // Supplies the log library's parser and server constructor to the overload below.
  return BuildSyslogReceivers(
      targets, settings, logger, [](const std::string& v) { return log::parseSyslogTarget(v); },
      [](const log::SyslogTarget& t, bool rfc, bool rfc3164, bool rfc5424, const std::string& host) {
        return log::NewSyslogServer(t, rfc, rfc3164, rfc5424, host);
      },
      failures);
}

// Each target is parsed, then turned into a server. A failure at either step is logged, recorded
// in failures when that pointer is non-null, and skipped, so the pool holds only the targets that
// worked.
log::SyslogServerPool BuildSyslogReceivers(const std::vector<std::string>& targets, const SyslogSettings& settings,
                                           log::Logger& logger, const SyslogTargetParser& parse,
                                           const SyslogServerFactory& create, std::vector<SyslogFailure>* failures) {
  log::SyslogServerPool pool;
  for (const auto& value : targets) {
    auto target = parse(value);
    if (!target.ok()) {
      logger.Error(fmt::format("Could not parse syslog target {}: {}", value, target.error()));
      if (failures) failures->push_back({value, target.error()});
      continue;
    }
    auto server = create(target.value(), settings.rfc, settings.rfc3164, settings.rfc5424, settings.hostname);
    if (!server.ok()) {
      logger.Error(fmt::format("Could not init syslog server {}: {}", value, server.error()));
      if (failures) failures->push_back({value, server.error()});
      continue;
    }
    // A successful result that holds no server adds nothing to the pool.
    if (server.value()) pool.push_back(std::move(server).value());
  }
  return pool;
}

// ---- restore directory -----------------------------------------------------

namespace {

// Creates each prefix of dir that ends before a slash, then dir itself, with mode 0700. Example:
// "a/b" creates "a" and then "a/b". Empty prefixes from a leading slash and prefixes ending in a
// slash, as with "a//b", are skipped. An existing directory is accepted, and an existing entry of
// another kind is an error.
Status makeDirectories(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  // The <= lets the last component after the final slash get its own pass.
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty() || path.back() == '/') continue;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return Status::Error(fmt::format("mkdir {}: not a directory", path));
    return Status::Error(fmt::format("mkdir {}: {}", path, std::strerror(err)));
  }
  return Status::Ok();
}

}  // namespace

// Returns "" for an empty directory or a failed creation, so the caller receives either a usable
// directory or nothing.
std::string InitRestoreDirectory(const std::string& dir, log::Logger& logger) {
  if (dir.empty()) return "";
  Status st = makeDirectories(dir);
  if (!st.ok()) {
    report(logger, Level::Error, fmt::format("could not init restore directory '{}'", dir),
           {{"error", log::ErrorValue{st.message()}}});
    return "";
  }
  return dir;
}

// ---- configuration file ----------------------------------------------------

namespace {

// Raw strings from the configuration file, collected before any conversion.
struct RawConfig {
  std::optional<std::string> maxFileSize;
  std::string hackerIds, hackerDesc, warningIds, warningDesc, suspiciousIds, suspiciousDesc;
  // Points at the value the most recent handled key filled. It is null after a key the handler
  // does not use, so pieces that continue such a key are dropped.
  std::string* last = nullptr;  // value the next continuation piece belongs to
};

// The system's inih reads at most 200 bytes per line and parses the rest of
// a longer line as a line of its own, so a long description list would make
// the whole file unreadable. Long values are therefore cut into pieces that
// travel as inih continuation lines; a marker byte, which cannot occur in a
// text configuration, keeps the spaces at the cuts and tells the handler
// that a piece continues the previous value.
constexpr char kPiece = '\x01';
// Stays below inih's 200 bytes so that a piece with its leading space and both markers still fits
// on one line.
constexpr size_t kPieceSize = 150;

// Lines up to kPieceSize characters pass through unchanged. Longer comment lines are dropped, and
// longer lines that are not key=value lines pass through unchanged. Example: "k=" followed by 320
// characters becomes "k=" plus characters 0–149 and a marker, then " \x01" plus characters 150–299
// and a marker, then " \x01" plus the last 20.
std::string splitLongLines(const std::string& text) {
  std::string out;
  // Leaves room for the extra space, markers and newlines that the cuts add.
  out.reserve(text.size() + text.size() / 32);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() <= kPieceSize) {
      out += line;
      out += '\n';
      continue;
    }
    std::string trimmed = text::TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;  // comment: drop whole
    size_t sep = line.find_first_of("=:");
    // A section header, a line without a separator, or a key longer than a piece is never cut.
    if (trimmed[0] == '[' || sep == std::string::npos || sep > kPieceSize) {
      out += line;  // not a value line; inih reports what is wrong with it
      out += '\n';
      continue;
    }
    // inih ends a value at an inline comment (" ;"); cut it here so that it
    // does not end up in a piece.
    for (size_t i = sep + 1; i < line.size(); ++i) {
      // A semicolon counts as a comment only after a space or tab, the same rule inih applies.
      if (line[i] == ';' && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
        line.resize(i);
        break;
      }
    }
    std::string value = line.substr(sep + 1);
    out += line.substr(0, sep + 1);
    for (size_t i = 0; i < value.size(); i += kPieceSize) {
      if (i > 0) {
        out += ' ';
        out += kPiece;
      }
      out += value.substr(i, kPieceSize);
      if (i + kPieceSize < value.size()) out += kPiece;
      out += '\n';
    }
  }
  return out;
}

// Strips the markers from a value. A piece that continues a value is appended to the field last
// points at. Other values are stored by section and key, both compared in lower case. Returning 1
// keeps inih parsing.
int onIniValue(void* user, const char* section, const char* name, const char* value) {
  auto* raw = static_cast<RawConfig*>(user);
  std::string sec = text::ToLower(section ? section : "");
  std::string key = text::ToLower(name ? name : "");
  std::string val = value ? value : "";
  // Only a piece after the first begins with the marker. Every piece except the last ends with
  // one, and that end marker is dropped on the next line.
  bool continuation = !val.empty() && val.front() == kPiece;
  if (continuation) val.erase(0, 1);
  if (!val.empty() && val.back() == kPiece) val.pop_back();
  if (continuation) {
    if (raw->last != nullptr) *raw->last += val;
    return 1;
  }
  // Only the pieces the splitter made may start a value with the marker;
  // anywhere else it is junk in the file.
  if (val.find(kPiece) != std::string::npos) return 0;
  raw->last = nullptr;
  std::string* target = nullptr;
  if (sec == "general" && key == "max_file_size_to_check") {
    raw->maxFileSize = val;
    target = &*raw->maxFileSize;
  } else if (sec == "eventlog") {
    if (key == "hacker_eventids") target = &raw->hackerIds;
    else if (key == "hacker_eventids_description") target = &raw->hackerDesc;
    else if (key == "warning_eventids") target = &raw->warningIds;
    else if (key == "warning_eventids_description") target = &raw->warningDesc;
    else if (key == "suspicious_eventids") target = &raw->suspiciousIds;
    else if (key == "suspicious_eventids_description") target = &raw->suspiciousDesc;
    if (target != nullptr) *target = val;
  }
  raw->last = target;
  return 1;
}

// Surrounding whitespace is trimmed, one leading '+' is allowed, and the whole rest must be the
// number. Example: " +12 " gives 12, "-3" gives -3, and "12x" or "" gives nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  std::string t = text::TrimSpace(s);
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  const char* b = t.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Blank input gives an empty list. Otherwise items are split on commas and trimmed, and empty
// items are kept: "a,,b" gives "a", "" and "b", so the counts stay comparable.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> out;
  if (text::TrimSpace(value).empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t next = value.find(',', pos);
    out.push_back(text::TrimSpace(std::string_view(value).substr(pos, next == std::string::npos ? next : next - pos)));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

// A value that is not an integer is left out, which makes the class's lists
// differ in length and empties the class: a wrong pairing of identifier and
// description would be worse than none.
std::vector<int64_t> parseIds(const std::string& value) {
  std::vector<int64_t> ids;
  for (const auto& item : splitList(value)) {
    if (auto v = parseInt(item)) ids.push_back(*v);
  }
  return ids;
}

// Both lists must have the same length, and every identifier item must parse. Example: identifiers
// "4624, x" with descriptions "A,B" leave one parsed id against two descriptions, which logs an
// error and returns an empty class.
EventIdClass makeClass(const std::string& ids, const std::string& desc, const char* name, log::Logger& logger) {
  EventIdClass c;
  c.ids = parseIds(ids);
  c.descriptions = splitList(desc);
  if (c.ids.size() != c.descriptions.size() || splitList(ids).size() != c.ids.size()) {
    logger.Error(fmt::format("invalid {}_eventids_description length", name));
    return EventIdClass{};
  }
  return c;
}

// A max_file_size_to_check value that is not an integer leaves the default from ZorvaConfig. The
// three classes are checked one by one, so one bad class does not empty the others.
ZorvaConfig fromRaw(const RawConfig& raw, log::Logger& logger) {
  ZorvaConfig cfg;
  if (raw.maxFileSize) {
    if (auto v = parseInt(*raw.maxFileSize)) cfg.maxFileSize = *v;
  }
  cfg.hacker = makeClass(raw.hackerIds, raw.hackerDesc, "hacker", logger);
  cfg.warning = makeClass(raw.warningIds, raw.warningDesc, "warning", logger);
  cfg.suspicious = makeClass(raw.suspiciousIds, raw.suspiciousDesc, "suspicious", logger);
  return cfg;
}

void reportOpenError(log::Logger& logger, const std::string& error) {
  report(logger, Level::Error, "could not open ZORVA config file", {{"error", log::ErrorValue{error}}});
}

}  // namespace

// Example: "/opt/z" and "/opt/z/" both give "/opt/z/config/zorva.cfg", and an empty directory
// gives the relative "config/zorva.cfg".
std::string ConfigFilePath(const std::string& workingDir) {
  if (workingDir.empty()) return "config/zorva.cfg";
  if (workingDir.back() == '/') return workingDir + "config/zorva.cfg";
  return workingDir + "/config/zorva.cfg";
}

// Any non-zero inih result rejects the whole file. The reported line number counts lines of the
// text after splitLongLines.
ZorvaConfig ParseConfigText(const std::string& text, const std::string& name, log::Logger& logger) {
  RawConfig raw;
  int rc = ini_parse_string(splitLongLines(text).c_str(), onIniValue, &raw);
  if (rc != 0) {
    reportOpenError(logger, fmt::format("{}: parse error on line {}", name, rc));
    return ZorvaConfig{};
  }
  return fromRaw(raw, logger);
}

ZorvaConfig ReadConfigFile(const std::string& path, log::Logger& logger) {
  // Only a regular file of a sane size is read.
  auto text = files::ReadRegularFile(path, {limits::kMaxConfigFileSize, nullptr});
  if (!text.ok()) {
    reportOpenError(logger, text.error());
    return ZorvaConfig{};
  }
  std::string content = std::move(text).value();
  // ini_parse_string reads a C string, so anything after a NUL byte would be ignored without
  // notice; such a file is refused.
  if (content.find('\0') != std::string::npos) {
    reportOpenError(logger, fmt::format("{}: unexpected NUL byte", path));
    return ZorvaConfig{};
  }
  return ParseConfigText(content, path, logger);
}

// ---- checks before any file exists ----------------------------------------

std::string ModuleListError(const std::vector<std::string>& values) {
  // A single valid name is enough to pass, which matches explicitModules skipping bad names. Only
  // when every name fails does it return each error plus the list of valid modules.
  if (values.empty()) return "";
  std::string errors;
  for (const auto& value : values) {
    auto m = getModuleFromString(value);
    if (m.ok()) return "";
    errors += fmt::format("could not convert '{}' to a valid module: {}\n", value, m.error());
  }
  return errors + fmt::format("no valid module given; valid modules are: {}\n", getModulesString(ALL_MODULES));
}

// Returns "" for a format the log library accepts, otherwise one error line.
std::string TimelineFormatError(const std::string& value) {
  auto format = log::ParseTimelineFormat(value);
  return format.ok() ? "" : "--timeline-format: " + format.error() + "\n";
}

// ---- output files ------------------------------------------------------------

namespace {

// Uses lstat, so a symbolic link counts as taken even if it is dangling. The name also counts as
// taken when its ".raw" sibling exists.
bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || ::lstat((path + ".raw").c_str(), &st) == 0;
}

}  // namespace

// The number goes before the extension. Example: "out/scan.log" with 3 gives "out/scan-3.log",
// while ".hidden" and "dir.d/file" have no extension and give ".hidden-2" and "dir.d/file-2". An n
// of 1 or less returns the path unchanged.
std::string NumberedName(const std::string& path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  const bool hasExt = dot != std::string::npos && dot > nameStart;
  if (!hasExt) return fmt::format("{}-{}", path, n);
  return fmt::format("{}-{}{}", path.substr(0, dot), n, path.substr(dot));
}

// Only a file the run writes under a name the user did not give may be renamed. Both files share
// the first number n, from 1 to kMaxOutputNumber, at which neither movable name is taken. If no
// such number exists, both requested paths come back unchanged.
OutputNames ChooseOutputNames(const OutputRequest& log, const OutputRequest& csv) {
  auto movable = [](const OutputRequest& r) { return r.written && !r.given; };
  for (int n = 1; n <= kMaxOutputNumber; ++n) {
    const bool logFree = !movable(log) || !taken(NumberedName(log.path, n));
    const bool csvFree = !movable(csv) || !taken(NumberedName(csv.path, n));
    if (logFree && csvFree) {
      return OutputNames{movable(log) ? NumberedName(log.path, n) : log.path,
                         movable(csv) ? NumberedName(csv.path, n) : csv.path};
    }
  }
  return OutputNames{log.path, csv.path};
}

// ---- what reaches ZorvaCore --------------------------------------------------

namespace {

// The fields that come straight from an option.
void takeOptions(RunSettings& s, const ScannerOptions& o) {
  s.path = o.path;
  s.minScore = o.min;
  s.printAll = o.printall;
  s.allhds = o.allhds;
  s.alldrives = o.alldrives;
  s.imagePath = o.image_file;
  s.debug = o.debug;
  s.hostname = o.overwrite_hostname;
  s.printShim = o.printshim;
  // A negative floor would wrap to a huge unsigned value and end every run
  // at the first memory check; it means "no floor".
  s.minmem = o.minmem < 0 ? 0 : static_cast<uint64_t>(o.minmem);
  s.filecycle = o.filecycle;
  s.eventlogTargets = o.eventlog;
  s.procmem = o.procmem;
  s.root = o.root;
  s.timeline = o.timeline;
  // Checked before the run starts (TimelineFormatError).
  if (auto format = log::ParseTimelineFormat(o.timeline_format); format.ok()) s.timelineFormat = format.value();
}

// Copies the maximum size and the three event-id classes as fromRaw left them.
void takeConfig(RunSettings& s, const ZorvaConfig& config) {
  s.maxSize = config.maxFileSize;
  s.hackerEvents = config.hacker;
  s.warningEvents = config.warning;
  s.suspiciousEvents = config.suspicious;
}

}  // namespace

// SettleModes must come first because ApplyAutoSoftMode overrides its soft flag. takeOptions and
// takeConfig fill only fields that the two earlier steps do not set.
RunSettings MakeRunSettings(const ScannerOptions& opts, const ZorvaConfig& config, const std::string& restoreFolder,
                            std::optional<uint64_t> totalMemory, log::Logger& logger) {
  RunSettings s;
  SettleModes(s, opts, logger);
  ApplyAutoSoftMode(s, opts, totalMemory, logger);
  takeOptions(s, opts);
  takeConfig(s, config);
  s.deepDive.restoreFolder = restoreFolder;
  return s;
}

// ---- from the parsed command line ------------------------------------------

SyslogSettings SyslogSettingsFrom(const ScannerOptions& o) {
  // Copies the syslog format flags and the hostname override into the settings the syslog
  // receivers use.
  return SyslogSettings{o.rfc, o.rfc3164, o.rfc5424, o.overwrite_hostname};
}

}  // namespace zorva::scanner
