"""The launcher end to end: launcher_probe writes the launch script and the
shortcuts, then the script really runs with a stand-in interpreter
(fake_python), under Wine's cmd.exe for the Windows build and under sh for
the Linux build. fake_powershell and fake_timeout stand in for the Windows
programs Wine lacks."""

import json
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

PLAIN = "Velk plain"
ODD = "Zo\u00eb & Co %x% O'Brien"
# Brackets too, which end the script's if-blocks when a path stands unquoted.
BRACKETS = "Zo\u00eb & Co (O'Brien)"
# What the application must receive through a server build's key.
KEY = "k%ey&x%PATH%^!)'"


def module_of(edition):
    return "kelspire.server" if edition == "server" else "kelspire.client"


def display_of(edition):
    return "Velk Server" if edition == "server" else "Velk"


def make_install(build, root, name):
    """An install directory with the stand-in interpreter in place."""
    d = root / name
    (d / "app").mkdir(parents=True)
    (d / "libs").mkdir()
    if build.windows:
        (d / "python").mkdir()
        shutil.copy(build.exe("fake_python"), d / "python" / "python.exe")
    else:
        (d / "python" / "bin").mkdir(parents=True)
        shutil.copy(build.exe("fake_python"), d / "python" / "bin" / "python3")
    return d


def parse_python_output(out):
    args, values = [], {}
    for line in out.decode("utf-8").splitlines():
        name, _, value = line.partition("=")
        if name == "arg":
            args.append(value)
        else:
            values[name] = value
    return args, values


def ps_quote(s):
    for q in ("'", "\u2018", "\u2019", "\u201a", "\u201b"):
        s = s.replace(q, q + q)
    return s


def shortcut_command(shortcut, target, workdir, icon):
    return ("$ws=New-Object -ComObject WScript.Shell;\n"
            f"$s=$ws.CreateShortcut('{ps_quote(shortcut)}');\n"
            f"$s.TargetPath='{ps_quote(target)}';\n"
            f"$s.WorkingDirectory='{ps_quote(workdir)}';\n"
            f"$s.IconLocation='{ps_quote(icon)}';\n"
            "$s.Save()")


def check_application_run(build, d, out, edition, key):
    """The interpreter got the module, the app folder and the environment."""
    sep = "\\" if build.windows else "/"
    home = build.path(d)
    args, env = parse_python_output(out)
    assert args == ["-m", module_of(edition)]
    assert env["cwd"] == home + sep + "app"
    assert env["INSTALL_DIR"] == home
    assert env["KELSPIRE_LAUNCHER"] == home + sep + ("launch.bat" if build.windows else "launch.sh")
    opus = "opus.dll" if build.windows else "libopus.so.0"
    assert env["KELSPIRE_OPUS_LIB"] == home + sep + "libs" + sep + opus
    assert env["PATH_FIRST"] == home + sep + "libs"
    if not build.windows:
        assert env["LD_LIBRARY_PATH"].split(":")[0] == home + "/libs"
    want_key = key if edition == "server" else ""
    assert env["KELSPIRE_SERVER_API_KEY"] == want_key


# --- Windows ---------------------------------------------------------------

def win_tools(build, root):
    """A folder with powershell.exe and timeout.exe stand-ins."""
    bin_dir = root / "bin"
    bin_dir.mkdir()
    shutil.copy(build.exe("fake_powershell"), bin_dir / "powershell.exe")
    shutil.copy(build.exe("fake_timeout"), bin_dir / "timeout.exe")
    return bin_dir


