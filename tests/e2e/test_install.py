"""Whole installations, for both builds, against a loopback distribution
server: the stages in order, what each failure leaves behind, and running
twice."""

import gzip
import hashlib
import io
import json
import os
import pathlib
import subprocess
import tarfile
import zipfile

import pytest

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[2]
BULLET = "\u2022"
LABELS = ["Python runtime", "Native libraries", "Velk app"]


def tgz(files):
    """A .tar.gz of {name: bytes | (bytes, mode)}; names ending in / are
    directories. The same files give the same bytes on every call (the gzip
    header's time is fixed), so a release built again keeps its digests."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, content in files.items():
            mode = 0o644
            if isinstance(content, tuple):
                content, mode = content
            info = tarfile.TarInfo(name.rstrip("/"))
            if name.endswith("/"):
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
                continue
            info.size, info.mode = len(content), mode
            tar.addfile(info, io.BytesIO(content))
    return gzip.compress(buf.getvalue(), mtime=0)


def key_of(build):
    return "windows-amd64" if build.windows else "linux-amd64"


def payloads(build, app=None):
    if build.windows:
        python = tgz({"python.exe": build.exe("fake_python").read_bytes(),
                      "Lib/os.py": (b"# stdlib\n", 0o444)})
        libs = tgz({"opus.dll": b"not really a dll"})
    else:
        python = tgz({"bin/python3": (b"#!/bin/sh\necho fake\n", 0o755),
                      "lib/os.py": (b"# stdlib\n", 0o444)})
        libs = tgz({"libopus.so.0": b"not really a library"})
    if app is None:
        app = tgz({"kelspire/": b"", "kelspire/client.py": b"print('hi')\n",
                   "kelspire/images/app_icon.png": b"\x89PNG"})
    return [python, libs, app]


class Release:
    """Three payloads and a manifest on a loopback server."""

    def __init__(self, server, build, archives, digests=None, version="3.1.0"):
        self.server = server
        urls = [server.route("/p%d.tar.gz" % i, loopback.Body(a))
                for i, a in enumerate(archives)]
        sums = digests or [hashlib.sha256(a).hexdigest() for a in archives]
        doc = {"version": version, "released_at": "2026-12-10",
               "app_url": urls[2], "app_sha256": sums[2],
               "platforms": {key_of(build): {
                   "python_url": urls[0], "python_sha256": sums[0],
                   "libs_url": urls[1], "libs_sha256": sums[1]}}}
        self.url = server.route("/manifest.json", loopback.Body(json.dumps(doc).encode()))

    def archive_requests(self):
        return [r.path for r in self.server.requests if r.path.endswith(".tar.gz")]


@pytest.fixture
def server():
    with loopback.Server() as srv:
        yield srv


def install_env(home, extra=None):
    env = {"HOME": str(home), "XDG_DATA_HOME": str(home / "share"),
           "XDG_DESKTOP_DIR": str(home / "Desktop"),
           # No PowerShell under Wine: shortcuts end in warnings, as on a
           # machine without it.
           "PATH": "/usr/bin:/bin"}
    env.update(extra or {})
    return env


def install(build, url, d, home, program="velk-installer", args=(), env=None):
    r = build.run(program, [*args, "-url", url, "-dir", build.path(d)],
                  env=install_env(home, env), timeout=300)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def stage_lines(out):
    return [l for l in out.splitlines() if l.startswith(BULLET) or l == "Installed."]


def test_successful_install_and_run_twice(build, server, tmp_path):
    rel = Release(server, build, payloads(build))
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    assert stage_lines(out) == [BULLET + " Fetching manifest..."] + [
        BULLET + " Downloading " + l for l in LABELS] + [
        BULLET + " Extracting " + l for l in LABELS] + [
        BULLET + " Creating launcher", "Installed."]
    assert out.endswith("\n\nInstalled.\n")
    script = "launch.bat" if build.windows else "launch.sh"
    assert sorted(p.name for p in d.iterdir()) == sorted(
        [".installer.lock", "app", "libs", "python", script, "installed.json",
         "installed-app.list", "installed-libs.list", "installed-python.list",
         "uninstall.bat" if build.windows else "uninstall.sh"])
    first = sorted(str(p.relative_to(d)) for p in d.rglob("*"))

    (d / "app" / "added.txt").write_text("user file inside a payload")
    (d / "beside.txt").write_text("user file beside the payloads")
    # Nothing changed: nothing is fetched, and what the application or the
    # user wrote into its folders stays.
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    assert stage_lines(out) == [BULLET + " Fetching manifest..."] + [
        BULLET + " Keeping %s (unchanged)" % l for l in LABELS] + [
        BULLET + " Creating launcher", "Installed."]
    assert len(rel.archive_requests()) == 3
    assert (d / "app" / "added.txt").exists()
    # -force installs everything afresh.
    code, out, err = install(build, rel.url, d, tmp_path, args=["-force"])
    assert code == 0, err
    # Said where the installer's entries really begin to be replaced.
    assert stage_lines(out)[-3:] == [BULLET + " Creating launcher",
                                     BULLET + " Removing existing install...", "Installed."]
    assert len(rel.archive_requests()) == 6
    assert not (d / "app" / "added.txt").exists()
    assert (d / "beside.txt").read_text() == "user file beside the payloads"
    (d / "beside.txt").unlink()
    assert sorted(str(p.relative_to(d)) for p in d.rglob("*")) == first


def test_install_directory_deeper_than_260_characters(build, server, tmp_path):
    rel = Release(server, build, payloads(build))
    d = tmp_path
    for i in range(8):
        d = d / ("deep-folder-%02d-" % i + "x" * 22)
    d = d / "Velk"
    assert len(build.path(d)) > 300
    code, out, err = install(build, rel.url, d, tmp_path)
    if build.windows:
        # cmd.exe could not run launch.bat from there: refused up front.
        assert code == 1 and "is too long for the launcher" in err, err
        assert not d.exists()
        return
    assert code == 0, err
    assert (d / "app" / "kelspire" / "client.py").exists()
    assert not (d / ".cache").exists()


def test_failed_second_download_touches_no_payload(build, server, tmp_path):
    d = tmp_path / "Velk"
    old = Release(server, build, [tgz({"v1/%d" % i: b"old"}) for i in range(3)])
    assert install(build, old.url, d, tmp_path)[0] == 0
    archives = payloads(build)
    rel = Release(server, build, archives)
    (d / "python" / "marker").write_text("from the first run")
    # The archives download side by side: the failure comes once the
    # runtime beside it is in, so that the cache keeps it.
    server.route("/p1.tar.gz", loopback.Delayed(1.5, loopback.Status(404)))
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1
    assert err.splitlines()[-1].startswith(
        "ERROR: download Native libraries: GET %s returned 404" % server.url("/p1.tar.gz"))
    assert (d / ".cache" / "python.tar.gz").read_bytes() == archives[0]
    assert not (d / ".cache" / "libs.tar.gz").exists()
    assert (d / "python" / "marker").exists()
    assert not (d / ".staging").exists()


@pytest.mark.parametrize("app,why", [
    (tgz({"ok.txt": b"x", "../evil.txt": b"x"}), "tar entry escapes dest: ../evil.txt"),
    (b"neither gzip nor zip", "unknown archive type: "),
])
def test_failed_app_extraction_after_python_and_libs(build, server, tmp_path, app, why):
    rel = Release(server, build, payloads(build, app=app))
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 1
    last = err.splitlines()[-1]
    assert last.startswith("ERROR: extract Velk app: " + why), last
    # Unpacked into staging, the runtime and the libraries never took the
    # place of anything: a first installation leaves no payload folder.
    assert not (d / "python").exists() and not (d / "libs").exists()
    assert not (d / ".staging").exists()
    # An archive unpacked as it streams in may fail before its download has
    # ended, which then stops: what the cache keeps is the archive or nothing.
    cached = d / ".cache" / "app.tar.gz"
    assert not cached.exists() or cached.read_bytes() == app
    assert not (tmp_path / "evil.txt").exists()
    assert BULLET + " Creating launcher" not in out


def test_zip_published_as_the_app_archive_installs(build, server, tmp_path):
    # The format is told by the archive's first bytes, not by the name it
    # is cached under (app.tar.gz).
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("kelspire/", "")
        z.writestr("kelspire/client.py", "print('hi')\n")
        z.writestr("kelspire/images/app_icon.png", b"\x89PNG" + bytes(300000))
    rel = Release(server, build, payloads(build, app=buf.getvalue()))
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    assert out.endswith("\n\nInstalled.\n")
    assert (d / "app" / "kelspire" / "client.py").read_bytes() == b"print('hi')\n"
    assert (d / "app" / "kelspire" / "images" / "app_icon.png").stat().st_size == 300004


def test_runtime_whose_interpreter_is_a_hard_link_installs_it(build, server, tmp_path):
    # As GNU tar packs a tree where the interpreter's name is a hard link to
    # the versioned one.
    src = tmp_path / "runtime"
    if build.windows:
        interpreter, versioned = src / "python.exe", src / "python3.11.exe"
        versioned.parent.mkdir(parents=True)
        versioned.write_bytes(build.exe("fake_python").read_bytes())
    else:
        interpreter, versioned = src / "bin" / "python3", src / "bin" / "python3.11"
        versioned.parent.mkdir(parents=True)
        versioned.write_bytes(b"#!/bin/sh\necho fake\n")
        versioned.chmod(0o755)
    os.link(versioned, interpreter)
    subprocess.run(["tar", "-C", str(src), "-czf", str(tmp_path / "python.tgz"), "."], check=True)
    archives = payloads(build)
    archives[0] = (tmp_path / "python.tgz").read_bytes()
    rel = Release(server, build, archives)
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    installed = d / "python" / interpreter.relative_to(src)
    assert installed.read_bytes() == versioned.read_bytes()
    if not build.windows:
        assert os.access(installed, os.X_OK)


@pytest.mark.parametrize("missing", [0, 2])
def test_payload_without_digest_is_refused_before_any_download(build, server, tmp_path, missing):
    archives = payloads(build)
    sums = [hashlib.sha256(a).hexdigest() for a in archives]
    sums[missing] = ""
    rel = Release(server, build, archives, digests=sums)
    code, out, err = install(build, rel.url, tmp_path / "Velk", tmp_path)
    assert code == 1
    assert err == ("ERROR: download %s: the manifest gives no SHA-256 digest for it; refusing "
                   "to install an unverified payload\n" % LABELS[missing])
    assert rel.archive_requests() == []
    assert "Downloading" not in out


def test_digest_mismatch_stops_before_extraction(build, server, tmp_path):
    archives = payloads(build)
    sums = [hashlib.sha256(a).hexdigest() for a in archives]
    sums[2] = sums[2].upper()  # letter case does not matter
    sums[1] = "0" * 64
    rel = Release(server, build, archives, digests=sums)
    code, out, err = install(build, rel.url, tmp_path / "Velk", tmp_path)
    assert code == 1
    assert err.splitlines()[-1] == (
        "ERROR: download Native libraries: sha256 mismatch for Native libraries: got %s, "
        "expected %s" % (hashlib.sha256(archives[1]).hexdigest(), "0" * 64))
    assert not (tmp_path / "Velk" / "python").exists()


def test_read_only_payload_files_do_not_block_the_next_run(build, server, tmp_path):
    files = {"kelspire/": b"", "kelspire/ro.txt": (b"read only", 0o444),
             "kelspire/images/app_icon.png": b"\x89PNG"}
    rel = Release(server, build, payloads(build, app=tgz(files)))
    d = tmp_path / "Velk"
    assert install(build, rel.url, d, tmp_path)[0] == 0
    code, _, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    assert (d / "app" / "kelspire" / "ro.txt").read_bytes() == b"read only"


@pytest.fixture(scope="module")
def sample_payloads(tmp_path_factory):
    out = tmp_path_factory.mktemp("payloads")
    subprocess.run([str(ROOT / "scripts" / "make-payloads"), str(out)], check=True)
    return [(out / n).read_bytes() for n in ("python.tar.gz", "libs.tar.gz", "app.tar.gz")]


def test_installed_application_starts_through_the_launcher(build, server, tmp_path,
                                                          sample_payloads):
    d = tmp_path / "Velk"
    if build.windows:
        # The stand-in interpreter reports what the launch script gave it.
        rel = Release(server, build, payloads(build))
        code, out, err = install(build, rel.url, d, tmp_path)
        assert code == 0, err
        run = subprocess.run(["wine", "cmd", "/c", build.path(d / "launch.bat")],
                             capture_output=True, env=build.env(), timeout=120)
        lines = run.stdout.decode("utf-8", "replace").splitlines()
        want = d
        for line in ["arg=-m", "arg=kelspire.client", "cwd=%s" % build.path(want / "app"),
                     "INSTALL_DIR=%s" % build.path(want),
                     "KELSPIRE_OPUS_LIB=%s" % build.path(want / "libs" / "opus.dll"),
                     "PATH_FIRST=%s" % build.path(want / "libs")]:
            assert line in lines, (line, lines)
        return
    rel = Release(server, build, sample_payloads)
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    run = subprocess.run([str(d / "launch.sh")], capture_output=True, text=True, timeout=60,
                         env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "Velk client started",
        "  interpreter: %s" % (d / "python" / "bin" / "python3"),
        "  working dir: %s" % (d / "app"),
        "  INSTALL_DIR=%s" % d,
        "  KELSPIRE_LAUNCHER=%s" % (d / "launch.sh"),
        "  KELSPIRE_OPUS_LIB=%s" % (d / "libs" / "libopus.so.0"),
        "  PATH starts with: %s" % (d / "libs"),
        "  LD_LIBRARY_PATH starts with: %s" % (d / "libs"),
        "  opus library: velk sample opus 1.0",
    ]


def test_shipped_bytecode_stays_current(build, server, tmp_path, sample_payloads):
    """Python trusts a shipped .pyc only while its source has the time that
    the .pyc records; otherwise every start compiles again."""
    if build.windows:
        pytest.skip("the sample runtime is made from this machine's Python: Linux only")
    # The demo's runtime, with one package compiled as real runtimes ship it.
    stage = tmp_path / "runtime"
    stage.mkdir()
    subprocess.run(["tar", "-xzf", "-", "-C", stage], input=sample_payloads[0], check=True)
    package = next((stage / "lib").glob("python3*")) / "json"
    subprocess.run([stage / "bin" / "python3", "-m", "compileall", "-q", package], check=True)
    runtime = subprocess.run(["tar", "-C", stage, "-czf", "-", "."], check=True,
                             capture_output=True).stdout
    rel = Release(server, build, [runtime] + sample_payloads[1:])
    d = tmp_path / "Velk"
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err

    installed = d / "python" / package.relative_to(stage)
    pycs = sorted((installed / "__pycache__").glob("*.pyc"))
    assert len(pycs) >= 4, pycs

    def snapshot():
        return {p.name: (p.stat().st_mtime_ns, p.read_bytes()) for p in pycs}

    def import_json():
        subprocess.run([d / "python" / "bin" / "python3", "-c", "import json"], check=True,
                       env={"PATH": "/usr/bin:/bin"}, timeout=60)

    before = snapshot()
    import_json()
    assert snapshot() == before
    # The same import does write a .pyc whose source looks changed: the check
    # above would have seen a stale one.
    os.utime(installed / "decoder.py", (1, 1))
    import_json()
    after = snapshot()
    assert [n for n in after if after[n] != before[n]] == \
        [p.name for p in pycs if p.name.startswith("decoder.")]
