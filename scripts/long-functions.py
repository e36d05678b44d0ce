#!/usr/bin/env python3
"""Lists the C++ functions longer than a limit (default 60 lines).

A function's length runs from the first line of its declaration to the line
of its closing brace. The count matches braces after removing comments,
string and character literals; a lambda counts as part of the function that
holds it. Usage: long-functions.py [--limit N] [paths...] (default: src).
"""
import argparse
import os
import re
import sys

EXTS = (".cpp", ".cc", ".h", ".hpp")
LITERAL = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)


def blank(text):
    """The text with comments and literals replaced by spaces (newlines kept)."""
    def keep_lines(m):
        s = m.group(0)
        return "".join(c if c == "\n" else " " for c in s)
    return LITERAL.sub(keep_lines, text)


def header_kind(header):
    h = header.strip()
    if re.search(r'\bnamespace\b', h) or re.match(r'extern\s*$', h):
        return "scope"
    if re.match(r'(template\s*<.*>\s*)?(class|struct|union|enum)\b', h, re.S) and not re.search(r'\)\s*$', h):
        return "scope"
    if "(" in h and not re.search(r'=\s*[^=]*$', h.split("(")[0]):
        return "function"
    return "other"


def functions(text):
    code = blank(text)
    stack = []  # kinds of the open braces
    start = 0  # offset where the current declaration begins
    for i, c in enumerate(code):
        if c == "{":
            in_function = any(k in ("function", "inner") for k, _ in stack)
            kind = "inner" if in_function else header_kind(code[start:i])
            stack.append((kind, start if kind == "function" else i))
            start = i + 1
        elif c == "}":
            if stack:
                kind, begin = stack.pop()
                if kind == "function":
                    header = code[begin:i]
                    first = begin + len(header) - len(header.lstrip())
                    name = re.findall(r'([~\w:]+)\s*\(', code[first:code.index("{", first)])
                    yield (name[0] if name else "?", code.count("\n", 0, first) + 1,
                           code.count("\n", first, i) + 1)
            start = i + 1
        elif c == ";" and not any(k in ("function", "inner") for k, _ in stack):
            start = i + 1
        elif c == ";" and stack and stack[-1][0] == "other":
            start = i + 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=60)
    ap.add_argument("paths", nargs="*", default=["src"])
    args = ap.parse_args()
    found = []
    for root in args.paths:
        walk = [(root, [], [root])] if os.path.isfile(root) else os.walk(root)
        for d, _, files in walk:
            for f in sorted(files):
                p = f if os.path.isfile(f) and d == f else os.path.join(d, f)
                if not p.endswith(EXTS):
                    continue
                with open(p, encoding="utf-8", errors="replace") as fh:
                    for name, line, n in functions(fh.read()):
                        if n > args.limit:
                            found.append((n, p, line, name))
    for n, p, line, name in sorted(found, reverse=True):
        print(f"{n:5d} {p}:{line} {name}")
    print(f"{len(found)} functions over {args.limit} lines", file=sys.stderr)


if __name__ == "__main__":
    main()
