"""Indexed archives (scripts/pack): the installer unpacks their segments side
by side into the same tree as the archive unpacked whole, refuses an index
or a segment that does not match its digest, and a repair fetches only the
segments that hold what is damaged."""

import hashlib
import json
import os
import pathlib
import random
import sys

import pytest

import loopback
from test_install import BULLET, install, key_of, server  # noqa: F401
from test_staging import tree

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import indexed_pack  # noqa: E402

# Small segments, so that a test tree spans many of them.
SEGMENT = 8 << 10
# A file that does not compress, in a segment of its own larger than the
# installer holds whole: its bytes go to their worker as they arrive.
BLOB = "zz_blob.bin"
BLOB_BYTES = 1_300_000


def filler(n, seed):
    """Text that compresses as source code does, the same for a seed."""
    return b"".join(b"line %d of file %d\n" % (i, seed) for i in range(n))


def runtime_tree(build, root):
    """A runtime with what crosses segments: hard links to files of earlier
    segments, links, read-only folders, empty files, long names, and one
    segment too large to be held whole."""
    lib = root / ("Lib" if build.windows else "lib")
    (lib / "pkg").mkdir(parents=True)
    if build.windows:
        (root / "python.exe").write_bytes(build.exe("fake_python").read_bytes())
    else:
        (root / "bin").mkdir()
        (root / "bin" / "python3").write_bytes(b"#!/bin/sh\necho started\n")
        os.chmod(root / "bin" / "python3", 0o755)
    for i in range(40):
        (lib / ("m%02d.py" % i)).write_bytes(filler(60 + i * 7, i))
    (lib / "empty.py").write_bytes(b"")
    (lib / BLOB).write_bytes(random.Random(5).randbytes(BLOB_BYTES))
    (lib / "pkg" / "__init__.py").write_bytes(b"")
    long_dir = lib / ("d" * 120)
    long_dir.mkdir()
    for i in range(6):
        (long_dir / (("n%d" % i) + "x" * 140 + ".py")).write_bytes(filler(200, 100 + i))
    os.link(lib / "m00.py", lib / "zz_copy_of_m00.py")
    if not build.windows:
        os.symlink("m01.py", lib / "zz_link.py")
        os.symlink("pkg", lib / "zz_pkg_link")
    ro = lib / "zz_read_only"
    ro.mkdir()
    (ro / "data.txt").write_bytes(filler(50, 999))
    os.chmod(ro / "data.txt", 0o444)
    os.chmod(ro, 0o555)
    return lib


def small_tree(build, root, name, text):
    root.mkdir(parents=True)
    (root / name).write_bytes(text)


def pack(src, out):
    indexed_pack.pack_folder(str(src), str(out), segment_bytes=SEGMENT)
    return out.read_bytes(), pathlib.Path(str(out) + ".index").read_bytes()


def read_segments(index):
    """(offset, length) of each segment, from the index's text."""
    out = []
    for line in index.split(b"\n"):
        f = line.split(b"\t")
        if f[0] == b"s":
            out.append((int(f[1]), int(f[2])))
    return out


def ranged_apart(whole, parts):
    """A server whose answers to ranges are cut from `parts`, and whose
    whole file is `whole`: a part spoiled on the way."""
    whole_handler, parts_handler = loopback.Ranges(whole), loopback.Ranges(parts)

    def handle(req):
        (parts_handler if req.headers.get("Range") else whole_handler)(req)

    return handle


class IndexedRelease:
    """Three packed payloads and a manifest naming their indexes (or not)."""

    def __init__(self, server, build, tmp_path, with_index=True, index_digest=None,
                 runtime_handler=None, index_override=None):
        work = tmp_path / "release"
        if not work.exists():
            work.mkdir()
            runtime_tree(build, work / "python")
            small_tree(build, work / "libs", "opus.dll" if build.windows else "libopus.so.0",
                       b"libs")
            (work / "app" / "kelspire").mkdir(parents=True)
            (work / "app" / "kelspire" / "client.py").write_bytes(b"print('hi')\n")
        self.archives, self.indexes = [], []
        for name in ("python", "libs", "app"):
            a, i = pack(work / name, work / (name + ".tar.gz"))
            self.archives.append(a)
            self.indexes.append(i)
        if index_override is not None:
            self.indexes[0] = index_override
        self.runtime = runtime_handler or loopback.Ranges(self.archives[0])
        urls = [server.route("/p0.tar.gz", self.runtime)]
        urls += [server.route("/p%d.tar.gz" % i, loopback.Body(a))
                 for i, a in enumerate(self.archives) if i > 0]
        index_urls = [server.route("/p%d.tar.gz.index" % i, loopback.Body(x))
                      for i, x in enumerate(self.indexes)]
        sums = [hashlib.sha256(a).hexdigest() for a in self.archives]
        index_sums = [hashlib.sha256(x).hexdigest() for x in self.indexes]
        if index_digest is not None:
            index_sums[0] = index_digest
        entry = {"python_url": urls[0], "python_sha256": sums[0],
                 "libs_url": urls[1], "libs_sha256": sums[1]}
        doc = {"version": "3.1.0", "released_at": "2026-12-15",
               "app_url": urls[2], "app_sha256": sums[2], "platforms": {key_of(build): entry}}
        if with_index:
            for i, name in enumerate(("python", "libs")):
                entry.update({name + "_index_url": index_urls[i],
                              name + "_index_sha256": index_sums[i],
                              name + "_index_size": len(self.indexes[i])})
            doc.update({"app_index_url": index_urls[2], "app_index_sha256": index_sums[2],
                        "app_index_size": len(self.indexes[2])})
        self.url = server.route("/manifest.json", loopback.Body(json.dumps(doc).encode()))


