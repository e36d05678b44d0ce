// Rules of the deep dive benchmark: a few plain strings, a hex string and a
// PE header condition, in the shape of real memory rules.
rule Bench_Backdoor_User {
  meta:
    score = 75
    description = "adds a backdoor user"
  strings:
    $a = "net user bench-backdoor" ascii
    $b = "/add" ascii
  condition:
    all of them
}

rule Bench_Carved_PE {
  meta:
    score = 70
    description = "planted benchmark executable"
  strings:
    $m = "BENCH-PE-MARKER"
  condition:
    uint16(0) == 0x5a4d and $m
}

rule Bench_Marker_Anywhere {
  meta:
    score = 45
    description = "benchmark marker"
  strings:
    $m = "BENCH-PE-MARKER"
  condition:
    $m
}

rule Bench_Hex_Pattern {
  meta:
    score = 60
  strings:
    $h = { 63 6D 64 2E 65 78 65 20 2F 63 }
    $w = "whoami" nocase
  condition:
    $h and $w
}

rule Bench_Never {
  meta:
    score = 90
  strings:
    $a = "this text is nowhere in the image" wide ascii
    $r = /evil[0-9]{4}payload/
  condition:
    any of them
}
