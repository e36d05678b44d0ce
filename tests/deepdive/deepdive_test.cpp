/*
 * Tests DeepDive, which reads a target in overlapping windows, scans each window with every rule
 * set, and scores matches from their meta fields. Each window's total either becomes one "YARA
 * Score Rule Match" event at a level set by that total or stays quiet. A rule repeated in the next
 * window is suppressed, and executables starting with "MZ" are carved and restored into files.
 * Fake rule sets match literal markers and can record each scan call, and PositionImage lets a
 * call's first bytes reveal its offset.
 */
#include "deepdive/deepdive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pe_builder.h"
#include "test_util.h"

namespace zorva::deepdive {
namespace {

using testing::EventsWith;
using testing::FakeRule;
using testing::FakeRuleSet;
using testing::Field;
using testing::Place;
using testing::ScanCall;
using testing::Score;
using testing::TempDir;
using testing::WriteFile;

constexpr size_t MiB = 1048576;

// An image whose every 16-byte block holds its own index as 16 hex digits,
// so a scanned buffer tells where in the image it starts (and never has an "MZ").
std::vector<uint8_t> PositionImage(size_t size) {
  // Block b holds b as 16 hex digits, most significant first. For example, block 0x20000 (offset 2
  // MiB) reads "0000000000020000".
  std::vector<uint8_t> img(size);
  static const char* hex = "0123456789abcdef";
  for (size_t block = 0; block * 16 < size; ++block)
    for (size_t k = 0; k < 16 && block * 16 + k < size; ++k)
      img[block * 16 + k] = static_cast<uint8_t>(hex[(block >> (4 * (15 - k))) & 0xf]);
  return img;
}
// Parses the hex digits and multiplies by 16 to get the byte offset back; e.g. "0000000000020000"
// gives 0x20000 * 16 = 2097152. The head must start on a 16-byte block boundary.
size_t PositionOf(const std::string& head) { return std::stoull(head, nullptr, 16) * 16; }

class DeepDiveTest : public ::testing::Test {
 protected:
  DeepDive Make(Settings s, std::vector<RuleSetScan> rules) {
    // Debug is forced on so that Debug events such as "read N bytes" reach events. The default
    // hostname "host01" becomes the prefix of restored file names.
    s.debug = true;
    if (s.hostname.empty()) s.hostname = "host01";
    DeepDive dd(std::move(s), [this](log::Event ev) { events.push_back(std::move(ev)); }, std::move(rules),
                [this] { ++cyclic; });
    dd.SetProgressOutput([this](const std::string& line) { progress += line; });
    return dd;
  }
  std::vector<const log::Event*> Matches() const { return EventsWith(events, "YARA Score Rule Match"); }

