#!/usr/bin/env python3
"""Writes edge-case bases into the folder given: line ends, byte 0, Ctrl-Z, byte-order
marks, Cyrillic in both encodings, special Unicode folds, stray bytes, UTF-16 and UTF-32,
a very long line, and random mixtures of all of these (the same files on every run)."""
import random
import sys
from pathlib import Path

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)

fixed = {
    "empty": b"",
    "only-line-end": b"\n",
    "only-bar": b"|",
    "no-final-line-end": b"a|1\nA|2\nb|3",
    "line-ends": b"a|1\r\nA|2\nb|3\rB|4\r\n\r\n\n|\n|x\n",
    "nul-bytes": b"a\x00|1\nA\x00|2\na|3\n\x00\n\x00|\n",
    "ctrl-z": b"a|1\nA|2\nb|3\x1a\nB|4\n",
    "ctrl-z-first": b"\x1aa|1\n",
    "cp1251": "Привет|1\nПРИВЕТ|2\nЁж|3\nёЖ|4\nИ|5\nи|6\nЯ|\nя|\n".encode("cp1251"),
    "utf8": "Привет|1\nПРИВЕТ|2\nЁж|3\nёЖ|4\nстраße|1\nSTRASSE|2\nſ|\ns|\nΣ|\nσ|\nς|\n"
            "İ|\ni\u0307|\n\u212a|\nk|\n\U00010400|\n\U00010428|\n".encode(),
    "utf8-bom": b"\xef\xbb\xbf" + "Ключ|1\nключ|2\n\xef\xbb\xbfключ|3\n".encode(),
    "utf8-stray-bytes": "Ключ|1\n".encode() + b"\xd0|1\n\xd0|2\n\xff\xfe|\n\xc0\x80|\n" +
                        "ключ|2\n".encode(),
    "utf16le": "\ufeffa|1\nA|2\n".encode("utf-16-le"),
    "utf16be": "\ufeffa|1\nA|2\n".encode("utf-16-be"),
    "utf32le": "\ufeffa|1\nA|2\n".encode("utf-32-le"),
    "long-line": b"first\n" + b"q" * (2 << 20) + b"|1\n" + b"Q" * (2 << 20) + b"|2\nshort|\n",
    "late-utf8": b"".join(b"question %d|answer\n" % i for i in range(4000)) +
                 "Ёлка|1\nёлка|2\n".encode(),
}
for name, data in fixed.items():
    (out / f"edge-{name}.txt").write_bytes(data)

pieces = [b"|", b"\r", b"\n", b"\r\n", b"\x00", b"\x1a", b"a", b"A", b"b", b"B", b" ",
          b"\xe0", b"\xc0", b"\xb8", b"\xa8", b"\xd0", b"\xff", b"\xef\xbb\xbf",
          "Ё".encode(), "ё".encode(), "ß".encode(), "ss".encode(), "Σ".encode(),
          "ς".encode(), "İ".encode(), "\u212a".encode()]
rng = random.Random(20261213)
for i in range(40):
    # Mostly short keys over a few pieces, so that keys meet; Ctrl-Z rarely.
    parts = []
    for _ in range(rng.randrange(0, 400)):
        p = rng.choice(pieces)
        if p == b"\x1a" and rng.randrange(10):
            p = b"z"
        parts.append(p)
    (out / f"random-{i:02d}.txt").write_bytes(b"".join(parts))
