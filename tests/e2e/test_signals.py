"""A request to end (Ctrl-C, SIGTERM, SIGHUP) while an update downloads: the
run stops cleanly with status 130, the previous installation stays whole and
starts, the partial download stays for the next run, which resumes it. While
the manifest is fetched, it ends the run at once, whatever the wait."""

import signal
import subprocess
import time

import pytest

import loopback
from test_install import install, install_env, server  # noqa: F401
from test_staging import (Release, start, started_version, tree, versioned,  # noqa: F401
                          wait_for_pause, working)

ETAG = '"v2-runtime"'


def slowed(data):
    """Sends half of `data` at once, then a byte every 50 ms, with a strong
    validator so that a client may resume it: a download that is well under
    way and far from done."""

    def handle(req):
        req.send_head(200, [("ETag", ETAG)], length=len(data))
        req.write(data[:len(data) // 2])
        for i in range(len(data) // 2, len(data) - 1):
            if not req.sleep(0.05) or not req.write(data[i:i + 1]):
                return

    return handle


SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}


@pytest.mark.parametrize("name", sorted(SIGNALS))
def test_signal_while_downloading_stops_cleanly_and_the_next_run_resumes(
        build, server, tmp_path, working, name):
    if build.windows and name != "SIGINT":
        pytest.skip("Wine turns only SIGINT into a console control event (Ctrl-C); "
                    "SIGTERM and SIGHUP end a Windows program at once")
    d = working
    before = tree(d)
    new = versioned(build, "v2")
    Release(server, build, new)
    route = "/p0.tar.gz"
    server.route(route, slowed(new[0]))
    proc = start(build, server.url("/manifest.json"), d, tmp_path)
    part = d / ".cache" / "python.tar.gz.part"
    deadline = time.monotonic() + 60
    while not (part.is_file() and part.stat().st_size >= len(new[0]) // 2):
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.02)
    proc.send_signal(SIGNALS[name])
    out, err = proc.communicate(timeout=60)
    err = err.decode()
    assert proc.returncode == 130, (proc.returncode, err)
    # Alone on its line, whether or not a progress line came before it.
    assert ("\n" + err).endswith("\nERROR: interrupted\n"), err
    assert "Creating launcher" not in out.decode()
    assert not (d / ".staging").exists()
    assert part.is_file() and (d / ".cache" / "python.tar.gz.part.resume").is_file()
    assert tree(d) == before
    assert started_version(build, d, tmp_path) == "v1"

    # The next run asks for the rest of the runtime only, and installs.
    kept = part.stat().st_size
    server.route(route, loopback.Ranged(new[0], etag=ETAG))
    asked = len(server.requests)
    code, _, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, err
    ranges = [dict(r.headers).get("Range") for r in server.requests[asked:] if r.path == route]
    assert ranges == ["bytes=%d-" % kept], ranges
    assert started_version(build, d, tmp_path) == "v2"


# Where the request comes: in the middle of the switch's renames, which
# complete and are then rolled back before the commit; or once the switch
# has committed, when the run completes and reports what stays.
@pytest.mark.parametrize("point,version,code", [
    ("switch:python-aside", "v1", 130),
    ("switch:libs-in", "v1", 130),
    ("switch:installed.json-in", "v1", 130),
    ("switch:committed", "v2", 0),
])
def test_signal_during_the_switch_waits_for_it(build, server, tmp_path, working, point,
                                               version, code):
    d = working
    before = tree(d)
    Release(server, build, versioned(build, "v2"))
    proc = start(build, server.url("/manifest.json"), d, tmp_path,
                 env={"VELK_TEST_PAUSE_AT": point})
    wait_for_pause(proc, point)
    # Wine turns SIGINT into Ctrl-C; it ends a Windows program at once on
    # the other two.
    proc.send_signal(signal.SIGINT if build.windows else signal.SIGTERM)
    time.sleep(0.2)
    assert proc.poll() is None  # not cut short
    out, err = proc.communicate(b"", timeout=60)
    err = err.decode()
    assert proc.returncode == code, err
    assert not (d / ".staging").exists() and not (d / ".replaced").exists()
    assert not (d / ".switch").exists()
    if code == 130:
        assert err.endswith("ERROR: interrupted\n"), err
        assert tree(d) == before
    else:
        assert out.decode().endswith("\nInstalled.\n")
    assert started_version(build, d, tmp_path) == version


# Each wait of the manifest fetch as a user meets it: a body that stops
# coming (within the 30 s limit of an attempt), a pause before the next
# attempt that the server asks to last 20 s, and a signature whose server
# never answers. The retry pauses keep their real length.
FETCH_WAITS = {
    "silent manifest": ("velk-installer", "/manifest.json", loopback.Stall(headers=True)),
    "retry pause": ("velk-installer", "/manifest.json",
                    loopback.Status(503, headers=[("Retry-After", "20")])),
    "silent signature": ("installer_signed", "/manifest.json.sig", loopback.Stall(headers=False)),
}


@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("case", sorted(FETCH_WAITS))
def test_signal_while_the_manifest_is_fetched_ends_the_run_at_once(
        build, server, tmp_path, working, case, name):
    if build.windows and name != "SIGINT":
        pytest.skip("Wine turns only SIGINT into a console control event (Ctrl-C); "
                    "SIGTERM and SIGHUP end a Windows program at once")
    d = working
    before = tree(d)
    program, route, handler = FETCH_WAITS[case]
    server.route(route, handler)
    cmd = [str(build.exe(program)), "-url", server.url("/manifest.json"), "-dir", build.path(d)]
    proc = subprocess.Popen(["wine", *cmd] if build.windows else cmd,
                            env=build.env(install_env(tmp_path, {"VELK_TEST_RETRY_SECOND_MS":
                                                                 "1000"})),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if case == "retry pause":
            line = proc.stderr.readline()
            assert line.startswith(b"  retrying manifest in 20s (attempt 2 of 4)"), line
        else:
            deadline = time.monotonic() + 60
            while not any(r.path == route for r in server.requests):
                assert proc.poll() is None and time.monotonic() < deadline
                time.sleep(0.02)
        # The request has reached the server; let the wait begin.
        time.sleep(0.3)
        proc.send_signal(SIGNALS[name])
        sent = time.monotonic()
        out, err = proc.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
    err = err.decode()
    assert proc.returncode == 130, (proc.returncode, err)
    assert ("\n" + err).endswith("\nERROR: interrupted\n"), err
    assert took < (3 if build.windows else 1.5), took
    assert "retrying" not in err  # no attempt after the request
    assert tree(d) == before
    assert started_version(build, d, tmp_path) == "v1"
