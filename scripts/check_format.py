#!/usr/bin/env python3
# Run by sh or bash too (as the other scripts are): the next line re-runs
# this file with python3 there, and is a plain string to Python.
''''exec python3 "$0" "$@" #'''
__doc__ = """Checks that C++ files are formatted as `.clang-format` says.

Fails (exit 1, one file a line) when clang-format would change a file;
prints one summary line when none would change. By default it checks the
C, C++ sources and headers changed since the merge base of HEAD~1 and HEAD
(for a merge commit: what the merged branch changed; otherwise what the
last commit changed), with the working tree's content; with no HEAD~1
(a shallow clone) every file. engine/third_party
and build/ are left out.

    python3 scripts/check_format.py [--base REV]   files changed since REV's merge base
    python3 scripts/check_format.py --all          every file of the tree
    python3 scripts/check_format.py FILE...        the files named
    python3 scripts/check_format.py --self-test

Exit 2 when it cannot check (no .clang-format, no clang-format, no git).
"""

import argparse
import difflib
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SUFFIXES = {".cpp", ".hpp", ".h", ".c"}
EXCLUDED = ("engine/third_party/", "build/")
# The style was fitted with this major version; others break lines
# differently, so prefer it when it is installed.
CLANG_FORMATS = ("clang-format-14", "clang-format")


class CannotCheck(Exception):
    pass


