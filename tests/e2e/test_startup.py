"""The installer from its command line to the release's version line, for
both builds, against a loopback distribution server."""

import json
import os

import pytest

import loopback

BULLET = "\u2022"


def key_of(build):
    return "windows-amd64" if build.windows else "linux-amd64"


def manifest(build, **extra):
    doc = {"version": "2.5.0", "released_at": "2026-12-01",
           "platforms": {key_of(build): {}}}
    doc.update(extra)
    return json.dumps(doc).encode()


@pytest.fixture
def server():
    with loopback.Server() as srv:
        yield srv


NO_DIGEST = "ERROR: download Python runtime: the manifest gives no SHA-256 digest for it"


def checked_release(code, out, err):
    """The run got through the release check: the version line is out, and
    it stopped at the first payload, which these manifests leave empty."""
    return code == 1 and "  Version 2.5.0 (released 2026-12-01)\n\n" in out and \
        err.splitlines()[-1].startswith(NO_DIGEST)


def run(build, args, program="velk-installer", env=None, cwd=None, timeout=120,
        inner_env=None):
    r = build.run(program, args, env=env, cwd=cwd, timeout=timeout, inner_env=inner_env)
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


def usage(program_shown):
    return ("Usage of %s:\n"
            "  -dir string\n"
            "    \tinstall directory (default: per-OS standard path)\n"
            "  -force\n"
            "    \twipe install dir before installing\n"
            "  -url string\n"
            "    \tmanifest URL (default \"https://downloads.velk.example/kelspire/manifest.json\")\n"
            % program_shown)


def banner(build, mode, install_dir, url):
    return ("Velk %s installer\n  Platform:   %s\n  Install to: %s\n  Manifest:   %s\n\n"
            % (mode, key_of(build), install_dir, url))


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"], ["-help=x"], ["-dir", "d", "-h"]])
def test_help_writes_only_the_usage(build, tmp_path, args):
    code, out, err = run(build, args, program="installer_bad_mode", cwd=tmp_path)
    assert code == 0
    assert out == ""
    assert err.startswith("Usage of ") and err.endswith(usage("X").split("\n", 1)[1])
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args,message", [
    (["-dir"], "flag needs an argument: -dir"),
    (["-x"], "flag provided but not defined: -x"),
    (["---x"], "bad flag syntax: ---x"),
    (["-force=maybe"], 'invalid boolean value "maybe" for -force: parse error'),
])
def test_bad_command_line_exits_2_with_message_and_usage(build, args, message):
    code, out, err = run(build, args, program="installer_bad_mode")
    assert code == 2
    assert out == ""
    first, rest = err.split("\n", 1)
    assert first == message
    assert rest.startswith("Usage of ") and rest.endswith(usage("X").split("\n", 1)[1])


@pytest.mark.parametrize("args,stray", [
    (["-dir", "{d}/My", "Apps", "-force"], "Apps"),
    (["-dir", "{d}/Velk", "--", "-force"], "-force"),
    (["{d}/Velk"], "{d}/Velk"),
])
def test_stray_argument_stops_before_anything_is_made(build, tmp_path, args, stray):
    d = build.path(tmp_path)
    code, out, err = run(build, [a.format(d=d) for a in args], cwd=tmp_path)
    assert (code, out) == (2, "")
    first, rest = err.split("\n", 1)
    assert first == "unexpected argument: " + stray.format(d=d)
    assert rest.startswith("Usage of ") and rest.endswith(usage("X").split("\n", 1)[1])
    assert list(tmp_path.iterdir()) == []


def test_invalid_mode_fails_before_warning_and_banner(build):
    code, out, err = run(build, [], program="installer_bad_mode")
    assert (code, out) == (1, "")
    assert err == 'ERROR: invalid Mode "Client" baked at build time (expected client|server)\n'