  TempDir dir;
  std::vector<log::Event> events;
  std::vector<ScanCall> calls;
  std::string progress;
  int cyclic = 0;
};

struct LayoutCase {
  const char* label;
  size_t imageSize;
  // Each pair is a start offset and a size, as recovered from a recorded call.
  std::vector<std::pair<size_t, size_t>> windows;  // start and size of each check
};

class WindowLayout : public DeepDiveTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WindowLayout, ChecksTheOverlappingWindows) {
  const auto& c = GetParam();
  const std::string path = dir.file("image.raw");
  WriteFile(path, PositionImage(c.imageSize));
  DeepDive dd = Make(Settings{}, {FakeRuleSet({}, &calls)});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  std::vector<std::pair<size_t, size_t>> seen;
  for (const auto& call : calls) seen.emplace_back(PositionOf(call.head), call.size);
  EXPECT_EQ(seen, c.windows);
  // bytesRead equals the image size, so bytes shared by overlapping windows are counted once.
  EXPECT_EQ(dd.stats().bytesRead, c.imageSize);
  EXPECT_EQ(dd.stats().windows, c.windows.size());
}

// The default windows are 4 MiB and start every 2 MiB, so neighbours overlap by half. A window
// that reaches the end is the last one: 4 MiB needs a single window, and 9 MiB ends with the
// window at 6 MiB holding the final 3 MiB.
INSTANTIATE_TEST_SUITE_P(
    Images, WindowLayout,
    ::testing::Values(LayoutCase{"Empty", 0, {}},
                      LayoutCase{"ThreeMiB", 3 * MiB, {{0, 3 * MiB}}},
                      LayoutCase{"FourMiB", 4 * MiB, {{0, 4 * MiB}}},
                      LayoutCase{"FiveMiB", 5 * MiB, {{0, 4 * MiB}, {2 * MiB, 3 * MiB}}},
                      LayoutCase{"NineMiB", 9 * MiB, {{0, 4 * MiB}, {2 * MiB, 4 * MiB}, {4 * MiB, 4 * MiB},
                                                      {6 * MiB, 3 * MiB}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DeepDiveTest, EmptyImageEndsWithoutCheck) {
  const std::string path = dir.file("empty.raw");
  // An empty image produces no scan call and no housekeeping call, but still emits the start
  // event.
  WriteFile(path, {});
  DeepDive dd = Make(Settings{}, {FakeRuleSet({}, &calls)});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  EXPECT_TRUE(calls.empty());
  auto start = EventsWith(events, "scanning target (default mode)");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(Field<std::string>(*start[0], "target"), path);
  EXPECT_EQ(Field<std::string>(*start[0], "type"), "file");
  // 20 characters is the length of a UTC timestamp of the form YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(Field<std::string>(*start[0], "target_timestamp").size(), 20u);
  EXPECT_EQ(cyclic, 0);
}

TEST_F(DeepDiveTest, ReadDebugEventsAndOffsets) {
  const std::string path = dir.file("image.raw");
  WriteFile(path, PositionImage(5 * MiB));
  DeepDive dd = Make(Settings{}, {FakeRuleSet({})});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  // Two reads of 4194304 and 1048576 bytes add up to the 5 MiB image, so the window at 2 MiB
  // reuses the overlap instead of reading it again.
  EXPECT_EQ(EventsWith(events, "read 4194304 bytes").size(), 1u);
  EXPECT_EQ(EventsWith(events, "read 1048576 bytes").size(), 1u);
  EXPECT_EQ(EventsWith(events, "new bytes read: 5242880").size(), 1u);
}

TEST_F(DeepDiveTest, TargetErrors) {
  DeepDive dd = Make(Settings{}, {});
  // A directory opens, but reading it fails, and the system's "Is a directory" text reaches the
  // status.
  auto dirScan = dd.Scan(dir.path(), "file");  // a directory opens but cannot be read
  EXPECT_FALSE(dirScan.ok());
  EXPECT_NE(dirScan.message().find("Is a directory"), std::string::npos) << dirScan.message();
  EXPECT_FALSE(dd.Scan(dir.file("missing.raw"), "file").ok());
  // "stdin" is a known but unimplemented type; any other type is rejected with its name quoted.
  EXPECT_EQ(dd.Scan(dir.path(), "stdin").message(), "not implemented");
  EXPECT_EQ(dd.Scan(dir.path(), "pipe").message(), "unknown target type 'pipe'");
}


// ---- scoring of one check ----

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST_F(DeepDiveTest, FourHighScoresKeepOnlyTheFirstThree) {
  const std::string data = "..R70..R60..R55..R90..";
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Rule70", "R70", {Score(70)}},
                                               {"Rule60", "R60", {Score(60)}},
                                               {"Rule55", "R55", {Score(55)}},
                                               {"Rule90", "R90", {Score(90)}}})});
  // check takes the window bytes, the window index and the offset to report. Only the first three
  // high-score matches count: 70 + 60 + 55 = 185, while R90 is dropped with a warning event. The
  // reported name is the first match's.
  WindowResult r = dd.check(Bytes(data), 0, 4194304);
  EXPECT_EQ(r.name, "Rule70");
  EXPECT_EQ(r.total, 185);
  EXPECT_FALSE(r.suppressed);
  EXPECT_EQ(EventsWith(events, "Too many High Score YARA Matches. Likely False Positive.").size(), 1u);
  auto m = Matches();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Field<log::Level>(*m[0], "level"), log::Level::Alert);
  EXPECT_EQ(Field<log::Module>(*m[0], "module"), log::Module::DeepDive);
  EXPECT_EQ(Field<std::string>(*m[0], "name"), "Rule70");
  EXPECT_EQ(Field<int64_t>(*m[0], "score"), 185);
  EXPECT_EQ(Field<int64_t>(*m[0], "offset"), 4194304);
}

