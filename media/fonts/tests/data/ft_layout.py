#!/usr/bin/python3
# Ink width of each line of a text as python-freetype lays it out: default
# glyph loading, outline control boxes, default kerning.
# Input (stdin, one job per line): font size_x size_y code,points start-end,...
import sys

import freetype


def line_width(face, text, start, end):
    pen = 0
    previous = None
    x_min, x_max = 32000, -32000
    for c in text[start:end + 1]:
        g = face.get_char_index(c)
        # get_kerning takes characters and looks their glyphs up itself.
        if previous is not None and face.has_kerning:
            pen += face.get_kerning(previous, c, freetype.FT_KERNING_DEFAULT).x
        face.load_glyph(g, freetype.FT_LOAD_DEFAULT)
        box = face.glyph.outline.get_cbox()
        x_min = min(x_min, box.xMin + pen)
        x_max = max(x_max, box.xMax + pen)
        previous = c
        pen += face.glyph.advance.x
    return ((x_max + 63) >> 6) - (x_min >> 6)


faces = {}
for job in sys.stdin.read().split("\n"):
    if not job.strip():
        continue
    font, sx, sy, points, lines = job.split(" ")
    face = faces.setdefault(font, freetype.Face(font))
    face.set_pixel_sizes(int(sx), int(sy))
    text = [int(p) for p in points.split(",")]
    widths = []
    for r in lines.split(","):
        a, b = r.split("-")
        widths.append(str(line_width(face, text, int(a), int(b))))
    print(" ".join(widths))
