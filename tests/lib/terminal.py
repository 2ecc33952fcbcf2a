"""What a terminal shows: shared by the tests that look at progress lines
through a pseudo-terminal."""


def screen(data):
    """The lines that a terminal shows after receiving data (carriage
    returns go back to the start of the line, line feeds down a line),
    trailing blanks and empty last lines dropped."""
    rows, row, col = [[]], 0, 0
    for ch in data.decode():
        if ch == "\r":
            col = 0
        elif ch == "\n":
            row, col = row + 1, 0
            if row == len(rows):
                rows.append([])
        else:
            line = rows[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = ch
            col += 1
    lines = ["".join(r).rstrip() for r in rows]
    while lines and not lines[-1]:
        lines.pop()
    return lines
