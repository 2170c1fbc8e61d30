"""The HTTP client layer, driven through tests/tools/http_probe against the
loopback server, for both builds."""

import struct
import subprocess
import urllib.parse
import zlib

import pytest

import loopback as lb

# Variables of the host that would change where requests go.
CLEAN_ENV = {name: "" for name in (
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
    "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR")}

OK, REQUEST_FAILED, READ_FAILED = 0, 3, 4


class Probe:
    def __init__(self, proc):
        self.code = proc.returncode
        self.fields = {}
        for line in proc.stdout.decode("utf-8", "replace").splitlines():
            key, _, value = line.partition(" ")
            self.fields[key] = value
        self.stderr = proc.stderr

    def __getitem__(self, key):
        return self.fields[key]

    def __repr__(self):
        return f"exit {self.code} {self.fields}"


def probe(build, url, total_ms=0, stall_ms=0, env=None, timeout=60):
    env = env or {}
    # Windows names are case-blind: clearing http_proxy would clear
    # HTTP_PROXY too.
    given = {name.lower() for name in env}
    extra = {k: v for k, v in CLEAN_ENV.items() if k.lower() not in given}
    extra.update(env)
    proc = build.run("http_probe", [url, str(total_ms), str(stall_ms)],
                     env=extra, timeout=timeout)
    return Probe(proc)


@pytest.fixture
def server():
    with lb.Server() as srv:
        yield srv


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    return lb.make_tls(tmp_path_factory.mktemp("tls"), names=("localhost", "origin.test"))


def allowed_headers(build):
    # WinHTTP always manages the connection with a Connection header.
    return {"host", "connection"} if build.windows else {"host"}


@pytest.mark.parametrize("handler,status,length,body", [
    (lb.Body(b"hello"), 200, 5, "hello"),
    (lb.Body(b"hello", length=False), 200, -1, "hello"),
    (lb.Body(b"hello", chunked=True), 200, -1, "hello"),
    (lb.Body(b""), 200, 0, ""),
    (lb.Body(b"\x00\xff\n", headers=[("Content-Encoding", "gzip")]), 200, 3, "\\x00\\xff\\x0a"),
    (lb.Status(404, b"missing"), 404, 7, "missing"),
    (lb.Status(204), 204, None, ""),
], ids=["length", "no-length", "chunked", "empty", "not-decoded", "404", "204"])
def test_status_length_and_body(build, server, handler, status, length, body):
    p = probe(build, server.route("/f", handler))
    assert p.code == OK, p
    assert int(p["status"]) == status
    if length is not None:
        assert int(p["length"]) == length
    assert p["body"] == body
    assert int(p["bytes"]) == len(body.encode().decode("unicode_escape"))
    # No headers of our own: no User-Agent, Accept or Accept-Encoding.
    [request] = server.requests
    assert set(lb.header_names(request)) <= allowed_headers(build), request


def test_large_body_is_streamed_whole(build, server):
    size = 48 << 20
    p = probe(build, server.route("/big", lb.Generated(size, seed=7)))
    assert p.code == OK, p
    assert int(p["length"]) == size and int(p["bytes"]) == size
    crc = 0
    for chunk in lb.pattern_chunks(size, seed=7):
        crc = zlib.crc32(chunk, crc)
    assert p["crc32"] == f"{crc:08x}"


@pytest.mark.parametrize("code", [301, 302, 303, 307, 308])
def test_nine_redirects_are_followed(build, server, code):
    url = server.redirect_chain("/r", 9, lb.Body(b"end"), code=code)
    p = probe(build, url)
    assert p.code == OK, p
    assert p["status"] == "200" and p["body"] == "end"
    assert len(server.requests) == 10


def test_tenth_redirect_fails(build, server):
    url = server.redirect_chain("/r", 10, lb.Body(b"end"))
    p = probe(build, url)
    assert p.code == REQUEST_FAILED, p
    assert p["error"] == "stopped after 10 redirects"
    assert server.paths() == ["/r"] + [f"/r/{i}" for i in range(1, 10)]


def test_redirect_resolves_relative_location_and_crosses_servers(build, server):
    with lb.Server() as other:
        other.route("/x/final", lb.Body(b"there"))
        other.route("/x/a/hop", lb.Redirect("../final?q=1"))
        server.route("/start", lb.Redirect(other.url("/x/a/hop")))
        p = probe(build, server.url("/start"))
        assert p.code == OK, p
        assert p["body"] == "there"
        assert other.paths() == ["/x/a/hop", "/x/final?q=1"]


