/*
   Log rules: matched against every line of a log file.
*/

rule ZORVA_Log_Sudo_Command_From_Temp {
   meta:
      description = "sudo ran a program from a temporary folder"
      reference = "https://attack.mitre.org/techniques/T1548/003/"
      score = 70
   strings:
      $x1 = /sudo(\[[0-9]+\])?:\s+\S+\s*:.{0,200}COMMAND=\/(tmp|dev\/shm|var\/tmp)\// ascii
   condition:
      $x1
}

rule ZORVA_Log_New_User_UID0 {
   meta:
      description = "A new account with user id 0 (a second root) was created"
      reference = "https://attack.mitre.org/techniques/T1136/001/"
      score = 90
   strings:
      $x1 = /useradd(\[[0-9]+\])?: new user: name=[^,]{1,64}, UID=0,/ ascii
   condition:
      $x1
}

rule ZORVA_Log_Audit_Disabled {
   meta:
      description = "The kernel audit system was switched off"
      reference = "https://attack.mitre.org/techniques/T1562/012/"
      score = 70
   strings:
      $x1 = /audit_enabled=0 old=1/ ascii
   condition:
      $x1
}
