"""scripts/pack and the indexed archives it writes: every tar unpacks them as
the folder they came from, each segment inflates on its own to exactly its
stretch of the tar, and the index names what the tar holds. scripts/publish
publishes the index beside its archive."""

import hashlib
import json
import os
import pathlib
import stat
import subprocess
import sys
import tarfile
import urllib.error
import urllib.request
import zlib

import pytest

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import indexed_pack  # noqa: E402
import serve  # noqa: E402

SEGMENT = 64 << 10
UNESCAPE = {b"\\\\": b"\\", b"\\t": b"\t", b"\\n": b"\n", b"\\r": b"\r"}


def unescape(field):
    out, i = bytearray(), 0
    while i < len(field):
        pair = field[i:i + 2]
        if pair in UNESCAPE:
            out += UNESCAPE[pair]
            i += 2
        else:
            assert field[i:i + 1] != b"\\", field
            out += field[i:i + 1]
            i += 1
    return bytes(out)


def read_index(path):
    lines = pathlib.Path(path).read_bytes().split(b"\n")
    assert lines[0] == b"velk-archive-index 1" and lines[-1] == b""
    key, size = lines[1].split(b"\t")
    assert key == b"size"
    segments, entries = [], []
    for line in lines[2:-1]:
        fields = line.split(b"\t")
        if fields[0] == b"s":
            segments.append(tuple(int(f) for f in fields[1:5]) + (fields[5].decode(),))
        else:
            assert len(fields) == 6, line
            kind, seg, n, digest, name, link = fields
            entries.append((kind.decode(), int(seg), int(n), digest.decode(),
                            unescape(name), unescape(link)))
    return int(size), segments, entries


def raw(name):
    return name.encode("utf-8", "surrogateescape")


def check_index(archive):
    """Checks archive + ".index" against the archive; returns the entries."""
    data = pathlib.Path(archive).read_bytes()
    size, segments, entries = read_index(str(archive) + ".index")
    assert size == len(data)
    tar = zlib.decompress(data, 31)
    at = tar_at = 0
    for i, (off, n, tar_off, tar_n, digest) in enumerate(segments):
        assert (off, tar_off) == (at, tar_at), "segments must tile the archive and the tar"
        assert n > 0 and tar_n > 0
        piece = data[off:off + n]
        assert hashlib.sha256(piece).hexdigest() == digest
        inflate = zlib.decompressobj(-15)
        got = inflate.decompress(piece[10:] if i == 0 else piece) + inflate.flush()
        assert got == tar[tar_off:tar_off + tar_n], "segment %d does not inflate alone" % i
        last = i == len(segments) - 1
        assert inflate.eof == last
        assert inflate.unused_data == (data[-8:] if last else b"")
        at, tar_at = off + n, tar_off + tar_n
        if not last:
            # Parsed from its own first byte, a segment yields its own
            # entries: no cut falls inside a long-name or PAX header group.
            with tarfile.open(fileobj=_Bytes(got + bytes(1024)), mode="r|",
                              errors="surrogateescape") as alone:
                names = [raw(m.name).rstrip(b"/") for m in alone]
            assert names == [e[4] for e in entries if e[1] == i]
    assert (at, tar_at) == (len(data), len(tar))

    starts = [s[2] for s in segments]
    members, offsets = [], set()
    with open(archive, "rb") as f, tarfile.open(fileobj=f, mode="r|gz",
                                                errors="surrogateescape") as t:
        for m in t:
            digest = "-"
            if m.isreg():
                digest = hashlib.sha256(t.extractfile(m).read()).hexdigest()
            kind = indexed_pack.entry_type(m)
            members.append((kind, sum(1 for s in starts if s <= m.offset) - 1,
                            m.size if kind == "f" else 0, digest, raw(m.name).rstrip(b"/"),
                            raw(m.linkname) if kind in "lh" else b""))
            offsets.add(m.offset)
    assert entries == members
    assert set(starts[1:]) <= offsets, "a segment begins inside an entry"
    return entries


