/*
 * Tests how a RuleHub reads lists of indicators of compromise. There are four kinds: file-name
 * lines of pattern, score and optional false-positive columns; hash lines filed by digest length;
 * hexadecimal magic headers; and plain keyword lines. Each test builds a fresh hub over an
 * in-memory MemStore, or over a directory through FSAssetStore. It then feeds text straight to
 * processCSVIOC or processPlainIOC, or through readIOCs, which picks the parser from each file's
 * name. The checks cover the hub's tables and the RecordingLog entries, found by their level
 * letter. The combined keyword regex and the master YARA rule are tested as pre-filters that must
 * accept whatever the exact per-IOC check accepts.
 */
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_store.h"

namespace zorva::rulehub {
namespace {

using testing::MemStore;
using testing::RecordingLog;

// Reads a fixture under the test data directory whole, in binary mode, so the "\r\n" endings of
// the CRLF fixture reach the parser unchanged.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(ZORVA_TEST_DATA_DIR) + "/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds one hub per test. Members are built in declaration order, so lib exists before the hub and
// is destroyed after it.
struct Hub {
  yara::Library lib;
  RecordingLog log;
  // This raw pointer stays usable after the unique_ptr below takes ownership, so tests can add or
  // break files in the store while the hub reads from it.
  MemStore* store = new MemStore();
  // Declared after store so that store is already set when the hub is built from it.
  RuleHub hub{std::unique_ptr<AssetStore>(store), log};
  // Points the hub at the test directory lists, which readIOCs and readFileTypeSignatures search.
  Hub() {
    hub.SIG_DIRS = kSigDirs;
    hub.FILE_TYPE_SIGS = kFileTypeSigDirs;
    hub.YARA_SIG_DIRS = kYaraSigDirs;
  }
};

// A text counts as a regex only when it holds an unescaped meta character. "\\\\tmp\\\\evil\\.sh"
// escapes every meta character and stays a string, while ".hidden" has a bare dot and "a$" a bare
// dollar. The empty text is not a regex.
TEST(RulehubIOCs, RegexDetection) {
  struct Case {
    const char* text;
    bool regex;
  };
  const Case cases[] = {
      {"/tmp/evil", false},      {"\\\\tmp\\\\evil\\.sh", false}, {"\\\\tmp\\\\.*\\.sh", true},
      {".hidden", true},         {"a\\.b", false},                {"a$", true},
      {"x\\(y\\)", false},       {"[abc]", true},                  {"", false},
      {"C:\\\\Windows\\\\x", false},
  };
  // The streamed text names the failing case in the gtest message.
  for (const auto& c : cases) EXPECT_EQ(isRegexIOC(c.text), c.regex) << c.text;
}

// Removes the backslash in front of a meta character, the backslash included. "\\n" keeps its
// backslash because n is not a meta character.
TEST(RulehubIOCs, Unescape) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\\\\tmp\\\\evil\\.sh", "\\tmp\\evil.sh"},
      {"a\\+b\\*c\\?d", "a+b*c?d"},
      {"\\(\\)\\|\\[\\]\\{\\}\\^\\$", "()|[]{}^$"},
      {"plain", "plain"},
      {"\\n", "\\n"},  // not a meta character: stays
  };
  for (const auto& c : cases) EXPECT_EQ(regexpUnquoteMeta(c.in), c.out) << c.in;
}

