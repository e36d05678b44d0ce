#!/usr/bin/env python3
"""Generates a synthetic signature base of a given size (deterministic)."""
import hashlib
import os
import random
import sys

out = sys.argv[1]
n_fname, n_hash, n_kw, n_yara = (int(x) for x in sys.argv[2:6])
# --regex-heavy: nine of ten file-name IOCs case-insensitive expressions with ".*"
regex_heavy = "--regex-heavy" in sys.argv[6:]
rnd = random.Random(1)
words = ["svc", "upd", "kworker", "sshd", "cron", "miner", "xmr", "loader", "agent", "dropper", "shell",
         "proxy", "tunnel", "implant", "beacon", "helper", "daemon", "sync", "cache", "init"]

def word():
    return rnd.choice(words) + str(rnd.randrange(100000))

iocs = os.path.join(out, "signature-base", "iocs")
yara = os.path.join(out, "signature-base", "yara")
os.makedirs(iocs, exist_ok=True)
os.makedirs(yara, exist_ok=True)

with open(os.path.join(iocs, "filename-iocs.txt"), "w") as f:
    for i in range(n_fname):
        if i % 500 == 0:
            f.write("# Group %d\n" % (i // 500))
        if regex_heavy and i % 2 == 0:
            f.write("(?i)\\\\usr\\\\lib\\\\%s\\\\.*%s\\.so;%d\n" % (word(), word(), 50 + i % 50))
        elif i % 5 == 0 or (regex_heavy and i % 10 != 9):
            f.write("(?i)/tmp/\\.%s/.*\\.(sh|py);%d\n" % (word(), 60 + i % 40))
        else:
            f.write("\\\\usr\\\\lib\\\\%s\\\\%s\\.so;%d\n" % (word(), word(), 50 + i % 50))

with open(os.path.join(iocs, "hash-iocs.txt"), "w") as f:
    for i in range(n_hash):
        h = hashlib.sha256(str(i).encode()).hexdigest()
        f.write("%s;Sample %d\n" % (h[: (32, 40, 64)[i % 3]], i))

with open(os.path.join(iocs, "keywords.txt"), "w") as f:
    for i in range(n_kw):
        if i % 250 == 0:
            f.write("# Keyword group %d\n" % (i // 250))
        f.write("%s-%s.exe\n" % (word(), i))

per_file = 100
for fi in range((n_yara + per_file - 1) // per_file):
    with open(os.path.join(yara, "set%03d.yar" % fi), "w") as f:
        for ri in range(fi * per_file, min(n_yara, (fi + 1) * per_file)):
            f.write('rule R%05d {\n  meta:\n    description = "synthetic %d"\n    score = %d\n'
                    '  strings:\n    $a = "%s-%d" ascii wide\n    $b = { 4D 5A ?? ?? %02X %02X }\n'
                    '    $c = /%s[0-9]{2,4}\\.bin/ nocase\n'
                    '  condition:\n    ($a or ($b and $c)) and filesize < 10MB and extension != ".txt"\n}\n'
                    % (ri, ri, 50 + ri % 50, word(), ri, ri % 256, (ri * 7) % 256, word()))