class _Bytes:
    """A read-only stream over bytes, as a pipe gives them."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def read(self, n=-1):
        n = len(self.data) - self.at if n is None or n < 0 else n
        out = self.data[self.at:self.at + n]
        self.at += len(out)
        return out


def snapshot(root):
    """{raw path: (type, sha256 or link target, hard-link group)} below root."""
    root = os.fsencode(root)
    out, inodes = {}, {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("l", os.readlink(p), None)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("d", None, None)
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                group = inodes.setdefault(st.st_ino, rel) if st.st_nlink > 1 else None
                out[rel] = ("f", digest, group)
            else:
                out[rel] = ("o", stat.S_IFMT(st.st_mode), None)
    return out


def unpack_all(archive, into):
    """The archive unpacked by GNU tar, bsdtar and tarfile (streaming)."""
    trees = {}
    for tool in ("gnu", "bsdtar", "tarfile"):
        d = into / tool
        d.mkdir()
        if tool == "tarfile":
            with open(archive, "rb") as f, tarfile.open(fileobj=f, mode="r|gz",
                                                        errors="surrogateescape") as t:
                t.extractall(d)
        else:
            # bsdtar turns PAX names (UTF-8) into the locale's charset.
            subprocess.run(["tar" if tool == "gnu" else "bsdtar", "-xzf", archive, "-C", d],
                           check=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
        trees[tool] = snapshot(d)
    return trees


@pytest.fixture
def tree(tmp_path):
    """A small tree with what an archive's segments must survive."""
    src = tmp_path / "src"
    src.mkdir()
    rnd = hashlib.sha256(b"seed").digest() * (300 << 10 >> 5)
    (src / "a_first").write_bytes(rnd[:SEGMENT // 2])
    (src / "big").write_bytes(rnd[: 3 * SEGMENT + 123])  # over a segment on its own
    (src / "empty").write_bytes(b"")
    deep = src / ("d" * 90) / ("e" * 90)
    deep.mkdir(parents=True)
    for i in range(12):
        # Names over 100 bytes, each after enough data that some of their
        # long-name headers begin a segment.
        (deep / ("%02d-" % i + "n" * 120)).write_bytes(rnd[i * 1000:i * 1000 + SEGMENT // 3])
    (src / "link").symlink_to("a_first")
    (src / ("long-link-" + "l" * 110)).symlink_to("x" * 150)
    (src / "dangling").symlink_to("../outside")
    os.link(src / "a_first", src / "zz_hard")  # its header lies segments after the file
    (src / "caf\u00e9 \u65e5\u672c").write_text("non-ASCII\n")
    (src / os.fsdecode(b"raw-\xff\xfe")).write_bytes(b"not UTF-8")
    (src / "tab\tnew\nline\rback\\slash").write_bytes(b"escaped")
    os.mkfifo(src / "fifo")
    ro = src / "read-only"
    ro.mkdir()
    (ro / "inside").write_text("kept\n")
    ro.chmod(0o555)
    yield src
    ro.chmod(0o755)


@pytest.mark.parametrize("tar_format", ["gnu", "pax"])
def test_pack_unpacks_everywhere_and_its_index_matches(tree, tmp_path, tar_format):
    archive = tmp_path / "out.tar.gz"
    if tar_format == "gnu":
        subprocess.run([ROOT / "scripts" / "pack", tree, archive, "--segment-bytes",
                        str(SEGMENT)], check=True)
    else:
        # GNU tar marks such a name as binary in PAX, which bsdtar refuses.
        (tree / os.fsdecode(b"raw-\xff\xfe")).unlink()
        indexed_pack.pack_folder(tree, archive, SEGMENT, tar_format="pax")
    entries = check_index(archive)
    by_name = {e[4]: e for e in entries}
    segments = read_index(str(archive) + ".index")[1]
    assert len(segments) >= 4
    assert by_name[b"./big"][2] == 3 * SEGMENT + 123
    # No segment holds more tar than asked unless one entry alone does: a
    # large file sits alone, and the small ones beside it stay cheap to fetch.
    for i, (_, _, _, tar_n, _) in enumerate(segments[:-1]):
        assert tar_n <= SEGMENT or sum(1 for e in entries if e[1] == i) == 1, i
    assert [e[4] for e in entries if e[1] == by_name[b"./big"][1]] == [b"./big"]
    assert by_name[b"./empty"][::2] == ("f", 0, b"./empty")
    assert by_name[b"./empty"][3] == hashlib.sha256(b"").hexdigest()
    assert by_name[b"./zz_hard"][0] == "h" and by_name[b"./zz_hard"][5] == b"./a_first"
    assert by_name[b"./zz_hard"][1] > by_name[b"./a_first"][1]
    assert by_name[b"./link"][0] == "l" and by_name[b"./link"][5] == b"a_first"
    assert by_name[b"./fifo"][0] == "o"
    assert by_name[b"."][0] == "d" and by_name[b"./read-only"][0] == "d"
    assert b"./tab\tnew\nline\rback\\slash" in by_name
    assert (b"./raw-\xff\xfe" in by_name) == (tar_format == "gnu")
    long_starts = [e for i, e in enumerate(entries)
                   if len(e[4]) > 100 and e[1] > 0 and
                   all(p[1] != e[1] for p in entries[:i])]
    assert long_starts, "no segment begins with a long name: the fixture misses its point"

    want = snapshot(tree)
    for tool, got in unpack_all(archive, tmp_path).items():
        assert got == want, tool


def test_demo_payloads_are_indexed_and_unpack_alike(demo_payloads, tmp_path):
    for name in ("python", "libs", "app"):
        archive = demo_payloads / (name + ".tar.gz")
        entries = check_index(archive)
        if name == "python":
            assert (b"./bin/python3", "f") in [(e[4], e[0]) for e in entries]
        (tmp_path / name).mkdir()
        trees = unpack_all(archive, tmp_path / name)
        assert trees["gnu"] == trees["bsdtar"] == trees["tarfile"], name
    runtime = read_index(demo_payloads / "python.tar.gz.index")[1]
    assert len(runtime) > 1, "the runtime fits one segment: the cuts go untested"


def test_pack_refuses_what_it_cannot_pack_and_leaves_nothing(tmp_path):
    r = subprocess.run([ROOT / "scripts" / "pack", tmp_path / "missing", tmp_path / "o.tar.gz"],
                       capture_output=True, text=True)
    assert r.returncode != 0 and "missing is not a folder" in r.stderr
    (tmp_path / "src").mkdir()
    r = subprocess.run([ROOT / "scripts" / "pack", tmp_path / "src", tmp_path / "o.tar.gz",
                        "--segment-bytes", "0"], capture_output=True, text=True)
    assert r.returncode != 0
    assert os.listdir(tmp_path) == ["src"]


@pytest.fixture(scope="module")
def demo_payloads(tmp_path_factory):
    out = tmp_path_factory.mktemp("payloads")
    subprocess.run([ROOT / "scripts" / "make-payloads", out], check=True)
    return out


def test_publish_adds_the_index_of_an_indexed_archive(demo_payloads, tmp_path):
    plain = tmp_path / "plain.tar.gz"
    subprocess.run(["tar", "-C", ROOT / "samples", "-czf", plain, "libs"], check=True)
    base = "https://dl.example/k"
    manifest = tmp_path / "manifest.json"
    subprocess.run([ROOT / "scripts" / "publish", "--version", "1.0", "--released-at", "today",
                    "--app", demo_payloads / "app.tar.gz", base + "/app.tar.gz",
                    "--platform", "linux-amd64",
                    "--python", demo_payloads / "python.tar.gz", base + "/python.tar.gz",
                    "--libs", plain, base + "/plain.tar.gz", "-o", manifest], check=True)
    doc = json.loads(manifest.read_text())
    entry = doc["platforms"]["linux-amd64"]
    for holder, name in ((doc, "app"), (entry, "python")):
        index = (demo_payloads / (name + ".tar.gz.index")).read_bytes()
        assert holder[name + "_index_url"] == "%s/%s.tar.gz.index" % (base, name)
        assert holder[name + "_index_sha256"] == hashlib.sha256(index).hexdigest()
        assert holder[name + "_index_size"] == len(index)
    assert not [k for k in entry if k.startswith("libs_index")]
    assert not [k for k in doc if k.startswith(("python_index", "libs_index"))]


# The servers that indexed archives are fetched from in tests and benchmarks:
# one range of a file as a distribution server gives it, or the whole file
# from one without range support, counting the body bytes each path sent.
RANGES = [  # Range header, status, Content-Range, body slice
    (None, 200, None, slice(None)),
    ("bytes=10-19", 206, "bytes 10-19/1000", slice(10, 20)),
    ("bytes=990-", 206, "bytes 990-999/1000", slice(990, None)),
    ("bytes=-5", 206, "bytes 995-999/1000", slice(995, None)),
    ("bytes=900-5000", 206, "bytes 900-999/1000", slice(900, None)),
    ("bytes=0-1,5-6", 200, None, slice(None)),
    ("bytes=1000-", 416, "bytes */1000", slice(0)),
]


@pytest.mark.parametrize("server", ["serve.py", "loopback"])
@pytest.mark.parametrize("ignore", [False, True])
def test_servers_answer_single_ranges_and_count_what_they_send(server, ignore, tmp_path):
    data = (hashlib.sha256(b"body").digest() * 32)[:1000]
    (tmp_path / "a.bin").write_bytes(data)
    if server == "serve.py":
        site = serve.Site(tmp_path, ranges=not ignore)
        url, sent = site.url + "/a.bin", site.sent
    else:
        site = loopback.Server()
        url, sent = site.route("/a.bin", loopback.Ranges(data, ignore_ranges=ignore)), site.sent
    expected = 0
    with site:
        for wanted, status, content_range, body in RANGES:
            if ignore:
                status, content_range, body = 200, None, slice(None)
            req = urllib.request.Request(url + "?q=1", headers={"Range": wanted} if wanted else {})
            try:
                with urllib.request.urlopen(req) as r:
                    got = (r.status, r.headers.get("Content-Range"), r.read())
            except urllib.error.HTTPError as e:
                got = (e.code, e.headers.get("Content-Range"), e.read())
            assert got == (status, content_range, data[body]), wanted
            expected += len(data[body])
        assert sent == {"/a.bin": expected}
