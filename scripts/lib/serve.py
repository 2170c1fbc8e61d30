#!/usr/bin/env python3
"""Serves a folder on 127.0.0.1 at a free port; prints the port, then
serves until killed. The demo's distribution server.
    serve.py FOLDER [--rate BYTES_PER_SECOND]
With --rate, every response body shares one link of that speed: what a
slower network gives, for the benchmarks."""

import argparse
import functools
import http.server
import threading
import time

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


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    link = None

    def log_message(self, *args):
        pass

    def copyfile(self, source, outputfile):
        if self.link is None:
            return super().copyfile(source, outputfile)
        while True:
            piece = source.read(PIECE)
            if not piece:
                return
            self.link.send(len(piece))
            outputfile.write(piece)


parser = argparse.ArgumentParser()
parser.add_argument("folder")
parser.add_argument("--rate", type=float, default=0)
args = parser.parse_args()
if args.rate > 0:
    QuietHandler.link = Link(args.rate)
handler = functools.partial(QuietHandler, directory=args.folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
