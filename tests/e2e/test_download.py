"""Verified download end to end: download_probe runs download::File against
the loopback server, in both builds (the Windows one under Wine)."""

import hashlib
import re
import socket
import subprocess
import time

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

    def run(self, url, dest, digest="", label=LABEL, stall_ms=None, cwd=None, env=None):
        dest = dest if isinstance(dest, str) else self.build.path(dest)
        args = [url, dest, digest, label]
        if stall_ms is not None:
            args.append(str(stall_ms))
        p = self.build.run("download_probe", args, cwd=cwd or self.folder, env=env)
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
    # Refused is transient: three more attempts, each announced.
    lines = retry_lines(err)
    assert len(lines) == 3 and all(f"): GET {url}: " in x for x in lines), err
    assert err == "".join(x + "\n" for x in lines)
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
    # A byte every 50 ms never falls silent for the stall bound, but brings
    # far less than 1 KiB in it.
    "trickled": (lambda: loopback.Trickle(b"z" * 100000, piece=1, delay=0.05), 700),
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
    if fault in ("stalled", "trickled"):
        assert "transfer stalled: less than 1 KiB received in 0.7s" in out, out
    # Each attempt breaks the same way; every broken progress line is ended,
    # by the retry notice below it or, for the last one, before the
    # caller's message, which so starts a line of its own.
    assert len(retry_lines(err)) == 3, err
    last = err.rsplit("  retrying ", 1)[-1].split("\n", 1)[1] if err else ""
    lines = progress(last, sized=True, finished=bool(last))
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


# ------------------------------------------------------- retries and resume


def retry_lines(stderr):
    """The retry lines, each on a line of its own."""
    return [line for line in stderr.split("\n") if line.startswith("  retrying ")]


def retry_line(seconds, attempt, cause):
    return f"  retrying {LABEL} in {seconds}s (attempt {attempt} of 4): {cause}"


def header(request, name):
    return dict((k.lower(), v) for k, v in request.headers).get(name.lower())


@pytest.mark.parametrize("code,headers,seconds", [
    (408, [], 1), (429, [("Retry-After", "3")], 3), (500, [], 1), (502, [], 1),
    (503, [("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")], 0), (504, [], 1),
], ids=["408", "429-retry-after", "500", "502", "503-date-past", "504"])
def test_transient_status_is_retried(probe, srv, tmp_path, code, headers, seconds):
    data = loopback.pattern_bytes(50000)
    url = srv.route("/p", loopback.Sequence(loopback.Status(code, b"busy", headers=headers),
                                            loopback.Body(data)))
    rc, out, err = probe.run(url, tmp_path / "p.bin", sha(data))
    assert (rc, out) == (0, "OK"), err
    assert (tmp_path / "p.bin").read_bytes() == data
    assert retry_lines(err) == [retry_line(seconds, 2, f"GET {url} returned {code}")], err
    assert len(srv.requests) == 2


def test_retries_end_after_four_attempts_with_the_last_cause(probe, srv, tmp_path):
    url = srv.route("/p", loopback.Status(503, b"down"))
    rc, out, err = probe.run(url, tmp_path / "p.bin")
    assert (rc, out) == (1, f"GET {url} returned 503")
    cause = f"GET {url} returned 503"
    assert retry_lines(err) == [retry_line(1, 2, cause), retry_line(2, 3, cause),
                                retry_line(4, 4, cause)], err
    assert len(srv.requests) == 4
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("code", [403, 404, 410])
def test_other_status_fails_at_once(probe, srv, tmp_path, code):
    url = srv.route("/p", loopback.Status(code, b"no"))
    rc, out, err = probe.run(url, tmp_path / "p.bin")
    assert (rc, out, err) == (1, f"GET {url} returned {code}", "")
    assert len(srv.requests) == 1


