"""The uninstall script beside the launch script: it removes the shortcuts
and what the installer made in its folder, keeps what the user put there,
and (Windows) refuses while Velk runs and removes its own folder last."""

import os
import subprocess

import pytest

from test_install import Release, install, install_env, server  # noqa: F401
from test_staging import app_in_use, started_version, versioned, working  # noqa: F401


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


def uninstall(build, d, home, script=None):
    """Runs the uninstall script of `d`, or `script` (a link to it)."""
    if build.windows:
        # From elsewhere, as the Start menu runs it.
        cmd = ["wine", "cmd", "/c", "call", build.path(d / "uninstall.bat")]
        env = build.env()
    else:
        cmd = [str(script or d / "uninstall.sh")]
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


def not_installed(build, d):
    return ("%s is not a Velk installation: it holds no installed.json of the installer. "
            "Nothing was removed.\n" % build.path(d))


def contents(d):
    """Every entry below `d`: a file's bytes, a link's target, None for a folder."""
    out = {}
    for top, dirs, files in os.walk(d):
        for name in dirs + files:
            p = os.path.join(top, name)
            rel = os.path.relpath(p, d)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = None
            else:
                with open(p, "rb") as f:
                    out[rel] = f.read()
    return out


def user_folder(d):
    """A folder of the user's own that holds entries of the installer's names."""
    for name in ("python", "app", ".cache"):
        (d / name).mkdir(parents=True)
        (d / name / "mine.txt").write_text("the user's " + name)
    (d / "notes.txt").write_text("mine")
    return contents(d)


@pytest.mark.parametrize("how", ["link to the script", "relative link to a link",
                                 "link to the folder"])
def test_uninstall_through_a_link_removes_its_own_installation(build, tmp_path, working, how):
    if build.windows:
        pytest.skip("Wine creates no links (CreateSymbolicLinkW makes nothing)")
    other = tmp_path / "other"
    before = user_folder(other)
    if how == "link to the script":
        script = other / "uninstall.sh"
        script.symlink_to(working / "uninstall.sh")
    elif how == "relative link to a link":
        (tmp_path / "hop").symlink_to("Velk/uninstall.sh")
        script = other / "remove velk"
        script.symlink_to("../hop")
    else:
        (other / "velk").symlink_to(working)
        script = other / "velk" / "uninstall.sh"
    code, out, err = uninstall(build, working, tmp_path, script)
    assert (code, err) == (0, "")
    assert out == "Velk was removed.\n"
    assert not working.exists()
    links = {"uninstall.sh", "remove velk", "velk"}
    assert {k: v for k, v in contents(other).items() if k not in links} == before


@pytest.mark.parametrize("receipt", ["missing", "a folder", "the user's own", "a link"])
def test_uninstall_without_the_receipt_removes_nothing(build, tmp_path, working, receipt):
    d = working
    path = d / "installed.json"
    real = path.read_bytes()
    path.unlink()
    if receipt == "a folder":
        path.mkdir()
    elif receipt == "the user's own":
        path.write_text('{"installed_at": "yesterday", "manifest url": "x"}\n')
    elif receipt == "a link":
        if build.windows:
            pytest.skip("Wine creates no links (CreateSymbolicLinkW makes nothing)")
        # A real receipt elsewhere does not make this folder an installation.
        (tmp_path / "receipt.json").write_bytes(real)
        path.symlink_to(tmp_path / "receipt.json")
    before = contents(d)
    code, out, err = uninstall(build, d, tmp_path)
    assert code == 1
    assert err.replace("\r\n", "\n").endswith(not_installed(build, d))
    assert out == ""
    assert contents(d) == before


@pytest.mark.parametrize("name", ["Velk & Co", "Velk ^ Co", "Velk ! Co", "Velk's (Co)",
                                  "Velk 100% Co"])
def test_uninstall_in_a_folder_of_odd_name_leaves_its_sibling(build, server, tmp_path, name):
    if build.windows and "%" in name:
        pytest.skip("Wine's cmd.exe expands a % inside the value of %~dp0 a second time "
                    "(Windows does not)")
    # "Velk" is where a path cut at the first blank or special character lands.
    sibling = tmp_path / "Velk"
    before = user_folder(sibling)
    d = tmp_path / name
    Release(server, build, versioned(build, "v1"))
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, out + err
    code, out, err = uninstall(build, d, tmp_path)
    assert (code, out) == (0, "Velk was removed.\n"), err
    assert not d.exists()
    assert contents(sibling) == before