def git(root, *args):
    run = subprocess.run(["git", "-C", str(root), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        raise CannotCheck(f"git {' '.join(args)}: {run.stderr.decode(errors='replace').strip()}")
    return run.stdout


def checked(rel):
    return os.path.splitext(rel)[1] in SUFFIXES and not rel.startswith(EXCLUDED)


def changed_files(root, base):
    merge_base = git(root, "merge-base", base, "HEAD").decode().strip()
    # Deleted files have nothing to format; renamed and copied ones count
    # under their new name.
    names = git(root, "diff", "-z", "--name-only", "--diff-filter=ACMR", merge_base, "--")
    return [n for n in names.decode().split("\0") if n and checked(n)]


def all_files(root):
    names = git(root, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    return [n for n in names.decode().split("\0") if n and checked(n) and (root / n).is_file()]


def find_clang_format(wanted):
    for name in [wanted] if wanted else CLANG_FORMATS:
        path = shutil.which(name)
        if path:
            return path
    raise CannotCheck(f"{wanted or ' or '.join(CLANG_FORMATS)} not found (Debian package clang-format)")


def needs_format(clang_format, root, rel):
    """None when the file is formatted, else the number of its lines clang-format changes."""
    original = (root / rel).read_bytes()
    run = subprocess.run([clang_format, "--style=file", f"--assume-filename={root / rel}"], input=original,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        raise CannotCheck(f"clang-format failed on {rel}: {run.stderr.decode(errors='replace').strip()}")
    if run.stdout == original:
        return None
    matcher = difflib.SequenceMatcher(None, original.splitlines(), run.stdout.splitlines(), autojunk=False)
    return sum(i2 - i1 for tag, i1, i2, _, _ in matcher.get_opcodes() if tag != "equal")


def check(root, files, clang_format, jobs=4):
    """(list of (file, changed lines) clang-format would change, number checked)."""
    if not (root / ".clang-format").is_file():
        raise CannotCheck(f"no .clang-format in {root}")
    files = sorted(set(files))
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda rel: needs_format(clang_format, root, rel), files))
    return [(rel, n) for rel, n in zip(files, results) if n is not None], len(files)


def report(bad, count):
    for rel, lines in bad:
        print(f"{rel}: clang-format changes about {lines} line{'s' if lines != 1 else ''}")
    if bad:
        print(f"check_format: {len(bad)} of {count} files need clang-format -i (see .clang-format)",
              file=sys.stderr)
        return 1
    print(f"check_format: {count} files formatted" if count else "check_format: no C or C++ file to check")
    return 0


# ---------------------------------------------------------------- self-test

FORMATTED = "namespace a {\n\nint f(int x) { return x + 1; }\n\n}  // namespace a\n"
UNFORMATTED = "namespace a {\nint  g(int x){return x+1;}\n}\n"


def self_test(clang_format):
    failures = []
    root_of_tree = Path(__file__).resolve().parent.parent
    with tempfile.TemporaryDirectory(prefix="check_format_self_test_") as tmp:
        root = Path(tmp)

        def write(rel, text):
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)

        def commit(message):
            git(root, "add", "-A")
            git(root, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", message)

        git(root, "init", "-q")
        shutil.copy(root_of_tree / ".clang-format", root / ".clang-format")
        write("lib/old.cpp", UNFORMATTED)  # an old file nobody touched since
        commit("first")
        write("lib/kept.hpp", FORMATTED)
        write("lib/new.cpp", UNFORMATTED)
        write("engine/third_party/x/vendor.cpp", UNFORMATTED)
        write("build/debug/generated.hpp", UNFORMATTED)
        write("lib/notes.txt", UNFORMATTED)
        commit("second")

        bad, count = check(root, changed_files(root, "HEAD~1"), clang_format)
        if [rel for rel, _ in bad] != ["lib/new.cpp"] or count != 2:
            failures.append(f"changed files: {bad} of {count}, wanted lib/new.cpp of 2")
        bad, count = check(root, all_files(root), clang_format)
        if [rel for rel, _ in bad] != ["lib/new.cpp", "lib/old.cpp"] or count != 3:
            failures.append(f"--all: {bad} of {count}, wanted lib/new.cpp and lib/old.cpp of 3")

        # Once formatted (in the working tree, not yet committed), it passes.
        write("lib/new.cpp", FORMATTED)
        bad, count = check(root, changed_files(root, "HEAD~1"), clang_format)
        if bad or count != 2:
            failures.append(f"after formatting: {bad} of {count}")

        # A commit that only deletes a file has nothing to check.
        commit("third")
        os.remove(root / "lib/new.cpp")
        commit("fourth")
        if changed_files(root, "HEAD~1"):
            failures.append("a deleted file was listed")

        os.remove(root / ".clang-format")
        try:
            check(root, ["lib/kept.hpp"], clang_format)
            failures.append("no .clang-format was not refused")
        except CannotCheck:
            pass
    for f in failures:
        print(f"check_format self-test: {f}", file=sys.stderr)
    if failures:
        return 1
    print("check_format self-test: passed")
    return 0


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", help="files to check (default: those changed since --base)")
    parser.add_argument("--base", default="HEAD~1", help="check files changed since the merge base of BASE "
                        "and HEAD (default: HEAD~1)")
    parser.add_argument("--all", action="store_true", help="check every C and C++ file of the tree")
    parser.add_argument("--clang-format", help="the clang-format to run (default: clang-format-14, else "
                        "clang-format)")
    parser.add_argument("-j", "--jobs", type=int, default=4, help="files formatted at once (default: 4)")
    parser.add_argument("--self-test", action="store_true", help="check the checker on a small git tree")
    args = parser.parse_args()
    try:
        clang_format = find_clang_format(args.clang_format)
        if args.self_test:
            return self_test(clang_format)
        if args.all:
            files = all_files(root)
        elif args.files:
            files = [rel for rel in (Path(f).resolve().relative_to(root).as_posix() for f in args.files)
                     if checked(rel)]
        else:
            try:
                files = changed_files(root, args.base)
            except CannotCheck:
                # A shallow or one-commit clone has no HEAD~1 to compare
                # with: check the whole tree rather than nothing.
                if args.base != "HEAD~1":
                    raise
                print("check_format: no HEAD~1 here; checking every file", file=sys.stderr)
                files = all_files(root)
        bad, count = check(root, files, clang_format, args.jobs)
    except (CannotCheck, ValueError) as e:
        print(f"check_format: {e}", file=sys.stderr)
        return 2
    return report(bad, count)


if __name__ == "__main__":
    sys.exit(main())
