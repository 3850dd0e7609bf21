#!/usr/bin/env python3
"""Reference figures for the gradient progress bar, worked out independently with exact rational
arithmetic: reads one case a line from stdin and prints, a line for each,
    <name> <fill boundary> <position text> <colour of every pixel along the bar, as RRGGBB>

A case: name width height direction style colour1 colour2 colour3 background min max position depth
(direction: ltr rtl btt ttb; style: 1, 2 or 3; colours as Windows values 0xBBGGRR in hex;
width and height of the drawing surface).
"""
import sys
from fractions import Fraction


def muldiv(a, b, c):
    if c == 0:
        return -1
    q = Fraction(a * b, c)
    whole = int(q)  # toward zero
    if abs(q - whole) >= Fraction(1, 2):
        whole += 1 if q > 0 else -1
    return whole


def channels(bgr):
    return [(bgr >> s) & 0xFF for s in (0, 8, 16)]


def step(c1, c2, i, n):
    a, b = channels(c1), channels(c2)
    if n == 1:
        return a
    return [x + muldiv(i - 1, y - x, n - 1) for x, y in zip(a, b)]


def case(line):
    (name, w, h, direction, style, c1, c2, c3, bg, lo, hi, pos, depth) = line.split()
    w, h, style, depth = int(w), int(h), int(style), int(depth)
    c1, c2, c3, bg = (int(v, 16) for v in (c1, c2, c3, bg))
    lo, hi, pos = int(lo), int(hi), int(pos)
    horizontal = direction in ("ltr", "rtl")
    forward = direction in ("ltr", "ttb")
    length = w if horizontal else h
    if style == 1 or depth <= 15:
        colours = [channels(c1)] * length
    elif style == 2:
        a, b = (c1, c2) if forward else (c2, c1)
        colours = [step(a, b, i, length) for i in range(1, length + 1)]
    else:
        half = length // 2
        runs = [(c1, c2, half), (c2, c3, length - half)] if forward else [(c3, c2, half), (c2, c1, length - half)]
        colours = [step(a, b, i, n) for a, b, n in runs for i in range(1, n + 1)]
    filled = 0 if pos <= lo or hi <= lo else round(Fraction(pos - lo, hi - lo) * length)
    filled = max(0, min(length, filled))
    empty = length - filled
    if forward:
        boundary, blank = filled, range(filled, length)
    else:
        boundary, blank = empty, range(0, empty)
    for i in blank:
        colours[i] = channels(bg)
    percent = 0 if hi == lo else round(100.0 / float(hi - lo) * float(pos - lo))
    text = "%d%%" % percent
    return "%s %d %s %s" % (name, boundary, text, " ".join("%02X%02X%02X" % tuple(c) for c in colours))


for line in sys.stdin:
    if line.strip():
        print(case(line))
