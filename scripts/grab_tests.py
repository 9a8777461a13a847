#!/usr/bin/env python3
"""The tests of a UI test binary that take screenshots, as a gtest filter.

A test takes screenshots when its body calls grabScreens, or a function of
the given sources (or of the *_test_support.hpp headers they include) that
does, however deeply.

    grab_tests.py list <source>...            prints the filter (empty: none)
    grab_tests.py run <binary> <source>...    runs the binary on that filter
"""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TEST_MACRO = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*$")
CONTAINER = re.compile(r"\b(namespace|struct|class|union)\b[^()]*$|extern\s+\"C\"\s*$")
CALLED = re.compile(r"\b(\w+)\s*(?:<[^<>;{}]*>)?\s*\(")
NAMED_LAMBDA = re.compile(r"(\w+)\s*=\s*\[[^\]]*\]")
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "static_assert", "alignof"}


def strip(code):
    """Comments and string and character literals blanked out."""
    return re.sub(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                  lambda m: " " if m.group(0).startswith("/") else '""', code, flags=re.S)


def blocks(code):
    """(kind, name, body) of every test and function at namespace or class level."""
    out = []
    stack = []  # (kind, name, start)
    header_start = 0
    for i, c in enumerate(code):
        if c == "{":
            header = code[header_start:i].strip()
            header = header.split("#")[-1] if "#" in header else header
            outer = stack[-1][0] if stack else "container"
            if outer != "container":
                kind, name = "inner", None
            elif (m := TEST_MACRO.search(header)):
                kind, name = "test", (m.group(1), m.group(2), m.group(3))
            elif CONTAINER.search(header):
                kind, name = "container", None
            elif (m := NAMED_LAMBDA.search(header)):
                kind, name = "function", m.group(1)
            else:
                names = [n for n in CALLED.findall(header) if n not in KEYWORDS]
                kind, name = ("function", names[0]) if names else ("inner", None)
            stack.append((kind, name, i))
            header_start = i + 1
        elif c == "}":
            if stack:
                kind, name, start = stack.pop()
                if kind in ("test", "function"):
                    out.append((kind, name, code[start:i + 1]))
            header_start = i + 1
        elif c == ";":
            header_start = i + 1
    return out


def sources_with_support(paths):
    seen, order = set(), []
    for p in paths:
        p = Path(p)
        if p in seen or not p.exists():
            continue
        seen.add(p)
        order.append(p)
        for inc in re.findall(r'#include\s+"([^"]+_test_support\.hpp)"', p.read_text(encoding="utf-8")):
            q = ROOT / inc
            if q.exists() and q not in seen:
                paths.append(q)
    return order


def grab_filter(paths):
    found = []
    for p in sources_with_support(list(paths)):
        found += blocks(strip(p.read_text(encoding="utf-8")))
    grabbing = {"grabScreens"}
    while True:
        more = {name for kind, name, body in found if kind == "function" and name not in grabbing
                and any(re.search(r"\b%s\b" % re.escape(g), body) for g in grabbing)}
        if not more:
            break
        grabbing |= more
    patterns = []
    for kind, name, body in found:
        if kind != "test" or not any(re.search(r"\b%s\b" % re.escape(g), body) for g in grabbing):
            continue
        macro, suite, test = name
        pattern = {"TEST_P": "*/%s.%s/*", "TYPED_TEST": "%s/*.%s"}.get(macro, "%s.%s") % (suite, test)
        if pattern not in patterns:
            patterns.append(pattern)
    return ":".join(patterns)


def main(argv):
    if len(argv) >= 2 and argv[0] == "list":
        print(grab_filter(argv[1:]))
        return 0
    if len(argv) >= 3 and argv[0] == "run":
        flt = grab_filter(argv[2:])
        if not flt:
            print("no test of these sources takes screenshots")
            return 0
        return subprocess.call([argv[1], "--gtest_brief=1", "--gtest_filter=" + flt])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
