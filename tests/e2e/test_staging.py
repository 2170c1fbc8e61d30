"""Updates over a working installation that fail, are killed, are blocked
or run twice at once, for both builds: the previous installation must still
start afterwards, and the next run must end with a clean installation."""

import contextlib
import json
import os
import subprocess
import time

import pytest

import loopback
from test_install import BULLET, Release, install, install_env, server, tgz  # noqa: F401


PAYLOADS = ["python", "libs", "app"]


def versioned(build, v, bulk=None):
    """The three payloads of version `v`: the runtime's stand-in and the
    app carry the version text. `bulk` names a payload (an index) that gets
    a few thousand more files, in its folder "bulk"."""
    vb = v.encode()
    if build.windows:
        files = [{"python.exe": build.exe("fake_python").read_bytes(),
                  "Lib/os.py": (b"# " + vb + b"\n", 0o444)},
                 {"opus.dll": b"libs " + vb}]
    else:
        files = [{"bin/python3": (b"#!/bin/sh\necho started " + vb + b"\n", 0o755),
                  "lib/os.py": (b"# " + vb + b"\n", 0o444)},
                 {"libopus.so.0": b"libs " + vb}]
    files.append({"kelspire/": b"", "kelspire/client.py": b"print('hi')\n",
                  "kelspire/version.txt": vb, "kelspire/images/app_icon.png": b"\x89PNG"})
    if bulk is not None:
        files[bulk].update({"bulk/m%04d.py" % i: b"# module\n" * 20 for i in range(3000)})
    return [tgz(f) for f in files]


def tree(d, skip=(".cache",)):
    """Every entry below `d` with its content (None for a folder); the
    receipt without the time it records, which differs between any two runs."""
    out = {}
    for p in sorted(d.rglob("*")):
        rel = p.relative_to(d)
        if rel.parts[0] in skip:
            continue
        if rel.as_posix() == "installed.json":
            receipt = json.loads(p.read_bytes())
            receipt.pop("installed_at", None)
            out[rel.as_posix()] = receipt
            continue
        out[rel.as_posix()] = None if p.is_dir() else p.read_bytes()
    return out


def started_version(build, d, home):
    """Starts the installed application through its launcher: the version
    of the runtime and app it started, "refused" when the launcher found an
    update that did not finish, or None when it did not start."""
    if build.windows:
        r = subprocess.run(["wine", "cmd", "/c", build.path(d / "launch.bat")],
                           capture_output=True, env=build.env(), timeout=120)
        if b"did not finish: run the installer again" in r.stderr:
            return "refused"
        lines = r.stdout.decode("utf-8", "replace").splitlines()
        if "cwd=%s" % build.path(d / "app") not in lines:
            return None
        runtime = (d / "python" / "Lib" / "os.py").read_text().split()[-1]
    else:
        r = subprocess.run([str(d / "launch.sh")], capture_output=True, timeout=60,
                           env={"PATH": "/usr/bin:/bin", "HOME": str(home)})
        if r.returncode == 1 and r.stderr == (b"An update of Velk did not finish: "
                                              b"run the installer again\n"):
            return "refused"
        if r.returncode != 0 or not r.stdout.startswith(b"started "):
            return None
        runtime = r.stdout.decode().split()[1]
    app = (d / "app" / "kelspire" / "version.txt").read_text()
    return runtime if runtime == app else "runtime %s, app %s" % (runtime, app)