def run_bat(build, d, args, env, cwd=None):
    """Runs launch.bat through Wine's cmd.exe. From the install directory
    the script is named plainly; from elsewhere `call` takes the quoted full
    path, since cmd /c strips the quotes of a first argument holding &."""
    if cwd is None:
        cmd = ["wine", "cmd", "/c", "launch.bat", *args]
        cwd = d
    else:
        cmd = ["wine", "cmd", "/c", "call", build.path(d / "launch.bat"), *args]
    return subprocess.run(cmd, env=build.env(env), cwd=cwd, timeout=120,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


@pytest.mark.parametrize("name", [PLAIN, BRACKETS, ODD])
@pytest.mark.parametrize("edition,key", [("client", ""), ("server", KEY), ("client", KEY)])
def test_windows_script_and_shortcuts(build, tmp_path, name, edition, key):
    if not build.windows:
        pytest.skip("launch.bat and .lnk shortcuts belong to the Windows build")
    d = make_install(build, tmp_path, name)
    bin_dir = win_tools(build, tmp_path)
    ps_log = tmp_path / "powershell.log"
    timeout_log = tmp_path / "timeout.log"
    env = {"WINEPATH": build.path(bin_dir), "FAKE_POWERSHELL_LOG": build.path(ps_log),
           "FAKE_TIMEOUT_LOG": build.path(timeout_log),
           "FAKE_TIMEOUT_PROBE": build.path(d / "app.new")}

    r = build.run("launcher_probe", [build.path(d), edition, key], env=env)
    home = build.path(d)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == f"  Launcher installed: {home}\\launch.bat\n"
    # PowerShell's standard error is ours, its standard output the null device.
    assert r.stderr.decode() == "fake powershell stderr\n" * 3

    script = (d / "launch.bat").read_bytes()
    assert script.startswith(b"@echo off\nsetlocal EnableExtensions DisableDelayedExpansion\n"
                             b"set \"INSTALL_DIR=%~dp0\"\n")
    assert home.encode() not in script, "no path is pasted into the script"
    assert (b"\r\n" in script) == (edition == "server" and key != "")

    user = "C:\\users\\" + os.environ.get("USER", "root")
    locations = [user + "\\Desktop\\",
                 user + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\"]
    icon = home + "\\app\\kelspire\\images\\app_icon.png"
    records = [json.loads(line) for line in ps_log.read_text("utf-8").splitlines()]
    assert [rec["args"] for rec in records] == [
        ["-NoProfile", "-Command", shortcut_command(loc + name, home + "\\" + script, home, icon)]
        for loc, name, script in [
            (locations[0], display_of(edition) + ".lnk", "launch.bat"),
            (locations[1], display_of(edition) + ".lnk", "launch.bat"),
            (locations[1], "Uninstall " + display_of(edition) + ".lnk", "uninstall.bat")]]
    assert all(rec["stdin"] == "" for rec in records)

    # A staged update is swapped in; --restart waits first (timeout /t 2).
    (d / "app" / "old").write_text("old")
    (d / "app.new").mkdir()
    (d / "app.new" / "new").write_text("new")
    r = run_bat(build, d, ["--restart"], env)
    if "%" in name and b" & Co  O'Brien\\python\\python.exe" in r.stderr:
        pytest.xfail("Wine's cmd.exe expands %x% again inside the value of %~dp0 "
                     "(Windows expands once), so the path it runs has lost %x%")
    assert r.returncode == 0, r.stderr.decode()
    check_application_run(build, d, r.stdout, edition, key)
    assert sorted(p.name for p in (d / "app").iterdir()) == ["new"]
    assert not (d / "app.new").exists()
    assert timeout_log.read_text() == "args=/t 2 /nobreak probe=yes\n"

    # Started from elsewhere without an argument: the same run, no pause.
    other = tmp_path / "elsewhere"
    other.mkdir()
    r = run_bat(build, d, [], env, cwd=other)
    assert r.returncode == 0, r.stderr.decode()
    check_application_run(build, d, r.stdout, edition, key)
    assert timeout_log.read_text() == "args=/t 2 /nobreak probe=yes\n"


def test_windows_without_powershell_two_warnings(build, tmp_path):
    if not build.windows:
        pytest.skip("PowerShell shortcuts belong to the Windows build")
    d = make_install(build, tmp_path, PLAIN)
    # A powershell.exe in the current directory must not be picked up.
    bin_dir = win_tools(build, tmp_path)
    log = tmp_path / "powershell.log"
    r = build.run("launcher_probe", [build.path(d), "server", ""], cwd=bin_dir,
                  env={"PROBE_PATH": "C:\\windows\\system32",
                       "FAKE_POWERSHELL_LOG": build.path(log)})
    assert r.returncode == 0, r.stderr.decode()
    user = "C:\\users\\" + os.environ.get("USER", "root")
    programs = user + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"
    assert r.stderr.decode() == "".join(
        f"  warning: could not create shortcut {loc}: "
        "powershell: executable file not found in %PATH%\n"
        for loc in (user + "\\Desktop\\Velk Server.lnk", programs + "\\Velk Server.lnk",
                    programs + "\\Uninstall Velk Server.lnk"))
    assert r.stdout.decode() == f"  Launcher installed: {build.path(d)}\\launch.bat\n"
    assert not log.exists()


def test_windows_powershell_failure_is_a_warning(build, tmp_path):
    if not build.windows:
        pytest.skip("PowerShell shortcuts belong to the Windows build")
    d = make_install(build, tmp_path, PLAIN)
    bin_dir = win_tools(build, tmp_path)
    r = build.run("launcher_probe", [build.path(d), "client", ""],
                  env={"WINEPATH": build.path(bin_dir), "FAKE_POWERSHELL_EXIT": "3"})
    assert r.returncode == 0
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 6
    assert lines[0] == lines[2] == lines[4] == "fake powershell stderr"
    assert lines[1].startswith("  warning: could not create shortcut C:\\users\\")
    assert lines[1].endswith("\\Desktop\\Velk.lnk: powershell: exit status 3")
    assert lines[3].endswith("\\Start Menu\\Programs\\Velk.lnk: powershell: exit status 3")
    assert lines[5].endswith(
        "\\Start Menu\\Programs\\Uninstall Velk.lnk: powershell: exit status 3")


@pytest.mark.parametrize("key", ['ab"&calc', "ab\ncalc"])
def test_key_that_would_break_the_script_is_refused(build, tmp_path, key):
    d = make_install(build, tmp_path, PLAIN)
    bin_dir = win_tools(build, tmp_path) if build.windows else None
    log = tmp_path / "powershell.log"
    env = {"WINEPATH": build.path(bin_dir), "FAKE_POWERSHELL_LOG": build.path(log)} \
        if build.windows else {"XDG_DESKTOP_DIR": str(tmp_path / "desk"),
                               "XDG_DATA_HOME": str(tmp_path / "data")}
    r = build.run("launcher_probe", [build.path(d), "server", key], env=env)
    if build.windows:
        assert r.returncode == 1
        assert r.stderr.decode().startswith(
            "ERROR: launcher: the API key cannot be written into launch.bat")
        assert "calc" not in r.stderr.decode(), "the key is a secret"
        assert not (d / "launch.bat").exists()
        assert not log.exists()
    else:
        # A shell script holds any key inside single quotes.
        assert r.returncode == 0, r.stderr.decode()
        r = subprocess.run([str(d / "launch.sh")], stdout=subprocess.PIPE, timeout=60)
        assert r.returncode == 0
        assert f"KELSPIRE_SERVER_API_KEY={key}\n".encode() in r.stdout


def test_script_write_failure_ends_the_step(build, tmp_path):
    d = make_install(build, tmp_path, PLAIN)
    name = "launch.bat" if build.windows else "launch.sh"
    (d / name / "x").mkdir(parents=True)  # a folder where the script goes
    log = tmp_path / "powershell.log"
    env = {"FAKE_POWERSHELL_LOG": build.path(log)}
    if build.windows:
        env["WINEPATH"] = build.path(win_tools(build, tmp_path))
    else:
        env.update(XDG_DESKTOP_DIR=str(tmp_path / "desk"), XDG_DATA_HOME=str(tmp_path / "data"))
    r = build.run("launcher_probe", [build.path(d), "client", ""], env=env)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(f"ERROR: launcher: write {name}: ")
    assert r.stdout == b"", "no closing line"
    assert not log.exists() and not (tmp_path / "desk").exists(), "no shortcuts"


# --- Linux -----------------------------------------------------------------

def desktop_unescape(value):
    """A string value of a desktop entry, its escapes resolved."""
    out, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[value[i + 1]]
            i += 2
        else:
            out += value[i]
            i += 1
    return out


def exec_argument(value):
    """The one quoted argument of an Exec value."""
    assert value.startswith('"') and value.endswith('"'), value
    out, i, body = "", 0, value[1:-1]
    while i < len(body):
        if body[i] == "\\":
            out += body[i + 1]
            i += 2
        elif body[i] == "%":
            assert body[i + 1] == "%"
            out += "%"
            i += 2
        else:
            out += body[i]
            i += 1
    return out


@pytest.mark.parametrize("name", [PLAIN, ODD + " $HOME `x` \\ \"q\""])
@pytest.mark.parametrize("edition,key", [("client", ""), ("server", KEY + '"$(id)'),
                                      ("client", KEY)])
def test_linux_script_and_desktop_entries(build, tmp_path, name, edition, key):
    if build.windows:
        pytest.skip("launch.sh and .desktop entries belong to the Linux build")
    d = make_install(build, tmp_path, name)
    desk, data = tmp_path / "desk", tmp_path / "data"
    env = {"XDG_DESKTOP_DIR": str(desk), "XDG_DATA_HOME": str(data)}
    r = build.run("launcher_probe", [str(d), edition, key], env=env)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stderr == b""
    assert r.stdout.decode() == f"  Launcher installed: {d}/launch.sh\n"

    script = d / "launch.sh"
    holds_key = edition == "server" and key != ""
    assert stat.S_IMODE(script.stat().st_mode) == (0o700 if holds_key else 0o755)
    assert str(d).encode() not in script.read_bytes(), "no path is pasted into the script"

    entries = [(desk / (display_of(edition) + ".desktop"), 0o755),
               (data / "applications" / (display_of(edition) + ".desktop"), 0o644)]
    for entry, mode_bits in entries:
        assert stat.S_IMODE(entry.stat().st_mode) == mode_bits
        v = subprocess.run(["desktop-file-validate", str(entry)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        assert v.returncode == 0, v.stdout.decode()
        assert b"error" not in v.stdout.lower(), v.stdout.decode()
        fields = dict(line.split("=", 1) for line in entry.read_text("utf-8").splitlines()[1:])
        assert fields["Type"] == "Application" and fields["Terminal"] == "false"
        assert desktop_unescape(fields["Name"]) == display_of(edition)
        assert exec_argument(desktop_unescape(fields["Exec"])) == str(script)
        assert desktop_unescape(fields["Path"]) == str(d)
        assert desktop_unescape(fields["Icon"]) == str(d / "app/kelspire/images/app_icon.png")

    # A staged update is swapped in; --restart pauses first (sleep 2).
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sleep").symlink_to(build.exe("fake_timeout"))
    timeout_log = tmp_path / "sleep.log"
    run_env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}",
                   FAKE_TIMEOUT_LOG=str(timeout_log), FAKE_TIMEOUT_PROBE=str(d / "app.new"))
    run_env.pop("LD_LIBRARY_PATH", None)
    (d / "app" / "old").write_text("old")
    (d / "app.new").mkdir()
    (d / "app.new" / "new").write_text("new")
    r = subprocess.run([str(script), "--restart"], env=run_env, cwd=tmp_path,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    check_application_run(build, d, r.stdout, edition, key)
    assert sorted(p.name for p in (d / "app").iterdir()) == ["new"]
    assert not (d / "app.new").exists()
    assert timeout_log.read_text() == "args=2 probe=yes\n"
    _, values = parse_python_output(r.stdout)
    assert values["LD_LIBRARY_PATH"] == str(d / "libs"), "no empty element for the cwd"

    # Started by sh from inside the folder, without an argument: no pause.
    r = subprocess.run(["sh", "launch.sh"], env=run_env, cwd=d,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    check_application_run(build, d, r.stdout, edition, key)
    assert timeout_log.read_text() == "args=2 probe=yes\n"


@pytest.mark.parametrize("how", ["link to the script", "relative link to a link",
                                 "link to the folder"])
def test_linux_script_through_a_link_starts_its_installation(build, tmp_path, how):
    if build.windows:
        pytest.skip("Wine creates no links (CreateSymbolicLinkW makes nothing)")
    d = make_install(build, tmp_path, PLAIN)
    r = build.run("launcher_probe", [str(d), "client", ""],
                  env={"XDG_DESKTOP_DIR": str(tmp_path / "desk"),
                       "XDG_DATA_HOME": str(tmp_path / "data")})
    assert r.returncode == 0, r.stderr.decode()
    # The folder it is started from looks like an installation of its own.
    other = make_install(build, tmp_path, "other")
    if how == "link to the script":
        link = other / "velk"
        link.symlink_to(d / "launch.sh")
    elif how == "relative link to a link":
        (tmp_path / "hop").symlink_to(PLAIN + "/launch.sh")
        link = other / "start velk"
        link.symlink_to("../hop")
    else:
        (other / "velk").symlink_to(d)
        link = other / "velk" / "launch.sh"
    r = subprocess.run([str(link)], cwd=other, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    check_application_run(build, d, r.stdout, "client", "")
