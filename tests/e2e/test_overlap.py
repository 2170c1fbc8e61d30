"""Archives unpacked while they stream in, three side by side, for both
builds: whatever fails, and whenever it is found, nothing is switched in
and the previous installation still starts."""

import hashlib
import io
import random
import tarfile
import time

import pytest

import loopback
from test_install import BULLET, Release, install, server, tgz  # noqa: F401
from test_staging import started_version, tree, versioned, working  # noqa: F401


def counted(data, sent, piece=64 << 10, delay=0.0, pause_before_last=0.0):
    """Serves `data` in pieces, adding to sent[0] each piece the client took."""
    def handle(req):
        req.send_head(200, [], length=len(data))
        for i in range(0, len(data), piece):
            if i + piece >= len(data) and pause_before_last and not req.sleep(pause_before_last):
                return
            if delay and not req.sleep(delay):
                return
            if not req.write(data[i:i + piece]):
                return
            sent[0] += len(data[i:i + piece])
    return handle


@pytest.fixture(scope="module")
def broken_midway():
    """Archives of 48 MiB that go wrong after 8 MiB: an entry escaping the
    folder, and a gzip stream whose data turns to garbage."""
    rnd = random.Random(13)
    first, rest = rnd.randbytes(8 << 20), rnd.randbytes(40 << 20)

    def pack(entries):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1,
                          format=tarfile.USTAR_FORMAT) as tar:
            for name, data in entries:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        return buf.getvalue()

    escaping = pack([("bin/a.bin", first), ("../evil.py", b"x"), ("bin/b.bin", rest)])
    whole = pack([("bin/a.bin", first), ("bin/b.bin", rest)])
    garbage = whole[:8 << 20] + b"\xff" * (len(whole) - (8 << 20))
    return {"escaping entry": (escaping, "tar entry escapes dest: ../evil.py"),
            "corrupt gzip": (garbage, "gzip: corrupt data: invalid block")}


@pytest.mark.parametrize("case", ["escaping entry", "corrupt gzip"])
def test_reader_error_on_a_verified_archive_is_the_archives_fault(build, server, tmp_path,
                                                                  working, broken_midway, case):
    """The unpacking fails early, on bytes nobody has verified yet: the
    download goes on to its end, and only once the digest agrees is the
    archive blamed."""
    d = working
    before = tree(d)
    data, why = broken_midway[case]
    new = versioned(build, "v2")
    new[0] = data  # with its right digest: only unpacking can tell
    Release(server, build, new)
    sent = [0]
    server.route("/p0.tar.gz", counted(data, sent))
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 1
    assert err.splitlines()[-1] == "ERROR: extract Python runtime: " + why, err
    assert "retrying" not in err
    assert sent[0] == len(data)
    assert BULLET + " Extracting" not in out
    assert tree(d) == before
    assert not (tmp_path / "evil.py").exists()
    # Verified, it stays in the cache as any verified archive does.
    assert (d / ".cache" / "python.tar.gz").read_bytes() == data
    assert started_version(build, d, tmp_path) == "v1"


def _with_filler(build, seed, size=3 << 20):
    """Version v2, its runtime made a few MiB larger by a file of random
    bytes, so that it is still arriving while its first part is unpacked."""
    new = versioned(build, "v2")
    with tarfile.open(fileobj=io.BytesIO(new[0]), mode="r:gz") as tar:
        files = {m.name: (tar.extractfile(m).read(), m.mode) for m in tar.getmembers()}
    files["filler.bin"] = random.Random(seed).randbytes(size)
    new[0] = tgz(files)
    return new


def _flipped(data, at, n=64):
    return data[:at] + bytes(b ^ 0xFF for b in data[at:at + n]) + data[at + n:]


def _retry_lines(err):
    return [line for line in err.splitlines() if line.startswith("  retrying ")]


