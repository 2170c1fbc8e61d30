"""Shared fixtures: the two builds, running their programs (the Windows ones
under Wine), and paths in the form each build expects."""

import os
import pathlib
import shutil
import subprocess
import warnings

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# VELK_E2E_BUILD_ROOT points the tests at other build folders (<root>/linux,
# <root>/windows), so that developers sharing a tree test their own builds.
BUILD = pathlib.Path(os.environ.get("VELK_E2E_BUILD_ROOT") or ROOT / "build")
BUILDS = ("linux", "windows")


def pytest_addoption(parser):
    parser.addoption("--builds", default="linux,windows",
                     help="comma-separated builds to test: linux, windows")


def pytest_generate_tests(metafunc):
    if "build" in metafunc.fixturenames:
        chosen = metafunc.config.getoption("--builds").split(",")
        metafunc.parametrize("build", [b for b in BUILDS if b in chosen], indirect=True)


class Build:
    """One build of the installer and its test tools."""

    def __init__(self, name, wineprefix):
        self.name = name
        self.windows = name == "windows"
        self.dir = BUILD / name
        self.wineprefix = wineprefix

    def exe(self, program):
        # The shipped program obeys no test variable: the tests run its
        # twin that does (installer_testing), apart from the questions
        # about the shipped file itself (shipped_exe).
        if program == "velk-installer":
            program = "installer_testing"
        return self.shipped_exe(program)

    def shipped_exe(self, program):
        p = self.dir / (program + (".exe" if self.windows else ""))
        if not p.exists():
            pytest.fail(f"{p} is not built: run scripts/build {self.name}")
        return p

    def path(self, p):
        """A host path as the program sees it (Wine maps / to Z:)."""
        p = str(p)
        if self.windows and p.startswith("/"):
            return "Z:" + p.replace("/", "\\")
        return p

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELK_")}
        # A second of retry pause lasts 10 ms: retry lines read as a user
        # sees them, and no test sleeps for seconds per retried request.
        env["VELK_TEST_RETRY_SECOND_MS"] = "10"
        if self.windows:
            env["WINEPREFIX"] = str(self.wineprefix)
            env["WINEDEBUG"] = "-all"
            # Keep Wine from trying to pop up dialogs or install Mono/Gecko.
            env["WINEDLLOVERRIDES"] = "mscoree=;mshtml="
            env.setdefault("DISPLAY", "")
        if extra:
            env.update(extra)
        return env

    def run(self, program, args=(), env=None, cwd=None, timeout=120, stdin=subprocess.DEVNULL,
            inner_env=None):
        """Runs a program of this build; returns the CompletedProcess with
        stdout and stderr as bytes. `inner_env` variables are set inside the
        program's own process tree: Wine resets the profile variables
        (LOCALAPPDATA, USERPROFILE, APPDATA) that come from the host."""
        cmd = [str(self.exe(program)), *args]
        if inner_env:
            cmd = [str(self.exe("with_env")),
                   *("%s=%s" % kv for kv in inner_env.items()), "--",
                   self.path(cmd[0]), *args]
        if self.windows:
            cmd = ["wine", *cmd]
        r = subprocess.run(cmd, env=self.env(env), cwd=cwd, timeout=timeout,
                           stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.windows and program.startswith(("velk-installer", "installer_")) and \
                r.returncode == 1 and not r.stderr and stdin == subprocess.DEVNULL:
            # Every failure of the installer says why on stderr: a silent 1
            # is Wine's own (seen about once in a thousand starts, on a
            # loaded machine, with its messages turned off). The warning
            # keeps what it printed; a second start shows what the
            # program does.
            warnings.warn("Wine ended %s with 1 and nothing on stderr (stdout %r); started "
                          "again" % (program, r.stdout[-200:]))
            r = subprocess.run(cmd, env=self.env(env), cwd=cwd, timeout=timeout,
                               stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return r

    def wine_user_dir(self):
        """The Wine prefix's folder of the current user."""
        users = pathlib.Path(self.wineprefix) / "drive_c" / "users"
        return users / os.environ.get("USER", "root")


@pytest.fixture(scope="session")
def wineprefix(tmp_path_factory):
    """One Wine prefix and one wineserver for the whole run.

    Left alone, Wine stops a prefix's background services a few seconds
    after its last program ends, and the next program starts them again.
    Those services then hold that program's stderr, so a fault inside one
    of them (seen: a driver host's page fault) reads as the program's own
    output, and a test that checks stderr fails for nothing our code did.
    A persistent wineserver keeps the services that the first, silenced
    start made, and spares every later program their start-up."""
    prefix = tmp_path_factory.mktemp("wineprefix")
    if not shutil.which("wine"):
        yield prefix
        return
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree=;mshtml=")
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], timeout=60, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], timeout=300, **quiet)
    try:
        yield prefix
    finally:
        subprocess.run(["wineserver", "-k"], timeout=60, **quiet)


@pytest.fixture
def build(request, wineprefix):
    return Build(request.param, wineprefix)
