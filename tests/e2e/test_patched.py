"""Updates by patch: a release published with --previous carries per-file
patches from the earlier one, and an installation of that earlier release
builds the new payloads from its own files and the patch, equal to a full
installation of the new release. Whatever does not fit (a file changed by
hand, a patch that fails its digest, a patch from another release) costs
only the whole archive."""

import json
import os
import pathlib
import subprocess

import pytest

import loopback
from test_install import BULLET, install, install_env, key_of, server  # noqa: F401
from test_staging import start, started_version, tree

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAYLOADS = ("python", "libs", "app")


def text(n, seed):
    return b"".join(b"line %d of module %d\n" % (i, seed) for i in range(n))


def write(root, rel, data, mode=None):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data)
    if mode is not None:
        os.chmod(p, mode)


def sources(build, root, v):
    """The three payload folders of version `v` ("v1" or "v2"): the second
    changes some runtime files, removes and adds others, turns a file into
    a folder, and keeps most as they were."""
    vb = v.encode()
    py = root / "python"
    lib = "Lib" if build.windows else "lib"
    if build.windows:
        write(py, "python.exe", build.exe("fake_python").read_bytes())
    else:
        write(py, "bin/python3", b"#!/bin/sh\necho started " + vb + b"\n", 0o755)
    write(py, lib + "/os.py", b"# " + vb + b"\n")
    for i in range(30):
        body = text(80 + i, i)
        if v == "v2" and i % 7 == 0:
            body = body.replace(b"line 40 ", b"line forty ") + b"# patched\n"
        if v == "v2" and i == 29:
            continue  # removed
        write(py, "%s/m%02d.py" % (lib, i), body)
    write(py, lib + "/big.bin", b"".join(b"%08d" % (i * 7919 % 100000) for i in range(40000)))
    if v == "v1":
        write(py, lib + "/becomes_folder", b"a file in v1\n")
        write(py, lib + "/moved_from.py", text(50, 99))
        write(py, lib + "/data/ro.txt", b"read only\n", 0o444)
    else:
        write(py, lib + "/becomes_folder/inside.py", b"a folder in v2\n")
        write(py, lib + "/moved_to.py", text(50, 99))
        write(py, lib + "/new_empty.py", b"")
        write(py, lib + "/new.py", text(20, 123))
        write(py, lib + "/data/ro.txt", b"read only\n", 0o444)
    os.link(py / lib / "m01.py", py / lib / "zz_hard.py")
    if not build.windows:
        os.symlink("m02.py", py / lib / "zz_link.py")
    # The same in both versions, to the second: one archive for both.
    libs = root / "libs"
    write(libs, "opus.dll" if build.windows else "libopus.so.0", b"libs v1")
    for p in (*libs.iterdir(), libs):
        os.utime(p, (1700000000, 1700000000))
    app = root / "app" / "kelspire"
    write(app, "client.py", b"print('hi')\n")
    write(app, "version.txt", vb)


class Releases:
    """Versions published into folders of their own and served at /<v>/,
    each with patches from the ones before it; /manifest.json names the
    one last served."""

    def __init__(self, server, build, tmp_path):
        self.server, self.build, self.tmp = server, build, tmp_path
        self.manifests, self.docs = {}, {}

    def publish(self, v, previous=(), source_of=None):
        src = self.tmp / ("src-" + v)
        if not src.exists():
            sources(self.build, src, source_of or v)
        out = self.tmp / ("rel-" + v)
        out.mkdir()
        base = self.server.url("/" + v)
        args = [ROOT / "scripts" / "publish", "--version", v[1:] + ".0.0",
                "--released-at", "2026-12-20"]
        archives = {}
        for name in PAYLOADS:
            archives[name] = out / (name + ".tar.gz")
            subprocess.run([ROOT / "scripts" / "pack", src / name, archives[name]], check=True)
        args += ["--app", archives["app"], base + "/app.tar.gz",
                 "--platform", key_of(self.build),
                 "--python", archives["python"], base + "/python.tar.gz",
                 "--libs", archives["libs"], base + "/libs.tar.gz",
                 "-o", out / "manifest.json"]
        for p in previous:
            args += ["--previous", self.manifests[p]]
        subprocess.run(args, check=True)
        self.manifests[v] = out / "manifest.json"
        self.docs[v] = json.loads(self.manifests[v].read_text())
        for f in out.iterdir():
            self.server.route("/%s/%s" % (v, f.name), loopback.Ranges(f.read_bytes()))
        return self.docs[v]

    def serve(self, v):
        self.server.route("/manifest.json",
                          loopback.Body(self.manifests[v].read_bytes()))
        return self.server.url("/manifest.json")


def fetched(server):
    return sorted(r.path for r in server.requests if r.path.endswith((".tar.gz", ".patch")))


def bullets(out):
    return [l for l in out.splitlines() if l.startswith(BULLET)]


def full_install(build, server, tmp_path, rels, v):
    d = tmp_path / ("full-" + v)
    code, out, err = install(build, rels.serve(v), d, tmp_path)
    assert code == 0, out + err
    return d


def listings(d):
    return {p.name: p.read_bytes() for p in d.glob("installed-*.list")}


def modes(d):
    """Mode and time of every entry of the payloads."""
    return {p.relative_to(d).as_posix(): (os.lstat(p).st_mode, os.lstat(p).st_mtime_ns)
            for name in PAYLOADS for p in sorted((d / name).rglob("*"))}


