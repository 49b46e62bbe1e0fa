"""Helpers shared by the suite's scripts and the benchmark: showing a binary
a simulated board at the real kernel paths, and the PASS/FAIL verdict."""
import os
import subprocess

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
