"""Verified download end to end: download_probe runs download::File against
the loopback server, in both builds (the Windows one under Wine)."""

import hashlib
import re
import socket

import pytest

import loopback

LABEL = "Python runtime"
FULL, EMPTY = "\u2588", "\u00b7"
# One progress line after its carriage return, with or without a size.
SIZED = re.compile(
    r"  (?P<label>[^:]+): \[(?P<bar>[\u2588\u00b7]{24})\] (?P<pct>[ \d]{2}\d\.\d)% "
    r"\((?P<read>[\d.]+ [KMG]?B) / (?P<total>[\d.]+ [KMG]?B), [\d.]+ [KMG]?B/s\) {9}")
COUNT = re.compile(r"  (?P<label>[^:]+): (?P<read>[\d.]+ [KMG]?B) downloaded")


def fmt_bytes(n):
    if n < 1024:
        return f"{n} B"
    if n < 1 << 20:
        return f"{n / 1024:.1f} KB"
    if n < 1 << 30:
        return f"{n / (1 << 20):.1f} MB"
    return f"{n / (1 << 30):.2f} GB"


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def srv():
    with loopback.Server() as s:
        yield s


class Probe:
    def __init__(self, build, folder):
        self.build = build
        self.folder = folder

    def run(self, url, dest, digest="", label=LABEL, stall_ms=None, cwd=None):
        dest = dest if isinstance(dest, str) else self.build.path(dest)
        args = [url, dest, digest, label]
        if stall_ms is not None:
            args.append(str(stall_ms))
        p = self.build.run("download_probe", args, cwd=cwd or self.folder)
        out = p.stdout.decode("utf-8").rstrip("\r\n")
        return p.returncode, out, p.stderr.decode("utf-8")


@pytest.fixture
def probe(build, tmp_path):
    return Probe(build, tmp_path)


def progress(stderr, sized, finished):
    """The progress lines in `stderr`, checked for their form: each begins
    with a carriage return, only a finished transfer's last one ends with
    a line feed, and nothing else is written."""
    if not stderr:
        return []
    assert stderr.startswith("\r"), repr(stderr)
    body = stderr[1:]
    if finished:
        assert body.endswith("\n"), repr(stderr)
        body = body[:-1]
    assert "\n" not in body, repr(stderr)
    lines = body.split("\r")
    form = SIZED if sized else COUNT
    for line in lines:
        assert form.fullmatch(line), repr(line)
    return lines


# ---------------------------------------------------------------- success


@pytest.mark.parametrize("framing", ["length", "close", "chunked"])
def test_body_lands_at_destination_with_final_progress_line(probe, srv, tmp_path, framing):
    data = loopback.pattern_bytes(300 * 1024 + 7)
    handler = {"length": loopback.Body(data),
               "close": loopback.Body(data, length=False),
               "chunked": loopback.Body(data, length=False, chunked=True)}[framing]
    dest = tmp_path / "cache" / "deeper" / "python.tar.gz"
    rc, out, err = probe.run(srv.route("/p.tar.gz", handler), dest, sha(data))
    assert (rc, out) == (0, "OK")
    assert dest.read_bytes() == data
    assert sorted(p.name for p in dest.parent.iterdir()) == ["python.tar.gz"]
    lines = progress(err, sized=framing == "length", finished=True)
    if framing == "length":
        m = SIZED.fullmatch(lines[-1])
        assert m["bar"] == FULL * 24 and m["pct"] == "100.0"
        assert m["read"] == m["total"] == fmt_bytes(len(data)) == "300.0 KB"
    else:
        assert lines[-1] == f"  {LABEL}: 300.0 KB downloaded"
    assert srv.requests[0].method == "GET"