TEST_F(DeepDiveTest, FalsePositiveRuleIsSubtracted) {
  const std::string data = "xx EVIL yy BENIGN zz";
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Evil", "EVIL", {Score(90), {"description", std::string("bad")}}},
                                               {"Benign", "BENIGN", {Score(45), {"falsepositive", true}}}})});
  WindowResult r = dd.check(Bytes(data), 0, 0);
  // A rule with falsepositive set subtracts its score: 90 - 45 = 45, a Notice. The name comes from
  // the rule that added to the total, and the description meta is copied into the event.
  EXPECT_EQ(r.total, 45);
  EXPECT_EQ(r.name, "Evil");
  auto m = Matches();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Field<log::Level>(*m[0], "level"), log::Level::Notice);
  EXPECT_EQ(Field<std::string>(*m[0], "description"), "bad");
}

TEST_F(DeepDiveTest, ScoreSumWrapsAt32Bits) {
  // Extreme score metas: the window's sum wraps like every score sum, without
  // undefined behaviour, whatever order the rules match in.
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Huge", "HUGE", {Score(2147483600)}},
                                               {"More", "MORE", {Score(100)}},
                                               {"Fp", "FP", {Score(2147483647), {"falsepositive", true}}}})});
  // 2147483600 + 100 wraps to -2147483596: below the notice level, quiet.
  WindowResult r = dd.check(Bytes("HUGE MORE"), 0, 0);
  // The wrapped sum is negative, so it is reported as a total of 0 with no event.
  EXPECT_EQ(r.total, 0);
  EXPECT_TRUE(Matches().empty());
  // 2147483600 - 2147483647 + 100 = 53: a Notice.
  r = dd.check(Bytes("HUGE FP MORE"), 2, 0);
  EXPECT_EQ(r.total, 53);
  ASSERT_EQ(Matches().size(), 1u);
  EXPECT_EQ(Field<int64_t>(*Matches()[0], "score"), 53);
}

struct LevelCase {
  int64_t score;
  std::optional<log::Level> level;  // none: quiet
  int64_t total = 0;                // 0: the score itself
};

class ScoreLevels : public DeepDiveTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ScoreLevels, LevelOfTheTotal) {
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Rule", "HIT", {Score(GetParam().score)}}})});
  WindowResult r = dd.check(Bytes("a HIT b"), 0, 0);
  auto m = Matches();
  // A quiet window reports a total of 0 and an empty name.
  if (!GetParam().level) {
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.name, "");
    return;
  }
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Field<log::Level>(*m[0], "level"), *GetParam().level);
  EXPECT_EQ(r.total, GetParam().total != 0 ? GetParam().total : GetParam().score);
}

// The bands: below 40 is quiet, 40-59 is Notice, 60-79 is Warning, and 80 and up is Alert. A score
// of 2^40 is clamped to the 32-bit maximum 2147483647 in the total.
INSTANTIATE_TEST_SUITE_P(Bands, ScoreLevels,
                         ::testing::Values(LevelCase{20, std::nullopt}, LevelCase{29, std::nullopt},
                                           LevelCase{39, std::nullopt}, LevelCase{40, log::Level::Notice},
                                           LevelCase{59, log::Level::Notice}, LevelCase{60, log::Level::Warning},
                                           LevelCase{79, log::Level::Warning}, LevelCase{80, log::Level::Alert},
                                           LevelCase{int64_t{1} << 40, log::Level::Alert, 2147483647}),
                         [](const auto& info) { return "Score" + std::to_string(info.param.score); });

TEST_F(DeepDiveTest, LowAndMissingScoresAreDropped) {
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Low", "LOW", {Score(20)}},
                                               {"NoScore", "NOS", {}},
                                               {"TextScore", "TXT", {{"score", std::string("80")}}}})});
  // A score of 20, a missing score, and a score given as a string each raise the low-score
  // kill-switch event, three in all, and none adds to the total.
  WindowResult r = dd.check(Bytes("LOW NOS TXT"), 0, 0);
  EXPECT_EQ(r.total, 0);
  EXPECT_TRUE(Matches().empty());
  EXPECT_EQ(EventsWith(events, "kill switch for low score rules").size(), 3u);
  auto err = EventsWith(events, "yara meta field 'score' has unknown type 'string'");
  ASSERT_EQ(err.size(), 1u);
  // A score meta of the wrong type is also logged at Error level.
  EXPECT_EQ(Field<log::Level>(*err[0], "level"), log::Level::Error);
}

