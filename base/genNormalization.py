#!/usr/bin/env python3
"""Makes the UTF-8 keys' normalisation tables from the Unicode Character Database.

Two UTF-8 keys are the same when they are a canonical caseless match (the Unicode Standard,
chapter 3, D145): NFD(toCasefold(NFD(X))) is equal. keysUtf8.cpp computes NFC of that form,
which is equal exactly when the NFD form is (both are normal forms of one canonical
equivalence class) and leaves text already in NFC, the usual case, as the case folding
alone leaves it. For that it needs, per code point:

  - its canonical combining class (ccc);
  - its full canonical decomposition (Hangul syllables are decomposed by rule in the code);
  - the full canonical decomposition of its case folding (toCasefold, statuses C and F);
  - whether it is a letter, a mark or a digit (general categories L*, M*, N*), which a loose
    key keeps where it makes every other run of characters one space;
  - whether it is "simple": a code point of ccc 0 that is in NFC alone (NFC_QC=Yes), whose
    case folding is made of such code points, and for which the whole computation gives its
    case folding. A key of simple code points only (and stray bytes) folds as before, one
    code point at a time; any other code point sends its key the long way.

and the canonical compositions (pairs not excluded by Full_Composition_Exclusion). The
script checks its own normalisation against NormalizationTest.txt where that is given.

    genNormalization.py UnicodeData.txt DerivedNormalizationProps.txt CaseFolding.txt \\
        OUTPUT.inc [NormalizationTest.txt(.bz2)]
"""
import bz2
import sys

from genCaseFold import read_fields, read_folds

S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
N_COUNT = V_COUNT * T_COUNT
S_COUNT = L_COUNT * N_COUNT


def read_unicode_data(path):
    """Combining classes, canonical decompositions, and the code points of the general
    categories L*, M* and N* (the characters a loose key keeps)."""
    ccc, decomposition, word = {}, {}, set()
    with open(path, encoding="utf-8") as f:
        rows = [line.split(";") for line in f if line.strip()]
    for i, fields in enumerate(rows):
        cp = int(fields[0], 16)
        first = fields[1].endswith(", First>")
        last = int(rows[i + 1][0], 16) if first else cp
        for c in range(cp, last + 1):
            if int(fields[3]):
                ccc[c] = int(fields[3])
            if fields[2][0] in "LMN":
                word.add(c)
        if fields[5] and not fields[5].startswith("<"):
            decomposition[cp] = [int(x, 16) for x in fields[5].split()]
    return ccc, decomposition, word


def read_properties(path):
    """NFC_QC No and Maybe, and Full_Composition_Exclusion, as sets of code points."""
    sets = {"NFC_QC_N": set(), "NFC_QC_M": set(), "Full_Composition_Exclusion": set()}
    rows, version = read_fields(path, "DerivedNormalizationProps")
    for fields in rows:
        name = fields[1] + ("_" + fields[2] if fields[1] == "NFC_QC" else "")
        if name in sets:
            low, _, high = fields[0].partition("..")
            sets[name].update(range(int(low, 16), int(high or low, 16) + 1))
    return sets, version


