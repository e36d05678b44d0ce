/*
 * Checks conversion of log lines to CEF: header fields, severity by priority, the checksum UID of
 * the event name, the key table of the extension, and the two escaping rules.
 */
#include "log/cef.h"

#include <gtest/gtest.h>

namespace zorva::log {
namespace {

TEST(CEF, ExampleAlert) {
  const std::string text =
      "ZORVA: Alert: MODULE: Filescan MESSAGE: Malicious file found FILE: /tmp/x.elf SCORE: 120";
  // The name is the message text before the first key. FILE becomes filePath and SCORE becomes cn1
  // with its label, and msg repeats the whole message text. The tests pair priority 185 with Alert
  // lines.
  EXPECT_EQ(transformCEF(text, 185),
            "CEF:0|Qelmarix|MAVO ZORVA|1|" + getUID("Malicious file found") +
                "|Malicious file found|10|filePath=/tmp/x.elf cn1Label=SCORE cn1=120 "
                "msg=Malicious file found FILE: /tmp/x.elf SCORE: 120");
}

TEST(CEF, WithoutKeyPairsTheWholeMessageIsTheName) {
  const std::string text = "ZORVA: Error: MODULE: Init MESSAGE: Cannot open config: permission denied";
  std::string name = "Cannot open config: permission denied";
  // Without keys the whole message is the name, and priority 187 gives severity 5.
  EXPECT_EQ(transformCEF(text, 187), "CEF:0|Qelmarix|MAVO ZORVA|1|" + getUID(name) + "|" + name + "|5|msg=" + name);
}

TEST(CEF, WithoutKeyPairsNameIsTrimmed) {
  const std::string text = "ZORVA: Notice: MODULE: Init MESSAGE:  padded message  ";
  std::string got = transformCEF(text, 189);
  // The name is trimmed, but msg keeps everything after the single space that follows "MESSAGE:".
  EXPECT_EQ(got, "CEF:0|Qelmarix|MAVO ZORVA|1|" + getUID("padded message") + "|padded message|4|msg= padded message  ");
}

TEST(CEF, ValuesAreEscaped) {
  // A file name must not be able to add extension keys or header fields.
  const std::string text =
      "ZORVA: Warning: MODULE: Filescan MESSAGE: Suspicious | file FILE: /tmp/a=b act=blocked\\x SCORE: 70";
  // The header name escapes '|', while extension values escape '=' and '\'. msg leaves '|' as it
  // is, and the UID is taken from the escaped name.
  std::string got = transformCEF(text, 188);
  std::string name = "Suspicious \\| file";
  EXPECT_EQ(got, "CEF:0|Qelmarix|MAVO ZORVA|1|" + getUID(name) + "|" + name +
                     "|8|filePath=/tmp/a\\=b act\\=blocked\\\\x cn1Label=SCORE cn1=70 "
                     "msg=Suspicious | file FILE: /tmp/a\\=b act\\=blocked\\\\x SCORE: 70");
}

TEST(CEF, NoKeyPairsEscapesMessage) {
  const std::string text = "ZORVA: Alert: MODULE: Init MESSAGE: a=b c\\d e|f";
  EXPECT_EQ(transformCEF(text, 185), "CEF:0|Qelmarix|MAVO ZORVA|1|" + getUID("a=b c\\\\d e\\|f") +
                                         "|a=b c\\\\d e\\|f|10|msg=a\\=b c\\\\d e|f");
}

// Each upper-case key maps to a CEF name, and its value runs up to the next key. Unmapped keys
// such as SUBSCORE_1 are lower-cased. REASON_n and NAME both map to destinationServiceName, and a
// lone space gives an empty string.
TEST(CEF, ApplyTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" FILE: /tmp/x SCORE: 120", "filePath=/tmp/x cn1Label=SCORE cn1=120"},
      {" SCORE: 120 more words", "cn1Label=SCORE cn1=120 more words"},
      {" ALARMS: 1 WARNINGS: 2 NOTICES: 3", "cn2Label=ALARMS cn2=1 cn3Label=WARNINGS cn3=2 cn4Label=NOTICES cn4=3"},
      {" SHA256: abc KEY: HKLM", "cs3Label=SHA256 cs3=abc cs4Label=KEY cs4=HKLM"},
      {" FIRSTBYTES: 7f454c46 / ELF", "cs3Label=FIRSTBYTES cs3=7f454c46 / ELF"},
      {" MD5: a SHA1: b OWNER: root SIZE: 10 TYPE: ELF",
       "fileHash=a fileId=b duser=root fsize=10 fType=ELF"},
      {" REASON_1: YARA SUBSCORE_1: 70 MATCHED_1: foo", "destinationServiceName=YARA subscore_1=70 matched_1=foo"},
      {" PID: 1 NAME: sshd COMMAND: /usr/sbin/sshd -D", "dpid=1 destinationServiceName=sshd dproc=/usr/sbin/sshd -D"},
      {" RULENAME: x", "rulename=x"},
      {" ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(applyCEF(c.in), c.want) << c.in;
}

TEST(CEF, OnlyKeyPairsAfterMessageSplitName) {
  // The name ends before the first upper-case key; the extension follows.
  const std::string text = "ZORVA: Notice: MODULE: LogScan MESSAGE: Sigma match RULE: r1 LINE: x y";
  std::string got = transformCEF(text, 189);
  // RULE and LINE both map to reason, so the key appears twice.
  EXPECT_EQ(got, "CEF:0|Qelmarix|MAVO ZORVA|1|" + getUID("Sigma match") +
                     "|Sigma match|4|reason=r1 reason=x y msg=Sigma match RULE: r1 LINE: x y");
}

TEST(CEF, SeverityTable) {
  struct Case {
    int priority, severity;
  } cases[] = {{185, 10}, {187, 5}, {188, 8}, {189, 4}, {190, 3}, {191, 1}, {184, 0}};
  // 184 lies outside the mapped priorities and gives 0.
  for (const auto& c : cases) EXPECT_EQ(cefSeverity(c.priority), c.severity) << c.priority;
}

TEST(CEF, UIDIsCRC32InLowerHex) {
  // The digits are lower-case hex with no zero padding, so the empty string gives "0".
  EXPECT_EQ(getUID("123456789"), "cbf43926");
  EXPECT_EQ(getUID(""), "0");
  EXPECT_EQ(getUID("a"), "e8b7be43");
}

TEST(CEF, EscapeTable) {
  // The two escapers differ: the extension form escapes '=' but not '|', the header form escapes
  // '|' but not '=', and both double each backslash.
  EXPECT_EQ(escapeCEF("a=b\\c|d"), "a\\=b\\\\c|d");
  EXPECT_EQ(escapeCEFHeader("a=b\\c|d"), "a=b\\\\c\\|d");
  EXPECT_EQ(escapeCEF(""), "");
}

}  // namespace
}  // namespace zorva::log
