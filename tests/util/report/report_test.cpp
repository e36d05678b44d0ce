/*
 * Tests HTMLReport, which Initialize builds from settings, Add feeds with parsed HostLogs, and
 * Render writes as a series of pieces into a PageSink, or GenerateReport writes to a file. The
 * cases cover HTML escaping, enrichment of log lines with bold keys and search links, page layout
 * for one host and for several, ordering of findings by score, the findings time span, the font
 * setting and anchor names. StringSink records the pieces so tests can index them or join them;
 * the joined text is shown to equal the file that GenerateReport writes.
 */
#include "util/report/report.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace zorva::report {
namespace {

using testing::Header;
using testing::Line;
using testing::TempDir;

// The first value becomes the host of search links and the second the stylesheet link in the page
// head.
const ReportSettings kSettings{"vt.example", "https://fonts.example/css?family=Roboto+Condensed:400,700"};

// Joined puts "\n" between pieces and none after the last.
class StringSink : public PageSink {
 public:
  void Piece(std::string_view p) override { pieces.emplace_back(p); }
  std::string Joined() const {
    std::string out;
    for (size_t i = 0; i < pieces.size(); i++) out += (i ? "\n" : "") + pieces[i];
    return out;
  }
  std::vector<std::string> pieces;
};

HTMLReport makeReport() {
  auto r = HTMLReport::Initialize(kSettings);
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

// Parses without filters and moves the log out of the outcome.
HostLog parse(const TempDir& tmp, const std::string& name, const std::string& content) {
  auto parser = LogParser::Create(FilterSet());
  EXPECT_TRUE(parser.ok());
  ParseOutcome out = parser.value().ParseLog(tmp.write(name, content));
  EXPECT_TRUE(out.ok()) << out.error;
  return std::move(out.log);
}

bool contains(const std::string& page, std::string_view part) { return page.find(part) != std::string::npos; }

TEST(HTMLReportTest, EscapesEveryMarkupCharacter) {
  // Both quote marks become numeric entities, and & becomes &amp;.
  EXPECT_EQ(EscapeHTML(R"(<script>alert('x' & "y")</script>)"),
            "&lt;script&gt;alert(&#39;x&#39; &amp; &#34;y&#34;)&lt;/script&gt;");
  EXPECT_EQ(EscapeHTML("plain text 1.2.3"), "plain text 1.2.3");
  // Valid UTF-8 stays; bytes that are not become text.
  EXPECT_EQ(EscapeHTML("Gr\xc3\xbc\xc3\x9f" "e caf\xe9 \xff\xfe<"), "Gr\xc3\xbc\xc3\x9f" "e caf\\xe9 \\xff\\xfe&lt;");
  // A cut-off multi-byte sequence is invalid, so each of its bytes becomes \x text.
  EXPECT_EQ(EscapeHTML("\xe2\x82"), "\\xe2\\x82");
}

TEST(HTMLReportTest, EnrichesLines) {
  const HTMLReport r = makeReport();
  const std::string md5 = "652a1b27c6c2cacf106250c12f8c9380";
  // An exact run of 32 hex digits becomes a search link showing the same text.
  const std::string md5Link =
      "<a href='https://vt.example/en/search/?query=" + md5 + "' target='_blank'>" + md5 + "</a>";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"x MD5: " + md5 + " y", "x</br><strong>MD5:</strong> " + md5Link + " y"},
      {"a IP: 10.1.2.3 b",
       "a </br><strong>IP:</strong> <a href='https://vt.example/en/ip-address/10.1.2.3/information/' "
       "target='_blank'>10.1.2.3</a> b"},
      // 33 hex digits, or 32 inside a longer word: no link.
      {"h " + md5 + "a", "h " + md5 + "a"},
      {"h x" + md5, "h x" + md5},
      {"h " + std::string(40, 'A') + ".", "h <a href='https://vt.example/en/search/?query=" + std::string(40, 'A') +
                                               "' target='_blank'>" + std::string(40, 'A') + "</a>."},
      {"2026-12-14T23:59:01Z web01/10.1.2.3 ZORVA: Alert: MODULE: Filescan MESSAGE: m",
       "2026-12-14T23:59:01Z web01/10.1.2.3 </br><strong>MODULE:</strong> Filescan</br><strong>MESSAGE:</strong> m"},
      {"ZORVA: Error: kept", "ZORVA: Error: kept"},
      {"lower case: no bold", "lower case: no bold"},
  };
  // An upper-case key after a space is preceded by a break and set in bold, and an IP value gets
  // an address link. A level marker after a space, such as "ZORVA: Alert: ", is removed, but one
  // at the very start of the text is kept.
  for (const auto& tc : cases) EXPECT_EQ(r.enrichLogline(tc.in), tc.out) << tc.in;
}

