"""A loopback HTTP(S) server with fault injection, for end-to-end tests.

    with loopback.Server() as srv:
        url = srv.route("/m.json", loopback.Body(b"{}"))
        first = srv.redirect_chain("/r", 3, loopback.Body(b"x"))
        ...
        srv.requests  # what the client sent, in order
        srv.sent      # body bytes sent for each path

A route is a path (query ignored) and a handler: a callable taking the
request handler object (`Req`). The handlers below cover the usual cases;
tests may write their own with Req.send_head / Req.write.

HTTPS: `make_tls(folder)` makes a test CA and a server certificate for
127.0.0.1 and localhost with the `openssl` command; `Server(tls=...)`
serves with it. `Proxy` is a forward proxy (absolute-form GET and CONNECT)
that maps host names to local servers, so that tests can reach a
non-loopback name through it.
"""

import collections
import hashlib
import http.server
import pathlib
import random
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts" / "lib"))
from serve import byte_range  # noqa: E402

# The longest a stalling handler holds its connection; the server's close
# releases it earlier.
STALL_MAX = 120.0

Request = collections.namedtuple("Request", "method path headers")
"""One request as received: headers is a list of (name, value) in order."""


def header_names(request):
    return [name.lower() for name, _ in request.headers]


# ---------------------------------------------------------------- content


_BLOCK = 1 << 20


def _block(seed):
    return random.Random(seed).randbytes(_BLOCK)


def pattern_chunks(size, seed=0):
    """The deterministic content of `Generated(size, seed=seed)`, in chunks
    of at most 1 MiB: never held whole."""
    block = _block(seed)
    left = size
    while left > 0:
        n = min(left, _BLOCK)
        yield block if n == _BLOCK else block[:n]
        left -= n


def pattern_sha256(size, seed=0):
    h = hashlib.sha256()
    for chunk in pattern_chunks(size, seed):
        h.update(chunk)
    return h.hexdigest()


def pattern_bytes(size, seed=0):
    """The whole content, for small sizes only."""
    return b"".join(pattern_chunks(size, seed))


# ---------------------------------------------------------------- handlers


def Body(data, status=200, length=True, chunked=False, headers=()):
    """A fixed body. length=False sends no Content-Length: the body then
    ends when the connection closes, or with chunked=True it is sent in
    chunked transfer coding."""
    data = bytes(data)

    def handle(req):
        hdrs = list(headers)
        if chunked:
            hdrs.append(("Transfer-Encoding", "chunked"))
            req.send_head(status, hdrs, length=None, close=False)
            if data:
                req.write(b"%x\r\n%s\r\n" % (len(data), data))
            req.write(b"0\r\n\r\n")
            return
        req.send_head(status, hdrs, length=len(data) if length else None)
        req.write(data)

    return handle


def Status(code, body=b"", headers=()):
    return Body(body, status=code, headers=headers)


def Redirect(location, code=302):
    return Body(b"", status=code, headers=[("Location", location)])


def Generated(size, seed=0, length=True, chunk_delay=0.0, status=200):
    """`size` bytes of the deterministic pattern (see pattern_sha256),
    generated as they are sent, with chunk_delay seconds after each 1 MiB."""

    def handle(req):
        req.send_head(status, [], length=size if length else None)
        for chunk in pattern_chunks(size, seed):
            req.write(chunk)
            if chunk_delay:
                req.sleep(chunk_delay)

    return handle


def Trickle(data, piece=1, delay=0.1, length=True):
    """Sends `data` `piece` bytes at a time with a pause before each piece:
    a transfer that never stalls but takes long."""
    data = bytes(data)

    def handle(req):
        req.send_head(200, [], length=len(data) if length else None)
        for i in range(0, len(data), piece):
            if not req.sleep(delay) or not req.write(data[i:i + piece]):
                return

    return handle


def Stall(headers=True, length=1000, prefix=b""):
    """headers=True: sends the headers (announcing `length` bytes, or none
    when length is None), then `prefix`, then nothing. headers=False:
    accepts the connection and sends nothing at all. The connection is held
    until the server closes or STALL_MAX passes."""

    def handle(req):
        if headers:
            req.send_head(200, [], length=length)
            if prefix:
                req.write(prefix)
        req.sleep(STALL_MAX)
        req.abort()

    return handle


