"""Patch archives: how to make a payload's new indexed archive from the
files an earlier release's archive put down, moving only what changed
(src/archive/patch.h gives the format the installer reads).

    write_patch(new_archive, new_sha256, earlier_archive, earlier_sha256, out)

One line for each entry of the new archive's index, in its order: files
equal to an earlier one by reference, changed files as zstd frames made
against the earlier file at their path (--patch-from), other new files
compressed whole; the lines themselves travel as one zstd frame. The
earlier tree is read from its archive, never from its index: a digest the
patch relies on is one computed here. Neither tree is held in memory; what
zstd needs lies in a temporary folder beside `out`.
"""

import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile

import indexed_pack

MAGIC = b"velk-patch 1\n"
INDEX_MAGIC = indexed_pack.INDEX_MAGIC
READ_BYTES = indexed_pack.READ_BYTES
LEVEL = 19

# What the installer's reader accepts (src/archive/patch.h): a patch past
# them would be published only to be refused by every installer.
MAX_TEXT = 256 << 20
MAX_ENTRIES = 1 << 21
MAX_NAME = 16 * 1024
# The longest earlier file a frame may take as its reference, and the
# largest window it may ask for.
MAX_REFERENCE = 1 << 30
MAX_WINDOW_LOG = 31
# zstd decodes frames up to this window without being told of a larger
# one; past it the frame's window is named to it with --long.
PLAIN_WINDOW_LOG = 27

INT64_MAX = (1 << 63) - 1


class _Member(tarfile.TarInfo):
    """A tar member that keeps its header's own mtime: tarfile replaces it
    with a PAX record's, or with 0 where that record is no number, while
    the installer's reader falls back to the header's."""

    @classmethod
    def frombuf(cls, buf, encoding, errors):
        obj = super().frombuf(buf, encoding, errors)
        obj.header_mtime = obj.mtime
        return obj


def _open_tar(f):
    return tarfile.open(fileobj=f, mode="r|gz", bufsize=READ_BYTES, encoding="utf-8",
                        errors="surrogateescape", tarinfo=_Member)


def _members(tar):
    """The archive's members one by one, none of them kept."""
    while True:
        member = tar.next()
        if member is None:
            return
        yield member
        tar.members.clear()


def _raw(name):
    return name.encode("utf-8", "surrogateescape")


def _path(member):
    """The member's path as the index writes it (escaped): also the key
    that earlier and new entries are matched by."""
    return indexed_pack.escape(_raw(member.name.rstrip("/")))


def _link(member, kind):
    return indexed_pack.escape(_raw(member.linkname)) if kind in "lh" else b""


def pax_time(value):
    """(seconds, nanoseconds) of a PAX time ("1700000000.25", "-1.5") as
    the installer reads it, or None where it reads none: then the header's
    field counts. Digits past nanoseconds are dropped."""
    negative = value.startswith("-")
    if negative:
        value = value[1:]
    whole, dot, fraction = value.partition(".")
    if not (whole.isascii() and whole.isdigit()) or (dot and not fraction):
        return None
    if fraction and not (fraction.isascii() and fraction.isdigit()):
        return None
    seconds = int(whole)
    if seconds > INT64_MAX:
        return None
    nanos = int(fraction[:9].ljust(9, "0")) if fraction else 0
    if not negative:
        return seconds, nanos
    # -1.25 is 0.75 s after -2.
    return (-seconds, 0) if nanos == 0 else (-seconds - 1, 1_000_000_000 - nanos)


def _mtime(member):
    value = member.pax_headers.get("mtime")
    t = pax_time(value) if value is not None else None
    return b"%d.%09d" % (t or (member.header_mtime, 0))


def read_index_entries(index):
    """The entry lines of an index (src/archive/tar_index.h), each as
    (type, size, sha256, path, link) with the path and link escaped."""
    with open(index, "rb") as f:
        lines = f.read().split(b"\n")
    if lines[0] + b"\n" != INDEX_MAGIC or lines[-1] != b"" or not lines[1].startswith(b"size\t"):
        raise RuntimeError("%s is not an archive index" % index)
    entries = []
    for line in lines[2:-1]:
        if line.startswith(b"s\t"):
            continue
        fields = line.split(b"\t")
        if len(fields) != 6:
            raise RuntimeError("%s is not an archive index: %r" % (index, line[:200]))
        kind, _, size, digest, path, link = fields
        entries.append((kind, int(size), digest, path, link))
    return entries


