"""The uninstall script beside the launch script: it removes the shortcuts
and what the installer made in its folder, keeps what the user put there,
and (Windows) refuses while Velk runs and removes its own folder last."""

import os
import subprocess

import pytest

from test_install import install_env, server  # noqa: F401
from test_staging import app_in_use, started_version, working  # noqa: F401


def shortcuts(build, home):
    """The shortcut files an installation made, or (Wine has no PowerShell
    to make .lnk files) stand-ins where they would be."""
    if build.windows:
        user = build.wine_user_dir()
        programs = user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / \
            "Programs"
        links = [user / "Desktop" / "Velk.lnk", programs / "Velk.lnk",
                 programs / "Uninstall Velk.lnk"]
        for link in links:
            link.parent.mkdir(parents=True, exist_ok=True)
            link.write_bytes(b"a shortcut")
        return links
    return [home / "Desktop" / "Velk.desktop", home / "share" / "applications" / "Velk.desktop"]


def uninstall(build, d, home):
    if build.windows:
        # From elsewhere, as the Start menu runs it.
        cmd = ["wine", "cmd", "/c", "call", build.path(d / "uninstall.bat")]
        env = build.env()
    else:
        cmd = [str(d / "uninstall.sh")]
        env = install_env(home)
    r = subprocess.run(cmd, env=env, cwd=home, timeout=120, stdin=subprocess.DEVNULL,
                       capture_output=True)
    return r.returncode, r.stdout.decode().replace("\r\n", "\n"), r.stderr.decode()


@pytest.mark.parametrize("users_file", [False, True])
def test_uninstall_removes_what_the_installer_made(build, tmp_path, working, users_file):
    d = working
    links = shortcuts(build, tmp_path)
    assert all(link.exists() for link in links)
    beside = links[0].parent / "other.desktop"
    beside.write_text("not ours")
    if users_file:
        (d / "notes.txt").write_text("mine")
    code, out, err = uninstall(build, d, tmp_path)
    assert code == 0, err
    assert not any(link.exists() for link in links)
    assert beside.exists()
    if users_file:
        assert sorted(p.name for p in d.iterdir()) == ["notes.txt"]
        where = "its folder" if build.windows else str(d)
        assert out.startswith("Velk was removed. These files of yours stay in %s:\n" % where), out
        assert out.splitlines()[-1].strip() == "notes.txt"
    else:
        assert out == "Velk was removed.\n"
        assert not d.exists()


def test_uninstall_refuses_while_velk_runs(build, tmp_path, working):
    if not build.windows:
        pytest.skip("a running program keeps its folder from moving on Windows only")
    d = working
    before = sorted(p.name for p in d.iterdir())
    with app_in_use(build, d):
        code, out, err = uninstall(build, d, tmp_path)
    assert code == 1
    assert err.strip() == "Velk is running: close it and run the uninstaller again"
    assert sorted(p.name for p in d.iterdir()) == before
    assert started_version(build, d, tmp_path) == "v1"
