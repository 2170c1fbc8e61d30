#!/usr/bin/env python3
"""Prints deb-src entries (deb822) derived from the machine's own apt sources:
for each enabled "deb" entry, one with the same URIs, suites, components and
keyring, of type deb-src. Both forms are read: deb822 files (*.sources) and
one-line entries (sources.list, *.list). Nothing is written.

    deb_src.py APT_DIR [--serving PACKAGE]

APT_DIR is /etc/apt on a real machine. With --serving, only the suites from
which `apt-cache madison PACKAGE` says the package comes are kept: a
third-party archive without sources would fail every `apt-get update`."""

import argparse
import pathlib
import subprocess
import sys


class Entry:
    def __init__(self, uris, suites, components, signed_by):
        self.uris = uris
        self.suites = suites
        self.components = components
        self.signed_by = signed_by  # the field's text as written, or None

    def stanza(self):
        lines = ["Types: deb-src", "URIs: " + " ".join(self.uris),
                 "Suites: " + " ".join(self.suites)]
        if self.components:
            lines.append("Components: " + " ".join(self.components))
        if self.signed_by is not None:
            lines.append("Signed-By:" + self.signed_by)
        return "\n".join(lines) + "\n"


def deb822_stanzas(text):
    """Each stanza as {lower-case field: value}, continuation lines kept."""
    stanzas, fields, last = [], {}, None
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, last = {}, None
        elif line[0] in " \t" and last:
            fields[last] += "\n" + line
        elif ":" in line:
            key, value = line.split(":", 1)
            last = key.strip().lower()
            fields[last] = value
    if fields:
        stanzas.append(fields)
    return stanzas


def from_deb822(text):
    entries = []
    for f in deb822_stanzas(text):
        if "deb" not in f.get("types", "").split():
            continue
        if f.get("enabled", "yes").strip().lower() == "no":
            continue
        uris = [u for u in f.get("uris", "").split() if not u.startswith("cdrom:")]
        suites = f.get("suites", "").split()
        if not uris or not suites:
            continue
        entries.append(Entry(uris, suites, f.get("components", "").split(), f.get("signed-by")))
    return entries


def from_one_line(text):
    entries = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line.startswith("deb ") and not line.startswith("deb\t"):
            continue
        rest = line[3:].strip()
        signed_by = None
        if rest.startswith("["):
            end = rest.find("]")
            if end < 0:
                continue
            for option in rest[1:end].split():
                key, _, value = option.partition("=")
                if key == "signed-by":
                    signed_by = " " + value
            rest = rest[end + 1:]
        words = rest.split()
        # A disc holds no sources to fetch (and its URI has blanks).
        if len(words) < 2 or words[0].startswith("cdrom:"):
            continue
        entries.append(Entry([words[0]], [words[1]], words[2:], signed_by))
    return entries


def read_sources(apt_dir):
    entries = []
    one_line = [apt_dir / "sources.list"] + sorted((apt_dir / "sources.list.d").glob("*.list"))
    for path in one_line:
        if path.is_file():
            entries += from_one_line(path.read_text(encoding="utf-8", errors="replace"))
    for path in sorted((apt_dir / "sources.list.d").glob("*.sources")):
        entries += from_deb822(path.read_text(encoding="utf-8", errors="replace"))
    return entries


def serving(package):
    """{(URI, suite)} that `apt-cache madison` names for the package's binaries."""
    out = subprocess.run(["apt-cache", "madison", package], capture_output=True, text=True,
                         check=False).stdout
    found = set()
    for line in out.splitlines():
        parts = [p.strip() for p in line.split("|")]
        if len(parts) != 3 or not parts[2].endswith(" Packages"):
            continue
        words = parts[2].split()
        if len(words) >= 2:
            found.add((words[0].rstrip("/"), words[1].split("/", 1)[0]))
    return found


def keep_serving(entries, found):
    kept = []
    for e in entries:
        for uri in e.uris:
            suites = [s for s in e.suites if (uri.rstrip("/"), s.split("/", 1)[0]) in found]
            if suites:
                kept.append(Entry([uri], suites, e.components, e.signed_by))
    return kept


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("apt_dir", type=pathlib.Path)
    parser.add_argument("--serving")
    args = parser.parse_args()
    entries = read_sources(args.apt_dir)
    if args.serving:
        entries = keep_serving(entries, serving(args.serving))
    if not entries:
        print(f"no deb entry in {args.apt_dir} to derive a deb-src entry from", file=sys.stderr)
        return 1
    sys.stdout.write("\n".join(e.stanza() for e in entries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
