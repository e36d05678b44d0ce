/*
 * Tests for the formatting functions that turn an Event into output text. ToLegacy builds the
 * message body, TextLine and KeyValueLine put a timestamp, host and level in front of it, and
 * ToJSON serialises the whole event. ConsoleLine, CSVLine, Anonymize, the level and module name
 * helpers and MergeJSON are each checked on their own. IsScannerLogHeader is checked against every
 * line form the three writers produce and against similar text that it must reject. No test shares
 * state: each builds its events with MakeEvent, Merge or a brace list of fields.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include "log/event.h"

namespace zorva::log {
namespace {

// Fixed timestamp passed to every line writer, which inserts it verbatim, so the expected strings
// can be exact.
const char* kTs = "2018-09-28T09:15:02Z";

TEST(ToLegacy, BodyBuilderCases) {
  // Each case pairs an event and a PairMode with the exact body ToLegacy must return; name is
  // streamed into the failure message to identify the row.
  struct Case {
    const char* name;
    Event ev;
    PairMode mode;
    std::string want;
  } cases[] = {
      {"message only, no trailing space", MakeEvent(Level::Info, Module::Init, "hello"), PairMode::Plain, "hello"},
      {"known order beats insertion order",
       [] {
         Event ev = MakeEvent(Level::Alert, Module::Filescan, "m");
         // Fields are merged in the order score, rulename, file, yet the expected body reads FILE,
         // SCORE, RULENAME, so ToLegacy orders known names by its own list rather than by
         // insertion.
         return Merge(ev, Event{{"score", int64_t(85)}, {"rulename", std::string("r")}, {"file", std::string("/x")}});
       }(),
       PairMode::Plain, "m FILE: /x SCORE: 85 RULENAME: r"},
      {"spaces in names become underscores",
       Event{{"level", Level::Info}, {"message", std::string("m")}, {"rule name", std::string("x")}},
       PairMode::Plain, "m RULE_NAME: x"},
      {"quoted mode swaps single quotes",
       Event{{"level", Level::Info}, {"message", std::string("it's")}, {"file", std::string("a'b")}},
       PairMode::Quoted, "'it\"s' FILE='a\"b'"},
      {"cid comes last", Event{{"message", std::string("m")}, {"cid", std::string("C1")}, {"zzz", int64_t(1)}},
       PairMode::Plain, "m ZZZ: 1 CID: C1"},
      {"cid that is not a string is dropped", Event{{"message", std::string("m")}, {"cid", int64_t(5)}},
       PairMode::Plain, "m"},
      {"missing message", Event{{"file", std::string("f")}}, PairMode::Plain, "not set FILE: f"},
      {"value kinds",
       Event{{"message", std::string("m")},
             {"a_list", StringList{"x", "y"}},
             {"b_bool", true},
             {"c_float", 1200000.0},
             {"d_err", ErrorValue{"boom"}},
             {"e_nil", std::monostate{}},
             {"f_level", Level::Warning}},
       PairMode::Plain, "m A_LIST: [x y] B_BOOL: true C_FLOAT: 1.2e+06 D_ERR: boom E_NIL: <nil> F_LEVEL: Warning"},
  };
  // Only the text member of the result is compared. Across the table: level and module never
  // appear in the body, cid goes last and is kept only when it is a string, a missing message
  // prints as "not set", 1200000.0 prints in shortest form as 1.2e+06, and monostate prints as
  // <nil>.
  for (auto& c : cases) EXPECT_EQ(ToLegacy(c.ev, c.mode).text, c.want) << c.name;
}

TEST(Lines, TextKeyValueAndFilter) {
  Event ev = MakeEvent(Level::Alert, Module::Filescan, "Malicious file found");
  ev["file"] = std::string("/tmp/x.elf");
  ev["score"] = int64_t(120);
  ev["md5"] = std::string("5d41402abc4b2a76b9719d911017c592");
  // Text mode upper-cases names and joins them with ": "; MODULE and MESSAGE come right after the
  // level, ahead of the other fields.
  EXPECT_EQ(TextLine(ev, kTs, "web01", "10.1.2.3"),
            "2018-09-28T09:15:02Z web01/10.1.2.3 ZORVA: Alert: MODULE: Filescan MESSAGE: Malicious file found "
            "FILE: /tmp/x.elf SCORE: 120 MD5: 5d41402abc4b2a76b9719d911017c592");
  // Key-value mode puts every value in single quotes, numbers included (SCORE='120').
  EXPECT_EQ(KeyValueLine(ev, kTs, "web01", "10.1.2.3"),
            "2018-09-28T09:15:02Z web01/10.1.2.3 ZORVA: Alert: MODULE='Filescan' MESSAGE='Malicious file found' "
            "FILE='/tmp/x.elf' SCORE='120' MD5='5d41402abc4b2a76b9719d911017c592'");
  // Tab and newline are removed without replacement, while the two-byte UTF-8 sequence passes
  // unchanged. The literal is split so that "d" is not read as part of the \xBC hex escape.
  Event bad = MakeEvent(Level::Info, Module::Init, "a\tb\nc\xC3\xBC" "d");
  EXPECT_EQ(TextLine(bad, kTs, "h", "i"), "2018-09-28T09:15:02Z h/i ZORVA: Info: MODULE: Init MESSAGE: abc\xC3\xBC" "d");
}

TEST(Lines, JSONObject) {
  Event ev = MakeEvent(Level::Alert, Module::Filescan, "a<b>&c");
  ev["hostname"] = std::string("event-host");
  ev["score"] = int64_t(7);
  ev["ratio"] = 1200000.0;
  ev["bad"] = std::string("x\xff");
  ev["err"] = ErrorValue{"e"};
  ev["list"] = StringList{"a"};
  EXPECT_EQ(ToJSON(ev, kTs, "web01", "10.1.2.3"),
            R"({"bad":"x\\xff","err":{},"hostip":"10.1.2.3","hostname":"web01","level":"Alert","list":["a"],)"
            R"("message":"a\u003cb\u003e\u0026c","module":"Filescan","ratio":1200000,"scanner":"ZORVA",)"
            R"("score":7,"timestamp":"2018-09-28T09:15:02Z"})");
}

TEST(Console, BreaksAndColours) {
  std::string body = "Malicious file found FILE: /tmp/x SCORE: 80 REASON_1: YARA";
  // The body is broken before FILE and REASON_1 but not before SCORE, and each broken line keeps
  // its trailing space.
  EXPECT_EQ(ConsoleLine(Level::Alert, Module::Filescan, body, false),
            "Alert Filescan Malicious file found \nFILE: /tmp/x SCORE: 80 \nREASON_1: YARA\n");
  // Only a field name breaks the line, never the end of a longer one.
  EXPECT_EQ(ConsoleLine(Level::Info, Module::Filescan, "File scan finished SKIPPED_SIZE: 0 SIZE: 3 PROFILE: p", false),
            "Info Filescan File scan finished SKIPPED_SIZE: 0 \nSIZE: 3 PROFILE: p\n");
  // Init and LogScan keep the body on one line.
  EXPECT_EQ(ConsoleLine(Level::Info, Module::Init, "x FILE: y", false), "Info Init x FILE: y\n");
  // With colour on, the level and each field name are wrapped in ANSI sequences, and the field
  // name's sequence closes before its colon.
  EXPECT_EQ(ConsoleLine(Level::Notice, Module::Filescan, "m SCORE: 5", true),
            "\x1b[90;106;1mNotice\x1b[0m Filescan m \x1b[0;97;40mSCORE\x1b[0m: 5\n");
}

TEST(CSV, PathFilteredCommasReplaced) {
  // The comma inside the path becomes a semicolon and the newline is dropped, so the row keeps
  // exactly three columns.
  EXPECT_EQ(CSVLine("abc", "/tmp/a,b\n.txt", 70), "abc,/tmp/a;b.txt,70\n");
}

TEST(Anonymize, Cases) {
  Event ev = MakeEvent(Level::Alert, Module::Filescan, "found in /home/alice/x");
  ev["file"] = std::string("/home/alice/.ssh/id_rsa");
  ev["win"] = std::string("C:\\Users\\bob\\x");
  ev["owner"] = int64_t(1000);
  ev["long"] = std::string("/HOME/" + std::string(70, 'a') + "/f");
  ev["list"] = StringList{"/home/alice"};
  // Anonymize rewrites the event in place; the checks below read the changed fields back.
  Anonymize(ev);
  EXPECT_EQ(std::get<std::string>(ev["message"]), "found in /home/ANONYMIZED_BY_ZORVA/x");
  EXPECT_EQ(std::get<std::string>(ev["file"]), "/home/ANONYMIZED_BY_ZORVA/.ssh/id_rsa");
  // The user directory under a Windows Users path is masked as well, and the backslashes are kept.
  EXPECT_EQ(std::get<std::string>(ev["win"]), "C:\\Users\\ANONYMIZED_BY_ZORVA\\x");
  // A non-string owner value is replaced by the marker string, so the field's type changes to
  // std::string.
  EXPECT_EQ(std::get<std::string>(ev["owner"]), "ANONYMIZED_BY_ZORVA");
  // The home prefix matches regardless of case, and the masked span has a fixed cap: of the 70 'a'
  // characters, 64 are replaced and 6 remain before the slash.
  EXPECT_EQ(std::get<std::string>(ev["long"]), "/HOME/ANONYMIZED_BY_ZORVAaaaaaa/f");
  // String lists are not touched, even when they hold a home path.
  EXPECT_EQ(std::get<StringList>(ev["list"]), StringList{"/home/alice"});
}

TEST(EventNames, OutOfRange) {
  // Values outside the enum get a Name(number) fallback rather than an error.
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "Level(7)");
  EXPECT_EQ(ModuleName(static_cast<Module>(16)), "Module(16)");
  EXPECT_EQ(ModuleName(Module::Rescontrol), "Rescontrol");
}

TEST(MergeJSON, NumbersBecomeFloatsAndBadValuesAreIgnored) {
  Event ev = MakeEvent(Level::Info, Module::Autoruns, "m");
  MergeJSON(ev, nlohmann::json{{"count", 1200000}, {"name", "x"}});
  // MergeJSON stores JSON numbers as doubles, so the integer 1200000 reads back through ValueText
  // as 1.2e+06.
  EXPECT_EQ(ValueText(ev["count"]), "1.2e+06");
  Event before = ev;
  // A non-object JSON value adds and changes nothing; comparing against the copy taken just before
  // proves this.
  MergeJSON(ev, nlohmann::json::array({1, 2}));
  EXPECT_EQ(ev, before);
}

}  // namespace
}  // namespace zorva::log

namespace zorva::log {
namespace {

// Each combination of event, host (one host containing a space) and line format must be recognised
// as a header even when more lines follow it.
TEST(ScannerLogHeader, RecognisesEveryLineFormatOfThisScanner) {
  Event first = MakeEvent(Level::Info, Module::Init, "ZORVA Core Version: 1.16.5");
  Event finding = MakeEvent(Level::Alert, Module::Filescan, "Malicious file found");
  finding["file"] = std::string("/tmp/x.elf");
  finding["score"] = int64_t(120);
  finding["cid"] = std::string("case 7");
  const std::string ts = "2026-12-15T03:00:00Z";
  for (const Event* ev : {&first, &finding}) {
    for (const std::string& host : {std::string("web01"), std::string("my host")}) {
      const std::string lines[] = {TextLine(*ev, ts, host, "10.1.2.3"), KeyValueLine(*ev, ts, host, "10.1.2.3"),
                                   ToJSON(*ev, ts, host, "10.1.2.3")};
      for (const std::string& line : lines) {
        EXPECT_TRUE(IsScannerLogHeader(line + "\nmore lines\n")) << line;
      }
    }
  }
}

TEST(ScannerLogHeader, OtherTextIsNot) {
  const char* others[] = {
      "",
      "Dec 15 03:00:00 web01/10.0.0.1 ZORVA: Info: MODULE: Init MESSAGE: forwarded by syslog",
      "notes\n2026-12-15T03:00:00Z web01/10.0.0.1 ZORVA: Alert: MODULE: Filescan MESSAGE: quoted later",
      "2026-12-15T03:00:00Z web01 sshd[1]: ZORVA: Info: MODULE Init",
      R"({"scanner":"ZORVA","note":"x"})",
      "{\"level\":\"Info\",\n\"scanner\":\"ZORVA\",\"timestamp\":\"2026-12-15T03:00:00Z\"}",
      "d41d8cd98f00b204e9800998ecf8427e,/tmp/x,80",
  };
  // The rejected inputs are empty text, a syslog-style timestamp, a valid header placed on the
  // second line, a line without the MODULE separator, JSON holding only a scanner key, JSON split
  // across lines, and a CSV row.
  for (const char* text : others) EXPECT_FALSE(IsScannerLogHeader(text)) << text;
}

}  // namespace
}  // namespace zorva::log
