"""What the installation benchmarks share: the runtime payload packed from a
real Python installation, a timed run with its peak memory, and payloads
served and published on 127.0.0.1."""

import contextlib
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pack_runtime(work, sources):
    """python.tar.gz of `sources` in `work` (kept for later runs): a single
    directory's contents at the top, as a runtime payload holds them;
    several paths each under its name."""
    work.mkdir(parents=True, exist_ok=True)
    archive = work / "python.tar.gz"
    stamp = work / "python.tar.gz.source"
    key = "\n".join(sources)
    if archive.exists() and stamp.exists() and stamp.read_text() == key:
        return archive
    print(f"packing {' '.join(sources)} ...", flush=True)
    if len(sources) == 1 and os.path.isdir(sources[0]):
        args = ["-C", sources[0], "."]
    else:
        args = [a for s in sources for a in ("-C", os.path.dirname(s), os.path.basename(s))]
    with open(archive, "wb") as out:
        tar = subprocess.Popen(["tar", "-cf", "-"] + args, stdout=subprocess.PIPE)
        subprocess.run(["gzip", "-6"], stdin=tar.stdout, stdout=out, check=True)
        tar.stdout.close()
        if tar.wait() != 0:
            sys.exit("tar failed")
    stamp.write_text(key)
    return archive


def timed(cmd, env, time_file):
    """Wall seconds and peak resident KiB of one run, which must succeed."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", time_file] + [str(c) for c in cmd],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed:\n{p.stderr}")
    return wall, int(pathlib.Path(time_file).read_text().split()[-1])


@contextlib.contextmanager
def served(www, rate=None):
    """Serves the folder `www` on 127.0.0.1; yields its base URL."""
    server = subprocess.Popen([sys.executable, ROOT / "scripts" / "lib" / "serve.py", www]
                              + (["--rate", str(rate)] if rate else []),
                              stdout=subprocess.PIPE, text=True)
    try:
        yield f"http://127.0.0.1:{server.stdout.readline().strip()}"
    finally:
        server.kill()
        server.wait()


def publish(folder, base, version="bench"):
    """manifest.json in `folder` for the three archives there, served below
    `base`."""
    subprocess.run([ROOT / "scripts" / "publish", "--version", version,
                    "--released-at", "today",
                    "--app", folder / "app.tar.gz", f"{base}/app.tar.gz",
                    "--platform", "linux-amd64",
                    "--python", folder / "python.tar.gz", f"{base}/python.tar.gz",
                    "--libs", folder / "libs.tar.gz", f"{base}/libs.tar.gz",
                    "-o", folder / "manifest.json"], check=True)