// The unquoting gives what replacing "\\X" by "X" for one meta character after
// another (the backslash first) gives, on every text of up to five
// characters drawn from backslashes, meta characters and a letter.
TEST(RulehubIOCs, UnescapeEqualsOneReplacementPerMetaCharacter) {
  // Applies one left-to-right, non-overlapping replacement pass per meta character, backslash
  // first. For the three characters backslash, backslash, dot, the backslash pass gives backslash,
  // dot, and the dot pass then gives ".".
  auto reference = [](std::string s) {
    for (char c : std::string_view("\\.+*?()|[]{}^$")) {
      const std::string from{'\\', c};
      std::string out;
      size_t pos = 0;
      // After a hit, the search resumes two characters on, past the replaced pair. The replacement
      // character therefore cannot pair with what follows it within the same pass.
      for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + 2) {
        out.append(s, pos, hit - pos).push_back(c);
      }
      // Appends the tail after the last hit; with no hit it is the whole text.
      s = out.append(s, pos, std::string::npos);
    }
    return s;
  };
  // Backslash, two meta characters, a non-meta meta-sign and a letter are enough to form escaped,
  // unescaped and doubled-backslash sequences.
  const std::string alphabet = "\\.($a";
  std::vector<std::string> texts = {""};
  // Each round extends only the texts of exactly `len` characters, so lengths 0 to 5 appear once
  // each.
  for (size_t len = 0; len < 5; ++len) {
    std::vector<std::string> longer;
    for (const auto& t : texts) {
      if (t.size() != len) continue;
      for (char c : alphabet) longer.push_back(t + c);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  // All texts up to five characters over a five-letter alphabet: 5^0 + 5^1 + … + 5^5 = 3906.
  ASSERT_EQ(texts.size(), 1u + 5 + 25 + 125 + 625 + 3125);
  for (const auto& t : texts) EXPECT_EQ(regexpUnquoteMeta(t), reference(t)) << t;
}

// One parsed file-name IOC in a comparable form.
struct Fioc {
  // For a regex IOC, `text` is the compiled pattern; for a string IOC, it is the unescaped string.
  std::string type, text, comment;
  int32_t score;
  // True when the line had a third column that compiled to a false-positive regex.
  bool hasFp;
  // Field-wise equality lets EXPECT_EQ compare whole vectors of parsed IOCs.
  bool operator==(const Fioc&) const = default;
};
// Makes the vectors printable, so a failed comparison shows both sides.
std::ostream& operator<<(std::ostream& os, const Fioc& f) {
  return os << "{" << f.type << " '" << f.text << "' '" << f.comment << "' " << f.score << " " << f.hasFp << "}";
}

// Converts the hub's parsed IOCs into Fiocs in their stored order.
std::vector<Fioc> fiocs(const RuleHub& hub) {
  std::vector<Fioc> out;
  for (const auto& f : hub.FileNameIOCs) {
    // Only regex IOCs carry a FiocRegex, so the pattern is read from it only when the type is
    // "regex".
    out.push_back({f.FiocType, f.FiocType == "regex" ? f.FiocRegex->pattern() : f.FiocString, f.Comment, f.Score,
                   f.FpRegex != nullptr});
  }
  return out;
}

// Table of file-name list texts and the IOCs they must give. It covers escaping, the comment
// carried from "#" lines, score parsing, the false-positive column and skipped lines.
TEST(RulehubIOCs, FileNameColumnFormat) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Fioc> want;
  };
  // A line whose second column is not a number uses that text as its comment and gets score 60.
  // The comment carries on to later lines until the next "#" line: "/usr/y;75" still gets "Strange
  // tool". A comment line keeps the text after "#" up to the next "#", so "# A # b" gives "A ".
  // "+3" reads as 3, and a score too large for int32 becomes the comment, again with score 60.
  const std::vector<Case> cases = {
      {"escaped plain string", "\\\\tmp\\\\evil\\.sh;80\n", {{"string", "/tmp/evil.sh", "", 80, false}}},
      {"regex with escaped backslashes", "\\\\tmp\\\\.*\\.sh;70\n", {{"regex", "/tmp/.*\\.sh", "", 70, false}}},
      {"score not a number becomes the comment",
       "/opt/x.*;Strange tool\n/usr/y;75\n# Next\n/usr/z;50\n",
       {{"regex", "/opt/x.*", "Strange tool", 60, false},
        {"string", "/usr/y", "Strange tool", 75, false},
        {"string", "/usr/z", "Next", 50, false}}},
      {"comment forms", "# A # b\n/a;1\n#B#c\n/b;2\n#C\n/c;+3\n",
       {{"string", "/a", "A ", 1, false}, {"string", "/b", "B", 2, false}, {"string", "/c", "C", 3, false}}},
      {"false positive column", "/tmp/x;90;\\\\tmp\\\\x\\.ok\n", {{"string", "/tmp/x", "", 90, true}}},
      {"short and empty lines skipped", "\n/only-one-column\n\n/two;40\n", {{"string", "/two", "", 40, false}}},
      {"score out of range", "/big;99999999999\n", {{"string", "/big", "99999999999", 60, false}}},
  };
  for (const auto& c : cases) {
    // A fresh hub per case, so neither IOCs nor the running comment carry over from the previous
    // case.
    Hub h;
    // The last argument is false for every file-name case; for hashes, true files the digests into
    // the Good tables instead of the Mal ones.
    h.hub.processCSVIOC(c.text, RuleHub::IOCKind::FileName, false);
    EXPECT_EQ(fiocs(h.hub), c.want) << c.name;
  }
}

// The LF and CRLF fixtures must give equal IOCs and equal derived string and pattern lists. The
// CRLF file also checks that a last line without a line feed is still read.
TEST(RulehubIOCs, CRLFAndNoFinalLineFeedGiveTheSameResult) {
  Hub lf, crlf;
  lf.hub.processCSVIOC(readFixture("iocs/filename-lf.txt"), RuleHub::IOCKind::FileName, false);
  crlf.hub.processCSVIOC(readFixture("iocs/filename-crlf.txt"), RuleHub::IOCKind::FileName, false);
  ASSERT_EQ(fiocs(lf.hub).size(), 4u);
  EXPECT_EQ(fiocs(lf.hub), fiocs(crlf.hub));
  EXPECT_EQ(fiocs(crlf.hub).back().text, "/var/tmp/last");  // the line without line feed counts
  // Besides FileNameIOCs, the string and pattern collections built from them must match too.
  EXPECT_EQ(lf.hub.fileNameIOCStrings, crlf.hub.fileNameIOCStrings);
  EXPECT_EQ(lf.hub.fileNameIOCPatterns, crlf.hub.fileNameIOCPatterns);
}