class _Zstd:
    """The zstd command line; every frame single-threaded, so that the same
    files give the same patch."""

    def __init__(self, work):
        self.work = work
        self.count = 0

    def frame(self, source, reference=None):
        self.count += 1
        out = os.path.join(self.work, "frame-%d" % self.count)
        cmd = ["zstd", "-q", "-f", "-%d" % LEVEL, "--single-thread"]
        if reference is not None:
            cmd.append("--patch-from=" + reference)
            # zstd sizes the window of a --patch-from frame to cover the
            # file itself; --long names it where a decoder must be told.
            need = (max(os.path.getsize(source), os.path.getsize(reference)) - 1).bit_length()
            if need > PLAIN_WINDOW_LOG:
                cmd.append("--long=%d" % min(need, MAX_WINDOW_LOG))
        cmd += [source, "-o", out]
        try:
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except FileNotFoundError:
            raise RuntimeError("zstd is not installed (Debian package zstd)") from None
        if r.returncode != 0:
            raise RuntimeError("zstd failed on %s: %s" % (
                source, r.stderr.decode(errors="replace").strip()))
        return out


class _Earlier:
    """The earlier tree's regular files: path -> (sha256, copy or None).
    Only a file that a changed file at its path may be patched against is
    copied out."""

    def __init__(self, archive, wanted, work):
        self.files = {}
        count = 0
        with open(archive, "rb") as f, _open_tar(f) as tar:
            for member in _members(tar):
                path = _path(member)
                # A later entry of the same path is the one installed.
                gone = self.files.pop(path, None)
                if gone and gone[1]:
                    os.unlink(gone[1])
                # A source the installer would not read is no source.
                if not member.isreg() or len(path) > MAX_NAME:
                    continue
                want = wanted.get(path)
                copy = None
                if want is not None and 0 < member.size <= MAX_REFERENCE:
                    count += 1
                    copy = os.path.join(work, "earlier-%d" % count)
                digest = _stream(tar.extractfile(member), copy)
                if copy and digest == want:
                    os.unlink(copy)  # unchanged: taken by reference
                    copy = None
                self.files[path] = (digest, copy)
        self.by_digest = {}
        for path, (digest, _) in self.files.items():
            self.by_digest.setdefault(digest, path)


def _stream(data, copy):
    """The hex SHA-256 of `data`, written to `copy` on the way if given."""
    h = hashlib.sha256()
    out = open(copy, "wb") if copy else None
    try:
        for chunk in iter(lambda: data.read(READ_BYTES), b""):
            h.update(chunk)
            if out:
                out.write(chunk)
    finally:
        if out:
            out.close()
    return h.hexdigest().encode()


def _file_entry(tar, member, index_digest, path, earlier, zstd, data):
    """The fields (op, length, sha256, source) of a new regular file, its
    frame, if any, appended to `data`; and the file's digest, to be held
    against the index's, which the choice was made by."""
    same = earlier.files.get(path)
    if same and same[0] == index_digest:
        return (b"=", 0, b"-", path), _stream(tar.extractfile(member), None)
    if index_digest in earlier.by_digest:
        fields = (b"=", 0, b"-", earlier.by_digest[index_digest])
        return fields, _stream(tar.extractfile(member), None)
    if member.size == 0:
        return (b"n", 0, b"-", b""), _stream(tar.extractfile(member), None)
    new = os.path.join(zstd.work, "new")
    digest = _stream(tar.extractfile(member), new)
    frame, op, source_digest, source = zstd.frame(new), b"n", b"-", b""
    if same and same[1] and member.size <= 1 << MAX_WINDOW_LOG:
        patched = zstd.frame(new, same[1])
        if os.path.getsize(patched) < os.path.getsize(frame):
            frame, patched = patched, frame
            op, source_digest, source = b"p", same[0], path
        os.unlink(patched)
    length = os.path.getsize(frame)
    with open(frame, "rb") as f:
        shutil.copyfileobj(f, data, READ_BYTES)
    os.unlink(frame)
    os.unlink(new)
    return (op, length, source_digest, source), digest


