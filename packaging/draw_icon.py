#!/usr/bin/env python3
"""Draws the application icon: the logo's "B" in its 5-row block font, each cell in the logo's
rainbow hue, on the dashboard's dark background. Writes beatforge.svg and, with ImageMagick's
convert, beatforge-256.png beside this script. Run it again after changing the look."""
import colorsys
import os
import subprocess

ROWS = ["### ", "#  #", "### ", "#  #", "### "]  # the "B" of the logo's font
SIZE, CELL, GAP, RADIUS = 256, 40, 4, 6
BACKGROUND = "#0d1117"


def cells():
    ox, oy = (SIZE - 4 * CELL) // 2, (SIZE - 5 * CELL) // 2
    for r, row in enumerate(ROWS):
        for c, mark in enumerate(row):
            if mark != "#":
                continue
            hue = (c * 0.09 + r * 0.18) % 1.0  # the logo's diagonal roll, stretched over one letter
            red, green, blue = (int(v * 255) for v in colorsys.hsv_to_rgb(hue, 0.85, 1.0))
            yield ox + c * CELL + GAP // 2, oy + r * CELL + GAP // 2, CELL - GAP, f"rgb({red},{green},{blue})"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">',
           f'  <rect width="{SIZE}" height="{SIZE}" rx="40" fill="{BACKGROUND}"/>']
    draw = ["-fill", BACKGROUND, "-draw", f"roundrectangle 0,0 {SIZE - 1},{SIZE - 1} 40,40"]
    for x, y, side, fill in cells():
        svg.append(f'  <rect x="{x}" y="{y}" width="{side}" height="{side}" rx="{RADIUS}" fill="{fill}"/>')
        draw += ["-fill", fill, "-draw", f"roundrectangle {x},{y} {x + side - 1},{y + side - 1} {RADIUS},{RADIUS}"]
    svg.append("</svg>")
    with open(os.path.join(here, "beatforge.svg"), "w") as out:
        out.write("\n".join(svg) + "\n")
    subprocess.run(["convert", "-size", f"{SIZE}x{SIZE}", "xc:none", *draw, "-depth", "8",
                    os.path.join(here, "beatforge-256.png")], check=True)


if __name__ == "__main__":
    main()
