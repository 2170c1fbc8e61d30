"""What the user sees and gets at the edges of the console and of the file
system: the progress lines on a terminal and into a pipe, an error after a
broken download, a relative -dir and an install folder too deep for the
Windows launcher."""

import fcntl
import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import termios
import time

import pytest

import loopback
from test_install import Release, install, payloads, tgz

FULL, EMPTY = "\u2588", "\u00b7"
LABELS = ["Python runtime", "Native libraries", "Velk app"]


@pytest.fixture
def server():
    with loopback.Server() as srv:
        yield srv


def slow_release(server, build):
    """A release whose runtime takes about a second to arrive, so that its
    progress line is drawn while it runs, and is large enough for a line
    too long for 80 columns."""
    archives = payloads(build)
    filler = os.urandom(150 * 1024)
    if build.windows:
        archives[0] = tgz({"python.exe": build.exe("fake_python").read_bytes(),
                           "Lib/filler.bin": filler})
    else:
        archives[0] = tgz({"bin/python3": (b"#!/bin/sh\necho fake\n", 0o755),
                           "lib/filler.bin": filler})
    rel = Release(server, build, archives)
    python = archives[0]
    server.route("/p0.tar.gz", loopback.Trickle(python, piece=len(python) // 8 + 1, delay=0.12))
    return rel


def install_env(home):
    return {"HOME": str(home), "XDG_DATA_HOME": str(home / "share"),
            "XDG_DESKTOP_DIR": str(home / "Desktop"), "PATH": "/usr/bin:/bin"}


def run_on_terminal(cmd, env, columns, timeout=180):
    """Runs `cmd` with standard output and error on a pseudo-terminal
    `columns` wide; returns the exit status and everything it showed."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + timeout
    try:
        # Helpers of Wine may keep the terminal open after the program
        # ends: stop reading shortly after it has exited.
        exited_at = None
        while time.monotonic() < deadline:
            if exited_at is None and p.poll() is not None:
                exited_at = time.monotonic()
            if exited_at is not None and time.monotonic() - exited_at > 1.0:
                break
            ready, _, _ = select.select([master], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # every writer is gone
                break
            if not chunk:
                break
            shown += chunk
        p.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        if p.poll() is None:
            p.kill()
        os.close(master)
    return p.returncode, shown.decode("utf-8", "replace")


def rows_written(shown):
    """Each stretch of text that the terminal shows between two carriage
    returns or line feeds: one row at most, unless it wrapped. Wine's
    console adds escape sequences of its own (showing and hiding the
    cursor), which take no room."""
    shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown)
    return [r for r in shown.replace("\r\n", "\n").replace("\n", "\r").split("\r") if r]


def test_progress_lines_fit_an_80_column_terminal(build, server, tmp_path):
    rel = slow_release(server, build)
    d = tmp_path / "Velk"
    cmd = [str(build.exe("velk-installer")), "-url", rel.url, "-dir", build.path(d)]
    if build.windows:
        cmd = ["wine", *cmd]
    code, shown = run_on_terminal(cmd, build.env(install_env(tmp_path)), columns=80)
    if build.windows and "Downloading" in shown and "[" not in shown:
        pytest.skip("Wine's console on this terminal reported no console to the program")
    assert code == 0, shown
    rows = rows_written(shown)
    progress = [r for r in rows if any(r.startswith(f"  {label}: ") for label in LABELS)]
    assert progress and all(len(r) <= 79 for r in progress), progress
    runtime = [r for r in rows if r.startswith("  Python runtime: [")]
    # A line every 200 ms while the runtime trickles in, each fitted: the
    # bar gives up cells, the padding runs to the last column but one
    # (Wine's console draws its rows itself and leaves out trailing blanks).
    assert len(runtime) >= 3, rows
    for r in runtime:
        assert r.count(FULL) + r.count(EMPTY) < 24, r
        assert len(r) == 79 or (build.windows and len(r.rstrip()) == len(r)), r
    # Extraction shows its line on a terminal, ended before the next stage.
    for label in LABELS:
        done = [r for r in rows if r.startswith(f"  {label}: ") and " written" in r]
        assert done, (label, rows)
    assert rows[-1] == "Installed.", rows


def test_into_a_pipe_the_lines_stay_as_they_were(build, server, tmp_path):
    rel = slow_release(server, build)
    code, out, err = install(build, rel.url, tmp_path / "Velk", tmp_path)
    assert code == 0, err
    lines = err.split("\r")
    assert lines[0] == ""
    runtime = [l for l in lines if l.startswith("  Python runtime: ")]
    assert len(runtime) >= 3, err
    # The 24-cell bar and the nine blanks, whatever the line's length.
    for line in runtime:
        body = line.rstrip("\n")
        assert body.count(FULL) + body.count(EMPTY) == 24 and body.endswith(" " * 9), line
    assert "written" not in err, "extraction writes nothing into a pipe"


def drop_after_progress(data):
    """Half the archive, a pause long enough for a progress line, then a
    reset."""
    def handle(req):
        req.send_head(200, [], length=len(data))
        req.write(data[:len(data) // 2])
        req.sleep(0.4)
        req.write(data[len(data) // 2:len(data) // 2 + 10])
        req.sleep(0.3)
        req.abort()

    return handle


def test_error_after_a_drawn_progress_line_starts_its_own_line(build, server, tmp_path):
    archives = payloads(build)
    rel = Release(server, build, archives)
    server.route("/p0.tar.gz", drop_after_progress(archives[0]))
    code, out, err = install(build, rel.url, tmp_path / "Velk", tmp_path)
    assert code == 1
    assert err.startswith("\r  Python runtime: ["), err
    before, sep, message = err.rpartition("\nERROR: ")
    assert sep and message.startswith("download Python runtime: "), repr(err)
    # The reset is retried; the last broken line, and then the lines of the
    # downloads beside it, each end before the message.
    last = before.rsplit("\n", 1)[-1]
    assert last.startswith("\r  ") and last.endswith(" " * 9), repr(err)


# --- a relative -dir --------------------------------------------------------

def test_relative_dir_gives_shortcuts_with_absolute_paths(build, server, tmp_path):
    rel = Release(server, build, payloads(build))
    work = tmp_path / "work"
    work.mkdir()
    env = install_env(tmp_path)
    log = tmp_path / "powershell.log"
    if build.windows:
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        shutil.copy(build.exe("fake_powershell"), bin_dir / "powershell.exe")
        env.update(WINEPATH=build.path(bin_dir), FAKE_POWERSHELL_LOG=build.path(log))
    r = build.run("velk-installer", ["-url", rel.url, "-dir", "My Velk"], env=env, cwd=work,
                  timeout=300)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 0, err
    assert "  Install to: My Velk\n" in out, "the banner shows -dir as typed"
    home = build.path(work / "My Velk")
    sep = "\\" if build.windows else "/"
    script = home + sep + ("launch.bat" if build.windows else "launch.sh")
    assert f"  Launcher installed: {script}\n" in out
    assert "warning" not in err, err
    if build.windows:
        records = [json.loads(line) for line in log.read_text("utf-8").splitlines()]
        assert len(records) == 3
        for rec, target in zip(records, [script, script, home + "\\uninstall.bat"]):
            command = rec["args"][2]
            assert f"$s.TargetPath='{target}';" in command, command
            assert f"$s.WorkingDirectory='{home}';" in command, command
            assert f"$s.IconLocation='{home}\\app\\kelspire\\images\\app_icon.png';" in command
    else:
        for entry in (tmp_path / "Desktop" / "Velk.desktop",
                      tmp_path / "share" / "applications" / "Velk.desktop"):
            text = entry.read_text("utf-8")
            assert f"\nPath={home}\n" in text and f'\nExec="{script}"\n' in text, text


# --- an install folder too deep for cmd.exe ----------------------------------

def dir_of_length(root, n, windows_form):
    """A folder below `root` whose path, in the form the program gets,
    is `n` characters long."""
    d = root
    while len(windows_form(d)) < n:
        d = d / ("d" * min(60, n - len(windows_form(d)) - 1))
    assert len(windows_form(d)) == n, windows_form(d)
    return d


def test_install_dir_too_long_for_the_launcher(build, server, tmp_path):
    if not build.windows:
        pytest.skip("launch.sh runs from folders of any depth: the limit is cmd.exe's")
    rel = Release(server, build, payloads(build))

    # One character too many: refused before anything is wiped or fetched.
    d = dir_of_length(tmp_path / "long", 241, build.path)
    d.mkdir(parents=True)
    (d / "keep.txt").write_text("an earlier installation")
    r = build.run("velk-installer", ["-url", rel.url, "-dir", build.path(d), "-force"],
                  env=install_env(tmp_path), timeout=300)
    assert r.returncode == 1
    assert r.stderr.decode() == (f"ERROR: install dir {build.path(d)} is too long for the "
                                 "launcher (241 characters; at most 240)\n")
    assert "Removing" not in r.stdout.decode()
    assert server.requests == [], "not even the manifest"
    assert sorted(p.name for p in d.iterdir()) == ["keep.txt"]

    # At the limit: installed, and cmd.exe really starts the interpreter.
    d = dir_of_length(tmp_path / "limit", 240, build.path)
    code, out, err = install(build, rel.url, d, tmp_path)
    assert code == 0, err
    run = subprocess.run(["wine", "cmd", "/c", build.path(d / "launch.bat")],
                         capture_output=True, env=build.env(), timeout=120)
    lines = run.stdout.decode("utf-8", "replace").splitlines()
    assert "arg=kelspire.client" in lines and f"cwd={build.path(d / 'app')}" in lines, (
        lines, run.stderr.decode("utf-8", "replace"))