TEST_F(DeepDiveTest, NoDeepDiveMeta) {
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Skipped", "AAA", {Score(80), {"nodeepdive", int64_t{1}}}},
                                               {"Zero", "BBB", {Score(50), {"nodeepdive", int64_t{0}}}},
                                               {"Typed", "CCC", {Score(40), {"nodeepdive", std::string("1")}}}})});
  // nodeepdive as the integer 1 skips its rule with a debug event. The integer 0 keeps its rule,
  // and a string value is logged as an unknown type while its rule still counts: 50 + 40 = 90.
  WindowResult r = dd.check(Bytes("AAA BBB CCC"), 0, 0);
  EXPECT_EQ(r.total, 90);
  // The name is the first rule that counted; the skipped rule doesn't supply it.
  EXPECT_EQ(r.name, "Zero");
  EXPECT_EQ(EventsWith(events, "skipping yara rule 'Skipped' because of nodeepdive=1").size(), 1u);
  EXPECT_EQ(EventsWith(events, "yara meta field 'nodeepdive' has unknown type 'string'").size(), 1u);
}

TEST_F(DeepDiveTest, DoubleRuleInTheNextWindowIsSuppressed) {
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Repeat", "REP", {Score(60)}}, {"Other", "OTH", {Score(70)}}})});
  // The window index, not the offset, decides what counts as the next window.
  WindowResult w3 = dd.check(Bytes("REP"), 3, 100);
  EXPECT_EQ(w3.total, 60);
  WindowResult w4 = dd.check(Bytes("REP OTH"), 4, 200);
  // Repeat leads window 4 right after leading window 3, so the window is suppressed: the total is
  // 0 and no event is sent, though the name is still returned.
  EXPECT_TRUE(w4.suppressed);
  EXPECT_EQ(w4.total, 0);
  EXPECT_EQ(w4.name, "Repeat");
  EXPECT_EQ(Matches().size(), 1u);
  EXPECT_EQ(EventsWith(events, "double rule 'Repeat' (4)").size(), 1u);
  // Suppression did not move the marker: window 5 is not "the next" of window 3.
  WindowResult w5 = dd.check(Bytes("REP"), 5, 300);
  EXPECT_FALSE(w5.suppressed);
  EXPECT_EQ(w5.total, 60);
}

TEST_F(DeepDiveTest, LaterRuleInTheSameWindowLiftsTheSuppression) {
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Repeat", "REP", {Score(60)}}, {"Later", "LAT", {Score(45)}}})});
  // Here Later also matches in window 3 after Repeat, and then Repeat alone in window 4 is
  // reported again, giving two events.
  dd.check(Bytes("REP LAT"), 3, 100);
  WindowResult w4 = dd.check(Bytes("REP"), 4, 200);
  EXPECT_FALSE(w4.suppressed);
  EXPECT_EQ(w4.total, 60);
  EXPECT_EQ(Matches().size(), 2u);
}

TEST_F(DeepDiveTest, SuppressionAcrossWindowsThreeAndFourInAScan) {
  // 64-byte windows: window i covers [32i, 32i+64) and reports offset 32i+64.
  std::vector<uint8_t> img(256, 0);
  // At bytes 130..135, inside window 3 [96,160) and window 4 [128,192).
  Place(img, 130, "REPEAT");  // windows 3 and 4
  // At bytes 170..174, inside window 4 [128,192) and window 5 [160,224).
  Place(img, 170, "OTHER");   // windows 4 and 5
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  Settings s;
  s.chunkSize = 64;
  s.restoreFolder = dir.file("restore");
  std::filesystem::create_directory(s.restoreFolder);
  DeepDive dd = Make(s, {FakeRuleSet({{"Repeat", "REPEAT", {Score(60)}}, {"Other", "OTHER", {Score(70)}}})});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  std::vector<std::pair<std::string, int64_t>> reported;
  for (const auto* ev : Matches()) reported.emplace_back(Field<std::string>(*ev, "name"), Field<int64_t>(*ev, "offset"));
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, int64_t>>{{"Repeat", 160}, {"Other", 224}}));
  // Restored files are named host_rule_score_total_offset, with the offset in hex. Window 3
  // restores at 160 = 0xa0, window 4 (0xc0) is suppressed and restores nothing, and window 5
  // restores at 224 = 0xe0.
  EXPECT_TRUE(std::filesystem::exists(s.restoreFolder + "/host01_Repeat_score_60_a0.raw"));
  EXPECT_FALSE(std::filesystem::exists(s.restoreFolder + "/host01_Repeat_score_0_c0.raw"));
  EXPECT_FALSE(std::filesystem::exists(s.restoreFolder + "/host01_Other_score_70_c0.raw"));
  EXPECT_TRUE(std::filesystem::exists(s.restoreFolder + "/host01_Other_score_70_e0.raw"));
}

