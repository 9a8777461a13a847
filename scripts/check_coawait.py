#!/usr/bin/env python3
# Run by sh or bash too (as the other scripts are): the next line re-runs
# this file with python3 there, and is a plain string to Python.
''''exec python3 "$0" "$@" #'''
__doc__ = """Finds the co_await expressions that GCC 12 miscompiles.

GCC 12 destroys some objects made inside a full expression that holds a
co_await twice (a double free, or a string that reads as freed memory):
  - an aggregate built in place: `T{...}` or `{...}` of a struct without
    constructors as an argument, or `T x{... co_await ...}`;
  - a lambda that captures by value (its closure is built like an
    aggregate), whether it is converted to a std::function or not;
  - the conditional operator `?:` anywhere in the expression.
Objects built by a constructor (std::string, std::optional, a class with
constructors) are destroyed once, and so are aggregates of trivially
destructible members. The fix is the same every time: name the value in a
statement of its own before the co_await.

The check reads the text, so it cannot tell every aggregate: a struct is
taken for one unless the tree gives it a constructor; std:: and boost::
types and the built-in ones are not (std::array is). Aggregate
initialisation with parentheses, `T x(co_await ...)` of a struct, is not
seen. ALLOWED below lists what is safe though flagged, with the reason.

Fails (exit 1, one finding a line: file:line: what) on any finding;
prints one summary line when the tree passes.

    python3 scripts/check_coawait.py [FILES...]
    python3 scripts/check_coawait.py --self-test
"""

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FOLDERS = ["app", "base", "core", "engine", "platform", "runner", "uikit", "tools", "bench"]
SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp"}

# (file relative to the root, the flagged line's text stripped, reason).
ALLOWED = []

# Structs of the tree whose members have nothing to destroy: building one
# in place inside a co_await expression is safe.
TRIVIAL = {
    "SocketAddr",  # an IP address and a port
    "InboundPorts",  # optional port numbers
    "BodyFraming",  # a kind and a length
    "StreamPauses",  # two durations
    "RouteContext",  # references and a string_view
    "DtlsCipherDefault",  # empty
    "DtlsCipherOff",  # empty
}

CONTROL = {"if", "while", "for", "switch"}
# Tokens before a `{` that make it a block (or a body), not a braced list.
BLOCK_BEFORE = {")", ";", "{", "}", "else", "do", "try", ":", "mutable", "noexcept", "override", "final",
                "const", "volatile"}
# Built-in types: braces around them hold nothing to destroy.
BUILTIN = {"bool", "char", "short", "int", "long", "unsigned", "signed", "float", "double", "auto",
           "size_t", "ssize_t", "ptrdiff_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t",
           "int16_t", "int32_t", "int64_t", "uintptr_t", "char8_t", "char16_t", "char32_t", "wchar_t"}
KEYWORDS = {"return", "co_return", "co_await", "co_yield", "throw", "case", "new", "delete", "else", "do",
            "sizeof", "typename", "template", "operator", "and", "or", "not"}

TOKEN = re.compile(r"""
    (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<op>::|->\*?|\.\.\.|<<=|>>=|&&|\|\||[-+*/%&|^!=<>]=|\+\+|--|<=>|.)
""", re.X | re.S)