def Short(announced, data):
    """Announces `announced` bytes, sends `data` (fewer), then closes the
    connection cleanly."""
    data = bytes(data)
    assert len(data) < announced

    def handle(req):
        req.send_head(200, [], length=announced)
        req.write(data)
        req.close_now()

    return handle


def ShortChunked(data):
    """A chunked body whose last chunk never comes: `data` as one chunk,
    then a clean close."""
    data = bytes(data)

    def handle(req):
        req.send_head(200, [("Transfer-Encoding", "chunked")], length=None, close=False)
        req.write(b"%x\r\n%s\r\n" % (len(data), data))
        req.close_now()

    return handle


def Drop(announced, data):
    """Announces `announced` bytes, sends `data`, then resets the
    connection (RST): a connection dropped halfway."""
    data = bytes(data)

    def handle(req):
        req.send_head(200, [], length=announced)
        req.write(data)
        time.sleep(0.05)  # let the bytes leave before the reset
        req.abort()

    return handle


def Ranged(data, etag=None, last_modified=None, cut_after=None, stall_after=None):
    """`data` served as a server that supports Range does: a request with
    `Range: bytes=N-` gets 206 and the rest from N, unless its If-Range
    names another validator than this response's (then 200 and all of
    it). The response carries `etag` and/or `last_modified`. With
    cut_after=K the body is reset after K of the bytes this response sends;
    with stall_after=K it stalls there instead."""
    data = bytes(data)

    def handle(req):
        hdrs = []
        if etag is not None:
            hdrs.append(("ETag", etag))
        if last_modified is not None:
            hdrs.append(("Last-Modified", last_modified))
        start = 0
        wanted = req.headers.get("Range")
        if_range = req.headers.get("If-Range")
        if wanted and wanted.startswith("bytes=") and wanted.endswith("-") and \
                (if_range is None or if_range in (etag, last_modified)):
            start = int(wanted[len("bytes="):-1])
        if start >= len(data) and start > 0:
            req.send_head(416, [("Content-Range", f"bytes */{len(data)}")], length=0)
            return
        body = data[start:]
        if start:
            hdrs.append(("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}"))
        req.send_head(206 if start else 200, hdrs, length=len(body))
        if cut_after is not None:
            req.write(body[:cut_after])
            time.sleep(0.05)
            req.abort()
        elif stall_after is not None:
            req.write(body[:stall_after])
            req.sleep(STALL_MAX)
            req.abort()
        else:
            req.write(body)

    return handle


def Ranges(data, etag=None, ignore_ranges=False):
    """`data` as a distribution server serves a file: a request for one
    byte range (`Range: bytes=a-b`, `a-` or `-n`) gets 206 with
    `Content-Range: bytes a-b/total` and those bytes, one that starts past
    the end 416; several ranges, or an If-Range that names another
    validator than `etag`, get 200 and the whole body. With
    ignore_ranges=True every request gets 200 and the whole body, as from
    a server without range support."""
    data = bytes(data)

    def handle(req):
        hdrs = [("ETag", etag)] if etag is not None else []
        wanted = req.headers.get("Range")
        if_range = req.headers.get("If-Range")
        span = None
        if wanted and not ignore_ranges and (if_range is None or if_range == etag):
            span = byte_range(wanted, len(data))
        if span == "unsatisfiable":
            req.send_head(416, hdrs + [("Content-Range", f"bytes */{len(data)}")], length=0)
            return
        if span is None:
            req.send_head(200, hdrs, length=len(data))
            req.write(data)
            return
        first, last = span
        hdrs.append(("Content-Range", f"bytes {first}-{last}/{len(data)}"))
        req.send_head(206, hdrs, length=last - first + 1)
        req.write(data[first:last + 1])

    return handle


def Delayed(seconds, handler):
    """`handler`, answering only after `seconds`: a failure that comes once
    the downloads beside it have ended."""

    def handle(req):
        if req.sleep(seconds):
            handler(req)

    return handle


def Sequence(*handlers):
    """A scripted series: the first request gets the first handler, the
    next the second, and so on; the last one answers every request after."""
    lock = threading.Lock()
    count = [0]

    def handle(req):
        with lock:
            i = min(count[0], len(handlers) - 1)
            count[0] += 1
        handlers[i](req)

    return handle