def test_redirect_without_location_is_the_answer(build, server):
    p = probe(build, server.route("/r", lb.Status(302, b"moved?")))
    assert p.code == OK, p
    assert p["status"] == "302" and p["body"] == "moved?"


@pytest.mark.parametrize("handler,code", [
    (lb.Stall(headers=True, length=100), READ_FAILED),
    (lb.Stall(headers=True, length=None, prefix=b"abc"), READ_FAILED),
    (lb.Stall(headers=False), REQUEST_FAILED),
    # Never silent for long, but far from 1 KiB in any stall window: 20
    # bytes a second, in single bytes or in one burst each 0.4 s.
    (lb.Trickle(b"t" * 400, piece=1, delay=0.05), READ_FAILED),
    (lb.Trickle(b"t" * 400, piece=8, delay=0.4, length=False), READ_FAILED),
], ids=["after-headers", "mid-body", "before-headers", "trickle", "trickle-bursts"])
def test_stall_bound(build, server, handler, code):
    p = probe(build, server.route("/s", handler), total_ms=0, stall_ms=600, timeout=30)
    assert p.code == code, p
    assert p["kind"] == "stalled"
    assert "transfer stalled: less than 1 KiB received in 0.6s" in p["error"]
    if code == READ_FAILED:
        assert int(p["bytes"]) < 1024, p


@pytest.mark.parametrize("handler,stall_ms,code", [
    (lb.Stall(headers=True), 0, READ_FAILED),
    (lb.Stall(headers=False), 0, REQUEST_FAILED),
    # Far more than 1 KiB comes in every stall window, so only the overall
    # limit can end it.
    (lb.Trickle(b"x" * 80000, piece=2000, delay=0.1), 800, READ_FAILED),
], ids=["body", "headers", "trickle"])
def test_total_timeout(build, server, handler, stall_ms, code):
    p = probe(build, server.route("/t", handler), total_ms=1200, stall_ms=stall_ms, timeout=30)
    assert p.code == code, p
    assert p["kind"] == "timeout", p


def test_total_timeout_covers_redirects(build, server):
    url = server.redirect_chain("/r", 3, lb.Stall(headers=False))
    p = probe(build, url, total_ms=800, timeout=30)
    assert p.code == REQUEST_FAILED, p
    assert p["kind"] == "timeout"


@pytest.mark.parametrize("handler", [
    lb.Short(1000, b"x" * 300),
    lb.Drop(100000, b"x" * 300),
    lb.ShortChunked(b"x" * 300),
], ids=["short", "dropped", "chunked-cut"])
def test_truncated_body_is_an_error(build, server, handler, request):
    if build.windows and "chunked-cut" in request.node.name:
        pytest.skip("Wine's WinHTTP ends a chunked body that is cut before "
                    "its last chunk as if it were complete, and WinHTTP does "
                    "not show the chunk framing to its caller")
    p = probe(build, server.route("/cut", handler), timeout=30)
    assert p.code == READ_FAILED, p
    assert int(p["bytes"]) <= 300
    assert p["error"]


def test_connection_refused(build):
    with lb.Server() as srv:
        url = srv.url("/gone")
    p = probe(build, url)
    assert p.code == REQUEST_FAILED, p
    if not build.windows:
        assert "Connection refused" in p["error"]
    else:
        assert "could not be established" in p["error"]


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/x", "127.0.0.1/x", "http://127.0.0.1:99999/"])
def test_bad_url(build, url):
    p = probe(build, url)
    assert p.code == REQUEST_FAILED, p
    assert p["kind"] == "format"


# ------------------------------------------------------------------ proxies


@pytest.fixture
def proxy(server):
    with lb.Proxy({"origin.test": ("127.0.0.1", server.port)}) as px:
        yield px


def proxied_targets(px):
    out = []
    for r in px.requests:
        u = urllib.parse.urlsplit(r.path)
        out.append((r.method, u.hostname, u.path) if r.method == "GET" else (r.method, r.path))
    return out


@pytest.mark.parametrize("var", ["http_proxy", "HTTP_PROXY"])
def test_http_proxy_from_environment(build, server, proxy, var):
    server.route("/a", lb.Body(b"via proxy"))
    # A proxy without a scheme means http://.
    p = probe(build, "http://origin.test/a", env={var: proxy.url.removeprefix("http://")})
    assert p.code == OK, p
    assert p["body"] == "via proxy"
    assert proxied_targets(proxy) == [("GET", "origin.test", "/a")]
    [seen] = proxy.requests
    assert set(lb.header_names(seen)) <= allowed_headers(build) | {"proxy-connection"}