def strip(text):
    """Comments and literals blanked, newlines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "#" and (i == 0 or text[text.rfind("\n", 0, i) + 1:i].strip() == ""):
            # A preprocessor line, with its continuations.
            j = i
            while True:
                j = text.find("\n", j)
                if j < 0:
                    j = n
                    break
                if text[j - 1] != "\\":
                    break
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2:k]
            j = text.find(")" + delim + '"', k)
            j = n if j < 0 else j + len(delim) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(" ")  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tokenize(text):
    tokens = []
    line = 1
    pos = 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        t = m.group()
        if not t.isspace():
            tokens.append((t, line))
    return tokens


class Scan:
    def __init__(self, tokens, non_aggregates):
        self.toks = [t for t, _ in tokens]
        self.lines = [l for _, l in tokens]
        self.non_aggregates = non_aggregates
        self.match = {}
        stack = []
        pairs = {")": "(", "]": "[", "}": "{"}
        for i, t in enumerate(self.toks):
            if t in "([{":
                stack.append(i)
            elif t in pairs:
                while stack and self.toks[stack[-1]] != pairs[t]:
                    stack.pop()
                if stack:
                    j = stack.pop()
                    self.match[i] = j
                    self.match[j] = i
        self.kind = {}
        for i, t in enumerate(self.toks):
            if t == "{":
                self.kind[i] = self.brace_kind(i)

    def tok(self, i):
        return self.toks[i] if 0 <= i < len(self.toks) else ""

    def lambda_at(self, i):
        """The `[` at i opens a lambda: the index after its `]`, else None."""
        if self.tok(i) != "[" or self.tok(i + 1) == "[" or self.tok(i - 1) == "[":
            return None
        prev = self.tok(i - 1)
        if prev and (re.match(r"\w", prev) and prev not in KEYWORDS or prev in {")", "]", ">"}):
            return None  # a subscript
        close = self.match.get(i)
        if close is None:
            return None
        after = self.tok(close + 1)
        if after in {"(", "{", "<", "mutable", "->"}:
            return close
        return None

    def brace_kind(self, i):
        prev = self.tok(i - 1)
        if prev == "]" and self.lambda_at(self.match.get(i - 1, -1)) is not None:
            return "lambda"
        if prev == ")":
            # A lambda's parameter list, or a function's.
            opening = self.match.get(i - 1, -1)
            if self.tok(opening - 1) == "]" and self.lambda_at(self.match.get(opening - 1, -1)) is not None:
                return "lambda"
            return "block"
        if prev in BLOCK_BEFORE or prev == "":
            return "block"
        # `-> type {`: a trailing return type before a body.
        j = i - 1
        while j >= 0 and (re.match(r"\w", self.toks[j]) or self.toks[j] in {"::", "<", ">", ",", "*", "&"}):
            if self.toks[j] in {"return", "co_return", "co_await"}:
                break
            j -= 1
        if self.tok(j) == "->":
            k = j - 1
            if self.tok(k) == ")":
                opening = self.match.get(k, -1)
                if self.tok(opening - 1) == "]" or self.tok(opening - 1) == "mutable":
                    return "lambda"
            if self.tok(k) == "mutable":
                return "lambda"
            return "block"
        # struct/class/namespace/enum heads.
        j = i - 1
        while j >= 0 and self.toks[j] not in {";", "{", "}", "(", ")", "=", ","}:
            if self.toks[j] in {"struct", "class", "namespace", "enum", "union"}:
                return "block"
            j -= 1
        return "init"

    def region(self, at):
        """The full expression holding the co_await at `at`: [start, end)."""
        j = at - 1
        while j >= 0:
            t = self.toks[j]
            if t in {")", "]"} and j in self.match:
                j = self.match[j] - 1
                continue
            if t == "}":
                if j in self.match and self.kind.get(self.match[j]) in {"init", "lambda"}:
                    j = self.match[j] - 1
                    continue
                break
            if t == ";":
                break
            if t == "(" and self.tok(j - 1) in CONTROL:
                break
            if t == "{" and self.kind.get(j) != "init":
                break
            j -= 1
        start = j + 1
        j = at + 1
        while j < len(self.toks):
            t = self.toks[j]
            if t in {"(", "[", "{"} and j in self.match:
                j = self.match[j] + 1
                continue
            if t in {";", ")", "]", "}"}:
                break
            j += 1
        return start, j

    def type_before(self, i):
        """The name of the type a `{` at i builds, '' when unknown, None for a variable."""
        j = i - 1
        t = self.tok(j)
        if t == ">":
            depth = 0
            while j >= 0:
                if self.toks[j] == ">":
                    depth += 1
                elif self.toks[j] == "<":
                    depth -= 1
                    if depth == 0:
                        break
                elif self.toks[j] == ">>":
                    depth += 2
                j -= 1
            j -= 1
            return self.qualified(j)
        if re.match(r"[A-Za-z_]", t) and t not in KEYWORDS:
            # `Type name{` declares name: the type stands before it.
            before = self.tok(j - 1)
            if re.match(r"[A-Za-z_]", before) and before not in KEYWORDS or before in {">", "&", "*", "&&"}:
                k = j - 1
                while self.tok(k) in {"&", "*", "&&", "const"}:
                    k -= 1
                return self.type_before(k + 1)
            return self.qualified(j)
        return ""

    def qualified(self, j):
        parts = [self.tok(j)]
        while self.tok(j - 1) == "::":
            parts.insert(0, self.tok(j - 2))
            j -= 2
        return "::".join(parts)

    def safe_type(self, name):
        if not name:
            return False
        last = name.split("::")[-1]
        first = name.split("::")[0]
        if last in BUILTIN or name in BUILTIN:
            return True
        if first in {"std", "boost", "asio", "fmt", "nlohmann"}:
            return last not in {"array"}
        return last in self.non_aggregates or last in TRIVIAL

    def branch_risky(self, start, end):
        """A ?: operand that may be a class prvalue: a co_await, a call or a
        braced value of a type not known safe. Names, literals and std::
        values (durations) are not."""
        j = start
        while j < end:
            t = self.toks[j]
            if t == "co_await":
                return True
            if t == "(" and re.match(r"[A-Za-z_]", self.tok(j - 1)) and self.tok(j - 1) not in KEYWORDS:
                if not self.safe_type(self.qualified(j - 1)):
                    return True
            if t == "{" and self.kind.get(j) == "init" and not self.safe_type(self.type_before(j)):
                return True
            j = self.match[j] + 1 if t in "([{" and j in self.match else j + 1
        return False

    def conditional_risky(self, q, end):
        """The ?: at q (inside [.., end)) has an operand that may be a class prvalue."""
        j, nested = q + 1, 0
        while j < end:
            t = self.toks[j]
            if t in "([{" and j in self.match:
                j = self.match[j] + 1
                continue
            if t == "?":
                nested += 1
            elif t == ":":
                if nested == 0:
                    break
                nested -= 1
            j += 1
        colon = j
        k = colon + 1
        while k < end:
            t = self.toks[k]
            if t in "([{" and k in self.match:
                k = self.match[k] + 1
                continue
            if t in {",", ")", "]", "}", ";"}:
                break
            k += 1
        return self.branch_risky(q + 1, colon) or self.branch_risky(colon + 1, k)

    def findings(self):
        seen = set()
        out = []
        for at, t in enumerate(self.toks):
            if t != "co_await":
                continue
            start, end = self.region(at)
            if (start, end) in seen:
                continue
            seen.add((start, end))
            out.extend(self.inspect(start, end))
        return out

    def inspect(self, start, end):
        out = []
        j = start
        while j < end:
            t = self.toks[j]
            line = self.lines[j]
            if t == "?" and self.conditional_risky(j, end):
                out.append((line, "a co_await and a ?: of class values in one expression"))
            elif t == "[" and self.lambda_at(j) is not None:
                close = self.match[j]
                captures = self.toks[j + 1:close]
                entries, depth, cur = [], 0, []
                for c in captures:
                    if c in "([{<":
                        depth += 1
                    elif c in ")]}>":
                        depth -= 1
                    if c == "," and depth == 0:
                        entries.append(cur)
                        cur = []
                    else:
                        cur.append(c)
                if cur:
                    entries.append(cur)
                if any(e and e[0] not in {"&", "this"} for e in entries):
                    out.append((line, "a lambda capturing by value built inside a co_await expression"))
                # The body is the lambda's own code, checked on its own.
                k = close + 1
                while k < end and self.toks[k] != "{":
                    k = self.match.get(k, k) + 1 if self.toks[k] == "(" else k + 1
                j = self.match.get(k, k) + 1
                continue
            elif t == "{" and self.kind.get(j) == "init":
                name = self.type_before(j)
                if not self.safe_type(name):
                    shown = name or "a braced list"
                    out.append((line, f"{shown} built in place inside a co_await expression"))
            elif t == "{" and self.kind.get(j) == "lambda":
                j = self.match.get(j, j) + 1
                continue
            j += 1
        return out


def non_aggregate_names(texts):
    """Struct names the tree gives a constructor, and every class name."""
    names = set()
    for text in texts:
        for m in re.finditer(r"\bclass\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b(?!\s*;)", text):
            names.add(m.group(1))
        for m in re.finditer(r"\bstruct\s+(\w+)\b[^;{()]*\{", text):
            name = m.group(1)
            body_start = m.end()
            depth, k = 1, body_start
            while k < len(text) and depth:
                if text[k] == "{":
                    depth += 1
                elif text[k] == "}":
                    depth -= 1
                k += 1
            body = text[body_start:k]
            if re.search(r"(?<![~\w])" + re.escape(name) + r"\s*\(", body):
                names.add(name)
    return names


def check_texts(files, allowed):
    stripped = {path: strip(text) for path, text in files.items()}
    non_aggregates = non_aggregate_names(stripped.values())
    problems = []
    for path, text in sorted(stripped.items()):
        if "co_await" not in text:
            continue
        lines = files[path].splitlines()
        for line, what in Scan(tokenize(text), non_aggregates).findings():
            source = lines[line - 1].strip() if line - 1 < len(lines) else ""
            if any(path == a[0] and source == a[1] for a in allowed):
                continue
            problems.append(f"{path}:{line}: {what}: {source}")
    return problems


def tree_files():
    files = {}
    for folder in FOLDERS:
        base = ROOT / folder
        if not base.is_dir():
            continue
        for p in base.rglob("*"):
            if p.suffix in SUFFIXES and p.is_file():
                files[str(p.relative_to(ROOT))] = p.read_text(encoding="utf-8", errors="replace")
    return files


# ---------------------------------------------------------------- self-test

SELF_TEST = {
    # Each snippet's lines marked BAD must be found, and nothing else.
    "a.cpp": """
