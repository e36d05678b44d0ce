/*
 * Tests the scanner's settings layer: how options and mode switches settle into module and feature
 * sets, when low memory turns on soft mode, and how the CPU limit, public key, syslog receivers,
 * restore directory, config file and output names are checked or chosen. Most tests build a
 * Recorder, whose logger sends each event to an in-memory Capture receiver, so assertions read
 * message text, level and fields instead of files. The table suites (ModeTable, AutoSoft,
 * FillTable) take their rows from vectors of case structs and name each instance after its case.
 * FillTable runs the whole path: ParseScannerOptions, then ParseConfigText, then MakeRunSettings,
 * compared with a default RunSettings that the case edits. The PrintTo overloads let gtest show
 * each RunSettings field when such a comparison fails.
 */
#include "scanner/settings.h"

#include "scanner/buildinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zorva::scanner {

// Prints run settings field by field, so that a failed comparison shows
// which field differs.
void PrintTo(const EventIdClass& c, std::ostream* os) {
  *os << "{[" << fmt::format("{}", fmt::join(c.ids, ",")) << "], [" << fmt::format("{}", fmt::join(c.descriptions, ","))
      << "]}";
}

// Builds one format string whose placeholders must stay in step with the argument list; lookbackT
// is printed as its raw tick count since the epoch, and both the deep-dive debug flag and the
// top-level one appear.
void PrintTo(const RunSettings& r, std::ostream* os) {
  const auto& d = r.deepDive;
  *os << fmt::format(
      "\n  modules [{}] features [{}] quick {} soft {} intense {} norescontrol {} lab {} nologscan {}"
      "\n  path [{}] maxSize {} minScore {} printAll {} allhds {} alldrives {} threads {}"
      "\n  lookback {} lookbackT {} maxLoglines {} prefilters {} imagePath '{}'"
      "\n  deepDive: rawMode {} chunkSize {} levels {}/{}/{} restoreLevel {} maxStrLen {} stringRange {}"
      " restoreFolder '{}' hostname '{}' throttle {} debug {}"
      "\n  debug {} hostname '{}' printShim {} corvaneLevel {} minmem {} filecycle {} eventlogTargets [{}]"
      "\n  programPath '{}' workingDir '{}' procmem {} root '{}' timeline '{}' timelineFormat {}",
      getModulesStringM(r.modules), getFeaturesStringM(r.features), r.quick, r.soft, r.intense, r.norescontrol,
      r.lab, r.nologscan, fmt::join(r.path, ", "), r.maxSize, r.minScore, r.printAll, r.allhds, r.alldrives,
      r.threads, r.lookback, r.lookbackT.time_since_epoch().count(), r.maxLoglines, r.prefilters, r.imagePath, d.rawMode,
      d.chunkSize, d.noticeLevel, d.warningLevel, d.alertLevel, d.restoreLevel, d.maxStrLen, d.stringRange,
      d.restoreFolder, d.hostname, d.throttle, d.debug, r.debug, r.hostname, r.printShim, r.corvaneLevel, r.minmem,
      r.filecycle, fmt::join(r.eventlogTargets, ", "), r.programPath, r.workingDir, r.procmem, r.root, r.timeline,
      log::TimelineFormatName(r.timelineFormat));
  // Prints the three event classes in a fixed order (hacker, warning, suspicious), each through
  // the EventIdClass overload above.
  for (const auto* c : {&r.hackerEvents, &r.warningEvents, &r.suspiciousEvents}) {
    *os << "\n  events ";
    PrintTo(*c, os);
  }
}

namespace {

namespace fs = std::filesystem;

// Records every event the logger hands to its receivers.
class Capture : public log::SyslogServer {
 public:
  // Keeps a non-owning pointer to the output vector, so that vector must outlive this receiver.
  explicit Capture(std::vector<log::Event>* out, std::string name = "capture") : out_(out), name_(std::move(name)) {}
  // Ignores both string arguments and appends the event unchanged, so tests see exactly what the
  // logger emitted.
  void Send(const log::Event& ev, const std::string&, const std::string&) override { out_->push_back(ev); }
  void SetMaxBytes(int64_t) override {}
  void Close() override {}
  // The name is what this receiver reports as its text.
  std::string String() const override { return name_; }

 private:
  std::vector<log::Event>* out_;
  std::string name_;
};

// Member order matters: events is declared before logger, so it is built first and destroyed last,
// and the Capture inside the logger never writes to a destroyed vector.
struct Recorder {
  std::vector<log::Event> events;
  std::unique_ptr<log::Logger> logger;
  // Turns off the log and CSV files, so the Capture added below is the logger's only sink and
  // tests leave no files behind.
  explicit Recorder(bool debug = false) {
    log::LoggerOptions o;
    o.debug = debug;
    o.noLog = true;
    o.noCsv = true;
    o.version = "1.16.5";
    // The receiver points at this object's events member, so a Recorder must stay where it was
    // built while the logger is in use.
    o.syslog.push_back(std::make_unique<Capture>(&events));
    logger = std::make_unique<log::Logger>(std::move(o));
  }
  // Returns the messages of one level in emission order; std::get throws std::bad_variant_access
  // if a field holds another alternative.
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& ev : events) {
      if (std::get<log::Level>(ev.at("level")) == level) out.push_back(std::get<std::string>(ev.at("message")));
    }
    return out;
  }
  // Returns the first event with this exact message, or nullptr; the pointer goes stale once more
  // events are pushed.
  const log::Event* find(const std::string& message) const {
    for (const auto& ev : events) {
      if (std::get<std::string>(ev.at("message")) == message) return &ev;
    }
    return nullptr;
  }
};

// Renders any field value as text, so tests can compare numbers and strings the same way.
std::string field(const log::Event& ev, const std::string& name) { return log::ValueText(ev.at(name)); }

using M = Module;
using F = Feature;

