"""Updates move only what changed, and a rerun repairs: a payload installed
from the archive the manifest names and intact on disk is kept as it is."""

import os
import shutil

import pytest

from test_install import BULLET, LABELS, Release, install, server, tgz  # noqa: F401
from test_staging import (clean_tree, start, started_version, tree, versioned,  # noqa: F401
                          working)


def requested(server):
    return sorted(r.path for r in server.requests if r.path.endswith(".tar.gz"))


def runtime_file(build, d):
    return d / "python" / ("Lib" if build.windows else "lib") / "os.py"


def with_new_app(build, v):
    """v1's runtime and libraries with the app of version `v`."""
    return versioned(build, "v1")[:2] + versioned(build, v)[2:]


def test_an_app_only_update_moves_only_the_app(build, server, tmp_path, working):
    d = working
    before = os.stat(runtime_file(build, d)).st_ino
    server.requests.clear()
    Release(server, build, with_new_app(build, "v2"))
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, err
    assert requested(server) == ["/p2.tar.gz"], out
    assert [l for l in out.splitlines() if l.startswith(BULLET)] == [
        BULLET + " Fetching manifest...", BULLET + " Keeping Python runtime (unchanged)",
        BULLET + " Keeping Native libraries (unchanged)", BULLET + " Downloading Velk app",
        BULLET + " Extracting Velk app", BULLET + " Creating launcher"]
    assert os.stat(runtime_file(build, d)).st_ino == before
    assert (d / "app" / "kelspire" / "version.txt").read_text() == "v2"
    assert tree(d) == clean_tree(build, server, tmp_path)


def damage(build, d, how):
    f = runtime_file(build, d)
    if how == "deleted":
        f.unlink()
    elif how == "resized":
        os.chmod(f, 0o644)
        f.write_bytes(f.read_bytes() + b"# more\n")
    elif how == "re-timed":
        st = os.stat(f)
        os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns + 3_000_000_000))
    elif how == "folder deleted":
        os.chmod(f, 0o644)
        shutil.rmtree(f.parent)
    elif how == "a folder in its place":
        os.chmod(f, 0o644)
        f.unlink()
        f.mkdir()
        (f / "stray.txt").write_text("in the way")
    elif how == "byte-code cache":
        cache = d / "app" / "kelspire" / "__pycache__"
        cache.mkdir()
        (cache / "client.cpython-311.pyc").write_bytes(b"\x00" * 16)
        (d / "app" / "settings.ini").write_text("written by the application")


def interpreter(build, d):
    return d / "python" / ("python.exe" if build.windows else "bin/python3")


@pytest.mark.parametrize("how,reinstalled", [
    ("deleted", True), ("resized", True), ("re-timed", True), ("folder deleted", True),
    ("a folder in its place", True), ("byte-code cache", False)])
def test_a_rerun_repairs_a_damaged_payload_and_nothing_else(build, server, tmp_path, working,
                                                            how, reinstalled):
    """The damaged entries alone are written again: the intact ones, of the
    damaged payload too, stay where they are."""
    d = working
    damage(build, d, how)
    app_file = d / "app" / "kelspire" / "client.py"
    intact = [app_file, interpreter(build, d)]
    inodes = [os.stat(f).st_ino for f in intact]
    server.requests.clear()
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, err
    assert requested(server) == (["/p0.tar.gz"] if reinstalled else [])
    line = "  Python runtime: 1 entry missing or changed, reinstalling"
    assert (line in out.splitlines()) == reinstalled, out
    assert [os.stat(f).st_ino for f in intact] == inodes
    assert started_version(build, d, tmp_path) == "v1"
    if reinstalled:
        assert tree(d) == clean_tree(build, server, tmp_path)


def test_a_rerun_mends_two_folders_whose_names_share_a_prefix(build, server, tmp_path):
    """As in every site-packages: "pip-1.0.dist-info" sorts between "pip"
    and "pip/...", and both folders come back in one run."""
    lib = "Lib/" if build.windows else "lib/"
    runtime = tgz({lib: b"", lib + "os.py": b"# v1\n",
                   lib + "pip/": b"", lib + "pip/__init__.py": b"# pip\n",
                   lib + "pip-1.0.dist-info/": b"", lib + "pip-1.0.dist-info/METADATA": b"pip\n"})
    Release(server, build, [runtime] + versioned(build, "v1")[1:])
    d = tmp_path / "Velk"
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, out + err
    shutil.rmtree(d / "python" / lib / "pip")
    shutil.rmtree(d / "python" / lib / "pip-1.0.dist-info")
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, out + err
    assert "  Python runtime: 4 entries missing or changed, reinstalling" in out.splitlines(), out
    assert (d / "python" / lib / "pip" / "__init__.py").read_bytes() == b"# pip\n"
    assert (d / "python" / lib / "pip-1.0.dist-info" / "METADATA").read_bytes() == b"pip\n"
    assert tree(d) == clean_tree(build, server, tmp_path)