// The enrichment written by hand gives what the four patterns give when
// applied one after the other as replace-all.
TEST(HTMLReportTest, EnrichmentEqualsThePatterns) {
  const HTMLReport r = makeReport();
  auto byPatterns = [&](std::string s) {
    // Each enrichment pattern runs over the whole string, one after another, in the order
    // Enrichments returns them.
    for (const auto& e : r.Enrichments()) s = e.re->ReplaceAllString(s, e.replacement);
    return s;
  };
  // Hand-picked inputs sit at the edges: hex runs of 32 digits next to word characters, keys with
  // and without spaces, and entity text around a hash.
  std::vector<std::string> inputs = {
      "", " ", " A: ", " A:", "A: B: ", " A: B: C: D", " [X_1: y", " : x", " A :b", " A:B: c", "  MD5:  x",
      std::string(32, 'a'), "_" + std::string(32, 'a'), std::string(32, 'a') + "_", "-" + std::string(40, 'F') + "-",
      std::string(64, '0') + "\xc3\xa4", "\xc3\xa4" + std::string(31, 'b') + "c", std::string(96, 'e'),
      "x IP: 1.2.3.4 RIP: 5.6 LIP: . XIP: 7.7 IP:8", "a ZORVA: Alert: b MAVO: Notice: c PELU: Warning:d ZORVA: Error:",
      "&#39;" + std::string(32, 'd') + "&#39; SCORE: 70", "IP: 1", "RIP: .", "IP: x", "_IP: 1", "ZORVA: Alert:",
      "ZORVA: Alert:ZORVA: Notice:", "xMAVO: Alert: PELU: Warning:", "PELU:  Alert:", "a.ZORVA: Notice:: ",
  };
  // Random texts over the characters that matter to the patterns.
  const std::string alphabet = " :AZ_[09afgIPLR.&;-";
  uint32_t seed = 12345;
  // A fixed seed makes the same 3000 inputs on every run, so a failure can be repeated; each call
  // returns 15 bits.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int n = 0; n < 3000; n++) {
    std::string t;
    const size_t len = next() % 80;
    for (size_t i = 0; i < len; i++) {
      // About 1 draw in 40 inserts a hex run whose length lies near the link limits, 5 in 40
      // insert a token, and the rest insert one character.
      const uint32_t pick = next() % 40;
      if (pick == 0) {
        const size_t hexLen = std::vector<size_t>{31, 32, 33, 40, 64}[next() % 5];
        for (size_t k = 0; k < hexLen; k++) t.push_back("0123456789abcdefABCDEF"[next() % 22]);
      } else if (pick < 6) {
        static const char* const tokens[] = {"ZORVA: ", "MAVO: ", "PELU: ", "Alert:", "Warning:", "Notice:",
                                             "Error:",  "IP: ",   "RIP: ",  "LIP: ",  "10.1.2.3", "ZORVA",
                                             "MODULE: ", "1.",    "IP:"};
        t += tokens[next() % 15];
      } else {
        t.push_back(alphabet[next() % alphabet.size()]);
      }
    }
    inputs.push_back(t);
  }
  // ASSERT stops at the first input that differs and prints it.
  for (const auto& in : inputs) ASSERT_EQ(r.enrichLogline(in), byPatterns(in)) << "input: " << in;
}

