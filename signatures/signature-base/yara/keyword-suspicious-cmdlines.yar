/*
   Keyword rules: suspicious command lines, matched against log lines
   (and every keyword check of a line).
*/

rule ZORVA_Cmdline_Base64_Pipe_Shell {
   meta:
      description = "Command line decodes base64 data straight into a shell"
      reference = "https://attack.mitre.org/techniques/T1140/"
      score = 75
   strings:
      $x1 = /base64\s+(-d|--decode|-di)[^|\n]{0,80}\|\s*(sudo\s+)?(ba|da|z)?sh\b/ ascii
   condition:
      $x1
}

rule ZORVA_Cmdline_Download_Chmod_Temp {
   meta:
      description = "Command line downloads a file into a temporary folder and makes it executable"
      reference = "https://attack.mitre.org/techniques/T1105/"
      score = 80
   strings:
      $x1 = /(curl|wget)\s[^\n]{0,200}\/(tmp|dev\/shm|var\/tmp)\/[^\n]{0,120}chmod\s+(\+x|[0-7]?[0-7][0-7][157])\s+\S*\/(tmp|dev\/shm|var\/tmp)\// ascii
   condition:
      $x1
}

rule ZORVA_Cmdline_Python_Pty_Spawn {
   meta:
      description = "Command line upgrades a shell to a terminal with python's pty module"
      reference = "https://attack.mitre.org/techniques/T1059/006/"
      score = 60
   strings:
      $x1 = /python[23]?(\.[0-9]+)?\s+-c\s+["']import\s+pty\s*;\s*pty\.spawn\(/ ascii
   condition:
      $x1
}
