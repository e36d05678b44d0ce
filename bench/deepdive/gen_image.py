#!/usr/bin/env python3
"""Writes a benchmark image: a sparse file with random regions, small PE
files planted at regular distances and plain rule hits in between.

usage: gen_image.py <path> <size-in-MiB> [seed]
"""
import os
import random
import struct
import sys

MIB = 1 << 20


def small_pe(marker: bytes, dll: bool) -> bytes:
    """A PE32 image with one .text section; `marker` sits in the DOS stub."""
    lfanew = 0x80
    b = bytearray(0x400)
    b[0:2] = b"MZ"
    b[0x10:0x10 + len(marker)] = marker
    struct.pack_into("<I", b, 0x3C, lfanew)
    b[lfanew:lfanew + 4] = b"PE\0\0"
    fh = lfanew + 4
    opt_size = 96 + 16 * 8
    chars = 0x2102 if dll else 0x0102
    struct.pack_into("<HHIIIHH", b, fh, 0x14C, 1, 0, 0, 0, opt_size, chars)
    opt = fh + 20
    struct.pack_into("<H", b, opt, 0x10B)
    struct.pack_into("<I", b, opt + 16, 0x1000)
    struct.pack_into("<II", b, opt + 32, 0x1000, 0x200)
    struct.pack_into("<H", b, opt + 68, 2)
    struct.pack_into("<I", b, opt + 92, 16)
    sh = opt + opt_size
    b[sh:sh + 5] = b".text"
    struct.pack_into("<IIII", b, sh + 8, 0x200, 0x1000, 0x200, 0x200)
    b[0x200:0x400] = b"\xcc" * 0x200
    return bytes(b)


def main() -> None:
    path, size_mib = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    size = size_mib * MIB
    with open(path, "wb") as f:
        f.truncate(size)
        # 2 MiB of random data at the start of every 8 MiB: a quarter of the
        # image is noise, the rest stays sparse (reads as zeros).
        for off in range(0, size, 8 * MIB):
            f.seek(off)
            f.write(rng.randbytes(min(2 * MIB, size - off)))
        planted = {"pe": 0, "hit": 0}
        # A small executable every 16 MiB (every other one a DLL) carrying a
        # marker that one rule looks for; a text hit every 32 MiB.
        for n, off in enumerate(range(3 * MIB + 4096, size - 4096, 16 * MIB)):
            f.seek(off)
            f.write(small_pe(b"BENCH-PE-MARKER", dll=n % 2 == 1))
            planted["pe"] += 1
        for off in range(5 * MIB + 777, size - 4096, 32 * MIB):
            f.seek(off)
            f.write(b"...cmd.exe /c whoami && net user bench-backdoor P@ss /add...")
            planted["hit"] += 1
    print(f"image {path}: {size_mib} MiB, {planted['pe']} executables, {planted['hit']} text hits")


if __name__ == "__main__":
    main()
