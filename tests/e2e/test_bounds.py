"""Sizes and bounds end to end, in both builds: the sizes a manifest gives
(a body that runs past its archive's size, the free space a run needs),
files of ours read back with a bound, entries of ours of the wrong type,
and, for the Windows build, install folders that Windows would not take
as they stand."""

import contextlib
import hashlib
import io
import json
import os
import pathlib
import re
import subprocess
import tarfile
import threading

import pytest

import loopback
from test_download import fmt_bytes
from test_install import install, install_env, key_of, payloads, server  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parents[2]


def unpacked_size(archive):
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        return sum(m.size for m in tar if m.isreg())


def sized_release(server, build, archives, handlers=None, **members):
    """A manifest for `archives` with every size member filled from them;
    `members` override or add members ("app_size": None removes it);
    `handlers` serve an archive otherwise than as itself."""
    urls = [server.route("/p%d.tar.gz" % i, (handlers or {}).get(i) or loopback.Body(a))
            for i, a in enumerate(archives)]
    top = {"version": "3.1.0", "released_at": "2026-12-10"}
    entry = {}
    for name, url, archive in zip(("python", "libs", "app"), urls, archives):
        part = top if name == "app" else entry
        part.update({name + "_url": url, name + "_sha256": hashlib.sha256(archive).hexdigest(),
                     name + "_size": len(archive), name + "_unpacked_size": unpacked_size(archive)})
    for name, value in members.items():
        part = entry if name.startswith(("python_", "libs_")) else top
        if value is None:
            part.pop(name, None)
        else:
            part[name] = value
    top["platforms"] = {key_of(build): entry}
    return server.route("/manifest.json", loopback.Body(json.dumps(top).encode()))


def archive_requests(server):
    return [r.path for r in server.requests if r.path.endswith(".tar.gz")]


def last_error(err):
    return [line for line in err.splitlines() if line.startswith("ERROR: ")][-1]


# --- A body past the manifest's size -----------------------------------------

def endless(head, piece=64 * 1024):
    """`head`, then more bytes without end and without a length."""

    def handle(req):
        req.send_head(200, [], length=None)
        if not req.write(head):
            return
        while req.write(b"\0" * piece) and req.sleep(0.01):
            pass

    return handle


@contextlib.contextmanager
def largest_size_of(path):
    """Watches `path` while the block runs; yields a list whose one element
    ends as the largest size it was seen at."""
    seen, stop = [0], threading.Event()

    def watch():
        while not stop.wait(0.002):
            with contextlib.suppress(OSError):
                seen[0] = max(seen[0], path.stat().st_size)

    t = threading.Thread(target=watch, daemon=True)
    t.start()
    try:
        yield seen
    finally:
        stop.set()
        t.join()


@pytest.mark.parametrize("served", ["announced", "endless"])
def test_body_past_the_manifests_size_is_stopped_before_it_reaches_the_disk(
        build, server, tmp_path, served):
    archives = payloads(build)
    app = archives[2]
    handler = (loopback.Body(app + bytes(200000)) if served == "announced" else endless(app))
    url = sized_release(server, build, archives, handlers={2: handler})
    d = tmp_path / "Velk"
    with largest_size_of(d / ".cache" / "app.tar.gz.part") as seen:
        code, out, err = install(build, url, d, tmp_path)
    assert code == 1, err
    want = "ERROR: download Velk app: body is larger than the manifest says (%d bytes)" % len(app)
    if served == "announced":
        want += ": the server announces %d" % (len(app) + 200000)
    assert last_error(err) == want
    assert seen[0] <= len(app)
    # The manifest and the server disagree: asking again would not help.
    assert archive_requests(server).count("/p2.tar.gz") == 1
    assert not (d / ".cache" / "app.tar.gz.part").exists()
    assert not (d / ".staging").exists() and not (d / "app").exists()


def test_manifest_without_sizes_installs_as_before(build, server, tmp_path):
    archives = payloads(build)
    gone = {name + suffix: None for name in ("python", "libs", "app")
            for suffix in ("_size", "_unpacked_size")}
    url = sized_release(server, build, archives, **gone)
    code, out, err = install(build, url, tmp_path / "Velk", tmp_path)
    assert code == 0, err
    assert out.endswith("\n\nInstalled.\n")


# --- Free space ---------------------------------------------------------------

@pytest.fixture
def small_volume(tmp_path):
    """An 8 MiB tmpfs below tmp_path, unmounted afterwards."""
    mount = tmp_path / "small"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mount)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stdout.decode().strip())
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def test_free_space_is_checked_before_any_download(build, server, tmp_path, small_volume):
    archives = payloads(build)
    d = small_volume / "Velk"
    big = 20 << 20
    url = sized_release(server, build, archives, app_unpacked_size=big)
    code, out, err = install(build, url, d, tmp_path)
    assert code == 1, err
    need = sum(len(a) + unpacked_size(a) for a in archives[:2]) + len(archives[2]) + big
    m = re.fullmatch(r"ERROR: not enough free space on (.+): need (.+), have (.+)",
                     last_error(err))
    assert m, err
    assert m[1] == (build.path(small_volume) + "\\" if build.windows else str(small_volume))
    assert m[2] == fmt_bytes(need)
    assert m[3] in ("8.0 MB", "7.9 MB"), m[3]
    assert archive_requests(server) == []
    assert sorted(p.name for p in d.iterdir()) in ([".installer.lock"], [".cache", ".installer.lock"])

    # The same release with its true sizes fits.
    url = sized_release(server, build, archives)
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, err
    assert out.endswith("\n\nInstalled.\n")


