"""Indexed archives: a GNU tar stream compressed into one gzip member whose
deflate stream is fully flushed at entry boundaries, so that each segment
between two flushes inflates on its own, and the index that says where the
segments and the entries are (src/archive/tar_index.h gives its format).

    pack_folder(folder, archive)            # archive and archive + ".index"
    pack_tar(["-C", d, "name"], archive)    # any paths GNU tar is given

The tar is read as GNU tar writes it, never held whole: Python's tarfile
parses it from a pipe while the bytes it has passed through are compressed.
"""

import hashlib
import os
import struct
import subprocess
import tarfile
import tempfile
import zlib

SEGMENT_BYTES = 1 << 20
LEVEL = 6
INDEX_MAGIC = b"velk-archive-index 1\n"
READ_BYTES = 1 << 20

# A gzip header without name or time: the archive's bytes depend on the tree
# alone. OS 3 (Unix) is what gzip itself writes here.
GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"


def tar_command(paths, tar_format="gnu"):
    """The GNU tar command whose output pack_tar compresses; `paths` are
    tar's own arguments (["-C", folder, "."]). Also what a comparison with
    gzip -6 must compress to be fair."""
    return ["tar", "--sort=name", "--numeric-owner", "--format=" + tar_format,
            "-cf", "-", *paths]


def escape(raw):
    """A name as the index writes it: raw bytes, with \\ tab LF CR escaped."""
    return (raw.replace(b"\\", b"\\\\").replace(b"\t", b"\\t").replace(b"\n", b"\\n")
            .replace(b"\r", b"\\r"))


def entry_type(member):
    if member.isreg():
        return "f"
    if member.isdir():
        return "d"
    if member.issym():
        return "l"
    if member.islnk():
        return "h"
    return "o"


class _Tee:
    """The tar pipe as tarfile reads it; keeps what tarfile has read until
    the packer has compressed it."""

    def __init__(self, source):
        self.source = source
        self.pending = bytearray()
        self.pending_at = 0  # tar offset of pending[0]

    def read(self, n=-1):
        data = self.source.read(n if n is not None and n >= 0 else READ_BYTES)
        self.pending += data
        return data

    def take(self, end):
        """The pending bytes before tar offset `end`, no longer pending."""
        n = end - self.pending_at
        if n < 0 or n > len(self.pending):
            raise ValueError("tar offset %d is outside what was read" % end)
        out = bytes(self.pending[:n])
        del self.pending[:n]
        self.pending_at = end
        return out


class _Writer:
    """Deflates into `out`, one segment at a time, and remembers each one."""

    def __init__(self, out):
        self.out = out
        self.deflate = zlib.compressobj(LEVEL, zlib.DEFLATED, -15)
        self.crc = 0
        self.tar_size = 0
        self.size = 0
        self.segments = []  # (offset, length, tar offset, tar length, sha256)
        self.seg_start = 0
        self.seg_tar_start = 0
        self.seg_hash = hashlib.sha256()
        self._emit(GZIP_HEADER)

    def _emit(self, data):
        if data:
            self.out.write(data)
            self.seg_hash.update(data)
            self.size += len(data)

    def feed(self, data):
        if data:
            self.crc = zlib.crc32(data, self.crc)
            self.tar_size += len(data)
            self._emit(self.deflate.compress(data))

    def tar_in_segment(self):
        return self.tar_size - self.seg_tar_start

    def _close_segment(self):
        self.segments.append((self.seg_start, self.size - self.seg_start, self.seg_tar_start,
                              self.tar_size - self.seg_tar_start, self.seg_hash.hexdigest()))
        self.seg_start, self.seg_tar_start = self.size, self.tar_size
        self.seg_hash = hashlib.sha256()

    def cut(self):
        self._emit(self.deflate.flush(zlib.Z_FULL_FLUSH))
        self._close_segment()

    def finish(self):
        self._emit(self.deflate.flush(zlib.Z_FINISH))
        self._emit(struct.pack("<II", self.crc, self.tar_size & 0xFFFFFFFF))
        self._close_segment()


