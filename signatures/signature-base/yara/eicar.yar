/*
   The EICAR anti-virus test file: proves that content scanning works.
*/

rule ZORVA_EICAR_Test_File {
   meta:
      description = "EICAR anti-virus test file"
      reference = "https://www.eicar.org/download-anti-malware-testfile/"
      score = 70
   strings:
      $head = { 58 35 4F 21 50 25 40 41 50 5B 34 5C 50 5A 58 35 34 28 50 5E 29 37 43 43 29 37 7D 24 }
      $name = "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*" ascii
   condition:
      $head at 0 and $name and filesize < 128
}