def start(build, url, d, home, env=None, args=()):
    """The installer as a process that the test can stop, pause or kill."""
    cmd = [str(build.exe("velk-installer")), *args, "-url", url, "-dir", build.path(d)]
    if build.windows:
        cmd = ["wine", *cmd]
    return subprocess.Popen(cmd, env=build.env(install_env(home, env)), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_for_pause(proc, point):
    for line in iter(proc.stderr.readline, b""):
        if line.decode().strip() == "paused at " + point:
            return
    pytest.fail("the installer ended before pausing at %s: %s" % (point, proc.wait()))


@pytest.fixture
def working(build, server, tmp_path):
    """A working installation of version v1 in tmp_path/Velk."""
    d = tmp_path / "Velk"
    Release(server, build, versioned(build, "v1"))
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, out + err
    assert started_version(build, d, tmp_path) == "v1"
    return d


def clean_tree(build, server, tmp_path):
    """The tree of a clean installation of what the server now offers."""
    d = tmp_path / "clean"
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 0, out + err
    return tree(d)


def gzip_truncated(data):
    return data[:len(data) // 2]


@pytest.mark.parametrize("case", ["not gzip", "truncated", "escaping entry", "reserved name"])
def test_failure_before_the_switch_keeps_the_installation(build, server, tmp_path, working,
                                                          case):
    if case == "reserved name" and not build.windows:
        pytest.skip("only Windows reserves device names such as aux")
    d = working
    before = tree(d)
    new = versioned(build, "v2")
    label = "Python runtime"
    if case == "not gzip":
        new[0] = b"PK\x03\x04 this is a zip, not a gzip stream" * 10
    elif case == "truncated":
        new[0] = gzip_truncated(new[0])
    else:
        label = "Velk app"
        name = "../evil.py" if case == "escaping entry" else "kelspire/aux.py"
        new[2] = tgz({"kelspire/": b"", "kelspire/__init__.py": b"", name: b"x"})
    Release(server, build, new)
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
    assert code == 1
    assert err.splitlines()[-1].startswith("ERROR: extract %s: " % label), err
    assert BULLET + " Creating launcher" not in out
    assert tree(d) == before  # not a file changed, no staging left
    # The archives download side by side and the failure stops those still
    # under way: what the cache holds under an archive's name is that
    # archive, verified.
    cached = {p.name: p.read_bytes() for p in (d / ".cache").glob("*.tar.gz")}
    for i, name in enumerate(["python.tar.gz", "libs.tar.gz", "app.tar.gz"]):
        assert cached.get(name, new[i]) == new[i], name
    assert not (tmp_path / "evil.py").exists()
    assert started_version(build, d, tmp_path) == "v1"


def used(mount):
    st = os.statvfs(mount)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def test_full_disk_during_extraction_keeps_the_installation_and_frees_the_space(
        build, server, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    mnt = tmp_path / "small"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mnt)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    try:
        d = mnt / "Velk"
        Release(server, build, versioned(build, "v1"))
        assert install(build, server.url("/manifest.json"), d, tmp_path)[0] == 0
        before = tree(d)
        used_before = used(mnt)
        # 8 MiB of zeros packs into a few KiB: the download fits, the
        # unpacking does not.
        new = versioned(build, "v2")
        new[0] = tgz({"big.bin": b"\0" * (8 << 20)})
        Release(server, build, new)
        code, out, err = install(build, server.url("/manifest.json"), d, tmp_path)
        assert code == 1
        # The runtime fills the disk as it unpacks; an archive downloading
        # beside it may be the first to find no room.
        assert err.splitlines()[-1].startswith(
            ("ERROR: extract Python runtime: ", "ERROR: download ")), err
        assert tree(d) == before
        cache = sum(p.stat().st_size for p in (d / ".cache").iterdir())
        assert used(mnt) < used_before + cache + (256 << 10)  # the partial runtime is gone
        assert started_version(build, d, tmp_path) == "v1"
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


# Where the update is cut short: a kill from outside while an archive
# streams in or while the runtime unpacks, or the installer stopping itself
# at a named point. Then what the launcher does before the next run: start
# the previous version where the switch had not begun, and refuse to start
# while the switch's journal says the folder may hold a mix; never a mix.
KILL_POINTS = [
    *[("kill while downloading", i, "v1") for i in range(3)],
    *[("kill while extracting", i, "v1") for i in range(3)],
    ("stop at", "staged", "v1"),
    ("stop at", "switch:journal", "refused"),
    ("stop at", "switch:SCRIPT-in", "refused"),
    ("stop at", "switch:python-aside", "refused"),
    ("stop at", "switch:libs-in", "refused"),
    ("stop at", "switch:app-aside", "refused"),
    ("stop at", "switch:installed.json-in", "refused"),
    ("stop at", "switch:committed", "refused"),
]


@pytest.mark.parametrize("how,where,between", KILL_POINTS)
def test_killed_update_is_repaired_by_the_next_run(build, server, tmp_path, working, how,
                                                   where, between):
    d = working
    new = versioned(build, "v2", bulk=where if how == "kill while extracting" else None)
    Release(server, build, new)
    url = server.url("/manifest.json")
    if how == "stop at":
        where = where.replace("SCRIPT", "launch.bat" if build.windows else "launch.sh")
    env = {"VELK_TEST_STOP_AT": where} if how == "stop at" else None
    if how == "kill while downloading":
        route = "/p%d.tar.gz" % where
        server.route(route, loopback.Stall(length=len(new[where]), prefix=new[where][:64]))
        asked = server.paths().count(route)
    proc = start(build, url, d, tmp_path, env=env)
    deadline = time.monotonic() + 120
    if how == "kill while downloading":
        while server.paths().count(route) == asked and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.3)
        proc.kill()
    elif how == "kill while extracting":
        # Killed once the first of the many files is written.
        staged = d / ".staging" / PAYLOADS[where] / "bulk"
        while time.monotonic() < deadline and proc.poll() is None:
            if staged.is_dir() and any(staged.iterdir()):
                proc.kill()
                break
            time.sleep(0.005)
    proc.communicate(timeout=120)
    assert proc.returncode != 0
    if how == "kill while downloading":
        server.route(route, loopback.Body(new[where]))
    assert started_version(build, d, tmp_path) == between

    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, err
    assert tree(d) == clean_tree(build, server, tmp_path)
    assert started_version(build, d, tmp_path) == "v2"


@contextlib.contextmanager
def app_in_use(build, d):
    """The app folder held as a running Velk holds it: a file inside and,
    for Wine's sake (see hold_file), the folder itself, without delete
    sharing."""
    hold = subprocess.Popen(
        ["wine", str(build.exe("hold_file")), build.path(d / "app"),
         build.path(d / "app" / "kelspire" / "client.py")],
        env=build.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert hold.stdout.readline().strip() == b"held"
        yield
    finally:
        hold.communicate(timeout=60)


def in_use_error(build, d):
    return ("ERROR: %s is in use (is Velk running?): close Velk and run the installer again"
            % build.path(d / "app"))


@pytest.mark.parametrize("when", ["before the run", "during the switch"])
def test_folder_in_use_is_reported_and_nothing_changes(build, server, tmp_path, working, when):
    if not build.windows:
        pytest.skip("only Windows refuses to move a folder whose files are in use")
    d = working
    before = tree(d)
    Release(server, build, versioned(build, "v2"))
    url = server.url("/manifest.json")
    asked = len(server.paths())
    if when == "before the run":
        with app_in_use(build, d):
            code, out, err = install(build, url, d, tmp_path)
        assert err == in_use_error(build, d) + "\n"
        assert len(server.paths()) == asked  # not even the manifest
    else:
        # Taken after the movability check, while the new version waits
        # in staging: the switch meets it after python and libs went in.
        proc = start(build, url, d, tmp_path, env={"VELK_TEST_PAUSE_AT": "staged"})
        wait_for_pause(proc, "staged")
        with app_in_use(build, d):
            out, err = (b.decode() for b in proc.communicate(timeout=120))
        code = proc.returncode
        assert BULLET + " Extracting Velk app" in out
        assert err.splitlines()[-1] == in_use_error(build, d)
    assert code == 1
    assert tree(d) == before
    assert started_version(build, d, tmp_path) == "v1"


def test_second_installer_on_the_same_folder_is_refused(build, server, tmp_path, working):
    d = working
    Release(server, build, versioned(build, "v2"))
    url = server.url("/manifest.json")
    first = start(build, url, d, tmp_path, env={"VELK_TEST_PAUSE_AT": "staged"})
    wait_for_pause(first, "staged")
    before = tree(d)
    started = time.monotonic()
    code, out, err = install(build, url, d, tmp_path)
    assert code == 1
    assert err == "ERROR: another installer is running in %s\n" % build.path(d)
    assert time.monotonic() - started < 30  # at once: no waiting for the first
    assert tree(d) == before
    out, err = first.communicate(timeout=120)
    assert first.returncode == 0, err
    assert out.decode().endswith("\nInstalled.\n")
    assert started_version(build, d, tmp_path) == "v2"


def test_force_with_unreachable_manifest_keeps_the_installation(build, tmp_path, working):
    d = working
    before = tree(d)
    code, out, err = install(build, "http://127.0.0.1:9/manifest.json", d, tmp_path,
                             args=["-force"])
    assert code == 1
    # Said only where -force begins to replace: this run never got there.
    assert BULLET + " Removing existing install..." not in out
    # A refused connection is retried before the run gives up.
    assert err.splitlines()[-1].startswith("ERROR: fetch manifest: "), err
    assert tree(d) == before
    assert started_version(build, d, tmp_path) == "v1"


def test_force_refuses_a_folder_that_is_not_an_installation(build, server, tmp_path):
    Release(server, build, versioned(build, "v1"))
    d = tmp_path / "Documents"
    (d / "taxes").mkdir(parents=True)
    (d / "taxes" / "2026.txt").write_text("keep")
    (d / "notes.txt").write_text("keep")
    before = tree(d)
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path, args=["-force"])
    assert code == 1
    assert err == "ERROR: remove %s: refusing to wipe %s: it is not a Velk installation\n" % (
        build.path(d), build.path(d))
    assert tree(d) == before  # not even a lock file
    assert server.paths() == []


def test_force_replaces_an_installation_and_keeps_the_users_files(build, server, tmp_path,
                                                                    working):
    d = working
    (d / "app" / "added.txt").write_text("user file inside a payload")
    mine = {"notes.txt": b"notes", "config.ini": b"[x]", "saves/slot1": b"save"}
    for rel, data in mine.items():
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_bytes(data)
    # The other system's launch script is the installer's too.
    other = d / ("launch.sh" if build.windows else "launch.bat")
    other.write_text("left by a copy from the other system")
    Release(server, build, versioned(build, "v2"))
    code, out, err = install(build, server.url("/manifest.json"), d, tmp_path, args=["-force"])
    assert code == 0, err
    assert "  kept 3 entries the installer did not make: config.ini, notes.txt, saves\n" in out
    assert tree(d) == dict(clean_tree(build, server, tmp_path),
                           saves=None, **{rel: data for rel, data in mine.items()})
    assert started_version(build, d, tmp_path) == "v2"


def test_launcher_that_cannot_be_staged_keeps_the_installation(build, server, tmp_path,
                                                               working):
    d = working
    before = tree(d)
    Release(server, build, versioned(build, "v2"))
    proc = start(build, server.url("/manifest.json"), d, tmp_path,
                 env={"VELK_TEST_PAUSE_AT": "staged"})
    wait_for_pause(proc, "staged")
    # A folder where the new script goes: it cannot be written, even by
    # root (a read-only file would not stop root on Linux or Wine).
    blocker = d / ".staging" / ("launch.bat" if build.windows else "launch.sh")
    blocker.mkdir()
    (blocker / "keep.txt").write_text("x")
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 1
    assert err.decode().splitlines()[-1].startswith("ERROR: launcher: write launch."), err
    assert tree(d) == before
    assert started_version(build, d, tmp_path) == "v1"


def test_next_run_downloads_only_what_was_not_verified(build, server, tmp_path, working):
    d = working
    new = versioned(build, "v2")
    Release(server, build, new)
    # Once the archives beside it are in, so that the cache holds them.
    server.route("/p1.tar.gz", loopback.Delayed(1.5, loopback.Status(404)))
    url = server.url("/manifest.json")
    code, _, err = install(build, url, d, tmp_path)
    assert code == 1 and "ERROR: download Native libraries: " in err
    # Whatever else the cache holds is not trusted: it does not match.
    (d / ".cache" / "app.tar.gz").write_bytes(b"left over, not the archive")
    server.route("/p1.tar.gz", loopback.Body(new[1]))
    asked = len(server.paths())
    code, out, err = install(build, url, d, tmp_path)
    assert code == 0, err
    # Side by side: in no set order.
    assert sorted(server.paths()[asked:]) == ["/manifest.json", "/p1.tar.gz", "/p2.tar.gz"]
    lines = out.splitlines()
    i = lines.index(BULLET + " Downloading Python runtime")
    assert lines[i + 1] == "  Python runtime: using the archive verified by an earlier run"
    assert "Native libraries: using" not in out and "Velk app: using" not in out
    assert started_version(build, d, tmp_path) == "v2"