// Nine modules, the set settled when no option is given; DeepDive is not among them.
const ModuleSet kDefaultModules = {M::FileScan, M::ProcessScan, M::SHIMCacheScan, M::RegistryScan, M::LogScan,
                                   M::Autoruns, M::Eventlog,    M::AtJobs,        M::Rootkit};
// Sigma is not a default feature; only the sigma option adds it.
const FeatureSet kDefaultFeatures = {F::Corvane, F::RegistryWalk, F::YARA, F::DumpScan};

// Rows are aggregate-initialised by position: name, opts, modules, features, lookback, quick,
// soft, intense, norescontrol, lab, errors, infos. In "Lab" the tail 0, false, false, true, true,
// true, {}, 2 means lookback 0, not quick, not soft, intense, no resource control, lab, no errors
// and two Info messages.
struct ModeCase {
  std::string name;
  ScannerOptions opts;
  ModuleSet modules;
  FeatureSet features;
  // Expected lookback: 0 by default, 3 under quick unless the options give one.
  int64_t lookback = 0;
  bool quick = false, soft = false, intense = false, norescontrol = false, lab = false;
  std::vector<std::string> errors;
  // Only the count of Info events is compared; LabMessages checks their text.
  size_t infos = 0;
};

// Starts from default options and lets the lambda change only what a row needs, so each row stays
// a single expression.
ScannerOptions with(std::function<void(ScannerOptions&)> f) {
  ScannerOptions o;
  f(o);
  return o;
}

// Takes the set by value, so the shared default constant is never changed; erasing a member that
// is not there does nothing.
ModuleSet without(ModuleSet s, std::initializer_list<Module> drop) {
  for (auto m : drop) s.erase(m);
  return s;
}
FeatureSet without(FeatureSet s, std::initializer_list<Feature> drop) {
  for (auto f : drop) s.erase(f);
  return s;
}

// Exact Error text for the unknown name "foo", shared by the table and by BadModuleEventFields.
const std::string kBadModule = "could not convert 'foo' to a valid module";

// The rows pin these rules: quick drops Eventlog, RegistryWalk and DumpScan; soft drops
// ProcessScan and DumpScan; fsonly (lab) keeps FileScan and LogScan, forces intense and no
// resource control, and clears soft even when it is asked for; explicit module names ignore the
// no-switches; an image file selects only DeepDive unless event logs are named.
std::vector<ModeCase> modeCases() {
  return {
      {"Default", {}, kDefaultModules, kDefaultFeatures},
      {"Quick", with([](auto& o) { o.quick = true; }), without(kDefaultModules, {M::Eventlog}),
       without(kDefaultFeatures, {F::RegistryWalk, F::DumpScan}), 3, true},
      {"QuickKeepsLookback", with([](auto& o) { o.quick = true; o.lookback = 10; }),
       without(kDefaultModules, {M::Eventlog}), without(kDefaultFeatures, {F::RegistryWalk, F::DumpScan}), 10, true},
      {"Soft", with([](auto& o) { o.soft = true; }), without(kDefaultModules, {M::ProcessScan}),
       without(kDefaultFeatures, {F::DumpScan}), 0, false, true},
      {"Intense", with([](auto& o) { o.intense = true; }), kDefaultModules, kDefaultFeatures, 0, false, false, true},
      {"Lab", with([](auto& o) { o.fsonly = true; o.noyara = true; o.nologscan = true; o.nodeepdive = true; o.soft = true; }),
       {M::FileScan, M::LogScan}, {F::YARA, F::Corvane, F::DumpScan}, 0, false, false, true, true, true, {}, 2},
      {"LabWithSigmaAndQuick", with([](auto& o) { o.fsonly = true; o.sigma = true; o.quick = true; }),
       {M::FileScan, M::LogScan}, {F::YARA, F::Corvane, F::DumpScan, F::Sigma}, 3, false, false, true, true, true, {}, 2},
      {"NoOptions",
       with([](auto& o) {
         // Each no-switch removes its own module, so NoOptions keeps FileScan, SHIMCacheScan,
         // LogScan and AtJobs.
         o.noprocs = o.noreg = o.noautoruns = o.noeventlog = o.norootkit = true;
         // noyara, noregwalk and nodeepdive remove YARA, RegistryWalk and DumpScan in turn,
         // leaving Corvane.
         o.noyara = o.noregwalk = o.nodeepdive = true;
         // sigma adds Sigma even though the other switches only remove members.
         o.sigma = true;
       }),
       {M::FileScan, M::SHIMCacheScan, M::LogScan, M::AtJobs}, {F::Sigma, F::Corvane}},
      {"NoFsDropsLogScan", with([](auto& o) { o.nofs = true; }), without(kDefaultModules, {M::FileScan, M::LogScan}),
       kDefaultFeatures},
      {"NoLogScan", with([](auto& o) { o.nologscan = true; }), without(kDefaultModules, {M::LogScan}),
       kDefaultFeatures},
      {"ExplicitFileScanAddsLogScan", with([](auto& o) { o.module = {"FILESCAN"}; }), {M::FileScan, M::LogScan},
       kDefaultFeatures},
      {"ExplicitFileScanNoLogScan", with([](auto& o) { o.module = {"filescan"}; o.nologscan = true; }), {M::FileScan},
       kDefaultFeatures},
      {"ExplicitAliasesAndNames", with([](auto& o) { o.module = {"rootkit", "atjobs", "Shim_Cache", "dump_scan"}; }),
       {M::Rootkit, M::AtJobs, M::SHIMCacheScan, M::DeepDive}, kDefaultFeatures},
      {"ExplicitBadNameSkipped", with([](auto& o) { o.module = {"foo", "FileScan"}; }), {M::FileScan, M::LogScan},
       kDefaultFeatures, 0, false, false, false, false, false, {kBadModule}},
      {"ExplicitIgnoresNoOptionsAndModes",
       with([](auto& o) { o.module = {"ProcessScan", "eventlog"}; o.noprocs = true; o.quick = true; o.soft = true; }),
       {M::ProcessScan, M::Eventlog}, without(kDefaultFeatures, {F::RegistryWalk, F::DumpScan}), 3, true, true},
      {"ImageFile", with([](auto& o) { o.image_file = "/tmp/mem.dmp"; }), {M::DeepDive}, kDefaultFeatures},
      {"EventlogWinsOverImage", with([](auto& o) { o.image_file = "/tmp/mem.dmp"; o.eventlog = {"Security"}; }),
       {M::Eventlog}, kDefaultFeatures},
      {"ImageFileInLabMode", with([](auto& o) { o.fsonly = true; o.image_file = "/tmp/mem.dmp"; }), {M::DeepDive},
       {F::YARA, F::Corvane, F::DumpScan}, 0, false, false, true, true, true, {}, 2},
  };
}

