#!/usr/bin/env python3
"""Makes the UTF-8 case-folding table from the Unicode Character Database's CaseFolding.txt.

Full default case folding: the mappings of status C (common) and F (full). The table is two
stages over code points: kFoldBlock[cp >> 8] picks a block of 256 entries in kFoldIndex, and
an entry there is 0 (the code point folds to itself) or the number of a folding in kFolds,
which gives its bytes in kFoldBytes.

A folding is written in the keys' compact code, not in UTF-8: folded keys are only hashed,
stored and compared, so any code that gives each sequence of code points its own bytes will
do, and this one keeps Cyrillic as short as in Windows-1251 (see compact() and keysUtf8.cpp).

    genCaseFold.py CaseFolding.txt OUTPUT.inc
"""
import sys


def compact(cp):
    """One code point in the compact code: ASCII as itself, U+0400..U+045F (Cyrillic) as one
    byte 0x80..0xDF, anything else as 0xFF and its UTF-8 bytes."""
    if cp < 0x80:
        return bytes([cp])
    if 0x400 <= cp < 0x460:
        return bytes([0x80 + cp - 0x400])
    return b"\xff" + chr(cp).encode("utf-8")


def read_fields(source, name):
    """The data lines of a file of the Unicode Character Database, each as its fields without
    the comment, and the version its header names (a line "# NAME-15.0.0.txt")."""
    rows = []
    version = "unknown version"
    with open(source, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# " + name + "-"):
                version = line[2:].strip()
            line = line.split("#", 1)[0].strip()
            if line:
                rows.append([field.strip() for field in line.split(";")])
    return rows, version


def read_folds(source):
    """The full default case folding: {code point: folded text}, and the file's version."""
    rows, version = read_fields(source, "CaseFolding")
    folds = {}
    for code, status, mapping, *_ in rows:
        if status in ("C", "F"):
            folds[int(code, 16)] = "".join(chr(int(c, 16)) for c in mapping.split())
    return folds, version


def main(source, target):
    folds, version = read_folds(source)

    def coded(text):
        return b"".join(compact(ord(c)) for c in text)

    # The fold writes into room for five times the key: no folding may grow more than that.
    assert all(len(coded(folds[cp])) <= 5 * len(chr(cp).encode("utf-8")) for cp in folds)

    foldings = [b""]  # number 0: folds to itself
    numbers = {}
    for cp in sorted(folds):
        text = coded(folds[cp])
        if text not in numbers:
            numbers[text] = len(foldings)
            foldings.append(text)

    blocks = [tuple([0] * 256)]
    block_numbers = {blocks[0]: 0}
    stage1 = []
    for high in range(0x110000 >> 8):
        block = tuple(numbers[coded(folds[cp])] if cp in folds else 0
                      for cp in range(high << 8, (high + 1) << 8))
        if block not in block_numbers:
            block_numbers[block] = len(blocks)
            blocks.append(block)
        stage1.append(block_numbers[block])
    assert len(blocks) <= 256 and len(foldings) <= 0xFFFF

    offsets, data = [], bytearray()
    for text in foldings:
        offsets.append((len(data), len(text)))
        data += text
    assert len(data) <= 0xFFFF and max(len(t) for t in foldings) <= 15

    def rows(values, per_row=16):
        values = list(values)
        return ",\n".join("    " + ", ".join(str(v) for v in values[i:i + per_row])
                          for i in range(0, len(values), per_row))

    with open(target, "w", encoding="ascii") as out:
        out.write(f"// Made by genCaseFold.py from {version}: statuses C and F. Do not edit.\n")
        out.write(f"constexpr std::uint8_t kFoldBlock[{len(stage1)}] = {{\n{rows(stage1)}}};\n")
        out.write(f"constexpr std::uint16_t kFoldIndex[{len(blocks) * 256}] = {{\n")
        out.write(rows(v for block in blocks for v in block) + "};\n")
        out.write(f"constexpr FoldBytes kFolds[{len(offsets)}] = {{\n")
        out.write(rows((f"{{{o}, {n}}}" for o, n in offsets), 8) + "};\n")
        out.write(f"constexpr unsigned char kFoldBytes[{max(len(data), 1)}] = {{\n")
        out.write(rows(data or [0]) + "};\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