def test_key_that_the_launch_script_cannot_hold_stops_at_start(build, server, tmp_path):
    url = server.route("/m.json", loopback.Body(manifest(build)))
    d = tmp_path / "srv"
    code, out, err = run(build, ["-dir", build.path(d), "-url", url], program="installer_quote_key")
    if build.windows:  # a double quote would end launch.bat's quoted set line
        assert (code, out) == (1, "")
        assert err.startswith("ERROR: invalid SERVER_API_KEY baked at build time: "), err
        assert 'a"b' not in err  # the key itself is never shown
        assert not d.exists()
    else:  # launch.sh quotes any key but a NUL
        assert checked_release(code, out, err), err


def test_server_build_without_key_warns_then_goes_on(build, server, tmp_path):
    url = server.route("/m.json", loopback.Body(manifest(build)))
    d = build.path(tmp_path / "srv")
    code, out, err = run(build, ["-dir", d, "-url", url], program="installer_server_nokey")
    assert checked_release(code, out, err), err
    assert err.splitlines(keepends=True)[0] == ("WARN: server installer was built without a SERVER_API_KEY \u2014 registered "
                   "servers won't appear in the public directory until you re-run the installer "
                   "with a key-bearing build.\n")
    assert out.startswith(banner(build, "server", d, url))
    code, out, err = run(build, ["-dir", d, "-url", url], program="installer_server_key")
    assert checked_release(code, out, err) and "WARN" not in err


def test_release_check_prints_banner_fetch_and_version(build, server, tmp_path):
    url = server.route("/m.json", loopback.Body(manifest(build, extra_member=[1, {"x": None}])))
    d = build.path(tmp_path / "a" / "b")
    code, out, err = run(build, ["-dir", d, "-url", url])
    assert checked_release(code, out, err), err
    assert out.startswith(banner(build, "client", d, url) + BULLET + " Fetching manifest...\n"
                          + "  Version 2.5.0 (released 2026-12-01)\n\n")
    assert (tmp_path / "a" / "b").is_dir()
    # The installer sends no request headers of its own.
    names = set(loopback.header_names(server.requests[-1])) - {"host", "connection"}
    assert not names & {"user-agent", "accept", "accept-encoding"}, names


def test_redirect_then_document(build, server, tmp_path):
    server.route("/m.json", loopback.Body(manifest(build)))
    first = server.redirect_chain("/r", 3, loopback.Body(manifest(build)), code=301)
    code, out, err = run(build, ["-dir", build.path(tmp_path), "-url", first])
    assert checked_release(code, out, err), err


@pytest.mark.parametrize("handler,want", [
    (loopback.Status(404), "ERROR: fetch manifest: manifest GET {url} returned 404\n"),
    (loopback.Status(204), "ERROR: fetch manifest: manifest GET {url} returned 204\n"),
    (loopback.Body(b"{}"), "ERROR: fetch manifest: manifest has no platforms field\n"),
    (loopback.Body(b"null"), "ERROR: fetch manifest: manifest has no platforms field\n"),
    (loopback.Body(b'{"platforms":{}}'),
     "ERROR: manifest has no entry for platform {key}\n"),
    (loopback.Body(b'{"platforms":{"Windows-AMD64":{},"Linux-AMD64":{}}}'),
     "ERROR: manifest has no entry for platform {key}\n"),
    (loopback.Body(b'{"version":1,"platforms":{}}'), "ERROR: fetch manifest: parse manifest: "),
    (loopback.Body(b""), "ERROR: fetch manifest: parse manifest: "),
])
def test_manifest_failures(build, server, tmp_path, handler, want):
    url = server.route("/m.json", handler)
    d = tmp_path / "inst"
    code, out, err = run(build, ["-dir", build.path(d), "-url", url])
    assert code == 1
    assert err.startswith(want.format(url=url, key=key_of(build))), err
    assert d.is_dir()  # created before the fetch, and left so
    assert "Version" not in out


def test_unreachable_and_empty_url(build, tmp_path):
    code, _, err = run(build, ["-dir", build.path(tmp_path), "-url", "http://127.0.0.1:9/m"])
    # A refused connection is retried first, each attempt announced.
    *retries, last = err.splitlines()
    assert len(retries) == 3 and all(x.startswith("  retrying manifest in ") for x in retries)
    assert code == 1 and last.startswith("ERROR: fetch manifest: manifest GET http://127.0.0.1:9/m: ")
    code, _, err = run(build, ["-dir", build.path(tmp_path), "-url="])
    assert code == 1 and err.startswith("ERROR: fetch manifest: manifest GET : ")