@pytest.mark.parametrize("validator", [None, '"v2"'])
def test_transfer_cut_after_the_archive_with_stray_bytes_is_retried(build, server, tmp_path,
                                                                     working, validator):
    """The runtime's first response carries stray bytes behind the gzip
    member and breaks off: the unpacking fails on them, yet the retry gets
    the archive whole and the installation goes through."""
    d = working
    new = _with_filler(build, seed=21)
    rel = Release(server, build, new)
    stray = new[0] + random.Random(22).randbytes(8192)
    if validator is None:
        first = loopback.Drop(len(stray) + 4096, stray)
    else:
        first = loopback.Ranged(stray, etag=validator, cut_after=len(new[0]) + 4096)
    server.route("/p0.tar.gz", loopback.Sequence(first, loopback.Ranged(new[0], etag=validator)))
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    url = server.url("/p0.tar.gz")
    assert [line.split(": ")[0:2] for line in _retry_lines(err)] == [
        ["  retrying Python runtime in 1s (attempt 2 of 4)", "download " + url]], err
    assert (d / "python" / "filler.bin").stat().st_size == 3 << 20
    assert started_version(build, d, tmp_path) == "v2"


def test_corrupted_transfer_is_a_digest_mismatch(build, server, tmp_path, working):
    """Bytes flipped on the way, in one whole response: the unpacking fails
    on them, but the fault is the transfer's, and the mismatch says so."""
    d = working
    before = tree(d)
    new = _with_filler(build, seed=23)
    rel = Release(server, build, new)
    bad = _flipped(new[0], len(new[0]) // 3)
    server.route("/p0.tar.gz", loopback.Sequence(loopback.Body(bad), loopback.Body(new[0])))
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1
    assert err.splitlines()[-1] == (
        "ERROR: download Python runtime: sha256 mismatch for Python runtime: got %s, "
        "expected %s" % (hashlib.sha256(bad).hexdigest(), hashlib.sha256(new[0]).hexdigest())), err
    assert tree(d) == before
    assert started_version(build, d, tmp_path) == "v1"


def test_corrupted_and_resumed_transfer_starts_over_with_its_unpacking(build, server, tmp_path,
                                                                       working):
    """Bytes flipped on the way, then the connection breaks and the rest is
    resumed: the stitched file disagrees with its digest, is fetched once
    more from zero, and the unpacking, which failed on the flipped bytes,
    starts over with it."""
    d = working
    new = _with_filler(build, seed=24)
    rel = Release(server, build, new)
    # Early, so that the flipped bytes are among those that arrive before
    # the break (WinHTTP may lose a good part of what was sent before it).
    bad = _flipped(new[0], 16 << 10)
    server.route("/p0.tar.gz", loopback.Sequence(
        loopback.Ranged(bad, etag='"e"', cut_after=len(bad) // 2),
        loopback.Ranged(new[0], etag='"e"')))
    earlier = len(server.requests)
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    lines = _retry_lines(err)
    assert len(lines) == 2 and lines[1].startswith(
        "  retrying Python runtime from the start: sha256 mismatch for Python runtime: "), err
    ranges = [dict((k.lower(), v) for k, v in r.headers).get("range")
              for r in server.requests[earlier:] if r.path == "/p0.tar.gz"]
    assert [r is not None for r in ranges] == [False, True, False], ranges
    assert (d / "python" / "filler.bin").stat().st_size == 3 << 20
    assert started_version(build, d, tmp_path) == "v2"


def test_digest_mismatch_after_the_archive_was_unpacked(build, server, tmp_path, working):
    d = working
    before = tree(d)
    new = versioned(build, "v2", bulk=2)
    digests = [hashlib.sha256(a).hexdigest() for a in new]
    # The app's archive arrives with a tail that its digest does not
    # cover, after a pause in which it has long been unpacked.
    served = new[2] + b"\0" * 1024
    rel = Release(server, build, new, digests=digests)
    server.route("/p2.tar.gz", counted(served, [0], piece=1024, pause_before_last=1.0))
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1
    got = hashlib.sha256(served).hexdigest()
    assert err.splitlines()[-1] == ("ERROR: download Velk app: sha256 mismatch for Velk app: "
                                    "got %s, expected %s" % (got, digests[2])), err
    assert BULLET + " Extracting" not in out
    assert tree(d) == before
    assert started_version(build, d, tmp_path) == "v1"


@pytest.mark.parametrize("failing", ["libs not found", "app escapes"])
def test_one_failure_stops_the_downloads_beside_it(build, server, tmp_path, working, failing):
    d = working
    before = tree(d)
    new = versioned(build, "v2")
    # Bulky runtime and libraries that take about ten seconds each to
    # arrive: the failure must stop them long before.
    filler = random.Random(7).randbytes(4 << 20)
    for i in (0, 1):
        files = {"filler.bin": filler}
        new[i] = tgz(files) if i else tgz({**files, **dict(_payload_files(build))})
    bad = tgz({"kelspire/": b"", "../evil.py": b"x", "kelspire/client.py": b"x"})
    if failing == "app escapes":
        new[2] = bad  # with its right digest
    rel = Release(server, build, new)
    sent = {i: [0] for i in (0, 1, 2)}
    for i in (0, 1):
        server.route("/p%d.tar.gz" % i, counted(new[i], sent[i], piece=32 << 10, delay=0.08))
    if failing == "libs not found":
        server.route("/p1.tar.gz", loopback.Delayed(0.5, loopback.Status(404)))
        label, why = "download Native libraries", "GET %s returned 404" % server.url("/p1.tar.gz")
        slow = [0]
    else:
        server.route("/p2.tar.gz", loopback.Delayed(0.5, loopback.Body(bad)))
        label, why = "extract Velk app", "tar entry escapes dest: ../evil.py"
        slow = [0, 1]
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1
    assert err.splitlines()[-1] == "ERROR: %s: %s" % (label, why), err
    for i in slow:
        assert sent[i][0] < len(new[i]) // 2, (i, sent[i][0], len(new[i]))
        assert not (d / ".cache" / ["python.tar.gz", "libs.tar.gz"][i]).exists()
    assert tree(d) == before  # nothing of the others' unpacking is left
    assert not (tmp_path / "evil.py").exists()
    assert started_version(build, d, tmp_path) == "v1"


def _payload_files(build):
    """The runtime stand-in of version v2, so that an installation of it
    would start."""
    with tarfile.open(fileobj=io.BytesIO(versioned(build, "v2")[0]), mode="r:gz") as tar:
        for m in tar.getmembers():
            yield m.name, (tar.extractfile(m).read(), m.mode)


def test_killed_download_resumes_and_unpacks_from_the_start(build, server, tmp_path, working):
    """The next run continues the runtime's .part with a range request, and
    the unpacking, which starts afresh, is fed the bytes on disk first."""
    from test_staging import start
    d = working
    new = versioned(build, "v2")
    filler = random.Random(9).randbytes(2 << 20)
    with tarfile.open(fileobj=io.BytesIO(new[0]), mode="r:gz") as tar:
        files = {m.name: (tar.extractfile(m).read(), m.mode) for m in tar.getmembers()}
    files["filler.bin"] = filler
    new[0] = tgz(files)
    rel = Release(server, build, new)
    server.route("/p0.tar.gz", loopback.Ranged(new[0], etag='"r"', stall_after=1 << 20))
    part = d / ".cache" / "python.tar.gz.part"
    proc = start(build, rel.url, d, tmp_path)
    try:
        deadline = time.monotonic() + 120
        while not (part.exists() and part.stat().st_size >= 512 << 10):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.communicate(timeout=120)
    have = part.stat().st_size
    server.route("/p0.tar.gz", loopback.Ranged(new[0], etag='"r"'))
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    ranges = [dict((k.lower(), v) for k, v in r.headers).get("range")
              for r in server.requests if r.path == "/p0.tar.gz"]
    assert ranges[-1] == "bytes=%d-" % have, ranges
    assert (d / "python" / "filler.bin").read_bytes() == filler
    assert started_version(build, d, tmp_path) == "v2"
