"""Checks a status page as a browser's parser sees it: well-formed nesting,
no scripts, no resources from elsewhere, and the given texts present.

Usage: check_status_page.py PAGE.html TEXT...   (exit 0 when all hold)
"""
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
        "source", "track", "wbr"}


class Checker(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.errors = []
        self.text = []
        self.doctype = False

    def handle_decl(self, decl):
        self.doctype = self.doctype or decl.lower() == "doctype html"

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self.errors.append("script element")
        for name, value in attrs:
            if name in ("src", "href") and value and "//" in value:
                self.errors.append(f"{tag} {name} from elsewhere: {value}")
        if tag not in VOID:
            self.stack.append((tag, self.getpos()))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1][0] != tag:
            open_tag = self.stack[-1] if self.stack else None
            self.errors.append(f"</{tag}> at {self.getpos()} closes {open_tag}")
            return
        self.stack.pop()

    def handle_data(self, data):
        self.text.append(data)


def main():
    page, wanted = sys.argv[1], sys.argv[2:]
    with open(page, encoding="utf-8") as f:
        checker = Checker()
        checker.feed(f.read())
        checker.close()
    errors = list(checker.errors)
    if not checker.doctype:
        errors.append("no <!DOCTYPE html>")
    if checker.stack:
        errors.append(f"left open: {checker.stack}")
    text = " ".join(checker.text)
    errors += [f"missing text: {w}" for w in wanted if w not in text]
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
