#!/usr/bin/env python3
"""Reads every French (Canada) text of the bridge for the words of its glossary and for
its one rule of spacing before punctuation.

    french_texts.py ROOT         check the sources under ROOT (the repository)
    french_texts.py FILE...      check these files only (each read as its kind below)

The French texts are the interface resources (src/res/lang/fr-CA.h), the package's texts
(the *_FR_CA names of src/diag/BridgeNames.h), the message table's French (the
FrenchCanada blocks of src/res/events/*.mc), the policy editor's French
(policy/fr-CA/*.adml) and the French guide (docs/help/fr-CA: its pages, contents and
index). Log lines, registry names, paths and commands are never translated: the guide's
<div class="issue">, <pre>, <code> and the like are left out, as are printf conversions.

The glossary: one word for one thing, and no calque of the English. The spacing rule is
the Canadian one (as the federal translation bureau's style guide gives it): a space
before the colon (a no-break space in the guide, where a line may wrap), and none before
the semicolon, the question mark and the exclamation mark.
"""

import html
import os
import re
import sys

# (what is refused, what the glossary says instead). Case is ignored; a no-break space
# counts as a space.
REFUSED = [
    (r"\bterminal de poche", "appareil de poche"),
    (r"\bappareil portatif", "appareil de poche"),
    (r"\bpersonne au PC\b", "la personne devant l'ordinateur"),
    (r"\bsans réponse dans les\b", "faute de réponse d'ici ..."),
    (r"\bzéros de tête", "zéros non significatifs"),
    (r"\bplage en bits", "réseau en notation CIDR"),
    (r"\bmasque pointé", "réseau avec son masque"),
    (r"\bensemble d'installation", "paquet d'installation"),
    (r"\bà chaque Démarrer", "chaque fois qu'on choisit Démarrer"),
    (r"\bconnexions? (UI|Screen|Écran)\b", "connexion d'interface, connexion d'écran"),
    (r"\bpropos de\s*(\.\.\.|…)", "À propos de Vantrel-Bridge"),
    (r"\bConfigurer\s+…|\bConfigurer\s*\.\.\.", "Configurer… (one ellipsis character, no space)"),
    (r"\.\.\.", "… (one ellipsis character)"),
    # A viewer controlling the handheld: the question, the balloons, the policy texts and
    # the guide say "contrôler"; the events must not say it another way.
    (r"\bcommander? l'appareil de poche", "contrôler l'appareil de poche"),
]

SPACE = "[ \u00a0\u202f\t\n]"
SPACING = [
    (re.compile(r"[^ \u00a0\u202f\t\n(«]:(?=%s|$)" % SPACE),
     "no space before ':' (a space belongs there)"),
    (re.compile(r"%s+[;!?]" % SPACE), "a space before ';', '!' or '?' (none belongs there)"),
]

# What the guide never translates: left out, each as one placeholder word so that the
# punctuation around it is still read.
VERBATIM = re.compile(
    r'<div class="issue">.*?</div>|<pre\b.*?</pre>|<code\b.*?</code>|<kbd\b.*?</kbd>|'
    r"<samp\b.*?</samp>|<tt\b.*?</tt>|<!--.*?-->|<script\b.*?</script>|<style\b.*?</style>|"
    r"<title>.*?</title>",  # the title is read from <h1>, which says the same
    re.S | re.I)
TAG = re.compile(r"<[^>]*>", re.S)
CONVERSION = re.compile(r"%%|%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|L|z|j|t|I64)?[diouxXcsp]|%[0-9]+(?:![^!]*!)?|%n")


def keep_lines(match, word=""):
    """A replacement that keeps the line count, so that problems name their line."""
    return "\n" * match.group(0).count("\n") + word


def from_page(text):
    text = VERBATIM.sub(lambda m: keep_lines(m, "X"), text)
    text = TAG.sub(keep_lines, text)
    return [(1, html.unescape(text))]