def modes(d):
    return {p.relative_to(d).as_posix(): os.lstat(p).st_mode for p in sorted(d.rglob("*"))}


def listings(d):
    return {p.name: p.read_bytes() for p in d.glob("installed-*.list")}


def archive_requests(server):
    return [r for r in server.requests if r.path.endswith(".tar.gz")]


def ranges_asked(server, path):
    return [dict(r.headers).get("Range") for r in server.requests if r.path == path]


def test_an_indexed_install_equals_the_archive_unpacked_whole(build, server, tmp_path):
    IndexedRelease(server, build, tmp_path, with_index=False)
    whole = tmp_path / "whole"
    code, out, err = install(build, server.url("/manifest.json"), whole, tmp_path)
    assert code == 0, out + err
    rel = IndexedRelease(server, build, tmp_path)
    assert len(read_segments(rel.indexes[0])) > 5
    indexed = tmp_path / "indexed"
    code, out, err = install(build, rel.url, indexed, tmp_path)
    assert code == 0, out + err
    assert tree(indexed) == tree(whole)
    assert listings(indexed) == listings(whole)
    if not build.windows:
        assert modes(indexed) == modes(whole)


def test_an_index_that_does_not_match_its_digest_is_refused_before_any_download(
        build, server, tmp_path):
    rel = IndexedRelease(server, build, tmp_path, index_digest="0" * 64)
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1, out + err
    assert "ERROR: download Python runtime index: sha256 mismatch" in err, err
    assert archive_requests(server) == []
    assert not (d / "python").exists()


def test_an_index_whose_entries_disagree_with_the_archive_fails_the_install(
        build, server, tmp_path):
    good = IndexedRelease(server, build, tmp_path)
    # One file's size told one byte larger than the archive holds.
    lines = good.indexes[0].split(b"\n")
    at = next(i for i, l in enumerate(lines) if l.startswith(b"f\t") and b"m05.py" in l)
    f = lines[at].split(b"\t")
    f[2] = str(int(f[2]) + 1).encode()
    lines[at] = b"\t".join(f)
    rel = IndexedRelease(server, build, tmp_path, index_override=b"\n".join(lines))
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1, out + err
    assert "ERROR: extract Python runtime: " in err and "index" in err, err
    assert not (d / "python").exists() and not (d / ".staging").exists()


def blob_segment(index):
    """The number of the segment that holds BLOB."""
    line = next(l for l in index.split(b"\n") if l.endswith(b"/" + BLOB.encode() + b"\t"))
    return int(line.split(b"\t")[1])


@pytest.mark.parametrize("which", ["small", "large"])
def test_a_flipped_segment_fails_as_the_download_it_is(build, server, tmp_path, which):
    good = IndexedRelease(server, build, tmp_path)
    segments = read_segments(good.indexes[0])
    offset, length = segments[3 if which == "small" else blob_segment(good.indexes[0])]
    assert which == "small" or length > BLOB_BYTES
    bad = bytearray(good.archives[0])
    for i in range(offset + 10, offset + 20):
        bad[i] ^= 0xFF
    rel = IndexedRelease(server, build, tmp_path, runtime_handler=loopback.Ranges(bad))
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1, out + err
    assert "ERROR: download Python runtime: sha256 mismatch" in err, err
    assert not (d / "python").exists() and not (d / ".staging").exists()


def damage_two_files(build, d):
    lib = d / "python" / ("Lib" if build.windows else "lib")
    (lib / "m07.py").unlink()
    (lib / "m33.py").write_bytes(b"changed by hand\n")


@pytest.mark.parametrize("server_kind", ["ranges", "no ranges", "bad part"])
def test_a_repair_fetches_only_the_segments_it_needs(build, server, tmp_path, server_kind):
    rel = IndexedRelease(server, build, tmp_path)
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, out + err
    clean = tree(d)
    damage_two_files(build, d)
    archive = rel.archives[0]
    if server_kind == "ranges":
        handler = loopback.Ranges(archive)
    elif server_kind == "no ranges":
        handler = loopback.Ranges(archive, ignore_ranges=True)
    else:
        handler = ranged_apart(archive, bytes(b ^ 0x5A for b in archive))
    server.route("/p0.tar.gz", handler)
    server.requests.clear()
    server.sent.clear()
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, out + err
    assert "  Python runtime: 2 entries missing or changed, reinstalling" in out.splitlines()
    assert tree(d) == clean
    whole_line = [l for l in (out + err).splitlines() if "fetching the whole archive" in l]
    asked = ranges_asked(server, "/p0.tar.gz")
    sent = server.sent["/p0.tar.gz"]
    if server_kind == "ranges":
        assert whole_line == []
        assert 0 < len(asked) <= 2 and None not in asked, asked
        assert sent < len(archive) // 4, (sent, len(archive))
    else:
        assert len(whole_line) == 1, out + err
        assert asked[-1] is None, asked
        assert sent >= len(archive)