struct Box { std::string s; };
struct Made { Made(int); std::string s; };
class Thing { public: std::string s; };
awaitable<void> f(bool c) {
  Box one{co_await text()};  // BAD
  co_await take(Box{"x"});  // BAD
  co_await take({"x"});  // BAD
  auto s = c ? co_await text() : std::string();  // BAD
  auto t = co_await (c ? text() : other());  // BAD
  std::string cap;
  co_await run([cap] { return cap.size(); });  // BAD
  co_await run([&cap] { return cap.size(); });
  co_await run([this] { return 1; });
  co_await run([] { return 1; });
  co_spawn(ex, [cap]() -> awaitable<void> { co_await step(); }, detached);
  co_spawn(ex, [&]() -> awaitable<void> { Box b{co_await text()}; }, detached);  // BAD
  auto n = co_await take(std::string{"x"});
  auto m = co_await take(Made{1});
  auto k = co_await take(Thing{});
  std::optional<std::string> o{co_await text()};
  int i{co_await number()};
  auto a = co_await take(std::array<std::string, 1>{});  // BAD
  Box named{"x"};
  co_await take(named);
  if (c) { Box b{"y"}; }
  auto q = co_await lookup(values[i]);
  const char* w = "co_await x ? y : z";
  // co_await Box{} ?
  co_return c ? 1 : 2;
  auto r = co_await take(c ? "yes" : "no");
  Relay relay(co_await this_coro::executor, c ? *first : *second);
  auto d = co_await wait(c ? std::chrono::seconds(1) : 50ms);
  auto e = co_await take(c ? make_box() : Box{});  // BAD
  auto p = co_await take(SocketAddr{ip, 80});
}
awaitable<Box> g() { co_return Box{co_await text()}; }  // BAD
awaitable<void> h() { co_await pin(std::move(cancel), {}); }  // BAD
""",
}


def self_test():
    failures = []
    files = {name: text for name, text in SELF_TEST.items()}
    found = check_texts(files, [])
    found_lines = {(p.split(":")[0], int(p.split(":")[1])) for p in found}
    want = set()
    for name, text in files.items():
        for n, line in enumerate(text.splitlines(), 1):
            if "// BAD" in line:
                want.add((name, n))
    for miss in sorted(want - found_lines):
        failures.append(f"not found: {miss[0]}:{miss[1]}: {files[miss[0]].splitlines()[miss[1] - 1].strip()}")
    for extra in sorted(found_lines - want):
        failures.append(f"found though safe: {extra[0]}:{extra[1]}: {files[extra[0]].splitlines()[extra[1] - 1].strip()}")
    allowed_line = files["a.cpp"].splitlines()[5].strip()
    if any(":6:" in p for p in check_texts(files, [("a.cpp", allowed_line, "test")])):
        failures.append("an allowed line was still reported")
    for f in failures:
        print(f"check_coawait self-test: {f}", file=sys.stderr)
    if failures:
        return 1
    print("check_coawait self-test: passed")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--self-test", action="store_true", help="check the checker on small snippets")
    parser.add_argument("files", nargs="*", help="files to check (default: the tree)")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    files = tree_files()
    if args.files:
        wanted = {str(Path(f).resolve().relative_to(ROOT)) for f in args.files}
        # Every file still teaches which structs have constructors.
        problems = [p for p in check_texts(files, ALLOWED) if p.split(":")[0] in wanted]
    else:
        problems = check_texts(files, ALLOWED)
    for p in problems:
        print(p)
    if problems:
        print(f"check_coawait: {len(problems)} co_await expressions GCC 12 miscompiles; name the value first",
              file=sys.stderr)
        return 1
    print(f"check_coawait: {len(files)} files, no co_await expression GCC 12 miscompiles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
