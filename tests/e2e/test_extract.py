"""Archives as real packagers make them (GNU tar, Python's tarfile and
zipfile), unpacked by the extraction layer of each build through the
extract_probe tool."""

import io
import os
import random
import shutil
import subprocess
import tarfile
import tempfile
import zipfile

import pytest


def extract(build, archive, dest):
    r = build.run("extract_probe", [build.path(archive), build.path(dest)])
    return r.returncode, r.stderr.decode()


def gnu_tar(src, out, *options):
    subprocess.run(["tar", "-C", str(src), *options, "-czf", str(out), "."], check=True)


def tree(root):
    """{relative path: bytes, or None for a directory}, symbolic links aside."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            out[rel] = None if os.path.isdir(p) else open(p, "rb").read()
    return out


def make_sparse(path, size, segments):
    with open(path, "wb") as f:
        for offset, data in segments:
            f.seek(offset)
            f.write(data)
        f.truncate(size)


@pytest.mark.parametrize("fmt", [
    ["--format=gnu"],
    ["--format=pax", "--sparse-version=0.0"],
    ["--format=pax", "--sparse-version=0.1"],
    ["--format=pax", "--sparse-version=1.0"],
])
def test_gnu_sparse_files_are_restored_and_what_follows_is_read(build, tmp_path, fmt):
    src = tmp_path / "src"
    src.mkdir()
    # More segments than the old format's header holds: extension blocks.
    make_sparse(src / "a-many.bin", 40 * 4096 + 7,
                [(i * 8192, b"seg%02d" % i * 50) for i in range(20)])
    make_sparse(src / "b-tail-hole.bin", 1 << 20, [(0, b"head")])
    make_sparse(src / "c-all-hole.bin", 300000, [])
    (src / "d-after.txt").write_bytes(b"read in step")
    archive = tmp_path / "sparse.tgz"
    gnu_tar(src, archive, "--sparse", *fmt)
    code, err = extract(build, archive, tmp_path / "out")
    assert code == 0, err
    assert tree(tmp_path / "out") == tree(src)


def test_gnu_tar_hard_links_are_copies(build, tmp_path):
    src = tmp_path / "src"
    (src / "bin").mkdir(parents=True)
    (src / "bin" / "python3.11").write_bytes(b"interpreter")
    os.link(src / "bin" / "python3.11", src / "bin" / "python3")
    os.link(src / "bin" / "python3.11", src / "python")
    archive = tmp_path / "runtime.tgz"
    gnu_tar(src, archive)
    code, err = extract(build, archive, tmp_path / "out")
    assert code == 0, err
    assert tree(tmp_path / "out") == tree(src)


def test_hard_link_to_a_file_not_in_the_archive_fails(build, tmp_path):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        info = tarfile.TarInfo("bin/python3")
        info.type, info.linkname = tarfile.LNKTYPE, "bin/python3.11"
        tar.addfile(info)
    (tmp_path / "a.tgz").write_bytes(buf.getvalue())
    code, err = extract(build, tmp_path / "a.tgz", tmp_path / "out")
    assert code == 1
    assert err == ("ERROR: tar entry bin/python3: hard link target bin/python3.11 "
                   "not in archive\n")


def test_zipfile_deflate_of_every_size_unpacks(build, tmp_path):
    rng = random.Random(12)
    files = {}
    for base in (262144, 524288):
        for extra in (1, 100, 4000):
            files["zeros-%d" % (base + extra)] = bytes(base + extra)
            files["random-%d" % (base + extra)] = rng.randbytes(base + extra)
    files["text"] = b"".join(b"line %d\n" % i for i in range(60000))
    archive = tmp_path / "a.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    code, err = extract(build, archive, tmp_path / "out")
    assert code == 0, err
    assert tree(tmp_path / "out") == files


def test_windows_names_are_refused_with_the_reason(build, tmp_path):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.USTAR_FORMAT) as tar:
        for name in ("kelspire/client.py", "kelspire/aux.py"):
            info = tarfile.TarInfo(name)
            tar.addfile(info, io.BytesIO(b""))
    (tmp_path / "a.tgz").write_bytes(buf.getvalue())
    code, err = extract(build, tmp_path / "a.tgz", tmp_path / "out")
    if build.windows:
        assert code == 1
        assert err == ("ERROR: tar entry escapes dest: kelspire/aux.py "
                       "(a name Windows reserves for a device)\n")
    else:
        assert code == 0, err


def test_trailing_dot_names_give_one_verdict_whatever_the_path_length(build, tmp_path):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("data", "real")
        z.writestr("data.", "dotted")
    (tmp_path / "a.zip").write_bytes(buf.getvalue())
    # Short of 240 characters Windows trims "data." into "data"; past it the
    # long form keeps it: the verdict must not depend on which.
    for dest in (tmp_path / "short", tmp_path / ("x" * 120) / ("y" * 120) / "long"):
        code, err = extract(build, tmp_path / "a.zip", dest)
        if build.windows:
            assert code == 1
            assert err == ("ERROR: zip entry escapes dest: data. "
                           "(a name ending in a dot or a blank, which Windows drops)\n")
        else:
            assert code == 0, err
            assert (dest / "data.").read_bytes() == b"dotted"
        assert (dest / "data").read_bytes() == b"real"


def run_as_nobody(cmd):
    if os.getuid() != 0:
        return subprocess.run(cmd, capture_output=True)
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *cmd],
                          capture_output=True)


def test_read_only_directories_unpack_for_a_normal_user(build, tmp_path):
    if build.windows:
        pytest.skip("directory modes are a Linux matter; Windows ignores them")
    src = tmp_path / "src"
    (src / "rodir" / "sub").mkdir(parents=True)
    (src / "rodir" / "sub" / "f").write_bytes(b"inside a read-only tree")
    (src / "rodir" / "g").write_bytes(b"g")
    (src / "locked").mkdir()
    os.chmod(src / "rodir" / "sub", 0o555)
    os.chmod(src / "rodir", 0o555)
    os.chmod(src / "locked", 0o000)
    work = tempfile.mkdtemp(prefix="velk-nobody-")
    try:
        os.chmod(work, 0o777)
        gnu_tar(src, os.path.join(work, "a.tgz"))
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            # As Go's writer and jar tools make them: a name ending in "/"
            # with a file's mode.
            info = zipfile.ZipInfo("godir/")
            info.create_system, info.external_attr = 3, 0o100644 << 16
            z.writestr(info, b"")
            z.writestr("godir/f", "in a directory without its attribute")
            info = zipfile.ZipInfo("vms/f")
            info.create_system = 10
            z.writestr(info, "created on a system that gives no mode")
        with open(os.path.join(work, "a.zip"), "wb") as f:
            f.write(buf.getvalue())
        exe = str(build.exe("extract_probe"))
        for name in ("a.tgz", "a.zip"):
            r = run_as_nobody([exe, os.path.join(work, name), os.path.join(work, "out")])
            assert r.returncode == 0, r.stderr.decode()
        out = os.path.join(work, "out")
        assert open(os.path.join(out, "rodir", "sub", "f"), "rb").read() == \
            b"inside a read-only tree"
        mode = lambda rel: os.stat(os.path.join(out, rel)).st_mode & 0o777
        mask = os.umask(0)
        os.umask(mask)
        assert mode("rodir") == 0o755 & ~mask
        assert mode("locked") == 0o700
        assert mode("godir") == 0o744 & ~mask
        assert open(os.path.join(out, "godir", "f")).read() == \
            "in a directory without its attribute"
        assert mode("vms/f") == 0o400
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", work])
        shutil.rmtree(work)