def _tar_length(member):
    """The bytes `member` takes in the tar, its header group included."""
    data = 0 if member.issparse() or not member.isreg() else -(-member.size // 512) * 512
    return member.offset_data - member.offset + data


def _pack_stream(source, out, segment_bytes):
    """Reads a tar from `source`, writes the archive to `out`; returns the
    index's text."""
    tee = _Tee(source)
    writer = _Writer(out)
    entries = []
    entry_end = 0  # where tarfile says the entry before the next one ends
    tar = tarfile.open(mode="r|", fileobj=tee, bufsize=READ_BYTES, encoding="utf-8",
                       errors="surrogateescape")
    while True:
        member = tar.next()
        if member is None:
            break
        start = member.offset
        writer.feed(tee.take(start))
        # A cut goes only where this entry's first header block begins. When
        # tarfile took in a header of its own before it (a global header),
        # its offset and the end of the entry before disagree: no cut there.
        # An entry that would take its segment past the size starts a new
        # one: a large file gets a segment of its own, and the small files
        # around it stay in small segments, so that a repair of one of them
        # fetches little.
        if start == entry_end and writer.tar_in_segment() > 0 and \
                writer.tar_in_segment() + _tar_length(member) > segment_bytes:
            writer.cut()
        digest, size = "-", 0
        if member.isreg():
            h = hashlib.sha256()
            data = tar.extractfile(member)
            for chunk in iter(lambda: data.read(READ_BYTES), b""):
                h.update(chunk)
                # Everything before the data's end belongs to this entry (a
                # sparse file's data in the tar is shorter than its size:
                # it waits for the next entry).
                if not member.issparse():
                    writer.feed(tee.take(min(tee.pending_at + len(tee.pending),
                                             member.offset_data + member.size)))
            digest, size = h.hexdigest(), member.size
        entry_end = tar.offset
        kind = entry_type(member)
        link = member.linkname if kind in "lh" else ""
        entries.append(b"%s\t%d\t%d\t%s\t%s\t%s\n" % (
            kind.encode(), len(writer.segments), size, digest.encode(),
            escape(member.name.rstrip("/").encode("utf-8", "surrogateescape")),
            escape(link.encode("utf-8", "surrogateescape"))))
        tar.members.clear()  # the index keeps what it needs
    # The end-of-archive blocks and the record's padding.
    writer.feed(tee.take(tee.pending_at + len(tee.pending)))
    for chunk in iter(lambda: source.read(READ_BYTES), b""):
        writer.feed(chunk)
    writer.finish()
    lines = [INDEX_MAGIC, b"size\t%d\n" % writer.size]
    lines += [b"s\t%d\t%d\t%d\t%d\t%s\n" % (o, n, to, tn, d.encode())
              for o, n, to, tn, d in writer.segments]
    return b"".join(lines + entries)


def temp_beside(path):
    """A file open for writing beside `path`, and its name: what is written
    under a temporary name and then renamed into place."""
    fd, name = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".",
                                dir=os.path.dirname(os.path.abspath(path)))
    return os.fdopen(fd, "wb"), name


def rename_into_place(tmp, path):
    """Renames the temporary file `tmp` to `path`, with the mode a file made
    by tar or a shell redirection gets (mkstemp makes it 0600)."""
    umask = os.umask(0o22)
    os.umask(umask)
    os.chmod(tmp, 0o666 & ~umask)
    os.replace(tmp, path)


def pack_tar(paths, archive, segment_bytes=SEGMENT_BYTES, tar_format="gnu"):
    """Packs what GNU tar makes of `paths` (tar's arguments) into `archive`
    and writes its index to archive + ".index"; both appear by rename, so
    a failure leaves neither half-written. Raises RuntimeError when tar
    fails (a file it could not read is a failure: the archive would lack
    it)."""
    if segment_bytes < 1:
        raise ValueError("segment size must be positive")
    index_path = str(archive) + ".index"
    out, tmp = temp_beside(str(archive))
    tmp_index = None
    try:
        with out:
            tar = subprocess.Popen(tar_command(paths, tar_format), stdout=subprocess.PIPE)
            unreadable = None
            try:
                index = _pack_stream(tar.stdout, out, segment_bytes)
            except (tarfile.TarError, EOFError) as e:
                unreadable = e
            finally:
                tar.stdout.close()
                status = tar.wait()
            # tar's own failure says more than what its cut output looked like.
            if status != 0:
                raise RuntimeError("tar ended with status %d" % status)
            if unreadable is not None:
                raise RuntimeError("tar's output could not be read: %s" % unreadable)
        f, tmp_index = temp_beside(index_path)
        with f:
            f.write(index)
        # An old index must never sit beside the new archive, even for a
        # moment that a crash could make permanent.
        if os.path.lexists(index_path):
            os.unlink(index_path)
        rename_into_place(tmp, archive)
        rename_into_place(tmp_index, index_path)
    except BaseException:
        for t in (tmp, tmp_index):
            if t and os.path.lexists(t):
                os.unlink(t)
        raise


def pack_folder(folder, archive, segment_bytes=SEGMENT_BYTES, tar_format="gnu"):
    """The folder's tree, its names starting with ./ as `tar -C folder .`
    gives them."""
    if not os.path.isdir(folder):
        raise RuntimeError("%s is not a folder" % folder)
    pack_tar(["-C", str(folder), "."], archive, segment_bytes, tar_format)
