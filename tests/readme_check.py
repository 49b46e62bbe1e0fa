#!/usr/bin/env python3
"""The README's build instructions, run as written in a copy of the tree.

  readme_check.py builds SOURCE   the plain build and the native preset, in
                                  either order, each leaving its program
                                  where the README says
  readme_check.py board SOURCE    the board-binary block, from the root,
                                  up to its first adb or scp line

Exit status 77 when SOURCE is not a git checkout (the copy is made of the
tracked files).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from simboard import verdict

PLAIN = "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build"
PRESET = "cmake --preset native && cmake --build --preset native"


def copy_tree(source, dest):
    files = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True)
    if files.returncode != 0:
        return False
    for rel in filter(None, files.stdout.decode().split("\0")):
        if os.path.exists(os.path.join(source, rel)):
            os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
            shutil.copy2(os.path.join(source, rel), os.path.join(dest, rel))
    return True


def sh(cmd, cwd):
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", cmd], cwd=cwd, capture_output=True,
                       text=True)
    return r.returncode, r.stdout + r.stderr


def builds(source, tree):
    failures = []
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    if PLAIN.replace(" && ", " &&\n") not in readme and PLAIN not in readme.replace("\n", " "):
        failures.append("the README no longer gives the plain build as checked here")
    for order in ((PLAIN, PRESET), (PRESET, PLAIN), (PLAIN,)):
        shutil.rmtree(os.path.join(tree, "build"), ignore_errors=True)
        shutil.rmtree(os.path.join(tree, "build-native"), ignore_errors=True)
        for cmd in order:
            rc, out = sh(cmd, tree)
            if rc != 0:
                failures.append(f"{' then '.join(order)}: {cmd!r} failed:\n{out[-1500:]}")
                break
        if not os.access(os.path.join(tree, "build", "vorlith"), os.X_OK):
            failures.append(f"{' then '.join(order)}: no build/vorlith")
    return failures


def board(source, tree):
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("## The board binary"):]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    steps = []
    for line in block.splitlines():
        if re.match(r"\s*(adb|scp|ssh)\b", line):
            break
        steps.append(line)
    rc, out = sh("\n".join(steps), tree)
    if rc != 0:
        return [f"the block failed:\n{out[-1500:]}"]
    m = re.search(r"strip -o (\S+) ", "\n".join(steps))
    binary = os.path.join(tree, m.group(1))
    kind = subprocess.run(["file", "-b", binary], capture_output=True, text=True).stdout
    failures = []
    if "ARM aarch64" not in kind or "statically linked" not in kind:
        failures.append(f"{m.group(1)} is {kind.strip()}")
    size = os.path.getsize(binary)
    if not 500_000 <= size <= 700_000:
        failures.append(f"{m.group(1)} is {size} bytes, not about 600 KB")
    return failures


def main():
    check, source = sys.argv[1], os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="vorlith-readme-") as tree:
        if not copy_tree(source, tree):
            print("SKIP: not a git checkout")
            return 77
        return verdict({"builds": builds, "board": board}[check](source, tree))


if __name__ == "__main__":
    sys.exit(main())