TEST_F(DeepDiveTest, FailingRuleSetIsSkipped) {
  RuleSetScan failing = [](std::span<const uint8_t>) -> Result<std::vector<Match>> {
    return Status::Error("scan timeout");
  };
  // The failing set comes first, yet the next set is still scored, and the failure becomes a debug
  // event carrying the error.
  DeepDive dd = Make(Settings{}, {failing, FakeRuleSet({{"Rule", "HIT", {Score(60)}}})});
  WindowResult r = dd.check(Bytes("HIT"), 0, 0);
  EXPECT_EQ(r.total, 60);
  auto dbg = EventsWith(events, "could not check chunk");
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(Field<log::ErrorValue>(*dbg[0], "error").message, "scan timeout");
}

// ---- string matches ----

TEST_F(DeepDiveTest, StringMatchesWithSurroundings) {
  Settings s;
  s.stringRange = 4;
  s.maxStrLen = 12;
  DeepDive dd = Make(s, {});
  // The explicit length of 22 keeps the control bytes \x01 and \n in the data.
  const std::string data = std::string("abcd\x01" "efEVILgh\nijklmnop", 22);
  // EVIL sits at byte 7. Four bytes each side give "d\x01efEVILgh\ni", and dropping the control
  // bytes yields "defEVILghi". The duplicate "$b" is not listed again. Text over 12 bytes is cut
  // and marked with no surroundings, and text not found gets empty surroundings.
  std::vector<StringMatch> sm{{"$a", 7, "EVIL"}, {"$b", 7, "EVIL"}, {"$c", 0, "abc"},
                              {"$d", 0, "LONGER THAN TWELVE"}, {"$e", 0, "missing"}};
  EXPECT_EQ(dd.getStringMatches(sm, Bytes(data)),
            "str0: EVIL in: defEVILghi str1: abc in: abcdef str2: LONGER THAN  (truncated) str3: missing in: ");
}

TEST_F(DeepDiveTest, AtMostFiveStringMatches) {
  DeepDive dd = Make(Settings{}, {});
  std::vector<StringMatch> sm;
  for (char c = 'a'; c <= 'g'; ++c) sm.push_back({"$", 0, std::string(1, c)});
  // Seven matches are given; only str0..str4 appear, and the note closes the output.
  std::string out = dd.getStringMatches(sm, Bytes("abcdefg"));
  EXPECT_NE(out.find("str4: e in: abcdefg (only first 5 matches shown)"), std::string::npos) << out;
  EXPECT_EQ(out.find("str5"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 29), " (only first 5 matches shown)");
}

TEST_F(DeepDiveTest, SurroundingsStopAtTheEdges) {
  Settings s;
  s.stringRange = 3;
  DeepDive dd = Make(s, {});
  // Up to three bytes are taken on each side of the first occurrence, clipped at the data's edges.
  // A needle longer than the data, or empty data, gives "".
  EXPECT_EQ(dd.getSurroundings(Bytes("XYabcdef"), "XY"), "XYabc");
  EXPECT_EQ(dd.getSurroundings(Bytes("abcdefXY"), "XY"), "defXY");
  EXPECT_EQ(dd.getSurroundings(Bytes("abXYab"), "XY"), "abXYab");
  EXPECT_EQ(dd.getSurroundings(Bytes("ab"), "abc"), "");
  EXPECT_EQ(dd.getSurroundings(Bytes(""), "a"), "");
}

TEST_F(DeepDiveTest, StringsShownOnlyAboveTheNoticeLevel) {
  DeepDive dd = Make(Settings{}, {FakeRuleSet({{"Rule", "HIT", {Score(40)}}})});
  dd.check(Bytes("a HIT b"), 0, 0);
  auto m = Matches();
  ASSERT_EQ(m.size(), 1u);
  // At a score of exactly 40, the matching strings are left empty; they appear only above 40.
  EXPECT_EQ(Field<std::string>(*m[0], "matching_strings"), "");
  events.clear();
  DeepDive dd2 = Make(Settings{}, {FakeRuleSet({{"Rule", "HIT", {Score(41)}}})});
  dd2.check(Bytes("a HIT b"), 0, 0);
  EXPECT_EQ(Field<std::string>(*Matches()[0], "matching_strings"), "str0: HIT in: a HIT b");
}

