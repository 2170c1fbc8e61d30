#!/usr/bin/env python3
"""Serves a folder on 127.0.0.1 at a free port; prints the port, then
serves until killed. The demo's distribution server.
    serve.py FOLDER [--rate BYTES_PER_SECOND] [--ignore-ranges]
With --rate, every response body shares one link of that speed: what a
slower network gives, for the benchmarks. A request for a single byte range
of a file (`Range: bytes=a-b`, `a-` or `-n`) gets 206 and that range, as
from a real distribution server; --ignore-ranges answers such requests with
200 and the whole file, as servers without range support do.

Imported, `Site(folder, rate, ranges)` serves the same in this process and
counts the body bytes sent for each path (`sent`), for the benchmarks."""

import argparse
import collections
import functools
import http.server
import os
import threading
import time
import urllib.parse

PIECE = 64 * 1024


class Link:
    """One link that all connections share: each piece waits for its turn."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.free_at = time.monotonic()

    def send(self, n):
        with self.lock:
            start = max(time.monotonic(), self.free_at)
            self.free_at = start + n / self.rate
            done = self.free_at
        delay = done - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def byte_range(header, size):
    """(first, last) of a single-range `Range` header for a body of `size`
    bytes; None for a header to ignore (several ranges, another unit,
    anything malformed), "unsatisfiable" for a range that holds none of
    the body's bytes."""
    unit, _, wanted = header.partition("=")
    first, dash, last = wanted.strip().partition("-")
    if unit.strip().lower() != "bytes" or not dash or not (first or last) or \
            not all(f.isdigit() for f in (first, last) if f):
        return None
    if not first:  # the last n bytes
        n = int(last)
        return (max(0, size - n), size - 1) if n and size else "unsatisfiable"
    if last and int(last) < int(first):
        return None
    if int(first) >= size:
        return "unsatisfiable"
    return int(first), min(int(last), size - 1) if last else size - 1


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    link = None
    ranges = True
    counter = None  # a Counter for body bytes per path, with counter_lock
    counter_lock = None

    def log_message(self, *args):
        pass

    def send_head(self):
        self.left = None
        wanted = self.headers.get("Range")
        path = self.translate_path(self.path)
        if not self.ranges or wanted is None or not os.path.isfile(path):
            return super().send_head()
        try:
            f = open(path, "rb")
        except OSError:
            return super().send_head()
        st = os.fstat(f.fileno())
        modified = self.date_time_string(st.st_mtime)
        if_range = self.headers.get("If-Range")
        span = byte_range(wanted, st.st_size) if if_range in (None, modified) else None
        if span is None:
            f.close()
            return super().send_head()
        if span == "unsatisfiable":
            f.close()
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % st.st_size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        first, last = span
        f.seek(first)
        self.left = last - first + 1
        self.send_response(206)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, st.st_size))
        self.send_header("Content-Length", str(self.left))
        self.send_header("Last-Modified", modified)
        self.end_headers()
        return f

    def end_headers(self):
        if self.ranges:
            self.send_header("Accept-Ranges", "bytes")
        super().end_headers()

    def copyfile(self, source, outputfile):
        left = self.left
        path = urllib.parse.urlsplit(self.path).path
        while left is None or left > 0:
            piece = source.read(PIECE if left is None else min(PIECE, left))
            if not piece:
                return
            if left is not None:
                left -= len(piece)
            if self.link is not None:
                self.link.send(len(piece))
            if self.counter is not None:
                # Counted before it goes: a client that has the bytes
                # finds them counted.
                with self.counter_lock:
                    self.counter[path] += len(piece)
            outputfile.write(piece)


class Site:
    """Serves `folder` on 127.0.0.1 from a thread of this process; `url` is
    its root, `sent` the body bytes sent for each path."""

    def __init__(self, folder, rate=None, ranges=True):
        self.sent = collections.Counter()
        self.lock = threading.Lock()
        attrs = {"link": Link(rate) if rate else None, "ranges": ranges,
                 "counter": self.sent, "counter_lock": self.lock}
        handler = type("Handler", (QuietHandler,), attrs)
        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(handler, directory=str(folder)))
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def total(self):
        with self.lock:
            return sum(self.sent.values())

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--ignore-ranges", action="store_true")
    args = parser.parse_args()
    attrs = {"link": Link(args.rate) if args.rate > 0 else None,
             "ranges": not args.ignore_ranges}
    handler = functools.partial(type("Handler", (QuietHandler,), attrs), directory=args.folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
