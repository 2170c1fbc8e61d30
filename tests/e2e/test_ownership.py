"""What the installer may replace: only what it made. A folder of the user's
that happens to hold a payload folder's name is refused, -force touches only
the installer's own entries, and what a run reports is what stays."""

import json
import shutil

import pytest

from test_install import Release, install, server, tgz  # noqa: F401
from test_staging import started_version, tree, versioned, working  # noqa: F401


def user_folder(d, entries):
    for rel in entries:
        p = d / rel
        p.mkdir(parents=True, exist_ok=True)
        (p / "mine.txt").write_text("the user's own file")


# (what the folder holds, the entry named in the error or None for no
# error, the flags). A run touches the payload folders and the cache, so a
# folder holding one of those that is not an installation is refused;
# -force is refused on any folder that is not an installation.
FOREIGN = [
    (["python", "src"], "python", []),
    (["project", ".cache"], ".cache", []),
    (["app", "libs"], "app", []),
    (["Python", "Documents"], "Python (Windows only)", []),
    (["code", "python"], "refusing to wipe", ["-force"]),
    (["Documents"], "refusing to wipe", ["-force"]),
]


@pytest.mark.parametrize("entries,named,flags", FOREIGN)
def test_a_folder_that_is_not_an_installation_is_left_alone(build, server, tmp_path, entries,
                                                            named, flags):
    windows_only = named.endswith("(Windows only)")
    named = named.removesuffix(" (Windows only)")
    rel = Release(server, build, versioned(build, "v1"))
    d = tmp_path / "code"
    user_folder(d, entries)
    before = tree(d, skip=())
    code, out, err = install(build, rel.url, d, tmp_path, args=flags)
    if windows_only and not build.windows:
        # Linux tells "Python" from "python": the user's folder stays beside
        # the installation.
        assert code == 0, err
        assert (d / "Python" / "mine.txt").read_text() == "the user's own file"
        return
    assert code == 1
    last = err.splitlines()[-1]
    if named == "refusing to wipe":
        assert last.endswith(": it is not a Velk installation"), err
    else:
        sep = "\\" if build.windows else "/"
        assert last == ("ERROR: %s%s%s exists and is not part of a Velk installation: "
                        "choose another folder" % (build.path(d), sep, named)), err
    assert tree(d, skip=()) == before
    assert rel.archive_requests() == []


def test_a_commit_that_fails_keeps_the_previous_installation(build, server, tmp_path, working):
    d = working
    receipt = json.loads((d / "installed.json").read_text())
    Release(server, build, versioned(build, "v2"), version="3.2.0")
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path,
                             env={"VELK_TEST_FAIL_AT": "switch:commit"})
    assert code == 1
    assert "Installed." not in out
    assert err.splitlines()[-1] == "ERROR: injected I/O error at switch:commit", err
    # The next run cannot even fetch its manifest: the folder must already
    # agree with its receipt.
    code, _, err = install(build, "http://127.0.0.1:9/manifest.json", d, tmp_path)
    assert code == 1 and "fetch manifest" in err, err
    assert json.loads((d / "installed.json").read_text())["version"] == receipt["version"]
    assert started_version(build, d, tmp_path) == "v1"
    # And a later run installs the update.
    code, _, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, err
    assert json.loads((d / "installed.json").read_text())["version"] == "3.2.0"
    assert started_version(build, d, tmp_path) == "v2"


def test_listings_record_what_each_payload_put_into_its_folder(build, server, tmp_path):
    # Windows allows no tab in a name.
    odd = "odd name.txt" if build.windows else "odd\tname.txt"
    files = {"kelspire/": b"", "kelspire/client.py": b"print('hi')\n",
             "kelspire/images/app_icon.png": b"\x89PNG", odd: b"odd"}
    rel = Release(server, build, versioned(build, "v1")[:2] + [tgz(files)])
    d = tmp_path / "Velk"
    code, _, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    lines = (d / "installed-app.list").read_text().splitlines()
    assert lines[0] == "velk-listing 1"
    rows = [line.split("\t") for line in lines[1:]]
    # Folders made on the way to a file are not entries of the archive.
    assert [(r[0], r[1], r[3]) for r in rows] == [
        ("d", "0", "kelspire"), ("f", "12", "kelspire/client.py"),
        ("f", "4", "kelspire/images/app_icon.png"),
        ("f", "3", odd.replace("\t", "\\t"))]


# A user's folder holding exactly one of the installer's names (a file or,
# ending in "/", a folder) beside the user's own file: the name proves
# nothing, and a run, forced or not, is refused before anything is written.
ONE_NAME = ["installed.json", ".staging/", ".replaced/", ".switch", ".switch.tmp",
            ".installer.lock", "uninstall.sh", "uninstall.bat", "launch.bat", "app.new/",
            "installed-app.list", ".cache/", "python/",
            # Windows compares names without letter case.
            "Installed.JSON (Windows only)", "Uninstall.BAT (Windows only)",
            ".Staging/ (Windows only)", "APP.NEW/ (Windows only)"]