class ModeTable : public ::testing::TestWithParam<ModeCase> {};

// Settles each row from a fresh RunSettings and logger, so no row sees another row's events.
TEST_P(ModeTable, SettlesSetsAndModes) {
  const ModeCase& c = GetParam();
  Recorder rec;
  RunSettings s;
  SettleModes(s, c.opts, *rec.logger);
  // Both sides go through the same renderer, so the strings match exactly when the sets match, and
  // a failure prints readable names.
  EXPECT_EQ(getModulesStringM(s.modules), getModulesStringM(c.modules));
  EXPECT_EQ(getFeaturesStringM(s.features), getFeaturesStringM(c.features));
  EXPECT_EQ(s.lookback, c.lookback);
  EXPECT_EQ(s.quick, c.quick);
  EXPECT_EQ(s.soft, c.soft);
  EXPECT_EQ(s.intense, c.intense);
  EXPECT_EQ(s.norescontrol, c.norescontrol);
  EXPECT_EQ(s.lab, c.lab);
  // nologscan is not a column: it must be true exactly when the settled set lacks LogScan, e.g.
  // NoFsDropsLogScan expects true although the nologscan option was never set.
  EXPECT_EQ(s.nologscan, !c.modules.contains(M::LogScan));
  EXPECT_EQ(rec.messages(log::Level::Error), c.errors);
  EXPECT_EQ(rec.messages(log::Level::Info).size(), c.infos);
}

// gtest builds each instance name from the case name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Settings, ModeTable, ::testing::ValuesIn(modeCases()),
                         [](const auto& info) { return info.param.name; });

// With only an unknown name the module set stays empty; SettleModes does not fall back to the
// defaults.
TEST(SettleModes, BadModuleEventFields) {
  Recorder rec;
  ScannerOptions o;
  o.module = {"foo"};
  RunSettings s;
  SettleModes(s, o, *rec.logger);
  EXPECT_TRUE(s.modules.empty());
  const log::Event* ev = rec.find(kBadModule);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(field(*ev, "error"), "not found");
  // The available list names all ten modules, DeepDive included, separated by ", ".
  EXPECT_EQ(field(*ev, "available_modules"),
            "FileScan, ProcessScan, SHIMCacheScan, RegistryScan, LogScan, Autoruns, DeepDive, Eventlog, AtJobs, "
            "Rootkit");
  // The event is tagged with the Init module.
  EXPECT_EQ(std::get<log::Module>(ev->at("module")), log::Module::Init);
}

// Checks the exact text and order of the two Info messages that lab mode logs.
TEST(SettleModes, LabMessages) {
  Recorder rec;
  ScannerOptions o;
  o.fsonly = true;
  RunSettings s;
  SettleModes(s, o, *rec.logger);
  EXPECT_EQ(rec.messages(log::Level::Info),
            (std::vector<std::string>{
                "Activating lab scanning mode due to --fsonly switch: Intense scan mode, no resource control, no soft "
                "mode",
                "Be advised that the lab scanning mode results do not represent the default scanning mode settings. "
                "(reproduce the default settings by using -a FileScan -p <path>)"}));
}

