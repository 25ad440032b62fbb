#!/usr/bin/env python3
"""Checks the log lines the guide quotes against the code that writes them, both ways.

    quoted_log_lines.py SRC-DIR HELP-DIR

A page quotes a log line as <div class="issue">...</div>, the way support reads it in
the log: the values that vary written as %s, %d and the like, or as one example value
(the port, an error code), and sometimes only the line's beginning up to such a value.
The code marks the line that writes such a text with a comment naming the page, on a
line of its own just above the line where the text begins:

    // help: troubleshooting.htm
    LogAlways("RD::Load:RAPIInit Timeout");

(or at the end of that line). The check fails when a
line that a page quotes (in any language's copy of the page) is written by no marked
line, and when a marked line is quoted by neither copy of the page it names: a change to
one shows the other.
"""

import functools
import html
import os
import re
import sys

TAG = re.compile(r"//\s*help:\s*(\S+\.htm)")
ISSUE = re.compile(r'<div class="issue">(.*?)</div>', re.S)
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CONVERSION = re.compile(r"%%|%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|L|z|j|t|I64)?[diouxXcsp]")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}
ANY = None  # a token that stands for a value that varies


def tokens(text):
    """The text as characters, with each printf conversion one ANY token."""
    out = []
    pos = 0
    for m in CONVERSION.finditer(text):
        out.extend(text[pos:m.start()])
        out.append("%" if m.group(0) == "%%" else ANY)
        pos = m.end()
    out.extend(text[pos:])
    return tuple(out)


def written_as(quote, code):
    """True when the log line quoted (quote) can be what the format (code) writes. A
    conversion in the quote stands for any part of the line, the rest of it included; a
    conversion in the code for one example value in the quote (no blank in it), never for
    words the page wrote around it. The socket helpers add the error's name, " [WSA...]",
    after a line's text."""
    for c in (tokens(code), tokens(code) + tuple(" [WSA") + (ANY, "]")):
        q = tokens(quote)

        @functools.lru_cache(maxsize=None)
        def match(i, j):
            if i == len(q) and j == len(c):
                return True
            if j < len(c) and c[j] is ANY:
                if match(i, j + 1):
                    return True
                if i < len(q) and q[i] is not ANY and q[i] != " " and match(i + 1, j):
                    return True
            if i < len(q) and q[i] is ANY:
                if match(i + 1, j) or (j < len(c) and match(i, j + 1)):
                    return True
            if i < len(q) and j < len(c) and q[i] is not ANY and c[j] is not ANY:
                return q[i] == c[j] and match(i + 1, j + 1)
            return False

        if match(0, 0):
            return True
    return False


def unescape_c(body):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), body)


def strip_comment(line):
    """The line without its // comment (a // inside a string literal stays)."""
    inside = False
    i = 0
    while i < len(line):
        ch = line[i]
        if inside and ch == "\\":
            i += 2
            continue
        if ch == '"':
            inside = not inside
        elif not inside and line.startswith("//", i):
            return line[:i]
        i += 1
    return line


def texts_of(lines, index):
    """The string texts that begin on lines[index]: adjacent literals joined, over the
    following lines while the text goes on there."""
    texts = []
    line = strip_comment(lines[index])
    literals = list(LITERAL.finditer(line))
    for k, m in enumerate(literals):
        # Literals side by side on the line make one text.
        if k > 0 and line[literals[k - 1].end():m.start()].strip() == "":
            texts[-1] += unescape_c(m.group(1))
        else:
            texts.append(unescape_c(m.group(1)))
    if literals and line[literals[-1].end():].strip() == "":
        n = index + 1
        while n < len(lines):
            nxt = strip_comment(lines[n])
            m = LITERAL.match(nxt.lstrip())
            if not m:
                break
            texts[-1] += unescape_c(m.group(1))
            if nxt.lstrip()[m.end():].strip() != "":
                break
            n += 1
    return texts


def marked_lines(src):
    """(file, line number, page, texts) for every marked line under src."""
    found = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            for i, line in enumerate(lines):
                m = TAG.search(line)
                if m:
                    # A mark on a line of its own is for the line below it.
                    at = i + 1 if not strip_comment(line).strip() and i + 1 < len(lines) else i
                    found.append((os.path.relpath(path, src), at + 1, m.group(1),
                                  texts_of(lines, at)))
    return found


def quoted_lines(page_path):
    with open(page_path, encoding="latin-1") as f:
        return [html.unescape(q) for q in ISSUE.findall(f.read())]


def pages(help_dir):
    """page name -> {copy's path: its quoted lines}, over every language's copy."""
    out = {}
    for folder, _, files in os.walk(help_dir):
        for name in sorted(files):
            if name.endswith(".htm"):
                path = os.path.join(folder, name)
                out.setdefault(name, {})[path] = quoted_lines(path)
    return out


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    src, help_dir = argv[1], argv[2]
    marked = marked_lines(src)
    guide = pages(help_dir)
    problems = []
    for name, copies in sorted(guide.items()):
        for path, quotes in sorted(copies.items()):
            for quote in quotes:
                if not any(page == name and any(written_as(quote, t) for t in texts)
                           for _, _, page, texts in marked):
                    problems.append("%s quotes a line that no line marked \"// help: %s\" "
                                    "writes: %s" % (os.path.relpath(path, help_dir), name, quote))
    for where, number, page, texts in marked:
        if page not in guide:
            problems.append("%s:%d is marked for %s, which is no page of the guide"
                            % (where, number, page))
            continue
        if not texts:
            problems.append("%s:%d is marked for %s but holds no text" % (where, number, page))
            continue
        for path, quotes in sorted(guide[page].items()):
            if not any(written_as(q, t) for q in quotes for t in texts):
                problems.append("%s:%d writes %s, which %s does not quote"
                                % (where, number, " / ".join(texts),
                                   os.path.relpath(path, help_dir)))
    for p in problems:
        print(p)
    print("%d marked lines, %d pages with quoted lines: %s"
          % (len(marked), sum(1 for c in guide.values() if any(c.values())),
             "fine" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
