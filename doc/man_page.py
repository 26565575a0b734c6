#!/usr/bin/env python3
"""Fills in the man page's mdoc source: the modules' paths (the FFmpeg
module's, and the directory it shares with the ALSA module) and
the MESSAGES section, which is made from the tables of the README's
"What sonvey prints" section, so that the two never disagree.

usage: man_page.py TEMPLATE README MODULE_FILE OUTPUT
"""

import os
import re
import sys

SECTION = "## What sonvey prints"


def messages_section(readme):
    """The README section as (intro paragraphs, [(subheading, [(line, meaning)])])."""
    lines = readme.splitlines()
    try:
        start = lines.index(SECTION) + 1
    except ValueError:
        sys.exit("man_page.py: the README has no %r section" % SECTION)
    intro, groups, paragraph = [], [], []
    in_code = False
    for line in lines[start:]:
        if line.startswith("## "):
            break
        if line.startswith("```"):
            in_code = not in_code
            continue
        if in_code:
            continue
        if line.startswith("### "):
            groups.append((line[4:].strip(), []))
        elif line.startswith("|"):
            cells = [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            if len(cells) != 2:
                sys.exit("man_page.py: a message row needs two cells: %r" % line)
            is_rule = all(re.fullmatch(r":?-+:?", cell) for cell in cells)
            is_header = cells[0] == "Line" and cells[1] == "Meaning"
            if not (is_rule or is_header):
                if not groups:
                    sys.exit("man_page.py: a message table outside a subsection: %r" % line)
                groups[-1][1].append((cells[0], cells[1]))
        elif not groups:
            if line.strip():
                paragraph.append(line.strip())
            elif paragraph:
                intro.append(" ".join(paragraph))
                paragraph = []
    if paragraph and not groups:
        intro.append(" ".join(paragraph))
    if not any(rows for _, rows in groups):
        sys.exit("man_page.py: no message tables under %r" % SECTION)
    return intro, groups


def quoted(text):
    """One quoted macro argument."""
    return '"' + text.replace("\\", "\\e").replace('"', "\\(dq") + '"'


def text_lines(text):
    """Plain text as mdoc text lines: one sentence a line, none long, and none
    that roff could take for a request."""
    lines = []
    for sentence in re.split(r"(?<=[.!?])\s+(?=[A-Z(`])", text.strip()):
        line = ""
        for word in sentence.split():
            if line and len(line) + 1 + len(word) > 72:
                lines.append(line)
                line = word
            else:
                line = line + " " + word if line else word
        if line:
            lines.append(line)
    return ["\\&" + line if line[0] in ".'" else line for line in
            (line.replace("\\", "\\e") for line in lines)]


def inline(markdown):
    """Markdown text as mdoc lines: code spans become literal macros, and the
    punctuation around a span stays on it, so that no space is put in."""
    parts = re.split(r"`([^`]*)`", markdown.replace("**", ""))
    out = []
    for i in range(1, len(parts), 2):
        before = parts[i - 1]
        opening = ""
        if before.endswith("("):
            before, opening = before[:-1], "( "
        closing = re.match(r"[.,;:)]*", parts[i + 1]).group(0)
        parts[i + 1] = parts[i + 1][len(closing):]
        out += text_lines(before)
        out.append(".Li " + opening + quoted(parts[i]) + "".join(" " + c for c in closing))
    out += text_lines(parts[-1])
    return out


def render(intro, groups):
    out = []
    for paragraph in intro:
        out += ([".Pp"] if out else []) + inline(paragraph)
    for heading, rows in groups:
        out += [".Ss " + heading, ".Bl -tag -width Ds"]
        for line, meaning in rows:
            code = re.fullmatch(r"`([^`]*)`", line)
            out.append(".It Li " + quoted(code.group(1)) if code else ".It " + quoted(line))
            out += inline(meaning)
        out.append(".El")
    return "\n".join(out)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    template, readme, module_file, output = sys.argv[1:]
    with open(readme, encoding="utf-8") as f:
        intro, groups = messages_section(f.read())
    with open(template, encoding="utf-8") as f:
        text = f.read()
    for key, value in (("@MESSAGES@", render(intro, groups)), ("@MODULE_FILE@", module_file),
                       ("@MODULE_DIR@", os.path.dirname(module_file))):
        if key not in text:
            sys.exit("man_page.py: %s is missing from %s" % (key, template))
        text = text.replace(key, value)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
