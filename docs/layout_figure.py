#!/usr/bin/env python3
"""Draws the layout of an 800K hfsmint image as an SVG figure, one square a
sector, from the sectors of an image that the given hfsmint writes: the
regions come from the image's own master directory block and catalog, not
from the formulas of the code, so the figure shows what the program does.

    python3 docs/layout_figure.py build/release/hfsmint/hfsmint > docs/layout.svg

The test hfsmint_layout_figure draws it again and compares it with the
committed layout.svg.
"""
import os
import subprocess
import sys
import tempfile

NSECS = 1600
COLUMNS, CELL, GAP = 40, 12, 2
LEFT, TOP = 44, 40

# Region name, colour; in image order.
REGIONS = [
    ("boot blocks", "#5a5a5a"),
    ("master directory block", "#d62728"),
    ("volume bitmap", "#ff7f0e"),
    ("extents overflow file", "#1f77b4"),
    ("catalog file", "#2ca02c"),
    ("Desktop file's resource fork", "#9467bd"),
    ("free space", "#c8c8c8"),
    ("past the last allocation block", "#e6c300"),
    ("alternate master directory block", "#d62728"),
    ("last sector", "#5a5a5a"),
]


def be(data, offset, size):
    return int.from_bytes(data[offset:offset + size], "big")


def make_image(hfsmint):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "blank.img")
        subprocess.run([hfsmint, path, "Blank", str(NSECS)], check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
        with open(path, "rb") as f:
            data = f.read()
    return [data[i:i + 512] for i in range(0, len(data), 512)]


def desktop_fork_extent(sectors, catalog_first):
    """The first extent of the Desktop file's resource fork, from its record
    in the catalog's first leaf node."""
    header = sectors[catalog_first]
    leaf = sectors[catalog_first + be(header, 24, 4)]  # bthFNode; nodes are sectors
    for record in range(be(leaf, 10, 2)):
        key = be(leaf, 510 - 2 * record, 2)
        name = leaf[key + 7:key + 7 + leaf[key + 6]]
        data = key + 1 + leaf[key]
        if leaf[data] == 2 and name == b"Desktop":  # a file record
            return be(leaf, data + 86, 2), be(leaf, data + 88, 2)
    raise SystemExit("layout_figure: no Desktop file in the catalog")


def region_of_each_sector(sectors):
    mdb = sectors[2]
    if mdb[:2] != b"BD" or sectors[-2] != mdb:
        raise SystemExit("layout_figure: no master directory block and copy")
    bitmap, first_block = be(mdb, 14, 2), be(mdb, 28, 2)
    nalblocks, per_block = be(mdb, 18, 2), be(mdb, 20, 4) // 512

    def blocks(start, count):
        return range(first_block + start * per_block, first_block + (start + count) * per_block)

    extents = blocks(be(mdb, 134, 2), be(mdb, 136, 2))
    catalog = blocks(be(mdb, 150, 2), be(mdb, 152, 2))
    desktop = blocks(*desktop_fork_extent(sectors, catalog.start))
    region = ["free space"] * len(sectors)
    for name, where in [("boot blocks", range(0, 2)), ("master directory block", [2]),
                        ("volume bitmap", range(bitmap, first_block)),
                        ("past the last allocation block", range(blocks(0, nalblocks).stop, len(sectors) - 2)),
                        ("extents overflow file", extents), ("catalog file", catalog),
                        ("Desktop file's resource fork", desktop),
                        ("alternate master directory block", [len(sectors) - 2]),
                        ("last sector", [len(sectors) - 1])]:
        for n in where:
            region[n] = name
    return region


def spans(region):
    """For each region, its sectors as text: "3", "4–15"."""
    found = {}
    for n, name in enumerate(region):
        found.setdefault(name, []).append(n)
    return {name: f"{ns[0]}" if len(ns) == 1 else f"{ns[0]}\u2013{ns[-1]}" for name, ns in found.items()}


def svg(sectors, region):
    colour = dict(REGIONS)
    rows = (len(sectors) + COLUMNS - 1) // COLUMNS
    step = CELL + GAP
    legend_x = LEFT + COLUMNS * step + 24
    width, height = legend_x + 330, TOP + rows * step + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
           f'<text x="{LEFT}" y="22" font-size="14">An image of {len(sectors)} sectors (800K) as hfsmint '
           f'writes it: one square for each sector of 512 bytes</text>']
    for row in range(rows):
        y = TOP + row * step
        out.append(f'<text x="{LEFT - 6}" y="{y + CELL - 2}" text-anchor="end" font-size="10">{row * COLUMNS}</text>')
    # Sectors of one region and one kind (data or zeros) that follow each
    # other in a row make one rectangle; white lines then part the squares.
    n = 0
    while n < len(sectors):
        end = n + 1
        while end < len(sectors) and end % COLUMNS and region[end] == region[n] and any(sectors[end]) == any(sectors[n]):
            end += 1
        x, y = LEFT + n % COLUMNS * step, TOP + n // COLUMNS * step
        # Full colour where the sectors hold data, pale where they are zeros.
        opacity = "" if any(sectors[n]) else ' fill-opacity="0.3"'
        out.append(f'<rect x="{x}" y="{y}" width="{(end - n) * step - GAP}" height="{CELL}" '
                   f'fill="{colour[region[n]]}"{opacity}/>')
        n = end
    for column in range(1, COLUMNS):
        x = LEFT + column * step - GAP
        out.append(f'<rect x="{x}" y="{TOP}" width="{GAP}" height="{rows * step}" fill="#ffffff"/>')
    where = spans(region)
    with_data = {name for n, name in enumerate(region) if any(sectors[n])}
    y = TOP
    for name, fill in REGIONS:
        if name not in where:
            continue
        opacity = "" if name in with_data else ' fill-opacity="0.3"'
        out.append(f'<rect x="{legend_x}" y="{y}" width="{CELL}" height="{CELL}" fill="{fill}"{opacity}/>')
        sectors_word = "sectors" if "\u2013" in where[name] else "sector"
        out.append(f'<text x="{legend_x + CELL + 8}" y="{y + CELL - 2}">{name}: {sectors_word} {where[name]}</text>')
        y += 22
    out.append(f'<text x="{legend_x}" y="{y + 14}">Full colour: the sector holds data;</text>')
    out.append(f'<text x="{legend_x}" y="{y + 30}">pale: the sector is zeros.</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: layout_figure.py HFSMINT > layout.svg")
    image = make_image(sys.argv[1])
    sys.stdout.write(svg(image, region_of_each_sector(image)))
