"""The manifest fetch of the installer on a real network's bad days, and
documents made to hurt the decoder: both builds, against the loopback
server."""

import json

import pytest

import loopback
from test_startup import checked_release, key_of, manifest, run


@pytest.fixture
def server():
    with loopback.Server() as srv:
        yield srv


def install(build, tmp_path, url, env=None):
    return run(build, ["-dir", build.path(tmp_path / "inst"), "-url", url], env=env)


def retry_lines(err):
    return [x for x in err.split("\n") if x.startswith("  retrying ")]


@pytest.mark.parametrize("first,cause", [
    (loopback.Status(503), "manifest GET {url} returned 503"),
    (loopback.Status(429, headers=[("Retry-After", "2")]), "manifest GET {url} returned 429"),
    (loopback.Short(1000, b"{"), "read manifest body: "),
    (loopback.Stall(headers=True, length=1000), "read manifest body: "),
], ids=["503", "429", "cut", "stalled"])
def test_transient_failure_is_retried(build, server, tmp_path, first, cause):
    url = server.route("/m.json", loopback.Sequence(first, loopback.Body(manifest(build))))
    code, out, err = install(build, tmp_path, url, env={"VELK_TEST_MANIFEST_LIMIT_MS": "1500"})
    assert checked_release(code, out, err), err
    [line] = retry_lines(err)
    seconds = 2 if "429" in cause else 1
    assert line.startswith(f"  retrying manifest in {seconds}s (attempt 2 of 4): "
                           + cause.format(url=url)), line
    assert len(server.requests) == 2


def test_status_that_is_not_transient_fails_at_once(build, server, tmp_path):
    url = server.route("/m.json", loopback.Status(404))
    code, _, err = install(build, tmp_path, url)
    assert (code, err) == (1, f"ERROR: fetch manifest: manifest GET {url} returned 404\n")
    assert len(server.requests) == 1


def big_number_doc(build):
    return manifest(build)[:-1] + b', "extra": {"n": ' + b"9" * 1000000 + b"}}"


@pytest.mark.parametrize("make,want", [
    (lambda b: loopback.Body(b"[" * 100000 + b"]" * 100000),
     "ERROR: fetch manifest: parse manifest: nesting deeper than 64 levels\n"),
    (lambda b: loopback.Body(b'{"platforms": {"x": ' + b"[" * 30000 + b"]" * 30000 + b"}}"),
     "ERROR: fetch manifest: parse manifest: nesting deeper than 64 levels\n"),
    (lambda b: loopback.Body(big_number_doc(b)), None),
    (lambda b: loopback.Generated(1 << 30, length=False),
     "ERROR: fetch manifest: manifest body exceeds 4 MiB\n"),
    (lambda b: loopback.Generated(5 << 20),
     "ERROR: fetch manifest: manifest body exceeds 4 MiB\n"),
    (lambda b: loopback.Body(b'{"version": "' + b"v" * 1000000),
     "ERROR: fetch manifest: parse manifest: "),
], ids=["deep", "deep-in-platforms", "huge-number", "endless-body", "announced-5mib",
        "long-token"])
def test_documents_that_must_not_hurt(build, server, tmp_path, make, want):
    url = server.route("/m.json", make(build))
    code, out, err = install(build, tmp_path, url)
    if want is None:
        assert checked_release(code, out, err), err
        return
    assert code == 1 and err.startswith(want), err[:500]
    assert len(err) < 400, err[:500]
    assert len(server.requests) == 1


def test_password_in_the_url_is_never_shown(build, server, tmp_path):
    server.route("/m.json", loopback.Status(503))
    port = server.port
    url = f"http://velk:s3cret-pw@127.0.0.1:{port}/m.json"
    code, out, err = install(build, tmp_path, url)
    assert code == 1
    assert f"  Manifest:   http://***@127.0.0.1:{port}/m.json\n" in out
    assert f"manifest GET http://***@127.0.0.1:{port}/m.json returned 503" in err
    assert "s3cret" not in out + err
