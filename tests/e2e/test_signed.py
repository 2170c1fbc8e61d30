"""Signed manifests, the installation receipt and the downgrade guard, for
both builds. `installer_signed` has the two public keys of its build
folder's test-keys/ baked in; `velk-installer` has none."""

import base64
import hashlib
import json
import pathlib
import re
import subprocess

import pytest

import loopback
from test_install import key_of, payloads

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def server():
    with loopback.Server() as srv:
        yield srv


def sign(key, body):
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key), "-binary"],
                         input=body, stdout=subprocess.PIPE, check=True).stdout
    return base64.b64encode(der) + b"\n"


def key_file(build, name):
    return build.dir / "test-keys" / (name + ".pem")


class Release:
    """Three payloads and a manifest (not yet signed) on the server."""

    def __init__(self, server, build, version="3.1.0", at=""):
        self.server = server
        self.at = at
        archives = payloads(build)
        urls = [server.route(at + "/p%d.tar.gz" % i, loopback.Body(a))
                for i, a in enumerate(archives)]
        sums = [hashlib.sha256(a).hexdigest() for a in archives]
        doc = {"version": version, "released_at": "2026-12-10",
               "app_url": urls[2], "app_sha256": sums[2],
               "platforms": {key_of(build): {
                   "python_url": urls[0], "python_sha256": sums[0],
                   "libs_url": urls[1], "libs_sha256": sums[1]}}}
        self.body = json.dumps(doc, indent=1).encode()
        self.url = server.route(at + "/manifest.json", loopback.Body(self.body))

    def sign_with(self, key, body=None):
        self.server.route(self.at + "/manifest.json.sig",
                          loopback.Body(sign(key, body or self.body)))

    def archive_requests(self):
        return [r.path for r in self.server.requests
                if r.path.startswith(self.at + "/") and r.path.endswith(".tar.gz")]


def run(build, program, url, d, home, *extra):
    env = {"HOME": str(home), "XDG_DATA_HOME": str(home / "share"),
           "XDG_DESKTOP_DIR": str(home / "Desktop"), "PATH": "/usr/bin:/bin"}
    r = build.run(program, ["-url", url, "-dir", build.path(d), *extra], env=env, timeout=300)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def test_release_published_with_a_signing_key_installs_and_leaves_a_receipt(
        build, server, tmp_path):
    archives = payloads(build)
    names = []
    for i, a in enumerate(archives):
        names.append(tmp_path / ("p%d.tar.gz" % i))
        names[-1].write_bytes(a)
        server.route("/p%d.tar.gz" % i, loopback.Body(a))
    out_dir = tmp_path / "site"
    out_dir.mkdir()
    subprocess.run([str(ROOT / "scripts" / "publish"), "--version", "3.1.0",
                    "--released-at", "2026-12-10",
                    "--app", str(names[2]), server.url("/p2.tar.gz"),
                    "--platform", key_of(build),
                    "--python", str(names[0]), server.url("/p0.tar.gz"),
                    "--libs", str(names[1]), server.url("/p1.tar.gz"),
                    "-o", str(out_dir / "manifest.json"),
                    "--sign-key", str(key_file(build, "second"))], check=True)
    url = server.route("/kelspire/manifest.json",
                       loopback.Body((out_dir / "manifest.json").read_bytes()))
    # The signature follows redirects like the manifest.
    server.route("/kelspire/manifest.json.sig", loopback.Redirect("/sigs/m.sig", 302))
    server.route("/sigs/m.sig", loopback.Body((out_dir / "manifest.json.sig").read_bytes()))

    d = tmp_path / "Velk"
    code, out, err = run(build, "installer_signed", url + "?channel=stable", d, tmp_path)
    assert code == 0, err
    assert out.endswith("\n\nInstalled.\n")
    assert "/kelspire/manifest.json.sig?channel=stable" in [r.path for r in server.requests]

    receipt = json.loads((d / "installed.json").read_text(encoding="utf-8"))
    published = json.loads((out_dir / "manifest.json").read_text())
    entry = published["platforms"][key_of(build)]
    assert receipt["version"] == "3.1.0" and receipt["released_at"] == "2026-12-10"
    assert [receipt["python_sha256"], receipt["libs_sha256"], receipt["app_sha256"]] == [
        entry["python_sha256"], entry["libs_sha256"], published["app_sha256"]]
    assert receipt["manifest_url"] == url + "?channel=stable"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", receipt["installed_at"])
    assert not (d / "installed.json.tmp").exists()


