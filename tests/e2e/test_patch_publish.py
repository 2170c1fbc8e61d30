"""scripts/publish --previous: the patch archives it writes beside a release.
Applied by the small reference applier below to the files of the earlier
archive, a patch gives, entry for entry, what the new archive holds; its
text part (two lines and the zstd frame of the entry lines) keeps to the
format that the installer's strict reader takes."""

import decimal
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tarfile

import pytest

from test_pack import ROOT, raw, unescape

sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import indexed_pack  # noqa: E402
import patch_archive  # noqa: E402

BASE = "https://dl.example/velk"
BIG = 10 << 20  # past level 19's 8 MiB window: the frame must reach further back

# Every entry's time unless a test sets its own: two releases of one tree
# pack to the same archive.
TIME_NS = 1_600_000_000_500_000_000

# One entry line as the format allows it, numbers without leading zeros.
LINE = re.compile(rb"(?P<op>[dlho=pn])\t(?P<perm>0|[1-7][0-7]{0,3})"
                  rb"\t(?P<seconds>-?(0|[1-9][0-9]*))\.(?P<nanos>[0-9]{9})"
                  rb"\t(?P<length>0|[1-9][0-9]*)\t(?P<digest>[0-9a-f]{64}|-)"
                  rb"\t(?P<path>[^\t]+)\t(?P<source>[^\t]*)")


def write(path, data, mode=None, mtime_ns=TIME_NS):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mode is not None:
        path.chmod(mode)
    os.utime(path, ns=(0, mtime_ns))


def settle_times(root):
    """Gives what write() did not make (folders, links, FIFOs) the time
    TIME_NS."""
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if os.path.islink(p) or not os.path.isfile(p):
                os.utime(p, ns=(0, TIME_NS), follow_symlinks=False)
    os.utime(root, ns=(0, TIME_NS))