// A line whose pattern or false-positive column does not compile, or whose pattern is empty, is
// dropped whole and logged at debug level with its columns and the compiler's message. Of the five
// lines, only "/ok" and "/ok2" remain.
TEST(RulehubIOCs, BrokenLinesAreSkippedWithDebug) {
  Hub h;
  h.hub.processCSVIOC("/ok;10\n/bad(;20\n/fp;30;(x\n;40\n/ok2;50\n", RuleHub::IOCKind::FileName, false);
  ASSERT_EQ(h.hub.FileNameIOCs.size(), 2u);
  EXPECT_EQ(h.hub.FileNameIOCs[1].FiocString, "/ok2");
  auto dbg = h.log.Of('D');
  ASSERT_EQ(dbg.size(), 3u) << h.log.Dump();
  EXPECT_EQ(dbg[0], "error parsing line col1: '/bad(' col2: '20': missing ): /bad(");
  // A line with a valid pattern is still dropped when its third column fails to compile, and the
  // message then also shows that column.
  EXPECT_EQ(dbg[1], "error parsing line col1: '/fp' col2: '30' col: '(x': missing ): (x");
  EXPECT_EQ(dbg[2], "error parsing line col1: '' col2: '40': empty pattern");
}

// Built with "windows" as its platform, the hub turns a doubled backslash into a single backslash
// rather than a slash, unlike the default hub in FileNameColumnFormat.
TEST(RulehubIOCs, WindowsKeepsBackslashes) {
  RecordingLog log;
  RuleHub hub(std::make_unique<MemStore>(), log, "windows");
  hub.processCSVIOC("C:\\\\temp\\\\x\\.exe;80\n", RuleHub::IOCKind::FileName, false);
  ASSERT_EQ(hub.FileNameIOCs.size(), 1u);
  EXPECT_EQ(hub.FileNameIOCs[0].FiocString, "C:\\temp\\x.exe");
}

// Digests are filed by length: 32, 40 and 64 characters go to MD5, SHA-1 and SHA-256, and the
// 33-character line is dropped. A third column such as ";extra" does not change the description.
TEST(RulehubIOCs, HashKind) {
  Hub h;
  std::string md5(32, 'A'), sha1(40, 'b'), sha256(64, 'c'), odd(33, 'd');
  h.hub.processCSVIOC(md5 + ";upper md5\n" + sha1 + ";sha1;extra\n" + sha256 + ";sha256\n" + odd + ";ignored\n",
                      RuleHub::IOCKind::Hash, false);
  // The same MD5 passed with the last argument true lands in GoodMD5hashes and leaves the malware
  // count at 3.
  h.hub.processCSVIOC(md5 + ";good\n", RuleHub::IOCKind::Hash, true);
  EXPECT_EQ(h.hub.MalMD5hashes.Find(md5).value_or("<not listed>"), "upper md5");
  EXPECT_EQ(h.hub.MalSHA1hashes.Find(sha1).value_or("<not listed>"), "sha1");
  EXPECT_EQ(h.hub.MalSHA256hashes.Find(sha256).value_or("<not listed>"), "sha256");
  EXPECT_EQ(h.hub.MalMD5hashes.size() + h.hub.MalSHA1hashes.size() + h.hub.MalSHA256hashes.size(), 3u);
  EXPECT_EQ(h.hub.GoodMD5hashes.Find(md5).value_or("<not listed>"), "good");
  // Each call logs running totals, so the two messages show 3/0 after the first call and 3/1 after
  // the second.
  EXPECT_TRUE(h.log.Has('D', "now 3 malware and 0 false positive hashes are initialized"));
  EXPECT_TRUE(h.log.Has('D', "now 3 malware and 1 false positive hashes are initialized"));
}