@pytest.mark.parametrize("no_proxy", ["origin.test", ".test", "*", "origin.test:80"])
def test_no_proxy_bypasses(build, proxy, no_proxy):
    p = probe(build, "http://origin.test/a", env={"http_proxy": proxy.url, "no_proxy": no_proxy})
    # Direct, so the made-up name does not resolve.
    assert p.code == REQUEST_FAILED, p
    assert proxy.requests == []


def test_loopback_never_uses_proxy_and_https_proxy_is_for_https(build, server, proxy):
    url = server.route("/a", lb.Body(b"direct"))
    p = probe(build, url, env={"http_proxy": proxy.url, "https_proxy": proxy.url})
    assert p.code == OK and p["body"] == "direct", p
    server.route("/b", lb.Body(b"b"))
    p = probe(build, "http://origin.test/b", env={"https_proxy": proxy.url})
    assert p.code == REQUEST_FAILED, p
    assert proxy.requests == []


def test_unsupported_proxy_scheme_is_an_error(build, proxy):
    p = probe(build, "http://origin.test/a", env={"http_proxy": "socks5://user:secret@127.0.0.1:1"})
    assert p.code == REQUEST_FAILED, p
    assert "only http:// proxies" in p["error"]
    assert "secret" not in p["error"]


@pytest.mark.parametrize("var,scheme", [("HTTP_PROXY", "http"), ("https_proxy", "https")])
def test_dead_proxy_is_named_and_its_password_never_shown(build, var, scheme):
    with lb.Server() as gone:  # a port where nothing listens any more
        port = gone.port
    p = probe(build, f"{scheme}://origin.test/a",
              env={var: f"http://velk:s3cret@127.0.0.1:{port}"})
    assert p.code == REQUEST_FAILED, p
    # Windows finds the variable under its canonical name, whatever the case.
    shown = var.upper() if build.windows else var
    assert p["error"].startswith(f"via proxy http://127.0.0.1:{port} (from {shown}): "), p
    assert p["kind"] == "network"
    assert "s3cret" not in p["error"] and b"s3cret" not in p.stderr


def test_proxy_that_refuses_the_tunnel_is_named(build, proxy):
    # The proxy knows no such host and answers the CONNECT with 502.
    p = probe(build, "https://nowhere.test/a", env={"HTTPS_PROXY": proxy.url})
    assert p.code == REQUEST_FAILED, p
    assert p["error"].startswith(f"via proxy {proxy.url} (from HTTPS_PROXY): "), p


def test_password_in_a_redirect_is_not_shown(build, server):
    server.route("/r", lb.Redirect("http://u:s3cret@127.0.0.1:1/x"))
    p = probe(build, server.url("/r"))
    assert p.code == REQUEST_FAILED, p
    assert p["error"].startswith("redirected to http://***@127.0.0.1:1/x: "), p


# ------------------------------------------------------ Windows system proxy


CONNECTIONS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def connection_settings(flags, proxy="", bypass="", pac=""):
    """The DefaultConnectionSettings blob that the Internet Options dialog
    writes: a header (magic, a zero, flags: 2 static proxy, 4 configuration
    script, 8 auto-detect), then the proxy, the bypass list and the script
    URL, each as a length and ASCII text."""
    out = struct.pack("<III", 0x46, 0, flags)
    for text in (proxy, bypass, pac):
        out += struct.pack("<I", len(text)) + text.encode("ascii")
    return out.hex()