def runtime_tree(root, version):
    """The runtime of release 1 or 2: between them files stay, go, change,
    move, empty out, become a folder, and links and times change."""
    big = bytearray(random.Random(7).randbytes(BIG))
    script = b"".join(b"def f%d(x):\n    return x * %d\n" % (i, i) for i in range(400))
    write(root / "keep.txt", b"the same in both\n")
    write(root / "tab\tnew\nline\\name", b"escaped %d\n" % version * 50)
    os.mkfifo(root / "fifo")
    if version == 1:
        write(root / "changed.py", script)
        write(root / "gone.txt", b"only in the first\n")
        write(root / "old_name.dat", b"moved, not changed\n" * 100)
        write(root / "becomes_dir", b"a file, for now\n")
        write(root / "to_empty.txt", b"not yet empty\n")
        write(root / "bin" / "tool", b"#!/bin/sh\necho 1\n" * 20, mode=0o755)
        (root / "link").symlink_to("gone.txt")
    else:
        write(root / "changed.py", script.replace(b"x * 17\n", b"x * 17 + 1\n"),
              mtime_ns=1_700_000_000_123_456_789)
        write(root / "new_name.dat", b"moved, not changed\n" * 100)
        write(root / "becomes_dir" / "inside.txt", b"now a folder\n")
        write(root / "to_empty.txt", b"")
        write(root / "bin" / "tool", b"#!/bin/sh\necho 2\n" * 20, mode=0o750)
        write(root / "added.txt", b"new in the second\n" * 10)
        write(root / "copy_of_keep.txt", b"the same in both\n")
        (root / "link").symlink_to("keep.txt")
        os.link(root / "keep.txt", root / "zz_hard")
        big[BIG // 2:BIG // 2 + 100] = bytes(100)
        big += b"appended"
        os.utime(root / "keep.txt", ns=(0, -1_250_000_000))
    write(root / "big.bin", bytes(big))
    (root / "shared").mkdir()
    (root / "shared").chmod(0o1755)


def app_tree(root, version):
    write(root / "main.py", b"print('release %d')\n" % version * 30, mtime_ns=-1_250_000_000)
    write(root / "data" / "table.csv", b"a,b\n1,2\n" * 100)
    if version == 2:
        write(root / "data" / "more.csv", b"c,d\n" * 10)


def libs_tree(root):
    write(root / "lib" / "libz.so", b"\x7fELF not really\n" * 100)


def pack(folder, archive, tar_format="gnu"):
    indexed_pack.pack_folder(folder, archive, tar_format=tar_format)


def publish(folder, version, previous=(), platforms=("linux-amd64",)):
    args = [sys.executable, ROOT / "scripts" / "publish", "--version", version,
            "--released-at", "2026-01-0" + version,
            "--app", folder / "app.tar.gz", "%s/%s/app.tar.gz" % (BASE, version)]
    for key in platforms:
        args += ["--platform", key,
                 "--python", folder / "python.tar.gz", "%s/%s/python.tar.gz" % (BASE, version),
                 "--libs", folder / "libs.tar.gz", "%s/%s/libs.tar.gz" % (BASE, version)]
    for manifest in previous:
        args += ["--previous", manifest]
    return subprocess.run(args + ["-o", folder / "manifest.json"], capture_output=True,
                          text=True)


def release(tmp_path, version, runtime, app, libs, previous=(), platforms=("linux-amd64",)):
    """A release folder as it is published: three indexed archives (the
    runtime in PAX form, for times with fractions), the manifest, and
    whatever patches publish wrote."""
    folder = tmp_path / ("release" + version)
    folder.mkdir()
    for name, fill, tar_format in (("python", runtime, "pax"), ("app", app, "gnu"),
                                   ("libs", libs, "gnu")):
        tree = tmp_path / ("%s%s" % (name, version))
        tree.mkdir()
        fill(tree)
        settle_times(tree)
        pack(tree, folder / (name + ".tar.gz"), tar_format)
    r = publish(folder, version, previous, platforms)
    assert r.returncode == 0, r.stderr
    return folder, json.loads((folder / "manifest.json").read_text())


def regular_files(archive):
    """{raw path: bytes} of an archive's regular files: what its
    installation holds for a patch to start from."""
    with tarfile.open(archive, "r:gz", errors="surrogateescape") as tar:
        return {raw(m.name).rstrip(b"/"): tar.extractfile(m).read() for m in tar if m.isreg()}


def archive_entries(archive):
    """(type, path, perm, mtime in ns, bytes or link) of every entry, as
    the new archive holds it."""
    out = []
    with tarfile.open(archive, "r:gz", errors="surrogateescape") as tar:
        for m in tar:
            kind = indexed_pack.entry_type(m)
            pax = m.pax_headers.get("mtime")
            ns = int(decimal.Decimal(pax) * 10**9) if pax is not None else m.mtime * 10**9
            body = tar.extractfile(m).read() if kind == "f" else \
                raw(m.linkname) if kind in "lh" else b""
            out.append((kind, raw(m.name).rstrip(b"/"), m.mode & 0o7777, ns, body))
    return out


def zstd_decompress(frame, work, reference=None):
    (work / "frame").write_bytes(frame)
    listing = subprocess.run(["zstd", "-lv", work / "frame"], capture_output=True, text=True,
                             check=True).stdout
    assert "# Zstandard Frames: 1\n" in listing, "a frame must be exactly one zstd frame"
    declared = re.search(r"^Decompressed Size: .*\((\d+) B\)$", listing, re.MULTILINE)
    assert declared, "a frame must say how many bytes it makes"
    args = ["zstd", "-q", "-d", "-f", "--long=31", work / "frame", "-o", work / "out"]
    if reference is not None:
        (work / "reference").write_bytes(reference)
        args.append("--patch-from=%s" % (work / "reference"))
    subprocess.run(args, check=True)
    out = (work / "out").read_bytes()
    assert len(out) == int(declared[1])
    return out


def apply_patch(patch, earlier, earlier_sha256, new_sha256, work):
    """The entries that `patch` makes from the files `earlier` ({raw path:
    bytes}), in archive_entries' form, and each entry's op and frame
    length, by path."""
    data = patch.read_bytes()
    head = data.split(b"\n", 2)
    assert head[0] == b"velk-patch 1"
    sizes = re.fullmatch(rb"text\t([1-9][0-9]*)\t(0|[1-9][0-9]*)", head[1])
    assert sizes, head[1]
    text_size, lines_size = int(sizes[1]), int(sizes[2])
    # The fewest digits that count the part: never 10, 100, ..., which one
    # digit fewer would count as well.
    assert len(str(text_size - 1)) == len(str(text_size))
    frame_at = len(head[0]) + len(head[1]) + 2
    text = zstd_decompress(data[frame_at:text_size], work)
    frames = data[text_size:]
    assert len(text) == lines_size
    lines = text.split(b"\n")
    assert lines[:2] == [b"from\t" + earlier_sha256.encode(), b"to\t" + new_sha256.encode()]
    assert lines[-1] == b"" and lines[2] == b"entries\t%d" % (len(lines) - 4)
    made, ops, at = [], {}, 0
    for line in lines[3:-1]:
        m = LINE.fullmatch(line)
        assert m, line
        op, digest, length = m["op"], m["digest"], int(m["length"])
        path, source = unescape(m["path"]), unescape(m["source"])
        ns = int(m["seconds"]) * 10**9 + int(m["nanos"])
        frame = frames[at:at + length]
        at += length
        assert (digest != b"-") == (op == b"p")
        assert (source == b"") == (op in b"don"), line
        assert length == 0 or op in b"pn", line
        if op in b"=pn":
            kind = "f"
            if op == b"=":
                body = earlier[source]
            elif op == b"p":
                assert hashlib.sha256(earlier[source]).hexdigest().encode() == digest
                body = zstd_decompress(frame, work, earlier[source])
            else:
                body = zstd_decompress(frame, work) if length else b""
        else:
            kind, body = op.decode(), source
        made.append((kind, path, int(m["perm"], 8), ns, body))
        ops[path] = (op.decode(), length, source)
    assert at == len(frames), "the data part holds more than the entries' frames"
    return made, ops


def check_patch(folder, holder, prefix, earlier_folder, earlier_holder, tmp_path):
    """Checks the one patch of `prefix` from the earlier release; returns
    its ops by path."""
    (entry,) = [e for e in holder[prefix + "_patches"]
                if e["from_sha256"] == earlier_holder[prefix + "_sha256"]]
    name = "%s.tar.gz.from-%s.patch" % (prefix, entry["from_sha256"][:16])
    assert entry["url"] == holder[prefix + "_url"].rsplit("/", 1)[0] + "/" + name
    patch = folder / name
    assert entry["sha256"] == hashlib.sha256(patch.read_bytes()).hexdigest()
    assert entry["size"] == patch.stat().st_size
    work = tmp_path / ("work-" + name)
    work.mkdir()
    earlier_archive = earlier_folder / (prefix + ".tar.gz")
    made, ops = apply_patch(patch, regular_files(earlier_archive), entry["from_sha256"],
                            holder[prefix + "_sha256"], work)
    assert made == archive_entries(folder / (prefix + ".tar.gz"))
    return ops


def test_a_patch_makes_the_new_archive_from_the_earlier_files(tmp_path):
    r1, doc1 = release(tmp_path, "1", lambda d: runtime_tree(d, 1), lambda d: app_tree(d, 1),
                       libs_tree)
    r2, doc2 = release(tmp_path, "2", lambda d: runtime_tree(d, 2), lambda d: app_tree(d, 2),
                       libs_tree, previous=[r1 / "manifest.json"])
    entry1, entry2 = doc1["platforms"]["linux-amd64"], doc2["platforms"]["linux-amd64"]
    ops = check_patch(r2, entry2, "python", r1, entry1, tmp_path)
    assert {p: ops[p][::2] for p in [b"./keep.txt", b"./copy_of_keep.txt", b"./new_name.dat",
                                     b"./zz_hard", b"./link", b"./becomes_dir", b"./fifo",
                                     b"./to_empty.txt", b"./added.txt"]} == {
        b"./keep.txt": ("=", b"./keep.txt"),
        b"./copy_of_keep.txt": ("=", b"./keep.txt"),
        b"./new_name.dat": ("=", b"./old_name.dat"),
        b"./zz_hard": ("h", b"./keep.txt"),
        b"./link": ("l", b"keep.txt"),
        b"./becomes_dir": ("d", b""),
        b"./fifo": ("o", b""),
        b"./to_empty.txt": ("n", b""),
        b"./added.txt": ("n", b""),
    }
    assert ops[b"./to_empty.txt"][1] == 0
    assert ops[b"./changed.py"][0] == ops[b"./big.bin"][0] == "p"
    assert ops[b"./big.bin"][1] < BIG // 100, "the frame did not reach the earlier file"
    assert b"./gone.txt" not in ops
    # The times as the archive gives them, fractions and signs kept.
    made = {e[1]: e for e in archive_entries(r2 / "python.tar.gz")}
    assert made[b"./keep.txt"][3] == -1_250_000_000
    assert made[b"./changed.py"][3] == 1_700_000_000_123_456_789
    assert made[b"./shared"][2] == 0o1755 and made[b"./bin/tool"][2] == 0o750

    app_ops = check_patch(r2, doc2, "app", r1, doc1, tmp_path)
    assert app_ops[b"./data/table.csv"][0] == "="
    # Equal archives need no patch.
    assert entry1["libs_sha256"] == entry2["libs_sha256"]
    assert "libs_patches" not in entry2


def test_each_earlier_release_with_another_archive_gets_a_patch(tmp_path):
    def runtime(n):
        return lambda d: write(d / "lib.py", b"version = %d\n" % n * 100)

    def app(n):
        return lambda d: write(d / "main.py", b"print(%d)\n" % n * 100)

    r0, doc0 = release(tmp_path, "0", runtime(0), app(0), libs_tree)
    # Release 1 has the same app as release 2: no patch of the app from it.
    r1, doc1 = release(tmp_path, "1", runtime(1), app(2), libs_tree)
    r2, doc2 = release(tmp_path, "2", runtime(2), app(2), libs_tree,
                       previous=[r0 / "manifest.json", r1 / "manifest.json"],
                       platforms=("linux-amd64", "windows-amd64"))
    assert [e["from_sha256"] for e in doc2["app_patches"]] == [doc0["app_sha256"]]
    check_patch(r2, doc2, "app", r0, doc0, tmp_path)
    linux = doc2["platforms"]["linux-amd64"]
    assert [e["from_sha256"] for e in linux["python_patches"]] == [
        d["platforms"]["linux-amd64"]["python_sha256"] for d in (doc0, doc1)]
    for folder, doc in ((r0, doc0), (r1, doc1)):
        check_patch(r2, linux, "python", folder, doc["platforms"]["linux-amd64"], tmp_path)
    # No earlier release has the platform, and libs never changed.
    windows = doc2["platforms"]["windows-amd64"]
    assert not [k for k in {**windows, **linux} if k.startswith("libs_patches")]
    assert "python_patches" not in windows
    assert sorted(p.name for p in r2.glob("*.patch")) == sorted(
        "%s.tar.gz.from-%s.patch" % (prefix, sha[:16]) for prefix, sha in [
            ("app", doc0["app_sha256"]),
            ("python", doc0["platforms"]["linux-amd64"]["python_sha256"]),
            ("python", doc1["platforms"]["linux-amd64"]["python_sha256"])])


@pytest.mark.parametrize("damage", ["missing", "changed"])
def test_an_earlier_archive_missing_or_changed_fails_naming_it(tmp_path, damage):
    r1, _ = release(tmp_path, "1", lambda d: app_tree(d, 1), lambda d: app_tree(d, 1),
                    libs_tree)
    r2, _ = release(tmp_path, "2", lambda d: app_tree(d, 2), lambda d: app_tree(d, 2),
                    libs_tree)
    (r2 / "manifest.json").unlink()
    earlier = r1 / "python.tar.gz"
    if damage == "missing":
        earlier.unlink()
    else:
        earlier.write_bytes((r1 / "libs.tar.gz").read_bytes())
    r = publish(r2, "2", previous=[r1 / "manifest.json"])
    assert r.returncode != 0
    assert str(earlier) in r.stderr, r.stderr
    assert not (r2 / "manifest.json").exists()
    assert not list(r2.glob("*.patch")), "a patch of a failed publication was left behind"


# A PAX time as the installer's tar reader takes it; None: the header's
# whole seconds count instead.
PAX_TIMES = [
    ("1700000000", (1700000000, 0)),
    ("1700000000.25", (1700000000, 250000000)),
    ("1.1234567899", (1, 123456789)),  # past nanoseconds: dropped, not rounded
    ("-1.25", (-2, 750000000)),
    ("-0.5", (-1, 500000000)),
    ("-3", (-3, 0)),
    ("-0", (0, 0)),
    ("9223372036854775807", (9223372036854775807, 0)),
    ("9223372036854775808", None),
    ("", None), ("1.", None), (".5", None), ("-", None), ("+1", None), (" 1", None),
    ("1e3", None), ("1.2.3", None), ("\u0661", None),
]


@pytest.mark.parametrize("value,expected", PAX_TIMES)
def test_pax_times_read_as_the_installer_reads_them(value, expected):
    assert patch_archive.pax_time(value) == expected
