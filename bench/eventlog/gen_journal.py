#!/usr/bin/env python3
"""Writes N journal entries in the journal export format to standard output:
the mix of a busy Debian server (sshd, sudo, cron, systemd units, kernel,
audit records), a dozen fields each, with the trusted fields journald adds.

usage: gen_journal.py <entries>"""
import random
import sys

T0 = 1765782000000000
BOOT = "5b1d6c0e9f2a4e3c8f1a2b3c4d5e6f70"
MACHINE = "0123456789abcdef0123456789abcdef"


def main():
    n = int(sys.argv[1])
    rnd = random.Random(7)
    out = sys.stdout
    users = ["deploy", "backup", "www-data", "alice", "bob"]
    units = ["nginx.service", "cron.service", "ssh.service", "systemd-logind.service", "postgresql@15-main.service"]
    for i in range(n):
        t = T0 + i * 50000
        k = i % 20
        ip = "198.51.%d.%d" % (rnd.randrange(256), rnd.randrange(256))
        pid = 1000 + rnd.randrange(60000)
        if k < 6:
            ident, comm, exe, unit, transport = "sshd", "sshd", "/usr/sbin/sshd", "ssh.service", "syslog"
            msg = rnd.choice([
                "Accepted publickey for %s from %s port %d ssh2: ED25519 SHA256:q8Xw1kzv" % (rnd.choice(users), ip, 40000 + k),
                "Failed password for invalid user admin from %s port %d ssh2" % (ip, 40000 + k),
                "pam_unix(sshd:session): session opened for user %s(uid=1000) by (uid=0)" % rnd.choice(users),
                "Received disconnect from %s port %d:11: disconnected by user" % (ip, 40000 + k),
                "Connection closed by authenticating user root %s port %d [preauth]" % (ip, 40000 + k)])
        elif k < 8:
            ident, comm, exe, unit, transport = "sudo", "sudo", "/usr/bin/sudo", "session-3.scope", "syslog"
            msg = "  %s : TTY=pts/0 ; PWD=/home/%s ; USER=root ; COMMAND=/usr/bin/systemctl restart %s" % (
                rnd.choice(users), rnd.choice(users), rnd.choice(units))
        elif k < 10:
            ident, comm, exe, unit, transport = "CRON", "cron", "/usr/sbin/cron", "cron.service", "syslog"
            msg = "(root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)"
        elif k < 15:
            ident, comm, exe, unit, transport = "systemd", "systemd", "/usr/lib/systemd/systemd", "init.scope", "journal"
            msg = rnd.choice(["Started %s - Regular background program processing daemon." % rnd.choice(units),
                              "Starting %s..." % rnd.choice(units),
                              "%s: Deactivated successfully." % rnd.choice(units),
                              "Finished logrotate.service - Rotate log files."])
        elif k < 17:
            ident, comm, exe, unit, transport = "kernel", "", "", "", "kernel"
            msg = rnd.choice(["[UFW BLOCK] IN=eth0 OUT= MAC=52:54:00:12:34:56 SRC=%s DST=10.0.0.5 LEN=60 PROTO=TCP SPT=%d DPT=23" % (ip, 40000 + k),
                              "usb 1-1: new high-speed USB device number %d using xhci_hcd" % k])
        elif k < 19:
            ident, comm, exe, unit, transport = "nginx", "nginx", "/usr/sbin/nginx", "nginx.service", "stdout"
            msg = '%s - - [15/Dec/2025:07:00:00 +0000] "GET /index.html HTTP/1.1" 200 612 "-" "curl/7.88.1"' % ip
        else:
            ident, comm, exe, unit, transport = "audit", "", "", "", "audit"
            msg = ('SYSCALL arch=c000003e syscall=59 success=yes exit=0 a0=55d1 a1=55d2 a2=55d3 a3=0 items=2 ppid=%d '
                   'pid=%d auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 '
                   'comm="systemctl" exe="/usr/bin/systemctl" key="exec"' % (pid - 1, pid))
        f = ["__REALTIME_TIMESTAMP=%d" % t, "__MONOTONIC_TIMESTAMP=%d" % (t - T0 + 5000000), "_BOOT_ID=" + BOOT,
             "_MACHINE_ID=" + MACHINE, "_HOSTNAME=web01", "_TRANSPORT=" + transport, "PRIORITY=6",
             "SYSLOG_FACILITY=%d" % (4 if ident in ("sshd", "sudo") else 3), "SYSLOG_IDENTIFIER=" + ident]
        if transport == "audit":
            f += ["_AUDIT_TYPE=1300", "_AUDIT_TYPE_NAME=SYSCALL", "_AUDIT_ID=%d" % i,
                  "_SOURCE_REALTIME_TIMESTAMP=%d" % t]
        elif comm:
            f += ["_PID=%d" % pid, "_UID=0", "_GID=0", "_COMM=" + comm, "_EXE=" + exe,
                  "_CMDLINE=%s -D" % exe, "_SYSTEMD_UNIT=" + unit, "_CAP_EFFECTIVE=1ffffffffff"]
        f.append("MESSAGE=" + msg)
        out.write("\n".join(f))
        out.write("\n\n")


if __name__ == "__main__":
    main()
