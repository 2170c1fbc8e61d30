"""Install folders that Windows would not take as they stand, or from which
the launcher could not be started, are judged before anything is created;
the \\\\?\\ form installs a launcher that runs. The Linux build takes every
one of these names."""

import subprocess

import pytest

from test_install import Release, install, payloads, server  # noqa: F401
from test_launcher import parse_python_output


def run_script(build, script, cwd):
    """Runs launch.bat by its full path, as a shortcut does."""
    return subprocess.run(["wine", "cmd", "/c", "call", script], env=build.env(), cwd=cwd,
                          timeout=120, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def test_long_path_prefix_is_dropped_for_the_launcher(build, server, tmp_path):
    if not build.windows:
        pytest.skip("the \\\\?\\ form belongs to Windows")
    rel = Release(server, build, payloads(build))
    d = tmp_path / "qm"
    plain = build.path(d)
    r = build.run("velk-installer", ["-url", rel.url, "-dir", "\\\\?\\" + plain],
                  env={"PATH": "/usr/bin:/bin"}, timeout=300)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 0, err
    assert f"  Launcher installed: {plain}\\launch.bat\n" in out
    assert out.endswith("\n\nInstalled.\n")

    r = run_script(build, plain + "\\launch.bat", tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    args, env = parse_python_output(r.stdout)
    assert args == ["-m", "kelspire.client"]
    assert env["INSTALL_DIR"] == plain
    assert env["cwd"] == plain + "\\app"


WHY_DROPPED = "is a name ending in a dot or a blank, which Windows drops"
WHY_DEVICE = "is a name Windows reserves for a device"


@pytest.mark.parametrize("rel,why", [
    ("fresh ", '"fresh " ' + WHY_DROPPED),
    ("fresh.", '"fresh." ' + WHY_DROPPED),
    ("Velk/CON/x", '"CON" ' + WHY_DEVICE),
    ("Velk/aux.txt/x", '"aux.txt" ' + WHY_DEVICE),
    ("Velk/a:b", '"a:b" is a name with a colon, which Windows reads as a drive or a stream'),
    ("x/%PATH%/Velk", '"%PATH%" would be read as an environment variable when Velk is started'),
])
def test_folder_windows_would_not_take_is_refused_before_anything_is_made(
        build, server, tmp_path, rel, why):
    release = Release(server, build, payloads(build))
    base = tmp_path / "base"
    base.mkdir()
    d = base / rel
    code, out, err = install(build, release.url, d, tmp_path)
    if not build.windows:
        # The Linux build's file systems take these names as they are.
        assert code == 0, err
        assert (d / "app").is_dir()
        return
    assert code == 1
    assert err.splitlines()[-1] == (
        f"ERROR: install dir {build.path(d)} cannot be used: {why}")
    assert list(base.iterdir()) == [], "nothing is created"
    assert not [q for q in server.requests if q.path.endswith("manifest.json")]
