/*
   Reverse-shell one-liners in scripts and other text files.
*/

rule ZORVA_RevShell_DevTcp_Interactive {
   meta:
      description = "Interactive shell redirected to a /dev/tcp or /dev/udp socket"
      reference = "https://attack.mitre.org/techniques/T1059/004/"
      score = 80
   strings:
      $x1 = /\b(ba)?sh\s+-i\s*[0-9]?>&\s*\/dev\/(tcp|udp)\/[0-9A-Za-z.\-]+\/[0-9]{1,5}/ ascii
      $x2 = /exec\s+[0-9]{2,3}<>\/dev\/tcp\/[0-9A-Za-z.\-]+\/[0-9]{1,5}/ ascii
   condition:
      filesize < 2MB and 1 of them
}

rule ZORVA_RevShell_Netcat_Exec {
   meta:
      description = "Netcat or a named pipe feeds a shell to a remote peer"
      reference = "https://attack.mitre.org/techniques/T1059/004/"
      score = 75
   strings:
      $x1 = /\bn(et)?cat?(\.traditional|\.openbsd)?\s+(-[a-z]+\s+)*-(c|e)\s+\/bin\/(ba|da|z)?sh\b/ ascii
      $x2 = /mkfifo\s+\S+\s*;\s*(cat|tail\s+-f)\s+\S+\s*\|\s*\/bin\/(ba)?sh\s+-i/ ascii
      $x3 = /\/bin\/(ba)?sh\s+-i\s*(2>&1\s*)?\|\s*n(et)?cat?\s+[0-9A-Za-z.\-]+\s+[0-9]{1,5}\s*>\s*\S+/ ascii
   condition:
      filesize < 2MB and 1 of them
}

rule ZORVA_RevShell_Python_Socket {
   meta:
      description = "Python code connects a socket and maps it onto a shell's standard streams"
      reference = "https://attack.mitre.org/techniques/T1059/006/"
      score = 75
   strings:
      $s1 = "socket.socket(" ascii
      $s2 = ".connect((" ascii
      $s3 = /os\.dup2\(\s*\w+\.fileno\(\)\s*,\s*[012]\s*\)/ ascii
      $b1 = "/bin/sh" ascii
      $b2 = "/bin/bash" ascii
      $b3 = "pty.spawn(" ascii
   condition:
      filesize < 500KB and all of ($s*) and 1 of ($b*)
}

rule ZORVA_RevShell_Perl_Socket {
   meta:
      description = "Perl code connects a socket, duplicates it onto STDIN and runs a shell"
      reference = "https://attack.mitre.org/techniques/T1059/"
      score = 75
   strings:
      $s1 = "use Socket" ascii
      $s2 = /open\s*\(\s*STDIN\s*,\s*["']>&/ ascii
      $s3 = /exec\s*\(?\s*["']\/bin\/(ba)?sh(\s+-i)?["']/ ascii
   condition:
      filesize < 500KB and all of them
}