def test_stalled_manifest_body_fails_after_the_limit(build, server, tmp_path):
    url = server.route("/m.json", loopback.Stall(headers=True, length=1000))
    # The limit holds for each of the four attempts; tests shorten it.
    code, _, err = run(build, ["-dir", build.path(tmp_path), "-url", url], timeout=90,
                       env={"VELK_TEST_MANIFEST_LIMIT_MS": "1500"})
    assert code == 1
    assert err.splitlines()[-1].startswith("ERROR: fetch manifest: read manifest body: "), err
    assert len(server.requests) == 4


def test_force_keeps_the_installation_when_the_run_fails(build, server, tmp_path):
    url = server.route("/m.json", loopback.Body(manifest(build)))
    d = tmp_path / "inst"
    (d / "app").mkdir(parents=True)
    (d / "app" / "f.txt").write_text("x")
    os.chmod(d / "app" / "f.txt", 0o444)
    script = "launch.bat" if build.windows else "launch.sh"
    (d / script).write_text("the launch script")
    (d / "installed.json").write_text(json.dumps(
        {"version": "1.0.0", "released_at": "2026-01-01", "manifest_url": url,
         "installed_at": "2026-01-02T00:00:00Z", "python_sha256": "", "libs_sha256": "",
         "app_sha256": ""}))
    code, out, err = run(build, ["-force", "-dir", build.path(d), "-url", url])
    assert checked_release(code, out, err), err
    # Moved aside only at the switch, which this run never reached, and
    # said only there.
    assert BULLET + " Removing existing install..." not in out
    assert sorted(p.name for p in d.iterdir()) == [".installer.lock", "app", "installed.json",
                                                   script]
    assert (d / "app" / "f.txt").read_text() == "x"


@pytest.mark.parametrize("target", ["dot", "home", "root"])
def test_force_refuses_to_wipe_dot_home_and_root(build, tmp_path, target):
    if build.windows:
        # Wine sets the profile folder itself, inside its prefix.
        home = build.wine_user_dir()
        shown_home = "C:\\users\\" + home.name
        env = {}
    else:
        home = tmp_path / "home"
        home.mkdir()
        shown_home = str(home)
        env = {"HOME": str(home)}
    (home / "keep.txt").write_text("precious")
    d = {"dot": ".", "home": shown_home, "root": "C:\\" if build.windows else "/"}[target]
    code, out, err = run(build, ["-force", "-dir", d, "-url", "http://127.0.0.1:9/"],
                         env=env, cwd=home)
    assert code == 1
    assert err.startswith("ERROR: remove %s: " % d), err
    assert (home / "keep.txt").read_text() == "precious"


def test_install_dir_that_is_a_file(build, tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    code, _, err = run(build, ["-dir", build.path(f), "-url", "http://127.0.0.1:9/"])
    assert code == 1 and err.startswith("ERROR: create install dir: "), err


def test_relative_dir_is_used_as_typed(build, server, tmp_path):
    url = server.route("/m.json", loopback.Body(manifest(build)))
    typed = "rel" + ("\\" if build.windows else "/") + "sub" + ("\\" if build.windows else "/")
    code, out, err = run(build, ["-dir", typed, "-url", url], cwd=tmp_path)
    assert checked_release(code, out, err), err
    assert "  Install to: %s\n" % typed in out
    assert (tmp_path / "rel" / "sub").is_dir()


def test_default_install_dir_with_non_ascii_profile(build, server, tmp_path):
    url = server.route("/m.json", loopback.Body(manifest(build)))
    base = tmp_path / "Zo\u00eb" / "AppData" / "Local"
    env = ({"LOCALAPPDATA": build.path(base)} if build.windows
           else {"XDG_DATA_HOME": str(base)})
    code, out, err = run(build, ["-url", url], inner_env=env)
    assert checked_release(code, out, err), err
    assert "  Install to: %s\n" % build.path(base / "Velk") in out
    assert (base / "Velk").is_dir()
