"""Finds the relative links and heading anchors of Markdown files that lead nowhere.

Driven by test_links.py over the repository's own Markdown. It reads Markdown
as GitHub renders it, as far as links go: code (fenced, indented, inline) holds
no links, a heading's anchor is made by GitHub's rules (`heading_anchors`), and
a link to `file.md#anchor` must meet a heading, or an `id`/`name` attribute,
in that file. Links with a scheme (https:, mailto:) are not followed.
"""

import os
import re
import urllib.parse
from dataclasses import dataclass

_FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
_ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
_SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
_CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.DOTALL)
_INLINE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
                          r"(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
_REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
_HTML_TARGET = re.compile(r"""<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*["']([^"']*)["']""", re.IGNORECASE)
_HTML_ANCHOR = re.compile(r"""<[a-z][^>]*?\b(?:id|name)\s*=\s*["']([^"']+)["']""", re.IGNORECASE)
_HTML_TAG = re.compile(r"<[^>]+>")
_SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")
_SKIPPED_DIRECTORIES = {"node_modules", "dist"}


@dataclass(frozen=True)
class BrokenLink:
    source: str  # the Markdown file, relative to the root
    line: int
    target: str
    why: str

    def __str__(self) -> str:
        return f"{self.source}:{self.line}: {self.target}: {self.why}"


def _prose_lines(text: str) -> list[tuple[int, str]]:
    """The lines outside fenced and indented code, numbered from 1."""
    kept = []
    fence = None
    previous_blank = True
    in_indented_code = False
    for number, line in enumerate(text.splitlines(), 1):
        if fence:
            if re.match(r"^ {0,3}" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}\s*$", line):
                fence = None
            previous_blank = False
            continue
        opening = _FENCE.match(line)
        if opening:
            fence = opening.group(1)
            continue
        blank = not line.strip()
        indented = line.startswith("    ") or line.startswith("\t")
        if indented and not blank and (previous_blank or in_indented_code):
            in_indented_code = True
            previous_blank = False
            continue
        if not blank:
            in_indented_code = False
        previous_blank = blank
        kept.append((number, line))
    return kept


def _without_code_spans(line: str) -> str:
    return _CODE_SPAN.sub(" ", line)


def _rendered_heading_text(markdown: str) -> str:
    """The text GitHub shows for a heading's Markdown: code spans keep their
    content, links keep their text, emphasis marks and HTML tags go."""
    spans: list[str] = []

    def keep_span(match: re.Match) -> str:
        spans.append(match.group(2).strip() or match.group(2))
        return f"\0{len(spans) - 1}\0"

    text = _CODE_SPAN.sub(keep_span, markdown)
    text = _INLINE_LINK.sub(lambda m: m.group(1), text)
    text = _HTML_TAG.sub("", text)
    text = re.sub(r"(\*+|(?<!\w)_+|_+(?!\w))", "", text)
    text = text.replace("\\", "")
    return re.sub("\0(\\d+)\0", lambda m: spans[int(m.group(1))], text)


def heading_slug(heading_markdown: str) -> str:
    """GitHub's anchor for one heading, before duplicates are numbered."""
    text = _rendered_heading_text(heading_markdown).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def _headings(prose: list[tuple[int, str]]) -> list[str]:
    found = []
    for index, (_, line) in enumerate(prose):
        atx = _ATX_HEADING.match(line)
        if atx:
            found.append(atx.group(2) or "")
            continue
        if index + 1 < len(prose) and line.strip() and "|" not in line:
            number, following = prose[index + 1]
            if number == prose[index][0] + 1 and _SETEXT_UNDERLINE.match(following) and "|" not in following:
                if not (following.strip().startswith("-") and line.lstrip().startswith(("-", "*", "+"))):
                    found.append(line.strip())
    return found


def heading_anchors(text: str) -> set[str]:
    """Every anchor a Markdown text offers: its headings' slugs, numbered
    -1, -2, ... where a slug repeats, and its HTML id and name attributes."""
    prose = _prose_lines(text)
    anchors: set[str] = set()
    seen: dict[str, int] = {}
    for heading in _headings(prose):
        slug = heading_slug(heading)
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else f"{slug}-{count}")
    for _, line in prose:
        anchors.update(_HTML_ANCHOR.findall(_without_code_spans(line)))
    return anchors


def link_targets(text: str) -> list[tuple[int, str]]:
    """The link and image targets of a Markdown text, with their line numbers.
    A link broken over two lines is found on the line where it ends."""
    targets = []
    prose = _prose_lines(text)
    for index, (number, line) in enumerate(prose):
        line = _without_code_spans(line)
        definition = _REFERENCE_DEFINITION.match(line)
        if definition:
            targets.append((number, definition.group(1).strip("<>")))
            continue
        joined = line
        if index > 0 and prose[index - 1][0] == number - 1:
            # A link text may wrap: look at the previous line's tail with this one.
            previous = _without_code_spans(prose[index - 1][1])
            joined = previous + "\n" + line
            offset = len(previous) + 1
        else:
            offset = 0
        for match in _INLINE_LINK.finditer(joined):
            if match.end() > offset:
                targets.append((number, match.group(2).strip("<>")))
        targets.extend((number, target) for target in _HTML_TARGET.findall(line))
    return targets


def markdown_files(root: str) -> list[str]:
    """The Markdown files under root, outside hidden folders, node_modules,
    dist/ and build trees (folders holding a CMakeCache.txt)."""
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(
            name for name in subfolders
            if not name.startswith(".") and name not in _SKIPPED_DIRECTORIES
            and not os.path.exists(os.path.join(folder, name, "CMakeCache.txt")))
        found.extend(os.path.join(folder, name) for name in sorted(files) if name.endswith(".md"))
    return found


def broken_links(root: str, files: list[str]) -> list[BrokenLink]:
    """Every relative link of the files that names a path missing under root,
    or an anchor missing from the Markdown file it points into."""
    anchors_of: dict[str, set[str]] = {}

    def anchors(path: str) -> set[str]:
        if path not in anchors_of:
            with open(path, encoding="utf-8") as f:
                anchors_of[path] = heading_anchors(f.read())
        return anchors_of[path]

    broken = []
    for source in files:
        with open(source, encoding="utf-8") as f:
            text = f.read()
        shown_source = os.path.relpath(source, root)
        for line, target in link_targets(text):
            if not target or _SCHEME.match(target) or target.startswith("//"):
                continue
            path_part, _, fragment = target.partition("#")
            path_part = urllib.parse.unquote(path_part.split("?", 1)[0])
            if path_part.startswith("/"):
                path = os.path.join(root, path_part.lstrip("/"))
            elif path_part:
                path = os.path.join(os.path.dirname(source), path_part)
            else:
                path = source
            path = os.path.normpath(path)
            if not os.path.exists(path):
                broken.append(BrokenLink(shown_source, line, target, "no such file"))
            elif os.path.commonpath([os.path.abspath(root), os.path.abspath(path)]) != os.path.abspath(root):
                broken.append(BrokenLink(shown_source, line, target, "outside the repository"))
            elif fragment and path.endswith(".md") and urllib.parse.unquote(fragment) not in anchors(path):
                broken.append(BrokenLink(shown_source, line, target, "no such heading"))
    return broken
