#!/usr/bin/env python3
# Run by sh or bash too (as the other scripts are): the next line re-runs
# this file with python3 there, and is a plain string to Python.
''''exec python3 "$0" "$@" #'''
__doc__ = """Checks the layering of the tree.

Fails (exit 1, one problem a line) on
  - a cycle among the CMake libraries' link dependencies (read from
    `cmake --graphviz` of a configured build folder; executables, test
    libraries and imported libraries left out),
  - a cycle among folders through the `#include "..."` lines of non-test
    code (a folder is one with a CMakeLists.txt, together with its
    sub-folders that have none, as vexo_folder_library's DIRS are),
  - an include against the floors (FLOORS) or another rule below.
Prints one summary line when everything passes.

    python3 scripts/check_layers.py [--build-dir build/debug]
    python3 scripts/check_layers.py --self-test
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from collections import deque
from pathlib import Path

# The floors, one table a part of the tree, each floor top to bottom: its
# name, its folders and the floors it stands on. A file on a floor may
# include files of its own floor and of the floors below it (those it
# stands on, theirs in turn, and so on), never of a floor above or beside
# it. A path is on the floor of the longest folder of the table that holds
# it; paths on no floor of a table are outside that table's rule.
FLOORS = [
    # The tree: the program and the UI module over the product core, the
    # engine, the platform and the ground floor every layer uses. The UI
    # toolkit's host stands beside core and engine: the program and the UI
    # stand on it, it stands on the platform.
    [
        ("runner", ["runner"], ["uikit", "core"]),
        ("app", ["app"], ["uikit", "core"]),
        ("tools", ["tools"], ["core"]),
        ("uikit", ["uikit"], ["platform"]),
        ("core", ["core"], ["engine"]),
        ("engine", ["engine"], ["platform"]),
        ("platform", ["platform"], ["base"]),
        ("base", ["base"], []),
    ],
    # The UI module: its composition root over the screens over the kit
    # they share. The error-text scrubber sits with the diagnostics but
    # is the kit's: the texts and the common helpers use it.
    [
        ("UI root", ["app/root"], ["UI screens"]),
        ("UI screens", ["app/tunnels", "app/routing", "app/settings", "app/import", "app/corporate",
                        "app/diagnostics"], ["UI kit"]),
        ("UI kit", ["app/shell", "app/common", "app/bridge", "app/texts", "app/diagnostics/scrub"], []),
    ],
    # The engine's shared folders: engine/common (sniffers, rule-set
    # structures, the dashboard archive) below the protocols; engine/services
    # over them: the download client, which dials through DIRECT, under the
    # geo databases, providers and the proxy manager; the groups, which pick
    # members by the proxy manager's URL tests, over those.
    [
        ("groups", ["engine/proxy/group"], ["services"]),
        ("services", ["engine/services"], ["download client"]),
        ("download client", ["engine/services/http"], ["protocols"]),
        ("protocols", ["engine/proxy"], ["engine common"]),
        ("engine common", ["engine/common"], []),
    ],
]

# Files under the first folder must not include files under the others.
FORBIDDEN = [
    # The protocols sit below dispatch, routing and the managers, and read
    # their own records: they know neither the document nor the runtime.
    ("engine/proxy", ["engine/app", "engine/config", "engine/lib", "engine/services"]),
    # The document and its conversion know no runtime handler.
    ("engine/config", ["engine/proxy", "engine/app", "engine/lib", "engine/stream", "engine/dns"]),
    # Only the composition root assembles.
    ("engine/app", ["engine/lib"]),
    ("engine/services", ["engine/lib"]),
    # URL tests and providers serve the managers and groups above them.
    ("engine/services/proxy_manager", ["engine/app", "engine/config", "engine/lib"]),
]

# Exceptions to FORBIDDEN: files under the first folder may include files
# under the folders listed although a rule above bans it.
WAIVED = [
    # Groups choose members by the proxy manager's URL-test records; they
    # are outbounds like the protocols, and know no document or runtime.
    ("engine/proxy/group", ["engine/services/proxy_manager"]),
]

# Files under the first folder may include only files of that folder and of
# the folders listed: the bottom layers of the engine.
ONLY = [
    ("engine/session", ["base/encoding", "base/log", "platform"]),
    ("engine/schema", ["engine/session", "base/encoding", "base/log"]),
    ("engine/stream", ["engine/session", "base/encoding", "base/log", "platform"]),
    ("engine/dns", ["engine/session", "base/encoding", "base/log"]),
    # The sans-I/O HTTP/1.1 answer reader sits below every client that uses it.
    ("engine/http1", ["engine/session", "base/encoding"]),
    ("engine/netstack", ["engine/session", "base/log", "base/encoding"]),
    # The socket-owner query speaks to the platform only.
    ("engine/third_party/sock2proc", ["engine/session", "platform", "base/log", "base/encoding"]),
    # The certificate verifiers and ECH options sit below every TLS client.
    ("engine/tls", ["base/encoding", "base/log"]),
    # The AEAD primitive stands on the ground floor alone (over libcrypto
    # and libsodium, its CMake dependencies): the engine's crypto and the
    # platform's data protection both seal through it.
    ("base/crypto", ["base"]),
    # The post-quantum primitives (ML-KEM, ML-DSA) sit below the TLS client
    # and the VLESS encryption layer that use them.
    ("engine/crypto", ["base/crypto", "base/encoding", "base/log"]),
    # Our TLS 1.3 client and its browser hellos sit below the transports.
    ("engine/tls13", ["engine/tls", "engine/crypto", "engine/session", "base/encoding", "base/log"]),
    # QUIC sits below the QUIC-based protocols and above streams and TLS.
    ("engine/quic", ["engine/session", "engine/stream", "engine/tls", "engine/tls13", "engine/crypto", "base/log",
                     "base/encoding", "platform"]),
    ("engine/proxy/registry", ["engine/schema", "engine/stream", "engine/session", "engine/proxy/inbound"]),
    # Providers read through the download client and hand content to the
    # router's interfaces; they know no manager and no assembly.
    ("engine/services/provider", ["engine/services/http", "engine/common/ruleset", "engine/app/router", "engine/config",
                                "engine/schema", "engine/stream", "engine/session", "engine/dns", "engine/crypto",
                                "base/encoding", "base/log", "platform"]),
    # Below the protocols: plain formats over sessions and the platform.
    ("engine/common", ["engine/session", "engine/crypto", "base", "platform"]),
    # Rule-set data structures and their file format: shared by the rule
    # providers, the router and DNS, so they know none of them.
    ("engine/common/ruleset", ["engine/session", "base/log", "base/encoding"]),
    # Pure readers and writers of stored rule lists.
    ("core/rule_set", ["base/encoding"]),
]

TEST_FILE = re.compile(r"(_test|_fuzz|_bench)\.(cpp|c)$|_test_(support|base)\.(hpp|h)$")
TEST_DIRS = {"testing", "bench"}
TEST_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*<(gtest|gmock)/', re.M)
TEST_TARGET = re.compile(r"(_tests|_test_app)$")

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
SKIP_TOP = {"build", "docs", "examples", "scripts"}

# `cmake --graphviz` node shapes of the target kinds that are libraries.
LIBRARY_SHAPES = {"octagon", "doubleoctagon", "tripleoctagon", "pentagon", "hexagon"}


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


# ---------------------------------------------------------------- libraries

def graphviz_libraries(build_dir):
    """Library name -> set of library names it links, from cmake --graphviz."""
    with tempfile.TemporaryDirectory(prefix="check_layers_") as tmp:
        dot = Path(tmp) / "deps.dot"
        run = subprocess.run(["cmake", f"--graphviz={dot}", str(build_dir)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0 or not dot.exists():
            raise SystemExit(f"check_layers: cmake --graphviz failed in {build_dir}:\n{run.stderr}")
        return parse_graphviz(dot.read_text())


def parse_graphviz(text):
    node = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]+)", shape = (\w+) \];', re.M)
    edge = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"', re.M)
    names = {}
    for ident, label, shape in node.findall(text):
        if shape in LIBRARY_SHAPES and "::" not in label and not TEST_TARGET.search(label):
            names[ident] = label
    graph = {name: set() for name in names.values()}
    for src, dst in edge.findall(text):
        if src in names and dst in names and src != dst:
            graph[names[src]].add(names[dst])
    return graph


# ---------------------------------------------------------------- includes

def is_test_code(rel, text):
    parts = rel.split("/")
    return (TEST_FILE.search(parts[-1]) is not None or any(p in TEST_DIRS for p in parts[:-1])
            or TEST_INCLUDE.search(text) is not None)


def source_files(root):
    for top in sorted(os.listdir(root)):
        path = root / top
        if top.startswith(".") or top in SKIP_TOP or not path.is_dir():
            continue
        for dirpath, dirnames, filenames in os.walk(path):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for f in sorted(filenames):
                if os.path.splitext(f)[1] in SOURCE_SUFFIXES:
                    yield Path(dirpath) / f


def resolve(root, rel, target, tops):
    """Root-relative path of an included project file, or None for others."""
    if (root / target).is_file():
        return os.path.normpath(target)
    beside = os.path.normpath(os.path.join(os.path.dirname(rel), target))
    if (root / beside).is_file():
        return beside
    # Generated headers live in the build folder under the same names.
    if "/" in target and target.split("/")[0] in tops:
        return os.path.normpath(target)
    return None


def read_includes(root):
    """(number of non-test files, list of (file, line, included file))."""
    tops = {p.name for p in root.iterdir() if p.is_dir() and not p.name.startswith(".")}
    files = 0
    includes = []
    for path in source_files(root):
        rel = path.relative_to(root).as_posix()
        text = path.read_text(errors="replace")
        if is_test_code(rel, text):
            continue
        files += 1
        for m in INCLUDE.finditer(text):
            target = resolve(root, rel, m.group(1), tops)
            if target is not None:
                line = text.count("\n", 0, m.start()) + 1
                includes.append((rel, line, target))
    return files, includes


def folder_of(root, rel, cache):
    """The folder a file belongs to: its nearest one with a CMakeLists.txt."""
    start = os.path.dirname(rel)
    if start not in cache:
        d = start
        while d and not (root / d / "CMakeLists.txt").is_file():
            d = os.path.dirname(d)
        cache[start] = d if d else start
    return cache[start]


# ---------------------------------------------------------------- cycles

def strongly_connected(graph):
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    sys.setrecursionlimit(max(1000, 4 * len(graph) + 100))
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return [c for c in out if len(c) > 1]


def shortest_cycle(graph, start, members):
    """Shortest path start -> ... -> start inside one component."""
    prev = {start: None}
    queue = deque([start])
    while queue:
        v = queue.popleft()
        for w in sorted(graph.get(v, ())):
            if w not in members:
                continue
            if w == start:
                path = [v]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                return list(reversed(path)) + [start]
            if w not in prev:
                prev[w] = v
                queue.append(w)
    return None


def cycles(graph):
    """One shortest cycle through each member of each cyclic component."""
    found = []
    for comp in strongly_connected(graph):
        members = set(comp)
        seen = set()
        for v in comp:
            cyc = shortest_cycle(graph, v, members)
            key = frozenset(zip(cyc, cyc[1:]))
            if key not in seen:
                seen.add(key)
                found.append(cyc)
    return found


# ---------------------------------------------------------------- checks

def floor_rules(table):
    """(folder -> floor name, floor name -> floors it may include) of one table."""
    folder_floor = {}
    stands_on = {}
    for name, folders, below in table:
        stands_on[name] = list(below)
        for folder in folders:
            folder_floor[folder] = name
    reach = {}
    for name in stands_on:
        seen, todo = {name}, list(stands_on[name])
        while todo:
            floor = todo.pop()
            if floor not in seen:
                seen.add(floor)
                todo.extend(stands_on.get(floor, []))
        reach[name] = seen
    return folder_floor, reach


def floor_of(path, folder_floor):
    best = None
    for folder in folder_floor:
        if under(path, folder) and (best is None or len(folder) > len(best)):
            best = folder
    return None if best is None else folder_floor[best]


def waived(rel, target, waivers):
    return any(under(rel, folder) and any(under(target, w) for w in allowed) for folder, allowed in waivers)


def check(root, libraries, forbidden=FORBIDDEN, only=ONLY, waivers=WAIVED, floors=FLOORS):
    """(problems, summary) for the tree at root and the given library graph."""
    problems = []
    for cyc in cycles(libraries):
        problems.append("link cycle: " + " -> ".join(cyc))

    files, includes = read_includes(root)
    cache = {}
    folders = {}
    evidence = {}
    for rel, line, target in includes:
        a, b = folder_of(root, rel, cache), folder_of(root, target, cache)
        folders.setdefault(a, set())
        if a != b:
            folders[a].add(b)
            evidence.setdefault((a, b), f"{rel}:{line}")
    for cyc in cycles(folders):
        steps = [f"{evidence[(a, b)]}" for a, b in zip(cyc, cyc[1:])]
        problems.append("include cycle: " + " -> ".join(cyc) + " (" + ", ".join(steps) + ")")

    tables = [floor_rules(table) for table in floors]
    for rel, line, target in includes:
        for folder_floor, reach in tables:
            a, b = floor_of(rel, folder_floor), floor_of(target, folder_floor)
            if a is not None and b is not None and b not in reach[a]:
                problems.append(f'forbidden include: {rel}:{line} includes "{target}" '
                                f"(the {a} floor does not stand on the {b} floor)")
        for folder, banned in forbidden:
            if under(rel, folder) and not waived(rel, target, waivers):
                for b in banned:
                    if under(target, b):
                        problems.append(f'forbidden include: {rel}:{line} includes "{target}" '
                                        f"({folder} must not include {b})")
        for folder, allowed in only:
            if under(rel, folder) and not any(under(target, a) for a in [folder, *allowed]):
                problems.append(f'forbidden include: {rel}:{line} includes "{target}" '
                                f"({folder} may include only {', '.join(allowed)})")

    edges = sum(len(v) for v in libraries.values())
    summary = (f"check_layers: {len(libraries)} libraries ({edges} links), {files} files "
               f"({len(includes)} project includes, {len(folders)} folders): no cycles, no forbidden includes")
    return problems, summary


# ---------------------------------------------------------------- self-test

FAKE_CMAKE = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(fake C)
foreach(d base/log engine/app/out engine/proxy/direct engine/proxy/utils engine/stream)
  add_subdirectory(${d})
endforeach()
""",
    "base/log/CMakeLists.txt": "add_library(fake_log STATIC log.c)\n",
    "engine/app/out/CMakeLists.txt": "add_library(fake_out STATIC out.c)\n"
                                     "target_link_libraries(fake_out PUBLIC fake_log)\n",
    "engine/proxy/utils/CMakeLists.txt": "add_library(fake_utils STATIC utils.c)\n"
                                         "target_link_libraries(fake_utils PRIVATE fake_direct fake_out)\n",
    "engine/proxy/direct/CMakeLists.txt": "add_library(fake_direct STATIC direct.c)\n"
                                          "target_link_libraries(fake_direct PUBLIC fake_utils)\n"
                                          # Executables and test libraries are no layers.
                                          "add_executable(fake_direct_tests direct_test.c)\n"
                                          "target_link_libraries(fake_direct_tests fake_direct fake_out)\n"
                                          "add_library(fake_direct_test_app MODULE direct_test.c)\n"
                                          "target_link_libraries(fake_direct_test_app fake_direct)\n",
    "engine/stream/CMakeLists.txt": "add_library(fake_stream INTERFACE)\n"
                                    "target_link_libraries(fake_stream INTERFACE fake_log)\n",
}

