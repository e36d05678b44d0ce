/*
   The scanner's own results: a log file (text, key-value or JSON lines) or
   a CSV list written by an earlier run quotes the evidence of every finding
   and would otherwise be reported itself. A file this rule matches is not
   reported (the file scan clears its score); the rule name is fixed.

   What it matches, always from the first byte of the file:
   - text and key-value logs: a first line in the layout
     "<timestamp> <host>/<address> ZORVA: <Level>: MODULE: <Module> MESSAGE: "
     (key-value: "MODULE='<Module>' MESSAGE='");
   - JSON logs: a first line that is an object with the members "level",
     "scanner":"ZORVA" and "timestamp" in the scanner's sorted member order;
   - CSV lists: "<md5>,<path>,<score>" lines, the MD5 being 32 lower-case
     hexadecimal digits or empty, the file ending in a line break after the
     last line's score.
*/

rule FalsePositive_MAVO_Report {
   meta:
      description = "Log file or CSV list written by the scanner"
      reference = "not set"
      falsepositive = true
      score = 0
   strings:
      $text = /[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z [^\n]{1,300} ZORVA: (Debug|Info|Notice|Alert|Warning|Error): MODULE(: [A-Za-z]{2,20} MESSAGE: |='[A-Za-z]{2,20}' MESSAGE=')/ ascii
      $json = /\{"[^\n]{0,8000}"level":"(Debug|Info|Notice|Alert|Warning|Error)","[^\n]{0,8000}"scanner":"ZORVA",[^\n]{0,8000}"timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"/ ascii
   condition:
      $text at 0
      or $json at 0
      or (
         filesize > 4
         and (
            (uint8(0) == 0x2C and uint8(1) != 0x2C)
            or (
               uint8(32) == 0x2C
               and for all i in (0..31) : (
                  (uint8(i) >= 0x30 and uint8(i) <= 0x39) or (uint8(i) >= 0x61 and uint8(i) <= 0x66)
               )
            )
         )
         and uint8(filesize - 1) == 0x0A
         and for any k in (3..13) : (
            uint8(filesize - k) == 0x2C
            and for all m in (2..k - 1) : (
               (uint8(filesize - m) >= 0x30 and uint8(filesize - m) <= 0x39)
               or (m == k - 1 and k > 3 and uint8(filesize - m) == 0x2D)
            )
         )
      )
}
