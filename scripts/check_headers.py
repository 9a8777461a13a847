#!/usr/bin/env python3
"""Compiles every project header alone (-fsyntax-only), so that a header
that leans on what its includer happened to include before it is found.

Each header is compiled with the flags of a source file of its own folder
(from compile_commands.json of the given build tree), or of the nearest
folder above that has one. Prints each failing header with the compiler's
first lines and exits 1 when any fails.

  python3 scripts/check_headers.py [--build build/debug] [--jobs N] [paths...]
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ("app", "base", "core", "engine", "platform", "runner", "uikit", "tools", "bench")


def headers(paths):
    found = []
    for top in paths:
        top = os.path.join(ROOT, top)
        if os.path.isfile(top):
            found.append(top)
            continue
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if d != "build" and not d.startswith(".")]
            for name in files:
                if name.endswith((".hpp", ".h")):
                    found.append(os.path.join(folder, name))
    return sorted(found)


def folder_commands(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    by_folder = {}
    for e in entries:
        src = os.path.abspath(os.path.join(e["directory"], e["file"]))
        if not src.startswith(ROOT + os.sep) or "/build/" in src[len(ROOT):]:
            continue
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        folder = os.path.dirname(src)
        # Test headers take a test's flags (test-only definitions), the
        # others a library source's.
        kind = "test" if src.endswith("_test.cpp") else "lib"
        by_folder.setdefault(folder, {}).setdefault(kind, (e["directory"], args))
    return by_folder


def flags_for(header, by_folder):
    folder = os.path.dirname(header)
    while folder.startswith(ROOT):
        if folder in by_folder:
            kinds = by_folder[folder]
            want = ("test", "lib") if "test" in os.path.basename(header) else ("lib", "test")
            directory, args = kinds.get(want[0]) or kinds[want[1]]
            kept = []
            skip = False
            for a in args[1:]:
                if skip:
                    skip = False
                    continue
                if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
                    skip = True
                    continue
                if a in ("-MD", "-MMD") or a.endswith((".cpp", ".cc", ".cxx")):
                    continue
                # Unity and precompiled-header includes are not the header's own.
                if a.startswith("-include") or a.startswith("-Winvalid-pch"):
                    continue
                kept.append(a)
            return directory, [args[0]] + kept
        folder = os.path.dirname(folder)
    return None


def check(header, by_folder, scratch):
    found = flags_for(header, by_folder)
    if found is None:
        return header, None
    directory, flags = found
    compiler = flags[0]
    if os.path.basename(compiler) == "ccache":
        flags = flags[1:]
    rel = os.path.relpath(header, ROOT)
    unit = os.path.join(scratch, rel.replace("/", "__") + ".cpp")
    with open(unit, "w") as f:
        f.write('#include "%s"\n' % rel)
    cmd = flags + ["-fsyntax-only", "-x", "c++", unit]
    done = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    if done.returncode == 0:
        return header, ""
    return header, done.stderr or "failed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "debug"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("paths", nargs="*", default=list(FOLDERS))
    opts = parser.parse_args()
    by_folder = folder_commands(opts.build)
    todo = headers(opts.paths)
    failed = []
    unchecked = []
    with tempfile.TemporaryDirectory() as scratch:
        with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
            for header, err in pool.map(lambda h: check(h, by_folder, scratch), todo):
                if err is None:
                    unchecked.append(header)
                elif err:
                    failed.append(header)
                    lines = [l for l in err.splitlines() if "error" in l][:4]
                    print("header not self-contained: %s\n  %s" % (os.path.relpath(header, ROOT), "\n  ".join(lines)))
    for header in unchecked:
        print("header without flags (no source file in or above its folder): %s" % os.path.relpath(header, ROOT))
    print("headers checked: %d, failing: %d" % (len(todo) - len(unchecked), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
