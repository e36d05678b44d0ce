#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the test fixtures, the
default configuration and small hand-made samples. Run from anywhere;
re-running rewrites the files (sealed and archived seeds differ in their
random bytes and time stamps). Targets whose first byte selects a mode
(see each target's source) get that byte in front of their seeds."""
import hashlib
import io
import os
import struct
import zipfile
import zlib
from base64 import b64encode

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus")
RULEHUB = os.path.join(ROOT, "tests", "rulehub", "testdata")
SIGBASE = os.path.join(RULEHUB, "sigbase")


def read(*parts):
    with open(os.path.join(ROOT, *parts), "rb") as f:
        return f.read()


def head(data, limit=4096):
    """The first whole lines of `data` up to about `limit` bytes."""
    if len(data) <= limit:
        return data
    cut = data.rfind(b"\n", 0, limit)
    return data[: cut + 1 if cut > 0 else limit]


def write(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def key_line(name):
    return read("keys", name).decode().strip()


def envelope(plain):
    """The hybrid envelope sealed for the built-in signature key."""
    pub = serialization.load_pem_public_key(read("keys", "signature_public.pem"))
    session, iv = os.urandom(16), os.urandom(16)
    body = zlib.compress(plain)
    body += b"\0" * (-len(body) % 16)
    enc = Cipher(algorithms.AES(session), modes.CBC(iv)).encryptor()
    sealed = pub.encrypt(session, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
    return b64encode(sealed + iv + enc.update(body) + enc.finalize())


def legacy(plain, name):
    """A file of the legacy scheme stored under `name`."""
    base = os.path.splitext(os.path.basename(name))[0]
    phrase, salt = key_line("legacy_passphrase.txt"), key_line("legacy_salt.txt")
    mixed = hashlib.md5((phrase + salt + base).encode()).hexdigest()
    key = hashlib.md5(mixed.encode()).hexdigest().encode()
    iv = os.urandom(16)
    padded = plain + b"\0" * (-len(plain) % 16)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return struct.pack("<Q", len(plain)) + iv + enc.update(padded) + enc.finalize()


def zip_of(entries, method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def pe(plus):
    """Headers of a small PE32 or PE32+ file with two sections."""
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40)
    opt_size = 240 if plus else 224
    coff = struct.pack("<HHIIIHH", 0x8664 if plus else 0x14C, 2, 0, 0, 0, opt_size, 0x0022)
    magic = 0x20B if plus else 0x10B
    opt = struct.pack("<HBBIIIII", magic, 14, 0, 0x200, 0x200, 0, 0x1000, 0x1000)
    opt += struct.pack("<Q", 0x140000000) if plus else struct.pack("<II", 0x1000, 0x400000)
    opt += struct.pack("<IIHHHHHHIIIIHH", 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, 0x3000, 0x400, 0, 3, 0x8160)
    sizes = "<QQQQ" if plus else "<IIII"
    opt += struct.pack(sizes, 0x100000, 0x1000, 0x100000, 0x1000) + struct.pack("<II", 0, 16)
    opt += b"\0" * (opt_size - len(opt))
    sections = b""
    for name, va in ((b".text", 0x1000), (b"page", 0x2000)):
        sections += struct.pack("<8sIIIIIIHHI", name, 0x200, va, 0x200, 0x400 if va == 0x1000 else 0x600, 0, 0, 0, 0,
                                0x60000020)
    return dos + b"PE\0\0" + coff + opt + sections + b"\0" * 64


def update_pack(plain, filler=7):
    """An update pack of `plain` under the built-in pack key."""
    key = key_line("updatepack_key.txt").encode()
    iv = bytes(range(0xA0, 0xB0))
    body = plain + b"\x5a" * filler
    body += b"\x5a" * (-len(body) % 16)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return struct.pack("<Q", len(plain)) + iv + enc.update(body) + enc.finalize()


def main():
    filename_iocs = read(SIGBASE, "signature-base", "iocs", "filename-iocs.txt")
    hashes_txt = read(SIGBASE, "signature-base", "iocs", "hash-iocs.txt")
    keywords = read(SIGBASE, "signature-base", "iocs", "keywords.txt")
    sigma_config = read("config", "sigma.yml")
    sigma_rule = read("signatures", "signature-base", "sigma", "lnx_shellshock.yml")

    write("ioc_columns", "filename", b"\0" + filename_iocs)
    write("ioc_columns", "filename-crlf", b"\0" + read(RULEHUB, "iocs", "filename-crlf.txt"))
    write("ioc_columns", "filename-base", b"\0" + head(read("signatures", "signature-base", "iocs", "filename-iocs.txt")))
    write("ioc_columns", "filename-rule", b"\3" + filename_iocs)
    write("ioc_columns", "hash-bad", b"\1" + hashes_txt)
    write("ioc_columns", "hash-good", b"\2" + read(SIGBASE, "custom-signatures", "iocs", "falsepositive-hashes.txt"))

    write("keyword_lines", "keywords", keywords)
    write("keyword_lines", "keywords-base", head(read("signatures", "signature-base", "iocs", "keyword-iocs.txt")))

    write("filetype_lines", "fixture", read(SIGBASE, "signature-base", "misc", "file-type-signatures.txt"))
    write("filetype_lines", "base", head(read("signatures", "signature-base", "misc", "file-type-signatures.txt")))

    write("excludes", "example", read("config", "directory-excludes.cfg.example"))
    write("excludes", "default", read("config", "directory-excludes.cfg"))

    entries = [("signature-base/", b""), ("signature-base/iocs/filename-iocs.txt", filename_iocs),
               ("signature-base/yara/a.yar", read(SIGBASE, "signature-base", "yara", "a.yar")),
               ("signature-base/yara/sub/b.yar", read(SIGBASE, "signature-base", "yara", "sub", "b.yar")),
               ("config/sigma.yml", sigma_config)]
    write("zip_store", "deflated.zip", zip_of(entries, zipfile.ZIP_DEFLATED))
    write("zip_store", "stored.zip", zip_of(entries[:3], zipfile.ZIP_STORED))

    write("envelope", "envelope", b"\0" + envelope(keywords))
    write("envelope", "envelope-empty", b"\0" + envelope(b""))
    write("envelope", "base64", b"\1" + b64encode(b"zorva signature base\n"))
    write("envelope", "zlib", b"\2" + zlib.compress(hashes_txt))
    write("envelope", "private-pem", b"\3" + read("tests", "cipher", "data", "small_private.pem"))
    write("envelope", "public-pem", b"\4" + read("keys", "log_public.pem"))
    write("envelope", "public-pem-ec", b"\4" + read("tests", "cipher", "data", "ec_public.pem"))

    write("legacy", "dat", b"\0" + legacy(hashes_txt, "signature-base/iocs/filename-iocs.dat"))
    yas = zlib.compress(b"rule r { condition: false }\n")
    write("legacy", "yas", b"\1" + legacy(b"\x01\x02" + yas[2:], "signature-base/yara/rules.yas"))
    write("legacy", "unpack", b"\2" + yas)
    write("legacy", "yms-hybrid", b"\3" + envelope(sigma_config))
    write("legacy", "yas-hybrid", b"\4" + envelope(yas))

    write("sigma_rules", "shellshock.yml", sigma_rule)
    write("sigma_rules", "susp_jexboss.yml", read("signatures", "signature-base", "sigma", "lnx_susp_jexboss.yml"))
    write("sigma_rules", "global.yml", b"""action: global
title: global part
logsource:
  product: linux
---
detection:
  selection|contains:
    - 'Failed password'
  filter:
    - 'from 10.0.0.'
  condition: selection and not filter
level: high
---
detection:
  keywords:
    - sudo
  timeframe: 5m
  condition: keywords | count() > 5
""")

    # Once hung the reader: yaml-cpp never consumes a "," outside a collection.
    write("sigma_rules", "stray-comma.yml", b"title: x\n---\n,\n")

    for i, cond in enumerate([b"selection", b"selection and not filter", b"1 of sel*", b"all of them",
                              b"(selection or keywords) and not (filter or sel1)", b"selection | count() by host > 5",
                              b"not 1 of them and sel2"]):
        write("sigma_condition", "cond%d" % i, cond)

    write("sigma_logsources", "default.yml", sigma_config)
    write("sigma_logsources", "windows.yml", b"""logsources:
  security:
    product: windows
    service: security
    conditions:
      EventLog: Security
    sources:
      - "WinEventLog:Security"
  web:
    category: webserver
    sources:
      - "File:/var/log/nginx/*.log"
      - "File:/var/log/apache?/access*"
""")

    write("pe_header", "pe32", pe(False))
    write("pe_header", "pe32plus", pe(True))

    for i, target in enumerate([b"127.0.0.1", b"syslog.example.org:514:CEF:tcp", b"[::1]:6514:JSON:tls",
                                b"host:1514:KV:udp", b"host:x", b"::::"]):
        write("syslog_target", "target%d" % i, target)

    package = zip_of([("zorva-core", b"\x7fELF"), ("zorva-core.sig", b"sig"), ("config/zorva.cfg", b"[x]\n"),
                      ("signature-base/yara/a.yar", read(SIGBASE, "signature-base", "yara", "a.yar"))],
                     zipfile.ZIP_DEFLATED)
    # The first byte gives the size of the pieces the body arrives in.
    write("updatepack", "pack", b"\x0f" + update_pack(package))
    write("updatepack", "pack-bytewise", b"\x00" + update_pack(package[:100], filler=16))
    write("updatepack", "pack-cut", b"\x20" + update_pack(package)[:200])
    write("update_response", "zip", b"\x7f" + package)
    write("update_response", "pack", b"\x7f" + update_pack(package))
    write("update_response", "pack-pieces", b"\x02" + update_pack(package))
    write("update_response", "refusal", b"\x7fInvalid product type")

    # First byte: 0 one entry name, 1 a ZIP archive of entries.
    for i, name in enumerate([b"zorva-core", b"signature-base/yara/sub/b.yar", b"./a//b/./c", b"../etc/passwd",
                              b"a/../../b", b"/etc/passwd", b"./", b"a/.."]):
        write("install_entries", "name%d" % i, b"\0" + name)
    write("install_entries", "package.zip", b"\1" + package)
    write("install_entries", "escape.zip", b"\1" + zip_of([("ok/file", b"x"), ("ok/../../evil", b"x"),
                                                             ("/abs", b"x"), ("dir/", b"")], zipfile.ZIP_STORED))

    # First byte: 0 a log alone, 1 a filter file, a NUL byte, then the log.
    scan_log = read("tests", "util", "report", "testdata", "web01.log")
    write("report_log", "web01.log", b"\0" + scan_log)
    write("report_log", "web01-filtered", b"\1" + b"MODULE: Filesystem\r\n(?i)apache\n\0" + scan_log)
    write("report_log", "bad-filter", b"\1" + b"(unclosed\n\0" + scan_log[:300])

    write("config_file", "default.cfg", read("config", "zorva.cfg"))
    for name in ("zorva_full.cfg", "zorva_malformed.cfg", "zorva_badsize.cfg"):
        write("config_file", name, read("tests", "scanner", "testdata", name))

    for i, args in enumerate([b"-p\n/tmp\n--quick", b"--syslog\nhost:514:CEF:tcp\n--nolog\n--csv",
                              b"--help", b"-l\n/tmp/x.log\n-o\n/tmp/x.csv\n--intense\n--max-runtime=3",
                              b"--pubkey\n-----BEGIN PUBLIC KEY-----\n--debug\n--cpulimit\n50",
                              b"--allreasons\n--nofs\n--noprocs\n--logfile\n--unknown-option"]):
        write("options", "args%d" % i, args)


if __name__ == "__main__":
    main()