def test_an_installation_without_listings_is_installed_whole_once(build, server, tmp_path,
                                                                  working):
    d = working
    for listing in d.glob("installed-*.list"):
        listing.unlink()
    server.requests.clear()
    assert install(build, server.url("/manifest.json"), d, tmp_path)[0] == 0
    assert requested(server) == ["/p0.tar.gz", "/p1.tar.gz", "/p2.tar.gz"]
    assert len(list(d.glob("installed-*.list"))) == 3
    server.requests.clear()
    assert install(build, server.url("/manifest.json"), d, tmp_path)[0] == 0
    assert requested(server) == []


SWITCH_POINTS = ["switch:journal", "switch:SCRIPT-in", "switch:app-aside", "switch:app-in",
                 "switch:installed-app.list-in", "switch:installed.json-in",
                 "switch:committed"]


@pytest.mark.parametrize("point", SWITCH_POINTS)
def test_a_partial_update_killed_in_its_switch_is_repaired(build, server, tmp_path, working,
                                                           point):
    d = working
    point = point.replace("SCRIPT", "launch.bat" if build.windows else "launch.sh")
    Release(server, build, with_new_app(build, "v2"))
    url = server.url("/manifest.json")
    proc = start(build, url, d, tmp_path, env={"VELK_TEST_STOP_AT": point})
    proc.communicate(timeout=120)
    assert proc.returncode != 0
    assert started_version(build, d, tmp_path) == "refused"
    code, _, err = install(build, url, d, tmp_path)
    assert code == 0, err
    assert started_version(build, d, tmp_path) == "runtime v1, app v2"
    assert tree(d) == clean_tree(build, server, tmp_path)


def spoil(build, d, how):
    """Makes one payload's record or folder unfit to guide a repair; gives
    the payload's label and the start of the line that says why."""
    if how == "a listed entry the archive lacks":
        # Sorted last, so that the listing is otherwise well formed.
        with open(d / "installed-python.list", "a", newline="\n") as f:
            f.write("f\t3\t1.000000000\tzz-not-in-the-archive.py\t\n")
        return LABELS[0], "installed-python.list cannot be used (the archive does not hold " \
                          "zz-not-in-the-archive.py any more)"
    if how == "garbage in the listing":
        with open(d / "installed-app.list", "ab") as f:
            f.write(b"\x00garbage \xff\n")
        return LABELS[2], "installed-app.list cannot be used ("
    if how == "an unreadable listing":
        if build.windows or os.geteuid() == 0:
            pytest.skip("only a user who may not read the listing is refused it")
        os.chmod(d / "installed-python.list", 0)
        return LABELS[0], "installed-python.list cannot be used (open "
    if how == "the folder is gone":
        shutil.rmtree(d / "libs")
        return LABELS[1], "libs is missing"
    if how == "a file in the folder's place":
        shutil.rmtree(d / "libs")
        (d / "libs").write_text("in the way")
        # What stands at an installer's name in the wrong form goes first.
        return LABELS[1], "libs is missing"
    raise ValueError(how)


@pytest.mark.parametrize("how", ["a listed entry the archive lacks", "garbage in the listing",
                                 "an unreadable listing", "the folder is gone",
                                 "a file in the folder's place"])
def test_a_payload_its_record_cannot_mend_is_installed_whole_saying_why(build, server, tmp_path,
                                                                        working, how):
    """Never a folder that only -force can mend: the payload goes in whole
    through the switch, and the next run finds nothing to do."""
    d = working
    label, why = spoil(build, d, how)
    url = server.url("/manifest.json")
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, out + err
    said = [l for l in out.splitlines() if l.endswith(", installing it whole")]
    assert len(said) == 1 and said[0].startswith("  %s: %s" % (label, why)), out
    assert started_version(build, d, tmp_path) == "v1"
    assert tree(d) == clean_tree(build, server, tmp_path)
    server.requests.clear()
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, out + err
    assert requested(server) == [], out
