/*
   Web shells by generic traits: server-side code that hands request
   parameters to an interpreter or the operating system.
*/

rule ZORVA_WebShell_PHP_Request_Exec {
   meta:
      description = "PHP code passes a request parameter straight to eval, assert or a command function"
      reference = "https://attack.mitre.org/techniques/T1505/003/"
      score = 80
   strings:
      $php = "<?" ascii
      $x1 = /\b(eval|assert|system|passthru|shell_exec|exec|popen|proc_open|pcntl_exec)\s*\(\s*(base64_decode\s*\(\s*|stripslashes\s*\(\s*|urldecode\s*\(\s*)?\$_(GET|POST|REQUEST|COOKIE|SERVER)\s*\[/ nocase ascii
   condition:
      filesize < 500KB and $php and $x1
}

rule ZORVA_WebShell_PHP_Obfuscated_Eval {
   meta:
      description = "PHP code evaluates data it first decodes (gzinflate, str_rot13, base64) - packed web shell"
      reference = "https://attack.mitre.org/techniques/T1027/"
      score = 70
   strings:
      $php = "<?" ascii
      $x1 = /\beval\s*\(\s*(gzinflate|gzuncompress|gzdecode|str_rot13|base64_decode)\s*\(\s*(gzinflate|gzuncompress|str_rot13|base64_decode)\s*\(/ nocase ascii
      $x2 = /\bassert\s*\(\s*(gzinflate|str_rot13|base64_decode)\s*\(/ nocase ascii
      $x3 = /preg_replace\s*\(\s*["'].{1,40}\/e["']\s*,/ nocase ascii
   condition:
      filesize < 1MB and $php and 1 of ($x*)
}

rule ZORVA_WebShell_JSP_Runtime_Exec {
   meta:
      description = "JSP page runs a request parameter as an operating system command"
      reference = "https://attack.mitre.org/techniques/T1505/003/"
      score = 80
   strings:
      $jsp1 = "<%" ascii
      $exec1 = "Runtime.getRuntime().exec(" ascii
      $exec2 = "new ProcessBuilder(" ascii
      $req = "request.getParameter(" ascii
   condition:
      filesize < 500KB and $jsp1 and 1 of ($exec*) and $req
}

rule ZORVA_WebShell_ASPX_Process_Start {
   meta:
      description = "ASP.NET page starts a process with a request value as command"
      reference = "https://attack.mitre.org/techniques/T1505/003/"
      score = 80
   strings:
      $page = /<%@\s*Page\s+Language\s*=\s*"?(C#|VB|Jscript)/ nocase ascii
      $proc1 = "Process.Start(" ascii
      $proc2 = "ProcessStartInfo(" ascii
      $req1 = "Request.Form[" ascii
      $req2 = "Request.QueryString[" ascii
      $req3 = "Request[" ascii
      $req4 = "Request.Item[" ascii
   condition:
      filesize < 500KB and $page and 1 of ($proc*) and 1 of ($req*)
}