@pytest.mark.parametrize("flags", [[], ["-force"]], ids=["plain", "force"])
@pytest.mark.parametrize("name", ONE_NAME)
def test_one_installer_name_does_not_make_a_users_folder_an_installation(
        build, server, tmp_path, name, flags):
    if name.endswith(" (Windows only)"):
        if not build.windows:
            pytest.skip("Linux tells names apart by letter case: this one is not the installer's")
        name = name.removesuffix(" (Windows only)")
    rel = Release(server, build, versioned(build, "v1"))
    d = tmp_path / "Documents"
    d.mkdir()
    (d / "taxes.txt").write_text("the user's own")
    if name.endswith("/"):
        name = name.rstrip("/")
        user_folder(d, [name])
    else:
        # Valid JSON, as a user's own settings file might be, but no receipt.
        (d / name).write_text('{"version": "mine"}\n')
    before = tree(d, skip=())
    code, out, err = install(build, rel.url, d, tmp_path, args=flags)
    assert code == 1, out + err
    if flags:
        assert err == "ERROR: remove %s: refusing to wipe %s: it is not a Velk installation\n" % (
            build.path(d), build.path(d))
    else:
        sep = "\\" if build.windows else "/"
        assert err == ("ERROR: %s%s%s exists and is not part of a Velk installation: "
                       "choose another folder\n" % (build.path(d), sep, name))
    assert tree(d, skip=()) == before
    assert server.paths() == []


def test_a_users_launch_script_beside_a_project_folder_is_not_an_installation(
        build, server, tmp_path):
    rel = Release(server, build, versioned(build, "v1"))
    d = tmp_path / "project"
    user_folder(d, ["app"])
    script = "launch.bat" if build.windows else "launch.sh"
    (d / script).write_text("#!/bin/sh\nexec python3 app/main.py\n")
    before = tree(d, skip=())
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1
    assert err.endswith("app exists and is not part of a Velk installation: "
                        "choose another folder\n"), err
    assert tree(d, skip=()) == before


def test_a_journal_naming_a_users_file_leaves_it_alone(build, server, tmp_path, working):
    d = working
    (d / "notes.txt").write_text("the user's notes")
    (d / ".switch").write_bytes(b"switching\nnotes.txt\n")
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, err
    assert (d / "notes.txt").read_text() == "the user's notes"
    assert started_version(build, d, tmp_path) == "v1"


# A link at each of the installer's names, to a tree of the user's outside
# the folder: the link goes as itself, the tree stays as it was, and the run
# leaves a folder that starts.
LINKED = [".staging", ".replaced", ".cache", ".switch", ".switch.tmp", ".installer.lock",
          "python", "app", "app.new"]


@pytest.mark.parametrize("name", LINKED)
def test_a_link_at_an_installer_name_is_never_followed(build, server, tmp_path, working, name):
    d = working
    victim = tmp_path / "victim"
    user_folder(victim, ["app", "python", "libs", "kelspire"])
    (victim / "launch.bat").write_text("the user's")
    before = tree(victim, skip=())
    at = d / name
    if at.is_dir():
        shutil.rmtree(at)
    elif at.exists():
        at.unlink()
    at.symlink_to(victim, target_is_directory=True)
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert tree(victim, skip=()) == before
    if build.windows and code == 1 and err.endswith(
            ("%s: Access denied.\n" % name, "%s: Directory is not empty.\n" % name)):
        pytest.skip("Wine 8 removes a Unix link to a folder neither as a folder nor as a "
                    "file: the run stops before the link is followed")
    assert code == 0, out + err
    assert not at.is_symlink()
    assert started_version(build, d, tmp_path) == "v1"


# A failure after the commit: a deletion that fails is a warning and the
# folder starts the new version; a journal that cannot be removed fails the
# run, since the launch script refuses while it stands. Either way the next
# run leaves a clean folder that starts.
@pytest.mark.parametrize("fault", ["finish:delete", "finish:journal"])
def test_a_failure_after_the_commit(build, server, tmp_path, working, fault):
    d = working
    Release(server, build, versioned(build, "v2"), version="3.2.0")
    url = server.url("/manifest.json")
    code, out, err = install(build, url, d, tmp_path, env={"VELK_TEST_FAIL_AT": fault})
    if fault == "finish:delete":
        assert code == 0, err
        assert out.endswith("\nInstalled.\n")
        assert ("WARN: could not delete %s: injected I/O error at finish:delete; the next run "
                "tries again\n" % build.path(d / ".staging")) in err
        assert started_version(build, d, tmp_path) == "v2"
    else:
        assert code == 1 and "Installed." not in out
        assert err.splitlines()[-1] == "ERROR: injected I/O error at finish:journal", err
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, err
    assert not (d / ".staging").exists() and not (d / ".replaced").exists()
    assert started_version(build, d, tmp_path) == "v2"
