/*
 * Checks how a scan finding becomes a time line record in three text forms: one bodyfile line per
 * record, and one CSV or JSON row per timestamp. Two builders give a file finding, with inode,
 * mode and file times, and a log finding, with only a log line and its time; the tests copy and
 * alter them. TimelineText is the shared escaping, and the later tests check that each form keeps
 * its own separators intact on top of it and that FormatTimelineRecord picks the matching form.
 */
#include "log/timeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace zorva::log {
namespace {

// Keeps empty pieces, so a trailing separator gives a last empty string; the eleven-field count
// below depends on that.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Drops the empty piece after the last line feed; if the text lacks a final line feed, the check
// fails and the real last line is dropped.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out = split(s, '\n');
  EXPECT_EQ(out.back(), "") << "every line ends with a line feed";
  out.pop_back();
  return out;
}

// A reported web shell as the file scan sees it.
TimelineRecord webShell() {
  TimelineRecord r;
  r.host = "web01";
  r.path = "/var/www/html/shell.php";
  r.level = "Alert";
  r.score = 120;
  r.rules = {"YARA rule WebShell_Generic / generic web shell", "File Name Characteristics"};
  r.md5 = "d41d8cd98f00b204e9800998ecf8427e";
  r.inode = 1234;
  r.mode = S_IFREG | 0644;
  r.uid = 33;
  r.gid = 33;
  r.size = 512;
  // atime is 7200 seconds and ctime 3600 seconds after mtime, so each CSV row can be told by its
  // time; a crtime of 0 gives no B row.
  r.atime = 1765800000;
  r.mtime = 1765792800;  // 2025-12-15T10:00:00Z
  r.ctime = 1765796400;
  r.crtime = 0;
  return r;
}

// Only entryTime is set as a time; the bodyfile puts it in all four time fields.
TimelineRecord logEntry() {
  TimelineRecord r;
  r.host = "web01";
  r.path = "/var/log/auth.log";
  r.level = "Warning";
  r.score = 70;
  r.rules = {"SUSP_Sudo_Root"};
  r.entry = "Dec 15 10:00:00 web01 sudo: bob : COMMAND=/bin/bash";
  r.entryTime = 1765792800;
  return r;
}

