"""Shared fixtures: the two builds, running their programs (the Windows ones
under Wine), and paths in the form each build expects."""

import os
import pathlib
import shutil
import subprocess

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
        return subprocess.run(cmd, env=self.env(env), cwd=cwd, timeout=timeout,
                              stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def wine_user_dir(self):
        """The Wine prefix's folder of the current user."""
        users = pathlib.Path(self.wineprefix) / "drive_c" / "users"
        return users / os.environ.get("USER", "root")


@pytest.fixture(scope="session")
def wineprefix(tmp_path_factory):
    """One Wine prefix for the whole run: a new prefix takes seconds."""
    prefix = tmp_path_factory.mktemp("wineprefix")
    if shutil.which("wine"):
        env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree=;mshtml=")
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return prefix


@pytest.fixture
def build(request, wineprefix):
    return Build(request.param, wineprefix)