@pytest.mark.parametrize("case,cause", [
    ("tampered", "does not verify with any of the 2 baked keys"),
    ("unknown key", "does not verify with any of the 2 baked keys"),
    ("missing", "manifest GET {url}.sig returned 404"),
    ("not base64", "the signature file is not base64"),
    ("empty", "the signature file is empty"),
])
def test_unsigned_or_badly_signed_manifest_is_refused_before_any_download(
        build, server, tmp_path, case, cause):
    rel = Release(server, build)
    if case == "tampered":
        rel.sign_with(key_file(build, "first"))
        server.route("/manifest.json",
                     loopback.Body(rel.body.replace(b'"3.1.0"', b'"3.1.1"')))
    elif case == "unknown key":
        other = tmp_path / "other.pem"
        subprocess.run([str(ROOT / "scripts" / "keygen"), str(other)], check=True,
                       stdout=subprocess.DEVNULL)
        rel.sign_with(other)
    elif case == "not base64":
        server.route("/manifest.json.sig", loopback.Body(b"-----BEGIN SIGNATURE-----\n"))
    elif case == "empty":
        server.route("/manifest.json.sig", loopback.Body(b""))
    d = tmp_path / "Velk"
    code, out, err = run(build, "installer_signed", rel.url, d, tmp_path)
    assert code == 1
    assert err == "ERROR: fetch manifest: signature: %s\n" % cause.format(url=rel.url)
    assert "Version" not in out
    assert rel.archive_requests() == []
    assert not (d / "installed.json").exists()


def test_build_without_keys_does_not_ask_for_a_signature(build, server, tmp_path):
    rel = Release(server, build)
    server.route("/manifest.json.sig", loopback.Body(b"not a signature"))
    code, out, err = run(build, "velk-installer", rel.url, tmp_path / "Velk", tmp_path)
    assert code == 0, err
    assert [r.path for r in server.requests if not r.path.endswith(".tar.gz")] == [
        "/manifest.json"]


def test_older_release_is_refused_unless_forced(build, server, tmp_path):
    d = tmp_path / "Velk"
    newer = Release(server, build, version="1.3.1", at="/new")
    newer.sign_with(key_file(build, "first"))
    assert run(build, "installer_signed", newer.url, d, tmp_path)[0] == 0
    (d / "app" / "marker").write_text("from 1.3.1")

    older = Release(server, build, version="1.2.0", at="/old")
    older.sign_with(key_file(build, "first"))
    code, out, err = run(build, "installer_signed", older.url, d, tmp_path)
    assert code == 1
    assert err == ("ERROR: manifest version 1.2.0 is older than the installed 1.3.1; run with "
                   "-force to install it anyway\n")
    assert "  Version 1.2.0 (released 2026-12-10)\n" in out
    assert older.archive_requests() == []
    assert (d / "app" / "marker").exists()

    code, out, err = run(build, "installer_signed", older.url, d, tmp_path, "-force")
    assert code == 0, err
    assert json.loads((d / "installed.json").read_text())["version"] == "1.2.0"
    # Now the same release again, and a newer one, go through unforced.
    assert run(build, "installer_signed", older.url, d, tmp_path)[0] == 0
    assert run(build, "installer_signed", newer.url, d, tmp_path)[0] == 0


def test_build_with_a_setting_that_is_not_a_key_stops_at_start(build, tmp_path):
    r = build.run("installer_bad_keys", ["-dir", build.path(tmp_path / "Velk")])
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == (
        "ERROR: invalid VELK_MANIFEST_PUBLIC_KEYS baked at build time: key 1 is not an ECDSA "
        "P-256 public key (base64 of the uncompressed point or of the SubjectPublicKeyInfo)\n")
    assert not (tmp_path / "Velk").exists()