# ------------------------------------------------------------------ server


class Req(http.server.BaseHTTPRequestHandler):
    """The request handler; handlers get this object."""

    protocol_version = "HTTP/1.1"
    server_version = "loopback"
    sys_version = ""

    def setup(self):
        ctx = self.server.ssl_context
        if ctx is not None and self.server.owner._take_handshake_cut():
            # Part of the client's hello, then a reset: a handshake cut off.
            self.request.recv(64)
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.request.close()
            raise ConnectionAbortedError("handshake cut on purpose")
        if ctx is not None:
            self.request.settimeout(10)
            self.request = ctx.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.owner._record(self)
        path = urllib.parse.urlsplit(self.path).path
        handler = self.server.owner._handler(path)
        if handler is None:
            Body(b"not found\n", status=404)(self)
        else:
            handler(self)

    do_HEAD = do_GET
    do_POST = do_GET

    # Building blocks for handlers.

    def send_head(self, status, headers, length=None, close=None):
        """Status line and headers. length None means no Content-Length;
        then the connection closes after the body unless close=False."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close is None:
            close = length is None and status not in (204, 304) and status >= 200
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()

    def write(self, data):
        """Sends bytes; False when the client has gone."""
        # Counted before they go: a client that has them finds them counted.
        self.server.owner._count(self.path, len(data))
        try:
            self.wfile.write(data)
            return True
        except OSError:
            self.close_connection = True
            return False

    def sleep(self, seconds):
        """Waits; False when the server is closing."""
        return not self.server.owner._stop.wait(seconds)

    def close_now(self):
        """Ends the connection cleanly (FIN) after what was sent."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def abort(self):
        """Resets the connection (RST)."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
            raw = self.connection
            if isinstance(raw, ssl.SSLSocket):
                raw = socket.socket(fileno=raw.detach())
            raw.close()
        except OSError:
            pass


class _HTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that reject our certificate or go away are expected


class Server:
    """A threaded HTTP server on 127.0.0.1 with a random port."""

    def __init__(self, tls=None, cut_handshakes=0):
        """cut_handshakes=N: the first N TLS connections are reset in the
        middle of the handshake."""
        self._cut_handshakes = cut_handshakes
        self._routes = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.requests = []
        # Body bytes handed to the connection for each path (query left
        # out), chunked framing included.
        self.sent = collections.Counter()
        self._httpd = _HTTPServer(("127.0.0.1", 0), Req)
        self._httpd.owner = self
        self._httpd.ssl_context = None
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls.server_cert, tls.server_key)
            self._httpd.ssl_context = ctx
        self.scheme = "https" if tls is not None else "http"
        self.port = self._httpd.server_address[1]
        self.origin = f"{self.scheme}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def url(self, path):
        return self.origin + path

    def route(self, path, handler):
        """Serves `handler` at `path`; returns the full URL."""
        with self._lock:
            self._routes[path] = handler
        return self.url(path)

    def redirect_chain(self, path, redirects, final, code=302):
        """`redirects` redirects, path -> path/1 -> ... -> path/<n>, where
        `final` answers. Returns the URL of the first request."""
        hops = [path] + [f"{path}/{i}" for i in range(1, redirects + 1)]
        for here, there in zip(hops, hops[1:]):
            self.route(here, Redirect(there, code))
        self.route(hops[-1], final)
        return self.url(path)

    def paths(self):
        return [r.path for r in self.requests]

    def close(self):
        self._stop.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _record(self, req):
        with self._lock:
            self.requests.append(Request(req.command, req.path,
                                         list(req.headers.items())))

    def _count(self, target, n):
        with self._lock:
            self.sent[urllib.parse.urlsplit(target).path] += n

    def _take_handshake_cut(self):
        with self._lock:
            if self._cut_handshakes <= 0:
                return False
            self._cut_handshakes -= 1
            return True

    def _handler(self, path):
        with self._lock:
            return self._routes.get(path)


# ------------------------------------------------------------------- proxy


class _ProxyHandler(socketserver.StreamRequestHandler):
    # Unbuffered, so that no byte meant for a tunnel sits in a read buffer.
    rbufsize = 0

    def handle(self):
        owner = self.server.owner
        line = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
        if not line:
            return
        headers = []
        while True:
            h = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
            if not h:
                break
            name, _, value = h.partition(":")
            headers.append((name.strip(), value.strip()))
        method, target, _ = (line.split(" ") + ["", ""])[:3]
        owner._record(Request(method, target, headers))
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            upstream = owner._connect(host, int(port))
            if upstream is None:
                self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._relay(upstream)
            return
        u = urllib.parse.urlsplit(target)
        upstream = None
        if u.scheme == "http" and u.hostname:
            upstream = owner._connect(u.hostname, u.port or 80)
        if upstream is None:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
            return
        path = (u.path or "/") + ("?" + u.query if u.query else "")
        out = [f"{method} {path} HTTP/1.1"]
        for name, value in headers:
            if name.lower() in ("proxy-connection", "connection", "proxy-authorization"):
                continue
            out.append(f"{name}: {value}")
        out.append("Connection: close")
        upstream.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
        self._relay(upstream)

    def _relay(self, upstream):
        client = self.connection
        socks = [client, upstream]
        try:
            while not self.server.owner._stop.is_set():
                ready, _, _ = select.select(socks, [], [], 0.1)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class _ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class Proxy:
    """A forward proxy on 127.0.0.1: absolute-form requests for http://
    URLs and CONNECT tunnels. `hosts` maps a host name, or "name:port", to
    the (host, port) that it reaches, e.g. {"origin.test": ("127.0.0.1",
    srv.port)}; other names get 502. `requests` records what arrived (path is the request
    target)."""

    def __init__(self, hosts=None):
        self.hosts = dict(hosts or {})
        self.requests = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._srv = _ProxyServer(("127.0.0.1", 0), _ProxyHandler)
        self._srv.owner = self
        self.port = self._srv.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._srv.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def _record(self, req):
        with self._lock:
            self.requests.append(req)

    def _connect(self, host, port):
        host = host.lower()
        target = self.hosts.get(f"{host}:{port}", self.hosts.get(host))
        if target is None:
            return None
        try:
            return socket.create_connection(target, timeout=10)
        except OSError:
            return None

    def close(self):
        self._stop.set()
        self._srv.shutdown()
        self._srv.server_close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --------------------------------------------------------------------- TLS


TlsFiles = collections.namedtuple("TlsFiles", "ca_cert server_cert server_key")


def make_tls(folder, names=("localhost",), ca_name="Velk Test CA", key="rsa"):
    """A new CA and a server certificate that it signs, valid for
    127.0.0.1, ::1 and `names`. Files are PEM in `folder`. key is "rsa"
    (2048 bits) or "ec" (P-256)."""
    folder = str(folder)

    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    if key == "ec":
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    else:
        ec = ["-newkey", "rsa:2048", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
        "-subj", f"/CN={ca_name}",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    san = ",".join(["IP:127.0.0.1", "IP:::1"] + [f"DNS:{n}" for n in names])
    with open(f"{folder}/server.ext", "w") as f:
        f.write(f"subjectAltName={san}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2",
        "-extfile", "server.ext")
    return TlsFiles(f"{folder}/ca.pem", f"{folder}/server.pem", f"{folder}/server.key")


def trust_env(build, tls):
    """The environment under which `build` (a conftest Build) trusts the
    CA of `tls`. The Linux build reads SSL_CERT_FILE. The Windows build has
    no such variable: the CA goes into the Wine prefix's trusted roots with
    the trust_test_ca tool, and stays there for the session (harmless: each
    session makes new CAs, and tests of distrust use CAs of their own)."""
    if not build.windows:
        return {"SSL_CERT_FILE": tls.ca_cert}
    r = build.run("trust_test_ca", [build.path(tls.ca_cert)])
    if r.returncode != 0:
        raise RuntimeError("trust_test_ca failed: " + r.stderr.decode(errors="replace"))
    return {}


def local_url(url):
    """The URL with the host name localhost in place of 127.0.0.1: Wine's
    certificate check matches the host against DNS names only, never IP
    addresses, so HTTPS tests of the Windows build must use a name."""
    return url.replace("//127.0.0.1:", "//localhost:")