TEST(HTMLReportTest, SingleLogPage) {
  TempDir tmp;
  HTMLReport r = makeReport();
  r.Add(parse(tmp, "scan.log",
              Header("web01") + Line("Alert", "Filescan", "Malicious file found FILE: /tmp/<script>alert(1)</script>") +
                  Line("Alert", "Filescan", "second") + Line("Warning", "LogScan", "w") +
                  Line("Info", "Filescan", "i")));
  StringSink sink;
  ASSERT_TRUE(r.Render(sink).ok());
  // Each of the four level tables gives an opening, a heading and a closing piece even when empty,
  // and each listed line is its own piece: here two alerts and one warning, since Info lines are
  // not listed.
  ASSERT_EQ(sink.pieces.size(), 2u + 4 * 3 + 3);  // head, top area, 4 tables, 3 lines
  EXPECT_EQ(sink.pieces[0], r.HTMLHeader());
  EXPECT_EQ(r.HTMLHeader().rfind("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Scan Report</title>", 0),
            0u);
  EXPECT_TRUE(contains(r.HTMLHeader(),
                       "<link href='https://fonts.example/css?family=Roboto+Condensed:400,700' rel='stylesheet'"));
  EXPECT_TRUE(contains(r.HTMLHeader(), ".Alert { background: #B61919; min-width: 50px; color: #FFF; }"));

  const std::string& header = sink.pieces[1];
  for (const char* part : {
           "<table width=\"100%\"><tr><td class='toptable'>\n<table width=\"100%\">\n"
           "<tr><th id='Scan Information' colspan='2'>Scan Information</th></tr>",
           "<tr><td class='key'>Run on System</td><td class='value'>web01</td></tr>",
           "<tr><td class='key'>Signature Database</td><td class='value'>-</td></tr>",
           "<tr><td class='key'>Log File Name</td><td class='value'>scan.log</td></tr>",
           "<tr><td class='key'>Log Filters Applied</td><td class='value'>0</td></tr>",
           "<tr><td class='toc'><a href='#Filescan' class='anker'>Filescan</a></td><td class='value'>3</td></tr>",
           "<tr><td class='Alert'><a href='#Alerts' class='aAnker'>Alerts</a></td><td class='value'>2</td></tr>",
           // Info lines are not listed: the count links nowhere.
           "<tr><td class='Info'>Info</td><td class='value'>3</td></tr>",
           "<tr><td class='key'>Hint 2</td><td class='value'>Values contain links to search engines</td></tr>",
       }) {
    EXPECT_TRUE(contains(header, part)) << part;
  }
  // The Filescan count of 3 covers both alerts and the Info line, and the Info count of 3 adds the
  // two header infos.
  EXPECT_TRUE(header.ends_with("</table>\n</td></tr></table>"));
  // Statistics keeps the counts by lower-case level name.
  EXPECT_EQ(r.Statistics().at("warnings"), 1);

  EXPECT_EQ(sink.pieces[3], "<tr><th id='Alerts' class='thred' colspan='2'>Alerts</th></tr>");
  // The first listed line of a module carries its anchor.
  EXPECT_TRUE(sink.pieces[4].starts_with(
      "<tr><td class='key'><a id='Filescan'></a><div id='Alert-'>Alert 1</div></td><td class='value'>"));
  // The file path is escaped inside the line.
  EXPECT_TRUE(contains(sink.pieces[4], "/tmp/&lt;script&gt;alert(1)&lt;/script&gt;</td></tr>"));
  // The raw tag appears nowhere on the page.
  EXPECT_FALSE(contains(sink.Joined(), "<script>"));
  // Only the first line of the module carries its anchor.
  EXPECT_TRUE(sink.pieces[5].starts_with("<tr><td class='key'><div id='Alert-'>Alert 2</div>"));
  EXPECT_EQ(sink.pieces[6], "</table>");
  // Piece 8 is the heading after the Alerts table closes and the Warnings table opens.
  EXPECT_EQ(sink.pieces[8], "<tr><th id='Warnings' class='thorange' colspan='2'>Warnings</th></tr>");
  EXPECT_EQ(sink.pieces.back(), "</table>");
}