@pytest.mark.parametrize("first", ["silent", "trickle"])
def test_stall_then_serve(probe, srv, tmp_path, first):
    data = loopback.pattern_bytes(20000)
    stalled = loopback.Stall(headers=False) if first == "silent" else \
        loopback.Trickle(data, piece=1, delay=0.05)
    url = srv.route("/p", loopback.Sequence(stalled, loopback.Body(data)))
    rc, out, err = probe.run(url, tmp_path / "p.bin", sha(data), stall_ms=500)
    assert (rc, out) == (0, "OK"), err
    [line] = retry_lines(err)
    where = f"GET {url}" if first == "silent" else f"download {url}"
    assert line == f"  retrying {LABEL} in 1s (attempt 2 of 4): {where}: " \
        "transfer stalled: less than 1 KiB received in 0.5s", line


@pytest.mark.parametrize("validator", ["etag", "last-modified"])
def test_broken_transfer_resumes_with_range_and_if_range(probe, srv, tmp_path, validator):
    data = loopback.pattern_bytes(300000)
    v = {"etag": dict(etag='"v1"'),
         "last-modified": dict(last_modified="Wed, 21 Oct 2015 07:28:00 GMT")}[validator]
    url = srv.route("/p", loopback.Sequence(loopback.Ranged(data, cut_after=120000, **v),
                                            loopback.Ranged(data, **v)))
    rc, out, err = probe.run(url, tmp_path / "p.bin", sha(data))
    assert (rc, out) == (0, "OK"), err
    assert (tmp_path / "p.bin").read_bytes() == data
    first, second = srv.requests
    assert header(first, "Range") is None
    have = int(header(second, "Range").removeprefix("bytes=").removesuffix("-"))
    assert 0 < have <= 120000 and header(second, "If-Range") == list(v.values())[0]
    [line] = retry_lines(err)
    assert line.startswith(f"  retrying {LABEL} in 1s (attempt 2 of 4): download {url}: "), line
    # The resumed line counts from the bytes already there.
    last = err.rstrip("\n").split("\r")[-1]
    assert SIZED.fullmatch(last)["read"] == fmt_bytes(len(data)), last
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.bin"]


def test_changed_validator_starts_over(probe, srv, tmp_path):
    old = loopback.pattern_bytes(200000, seed=1)
    new = loopback.pattern_bytes(150000, seed=2)
    url = srv.route("/p", loopback.Sequence(loopback.Ranged(old, etag='"a"', cut_after=90000),
                                            loopback.Ranged(new, etag='"b"')))
    rc, out, err = probe.run(url, tmp_path / "p.bin", sha(new))
    assert (rc, out) == (0, "OK"), err
    assert (tmp_path / "p.bin").read_bytes() == new
    assert header(srv.requests[1], "If-Range") == '"a"'


def test_without_validator_the_retry_fetches_everything(probe, srv, tmp_path):
    data = loopback.pattern_bytes(200000)
    url = srv.route("/p", loopback.Sequence(loopback.Ranged(data, cut_after=90000),
                                            loopback.Ranged(data)))
    rc, out, err = probe.run(url, tmp_path / "p.bin", sha(data))
    assert (rc, out) == (0, "OK"), err
    assert [header(r, "Range") for r in srv.requests] == [None, None]


def test_resumed_file_with_wrong_digest_is_fetched_once_more_from_zero(probe, srv, tmp_path):
    bad = loopback.pattern_bytes(200000, seed=3)
    good = loopback.pattern_bytes(200000, seed=4)
    # Same validator, other bytes: the stitched file cannot match.
    url = srv.route("/p", loopback.Sequence(loopback.Ranged(bad, etag='"e"', cut_after=100000),
                                            loopback.Ranged(good, etag='"e"')))
    rc, out, err = probe.run(url, tmp_path / "p.bin", sha(good))
    assert (rc, out) == (0, "OK"), err
    assert (tmp_path / "p.bin").read_bytes() == good
    assert [header(r, "Range") is not None for r in srv.requests] == [False, True, False]
    assert f"  retrying {LABEL} from the start: sha256 mismatch for {LABEL}: got " in err