FAKE_SOURCES = {
    "base/log/log.c": "int fake_log;\n",
    "base/log/log.h": "#pragma once\n",
    "engine/app/out/out.c": '#include "engine/app/out/out.h"\n',
    "engine/app/out/out.h": '#pragma once\n#include "base/log/log.h"\n#include <stdio.h>\n#include "gone.h"\n',
    "engine/proxy/utils/utils.c": '#include "engine/proxy/utils/utils.h"\n',
    "engine/proxy/utils/utils.h": '#pragma once\n#include "../direct/direct.h"\n',
    "engine/proxy/direct/direct.c": '#include "direct.h"\n\n#include "engine/app/out/out.h"\n',
    "engine/proxy/direct/direct.h": '#pragma once\n#include "engine/proxy/utils/utils.h"\n',
    "engine/proxy/direct/linux/pin.h": '#pragma once\n#include "engine/proxy/direct/direct.h"\n',
    # Test code may include anything.
    "engine/proxy/direct/direct_test.c": '#include "engine/app/out/out.h"\n#include "base/log/log.h"\n',
    "engine/proxy/direct/testing/fake.h": '#include "engine/app/out/out.h"\n',
    "engine/proxy/direct/peer_test_support.hpp": '#include "engine/app/out/out.h"\n',
    "engine/proxy/direct/helpers.hpp": '#include <gtest/gtest.h>\n#include "engine/app/out/out.h"\n',
    "engine/stream/stream.h": '#pragma once\n#include "base/log/log.h"\n#include "engine/app/out/out.h"\n',
    # A folder cycle through includes only (the link graph has no edge here).
    "engine/app/out/back.h": '#pragma once\n#include "engine/stream/stream.h"\n',
    # Includes up the floors: the ground floor into the engine, the engine
    # into the core, the UI toolkit's host (beside the core) into it; and
    # two that go down.
    "base/log/up.h": '#pragma once\n#include "engine/tls/tls.h"\n',
    "engine/tls/tls.h": '#pragma once\n#include "core/api/api.h"\n',
    "uikit/host.h": '#pragma once\n#include "core/api/api.h"\n',
    "core/api/api.h": '#pragma once\n',
    "runner/main.c": '#include "uikit/host.h"\n#include "core/api/api.h"\n#include "base/log/log.h"\n',
    # The UI's kit into its composition root; a screen into the kit.
    "app/shell/kit.h": '#pragma once\n#include "app/root/root.h"\n',
    "app/root/root.h": '#pragma once\n',
    "app/routing/screen.h": '#pragma once\n#include "app/shell/kit.h"\n#include "uikit/host.h"\n',
    # What sits below the protocols into a protocol.
    "engine/common/sniff.h": '#pragma once\n#include "engine/proxy/direct/direct.h"\n',
}