// ---- carving ----

std::vector<uint8_t> PEWithMarker(uint16_t characteristics, const std::string& marker,
                                  std::vector<testing::PESection> sections = {{".text", 0x200}}) {
  // 0x0002 marks an executable image and 0x2000 a DLL, which decides whether the restored file
  // ends in .exe or .dll.
  testing::PESpec spec;
  spec.characteristics = characteristics;
  spec.sections = std::move(sections);
  auto pe = testing::BuildPE(spec);
  Place(pe, 0x10, marker);  // inside the DOS header, within the checked range
  return pe;
}

TEST_F(DeepDiveTest, CarvesAndRestoresExecutables) {
  std::vector<uint8_t> img(0x10000, 0);
  // A bare "MZ" with no valid PE behind it is not carved.
  Place(img, 0x100, "MZ");  // no PE behind it
  Place(img, 0x1000, PEWithMarker(0x0002, "EVILEXE"));
  Place(img, 0x3000, PEWithMarker(0x2002, "EVILDLL"));
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  Settings s;
  s.chunkSize = 0x10000;
  s.restoreFolder = dir.path();
  DeepDive dd = Make(s, {FakeRuleSet({{"Exe", "EVILEXE", {Score(70)}}, {"Dll", "EVILDLL", {Score(75)}}}, &calls)});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  EXPECT_EQ(dd.stats().carved, 2u);
  // Each carved check covers the summed raw section sizes from its "MZ".
  ASSERT_EQ(calls.size(), 3u);
  // The carved checks scan inside the window's own buffer, starting at each "MZ", and they run
  // before the check of the whole window.
  EXPECT_EQ(calls[0].data - calls[2].data, 0x1000);
  EXPECT_EQ(calls[0].size, 0x200u);
  EXPECT_EQ(calls[1].data - calls[2].data, 0x3000);
  EXPECT_EQ(calls[2].size, 0x10000u);

  const std::string exe = dir.file("host01_Exe_score_70_1000.exe");
  const std::string dll = dir.file("host01_Dll_score_75_3000.dll");
  // The window's file carries the sum 70 + 75 = 145 and the window end 0x10000 as its offset.
  const std::string raw = dir.file("host01_Dll_score_145_10000.raw");
  ASSERT_TRUE(std::filesystem::exists(exe));
  ASSERT_TRUE(std::filesystem::exists(dll));
  ASSERT_TRUE(std::filesystem::exists(raw));
  // A carved file runs from its "MZ" to the end of the window.
  EXPECT_EQ(std::filesystem::file_size(exe), 0x10000u - 0x1000u);
  EXPECT_EQ(std::filesystem::file_size(dll), 0x10000u - 0x3000u);
  EXPECT_EQ(std::filesystem::file_size(raw), 0x10000u);
  EXPECT_EQ(EventsWith(events, "File with signature matches has been restored").size(), 2u);
  EXPECT_EQ(EventsWith(events, "Chunk with signature matches has been restored").size(), 1u);
  EXPECT_EQ(Matches().size(), 3u);
}

TEST_F(DeepDiveTest, OversizedExecutableRestoresTheWindow) {
  std::vector<uint8_t> img(0x10000, 0);
  // The two section sizes sum to 2^32, which would be 0 in 32-bit arithmetic; it must still count
  // as oversized.
  auto pe = PEWithMarker(0x0002, "HUGEPE", {{".a", 0x80000000u}, {".b", 0x80000000u}});
  Place(img, 0x2000, pe);
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  Settings s;
  s.chunkSize = 0x10000;
  s.restoreFolder = dir.path();
  DeepDive dd = Make(s, {FakeRuleSet({{"Huge", "HUGEPE", {Score(70)}}}, &calls)});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size, 0x10000u);  // the whole window instead of the carved file
  EXPECT_EQ(EventsWith(events, "PE file would be bigger than 10MB. Writing it as RAW 3MB chunk.").size(), 1u);
  // Both the oversized PE and the window itself are restored as raw chunks, giving two events.
  EXPECT_EQ(EventsWith(events, "Chunk with signature matches has been restored").size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir.file("host01_Huge_score_70_10000.raw")));
}