TEST(HTMLReportTest, SeveralLogsPage) {
  TempDir tmp;
  HTMLReport r = makeReport();
  r.Add(parse(tmp, "a.log", Header("alpha") + Line("Alert", "Filescan", "a1", "alpha")));
  r.Add(parse(tmp, "b.log",
              Header("b<'x") + Line("Alert", "Filescan", "b1") + Line("Alert", "Filescan", "b2") +
                  Line("Error", "Filescan", "e")));
  StringSink sink;
  ASSERT_TRUE(r.Render(sink).ok());
  const std::string& header = sink.pieces[1];
  // With several logs the top area becomes a table of six columns: the host plus five level
  // counts.
  EXPECT_TRUE(contains(header, "<tr><th id='Scan Information' colspan='6'>Scan Information</th></tr>"));
  // Every count except Info links to that host's anchor for the level; Info lines are not listed,
  // so their count stays plain text.
  EXPECT_TRUE(contains(header,
                       "<tr><td class='hostkey'>alpha</td><td class='Alert'><a class='anker' href='#Alert-alpha'>1</a>"
                       "</td><td class='value'><a class='anker' href='#Warning-alpha'>0</a></td><td class='value'>"
                       "<a class='anker' href='#Notice-alpha'>0</a></td><td class='Info'>2</td><td class='value'>"
                       "<a class='anker' href='#Error-alpha'>0</a></td></tr>"));
  EXPECT_TRUE(contains(header, "<tr><th id='Scan Information' colspan='6'>Scan Information</th></tr>\n<tr><th>Host</th>"
                               "<th>Alerts</th><th>Warnings</th><th>Notices</th><th>Infos</th><th>Errors</th></tr>"));
  // The host is escaped both in the cell and inside the anchor.
  EXPECT_TRUE(contains(header, "<tr><td class='hostkey'>b&lt;&#39;x</td><td class='Alert'><a class='anker' "
                               "href='#Alert-b&lt;&#39;x'>2</a></td>"));
  // Rows for a single host are left out when several logs are combined.
  EXPECT_FALSE(contains(header, "Run on System"));
  const std::string page = sink.Joined();
  // Listed lines get three columns because of the host column.
  EXPECT_TRUE(contains(page, "<tr><th id='Alerts' class='thred' colspan='3'>Alerts</th></tr>"));
  // The counter runs across logs; the host is the second column.
  EXPECT_TRUE(contains(page, "<tr><td class='key'><a id='Filescan'></a><div id='Alert-alpha'>Alert 1</div></td>"
                             "<td class='key'>alpha</td><td class='value'>"));
  EXPECT_TRUE(contains(page, "<tr><td class='key'><div id='Alert-b&lt;&#39;x'>Alert 3</div></td><td class='key'>"
                             "b&lt;&#39;x</td><td class='value'>"));
  // The Error counter starts at 1 because it is kept per level.
  EXPECT_TRUE(contains(page, "<div id='Error-b&lt;&#39;x'>Error 1</div>"));
  // The raw host text never reaches the page.
  EXPECT_FALSE(contains(page, "b<'x"));
}