def test_slow_transfer_rewrites_the_line_at_most_every_200ms(probe, srv, tmp_path):
    data = loopback.pattern_bytes(40 * 1024)
    url = srv.route("/slow", loopback.Trickle(data, piece=4096, delay=0.15))
    rc, out, err = probe.run(url, tmp_path / "slow.bin", sha(data))
    assert (rc, out) == (0, "OK")
    lines = progress(err, sized=True, finished=True)
    # Ten pieces over about 1.5 s: some lines in between, never one per
    # read, and the share shown only grows.
    assert 2 <= len(lines) <= 9, lines
    shares = [float(SIZED.fullmatch(x)["pct"]) for x in lines]
    assert shares == sorted(shares) and shares[-1] == 100.0
    bars = [SIZED.fullmatch(x)["bar"] for x in lines]
    assert all(b == FULL * b.count(FULL) + EMPTY * b.count(EMPTY) for b in bars)


@pytest.mark.parametrize("length", [True, False])
def test_empty_body_gives_an_empty_file(probe, srv, tmp_path, length):
    url = srv.route("/empty", loopback.Body(b"", length=length))
    for digest in ("", sha(b"")):
        dest = tmp_path / f"empty{len(digest)}"
        rc, out, err = probe.run(url, dest, digest)
        assert (rc, out) == (0, "OK")
        assert dest.read_bytes() == b""
        assert err == f"\r  {LABEL}: 0 B downloaded\n"


def test_digest_is_compared_without_regard_to_case(probe, srv, tmp_path):
    data = b"velk payload\n" * 100
    url = srv.route("/case", loopback.Body(data))
    digest = sha(data)
    mixed = "".join(c.upper() if i % 2 else c for i, c in enumerate(digest))
    for i, given in enumerate((digest.upper(), mixed)):
        dest = tmp_path / f"case{i}"
        assert probe.run(url, dest, given)[:2] == (0, "OK")
        assert dest.read_bytes() == data


def test_stale_part_file_is_overwritten(probe, srv, tmp_path):
    data = b"fresh"
    dest = tmp_path / "libs.tar.gz"
    (tmp_path / "libs.tar.gz.part").write_bytes(b"stale" * 100000)
    rc, out, _ = probe.run(srv.route("/libs", loopback.Body(data)), dest, sha(data))
    assert (rc, out) == (0, "OK")
    assert dest.read_bytes() == data
    assert not (tmp_path / "libs.tar.gz.part").exists()


def test_existing_destination_is_replaced_on_success(probe, srv, tmp_path):
    dest = tmp_path / "app.tar.gz"
    dest.write_bytes(b"old release" * 1000)
    data = b"new release"
    assert probe.run(srv.route("/app", loopback.Body(data)), dest, sha(data))[:2] == (0, "OK")
    assert dest.read_bytes() == data