def _head(frame_size, lines_size):
    """The two first lines of a text part whose frame takes `frame_size`
    bytes and makes `lines_size`: its "text" line counts every byte of the
    part, itself and the frame included, in the fewest digits that do."""
    fixed = len(MAGIC) + len(b"text\t\t\n") + len(str(lines_size)) + frame_size
    size = fixed + 1
    while size != fixed + len(str(size)):
        size = fixed + len(str(size))
    return MAGIC + b"text\t%d\t%d\n" % (size, lines_size)


def write_patch(new_archive, new_sha256, earlier_archive, earlier_sha256, out):
    """Writes the patch that makes `new_archive` (whose index lies beside
    it) from what `earlier_archive` installs to `out`, through a temporary
    name. Returns the patch's SHA-256 and size. Raises RuntimeError when
    the index does not describe the archive, or the patch would pass what
    installers accept."""
    index = str(new_archive) + ".index"
    entries = read_index_entries(index)
    if len(entries) > MAX_ENTRIES:
        raise RuntimeError("%s has more entries than a patch may hold" % new_archive)
    wanted = {path: digest for kind, _, digest, path, _ in entries if kind == b"f"}
    folder = os.path.dirname(os.path.abspath(out))
    with tempfile.TemporaryDirectory(prefix=".patch-", dir=folder) as work:
        earlier = _Earlier(earlier_archive, wanted, work)
        zstd = _Zstd(work)
        lines = []
        data_path = os.path.join(work, "data")
        with open(data_path, "wb") as data, open(new_archive, "rb") as f, _open_tar(f) as tar:
            at = 0
            for member in _members(tar):
                if at == len(entries):
                    raise RuntimeError("%s holds more entries than its index" % new_archive)
                kind = indexed_pack.entry_type(member)
                path, link = _path(member), _link(member, kind)
                expected = entries[at]
                at += 1
                digest, size = b"-", 0
                if kind == "f":
                    (op, length, source_digest, source), digest = _file_entry(
                        tar, member, expected[2], path, earlier, zstd, data)
                    size = member.size
                else:
                    op, length, source_digest, source = kind.encode(), 0, b"-", link
                if (kind.encode(), size, digest, path, link) != expected:
                    raise RuntimeError("%s does not match its index at %s" % (
                        new_archive, path.decode("utf-8", "replace")))
                lines.append(b"%s\t%o\t%s\t%d\t%s\t%s\t%s\n" % (
                    op, member.mode & 0o7777, _mtime(member), length, source_digest, path,
                    source))
            # The installer's reader sees no such header as the members'
            # own: the times it gives would not be theirs there.
            if tar.pax_headers:
                raise RuntimeError("%s holds a global PAX header, which a patch cannot "
                                   "describe" % new_archive)
        if at != len(entries):
            raise RuntimeError("%s holds fewer entries than its index" % new_archive)
        body = b"from\t%s\nto\t%s\nentries\t%d\n" % (
            earlier_sha256.encode(), new_sha256.encode(), len(lines)) + b"".join(lines)
        del lines
        if len(body) > MAX_TEXT:
            raise RuntimeError("the patch of %s would have lines of %d bytes, more than "
                               "installers read" % (new_archive, len(body)))
        # The lines are most of a small update: one zstd frame of them,
        # made from a file so that its header gives their size.
        lines_path = os.path.join(work, "lines")
        with open(lines_path, "wb") as f:
            f.write(body)
        frame = zstd.frame(lines_path)
        head = _head(os.path.getsize(frame), len(body))
        del body
        text_size = len(head) + os.path.getsize(frame)
        if text_size > MAX_TEXT:
            raise RuntimeError("the patch of %s would have a text part of %d bytes, more "
                               "than installers read" % (new_archive, text_size))
        f, tmp = indexed_pack.temp_beside(out)
        try:
            h = hashlib.sha256(head)
            with f:
                f.write(head)
                for part in (frame, data_path):
                    with open(part, "rb") as data:
                        for chunk in iter(lambda: data.read(READ_BYTES), b""):
                            h.update(chunk)
                            f.write(chunk)
            size = os.path.getsize(tmp)
            indexed_pack.rename_into_place(tmp, out)
        except BaseException:
            if os.path.lexists(tmp):
                os.unlink(tmp)
            raise
    return h.hexdigest(), size
