#!/usr/bin/env python3
"""Renders the user guide (docs/user-guide.md) and the pages it leads to as HTML for the program
folder, with cmark-gfm (GitHub's CommonMark with tables):

  OUT/user-guide.html   the guide
  OUT/guide/NAME.html   every page of docs/ that the guide links to, directly or through another
                        such page
  OUT/guide/FILE        the images and other files of docs/ that those pages show or link to

Links between the pages become links between the HTML files; headings get the ids that the
Markdown links' fragments name. A link to a file outside docs/ (the README, the source) would
point at nothing once installed: it becomes its plain text. A link or an image naming a file
of docs/ that does not exist fails the run.

usage: render.py --cmark CMARK --docs DOCS --style STYLE --out OUT
"""
import argparse
import html
import os
import re
import shutil
import subprocess
import sys
import urllib.parse

MAIN_PAGE = "user-guide.md"
MAIN_OUTPUT = "user-guide.html"
FILES_FOLDER = "guide"

LINK = re.compile(r'<a href="([^"]*)"((?: title="[^"]*")?)>(.*?)</a>', re.S)
IMAGE = re.compile(r'<img src="([^"]*)"')
HEADING = re.compile(r"<h([1-6])>(.*?)</h\1>", re.S)
TAG = re.compile(r"<[^>]+>")


class GuideError(Exception):
    pass


def slug(heading_html):
    """The id GitHub gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = html.unescape(TAG.sub("", heading_html)).strip().lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def output_name(page):
    return MAIN_OUTPUT if page == MAIN_PAGE else FILES_FOLDER + "/" + page[:-3] + ".html"


def relative(target, from_output):
    start = os.path.dirname(from_output) or "."
    return urllib.parse.quote(os.path.relpath(target, start).replace(os.sep, "/"))


def local_target(url):
    """(path, fragment) of a link into the same folder tree; None for a web address or the like."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme or parts.netloc or url.startswith("//"):
        return None
    return urllib.parse.unquote(parts.path), parts.fragment


class Renderer:
    def __init__(self, cmark, docs, out):
        self.cmark = cmark
        self.docs = os.path.realpath(docs)
        self.out = out
        self.pages = []  # docs-relative names, in the order they were found
        self.files = set()  # docs-relative names of the images and other files to copy

    def in_docs(self, name):
        """The docs-relative name of `name` or None when it lies outside docs/."""
        full = os.path.realpath(os.path.join(self.docs, name))
        if os.path.commonpath([full, self.docs]) != self.docs or full == self.docs:
            return None
        return os.path.relpath(full, self.docs).replace(os.sep, "/")

    def resolve(self, page, path):
        """What a link of `page` to `path` names: ("page"|"file", name) or None outside docs/."""
        name = self.in_docs(os.path.join(os.path.dirname(page), path))
        if name is None:
            return None
        if not os.path.isfile(os.path.join(self.docs, name)):
            raise GuideError(f"{page}: links to {path}, which does not exist")
        return ("page" if name.endswith(".md") else "file", name)

    def body(self, page):
        with open(os.path.join(self.docs, page), "rb") as source:
            markdown = source.read()
        run = subprocess.run(
            [self.cmark, "--validate-utf8", "-e", "table", "-e", "autolink", "-e", "strikethrough"],
            input=markdown, capture_output=True, check=False)
        if run.returncode != 0:
            raise GuideError(f"{self.cmark} failed on {page}: {run.stderr.decode(errors='replace')}")
        return run.stdout.decode("utf-8")

    def rewrite(self, page, text):
        me = output_name(page)

        def link(match):
            url, title, content = match.group(1), match.group(2), match.group(3)
            target = local_target(html.unescape(url))
            if target is None or not target[0]:
                return match.group(0)
            path, fragment = target
            found = self.resolve(page, path)
            if found is None:
                return content
            kind, name = found
            if kind == "page":
                if name not in self.pages:
                    self.pages.append(name)
                href = relative(output_name(name), me)
            else:
                self.files.add(name)
                href = relative(FILES_FOLDER + "/" + name, me)
            if fragment:
                href += "#" + urllib.parse.quote(fragment)
            return f'<a href="{html.escape(href)}"{title}>{content}</a>'

        def image(match):
            target = local_target(html.unescape(match.group(1)))
            if target is None:
                return match.group(0)
            found = self.resolve(page, target[0])
            if found is None or found[0] != "file":
                raise GuideError(f"{page}: shows {target[0]}, which is not a file of the docs")
            self.files.add(found[1])
            return f'<img src="{html.escape(relative(FILES_FOLDER + "/" + found[1], me))}"'

        seen = {}

        def heading(match):
            level, content = match.group(1), match.group(2)
            base = slug(content)
            count = seen.get(base, 0)
            seen[base] = count + 1
            ident = base if count == 0 else f"{base}-{count}"
            return f'<h{level} id="{html.escape(ident)}">{content}</h{level}>'

        text = LINK.sub(link, text)
        text = IMAGE.sub(image, text)
        return HEADING.sub(heading, text)

    def document(self, page, body, style):
        first = HEADING.search(body)
        title = html.unescape(TAG.sub("", first.group(2))).strip() if first else page
        back = ""
        if page != MAIN_PAGE:
            back = (f'<p class="back"><a href="{relative(MAIN_OUTPUT, output_name(page))}">'
                    "Varnock User Guide</a></p>\n")
        return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                f"<title>{html.escape(title)}</title>\n<style>\n{style}</style>\n</head>\n"
                f"<body>\n{back}{body}</body>\n</html>\n")

    def run(self, style):
        self.pages = [MAIN_PAGE]
        rendered = {}
        i = 0
        while i < len(self.pages):  # the list grows as pages turn up links to further pages
            page = self.pages[i]
            rendered[page] = self.rewrite(page, self.body(page))
            i += 1
        files_dir = os.path.join(self.out, FILES_FOLDER)
        # Pages and images of an earlier build that are no longer linked must not stay.
        shutil.rmtree(files_dir, ignore_errors=True)
        os.makedirs(files_dir, exist_ok=True)
        for page, body in rendered.items():
            target = os.path.join(self.out, output_name(page))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8", newline="\n") as out:
                out.write(self.document(page, body, style))
        for name in sorted(self.files):
            target = os.path.join(files_dir, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(self.docs, name), target)


def main():
    parser = argparse.ArgumentParser(description="Renders the user guide as HTML.")
    parser.add_argument("--cmark", required=True)
    parser.add_argument("--docs", required=True)
    parser.add_argument("--style", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    with open(args.style, encoding="utf-8") as f:
        style = f.read()
    try:
        Renderer(args.cmark, args.docs, args.out).run(style)
    except (GuideError, OSError) as e:
        print(f"render.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
