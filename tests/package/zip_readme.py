"""Follows every name that the zip's README.txt gives: each file of the zip's
kinds (.txt, .md, .svg, the two programs) that it names, in the Windows form
(docs\\windows.md), is a file of the folder; every file of the folder is
named there; and nothing of the sources or of Linux is named (LICENSE
without .txt, scripts, the build, man, sudo, Linux paths). Names of other
programs (prog.exe, zstd.exe) are examples. Prints what is wrong and exits 1.

Usage: zip_readme.py FOLDER
"""
import os
import re
import sys

FOLDER = os.path.realpath(sys.argv[1])
with open(os.path.join(FOLDER, "README.txt"), encoding="utf-8", newline="") as f:
    TEXT = f.read().replace("\r\n", "\n")

NAME = re.compile(r"[\w.\\/-]+\.(?:txt|md|svg|exe|sh|py|cmake|cpp|h|json)\b")
OURS = re.compile(r"(?:hfsmint|xormend)\.exe$", re.IGNORECASE)
# What a Windows user of the zip has not got.
NOT_HERE = [
    (re.compile(r"\bLICENSE\b(?!\.txt)"), "LICENSE (the zip has LICENSE.txt)"),
    (re.compile(r"\brun-tests\b|\bcmake\b|\bctest\b|\bapt\b|\bdpkg\b|\bsudo\b"), "a tool of the sources or of Debian"),
    (re.compile(r"\bman (?:hfsmint|xormend)\b"), "man (the zip has hfsmint.txt and xormend.txt)"),
    (re.compile(r"(?<![\w.])\./|/usr/|\bbuild/"), "a Linux path"),
    (re.compile(r"\]\("), "a Markdown link (README.txt is plain text)"),
]

problems = []
named = set()
for name in NAME.findall(TEXT):
    if name.endswith(".exe") and not OURS.search(name):
        continue  # another program, in an example
    if "/" in name:
        problems.append(f"{name}: a name with / (in the zip: \\)")
        continue
    path = name.replace("\\", "/")
    named.add(path)
    if not os.path.isfile(os.path.join(FOLDER, path)):
        problems.append(f"{name}: no such file in the zip")

for root, _, names in os.walk(FOLDER):
    for file in names:
        path = os.path.relpath(os.path.join(root, file), FOLDER).replace(os.sep, "/")
        if path not in named:
            problems.append(f"{path.replace('/', chr(92))}: a file of the zip that README.txt does not name")

for line_number, line in enumerate(TEXT.split("\n"), 1):
    for pattern, what in NOT_HERE:
        if pattern.search(line):
            problems.append(f"line {line_number}: {what}: {line.strip()}")

print("\n".join(sorted(problems)))
sys.exit(1 if problems else 0)
