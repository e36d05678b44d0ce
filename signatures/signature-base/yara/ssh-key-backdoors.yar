/*
   Scripts that plant SSH keys for persistent access.
*/

rule ZORVA_SSH_Key_Backdoor_Script {
   meta:
      description = "Script appends a hard-coded public key to an authorized_keys file"
      reference = "https://attack.mitre.org/techniques/T1098/004/"
      score = 80
   strings:
      $x1 = /(echo|printf)\s+(-e\s+|-n\s+)?["']?(ssh-(rsa|ed25519|dss)|ecdsa-sha2-nistp[0-9]+)\s+AAAA[0-9A-Za-z+\/]{20,}[^\n]{0,400}>>\s*["']?\S*\.ssh\/authorized_keys/ ascii
   condition:
      filesize < 2MB and $x1
}

rule ZORVA_SSH_Authorized_Keys_Locked {
   meta:
      description = "Script makes an authorized_keys file immutable so that it cannot be cleaned"
      reference = "https://attack.mitre.org/techniques/T1098/004/"
      score = 70
   strings:
      $x1 = /chattr\s+(-R\s+)?\+[ai]+\s+\S*\.ssh(\/authorized_keys)?/ ascii
   condition:
      filesize < 2MB and $x1
}
