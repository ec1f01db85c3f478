# The Python peer of bench/peers.sh: the first line of each key (the text up to and including
# the first "|", case-folded), in input order, by a dict of the keys seen.
#   python3 bench/peers.py BASE OUTPUT
import sys

seen = set()
with open(sys.argv[1], "rb") as base, open(sys.argv[2], "wb") as out:
    for line in base:
        text = line.rstrip(b"\n")
        if text.endswith(b"\r"):
            text = text[:-1]
        bar = text.find(b"|")
        key = text[: bar + 1].decode("utf-8", "surrogateescape").casefold() if bar >= 0 else ""
        if key not in seen:
            seen.add(key)
            out.write(text + b"\n")
