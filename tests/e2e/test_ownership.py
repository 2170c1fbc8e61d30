"""What the installer may replace: only what it made. A folder of the user's
that happens to hold a payload folder's name is refused, -force touches only
the installer's own entries, and what a run reports is what stays."""

import json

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
