"""Trees that benchmarks unpack: which real Python installation to use, how
big a tree is, and whether two unpackers left the same tree behind."""

import glob
import os
import stat


def python_installations():
    """Each Python installation on this machine, as the paths to pack: pyenv
    versions under ~/.pyenv/versions, /usr/lib/python3.X with its
    /usr/bin/python3.X."""
    found = []
    for d in glob.glob(os.path.expanduser("~/.pyenv/versions/*")):
        if os.path.isdir(d) and not os.path.islink(d):
            found.append([d])
    for d in glob.glob("/usr/lib/python3.*"):
        version = os.path.basename(d)[len("python"):]
        interpreter = "/usr/bin/python" + version
        found.append([d] + ([interpreter] if os.path.exists(interpreter) else []))
    return found


def tree_size(paths):
    """Files and bytes under each of `paths` (a file counts as itself)."""
    files = size = 0
    for top in paths:
        if os.path.isfile(top):
            files += 1
            size += os.lstat(top).st_size
            continue
        for dirpath, dirnames, filenames in os.walk(top):
            for name in filenames:
                files += 1
                size += os.lstat(os.path.join(dirpath, name)).st_size
    return files, size


def largest_python():
    return max(python_installations(), key=lambda c: tree_size(c)[1])


KINDS = {stat.S_IFREG: "file", stat.S_IFDIR: "dir", stat.S_IFLNK: "link"}


def snapshot(root):
    """{path below root: (type, size, link target, permissions, mtime in ns)}
    for everything below `root` (not root itself). Sizes count for files,
    permissions for all but links."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            kind = KINDS.get(stat.S_IFMT(st.st_mode), "other")
            out[os.path.relpath(p, root)] = (
                kind,
                st.st_size if kind == "file" else None,
                os.readlink(p) if kind == "link" else None,
                stat.S_IMODE(st.st_mode) if kind != "link" else None,
                st.st_mtime_ns)
    return out


def differences(ours, baseline, limit=10):
    """How the tree at `ours` differs from the one at `baseline`, as lines
    (at most `limit`, then a count). The installer gives files their
    archive permissions less the umask and without set-ID and sticky bits,
    as tar does for users other than root; the baseline's are taken that
    way, so a baseline run as root compares as one run by a user."""
    umask = os.umask(0)
    os.umask(umask)
    a, b = snapshot(ours), snapshot(baseline)
    lines = []
    for path in sorted(set(a) | set(b)):
        if path not in a:
            lines.append(f"missing: {path}")
            continue
        if path not in b:
            lines.append(f"extra: {path}")
            continue
        want = list(b[path])
        if want[3] is not None:
            want[3] &= 0o777 & ~umask
        for field, got, expected in zip(("type", "size", "link target", "mode", "mtime"),
                                        a[path], want):
            if got != expected:
                shown = (oct(got), oct(expected)) if field == "mode" and got is not None \
                    else (got, expected)
                lines.append(f"{path}: {field} {shown[0]}, baseline {shown[1]}")
    if len(lines) > limit:
        lines = lines[:limit] + [f"... {len(lines) - limit} more"]
    return lines


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 3:
        sys.exit("usage: trees.py OURS BASELINE (prints how the trees differ; status 1 if they do)")
    found = differences(sys.argv[1], sys.argv[2])
    print("\n".join(found) if found else f"{len(snapshot(sys.argv[1]))} entries match")
    sys.exit(1 if found else 0)
