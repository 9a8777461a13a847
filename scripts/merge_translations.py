#!/usr/bin/env python3
"""Merges one language's translations into the UI text catalogue.

Usage: merge_translations.py <staging-dir> <lang> [--data DIR]

<staging-dir>/<lang>/<group>.json holds {key: text} for the messages of
app/texts/data/<group>.json; <staging-dir>/style/<lang>.json is the
language's style sheet, copied into <data>/style (keeping the fields of an
earlier copy that the staged sheet lacks). Each text becomes the "<lang>"
field of its message; a text the catalogue already gives in that language
is kept. Each data file
keeps its own layout (one message per line, or indented) and its key order;
the language field goes among the others in catalogue order.

Refused, and nothing written: a group or key that does not exist, a text for
a plural message, a text that is not a string, a file whose layout this tool
cannot reproduce. The messages still without a text in the language are
counted per file at the end; the generator's checks run at the next build.
"""

import argparse
import json
import re
import shutil
import sys
from pathlib import Path

LANGUAGES = "ar az be de en es fa fr it ja kk ko pt ru tk tr uk uz zh".split()


def dump_lines(doc):
    """The layout with one message per line."""
    head = [
        "{",
        '  "group": ' + json.dumps(doc["group"], ensure_ascii=False) + ",",
        '  "title": ' + json.dumps(doc["title"], ensure_ascii=False) + ",",
        '  "messages": [',
    ]
    body = ",\n".join("    " + json.dumps(m, ensure_ascii=False) for m in doc["messages"])
    return "\n".join(head) + "\n" + body + "\n  ]\n}\n"


def layouts():
    """Each layout the data files use, as a writer of a document."""
    return [dump_lines] + [
        (lambda n: lambda doc: json.dumps(doc, ensure_ascii=False, indent=n) + "\n")(n) for n in (1, 2)
    ]


def layout_of(raw, doc):
    """The writer that reproduces the file exactly, or None."""
    if list(doc.keys()) != ["group", "title", "messages"]:
        return next((w for w in layouts()[1:] if w(doc) == raw), None)
    return next((w for w in layouts() if w(doc) == raw), None)


def with_text(message, lang, text):
    """The message with the language's text put in catalogue order after "en"."""
    out, placed = {}, False
    rank = LANGUAGES.index(lang)
    for k, v in message.items():
        if not placed and k in LANGUAGES and k != "en" and LANGUAGES.index(k) > rank and "en" in out:
            out[lang], placed = text, True
        out[k] = v
    if not placed:
        out[lang] = text
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("staging")
    ap.add_argument("lang")
    ap.add_argument("--data", default=str(Path(__file__).resolve().parent.parent / "app/texts/data"))
    a = ap.parse_args()
    if a.lang not in LANGUAGES or a.lang == "en":
        sys.exit(f"merge: {a.lang!r} is not a translated UI language")
    data, staging = Path(a.data), Path(a.staging)
    style = staging / "style" / f"{a.lang}.json"
    refused, kept, merged, writes = [], [], 0, {}
    given_as_english = []

    files = {p.stem: p for p in sorted(data.glob("*.json"))}
    where_key = {}
    docs = {}
    for group, path in files.items():
        raw = path.read_text(encoding="utf-8")
        doc = json.loads(raw)
        docs[group] = (doc, layout_of(raw, doc))
        for m in doc["messages"]:
            where_key[m["key"]] = group
            if m["kind"] != "plural" and m.get(a.lang) == m["en"] and re.search("[A-Za-z]", re.sub("{[a-d]}", "", m["en"])):
                given_as_english.append(m["en"])

    for path in sorted((staging / a.lang).glob("*.json")):
        group = path.stem
        try:
            texts = json.loads(path.read_text(encoding="utf-8"))
        except ValueError as e:
            refused.append(f"{path.name}: not valid JSON: {e}")
            continue
        if group not in docs:
            refused.append(f"{path.name}: no such group in {data}")
            continue
        doc, writer = docs[group]
        if writer is None:
            refused.append(f"{group}.json: a layout this tool cannot reproduce")
            continue
        index = {m["key"]: i for i, m in enumerate(doc["messages"])}
        for key, text in texts.items():
            if key not in index:
                other = where_key.get(key)
                refused.append(f"{path.name} {key!r}: no such key" + (f" (it is in {other}.json)" if other else ""))
                continue
            i = index[key]
            m = doc["messages"][i]
            if m["kind"] == "plural":
                refused.append(f"{path.name} {key!r}: a plural message; its forms are given")
            elif not isinstance(text, str):
                refused.append(f"{path.name} {key!r}: the text is not a string")
            elif a.lang in m:
                if m[a.lang] != text:
                    kept.append(f"{group} {key!r}: kept the given {m[a.lang]!r}, not {text!r}")
            else:
                doc["messages"][i] = with_text(m, a.lang, text)
                merged += 1
                writes[group] = files[group]

    if not style.is_file():
        refused.append(f"{style}: no style sheet")
    if refused:
        print("\n".join("merge: refused: " + r for r in refused), file=sys.stderr)
        sys.exit(1)
    for group, path in writes.items():
        doc, writer = docs[group]
        path.write_text(writer(doc), encoding="utf-8")
    (data / "style").mkdir(exist_ok=True)
    target = data / "style" / f"{a.lang}.json"
    staged = json.loads(style.read_text(encoding="utf-8"))
    kept_fields = {}
    if target.is_file():
        given = json.loads(target.read_text(encoding="utf-8"))
        kept_fields = {k: v for k, v in given.items() if k not in staged}
    if kept_fields:
        # A field the catalogue's copy has and the staged sheet lacks (such as
        # "script") stays, after the staged sheet's fields.
        target.write_text(json.dumps({**staged, **kept_fields}, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    else:
        shutil.copyfile(style, target)

    for k in kept:
        print("merge: " + k)
    # Given texts may rightly equal the English; the build refuses them unless
    # the style sheet lists them (or they are only names and placeholders).
    same = set(json.loads(style.read_text(encoding="utf-8")).get("sameAsEnglish", []))
    unlisted = sorted(set(given_as_english) - same)
    if unlisted:
        print(f"merge: given {a.lang} texts equal to English, not in sameAsEnglish: " + json.dumps(unlisted, ensure_ascii=False))
    print(f"merge: {a.lang}: {merged} texts merged into {len(writes)} files, style sheet copied")
    total = 0
    for group, (doc, _) in docs.items():
        missing = [m["key"] for m in doc["messages"] if a.lang not in m]
        total += len(missing)
        if missing:
            print(f"merge: {group}.json: {len(missing)} still missing: " + ", ".join(missing[:5]) +
                  (", …" if len(missing) > 5 else ""))
    print(f"merge: {a.lang}: {total} messages still missing")


if __name__ == "__main__":
    main()