def test_destination_without_separator_lands_in_the_working_directory(probe, srv, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    data = b"here"
    rc, out, _ = probe.run(srv.route("/h", loopback.Body(data)), "here.bin", sha(data), cwd=work)
    assert (rc, out) == (0, "OK")
    assert sorted(p.name for p in work.iterdir()) == ["here.bin"]
    assert (work / "here.bin").read_bytes() == data


# ---------------------------------------------------------------- failures


OLD = b"previous archive"


@pytest.fixture
def old_dest(tmp_path):
    """A destination in a folder that does not exist yet; the failures
    below create the folder but must leave an existing file alone."""
    folder = tmp_path / "cache"
    return folder / "python.tar.gz"


def assert_untouched(dest, existed):
    names = sorted(p.name for p in dest.parent.iterdir())
    assert names == ([dest.name] if existed else []), names
    if existed:
        assert dest.read_bytes() == OLD


@pytest.mark.parametrize("existed", [False, True])
@pytest.mark.parametrize("code", [404, 204, 206])
def test_status_other_than_200_fails_before_any_file(probe, srv, old_dest, code, existed):
    if existed:
        old_dest.parent.mkdir()
        old_dest.write_bytes(OLD)
    body = b"" if code == 204 else b"partial or missing"
    url = srv.route("/s", loopback.Status(code, body=body))
    rc, out, err = probe.run(url, old_dest, sha(body))
    assert (rc, out) == (1, f"GET {url} returned {code}")
    assert err == ""
    assert_untouched(old_dest, existed)  # the folder was made all the same


def test_request_failure_names_the_url(probe, old_dest):
    with socket.socket() as s:  # a port that nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}/x"
    rc, out, err = probe.run(url, old_dest)
    assert rc == 1 and out.startswith(f"GET {url}: ") and len(out) > len(url) + 6, out
    assert err == ""
    assert_untouched(old_dest, False)


def drop_after_progress(size):
    """Half the body, a pause long enough for a progress line, a little
    more, then a reset."""
    data = loopback.pattern_bytes(size)

    def handle(req):
        req.send_head(200, [], length=size)
        req.write(data[:size // 2])
        req.sleep(0.3)
        req.write(data[size // 2:size // 2 + 1000])
        req.sleep(0.3)
        req.abort()

    return handle


TRANSFER_FAULTS = {
    "dropped": (lambda: drop_after_progress(200000), None),
    "short": (lambda: loopback.Short(100000, b"x" * 60000), None),
    "stalled": (lambda: loopback.Stall(length=100000, prefix=b"y" * 5000), 700),
}


@pytest.mark.parametrize("existed", [False, True])
@pytest.mark.parametrize("fault", sorted(TRANSFER_FAULTS))
def test_transfer_failure_removes_the_part_file(probe, srv, old_dest, fault, existed):
    if existed:
        old_dest.parent.mkdir()
        old_dest.write_bytes(OLD)
    make, stall_ms = TRANSFER_FAULTS[fault]
    url = srv.route("/t", make())
    rc, out, err = probe.run(url, old_dest, "", stall_ms=stall_ms)
    assert rc == 1 and out.startswith(f"download {url}: "), out
    if fault == "stalled":
        assert "stall" in out.lower(), out
    # The line stays open: the caller's message continues it.
    lines = progress(err, sized=True, finished=False)
    if fault == "dropped":
        assert lines and not lines[-1].startswith(f"  {LABEL}: [{FULL * 24}]"), err
    assert_untouched(old_dest, existed)


@pytest.mark.parametrize("existed", [False, True])
@pytest.mark.parametrize("kind", ["wrong", "short", "padded"])
def test_digest_mismatch_removes_the_part_file(probe, srv, old_dest, kind, existed):
    if existed:
        old_dest.parent.mkdir()
        old_dest.write_bytes(OLD)
    data = b"tampered archive"
    good = sha(data)
    given = {"wrong": sha(b"original archive"), "short": good[:-1],
             "padded": f" {good} "}[kind]
    rc, out, err = probe.run(srv.route("/m", loopback.Body(data)), old_dest, given,
                             label="Native libraries")
    assert rc == 1
    assert out == f"sha256 mismatch for Native libraries: got {good}, expected {given}"
    # The transfer itself went well, so its line was finished.
    progress(err, sized=True, finished=True)
    assert_untouched(old_dest, existed)


def test_directory_that_cannot_be_made_fails_before_the_request(probe, srv, tmp_path):
    (tmp_path / "blocker").write_bytes(b"a file, not a folder")
    url = srv.route("/never", loopback.Body(b"x"))
    rc, out, err = probe.run(url, tmp_path / "blocker" / "sub" / "f.bin")
    assert rc == 1 and "blocker" in out and not out.startswith("GET"), out
    assert srv.requests == [] and err == ""


def test_failed_rename_keeps_the_verified_part_file(probe, srv, tmp_path):
    dest = tmp_path / "taken"
    dest.mkdir()
    (dest / "inside").write_bytes(b"keeps the folder non-empty")
    data = b"verified"
    rc, out, _ = probe.run(srv.route("/r", loopback.Body(data)), dest, sha(data))
    assert rc == 1 and "taken" in out and not out.startswith(("GET", "download", "sha256")), out
    assert (tmp_path / "taken.part").read_bytes() == data
    assert (dest / "inside").exists()
