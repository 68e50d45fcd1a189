#!/usr/bin/env python3
"""Pixel checks of window screenshots (read through ImageMagick's `convert`).

  bars FILE X Y W H R,G,B ...   for each colour, how many pixels of the region look like that
                                colour laid over the region's background at an opacity of 0.3
                                or more (the way a plot fills its bars): one count per colour
  dots FILE X Y W H             the colours of the clearly coloured marks along a row of text
                                (the search chips' icons), left to right, as R,G,B
"""
import subprocess
import sys
from collections import Counter


def read_region(path, x, y, w, h):
    raw = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8",
                          "rgb:-"], check=True, capture_output=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw) - 2, 3)]


def chroma(p):
    return max(p) - min(p)


def on_blend(p, bg, c):
    """True when p = bg + t (c - bg) for some opacity t in [0.3, 1], within a small tolerance, and
    p keeps its share of c's colourfulness: grey text smoothed into the background lies near the
    line from the background to a dark colour too, but has no colour of its own."""
    d = [c[i] - bg[i] for i in range(3)]
    dd = sum(v * v for v in d)
    if dd == 0:
        return False
    q = [p[i] - bg[i] for i in range(3)]
    t = sum(q[i] * d[i] for i in range(3)) / dd
    if t < 0.3 or t > 1.05:
        return False
    if chroma(p) < 0.5 * t * chroma(c):
        return False
    return sum((q[i] - t * d[i]) ** 2 for i in range(3)) < 12 * 12


def bars(path, x, y, w, h, colours):
    px = read_region(path, x, y, w, h)
    bg = Counter(px).most_common(1)[0][0]
    counts = Counter(px)
    print(" ".join(str(sum(n for p, n in counts.items() if on_blend(p, bg, c))) for c in colours))


def dots(path, x, y, w, h):
    px = read_region(path, x, y, w, h)
    # A mark's edges are smoothed into the background: its most saturated pixel has its colour.
    marks, last_col = [], -10
    for col in range(w):
        coloured = [p for p in (px[row * w + col] for row in range(h)) if chroma(p) > 60]
        if coloured and col > last_col + 3:
            marks.append([])
        if coloured:
            marks[-1].extend(coloured)
            last_col = col
    print(" ".join("%d,%d,%d" % max(m, key=chroma) for m in marks))


def main(argv):
    cmd, path = argv[1], argv[2]
    x, y, w, h = (int(v) for v in argv[3:7])
    if cmd == "bars":
        bars(path, x, y, w, h, [tuple(int(v) for v in c.split(",")) for c in argv[7:]])
    elif cmd == "dots":
        dots(path, x, y, w, h)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
