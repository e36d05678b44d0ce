/*
   User-space rootkits loaded through LD_PRELOAD or /etc/ld.so.preload.
*/

rule ZORVA_Rootkit_LDPreload_Hooking_Library {
   meta:
      description = "Shared library that resolves the real libc functions with dlsym and hooks the directory, file and socket listing calls a rootkit needs to hide"
      reference = "https://attack.mitre.org/techniques/T1574/006/"
      score = 75
   strings:
      $dlsym = "dlsym" ascii fullword
      $preload = "/etc/ld.so.preload" ascii
      $h1 = "readdir64" ascii fullword
      $h2 = "readdir" ascii fullword
      $h3 = "fopen64" ascii fullword
      $h4 = "__lxstat" ascii fullword
      $h5 = "__xstat" ascii fullword
      $proc1 = "/proc/net/tcp" ascii
      $proc2 = "/proc/self/maps" ascii
   condition:
      uint32(0) == 0x464c457f and uint16(0x10) == 3 and filesize < 2MB
      and $dlsym and $preload and 2 of ($h*) and 1 of ($proc*)
}

rule ZORVA_Rootkit_LDPreload_Installer {
   meta:
      description = "Script writes a library into /etc/ld.so.preload or exports LD_PRELOAD with a library from a temporary folder"
      reference = "https://attack.mitre.org/techniques/T1574/006/"
      score = 80
   strings:
      $x1 = /(echo|printf)\s+["']?\/\S+\.so(\.[0-9]+)*["']?\s*(>>?|\|\s*(sudo\s+)?tee\s+(-a\s+)?)\s*\/etc\/ld\.so\.preload/ ascii
      $x2 = /LD_PRELOAD=["']?\/(tmp|dev\/shm|var\/tmp)\/\S+\.so/ ascii
   condition:
      filesize < 2MB and 1 of them
}