EXPECTED = {
    "link cycle: fake_direct -> fake_utils -> fake_direct",
    "include cycle: engine/app/out -> engine/stream -> engine/app/out "
    "(engine/app/out/back.h:2, engine/stream/stream.h:3)",
    "include cycle: engine/proxy/direct -> engine/proxy/utils -> engine/proxy/direct "
    "(engine/proxy/direct/direct.h:2, engine/proxy/utils/utils.h:2)",
    'forbidden include: engine/proxy/direct/direct.c:3 includes "engine/app/out/out.h" '
    "(engine/proxy must not include engine/app)",
    'forbidden include: engine/stream/stream.h:3 includes "engine/app/out/out.h" '
    "(engine/stream may include only base/log, platform)",
    'forbidden include: base/log/up.h:2 includes "engine/tls/tls.h" (the base floor does not stand on the engine floor)',
    'forbidden include: engine/tls/tls.h:2 includes "core/api/api.h" (the engine floor does not stand on the core floor)',
    'forbidden include: uikit/host.h:2 includes "core/api/api.h" (the uikit floor does not stand on the core floor)',
    'forbidden include: app/shell/kit.h:2 includes "app/root/root.h" (the UI kit floor does not stand on the UI root floor)',
    'forbidden include: engine/common/sniff.h:2 includes "engine/proxy/direct/direct.h" '
    "(the engine common floor does not stand on the protocols floor)",
}


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def self_test():
    rules = [("engine/proxy", ["engine/app", "engine/config"])]
    only = [("engine/stream", ["base/log", "platform"])]
    failures = []
    with tempfile.TemporaryDirectory(prefix="check_layers_self_test_") as tmp:
        src, build = Path(tmp) / "src", Path(tmp) / "build"
        write_tree(src, FAKE_CMAKE)
        write_tree(src, FAKE_SOURCES)
        run = subprocess.run(["cmake", "-S", str(src), "-B", str(build)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            print(f"check_layers self-test: configuring the fake tree failed:\n{run.stderr}", file=sys.stderr)
            return 1
        libraries = graphviz_libraries(build)
        want_libs = {"fake_log": set(), "fake_out": {"fake_log"}, "fake_utils": {"fake_direct", "fake_out"},
                     "fake_direct": {"fake_utils"}, "fake_stream": {"fake_log"}}
        if libraries != want_libs:
            failures.append(f"library graph {libraries} != {want_libs}")
        problems, _ = check(src, libraries, rules, only)
        for p in sorted(set(problems) - EXPECTED):
            failures.append(f"unexpected: {p}")
        for p in sorted(EXPECTED - set(problems)):
            failures.append(f"missing: {p}")
        if len(problems) != len(set(problems)):
            failures.append("a problem was reported twice")

        # The same tree without the cycles and the forbidden includes passes.
        clean = {"engine/proxy/utils/utils.h": "#pragma once\n",
                 "engine/proxy/direct/direct.c": '#include "direct.h"\n',
                 "engine/stream/stream.h": '#pragma once\n#include "base/log/log.h"\n',
                 "engine/app/out/back.h": "#pragma once\n",
                 "base/log/up.h": '#pragma once\n#include "base/log/log.h"\n',
                 "engine/tls/tls.h": '#pragma once\n#include "base/log/up.h"\n',
                 "uikit/host.h": '#pragma once\n#include "platform/fake.h"\n',
                 "platform/fake.h": '#pragma once\n#include "base/log/log.h"\n',
                 "app/shell/kit.h": "#pragma once\n",
                 "engine/common/sniff.h": "#pragma once\n"}
        write_tree(src, clean)
        del want_libs["fake_utils"]
        problems, summary = check(src, {**want_libs, "fake_utils": {"fake_out"}}, rules, only)
        if problems:
            failures.append(f"clean tree reported: {problems}")
        if "21 files" not in summary:
            failures.append(f"clean tree summary: {summary}")
    for f in failures:
        print(f"check_layers self-test: {f}", file=sys.stderr)
    if failures:
        return 1
    print("check_layers self-test: passed")
    return 0


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(root / "build" / "debug"),
                        help="a configured build folder (default: build/debug)")
    parser.add_argument("--self-test", action="store_true", help="check the checker on a small fake tree")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    build = Path(args.build_dir)
    if not (build / "CMakeCache.txt").is_file():
        print(f"check_layers: {build} is not configured (cmake --preset debug)", file=sys.stderr)
        return 2
    problems, summary = check(root, graphviz_libraries(build))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problems", file=sys.stderr)
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