// Findings by score, highest first, within each level of each log; the
// run's own Notices are neither listed nor counted; every module link has
// its anchor.
TEST(HTMLReportTest, TriageOrderAndCounts) {
  TempDir tmp;
  HTMLReport r = makeReport();
  r.Add(parse(tmp, "scan.log",
              Header("web01") + Line("Notice", "Result", "Zorva scan started TIME: x") +
                  Line("Alert", "Filescan", "Malicious file found FILE: /a SCORE: 85") +
                  Line("Alert", "Filescan", "Malicious file found FILE: /b SCORE: 240") +
                  Line("Alert", "LogScan", "Malicious log entry found FILE: /l SCORE: 100") +
                  Line("Alert", "Filescan", "Malicious file found FILE: /c SCORE: 85") +
                  Line("Notice", "Filescan", "Noteworthy file found FILE: /n SCORE: 45") +
                  Line("Error", "Filescan", "second error") + Line("Error", "Init", "first error") +
                  Line("Notice", "Report", "Results ALERTS: 4") +
                  Line("Notice", "Report", "Please report false positives https://x") +
                  Line("Notice", "Report", "Zorva scan finished")));
  StringSink sink;
  ASSERT_TRUE(r.Render(sink).ok());
  const std::string page = sink.Joined();
  auto at = [&](std::string_view s) { return page.find(s); };
  // Scores 240, 100 and 85 sort /b before /l before /a across both modules within the Alert level.
  EXPECT_LT(at("FILE:</strong> /b"), at("FILE:</strong> /l"));
  EXPECT_LT(at("FILE:</strong> /l"), at("FILE:</strong> /a"));
  // Equal scores keep the log's order; Errors keep it too.
  EXPECT_LT(at("FILE:</strong> /a"), at("FILE:</strong> /c"));
  EXPECT_LT(at("second error"), at("first error"));
  // Only the Filescan Notice counts; the Result and Report notices belong to the run.
  EXPECT_EQ(r.Statistics().at("notices"), 1);
  EXPECT_FALSE(contains(page, "Zorva scan started"));
  EXPECT_FALSE(contains(page, "Please report false positives"));
  EXPECT_TRUE(contains(page, "<div id='Notice-'>Notice 1</div>"));
  EXPECT_FALSE(contains(page, "Notice 2"));
  // Module links lead to an anchor; a module without listed lines has no link.
  for (const char* module : {"Filescan", "LogScan"}) {
    EXPECT_TRUE(contains(page, fmt::format("href='#{}'", module))) << module;
    // Both modules have listed lines, so each has a link and an anchor.
    EXPECT_EQ(page.find(fmt::format("<a id='{}'></a>", module)) != std::string::npos, true) << module;
  }
}

