"""Every relative link and heading anchor in the repository's Markdown leads somewhere.

The checker's reading of Markdown is tested first on small texts, since a
checker that finds no links would pass any repository.
"""

import os
import textwrap

import pytest

from markdown_links import broken_links, heading_anchors, heading_slug, link_targets, markdown_files

REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


@pytest.mark.parametrize("heading, anchor", [
    ("Use from Node.js and Electron", "use-from-nodejs-and-electron"),
    ("The activation token: `\"activation_token\": true`", "the-activation-token-activation_token-true"),
    ("`show(request, options)`", "showrequest-options"),
    ("Raising the window, and a reply box", "raising-the-window-and-a-reply-box"),
    ("A parent in *five* lines", "a-parent-in-five-lines"),
    ("Links to [the servers](docs/servers.md)", "links-to-the-servers"),
    ("Debian 12 and Debian 13", "debian-12-and-debian-13"),
    ("What __really__ holds — today", "what-really-holds--today"),
    ("Größe und Ärger", "größe-und-ärger"),
    ("snake_case_name stays", "snake_case_name-stays"),
])
def test_a_heading_gets_the_anchor_github_gives_it(heading, anchor):
    assert heading_slug(heading) == anchor


def test_repeated_headings_are_numbered_and_html_ids_count_as_anchors():
    text = textwrap.dedent("""\
        # Notes
        ## Notes
        Notes
        -----
        <a id="kept-here"></a>
        ```
        # Not a heading
        ```
    """)
    assert heading_anchors(text) == {"notes", "notes-1", "notes-2", "kept-here"}


def test_links_in_code_are_not_links_and_wrapped_links_are():
    text = textwrap.dedent("""\
        See [the guide](docs/guide.md#start) and ![a picture](docs/a.png).
        Code: `[not](a-link.md)`.

            [indented](code.md)

        ```
        [fenced](code.md)
        ```
        A link whose text [wraps
        over a line](docs/wrapped.md) and <a href="docs/html.md">one in HTML</a>.

        [ref]: docs/reference.md
    """)
    assert [target for _, target in link_targets(text)] == [
        "docs/guide.md#start", "docs/a.png", "docs/wrapped.md", "docs/html.md", "docs/reference.md"]


def test_a_missing_file_a_missing_anchor_and_a_path_outside_are_reported(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "page.md").write_text("# A page\n\n## Its part\n")
    readme = tmp_path / "README.md"
    readme.write_text(textwrap.dedent("""\
        # Title
        [good](docs/page.md#its-part) [own](#title) [web](https://example.org/x.md#nothing)
        [gone](docs/gone.md) [bad anchor](docs/page.md#no-part) [own bad](#nothing)
        [outside](../elsewhere.md) [folder](docs)
    """))
    (tmp_path.parent / "elsewhere.md").write_text("")
    found = [(b.line, b.target, b.why) for b in broken_links(str(tmp_path), [str(readme)])]
    assert found == [
        (3, "docs/gone.md", "no such file"),
        (3, "docs/page.md#no-part", "no such heading"),
        (3, "#nothing", "no such heading"),
        (4, "../elsewhere.md", "outside the repository"),
    ]


def test_every_link_of_the_repository_leads_somewhere():
    files = markdown_files(REPOSITORY)
    assert os.path.join(REPOSITORY, "README.md") in files
    broken = broken_links(REPOSITORY, files)
    assert not broken, "\n".join(map(str, broken))