# --- Entries of ours that are not what they should be -----------------------

@pytest.mark.parametrize("entry", ["app.tar.gz.part", "app.tar.gz.part.resume", "app.tar.gz"])
def test_folder_where_a_download_file_goes_is_removed(build, server, tmp_path, entry):
    archives = payloads(build)
    url = sized_release(server, build, archives)
    d = tmp_path / "Velk"
    (d / ".cache" / entry / "inside").mkdir(parents=True)
    # Left, as the cache, by an earlier run.
    (d / ".installer.lock").write_bytes(b"velk-installer-lock 1\n")
    (d / ".cache" / entry / "inside" / "f").write_text("left by someone")
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, err
    assert out.endswith("\n\nInstalled.\n")
    assert (d / "app" / "kelspire" / "client.py").exists()
    assert not (d / ".cache").exists()


def test_part_that_is_a_link_is_not_written_through(build, server, tmp_path):
    if build.windows:
        pytest.skip("Wine shows a Unix symbolic link as the file it points at")
    archives = payloads(build)
    # A server that would let the run go on from the link's bytes.
    url = sized_release(server, build, archives,
                        handlers={2: loopback.Ranged(archives[2], etag='"v1"')})
    d = tmp_path / "Velk"
    (d / ".cache").mkdir(parents=True)
    # Left, as the cache, by an earlier run.
    (d / ".installer.lock").write_bytes(b"velk-installer-lock 1\n")
    outside = tmp_path / "precious"
    outside.write_bytes(archives[2][:100])
    (d / ".cache" / "app.tar.gz.part").symlink_to(outside)
    # A sidecar that would have the run resume (append to) the .part.
    url_hash = hashlib.sha256(server.url("/p2.tar.gz").encode()).hexdigest()
    (d / ".cache" / "app.tar.gz.part.resume").write_text(
        "velk-resume 1\nurl-sha256 %s\nvalidator \"v1\"\n" % url_hash)
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, err
    assert outside.read_bytes() == archives[2][:100]
    assert "Range" not in [name for name, _ in
                           next(r for r in server.requests if r.path == "/p2.tar.gz").headers]


# --- Files of ours read back with a bound -------------------------------------

def run_measured(build, args, env, folder):
    """Runs the Linux program; returns its exit status, output, errors and
    peak resident memory in bytes."""
    with open(folder / "out", "wb") as out, open(folder / "err", "wb") as err:
        p = subprocess.Popen([str(build.exe("velk-installer")), *args], env=build.env(env),
                             stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    return (p.returncode, (folder / "out").read_text(), (folder / "err").read_text(),
            usage.ru_maxrss * 1024)


def test_oversized_receipt_counts_as_no_known_version(build, server, tmp_path):
    """A receipt far larger than any the installer writes is no receipt of
    ours: like an unreadable one it tells no version, so the run installs
    (it cannot tell a downgrade) and writes a true receipt. It is never
    read whole."""
    archives = payloads(build)
    url = sized_release(server, build, archives)
    d = tmp_path / "Velk"
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, err
    receipt = d / "installed.json"
    with open(receipt, "wb") as f:
        f.write(b'{"version": "99.0.0"')
        f.truncate(600 << 20)  # sparse: 600 MB that take no room
    if build.windows:
        code, out, err = install(build, url, d, tmp_path)
    else:
        code, out, err, peak = run_measured(build, ["-url", url, "-dir", str(d)],
                                            install_env(tmp_path), tmp_path)
        assert peak < 200 << 20
    assert code == 0, err
    assert out.endswith("\n\nInstalled.\n")
    assert json.loads(receipt.read_text())["version"] == "3.1.0"


# --- scripts/publish -------------------------------------------------------------

def test_publish_writes_the_sizes_and_the_installer_takes_them(build, server, tmp_path):
    archives = payloads(build)
    files = []
    for i, a in enumerate(archives):
        files.append(tmp_path / ("p%d.tar.gz" % i))
        files[-1].write_bytes(a)
        server.route("/p%d.tar.gz" % i, loopback.Body(a))
    publish = [str(ROOT / "scripts" / "publish"), "--released-at", "2026-12-10",
               "--app", str(files[2]), server.url("/p2.tar.gz"),
               "--platform", key_of(build),
               "--python", str(files[0]), server.url("/p0.tar.gz"),
               "--libs", str(files[1]), server.url("/p1.tar.gz"),
               "-o", str(tmp_path / "manifest.json")]
    r = subprocess.run([*publish, "--version", " 3.1.0"], stderr=subprocess.PIPE)
    assert r.returncode != 0 and b"--version has blanks" in r.stderr
    subprocess.run([*publish, "--version", "3.1.0"], check=True)
    doc = json.loads((tmp_path / "manifest.json").read_text())
    entry = doc["platforms"][key_of(build)]
    for name, archive in zip(("python", "libs", "app"), archives):
        part = doc if name == "app" else entry
        assert part[name + "_size"] == len(archive)
        assert part[name + "_unpacked_size"] == unpacked_size(archive) > 0
    url = server.route("/manifest.json", loopback.Body((tmp_path / "manifest.json").read_bytes()))
    code, out, err = install(build, url, tmp_path / "Velk", tmp_path)
    assert code == 0, err
