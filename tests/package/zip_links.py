"""Follows every Markdown link of the texts in a folder (README.txt and the
.md files): each must name a file of the folder, and an anchor a heading of
it (as GitHub makes anchors of headings). Prints the broken ones and exits 1.

Usage: zip_links.py FOLDER
"""
import os
import re
import sys

FOLDER = os.path.realpath(sys.argv[1])
LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+\s+(.*?)\s*#*\s*$", re.MULTILINE)


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    slugs = set()
    for heading in HEADING.findall(text):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        slugs.add(slug)
    return slugs


def broken_links(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue  # a web address, not a file
        name, _, anchor = target.partition("#")
        resolved = os.path.realpath(os.path.join(os.path.dirname(path), name)) if name else path
        where = os.path.relpath(path, FOLDER)
        if not resolved.startswith(FOLDER + os.sep) or not os.path.isfile(resolved):
            yield f"{where}: {target}: no such file in the zip"
        elif anchor and resolved.endswith((".md", ".txt")) and anchor not in anchors(resolved):
            yield f"{where}: {target}: no such heading"


texts = [os.path.join(root, name) for root, _, names in os.walk(FOLDER) for name in names
         if name == "README.txt" or name.endswith(".md")]
broken = [line for text in sorted(texts) for line in broken_links(text)]
print("\n".join(broken))
sys.exit(1 if broken else 0)
