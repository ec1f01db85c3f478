#!/usr/bin/env python3
"""Every catalogue of the words is complete and no more (the window's .ts files too, below): each message the code has
(scripts/catalogues.sh --template) is in each base/po/LANG.po, translated (every plural form
of its language), none fuzzy; a catalogue holds no message the code does not have; msgfmt
--check finds nothing wrong (the header, the format of each message, the plural forms).
    checkCatalogues.py SOURCE_DIR"""
import re
import subprocess
import sys
from pathlib import Path


def entries(text):
    """The messages of a .po text, one a block between blank lines:
    {(context, id): {"plural": ..., "strs": {"str0": ...}, "fuzzy": ...}}, and the obsolete
    ones counted."""
    found = {}
    obsolete = 0
    for block in re.split(r"\n\s*\n", text):
        entry = {"strs": {}}
        field = None
        for raw in block.splitlines():
            line = raw.strip()
            if line.startswith("#~"):
                obsolete += 1
                field = None
            elif line.startswith("#,"):
                entry["fuzzy"] = "fuzzy" in line
            elif line.startswith("#") or not line:
                continue
            elif m := re.match(r'(msgctxt|msgid_plural|msgid|msgstr(?:\[(\d+)\])?)\s+(".*")$', line):
                keyword, index = m.group(1), m.group(2)
                field = {"msgctxt": "ctxt", "msgid": "id", "msgid_plural": "plural"}.get(
                    keyword, f"str{index or 0}")
                entry[field] = unquote(m.group(3))
            elif line.startswith('"') and field is not None:
                entry[field] += unquote(line)
            else:
                raise SystemExit(f"cannot read the line {raw!r}")
        if "id" not in entry:
            continue
        entry["strs"] = {k: v for k, v in entry.items() if k.startswith("str") and k != "strs"}
        key = (entry.get("ctxt"), entry["id"])
        if key in found:
            raise SystemExit(f"the message {key!r} is there twice")
        found[key] = entry
    return found, obsolete


def unquote(value):
    """A quoted .po string's text: its C escapes read, its bytes UTF-8."""
    return value[1:-1].encode("utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def main():
    top = Path(sys.argv[1])
    template = subprocess.run(["bash", str(top / "scripts/catalogues.sh"), "--template"],
                              check=True, capture_output=True, text=True).stdout
    wanted, _ = entries(template)
    wanted.pop((None, ""), None)  # the header
    if not wanted:
        raise SystemExit("the code has no message to translate")
    problems = []
    catalogues = sorted((top / "base/po").glob("*.po"))
    if not catalogues:
        raise SystemExit("no catalogue in base/po")
    for po in catalogues:
        text = po.read_text(encoding="utf-8")
        have, obsolete = entries(text)
        header = have.pop((None, ""), {}).get("strs", {}).get("str0", "")
        m = re.search(r"nplurals=(\d+)", header)
        plurals = int(m.group(1)) if m else 2
        if obsolete:
            problems.append(f"{po.name}: {obsolete} obsolete lines")
        for key in sorted(set(wanted) - set(have), key=str):
            problems.append(f"{po.name}: missing {key!r}")
        for key in sorted(set(have) - set(wanted), key=str):
            problems.append(f"{po.name}: the code has no {key!r}")
        for key, e in have.items():
            if key not in wanted:
                continue
            strs = e.get("strs", {})
            forms = plurals if "plural" in e else 1
            if "plural" in e and "plural" not in wanted[key]:
                problems.append(f"{po.name}: {key!r} has plural forms the code does not")
            if e.get("fuzzy"):
                problems.append(f"{po.name}: {key!r} is fuzzy")
            if len(strs) != forms or any(not strs.get(f"str{k}") for k in range(forms)):
                problems.append(f"{po.name}: {key!r} is not translated in {forms} form(s)")
            if "plural" in e and e["plural"] != wanted[key].get("plural"):
                problems.append(f"{po.name}: {key!r} has another plural")
        check = subprocess.run(["msgfmt", "--check", "--statistics", "--output-file=/dev/null",
                                str(po)], capture_output=True, text=True)
        print(f"{po.name}: {check.stderr.strip()}")
        if check.returncode != 0 or "untranslated" in check.stderr or "fuzzy" in check.stderr:
            problems.append(f"{po.name}: msgfmt: {check.stderr.strip()}")
    problems += check_window(top)
    for p in problems:
        print(p)
    return 1 if problems else 0


def window_messages(path):
    """The window's messages in a .ts file: {(context, source): (forms, state)}."""
    import xml.etree.ElementTree as ET
    found = {}
    for context in ET.parse(path).getroot().findall("context"):
        name = context.find("name").text
        for message in context.findall("message"):
            translation = message.find("translation")
            forms = [f.text or "" for f in translation.findall("numerusform")] \
                if message.get("numerus") == "yes" else [translation.text or ""]
            found[(name, message.find("source").text)] = (forms, translation.get("type"))
    return found


def check_window(top):
    """Each ui/translations/virudi_LANG.ts holds the window's every message, finished, and no
    more: a copy brought in step with the code by lupdate must be the same."""
    import shutil
    import tempfile
    problems = []
    files = sorted((top / "ui/translations").glob("virudi_*.ts"))
    if not files:
        return ["no translation of the window in ui/translations"]
    for ts in files:
        language = ts.stem.split("_", 1)[1]
        have = window_messages(ts)
        with tempfile.TemporaryDirectory() as scratch:
            copy = Path(scratch) / ts.name
            shutil.copy(ts, copy)
            subprocess.run(["bash", str(top / "scripts/catalogues.sh"), "--window", str(copy),
                            language], check=True, cwd=top)
            wanted = window_messages(copy)
        for key in sorted(set(wanted) - set(have)):
            problems.append(f"{ts.name}: missing {key!r}")
        for key in sorted(set(have) - set(wanted)):
            problems.append(f"{ts.name}: the code has no {key!r}")
        for key, (forms, state) in have.items():
            if state is not None:
                problems.append(f"{ts.name}: {key!r} is {state}")
            if not all(forms) or ("%n" in key[1] and len(forms) != 3):
                problems.append(f"{ts.name}: {key!r} is not translated in every form")
        print(f"{ts.name}: {len(have)} messages")
    return problems


if __name__ == "__main__":
    sys.exit(main())