// The first and last modification time of each host's reported files, only
// when its log carries them.
TEST(HTMLReportTest, FindingsTimeSpanPerHost) {
  TempDir tmp;
  auto finding = [](const char* level, const char* modified, const char* host = "web01") {
    return Line(level, "Filescan",
                fmt::format("Suspicious file found FILE: /tmp/x SCORE: 70 CREATED: 2026-01-01T00:00:00Z MODIFIED: {} "
                            "ACCESSED: 2026-01-02T00:00:00Z",
                            modified),
                host);
  };
  const std::string times = finding("Warning", "2024-03-02T08:30:00Z") + finding("Alert", "2023-11-20T23:59:59Z") +
                            finding("Notice", "2024-03-01T12:00:00Z") +
                            finding("Alert", "0001-01-01T00:00:00Z") +   // times unknown
                            finding("Info", "2020-01-01T00:00:00Z") +    // no finding
                            Line("Alert", "LogScan", "Malicious log entry found MODIFIED: 2019-01-01T00:00:00Z") +
                            finding("Alert", "not a time");
  const HostLog one = parse(tmp, "a.log", Header("web01") + times);
  // Of the Alert, Warning and Notice times, the earliest is 2023-11-20 and the latest 2024-03-02.
  // The year-one date, the Info line, the LogScan line and the unparsable text all stay out.
  EXPECT_EQ(one.findingsFirst, "2023-11-20T23:59:59Z");
  EXPECT_EQ(one.findingsLast, "2024-03-02T08:30:00Z");
  const std::string row =
      "<tr><td class='key'>web01</td><td class='value'>2023-11-20T23:59:59Z to 2024-03-02T08:30:00Z</td></tr>";
  {
    HTMLReport r = makeReport();
    r.Add(one);
    StringSink sink;
    ASSERT_TRUE(r.Render(sink).ok());
    // One host gives a table of two columns holding its single row.
    EXPECT_TRUE(contains(sink.pieces[1], "<tr><th id='Findings Time Span' colspan='2'>Findings Time Span</th></tr>\n" +
                                             row + "\n</table>"))
        << sink.pieces[1];
  }
  {
    // Several hosts: a row for each host whose log carries times.
    HTMLReport r = makeReport();
    r.Add(one);
    // A host name with markup is escaped in its row.
    r.Add(parse(tmp, "b.log", Header("db<1") + finding("Alert", "2025-05-05T05:05:05Z", "db<1")));
    r.Add(parse(tmp, "c.log", Header("quiet") + Line("Alert", "Filescan", "no times")));
    StringSink sink;
    ASSERT_TRUE(r.Render(sink).ok());
    EXPECT_TRUE(contains(sink.pieces[1], row));
    EXPECT_TRUE(contains(sink.pieces[1], "<tr><td class='key'>db&lt;1</td><td class='value'>2025-05-05T05:05:05Z to "
                                         "2025-05-05T05:05:05Z</td></tr>"));
    // A host whose log has no times gets no row.
    EXPECT_FALSE(contains(sink.pieces[1], ">quiet</td><td class='value'>"));
  }
  {
    // No times in the log: the page has no such section.
    HTMLReport r = makeReport();
    r.Add(parse(tmp, "d.log", Header("web01") + Line("Alert", "Filescan", "x")));
    StringSink sink;
    ASSERT_TRUE(r.Render(sink).ok());
    // When no host has times, the section is left out altogether.
    EXPECT_FALSE(contains(sink.Joined(), "Findings Time Span"));
  }
}

TEST(HTMLReportTest, GenerateReportWritesTheFile) {
  TempDir tmp;
  HTMLReport r = makeReport();
  r.Add(parse(tmp, "scan.log", Header("web01") + Line("Alert", "Filescan", "x")));
  const auto written = r.GenerateReport(tmp.file("out.htm"));
  ASSERT_TRUE(written.status.ok()) << written.status.message();
  StringSink sink;
  ASSERT_TRUE(r.Render(sink).ok());
  const std::string page = testing::ReadFile(tmp.file("out.htm"));
  // The file holds exactly the rendered pieces joined by line ends.
  EXPECT_EQ(page, sink.Joined());
  EXPECT_EQ(page.back(), '>');  // no final line end

  const auto failed = r.GenerateReport(tmp.file("missing/out.htm"));
  EXPECT_FALSE(failed.status.ok());
  // When the directory is missing, the call fails and reports that no file was created.
  EXPECT_FALSE(failed.created);
}

TEST(HTMLReportTest, FontLinkIsASetting) {
  auto r = HTMLReport::Initialize({"vt.example", ""});
  ASSERT_TRUE(r.ok());
  // An empty font setting leaves out the link element, so the head ends right after the style
  // block.
  EXPECT_FALSE(contains(r.value().HTMLHeader(), "<link"));
  EXPECT_TRUE(r.value().HTMLHeader().ends_with("</style>\n</head>\n<body>"));
}

TEST(HTMLReportTest, GetAnkers) {
  TempDir tmp;
  const HostLog log = parse(tmp, "scan.log", Header("h&1") + Line("Alert", "Filescan", "x"));
  const std::map<std::string, std::string> want{{"alert", "Alert-h&amp;1"},
                                                {"warning", "Warning-h&amp;1"},
                                                {"notice", "Notice-h&amp;1"},
                                                {"info", "Info-h&amp;1"},
                                                {"error", "Error-h&amp;1"}};
  // Each key is the lower-case level name; each value is the level name, a dash and the escaped
  // host.
  EXPECT_EQ(getAnkers(log), want);
}

}  // namespace
}  // namespace zorva::report