// The scan looks hashes up by their lower-case digests: a list in upper case
// matches the same files, a later line for the same digest replaces the
// description, and a hash of the right length that is not hexadecimal is
// left out.
TEST(RulehubIOCs, HashListCaseDuplicatesAndNonHex) {
  // The last line is the first MD5 in upper case, so it replaces "old" and the MD5 table keeps one
  // entry. The 32-character line ending in "z" has the right length but is not hexadecimal. The
  // totals come to 2 malware hashes.
  Hub h;
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string upperSha256 = sha256;
  // Upper-cases the SHA-256 so that the lower-case lookup below has to match it.
  for (char& c : upperSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.hub.processCSVIOC(md5 + ";old\n" + upperSha256 + ";upper sha256\n" + std::string(31, 'a') + "z;not hex\n" +
                          "0123456789ABCDEF0123456789ABCDEF;new\n",
                      RuleHub::IOCKind::Hash, false);
  EXPECT_EQ(h.hub.MalMD5hashes.size(), 1u);
  EXPECT_EQ(h.hub.MalMD5hashes.Find(md5).value_or("<not listed>"), "new");
  EXPECT_EQ(h.hub.MalSHA256hashes.Find(sha256).value_or("<not listed>"), "upper sha256");
  EXPECT_FALSE(h.hub.MalMD5hashes.Contains(std::string(31, 'a') + "z"));
  EXPECT_TRUE(h.log.Has('D', "now 2 malware and 0 false positive hashes are initialized"));
}

// A large list fills the tables in one go (room made for the whole file
// first); a second file adds to tables that already hold digests, and a
// digest listed again in either file takes the later description.
TEST(RulehubIOCs, LargeHashListsInTwoFiles) {
  Hub h;
  // Builds a hexadecimal digest of `len` characters. Its first six characters are replaced by `i`
  // in hex, so no two indices give the same digest.
  auto hex = [](size_t i, size_t len) {
    std::string s;
    for (size_t k = 0; k < len; ++k) s.push_back("0123456789abcdef"[(i * 2654435761u + k * 40503u + (i >> (k % 13))) % 16]);
    s.replace(0, 6, fmt::format("{:06x}", i));  // distinct per i
    return s;
  };
  // Indexed by i % 3, so i = 0, 1, 2 give MD5, SHA-1 and SHA-256 lengths, matching `tables` below.
  const size_t kLengths[3] = {32, 40, 64};
  std::string first = "# group one\n", second;
  // Indices 0 to 2999, described as "first " plus i / 100: i = 250 gives "first 2".
  for (size_t i = 0; i < 3000; ++i) first += hex(i, kLengths[i % 3]) + ";first " + std::to_string(i / 100) + "\n";
  // Indices 2900 to 5999 overlap the first file in 2900 to 2999, and even indices are upper-cased.
  // The tables end with 6000 distinct digests, the overlapping hundred described as "second".
  for (size_t i = 2900; i < 6000; ++i) {
    std::string digest = hex(i, kLengths[i % 3]);
    if (i % 2 == 0) for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    second += digest + ";second\n";
  }
  h.hub.processCSVIOC(first, RuleHub::IOCKind::Hash, false);
  h.hub.processCSVIOC(second, RuleHub::IOCKind::Hash, false);
  const DigestTable* tables[3] = {&h.hub.MalMD5hashes, &h.hub.MalSHA1hashes, &h.hub.MalSHA256hashes};
  EXPECT_EQ(tables[0]->size() + tables[1]->size() + tables[2]->size(), 6000u);
  for (size_t i = 0; i < 6000; ++i) {
    // Below 2900 the first file's description stands; from 2900 up, the second file's description
    // does.
    const std::string want = i < 2900 ? "first " + std::to_string(i / 100) : "second";
    EXPECT_EQ(tables[i % 3]->Find(hex(i, kLengths[i % 3])).value_or("<not listed>"), want) << i;
  }
  EXPECT_TRUE(h.log.Has('D', "now 6000 malware and 0 false positive hashes are initialized"));
}

// Each line is hexadecimal bytes, with spaces allowed, followed by a description. The decoded
// bytes are the key, so "4d 5a" and "4D5A" are the same header and the later "PE" replaces "EXE".
// "zz" and the odd-length "4d5" are reported on stdout and skipped.
TEST(RulehubIOCs, MagicKind) {
  Hub h;
  ::testing::internal::CaptureStdout();
  h.hub.processCSVIOC("4d 5a;EXE\n7F454c46;ELF\nzz;bad\n4d5;odd\n4D5A;PE\n", RuleHub::IOCKind::Magic, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The two messages follow each other with no line break between them.
  EXPECT_EQ(out, "Error processing zzError processing 4d5");
  EXPECT_EQ(h.hub.MagicHeaders.size(), 2u);
  EXPECT_EQ(h.hub.MagicHeaders.at("MZ"), "PE");
  EXPECT_EQ(h.hub.MagicHeaders.at("\x7f" "ELF"), "ELF");
  EXPECT_TRUE(h.log.Has('D', "now 2 file type signatures have been initialized"));
}

// A "#" anywhere in a line makes it a comment whose text after "#", with leading blanks trimmed,
// names the group for later keywords. That is why "x#y" adds no keyword and sets the group "y".
// "\r" is stripped, but trailing spaces stay in the keyword. A blank line is skipped, a keyword
// before any comment gets "not set", and the repeated "evil.exe" takes the later group.
TEST(RulehubIOCs, KeywordLines) {
  Hub h;
  ASSERT_TRUE(h.hub.processPlainIOC("first\n# Group A\nevil.exe\r\ntrailing  \n \t\n# \tGroup B\nevil.exe\nx#y\nlast"));
  EXPECT_EQ(h.hub.KeywordIOCs.size(), 4u);
  EXPECT_EQ(h.hub.KeywordIOCs.at("first"), "not set");
  EXPECT_EQ(h.hub.KeywordIOCs.at("evil.exe"), "Group B");
  EXPECT_EQ(h.hub.KeywordIOCs.at("trailing  "), "Group A");
  EXPECT_EQ(h.hub.KeywordIOCs.at("last"), "y");
  EXPECT_EQ(h.hub.KeywordIOCs.count("x#y"), 0u);
}

// A line of 65536 characters makes the whole call fail. Nothing is added, not even "good" from the
// line before. A line of 65535 characters is still accepted.
TEST(RulehubIOCs, KeywordLineTooLongAddsNothing) {
  Hub h;
  EXPECT_FALSE(h.hub.processPlainIOC("good\n" + std::string(65536, 'a') + "\n"));
  EXPECT_TRUE(h.hub.KeywordIOCs.empty());
  EXPECT_TRUE(h.log.Has('E', "could not process keyword IOCs: line too long"));
  EXPECT_TRUE(h.hub.processPlainIOC(std::string(65535, 'a') + "\n"));
}

// The keywords are joined into one regex that matches them literally, so "a.b(c)" does not match
// "axb(c)". The first capture group holds the matched keyword, and here the longer "mimikatz" is
// captured rather than its prefix "mimi".
TEST(RulehubIOCs, MasterKeywordPattern) {
  Hub h;
  ASSERT_TRUE(h.hub.processPlainIOC("mimikatz\nmimi\na.b(c)\n"));
  h.hub.compilePlainIOCs();
  ASSERT_TRUE(h.hub.KeywordIOCRegex);
  std::string m;
  EXPECT_TRUE(RE2::PartialMatch("run mimikatz now", *h.hub.KeywordIOCRegex, &m));
  EXPECT_EQ(m, "mimikatz");
  EXPECT_TRUE(RE2::PartialMatch("x a.b(c) y", *h.hub.KeywordIOCRegex, &m));
  EXPECT_FALSE(RE2::PartialMatch("axb(c)", *h.hub.KeywordIOCRegex));
  EXPECT_TRUE(h.log.Has('D', "master keyword IOC Regex Count: 3"));
}

// Twenty thousand keywords still have to compile into one regex that finds a single one of them; i
// = 1 gives keyword-7919.
TEST(RulehubIOCs, MasterKeywordPatternWithThousandsOfKeywords) {
  Hub h;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "keyword-" + std::to_string(i * 7919) + "-suffix.exe\n";
  ASSERT_TRUE(h.hub.processPlainIOC(text));
  h.hub.compilePlainIOCs();
  ASSERT_TRUE(h.hub.KeywordIOCRegex) << h.log.Dump().substr(0, 300);
  EXPECT_TRUE(RE2::PartialMatch("... keyword-7919-suffix.exe ...", *h.hub.KeywordIOCRegex));
}

// Literal strings become $sNNNNN with ascii, and regexes become $rNNNNN between slashes, each
// counted from 00000. A leading "(?i)" is removed and becomes the nocase modifier, and "/" inside
// a regex is escaped. The condition is "1 of them".
TEST(RulehubIOCs, MasterRuleText) {
  EXPECT_EQ(generateYaraRule("filenameiocs", {"/tmp/.x"}, {"(?i)/dev/shm/.*\\.sh"}),
            "rule filenameiocs {\n"
            "    strings:\n"
            "        $s00000 = \"/tmp/.x\" ascii\n"
            "        $r00000 = /\\/dev\\/shm\\/.*\\.sh/ nocase\n"
            "    condition:\n"
            "        1 of them\n"
            "}");
  // In a literal string, backslash and double quote are escaped; a regex without "(?i)" gets no
  // modifier.
  EXPECT_EQ(generateYaraRule("r", {"a\\b\"c", "d"}, {"/x/", "y"}),
            "rule r {\n"
            "    strings:\n"
            "        $s00000 = \"a\\\\b\\\"c\" ascii\n"
            "        $s00001 = \"d\" ascii\n"
            "        $r00000 = /\\/x\\//\n"
            "        $r00001 = /y/\n"
            "    condition:\n"
            "        1 of them\n"
            "}");
}

// The master rule is only a pre-filter: for every path that an IOC's exact
// check accepts, the master rule must match as well.
TEST(RulehubIOCs, MasterRuleNeverRejectsWhatTheExactCheckAccepts) {
  // One plain string and four regexes whose non-ASCII or case-insensitive parts have to survive
  // translation to YARA. Having a plain string is what makes the master rule non-empty here.
  Hub h;
  h.store->Add("signature-base/iocs/filename-iocs.txt",
               "/opt/plain-tool;70\n"
               "(?i)/\xC3\x9CMLAUT[a-z]*\\.sh$;80\n"  // (?i)/ÜMLAUT[a-z]*\.sh$
               "/caf.\\.txt$;60\n"
               "^/tmp/[^/]{1,3}\\.bin$;60\n"
               "(?i)/kit\\.sh$;60\n");
  h.hub.readIOCs(false);
  ASSERT_EQ(h.hub.FileNameIOCs.size(), 5u) << h.log.Dump();
  ASSERT_FALSE(h.hub.FileNameIOCRule.empty()) << h.log.Dump();
  // Each path matches exactly one IOC. The comments name the Unicode case the master rule must not
  // miss.
  const char* paths[] = {
      "/home/x/\xC3\xBCmlautabc.sh",  // ü: Unicode case folding
      "/home/x/\xC3\x9CMLAUT.sh",     // the IOC's own spelling
      "/srv/caf\xC3\xA9.txt",          // "." is one character, two bytes
      "/tmp/\xC3\xA9\xC3\xA9.bin",    // a counted class over two-byte characters
      "/srv/\xE2\x84\xAAit.sh",       // KELVIN SIGN folds to k
      "/opt/plain-tool",
  };
  for (const char* path : paths) {
    bool exact = false;
    for (const auto& ioc : h.hub.FileNameIOCs) {
      // The exact check: a regex IOC needs a partial match, and a string IOC needs a substring
      // hit.
      exact = exact || (ioc.FiocType == "regex" ? RE2::PartialMatch(path, *ioc.FiocRegex)
                                                : std::string_view(path).find(ioc.FiocString) != std::string_view::npos);
    }
    EXPECT_TRUE(exact) << path;
    auto hit = yara::ScanMem(h.hub.FileNameIOCRule, path, {}, 4);
    ASSERT_TRUE(hit.ok()) << path;
    EXPECT_FALSE(hit.value().empty()) << path;
  }
  // ASCII paths the IOCs do not name stay filtered out.
  for (const char* path : {"/usr/bin/ls", "/tmp/abcd.bin", "/srv/cafe.txt.bak"}) {
    auto hit = yara::ScanMem(h.hub.FileNameIOCRule, path, {}, 4);
    ASSERT_TRUE(hit.ok()) << path;
    EXPECT_TRUE(hit.value().empty()) << path;
  }
}

// Every byte from 0x80 up becomes a lower-case \xhh escape; ASCII, including the regex syntax, is
// left as it is.
TEST(RulehubIOCs, NonASCIIPatternBytesAreEscapedForTheMasterRule) {
  EXPECT_EQ(escapeNonASCII("/\xC3\x9Cml/[a-z]"), "/\\xc3\\x9cml/[a-z]");
  EXPECT_EQ(escapeNonASCII("plain"), "plain");
}

// readIOCs chooses the parser from the file name, case-sensitively, so "Keywords.txt" and
// "keywords.TXT" are not read. "hash-keyword-iocs" is read twice, once as hashes and once as
// keywords, so its whole line also becomes a keyword. Both falsepositive-hashes and trusted-hashes
// fill Good tables. An unreadable file and a ".dat" file that is not sealed each give one error,
// and the reading goes on.
TEST(RulehubIOCs, FileSelection) {
  Hub h;
  h.store->Add("signature-base/iocs/filename-iocs.txt", "/tmp/evil;80\n(?i)/dev/shm/.*\\.sh;70\n");
  h.store->Add("signature-base/iocs/hash-keyword-iocs.txt", std::string(32, 'a') + ";both\n");
  h.store->Add("signature-base/iocs/falsepositive-hashes.txt", std::string(40, 'b') + ";fp\n");
  h.store->Add("signature-base/iocs/trusted-hashes.txt", std::string(64, 'c') + ";trusted\n");
  h.store->Add("signature-base/iocs/Keywords.txt", "ignored: capital K\n");
  h.store->Add("signature-base/iocs/keywords.TXT", "ignored: extension case\n");
  h.store->Add("signatures/my-keywords.txt", "custom\n");
  h.store->Unreadable("custom-signatures/hash-iocs.txt");
  h.store->Add("custom-signatures/trusted-hashes.dat", "not encrypted");
  h.hub.readIOCs(false);

  EXPECT_EQ(h.hub.FileNameIOCs.size(), 2u);
  EXPECT_EQ(h.hub.MalMD5hashes.size(), 1u);
  EXPECT_EQ(h.hub.GoodSHA1hashes.size(), 1u);
  EXPECT_EQ(h.hub.GoodSHA256hashes.size(), 1u);
  EXPECT_EQ(h.hub.KeywordIOCs.size(), 2u);  // the hash line and "custom"
  EXPECT_EQ(h.hub.KeywordIOCs.count(std::string(32, 'a') + ";both"), 1u);
  EXPECT_EQ(h.hub.KeywordIOCs.count("custom"), 1u);
  EXPECT_FALSE(h.hub.FileNameIOCRule.empty());
  for (const char* want : {"Reading IOCs ...", "Reading file name IOCs 'signature-base/iocs/filename-iocs.txt'",
                           "Reading hash IOCs 'signature-base/iocs/hash-keyword-iocs.txt'",
                           "Reading keyword IOCs 'signature-base/iocs/hash-keyword-iocs.txt'",
                           "Reading false positive hash IOCs 'signature-base/iocs/falsepositive-hashes.txt'",
                           "Reading trusted hashes 'signature-base/iocs/trusted-hashes.txt'",
                           "Reading encrypted hash IOCs 'custom-signatures/trusted-hashes.dat'"}) {
    EXPECT_TRUE(h.log.Has('I', want)) << want << "\n" << h.log.Dump();
  }
  EXPECT_TRUE(h.log.Has('E',
                        "could not read hash IOCs 'custom-signatures/hash-iocs.txt': open "
                        "custom-signatures/hash-iocs.txt: permission denied"))
      << h.log.Dump();
  auto errors = h.log.Of('E');
  ASSERT_EQ(errors.size(), 2u) << h.log.Dump();
  // The unsealed ".dat" file's error comes second, after the permission error, and its message
  // starts with "could not encrypt".
  EXPECT_EQ(errors[1].rfind("could not encrypt hash IOCs 'custom-signatures/trusted-hashes.dat': ", 0), 0u);
  EXPECT_TRUE(h.log.Has('D', "master filename IOC rule count: 1 strings, 1 regex"));

  // The master rule's one regex was nocase, so an upper-case path still matches it.
  auto hit = yara::ScanMem(h.hub.FileNameIOCRule, "/DEV/SHM/run.sh", {}, 4);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit.value().size(), 1u);
}

// IOC files on disk are read through a mapping of the file: the same files
// give the same tables, IOCs and messages as when read from memory, with
// CRLF lines, a last line without line feed and an empty file among them.
TEST(RulehubIOCs, MappedFilesOnDiskGiveWhatReadFilesGive) {
  // Each kind of file is written twice with the same bytes: once into a MemStore and once into a
  // directory read through FSAssetStore. The texts include CRLF lines, last lines without a line
  // feed, an empty keyword file and a score column that is not a number.
  const std::string md5(32, 'a'), sha1(40, 'B'), sha256(64, 'c');
  const std::pair<std::string, std::string> files[] = {
      {"signature-base/iocs/filename-iocs.txt", "# Tools\r\n/tmp/evil;80\r\n(?i)/dev/shm/.*\\.sh;70\r\n/opt/x;no score"},
      {"signature-base/iocs/hash-iocs.txt", "# list\n" + md5 + ";one\n" + sha1 + ";two;x\r\n" + sha256 + ";three"},
      {"custom-signatures/keywords.txt", ""},
      {"signatures/my-keywords.txt", "# mine\nmimikatz\r\nlazagne"},
  };
  Hub mem;
  const std::filesystem::path dir = testing::FreshDir("mapped-iocs");
  for (const auto& [path, text] : files) {
    mem.store->Add(path, text);
    std::filesystem::create_directories((dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary) << text;
  }
  yara::Library lib;
  RecordingLog log;
  RuleHub disk{std::make_unique<FSAssetStore>(dir.string()), log};
  disk.SIG_DIRS = kSigDirs;
  mem.hub.readIOCs(false);
  disk.readIOCs(false);

  ASSERT_EQ(disk.FileNameIOCs.size(), 3u);
  ASSERT_EQ(mem.hub.FileNameIOCs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(disk.FileNameIOCs[i].FiocString, mem.hub.FileNameIOCs[i].FiocString) << i;
    // Comparing patterns holds for string IOCs too, since neither side carries a regex for them.
    EXPECT_EQ(disk.FileNameIOCs[i].FiocRegex.pattern(), mem.hub.FileNameIOCs[i].FiocRegex.pattern()) << i;
    EXPECT_EQ(disk.FileNameIOCs[i].Comment, mem.hub.FileNameIOCs[i].Comment) << i;
    EXPECT_EQ(disk.FileNameIOCs[i].Score, mem.hub.FileNameIOCs[i].Score) << i;
  }
  // "no score" becomes the comment, so the last line still gives the plain string "/opt/x".
  EXPECT_EQ(disk.FileNameIOCs[2].FiocString, "/opt/x");
  EXPECT_EQ(disk.MalMD5hashes.Find(md5).value_or("<not listed>"), "one");
  EXPECT_EQ(disk.MalSHA1hashes.Find(sha1).value_or("<not listed>"), "two");
  EXPECT_EQ(disk.MalSHA256hashes.Find(sha256).value_or("<not listed>"), "three");
  EXPECT_EQ(disk.KeywordIOCs, mem.hub.KeywordIOCs);
  EXPECT_EQ(disk.KeywordIOCs.count("lazagne"), 1u);
  // The same messages (the two stores may list a folder in another order).
  auto lines = [](const std::string& dump) {
    std::vector<std::string> out;
    std::istringstream in(dump);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(lines(log.Dump()), lines(mem.log.Dump()));
  EXPECT_FALSE(lines(log.Dump()).empty());
}

// In soft mode, a file whose name marks it as file-name IOCs is not read at all, so the hash line
// inside it is lost too.
TEST(RulehubIOCs, SoftModeSkipsFileNameFilesEntirely) {
  Hub h;
  h.store->Add("signature-base/iocs/filename-hash-iocs.txt", "/tmp/x;80\n" + std::string(32, 'a') + ";h\n");
  h.hub.readIOCs(true);
  EXPECT_TRUE(h.hub.FileNameIOCs.empty());
  EXPECT_TRUE(h.hub.MalMD5hashes.empty());
  EXPECT_TRUE(h.log.Has('I', "Skipping file name IOCs 'signature-base/iocs/filename-hash-iocs.txt' due to soft mode"));
}

// A master rule is built only when there is at least one plain string; a list of regexes alone
// leaves FileNameIOCRule empty.
TEST(RulehubIOCs, OnlyRegexFileNameIOCsGiveNoMasterRule) {
  Hub h;
  h.store->Add("signature-base/iocs/filename-iocs.txt", "/tmp/.*\\.sh;80\n");
  h.hub.readIOCs(false);
  EXPECT_EQ(h.hub.FileNameIOCs.size(), 1u);
  EXPECT_TRUE(h.hub.FileNameIOCRule.empty());
}

// Twelve thousand plain strings must still compile into one master rule.
TEST(RulehubIOCs, MasterRuleOverTenThousandStrings) {
  Hub h;
  std::string text;
  for (int i = 0; i < 12000; ++i) text += "/opt/tool-" + std::to_string(i) + "/bin;70\n";
  h.store->Add("signature-base/iocs/filename-iocs.txt", text);
  h.hub.readIOCs(false);
  EXPECT_FALSE(h.hub.FileNameIOCRule.empty()) << h.log.Dump().substr(0, 500);
}

// Sealed ".dat" files are read like the plain ones, after decryption, and log "Reading encrypted
// …". Here every file opens without an error.
TEST(RulehubIOCs, EncryptedFiles) {
  Hub h;
  std::string md5(32, 'e');
  h.store->Add("signature-base/iocs/filename-iocs.dat", testing::SealForScanner("/tmp/sealed;75\n"));
  h.store->Add("signature-base/iocs/trusted-hashes.dat", testing::SealForScanner(md5 + ";sealed\n"));
  h.store->Add("signature-base/iocs/falsepositive-hashes.dat", testing::SealForScanner(std::string(40, 'f') + ";fp\n"));
  h.store->Add("signature-base/iocs/keywords.dat", testing::SealForScanner("sealedword\n"));
  h.hub.readIOCs(false);
  EXPECT_TRUE(h.log.Of('E').empty()) << h.log.Dump();
  ASSERT_EQ(h.hub.FileNameIOCs.size(), 1u);
  EXPECT_EQ(h.hub.FileNameIOCs[0].FiocString, "/tmp/sealed");
  // An encrypted file named trusted-hashes is read as malicious hashes.
  EXPECT_EQ(h.hub.MalMD5hashes.Find(md5).value_or("<not listed>"), "sealed");
  // The 40-character digest from falsepositive-hashes.dat lands in the Good SHA-1 table.
  EXPECT_EQ(h.hub.GoodSHA1hashes.size(), 1u);
  EXPECT_EQ(h.hub.KeywordIOCs.count("sealedword"), 1u);
  EXPECT_TRUE(h.log.Has('I', "Reading encrypted file name IOCs 'signature-base/iocs/filename-iocs.dat'"));
  EXPECT_TRUE(h.log.Has('I', "Reading encrypted keyword IOCs 'signature-base/iocs/keywords.dat'"));
}

// Only a file named like file-type-signatures is read as magic headers, so "other.txt" is ignored.
// An unreadable file gives a "could not open" error, and the readable one is still used.
TEST(RulehubIOCs, FileTypeSignatures) {
  Hub h;
  h.store->Add("signature-base/misc/file-type-signatures.txt", "4d 5a;EXE\n");
  h.store->Add("signature-base/misc/other.txt", "7f454c46;ELF\n");
  h.store->Unreadable("custom-signatures/misc/my-file-type-signatures");
  h.hub.readFileTypeSignatures();
  EXPECT_EQ(h.hub.MagicHeaders.size(), 1u);
  EXPECT_EQ(h.hub.MagicHeaders.at("MZ"), "EXE");
  EXPECT_TRUE(h.log.Has('I', "Reading file type signatures 'signature-base/misc/file-type-signatures.txt'"));
  EXPECT_TRUE(h.log.Has('E', "could not open file type signatures 'custom-signatures/misc/my-file-type-signatures': "
                             "open custom-signatures/misc/my-file-type-signatures: permission denied"));
}

}  // namespace
}  // namespace zorva::rulehub