TEST_F(DeepDiveTest, RawModeCarvesNothing) {
  std::vector<uint8_t> img(0x10000, 0);
  Place(img, 0x1000, PEWithMarker(0x0002, "EVILEXE"));
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  Settings s;
  s.chunkSize = 0x10000;
  // rawMode turns carving off: only the window is scanned, and the start event names raw mode.
  s.rawMode = true;
  DeepDive dd = Make(s, {FakeRuleSet({{"Exe", "EVILEXE", {Score(70)}}}, &calls)});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  EXPECT_EQ(dd.stats().carved, 0u);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(EventsWith(events, "scanning target (raw mode)").size(), 1u);
}

TEST_F(DeepDiveTest, TruncatedExecutableAtTheWindowEndIsIgnored) {
  std::vector<uint8_t> img(0x1000, 0);
  auto pe = PEWithMarker(0x0002, "EVILEXE");
  // Only the first 0x100 bytes of the PE fit before the window ends, so nothing is carved.
  Place(img, 0x1000 - 0x100, std::vector<uint8_t>(pe.begin(), pe.begin() + 0x100));
  const std::string path = dir.file("image.raw");
  WriteFile(path, img);
  Settings s;
  s.chunkSize = 0x1000;
  DeepDive dd = Make(s, {FakeRuleSet({}, &calls)});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  EXPECT_EQ(dd.stats().carved, 0u);
}

// ---- progress and housekeeping ----

TEST_F(DeepDiveTest, ProgressEveryTenWindows) {
  const std::string path = dir.file("image.raw");
  // With 64-byte windows starting every 32 bytes, the windows start at 0, 32, ..., 320, and the
  // window at 320 reaches the end at 384.
  WriteFile(path, std::vector<uint8_t>(384, 0));  // 64-byte windows: indices 0..10
  Settings s;
  s.chunkSize = 64;
  DeepDive dd = Make(s, {FakeRuleSet({}, &calls)});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  EXPECT_EQ(calls.size(), 11u);
  // One progress line, at window 10. Its window ends at 384 bytes, which is 0 whole MB.
  EXPECT_EQ(progress, "Progress: 0 MB\n");
  EXPECT_EQ(cyclic, 2);  // after the first read and at window 10
}

TEST_F(DeepDiveTest, ProgressCountsMegabytes) {
  const std::string path = dir.file("image.raw");
  WriteFile(path, PositionImage(3 * MiB));
  Settings s;
  s.chunkSize = 256 * 1024;  // window 10 ends at 1.5 MiB, window 20 at 2.75 MiB
  DeepDive dd = Make(s, {FakeRuleSet({})});
  ASSERT_TRUE(dd.Scan(path, "file").ok());
  // The MB figure rounds the window end down: 1.5 MiB shows as 1 and 2.75 MiB as 2.
  EXPECT_EQ(progress, "Progress: 1 MB\nProgress: 2 MB\n");
  // Housekeeping runs after the first read and at windows 10 and 20.
  EXPECT_EQ(cyclic, 3);
}

// ---- the scan core's entry points ----

TEST_F(DeepDiveTest, ScanDeepDiveReportsFailures) {
  Settings core;
  std::vector<log::Event> got;
  EventSink sink = [&got](log::Event ev) { got.push_back(std::move(ev)); };
  const std::string missing = dir.file("missing.dmp");
  // A missing file yields a single Error event from the DeepDive module, carrying the system's
  // error text.
  ScanDeepDive(missing, core, sink, {}, [] {});
  auto err = EventsWith(got, "could not deep dive scan on file '" + missing + "'");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(Field<log::Level>(*err[0], "level"), log::Level::Error);
  EXPECT_EQ(Field<log::Module>(*err[0], "module"), log::Module::DeepDive);
  EXPECT_NE(Field<log::ErrorValue>(*err[0], "error").message.find("No such file"), std::string::npos);

  got.clear();
  // An empty path does nothing and sends no event.
  RunDeepDive("", core, sink, {}, [] {});
  EXPECT_TRUE(got.empty());
}