def test_killed_run_leaves_a_part_that_the_next_run_resumes(build, srv, tmp_path):
    data = loopback.pattern_bytes(400000)
    sent = []

    def counting(inner):
        def handle(req):
            orig = req.write

            def write(b):
                sent.append(len(b))
                return orig(b)
            req.write = write
            inner(req)
        return handle

    url = srv.route("/p", loopback.Sequence(
        counting(loopback.Ranged(data, etag='"k"', stall_after=150000)),
        counting(loopback.Ranged(data, etag='"k"'))))
    dest = tmp_path / "p.bin"
    part = tmp_path / "p.bin.part"
    cmd = [str(build.exe("download_probe")), url, build.path(dest), sha(data), LABEL]
    if build.windows:
        cmd = ["wine", *cmd]
    proc = subprocess.Popen(cmd, env=build.env(), cwd=tmp_path, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        # WinHTTP may hold back the bytes that do not fill a whole read.
        while not (part.exists() and part.stat().st_size >= 100000):
            assert time.time() < deadline and proc.poll() is None
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.wait()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.bin.part", "p.bin.part.resume"]
    have = part.stat().st_size
    sent.clear()
    rc, out, err = Probe(build, tmp_path).run(url, dest, sha(data))
    assert (rc, out) == (0, "OK"), err
    assert dest.read_bytes() == data
    assert header(srv.requests[-1], "Range") == f"bytes={have}-"
    assert sum(sent) == len(data) - have
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.bin"]


def test_failed_run_keeps_a_resumable_part_for_its_own_url_only(probe, srv, tmp_path):
    data = loopback.pattern_bytes(400000)
    cutting = srv.route("/a", loopback.Ranged(data, etag='"x"', cut_after=50000))
    rc, out, err = probe.run(cutting, tmp_path / "p.bin", sha(data))
    assert rc == 1 and out.startswith(f"download {cutting}: "), out
    assert len(retry_lines(err)) == 3
    # Transient to the end: what arrived stays for a later run.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.bin.part", "p.bin.part.resume"]
    other = srv.route("/b", loopback.Ranged(data, etag='"x"'))
    rc, out, err = probe.run(other, tmp_path / "p.bin", sha(data))
    assert (rc, out) == (0, "OK"), err
    assert header(srv.requests[-1], "Range") is None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.bin"]


def test_cut_tls_handshake_is_retried(probe, build, tmp_path_factory, tmp_path):
    tls = loopback.make_tls(tmp_path_factory.mktemp("tls"))
    env = loopback.trust_env(build, tls)
    data = loopback.pattern_bytes(30000)
    with loopback.Server(tls=tls, cut_handshakes=1) as s:
        url = loopback.local_url(s.route("/p", loopback.Body(data)))
        rc, out, err = probe.run(url, tmp_path / "p.bin", sha(data), env=env)
        assert (rc, out) == (0, "OK"), err
        [line] = retry_lines(err)
        assert line.startswith(f"  retrying {LABEL} in 1s (attempt 2 of 4): GET {url}: "), line
        assert len(s.requests) == 1


def test_installer_rides_out_a_flaky_network(build, tmp_path):
    from test_install import Release, install, payloads
    archives = payloads(build)
    with loopback.Server() as server:
        rel = Release(server, build, archives)
        # The runtime breaks halfway once, the libraries' CDN is busy once.
        python = archives[0]
        server.route("/p0.tar.gz", loopback.Sequence(
            loopback.Ranged(python, etag='"py"', cut_after=len(python) // 2),
            loopback.Ranged(python, etag='"py"')))
        server.route("/p1.tar.gz", loopback.Sequence(loopback.Status(503),
                                                     loopback.Body(archives[1])))
        code, out, err = install(build, rel.url, tmp_path / "Velk", tmp_path)
        assert code == 0 and out.endswith("Installed.\n"), err
        lines = retry_lines(err)
        assert [x.split(" in ")[0] for x in lines] == ["  retrying Python runtime",
                                                      "  retrying Native libraries"], err
        ranges = [header(r, "Range") for r in server.requests if r.path == "/p0.tar.gz"]
        assert ranges[0] is None and ranges[1].startswith("bytes="), ranges
