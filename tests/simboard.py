"""Helpers shared by the suite's scripts and the benchmark: laying out a
simulated board, showing it to a binary at the real kernel paths, and the
PASS/FAIL verdict."""
import os
import subprocess
from dataclasses import dataclass


class Dir:
    """A directory that exists but holds nothing."""


@dataclass
class Link:
    """A node that is a symbolic link, e.g. to /dev/full (every write fails
    with ENOSPC, as a driver that refuses it)."""
    target: str


@dataclass
class Fifo:
    """A current-frequency node that gives one reading per sample, in order.
    Each reading must end in a character that ends its number (the tool
    reads on to end of file otherwise), and the last one must end the
    sampling (a negative number or no number)."""
    readings: list


def lay_board(root, files):
    """Writes the board's nodes ({relative path: text, bytes, Dir, Link or Fifo})
    under root; returns the (path, Fifo) pairs, which need serving."""
    fifos = []
    for rel, content in files.items():
        path = os.path.join(root, rel)
        if isinstance(content, Dir):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, Link):
            os.symlink(content.target, path)
            continue
        if isinstance(content, Fifo):
            os.mkfifo(path)
            fifos.append((path, content))
            continue
        data = content.encode("latin-1") if isinstance(content, str) else content
        with open(path, "wb") as f:
            f.write(data)
    return fifos

# Binds the board's sys/class and sys/kernel/debug over the real ones inside
# a private mount namespace, then runs the rest of the command line there.
_BIND = ('mount --bind "$0/sys/class" /sys/class && '
         'mount --bind "$0/sys/kernel/debug" /sys/kernel/debug && exec "$@"')


def unshare():
    """Root gets a mount namespace directly; others through a user namespace."""
    return ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]


def in_namespace(board, cmd):
    for rel in ("sys/class", "sys/kernel/debug"):
        os.makedirs(os.path.join(board, rel), exist_ok=True)
    return unshare() + ["--", "sh", "-c", _BIND, board] + list(cmd)


def namespace_unusable():
    """None when a private mount namespace can be had here, else why not."""
    try:
        r = subprocess.run(unshare() + ["--", "sh", "-c", "mount -t tmpfs none /sys/class"],
                           capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    return None if r.returncode == 0 else r.stderr.decode(errors="replace").strip()


def verdict(failures, detail=""):
    """Prints the verdict; returns the exit status."""
    if failures:
        print("FAIL: " + "; ".join(failures))
        return 1
    print("PASS" + detail)
    return 0