TEST_F(DeepDiveTest, ScanDeepDiveUsesTheCoreSettings) {
  std::vector<uint8_t> img(1024, 0);
  Place(img, 100, "MARKER");
  const std::string path = dir.file("memory.dmp");
  WriteFile(path, img);
  Settings core;
  core.hostname = "h1";
  core.restoreFolder = dir.path();
  std::vector<log::Event> got;
  int housekeeping = 0;
  RunDeepDive(path, core, [&got](log::Event ev) { got.push_back(std::move(ev)); },
              {FakeRuleSet({{"Rule", "MARKER", {Score(60)}}})}, [&housekeeping] { ++housekeeping; });
  // The hostname and restore folder come from the core settings. The 1024-byte image is one
  // window, and its end 1024 = 0x400 names the file.
  EXPECT_TRUE(std::filesystem::exists(dir.file("h1_Rule_score_60_400.raw")));
  EXPECT_EQ(housekeeping, 1);
  auto m = EventsWith(got, "YARA Score Rule Match");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Field<std::string>(*m[0], "type"), "file");
  // Debug events stay out without --debug.
  for (const auto& ev : got) EXPECT_NE(Field<log::Level>(ev, "level"), log::Level::Debug);
}

// ---- with libyara and the run's logger ----

TEST_F(DeepDiveTest, RealRulesThroughTheLogger) {
  // The condition also requires every external to be empty or zero, so the scan must define them
  // that way for the rule to match.
  yara::Library lib;
  ASSERT_TRUE(lib.status().ok()) << lib.status().message();
  auto rules = yara::Rules::Compile(R"(
rule Deep_Evil {
  meta:
    score = 70
    description = "evil marker"
  strings:
    $a = "EVILMARKER"
  condition:
    $a and filename == "" and filepath == "" and extension == "" and filetype == "" and filemode == 0
}
rule Deep_Skipped {
  meta:
    score = 90
    nodeepdive = 1
  strings:
    $a = "EVILMARKER"
  condition:
    $a
}
)",
                                    yara::DefaultExternals());
  ASSERT_TRUE(rules.ok()) << rules.error();
  // A 3 MiB image is a single window, so the match at 2 MiB + 5 is reported at the window end
  // 0x300000.
  std::vector<uint8_t> img(3 * MiB, 0);
  Place(img, 2 * MiB + 5, "xxEVILMARKERyy");
  const std::string path = dir.file("memory.dmp");
  WriteFile(path, img);

  const std::string logPath = dir.file("scan.log");
  log::LoggerOptions opts;
  opts.logFile = logPath;
  opts.noCsv = true;
  opts.hostname = "web01";
  opts.cmdlog = true;
  int housekeeping = 0;
  {
    log::Logger logger(std::move(opts));
    Settings core;
    core.hostname = "web01";
    core.restoreFolder = dir.path();
    RunDeepDive(path, core, logger, {rules.value()}, [&housekeeping] { ++housekeeping; });
    // A score of 70 falls in the Warning band, and only Deep_Evil counts, since Deep_Skipped has
    // nodeepdive set.
    EXPECT_EQ(logger.Warnings(), 1);
    // The logger goes out of scope when the block ends, before the log file is read below.
    logger.Close();
  }
  std::ifstream in(logPath);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("MODULE: DeepDive MESSAGE: YARA Score Rule Match"), std::string::npos) << log;
  EXPECT_NE(log.find("Deep_Evil"), std::string::npos) << log;
  EXPECT_NE(log.find("evil marker"), std::string::npos) << log;
  EXPECT_EQ(log.find("Deep_Skipped"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(dir.file("web01_Deep_Evil_score_70_300000.raw")));
  EXPECT_EQ(housekeeping, 1);
}

TEST_F(DeepDiveTest, RuleSetWithoutExternalsAndDriveTargets) {
  yara::Library lib;
  ASSERT_TRUE(lib.status().ok());
  // These rules are compiled without the externals; YaraRuleSets must still scan them without a
  // "could not check chunk" event.
  auto plain = yara::Rules::Compile("rule Plain { meta: score = 60 strings: $a = \"PLAIN\" condition: $a }");
  ASSERT_TRUE(plain.ok()) << plain.error();
  std::vector<uint8_t> img(4096, 0);
  Place(img, 4000, "PLAIN");
  const std::string path = dir.file("disk.img");
  WriteFile(path, img);
  DeepDive dd = Make(Settings{}, YaraRuleSets({plain.value()}));
  // "drive" is an accepted target type and appears as the event's type.
  ASSERT_TRUE(dd.Scan(path, "drive").ok());
  auto m = Matches();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Field<std::string>(*m[0], "type"), "drive");
  // The zero bytes around the match are dropped from the printable text.
  EXPECT_EQ(Field<std::string>(*m[0], "matching_strings"), "str0: PLAIN in: PLAIN");
  EXPECT_TRUE(EventsWith(events, "could not check chunk").empty());
}

}  // namespace
}  // namespace zorva::deepdive
