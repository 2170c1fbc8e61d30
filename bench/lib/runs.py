"""What the installation benchmarks share: the runtime payload packed from a
real Python installation as an indexed archive, a timed run with its peak
memory, and payloads served (counting what they send) and published on
127.0.0.1."""

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
import indexed_pack  # noqa: E402
import serve  # noqa: E402

# In the key of a packed runtime kept for later runs: a change of how
# it is packed makes it stale.
PACKING = "indexed_pack 2"


def pack_runtime(work, sources):
    """python.tar.gz of `sources` in `work` with its index (scripts/pack;
    kept for later runs): a single directory's contents at the top, as a
    runtime payload holds them; several paths each under its name."""
    work.mkdir(parents=True, exist_ok=True)
    archive = work / "python.tar.gz"
    stamp = work / "python.tar.gz.source"
    key = "\n".join([PACKING] + sources)
    if archive.exists() and pathlib.Path(f"{archive}.index").exists() and stamp.exists() \
            and stamp.read_text() == key:
        return archive
    print(f"packing {' '.join(sources)} ...", flush=True)
    if len(sources) == 1 and os.path.isdir(sources[0]):
        args = ["-C", sources[0], "."]
    else:
        args = [a for s in sources for a in ("-C", os.path.dirname(s), os.path.basename(s))]
    stamp.unlink(missing_ok=True)
    try:
        indexed_pack.pack_tar(args, archive)
    except (OSError, RuntimeError) as e:
        sys.exit(f"packing the runtime failed: {e}")
    stamp.write_text(key)
    return archive


def place_archive(archive, folder):
    """Copies an archive and its index into `folder`, under the same names."""
    shutil.copyfile(archive, folder / archive.name)
    shutil.copyfile(f"{archive}.index", folder / f"{archive.name}.index")


def gzip6_size(archive):
    """The size of the archive's own tar compressed by gzip -6: what the
    segments' flushes cost against one uninterrupted stream (kept beside the
    archive for later runs)."""
    kept = pathlib.Path(f"{archive}.gzip6-size")
    if kept.exists() and kept.stat().st_mtime_ns >= archive.stat().st_mtime_ns:
        return int(kept.read_text())
    inflate = subprocess.Popen(["gzip", "-dc", archive], stdout=subprocess.PIPE)
    deflate = subprocess.Popen(["gzip", "-6"], stdin=inflate.stdout, stdout=subprocess.PIPE)
    inflate.stdout.close()
    size = 0
    for chunk in iter(lambda: deflate.stdout.read(1 << 20), b""):
        size += len(chunk)
    if deflate.wait() != 0 or inflate.wait() != 0:
        sys.exit(f"gzip could not recompress {archive}")
    kept.write_text(f"{size}\n")
    return size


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
    """Serves the folder `www` on 127.0.0.1 (single byte ranges answered);
    yields the serve.Site: its base URL `url`, the bytes sent `total()`."""
    with serve.Site(www, rate) as site:
        yield site


def publish(folder, base, version="bench", previous=()):
    """manifest.json in `folder` for the three archives there, served below
    `base`, with patches from the releases whose manifests `previous` names."""
    subprocess.run([ROOT / "scripts" / "publish", "--version", version,
                    "--released-at", "today",
                    "--app", folder / "app.tar.gz", f"{base}/app.tar.gz",
                    "--platform", "linux-amd64",
                    "--python", folder / "python.tar.gz", f"{base}/python.tar.gz",
                    "--libs", folder / "libs.tar.gz", f"{base}/libs.tar.gz",
                    "-o", folder / "manifest.json"]
                   + [a for p in previous for a in ("--previous", p)], check=True)