@pytest.fixture
def system_proxy(build):
    """Sets the Wine prefix's proxy settings for one test, then removes
    them: the prefix serves the whole session."""
    if not build.windows:
        pytest.skip("the Linux build takes its proxy from the variables only")

    def reg(*args):
        subprocess.run(["wine", "reg", *args], env=build.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def set_settings(blob):
        reg("add", CONNECTIONS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
            "/d", blob, "/f")

    try:
        yield set_settings
    finally:
        reg("delete", CONNECTIONS, "/v", "DefaultConnectionSettings", "/f")


def test_system_static_proxy_is_used_when_no_variable_is_set(build, server, proxy, system_proxy):
    server.route("/a", lb.Body(b"via the system's proxy"))
    system_proxy(connection_settings(2, proxy=proxy.url.removeprefix("http://"),
                                     bypass="<local>;*.bypassed.test"))
    p = probe(build, "http://origin.test/a")
    assert p.code == OK, p
    assert p["body"] == "via the system's proxy"
    assert proxied_targets(proxy) == [("GET", "origin.test", "/a")]
    # The bypass list sends these direct (and the made-up names then fail).
    for url in ("http://intranet/a", "http://x.bypassed.test/a"):
        p = probe(build, url)
        assert p.code == REQUEST_FAILED and "via proxy" not in p["error"], p
    assert len(proxy.requests) == 1
    # A variable, when set, wins over the system.
    with lb.Proxy({"origin.test": ("127.0.0.1", server.port)}) as other:
        p = probe(build, "http://origin.test/a", env={"http_proxy": other.url})
        assert p.code == OK and len(other.requests) == 1 and len(proxy.requests) == 1, p


def test_dead_system_proxy_is_named(build, system_proxy):
    with lb.Server() as gone:
        port = gone.port
    system_proxy(connection_settings(2, proxy=f"127.0.0.1:{port}"))
    p = probe(build, "http://origin.test/a")
    assert p.code == REQUEST_FAILED, p
    assert p["error"].startswith(
        f"via proxy http://127.0.0.1:{port} (from the system proxy settings): "), p


def test_system_configuration_script_picks_the_proxy(build, server, proxy, system_proxy):
    server.route("/a", lb.Body(b"via the script's proxy"))
    script = ("function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:%d\"; }"
              % proxy.port).encode()
    pac = server.route("/proxy.pac", lb.Body(script))
    system_proxy(connection_settings(4, pac=pac))
    p = probe(build, "http://origin.test/a")
    if p.code != OK and not proxy.requests:
        pytest.xfail("this Wine does not run configuration scripts: " + repr(p))
    assert p.code == OK, p
    assert p["body"] == "via the script's proxy"
    assert proxied_targets(proxy) == [("GET", "origin.test", "/a")]


# -------------------------------------------------------------------- HTTPS


def test_https_with_trusted_test_ca(build, tls):
    env = lb.trust_env(build, tls)
    with lb.Server(tls=tls) as srv:
        p = probe(build, lb.local_url(srv.route("/s", lb.Body(b"secure"))), env=env)
        assert p.code == OK, p
        assert p["body"] == "secure"
        p = probe(build, lb.local_url(srv.redirect_chain("/r", 2, lb.Body(b"secure"))), env=env)
        assert p.code == OK and p["body"] == "secure", p


def test_https_trusts_ssl_cert_dir(build, tls, tmp_path):
    if build.windows:
        pytest.skip("SSL_CERT_DIR is an OpenSSL convention that only the Linux build follows")
    certs = tmp_path / "certs"
    certs.mkdir()
    (certs / "test-ca.pem").write_bytes(open(tls.ca_cert, "rb").read())
    subprocess.run(["openssl", "rehash", str(certs)], check=True)
    with lb.Server(tls=tls) as srv:
        url = srv.route("/s", lb.Body(b"secure"))
        p = probe(build, url, env={"SSL_CERT_DIR": str(certs)})
        assert p.code == OK and p["body"] == "secure", p


def test_https_through_proxy_tunnel(build, tls):
    env = lb.trust_env(build, tls)
    with lb.Server(tls=tls) as srv, lb.Proxy({"origin.test:443": ("127.0.0.1", srv.port)}) as px:
        srv.route("/s", lb.Body(b"tunnelled"))
        p = probe(build, "https://origin.test/s", env=dict(env, HTTPS_PROXY=px.url))
        assert p.code == OK, p
        assert p["body"] == "tunnelled"
        assert proxied_targets(px) == [("CONNECT", "origin.test:443")]


def test_https_untrusted_certificate_fails(build, tls, tmp_path):
    # A CA of its own that nothing trusts; the session's test CA (which may
    # be trusted by now) is the wrong one for this server.
    untrusted = lb.make_tls(tmp_path, ca_name="Untrusted Test CA")
    with lb.Server(tls=untrusted) as srv:
        url = lb.local_url(srv.route("/s", lb.Body(b"secure")))
        env = {} if build.windows else {"SSL_CERT_FILE": tls.ca_cert}
        p = probe(build, url, env=env)
        assert p.code == REQUEST_FAILED, p
        assert srv.requests == []
        assert ("TLS failure" if build.windows else "certificate") in p["error"]
        if not build.windows:
            # The system's roots do not trust it either.
            p = probe(build, url)
            assert p.code == REQUEST_FAILED, p
            assert srv.requests == []