TEST(TimelineText, EscapesControlsBackslashAndBrokenUTF8) {
  // Controls, DEL, the backslash and bytes outside valid UTF-8 become escapes. The C1 pair is
  // valid UTF-8 but is still escaped as a control, and the NUL case needs the explicit length 10
  // to keep its NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/plain", "/tmp/plain"},
      {"/tmp/a|b", "/tmp/a|b"},  // the bar is the bodyfile's business only
      {"/tmp/a\nb\r\tc", "/tmp/a\\nb\\r\\tc"},
      {"/tmp/back\\slash", "/tmp/back\\\\slash"},
      {"/tmp/\x01\x1f\x7f", "/tmp/\\x01\\x1f\\x7f"},
      {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},          // valid UTF-8 stays
      {"/tmp/\xff\xfe", "/tmp/\\xff\\xfe"},              // not UTF-8
      {"/tmp/\xc3", "/tmp/\\xc3"},                       // cut sequence
      {"/tmp/\xc2\x85", "/tmp/\\xc2\\x85"},              // C1 control (next line)
      {std::string("/tmp/nul\0x", 10), "/tmp/nul\\x00x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TimelineText(in), want) << in;
}

TEST(TimelineMode, AsTheSleuthKitWritesIt) {
  // A type letter and a slash come before the usual ten characters; set-id and sticky bits show in
  // lower case over a set execute bit and in upper case without one, so 02644 gives r-S for the
  // group.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {S_IFREG | 0644, "r/rrw-r--r--"},
      {S_IFREG | 04755, "r/rrwsr-xr-x"},
      {S_IFREG | 02644, "r/rrw-r-Sr--"},
      {S_IFDIR | 01777, "d/drwxrwxrwt"},
      {S_IFDIR | 01776, "d/drwxrwxrwT"},
      {S_IFLNK | 0777, "l/lrwxrwxrwx"},
      {S_IFIFO | 0600, "p/prw-------"},
      {0, "-/----------"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(ModeString(mode), want);
}

TEST(TimelineFormats, Names) {
  // Names match without regard to case.
  for (const char* ok : {"bodyfile", "CSV", "jsonl"}) EXPECT_TRUE(ParseTimelineFormat(ok).ok()) << ok;
  EXPECT_EQ(ParseTimelineFormat("Csv").value(), TimelineFormat::CSV);
  const auto bad = ParseTimelineFormat("xml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid time line format \"xml\" (valid: bodyfile, csv, jsonl)");
  for (auto f : {TimelineFormat::Bodyfile, TimelineFormat::CSV, TimelineFormat::JSONL}) {
    EXPECT_EQ(ParseTimelineFormat(TimelineFormatName(f)).value(), f);
  }
}

TEST(Bodyfile, FileAndEntryLines) {
  EXPECT_EQ(BodyfileLine(webShell()),
            "d41d8cd98f00b204e9800998ecf8427e|/var/www/html/shell.php -- Alert 120 YARA rule WebShell_Generic / "
            "generic web shell; File Name Characteristics|1234|r/rrw-r--r--|33|33|512|1765800000|1765792800|"
            "1765796400|0\n");
  // A log finding puts 0 in the MD5, inode, uid, gid and size fields and appends its log line
  // after a second " -- ".
  EXPECT_EQ(BodyfileLine(logEntry()),
            "0|/var/log/auth.log -- Warning 70 SUSP_Sudo_Root -- Dec 15 10:00:00 web01 sudo: bob : "
            "COMMAND=/bin/bash|0|-/----------|0|0|0|1765792800|1765792800|1765792800|1765792800\n");
  // Without a score the number is left out, and an entry never writes its MD5.
  TimelineRecord noScore = logEntry();
  noScore.score.reset();
  noScore.md5 = "ignored for entries";
  EXPECT_EQ(BodyfileLine(noScore).substr(0, 50), "0|/var/log/auth.log -- Warning SUSP_Sudo_Root -- D");
}

// Whatever bytes a path or a log line holds, each record stays one line of
// eleven fields that mactime can split.
TEST(Bodyfile, HostileTextKeepsElevenFields) {
  const std::vector<std::string> hostile = {
      "/tmp/a|b|c", "/tmp/new\nline", "/tmp/\xff\xfe|\n", "/tmp/x -- Alert 100|0|0", std::string("/tmp/\0|", 7),
      "/tmp/" + std::string(300, '|')};
  for (const std::string& path : hostile) {
    for (TimelineRecord r : {webShell(), logEntry()}) {
      r.path = path;
      r.entry = r.IsEntry() ? "line|with\nbreak\xff" : "";
      r.rules = {"rule|one"};
      const std::string line = BodyfileLine(r);
      const auto fields = split(line.substr(0, line.size() - 1), '|');
      EXPECT_EQ(line.find('\n'), line.size() - 1) << path;
      ASSERT_EQ(fields.size(), 11u) << line;
      std::string escaped;
      // The name must start with TimelineText of the path, with each remaining bar written as
      // \x7c, so the bodyfile escapes bars beyond the shared escaping.
      for (char c : TimelineText(path)) escaped += c == '|' ? std::string("\\x7c") : std::string(1, c);
      EXPECT_EQ(fields[1].rfind(escaped + " -- ", 0), 0u) << line;
    }
  }
}

TEST(Bodyfile, LongEntryIsCut) {
  TimelineRecord r = logEntry();
  r.entry = std::string(1000, 'x');
  // The log line is cut to kTimelineEntryMax bytes; the prefix before it stays whole.
  const std::string name = TimelineName(r);
  EXPECT_EQ(name, "/var/log/auth.log -- Warning 70 SUSP_Sudo_Root -- " + std::string(kTimelineEntryMax, 'x'));
}

TEST(TimelineCSV, OneRowPerTimeAndKind) {
  EXPECT_EQ(TimelineFileHeader(TimelineFormat::CSV), "time,kind,host,path,level,score,rules,entry\n");
  EXPECT_EQ(TimelineFileHeader(TimelineFormat::Bodyfile), "");
  EXPECT_EQ(TimelineFileHeader(TimelineFormat::JSONL), "");
  TimelineRecord file = webShell();
  const std::string rules = "YARA rule WebShell_Generic / generic web shell; File Name Characteristics";
  // Rows come in M, A, C order rather than by time, so the atime row comes before the earlier
  // ctime row.
  EXPECT_EQ(TimelineCSVRows(file),
            "2025-12-15T10:00:00Z,M,web01,/var/www/html/shell.php,Alert,120," + rules + ",\n" +
                "2025-12-15T12:00:00Z,A,web01,/var/www/html/shell.php,Alert,120," + rules + ",\n" +
                "2025-12-15T11:00:00Z,C,web01,/var/www/html/shell.php,Alert,120," + rules + ",\n");
  // A nonzero crtime adds a B row last; 1765792000 is 800 seconds, that is 13 minutes 20, before
  // mtime.
  file.crtime = 1765792000;
  EXPECT_EQ(lines(TimelineCSVRows(file)).back(),
            "2025-12-15T09:46:40Z,B,web01,/var/www/html/shell.php,Alert,120," + rules + ",");
  TimelineRecord entry = logEntry();
  // Commas and quotes force quoting, with inner quotes doubled; a missing score leaves its column
  // empty.
  entry.path = "/var/log/a,b \"x\".log";
  entry.score.reset();
  EXPECT_EQ(TimelineCSVRows(entry), "2025-12-15T10:00:00Z,log,web01,\"/var/log/a,b \"\"x\"\".log\",Warning,,"
                                    "SUSP_Sudo_Root,Dec 15 10:00:00 web01 sudo: bob : COMMAND=/bin/bash\n");
}

// The JSON lines hold the rows of the CSV form, field for field.
TEST(TimelineJSONL, SameRowsAsCSV) {
  TimelineRecord hostile = webShell();
  hostile.path = "/tmp/we,ird\n\"name\xff|";
  hostile.crtime = 1765792000;
  for (const TimelineRecord& r : {webShell(), logEntry(), hostile}) {
    const auto csv = lines(TimelineCSVRows(r));
    const auto json = lines(TimelineJSONLines(r));
    ASSERT_EQ(csv.size(), json.size());
    for (size_t i = 0; i < csv.size(); ++i) {
      const auto j = nlohmann::json::parse(json[i]);
      // Only time, kind and host are compared as text, because later CSV columns may be quoted.
      const std::string row = j["time"].get<std::string>() + "," + j["kind"].get<std::string>() + "," +
                              j["host"].get<std::string>();
      EXPECT_EQ(csv[i].substr(0, row.size()), row);
      EXPECT_EQ(j["path"], TimelineText(r.path));
      EXPECT_EQ(j["level"], r.level);
      if (r.score) {
        EXPECT_EQ(j["score"], *r.score);
      }
      EXPECT_EQ(j["rules"].size(), r.rules.size());
      EXPECT_EQ(j["entry"], TimelineText(r.entry));
      // datetime and message repeat the time and the bodyfile name.
      EXPECT_EQ(j["datetime"], j["time"]);
      EXPECT_EQ(j["message"], TimelineName(r));
      EXPECT_FALSE(j["timestamp_desc"].get<std::string>().empty());
    }
  }
  const auto j = nlohmann::json::parse(lines(TimelineJSONLines(logEntry()))[0]);
  EXPECT_EQ(j["kind"], "log");
  EXPECT_EQ(j["timestamp"], 1765792800);
  EXPECT_EQ(j["timestamp_desc"], "Log Entry Time");
}

TEST(TimelineFormats, RecordInEachForm) {
  const TimelineRecord r = webShell();
  EXPECT_EQ(FormatTimelineRecord(TimelineFormat::Bodyfile, r), BodyfileLine(r));
  EXPECT_EQ(FormatTimelineRecord(TimelineFormat::CSV, r), TimelineCSVRows(r));
  EXPECT_EQ(FormatTimelineRecord(TimelineFormat::JSONL, r), TimelineJSONLines(r));
}

}  // namespace
}  // namespace zorva::log
