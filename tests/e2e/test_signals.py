"""A request to end (Ctrl-C, SIGTERM, SIGHUP) while an update downloads: the
run stops cleanly with status 130, the previous installation stays whole and
starts, the partial download stays for the next run, which resumes it."""

import signal
import time

import pytest

import loopback
from test_install import install, server  # noqa: F401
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
