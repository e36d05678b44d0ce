#!/bin/sh
# Writes an auditd log of about N lines (default 300,000) to standard output,
# in the shape auditd 3.0 writes with log_format = ENRICHED: execs of common
# programs (SYSCALL, EXECVE with some hex-encoded and split arguments, CWD,
# two PATH records, PROCTITLE, EOE), file creations, connects, logins and
# credential records, with rising serial numbers. Used by the log scan and
# Sigma benchmarks; deterministic (fixed seed).
set -eu
lines=${1:-300000}
awk -v want="$lines" 'BEGIN {
  srand(11)
  split("ls cat grep sed awk ps id whoami systemctl apt-get curl wget tar gzip find sort uniq head tail cron", progs, " ")
  split("/usr/bin /bin /usr/sbin", dirs, " ")
  split("/root /home/alice /var/www /tmp /srv/app", cwds, " ")
  gs = sprintf("%c", 29)
  t = 1734250000; serial = 5000; n = 0
  while (n < want) {
    serial++; t += 0.013
    stamp = sprintf("audit(%.3f:%d): ", t, serial)
    r = rand()
    p = progs[int(rand() * 20) + 1]; d = dirs[int(rand() * 3) + 1]; c = cwds[int(rand() * 5) + 1]
    pid = 3000 + int(rand() * 60000); ppid = 1000 + int(rand() * 3000)
    user = (rand() < 0.3) ? "root" : "alice"; uid = (user == "root") ? 0 : 1000
    ids = sprintf("ppid=%d pid=%d auid=1000 uid=%d gid=%d euid=%d suid=%d fsuid=%d egid=%d sgid=%d fsgid=%d tty=pts1 ses=9", ppid, pid, uid, uid, uid, uid, uid, uid, uid, uid)
    names = sprintf("AUID=\"alice\" UID=\"%s\" GID=\"%s\" EUID=\"%s\" SUID=\"%s\" FSUID=\"%s\" EGID=\"%s\" SGID=\"%s\" FSGID=\"%s\"", user, user, user, user, user, user, user, user)
    if (r < 0.75) {
      printf "type=SYSCALL msg=%sarch=c000003e syscall=59 success=yes exit=0 a0=55d1c2a3b2f0 a1=55d1c2a3b350 a2=55d1c2a3b370 a3=8 items=2 %s comm=\"%s\" exe=\"%s/%s\" subj=unconfined key=\"exec\"%sARCH=x86_64 SYSCALL=execve %s\n", stamp, ids, p, d, p, gs, names
      if (rand() < 0.1) {
        printf "type=EXECVE msg=%sargc=3 a0=\"%s\" a1=\"-c\" a2=6563686F20226869207468657265222026262073797374656D63746C20737461747573\n", stamp, p
      } else if (rand() < 0.05) {
        printf "type=EXECVE msg=%sargc=2 a0=\"%s\" a1_len=24 a1[0]=\"--output=/var/\" a1[1]=\"tmp/report\"\n", stamp, p
      } else {
        printf "type=EXECVE msg=%sargc=3 a0=\"%s\" a1=\"-l\" a2=\"/var/log/syslog\"\n", stamp, p
      }
      printf "type=CWD msg=%scwd=\"%s\"\n", stamp, c
      printf "type=PATH msg=%sitem=0 name=\"%s/%s\" inode=%d dev=08:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0%sOUID=\"root\" OGID=\"root\"\n", stamp, d, p, 100000 + serial, gs
      printf "type=PATH msg=%sitem=1 name=\"/lib64/ld-linux-x86-64.so.2\" inode=1234 dev=08:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0%sOUID=\"root\" OGID=\"root\"\n", stamp, gs
      printf "type=PROCTITLE msg=%sproctitle=%s\n", stamp, "6C73002D6C002F7661722F6C6F672F7379736C6F67"
      printf "type=EOE msg=%s\n", stamp
      n += 7
    } else if (r < 0.85) {
      printf "type=SYSCALL msg=%sarch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=7ffd1 a2=241 a3=1b6 items=2 %s comm=\"%s\" exe=\"%s/%s\" subj=unconfined key=\"files\"%sARCH=x86_64 SYSCALL=openat %s\n", stamp, ids, p, d, p, gs, names
      printf "type=CWD msg=%scwd=\"%s\"\n", stamp, c
      printf "type=PATH msg=%sitem=0 name=\"%s\" inode=77 dev=08:01 mode=040755 ouid=0 ogid=0 rdev=00:00 nametype=PARENT cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0\n", stamp, c
      printf "type=PATH msg=%sitem=1 name=\"out-%d.txt\" inode=%d dev=08:01 mode=0100644 ouid=%d ogid=%d rdev=00:00 nametype=CREATE cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0\n", stamp, serial, 200000 + serial, uid, uid
      printf "type=EOE msg=%s\n", stamp
      n += 5
    } else if (r < 0.92) {
      printf "type=SYSCALL msg=%sarch=c000003e syscall=42 success=yes exit=0 a0=3 a1=7ffd2 a2=10 a3=0 items=0 %s comm=\"curl\" exe=\"/usr/bin/curl\" subj=unconfined key=\"net\"%sARCH=x86_64 SYSCALL=connect %s\n", stamp, ids, gs, names
      printf "type=SOCKADDR msg=%ssaddr=020001BBC0A8%02X%02X0000000000000000%sSADDR={ saddr_fam=inet laddr=192.168.%d.%d lport=443 }\n", stamp, int(rand() * 250), int(rand() * 250), gs, 1, 2
      printf "type=EOE msg=%s\n", stamp
      n += 3
    } else {
      printf "type=USER_START msg=%spid=%d uid=0 auid=1000 ses=9 subj=unconfined msg=\x27op=PAM:session_open grantors=pam_limits,pam_unix acct=\"%s\" exe=\"/usr/sbin/sshd\" hostname=203.0.113.9 addr=203.0.113.9 terminal=ssh res=success\x27%sUID=\"root\" AUID=\"alice\"\n", stamp, pid, user, gs
      printf "type=CRED_ACQ msg=%spid=%d uid=0 auid=1000 ses=9 subj=unconfined msg=\x27op=PAM:setcred grantors=pam_unix acct=\"%s\" exe=\"/usr/sbin/sshd\" hostname=203.0.113.9 addr=203.0.113.9 terminal=ssh res=success\x27%sUID=\"root\" AUID=\"alice\"\n", stamp, pid, user, gs
      n += 2
    }
  }
}'