class Normaliser:
    def __init__(self, ccc, decomposition, exclusions):
        self.ccc = ccc
        self.decomposition = decomposition
        self.compositions = {}
        for cp, parts in decomposition.items():
            if len(parts) == 2 and cp not in exclusions:
                self.compositions[tuple(parts)] = cp

    def decompose(self, cp):
        if S_BASE <= cp < S_BASE + S_COUNT:
            s = cp - S_BASE
            out = [L_BASE + s // N_COUNT, V_BASE + s % N_COUNT // T_COUNT]
            if s % T_COUNT:
                out.append(T_BASE + s % T_COUNT)
            return out
        if cp not in self.decomposition:
            return [cp]
        return [d for part in self.decomposition[cp] for d in self.decompose(part)]

    def reorder(self, cps):
        out = list(cps)
        i = 0
        while i < len(out):  # each run of non-starters, sorted by class, stably
            if self.ccc.get(out[i], 0) == 0:
                i += 1
                continue
            j = i
            while j < len(out) and self.ccc.get(out[j], 0) != 0:
                j += 1
            out[i:j] = sorted(out[i:j], key=lambda c: self.ccc[c])
            i = j
        return out

    def nfd(self, cps):
        return self.reorder([d for cp in cps for d in self.decompose(cp)])

    def pair(self, a, b):
        if L_BASE <= a < L_BASE + L_COUNT and V_BASE <= b < V_BASE + V_COUNT:
            return S_BASE + ((a - L_BASE) * V_COUNT + b - V_BASE) * T_COUNT
        if (S_BASE <= a < S_BASE + S_COUNT and (a - S_BASE) % T_COUNT == 0
                and T_BASE < b < T_BASE + T_COUNT):
            return a + b - T_BASE
        return self.compositions.get((a, b))

    def compose(self, cps):
        out, starter = [], None
        for c in cps:
            cc = self.ccc.get(c, 0)
            if starter is not None:
                last = self.ccc.get(out[-1], 0) if len(out) - 1 != starter else None
                if last is None or (last != 0 and last < cc):
                    composite = self.pair(out[starter], c)
                    if composite is not None:
                        out[starter] = composite
                        continue
            out.append(c)
            if cc == 0:
                starter = len(out) - 1
        return out

    def nfc(self, cps):
        return self.compose(self.nfd(cps))


def check(normaliser, path):
    """Every NFD and NFC column of NormalizationTest.txt as the normaliser makes it."""
    opener = bz2.open if path.endswith(".bz2") else open
    checked = 0
    with opener(path, "rt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line or line.startswith("@"):
                continue
            c1, c2, c3, c4, c5 = [[int(x, 16) for x in col.split()] for col in line.split(";")[:5]]
            for source in (c1, c2, c3):
                assert normaliser.nfd(source) == c3, line
                assert normaliser.nfc(source) == c2, line
            for source in (c4, c5):
                assert normaliser.nfd(source) == c5, line
                assert normaliser.nfc(source) == c4, line
            checked += 1
    assert checked > 10000
    return checked


def main(unicode_data, properties, case_folding, target, test=None):
    ccc, decomposition, word = read_unicode_data(unicode_data)
    props, version = read_properties(properties)
    folds, fold_version = read_folds(case_folding)
    normaliser = Normaliser(ccc, decomposition, props["Full_Composition_Exclusion"])
    if test:
        check(normaliser, test)
    not_in_nfc = props["NFC_QC_N"] | props["NFC_QC_M"]

    def fold(cp):
        return [ord(c) for c in folds[cp]] if cp in folds else [cp]

    def canonical_caseless(cps):
        """NFC(NFD(toCasefold(NFD(X)))), as the code computes it."""
        first = normaliser.nfd(cps)
        return normaliser.compose(normaliser.nfd([f for cp in first for f in fold(cp)]))

    def plain(cp):
        return ccc.get(cp, 0) == 0 and cp not in not_in_nfc

    # number 0: class 0, simple, no decomposition, no folding, not a letter, mark or digit
    entries = [(0, 1, 0, (), ())]
    numbers = {entries[0]: 0}
    index = {}
    simple_count = 0
    for cp in range(0x110000):
        if 0xD800 <= cp < 0xE000:
            continue
        decomposed = () if S_BASE <= cp < S_BASE + S_COUNT else tuple(normaliser.decompose(cp))
        if decomposed == (cp,):
            decomposed = ()
        folded = tuple(normaliser.nfd(fold(cp))) if cp in folds else ()
        simple = int(plain(cp) and all(plain(f) for f in fold(cp))
                     and canonical_caseless([cp]) == fold(cp))
        simple_count += simple
        entry = (ccc.get(cp, 0), simple, int(cp in word), decomposed, folded)
        if entry == entries[0]:
            continue
        if entry not in numbers:
            numbers[entry] = len(entries)
            entries.append(entry)
        index[cp] = numbers[entry]

    blocks = [tuple([0] * 256)]
    block_numbers = {blocks[0]: 0}
    stage1 = []
    for high in range(0x110000 >> 8):
        block = tuple(index.get(cp, 0) for cp in range(high << 8, (high + 1) << 8))
        if block not in block_numbers:
            block_numbers[block] = len(blocks)
            blocks.append(block)
        stage1.append(block_numbers[block])
    assert len(blocks) <= 256 and len(entries) <= 0xFFFF

    code_points, offsets = [], {}
    for _, _, _, decomposed, folded in entries:
        for seq in (decomposed, folded):
            if seq and seq not in offsets:
                offsets[seq] = len(code_points)
                code_points.extend(seq)
    assert len(code_points) <= 0xFFFF
    assert max(max(len(d), len(f)) for _, _, _, d, f in entries) <= 18

    pairs = sorted(normaliser.compositions.items(), key=lambda kv: (kv[0][0] << 21) | kv[0][1])

    def rows(values, per_row=16):
        values = list(values)
        return ",\n".join("    " + ", ".join(str(v) for v in values[i:i + per_row])
                          for i in range(0, len(values), per_row))

    def entry_text(e):
        cc, simple, is_word, decomposed, folded = e
        return (f"{{{cc}, {simple}, {is_word}, {offsets.get(decomposed, 0)}, {len(decomposed)}, "
                f"{offsets.get(folded, 0)}, {len(folded)}}}")

    with open(target, "w", encoding="ascii") as out:
        out.write(f"// Made by genNormalization.py from {version} and {fold_version}"
                  f" ({simple_count} simple code points). Do not edit.\n")
        out.write(f"constexpr std::uint8_t kNormBlock[{len(stage1)}] = {{\n{rows(stage1)}}};\n")
        out.write(f"constexpr std::uint16_t kNormIndex[{len(blocks) * 256}] = {{\n")
        out.write(rows(v for block in blocks for v in block) + "};\n")
        out.write(f"constexpr NormEntry kNormEntries[{len(entries)}] = {{\n")
        out.write(rows((entry_text(e) for e in entries), 4) + "};\n")
        out.write(f"constexpr char32_t kNormCodePoints[{len(code_points)}] = {{\n")
        out.write(rows(code_points) + "};\n")
        out.write(f"constexpr std::uint64_t kCompositionPairs[{len(pairs)}] = {{\n")
        out.write(rows(((a << 21) | b for (a, b), _ in pairs), 8) + "};\n")
        out.write(f"constexpr char32_t kCompositions[{len(pairs)}] = {{\n")
        out.write(rows(c for _, c in pairs) + "};\n")
        out.write(f'constexpr const char* kUnicodeVersion = "{fold_version.split("-", 1)[-1].removesuffix(".txt")}";\n')


if __name__ == "__main__":
    main(*sys.argv[1:])