@pytest.fixture
def rels(build, server, tmp_path):
    """v1 installed in tmp_path/Velk, v2 published with patches from v1."""
    r = Releases(server, build, tmp_path)
    r.publish("v1")
    r.publish("v2", previous=["v1"])
    d = tmp_path / "Velk"
    code, out, err = install(build, r.serve("v1"), d, tmp_path)
    assert code == 0, out + err
    return r


def unchanged_file(build, d):
    return d / "python" / ("Lib" if build.windows else "lib") / "m05.py"


def test_a_patch_update_equals_a_full_installation_of_the_new_release(build, server, tmp_path,
                                                                      rels):
    d = tmp_path / "Velk"
    before = os.stat(unchanged_file(build, d)).st_ino
    server.requests.clear()
    code, out, err = install(build, rels.serve("v2"), d, tmp_path)
    assert code == 0, out + err
    assert bullets(out)[1:4] == [
        BULLET + " Downloading Python runtime (update from 1.0.0)",
        BULLET + " Keeping Native libraries (unchanged)",
        BULLET + " Downloading Velk app (update from 1.0.0)"], out
    got = fetched(server)
    assert [p for p in got if p.endswith(".tar.gz")] == [], got
    assert len([p for p in got if p.endswith(".patch")]) == 2, got
    assert "fetching the whole archive" not in out + err
    assert started_version(build, d, tmp_path) == "v2"
    # The installed file itself, not a copy of it.
    assert os.stat(unchanged_file(build, d)).st_ino == before
    full = full_install(build, server, tmp_path, rels, "v2")
    assert tree(d) == tree(full)
    assert listings(d) == listings(full)
    if not build.windows:
        assert modes(d) == modes(full)


def change_by_hand(build, d):
    f = d / "python" / ("Lib" if build.windows else "lib") / "m03.py"
    f.write_bytes(f.read_bytes() + b"# mine\n")


def spoil_patch(build, server, rels):
    entry = rels.docs["v2"]["platforms"][key_of(build)]
    (patch,) = entry["python_patches"]
    path = patch["url"][len(server.origin):]
    server.route(path, loopback.Body(b"velk-patch 1\nnot what the manifest vouches for\n"))


@pytest.mark.parametrize("how", ["a live file changed by hand", "a patch failing its digest"])
def test_what_does_not_fit_costs_the_whole_archive(build, server, tmp_path, rels, how):
    d = tmp_path / "Velk"
    if how == "a live file changed by hand":
        change_by_hand(build, d)
        line = "  Python runtime: 1 installed entry is missing or changed; " \
               "fetching the whole archive"
    else:
        spoil_patch(build, server, rels)
        line = "  Python runtime: the update by patch cannot be used ("
    server.requests.clear()
    code, out, err = install(build, rels.serve("v2"), d, tmp_path)
    assert code == 0, out + err
    said = [l for l in (out + err).splitlines() if "fetching the whole archive" in l]
    assert len(said) == 1 and said[0].startswith(line), out + err
    assert "/v2/python.tar.gz" in fetched(server)
    assert "/v2/app.tar.gz" not in fetched(server)
    assert tree(d) == tree(full_install(build, server, tmp_path, rels, "v2"))


def test_a_patch_from_another_release_is_not_used(build, server, tmp_path, rels):
    d = tmp_path / "Velk"
    # v3 (v2's files) has patches from v2 only; the installation is v1's.
    rels.publish("v3", previous=["v2"], source_of="v2")
    server.requests.clear()
    code, out, err = install(build, rels.serve("v3"), d, tmp_path)
    assert code == 0, out + err
    assert not [p for p in fetched(server) if p.endswith(".patch")]
    assert "update from" not in out
    assert started_version(build, d, tmp_path) == "v2"


@pytest.mark.parametrize("point", ["staged", "switch:python-in"])
def test_a_patched_update_killed_is_mended_by_the_next_run(build, server, tmp_path, rels, point):
    d = tmp_path / "Velk"
    url = rels.serve("v2")
    proc = start(build, url, d, tmp_path, env={"VELK_TEST_STOP_AT": point})
    proc.communicate(timeout=120)
    assert proc.returncode != 0
    assert started_version(build, d, tmp_path) in ("v1", "refused")
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, out + err
    assert started_version(build, d, tmp_path) == "v2"
    assert tree(d) == tree(full_install(build, server, tmp_path, rels, "v2"))


def test_a_volume_without_hard_links_gets_copies(build, server, tmp_path, rels):
    if build.windows:
        pytest.skip("Wine makes hard links in wineserver, outside the installer's processes, "
                    "where strace cannot refuse them; the unit tests show the copies on both "
                    "builds across two volumes")
    d = tmp_path / "Velk"
    before = os.stat(unchanged_file(build, d)).st_ino
    # Every second name refused, as FAT volumes and some shares do.
    cmd = [str(build.exe("velk-installer")), "-url", rels.serve("v2"), "-dir", str(d)]
    r = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=link,linkat",
                        "-e", "inject=link,linkat:error=EPERM", *cmd],
                       env=build.env(install_env(tmp_path)), capture_output=True, timeout=300)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 0, out + err
    assert "update from" in out and "fetching the whole archive" not in out + err
    assert os.stat(unchanged_file(build, d)).st_ino != before
    assert tree(d) == tree(full_install(build, server, tmp_path, rels, "v2"))
