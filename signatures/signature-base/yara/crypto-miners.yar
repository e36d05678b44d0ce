/*
   Crypto-currency miners: pool URLs and miner configurations.
*/

rule ZORVA_Miner_Stratum_Pool_URL {
   meta:
      description = "Mining pool address using the stratum protocol"
      reference = "https://attack.mitre.org/techniques/T1496/"
      score = 70
   strings:
      $x1 = /stratum2?\+(tcp|ssl|tls):\/\/[0-9A-Za-z.\-]{3,80}:[0-9]{2,5}/ ascii wide nocase
   condition:
      $x1
}

rule ZORVA_Miner_XMRig_Style_Config {
   meta:
      description = "Miner configuration in the XMRig JSON layout (pools with url and user, donate level)"
      reference = "https://attack.mitre.org/techniques/T1496/"
      score = 80
   strings:
      $k1 = "\"pools\"" ascii
      $k2 = "\"url\"" ascii
      $k3 = "\"user\"" ascii
      $m1 = "\"donate-level\"" ascii
      $m2 = "\"randomx\"" ascii
      $m3 = "\"cpu\"" ascii
      $m4 = "\"nicehash\"" ascii
   condition:
      filesize < 200KB and all of ($k*) and 2 of ($m*)
}

rule ZORVA_Miner_Command_Line {
   meta:
      description = "Miner started with a pool, wallet and algorithm on the command line"
      reference = "https://attack.mitre.org/techniques/T1496/"
      score = 75
   strings:
      $x1 = /\s(-o|--url[= ])\s*[0-9A-Za-z.\-]{3,80}:[0-9]{2,5}\s(.{0,200}\s)?(-u|--user[= ])\s*[0-9A-Za-z]{30,}/ ascii
      $a1 = /\s(-a|--algo[= ])\s*(rx\/0|cn\/r|cryptonight|randomx|argon2)/ ascii
   condition:
      filesize < 1MB and $x1 and $a1
}