// Covers TotalMemoryFromMeminfo, which turns a MemTotal line into bytes, and the live TotalMemory
// lookup.
TEST(Meminfo, ParsesTotal) {
  std::ifstream in(std::string(ZORVA_TEST_DATA_DIR) + "/testdata/meminfo_small.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  // A kB value is multiplied by 1024: 409600 kB gives 419430400 bytes.
  EXPECT_EQ(TotalMemoryFromMeminfo(ss.str()), std::optional<uint64_t>(409600ull * 1024));
  // MemTotal need not be the first line, and a tab after the colon is accepted.
  EXPECT_EQ(TotalMemoryFromMeminfo("MemFree: 1 kB\nMemTotal:\t2048 kB"), std::optional<uint64_t>(2048ull * 1024));
  // A value without a unit is taken as bytes unchanged.
  EXPECT_EQ(TotalMemoryFromMeminfo("MemTotal: 512"), std::optional<uint64_t>(512));
  // Empty text, no MemTotal line, a non-numeric value, a unit other than kB, and a value past 64
  // bits all give nullopt rather than a guess.
  EXPECT_EQ(TotalMemoryFromMeminfo(""), std::nullopt);
  EXPECT_EQ(TotalMemoryFromMeminfo("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(TotalMemoryFromMeminfo("MemTotal: lots kB\n"), std::nullopt);
  EXPECT_EQ(TotalMemoryFromMeminfo("MemTotal: 10 MB\n"), std::nullopt);
  EXPECT_EQ(TotalMemoryFromMeminfo("MemTotal: 99999999999999999999 kB\n"), std::nullopt);
  // Only the presence of a value is checked, since the amount varies from host to host.
  EXPECT_TRUE(TotalMemory().has_value());
}

// total is the memory size handed to ApplyAutoSoftMode, with nullopt for unknown; switched is the
// expected return value.
struct SoftCase {
  std::string name;
  bool soft, nosoft, fsonly;
  std::optional<uint64_t> total;
  bool switched;
};

class AutoSoft : public ::testing::TestWithParam<SoftCase> {};

TEST_P(AutoSoft, SwitchesOnSmallHosts) {
  const SoftCase& c = GetParam();
  Recorder rec;
  ScannerOptions o;
  o.soft = c.soft;
  o.nosoft = c.nosoft;
  o.fsonly = c.fsonly;
  RunSettings s;
  // Settles first, as the scanner does, so before captures soft after the modes (and lab mode)
  // have applied.
  SettleModes(s, o, *rec.logger);
  bool before = s.soft;
  // The return value says whether this call turned soft mode on.
  EXPECT_EQ(ApplyAutoSoftMode(s, o, c.total, *rec.logger), c.switched);
  // Automatic soft mode can set soft but never clears it.
  EXPECT_EQ(s.soft, c.switched || before);
  // Automatic soft mode never prunes the settled sets.
  if (!c.soft && !c.fsonly) {
    EXPECT_TRUE(s.modules.contains(M::ProcessScan));
    EXPECT_TRUE(s.features.contains(F::DumpScan));
  }
  const log::Event* ev =
      rec.find("Activating soft mode due to total memory lower than 512 MB, use --nosoft to prevent this");
  // The Notice event appears exactly when the mode switched.
  ASSERT_EQ(ev != nullptr, c.switched);
  if (ev) {
    EXPECT_EQ(std::get<log::Level>(ev->at("level")), log::Level::Notice);
    // The total field is the byte count followed by " bytes", e.g. "419430400 bytes" for
    // SmallHost.
    EXPECT_EQ(field(*ev, "total"), std::to_string(*c.total) + " bytes");
  }
}

// The threshold is strict: 536870911 bytes switches and 536870912 (512 MiB) does not; nosoft,
// unknown memory and an explicit soft prevent it, while lab mode, which clears soft, still
// switches.
INSTANTIATE_TEST_SUITE_P(
    Settings, AutoSoft,
    ::testing::Values(SoftCase{"SmallHost", false, false, false, 400ull << 20, true},
                      SoftCase{"JustBelow", false, false, false, 536870911ull, true},
                      SoftCase{"Exactly512MiB", false, false, false, 536870912ull, false},
                      SoftCase{"LargeHost", false, false, false, 8ull << 30, false},
                      SoftCase{"UnknownMemory", false, false, false, std::nullopt, false},
                      SoftCase{"NoSoft", false, true, false, 400ull << 20, false},
                      SoftCase{"ExplicitSoft", true, false, false, 400ull << 20, false},
                      SoftCase{"LabModeSmallHost", false, false, true, 400ull << 20, true}),
    [](const auto& info) { return info.param.name; });

// Negative run times clamp to 0; the syslog byte limit becomes 0 when the second argument is true.
TEST(OptionChecks, MaxRuntimeAndSyslogBytes) {
  EXPECT_EQ(NormalizeMaxRuntime(-5), 0);
  EXPECT_EQ(NormalizeMaxRuntime(0), 0);
  EXPECT_EQ(NormalizeMaxRuntime(72), 72);
  EXPECT_EQ(SyslogMaxBytes(7000000, false), 7000000);
  EXPECT_EQ(SyslogMaxBytes(7000000, true), 0);
}

// 0 and 100 both mean no limit and log nothing; 1 to 99 return the limit with one Info message;
// above 100 logs an Error and returns nullopt.
TEST(OptionChecks, CpuLimit) {
  struct Case {
    uint64_t limit;
    std::optional<int> started;
    std::vector<std::string> infos, errors;
  };
  for (const Case& c : std::vector<Case>{{0, std::nullopt, {}, {}},
                                         {100, std::nullopt, {}, {}},
                                         {1, 1, {"Limiting CPU usage to 1"}, {}},
                                         {50, 50, {"Limiting CPU usage to 50"}, {}},
                                         {99, 99, {"Limiting CPU usage to 99"}, {}},
                                         {101, std::nullopt, {}, {"CPU limit above 101 > 100%"}}}) {
    Recorder rec;
    EXPECT_EQ(CheckCpuLimit(c.limit, *rec.logger), c.started) << c.limit;
    EXPECT_EQ(rec.messages(log::Level::Info), c.infos);
    EXPECT_EQ(rec.messages(log::Level::Error), c.errors);
  }
}

// Gives each test its own directory, named after the process id and the test, so parallel
// processes and tests do not collide.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fs::path("zorva_settings_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes leftovers of an aborted earlier run before creating the directory afresh.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::string testData(const std::string& name) { return std::string(ZORVA_TEST_DATA_DIR) + "/testdata/" + name; }

// Reads a whole file into a string; a file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first argument is either PEM text or a file path, and an empty one falls back to the default
// key; a PKCS#1 file is accepted as well as a PKIX one.
TEST(PublicKey, Selection) {
  const std::string pkix = slurp(testData("pubkey_pkix.pem"));
  const std::string pkcs1 = slurp(testData("pubkey_pkcs1.pem"));
  // Stops early if the fixture could not be read, as every later row depends on it.
  ASSERT_FALSE(pkix.empty());
  struct Case {
    std::string name, pubkey, defaultKey;
    bool ok;
    std::string key;
    std::string error;  // message of the Error event, if any
  };
  std::vector<Case> cases = {
      {"Inline", pkix, "", true, pkix, ""},
      {"File", testData("pubkey_pkix.pem"), "", true, pkix, ""},
      {"Pkcs1File", testData("pubkey_pkcs1.pem"), "", true, pkcs1, ""},
      {"Default", "", pkix, true, pkix, ""},
      {"MissingFile", testData("no_such_key.pem"), pkix, false, "", "could not read public key from file"},
      {"FileWithoutKey", testData("zorva_full.cfg"), "", false, "",
       "could not use public key for encryption: failed to parse PEM block containing the key"},
      {"EmptyDefault", "", "", false, "",
       "could not use public key for encryption: failed to parse PEM block containing the key"},
      {"BrokenInline", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "", false, "",
       "could not use public key for encryption: failed to parse PEM block containing the key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto r = SelectPublicKey(c.pubkey, c.defaultKey, *rec.logger);
    // Prints the error text when ok differs from the expectation.
    ASSERT_EQ(r.ok(), c.ok) << r.error();
    if (c.ok) {
      EXPECT_EQ(r.value(), c.key);
      // Success logs nothing at all.
      EXPECT_TRUE(rec.events.empty());
    } else {
      // Failure logs exactly one Error, even for MissingFile, whose valid default is not used as a
      // fallback.
      ASSERT_EQ(rec.messages(log::Level::Error), std::vector<std::string>{c.error});
      const log::Event* ev = rec.find(c.error);
      // The event's error field carries the same text as the returned error.
      EXPECT_EQ(field(*ev, "error"), r.error());
      if (c.name == "MissingFile") {
        EXPECT_EQ(field(*ev, "file"), c.pubkey);
      }
    }
  }
}

// A custom check passed as fourth argument rejects the key, and its message is appended after
// "could not use public key for encryption: ".
TEST(PublicKey, CustomCheck) {
  Recorder rec;
  auto r = SelectPublicKey("", "KEY", *rec.logger, [](const std::string& k) {
    return k == "KEY" ? Status::Error("crypto/rsa: too short") : Status::Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rec.messages(log::Level::Error),
            std::vector<std::string>{"could not use public key for encryption: crypto/rsa: too short"});
}

// A receiver that only remembers its target.
class FakeServer : public log::SyslogServer {
 public:
  explicit FakeServer(std::string text) : text_(std::move(text)) {}
  void Send(const log::Event&, const std::string&, const std::string&) override {}
  void SetMaxBytes(int64_t) override {}
  void Close() override {}
  // This text is what PoolString joins, giving "one, two" in the test below.
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

TEST(Syslog, ReceiversInOrderBadOnesSkipped) {
  Recorder rec;
  // Set by position: rfc on, rfc3164 off, rfc5424 on, and the host name passed to each receiver.
  SyslogSettings settings{true, false, true, "host.example"};
  std::vector<std::string> seenHosts;
  // Stub parser that fails for any target starting with "bad".
  auto parse = [](const std::string& v) -> Result<log::SyslogTarget> {
    if (v.starts_with("bad")) return Status::Error("could not parse syslog target: " + v);
    log::SyslogTarget t;
    t.host = v;
    return t;
  };
  // Stub factory that checks the flags are passed through from the settings, records the host name
  // and fails for the target "down".
  auto create = [&](const log::SyslogTarget& t, bool rfc, bool rfc3164, bool rfc5424,
                    const std::string& host) -> Result<std::unique_ptr<log::SyslogServer>> {
    EXPECT_TRUE(rfc);
    EXPECT_FALSE(rfc3164);
    EXPECT_TRUE(rfc5424);
    seenHosts.push_back(host);
    if (t.host == "down") return Status::Error("dial tcp: connection refused");
    return std::unique_ptr<log::SyslogServer>(std::make_unique<FakeServer>(t.host));
  };
  // Receivers keep the order of the target list, and a target that fails to parse or to start is
  // skipped without stopping the rest.
  auto pool = BuildSyslogReceivers({"one", "badx", "down", "two"}, settings, *rec.logger, parse, create);
  EXPECT_EQ(log::PoolString(pool), "one, two");
  // Only three calls: badx fails while parsing, so create is never reached for it.
  EXPECT_EQ(seenHosts, (std::vector<std::string>{"host.example", "host.example", "host.example"}));
  // Parse and start failures log distinct prefixes followed by the target and the underlying
  // error.
  EXPECT_EQ(rec.messages(log::Level::Error),
            (std::vector<std::string>{"Could not parse syslog target badx: could not parse syslog target: badx",
                                      "Could not init syslog server down: dial tcp: connection refused"}));
}

TEST(Syslog, EmptyTargetList) {
  Recorder rec;
  // With no targets the default parse and create functions are never called and nothing is logged.
  auto pool = BuildSyslogReceivers({}, SyslogSettings{}, *rec.logger);
  EXPECT_TRUE(pool.empty());
  EXPECT_TRUE(rec.events.empty());
}

using RestoreDir = TempDir;

// Missing parent directories are created too, and both the leaf and the intermediate directory get
// mode 0700.
TEST_F(RestoreDir, CreatesParentsPrivately) {
  Recorder rec;
  std::string dir = (dir_ / "a" / "b" / "restore").string();
  EXPECT_EQ(InitRestoreDirectory(dir, *rec.logger), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 0777 keeps only the permission bits, leaving out the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Existing directories are fine, also with a trailing slash.
  EXPECT_EQ(InitRestoreDirectory(dir + "/", *rec.logger), dir + "/");
  EXPECT_TRUE(rec.events.empty());
  // An empty path returns empty without logging, so no restore directory is used.
  EXPECT_EQ(InitRestoreDirectory("", *rec.logger), "");
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(RestoreDir, FailureEmptiesFolder) {
  Recorder rec;
  // A regular file in the way makes the path below it impossible to create.
  std::ofstream(dir_ / "file") << "x";
  std::string dir = (dir_ / "file" / "restore").string();
  // Failure returns an empty path, so the run goes on without a restore folder, and one Error is
  // logged.
  EXPECT_EQ(InitRestoreDirectory(dir, *rec.logger), "");
  std::string message = "could not init restore directory '" + dir + "'";
  ASSERT_EQ(rec.messages(log::Level::Error), std::vector<std::string>{message});
  EXPECT_FALSE(field(*rec.find(message), "error").empty());
}

// Default config: maximum file size 4500000 and all three event classes empty.
void expectDefaults(const ZorvaConfig& c) {
  EXPECT_EQ(c.maxFileSize, 4500000);
  for (const auto* cls : {&c.hacker, &c.warning, &c.suspicious}) {
    EXPECT_TRUE(cls->ids.empty());
    EXPECT_TRUE(cls->descriptions.empty());
  }
}

TEST(Config, FullFile) {
  Recorder rec;
  ZorvaConfig c = ReadConfigFile(testData("zorva_full.cfg"), *rec.logger);
  EXPECT_EQ(c.maxFileSize, 1234567);
  // Identifiers keep the order they have in the file.
  EXPECT_EQ(c.hacker.ids, (std::vector<int64_t>{1102, 4624, 517}));
  EXPECT_EQ(c.hacker.descriptions, (std::vector<std::string>{"Log cleared", "Logon", "Audit log cleared"}));
  // Two identifiers, one description: the class is dropped.
  EXPECT_TRUE(c.warning.ids.empty());
  EXPECT_TRUE(c.warning.descriptions.empty());
  EXPECT_TRUE(c.suspicious.ids.empty());
  // The Error names the description key of the class that was dropped.
  EXPECT_EQ(rec.messages(log::Level::Error), std::vector<std::string>{"invalid warning_eventids_description length"});
}

TEST(Config, MissingAndMalformed) {
  for (const std::string name : {"no_such.cfg", "zorva_malformed.cfg"}) {
    SCOPED_TRACE(name);
    Recorder rec;
    ZorvaConfig c = ReadConfigFile(testData(name), *rec.logger);
    expectDefaults(c);
    // A missing file and a malformed one give the same Error and keep every default.
    ASSERT_EQ(rec.messages(log::Level::Error), std::vector<std::string>{"could not open ZORVA config file"});
    // The error field names the path that was read.
    EXPECT_NE(field(*rec.find("could not open ZORVA config file"), "error").find(testData(name)), std::string::npos);
  }
}

TEST(Config, BadValues) {
  Recorder rec;
  ZorvaConfig c = ReadConfigFile(testData("zorva_badsize.cfg"), *rec.logger);
  // The bad size is ignored and the default kept, while the suspicious class is dropped for
  // mismatched lengths.
  EXPECT_EQ(c.maxFileSize, 4500000);
  EXPECT_TRUE(c.suspicious.ids.empty());
  EXPECT_TRUE(c.suspicious.descriptions.empty());
  EXPECT_EQ(rec.messages(log::Level::Error),
            std::vector<std::string>{"invalid suspicious_eventids_description length"});
}

// Text cases go straight to ParseConfigText; the second argument is the file name it reports.
TEST(Config, TextCases) {
  struct Case {
    std::string name, text;
    int64_t maxSize;
    std::vector<std::string> errors;
  };
  // Keys in other sections are ignored, -1 is taken as given, and a size past 64 bits keeps the
  // default without an Error. In AllMismatched a missing description list counts as length 0, and
  // 2 identifiers against 3 descriptions also fail; errors follow hacker, warning, suspicious
  // order.
  for (const auto& c : std::vector<Case>{
           {"Empty", "", 4500000, {}},
           {"OtherSections", "[misc]\nmax_file_size_to_check=1\n", 4500000, {}},
           {"Negative", "[general]\nmax_file_size_to_check=-1\n", -1, {}},
           {"Huge", "[general]\nmax_file_size_to_check=99999999999999999999\n", 4500000, {}},
           {"AllMismatched",
            "[eventlog]\nhacker_eventids=1\nwarning_eventids_description=a\nsuspicious_eventids=1,2\n"
            "suspicious_eventids_description=a,b,c\n",
            4500000,
            {"invalid hacker_eventids_description length", "invalid warning_eventids_description length",
             "invalid suspicious_eventids_description length"}},
       }) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    ZorvaConfig cfg = ParseConfigText(c.text, "zorva.cfg", *rec.logger);
    EXPECT_EQ(cfg.maxFileSize, c.maxSize);
    EXPECT_EQ(rec.messages(log::Level::Error), c.errors);
  }
}

TEST(Config, LongLines) {
  // Longer than the INI reader's line buffer.
  std::vector<int64_t> ids;
  std::vector<std::string> descs;
  std::string idText, descText;
  for (int i = 0; i < 80; ++i) {
    ids.push_back(4600 + i);
    // The double space and the semicolons inside each description must survive parsing.
    descs.push_back(fmt::format("Description  number {};not a comment;", i));
    idText += (i ? ", " : "") + std::to_string(4600 + i);
    descText += (i ? "," : "") + descs.back();
  }
  // Starts with a 400-character comment line and ends the id line with whitespace, ";" and a long
  // tail: that tail is stripped, while semicolons not preceded by a space stay in the value.
  std::string text = "; " + std::string(400, 'c') + "\n[general]\nmax_file_size_to_check = 42\n[eventlog]\n" +
                     "hacker_eventids = " + idText + "   ; trailing comment " + std::string(300, 'x') + "\n" +
                     "hacker_eventids_description = " + descText + "\n";
  // Guards the premise that the line really is long.
  ASSERT_GT(descText.size(), 2000u);
  Recorder rec;
  ZorvaConfig cfg = ParseConfigText(text, "zorva.cfg", *rec.logger);
  // No event at all: the long lines must parse without any Error.
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(cfg.maxFileSize, 42);
  EXPECT_EQ(cfg.hacker.ids, ids);
  EXPECT_EQ(cfg.hacker.descriptions, descs);
}

TEST(Config, Path) {
  // Appends config/zorva.cfg with a single separator; an empty base gives a relative path.
  EXPECT_EQ(ConfigFilePath("/opt/zorva"), "/opt/zorva/config/zorva.cfg");
  EXPECT_EQ(ConfigFilePath("/"), "/config/zorva.cfg");
  EXPECT_EQ(ConfigFilePath(""), "config/zorva.cfg");
}

TEST(BuildInformationTest, Shape) {
  // The stamp is checked only for shape, since its value changes with every build.
  log::BuildInfo b = BuildInformation();
  // "YYYY-MM-DD HH:MM:SS"
  ASSERT_EQ(b.buildStamp.size(), 19u) << b.buildStamp;
  for (size_t i = 0; i < b.buildStamp.size(); ++i) {
    char c = b.buildStamp[i];
    if (i == 4 || i == 7) EXPECT_EQ(c, '-');
    else if (i == 10) EXPECT_EQ(c, ' ');
    else if (i == 13 || i == 16) EXPECT_EQ(c, ':');
    else EXPECT_TRUE(c >= '0' && c <= '9') << b.buildStamp;
  }
  // Each revision is "unknown" or a 40-character lowercase hex commit id.
  for (const std::string* rev : {&b.gitCommit, &b.coreSignaturesCommit, &b.sigmaCommit}) {
    EXPECT_TRUE(*rev == "unknown" || (rev->size() == 40 && rev->find_first_not_of("0123456789abcdef") ==
                                                               std::string::npos))
        << *rev;
  }
  EXPECT_FALSE(b.toolchainVersion.empty());
  EXPECT_FALSE(b.versionOpenSSL.empty());
  EXPECT_FALSE(b.versionYARA.empty());
}

// ---- the run settings, field by field ----

const ScannerDefaults kHost{"web01", "web01.corp.example", "2026-12-15"};

// Each row runs the whole chain from command line to RunSettings.
struct FillCase {
  std::string name;
  std::vector<std::string> args;  // the command line after the program name
  std::string config;             // text of config/zorva.cfg
  std::string restoreFolder;
  // Memory size handed to MakeRunSettings for the automatic soft-mode check.
  std::optional<uint64_t> totalMemory;
  // The expected settings: the defaults, changed by this.
  std::function<void(RunSettings&)> expect;
  // Exact Error messages, in order.
  std::vector<std::string> errors;
};

std::vector<FillCase> fillCases() {
  return {
      // With nothing given the options' defaults are the struct's defaults,
      // apart from what the modes settle and the host name.
      {"Defaults", {}, "", "", std::nullopt,
       [](RunSettings& r) {
         r.modules = kDefaultModules;
         r.features = kDefaultFeatures;
         // The host name defaults to the second field of kHost.
         r.hostname = kHost.fqdn;
       }},
      {"EveryOption",
       {"--quick", "--soft", "--intense", "--norescontrol", "-a", "filescan", "-m", "/img", "-p", "/a", "-p", "/b",
        "--min", "70", "--printall", "--allhds", "--alldrives", "--debug", "-j", "lab-image", "--printshim",
        "--minmem", "12", "--filecycle", "10", "--threads", "4", "--procmem", "--noprefilter", "--timeline",
        "/cases/t.csv", "--timeline-format", "CSV"},
       "[general]\nmax_file_size_to_check=10\n[eventlog]\nhacker_eventids=1\nhacker_eventids_description=x\n"
       "warning_eventids=2,3\nwarning_eventids_description=y,z\nsuspicious_eventids=4\n"
       "suspicious_eventids_description=w\n",
       "/restore", 400ull << 20,
       [](RunSettings& r) {
         // The image file wins over the explicit filescan module, leaving only DeepDive.
         r.modules = {M::DeepDive};
         // quick drops RegistryWalk and DumpScan, and soft drops DumpScan too, leaving Corvane and
         // YARA.
         r.features = {F::Corvane, F::YARA};
         // nologscan follows from LogScan being absent from the settled modules.
         r.quick = r.soft = r.intense = r.norescontrol = r.nologscan = true;
         // --noprefilter turns prefilters off.
         r.prefilters = false;
         r.path = {"/a", "/b"};
         // max_file_size_to_check from the config becomes maxSize.
         r.maxSize = 10;
         r.minScore = 70;
         r.printAll = r.allhds = r.alldrives = true;
         // 3 is the lookback quick sets when none is given.
         r.lookback = 3;
         r.imagePath = "/img";
         // The restore folder comes from MakeRunSettings' argument, not from the options.
         r.deepDive.restoreFolder = "/restore";
         r.debug = true;
         // -j replaces the host name taken from kHost.
         r.hostname = "lab-image";
         r.printShim = true;
         r.minmem = 12;
         r.filecycle = 10;
         // Each class pairs the config's identifiers with its descriptions.
         r.hackerEvents = {{1}, {"x"}};
         r.warningEvents = {{2, 3}, {"y", "z"}};
         r.suspiciousEvents = {{4}, {"w"}};
         r.procmem = true;
         r.timeline = "/cases/t.csv";
         r.timelineFormat = log::TimelineFormat::CSV;
       }},
      {"LabModeEventlogAndAutoSoft",
       {"--fsonly", "--sigma", "-e", "7", "-n", "Security", "-n", "System", "--minmem=-1", "--corvane-level", "90"},
       "", "", 400ull << 20,
       [](RunSettings& r) {
         // Naming event logs with -n selects only Eventlog, even in lab mode.
         r.modules = {M::Eventlog};
         r.features = {F::YARA, F::Corvane, F::DumpScan, F::Sigma};
         // Lab mode forces intense and no resource control.
         r.lab = r.intense = r.norescontrol = r.nologscan = true;
         r.soft = true;  // the small host
         // -e sets the lookback.
         r.lookback = 7;
         r.hostname = kHost.fqdn;
         r.minmem = 0;  // no floor
         r.eventlogTargets = {"Security", "System"};
       }},
      {"BadConfigAndNoSoft", {"--nosoft", "--nologscan"}, "[general\n", "", 400ull << 20,
       [](RunSettings& r) {
         // --nologscan removes LogScan from the defaults.
         r.modules = without(kDefaultModules, {M::LogScan});
         r.features = kDefaultFeatures;
         r.nologscan = true;
         r.hostname = kHost.fqdn;
       },
       {"could not open ZORVA config file"}},
  };
}

class FillTable : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTable, EveryField) {
  const FillCase& c = GetParam();
  ScannerOptionsOutcome parsed = ParseScannerOptions(c.args, kHost, PlainUsageHooks());
  // Option parsing must succeed; its stderr text is shown if not.
  ASSERT_TRUE(parsed.ok) << parsed.stderrText;
  Recorder rec;
  ZorvaConfig config = ParseConfigText(c.config, "zorva.cfg", *rec.logger);
  RunSettings want;
  c.expect(want);
  // Needs RunSettings equality; on failure the PrintTo above shows each field.
  EXPECT_EQ(MakeRunSettings(parsed.options, config, c.restoreFolder, c.totalMemory, *rec.logger), want);
  EXPECT_EQ(rec.messages(log::Level::Error), c.errors);
}

INSTANTIATE_TEST_SUITE_P(Settings, FillTable, ::testing::ValuesIn(fillCases()),
                         [](const auto& info) { return info.param.name; });

// The defaults are read from a value-initialised RunSettings, so they come from the struct's own
// initialisers.
TEST(RunSettingsTest, DeepDiveDefaults) {
  // The deep dive of the scan core: 4 MiB windows, levels 40/60/80, restore
  // above 30, string length 2 x 20 + 50, no pause, carving on.
  const deepdive::Settings d = RunSettings{}.deepDive;
  EXPECT_EQ(d.chunkSize, 4194304);
  EXPECT_EQ(d.noticeLevel, 40);
  EXPECT_EQ(d.warningLevel, 60);
  EXPECT_EQ(d.alertLevel, 80);
  EXPECT_EQ(d.restoreLevel, 30);
  EXPECT_EQ(d.stringRange, 20);
  EXPECT_EQ(d.maxStrLen, 2 * d.stringRange + 50);
  EXPECT_EQ(d.throttle, 0);
  EXPECT_FALSE(d.rawMode);
}

TEST(FromOptions, TimelineFormat) {
  // An empty string means the format is valid, and case does not matter.
  EXPECT_EQ(TimelineFormatError("bodyfile"), "");
  EXPECT_EQ(TimelineFormatError("JSONL"), "");
  // The error ends in a newline and lists the valid names in lower case.
  EXPECT_EQ(TimelineFormatError("xml"),
            "--timeline-format: invalid time line format \"xml\" (valid: bodyfile, csv, jsonl)\n");
}

TEST(FromOptions, SyslogSettings) {
  ScannerOptions o;
  o.overwrite_hostname = "lab-image";
  o.rfc = true;
  o.rfc5424 = true;
  // The host name comes from overwrite_hostname; rfc3164 stays false as it was not set.
  SyslogSettings s = SyslogSettingsFrom(o);
  EXPECT_TRUE(s.rfc);
  EXPECT_FALSE(s.rfc3164);
  EXPECT_TRUE(s.rfc5424);
  EXPECT_EQ(s.hostname, "lab-image");
}

TEST(OutputNames, NumberedNames) {
  // Number 1 leaves the name unchanged.
  EXPECT_EQ(NumberedName("web01_zorva_2026-12-15.log", 1), "web01_zorva_2026-12-15.log");
  // Other numbers go before the last extension as "-n".
  EXPECT_EQ(NumberedName("web01_zorva_2026-12-15.log", 2), "web01_zorva_2026-12-15-2.log");
  EXPECT_EQ(NumberedName("/var/tmp/scan.csv", 12), "/var/tmp/scan-12.csv");
  // Only the final path component can have an extension, and a leading dot does not start one.
  EXPECT_EQ(NumberedName("dir.d/scan", 3), "dir.d/scan-3");
  EXPECT_EQ(NumberedName(".hidden", 2), ".hidden-2");
}

TEST(OutputNames, DefaultNamesAreNeverTakenAndStayAPair) {
  // Uses a fixed subdirectory of the gtest temp directory, cleared first so earlier runs do not
  // change the numbering.
  const fs::path dir = fs::path(::testing::TempDir()) / "zorva-output-names";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string log = (dir / "h_zorva_d.log").string(), csv = (dir / "h_zorva_d.csv").string();
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  // The log request is always written with logGiven saying whether its path was given; the CSV is
  // never given and csvWritten says whether it is written.
  auto choose = [&](bool logGiven, bool csvWritten) {
    return ChooseOutputNames(OutputRequest{log, logGiven, true}, OutputRequest{csv, false, csvWritten});
  };
  OutputNames n = choose(false, true);
  EXPECT_EQ(n.log, log);
  EXPECT_EQ(n.csv, csv);
  // A taken CSV moves both names on, so the log and the CSV keep one number.
  touch(dir / "h_zorva_d.csv");  // only the CSV of an earlier run: both move on
  n = choose(false, true);
  EXPECT_EQ(n.log, (dir / "h_zorva_d-2.log").string());
  EXPECT_EQ(n.csv, (dir / "h_zorva_d-2.csv").string());
  // A .log.raw file also counts as taken, so the pair moves to -3.
  touch(dir / "h_zorva_d-2.log.raw");  // the plaintext of a sealed run
  n = choose(false, true);
  EXPECT_EQ(n.log, (dir / "h_zorva_d-3.log").string());
  // A given log path keeps its meaning; an unwritten CSV takes no name.
  n = choose(true, true);
  EXPECT_EQ(n.log, log);
  EXPECT_EQ(n.csv, (dir / "h_zorva_d-2.csv").string());
  // An unwritten CSV no longer ties the pair, so the log takes its plain name, which is still
  // free.
  n = choose(false, false);
  EXPECT_EQ(n.log, log);
  fs::remove_all(dir);
}

// An error arises only when no value names a module; each bad name then gets its own line,
// followed by the list of valid modules.
TEST(ModuleList, ErrorOnlyWhenNoValueNamesAModule) {
  EXPECT_EQ(ModuleListError({}), "");
  EXPECT_EQ(ModuleListError({"foo", "filescan"}), "");
  const std::string e = ModuleListError({"FileScna", "bar"});
  EXPECT_NE(e.find("could not convert 'FileScna' to a valid module: not found\n"), std::string::npos) << e;
  EXPECT_NE(e.find("could not convert 'bar' to a valid module: not found\n"), std::string::npos) << e;
  EXPECT_NE(e.find("valid modules are: FileScan, ProcessScan,"), std::string::npos) << e;
}

}  // namespace
}  // namespace zorva::scanner