def from_sitemap(text):
    # The contents' and index's entries: one text per Name, with its line.
    out = []
    for m in re.finditer(r'<param name="Name" value="([^"]*)">', text):
        out.append((text.count("\n", 0, m.start()) + 1, html.unescape(m.group(1))))
    return out


def c_literal(body):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def interface_text(body):
    # An access key's ampersand is no letter; "&&" is one.
    text = re.sub(r"&(?!&)", "", c_literal(body)).replace("&&", "&")
    return CONVERSION.sub("X", text)


def from_resources(text):
    out = []
    for n, line in enumerate(text.split("\n"), 1):
        m = re.match(r'\s*#define\s+VT_TXT_\w+\s+(".*")\s*$', line)
        if m:
            out.append((n, interface_text("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))))))
    return out


def from_names(text):
    out = []
    for n, line in enumerate(text.split("\n"), 1):
        m = re.match(r'\s*constexpr const char\*\s+\w+_FR_CA\s*=\s*"((?:[^"\\]|\\.)*)";', line)
        if m:
            out.append((n, c_literal(m.group(1))))
    return out


def from_messages(text):
    out = []
    lines = text.split("\n")
    n = 0
    while n < len(lines):
        if lines[n].strip() == "Language=FrenchCanada":
            start = n + 2
            body = []
            n += 1
            while n < len(lines) and lines[n].strip() != ".":
                body.append(lines[n])
                n += 1
            out.append((start, CONVERSION.sub("X", "\n".join(body))))
        n += 1
    return out


def from_adml(text):
    out = []
    for m in re.finditer(r"<(string|label|displayName|description)\b[^>]*>(.*?)</\1>", text, re.S):
        out.append((text.count("\n", 0, m.start(2)) + 1, html.unescape(m.group(2))))
    return out


def reader_of(path):
    name = path.replace("\\", "/")
    if name.endswith(".htm"):
        return from_page, "latin-1"
    if name.endswith((".hhc", ".hhk")):
        return from_sitemap, "latin-1"
    if name.endswith("fr-CA.h"):
        return from_resources, "utf-8"
    if name.endswith("BridgeNames.h"):
        return from_names, "utf-8"
    if name.endswith(".mc"):
        return from_messages, "utf-8"
    if name.endswith(".adml"):
        return from_adml, "utf-8"
    return None, None


def french_files(root):
    files = [os.path.join(root, "src", "res", "lang", "fr-CA.h"),
             os.path.join(root, "src", "diag", "BridgeNames.h")]
    for folder, suffixes in ((os.path.join(root, "src", "res", "events"), (".mc",)),
                             (os.path.join(root, "policy", "fr-CA"), (".adml",)),
                             (os.path.join(root, "docs", "help", "fr-CA"), (".htm", ".hhc", ".hhk"))):
        files += sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(suffixes))
    return files


def problems_in(path):
    read, encoding = reader_of(path)
    if read is None:
        return ["%s: not a kind of French text this check knows" % path]
    with open(path, encoding=encoding) as f:
        texts = read(f.read())
    if not texts:
        return ["%s: no French text found in it (has its form changed?)" % path]
    found = []
    for first_line, text in texts:
        flat = text.replace("\u00a0", " ").replace("\u202f", " ")
        for pattern, instead in REFUSED:
            # A line may wrap anywhere between two words.
            for m in re.finditer(pattern.replace(" ", r"\s+"), flat, re.I):
                line = first_line + flat.count("\n", 0, m.start())
                found.append("%s:%d: \"%s\": the glossary says %s"
                             % (path, line, m.group(0).replace("\n", " "), instead))
        for pattern, why in SPACING:
            for m in pattern.finditer(text):
                line = first_line + text.count("\n", 0, m.start())
                context = text[max(0, m.start() - 25):m.end() + 10].replace("\n", " ")
                found.append("%s:%d: %s: ...%s..." % (path, line, why, context))
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    files = french_files(argv[1]) if len(argv) == 2 and os.path.isdir(argv[1]) else argv[1:]
    problems = []
    for path in files:
        problems += problems_in(path)
    for p in problems:
        print(p)
    print("%d French texts read: %s" % (len(files), "fine" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
