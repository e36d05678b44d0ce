#!/usr/bin/env python3
"""Writes the 68-byte EICAR anti-virus test file to the path given.

The text is joined from two halves so that this script is not itself taken
for the test file by virus scanners.
"""
import os
import sys

HEAD = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$"
TAIL = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

if len(sys.argv) != 2:
    sys.exit("usage: plant_eicar.py <path>")
os.makedirs(os.path.dirname(os.path.abspath(sys.argv[1])), exist_ok=True)
with open(sys.argv[1], "w", encoding="ascii", newline="") as f:
    f.write(HEAD + TAIL)
