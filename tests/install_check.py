#!/usr/bin/env python3
"""Installation checks on a host build.

  install_check.py prefix BUILD   cmake --install into a temporary prefix,
                                  and with DESTDIR; the installed files
  install_check.py package BUILD  the amd64 Debian package: its control
                                  fields, then vorlith run from the unpacked
                                  package against simulated boards
  install_check.py man SOURCE     the man page renders without warnings
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

from simboard import verdict

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALLED = ("bin/vorlith", "share/man/man1/vorlith.1.gz", "share/doc/vorlith/README.md",
             "share/doc/vorlith/copyright", "share/doc/vorlith/changelog.gz")


def check_tree(root, failures):
    for rel in INSTALLED:
        if not os.path.isfile(os.path.join(root, rel)):
            failures.append(f"missing {rel} under {root}")
    binary = os.path.join(root, "bin/vorlith")
    if os.path.isfile(binary) and not os.access(binary, os.X_OK):
        failures.append("bin/vorlith is not executable")
    page = os.path.join(root, "share/man/man1/vorlith.1.gz")
    if os.path.isfile(page) and not gzip.open(page).read().startswith(b".TH VORLITH 1"):
        failures.append("the installed man page is not vorlith(1)")


def prefix(build):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["cmake", "--install", build, "--prefix", tmp + "/usr"],
                       check=True, capture_output=True)
        check_tree(tmp + "/usr", failures)
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, DESTDIR=tmp)
        subprocess.run(["cmake", "--install", build, "--prefix", "/opt/vorlith"],
                       check=True, capture_output=True, env=env)
        check_tree(tmp + "/opt/vorlith", failures)
    return failures


def package(build):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["cpack", "-G", "DEB", "-B", tmp, "--config",
                        os.path.join(build, "CPackConfig.cmake")],
                       check=True, capture_output=True, cwd=build)
        debs = [f for f in os.listdir(tmp) if f.endswith(".deb")]
        if len(debs) != 1:
            return [f"cpack made {debs}"]
        deb = os.path.join(tmp, debs[0])
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"],
                                check=True, capture_output=True, text=True).stdout
        for want in ("Package: vorlith", "Architecture: amd64", "Depends: libc6 (>= 2."):
            if want not in fields:
                failures.append(f"control lacks {want!r}: {fields!r}")
        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        check_tree(os.path.join(root, "usr"), failures)
        for case in ("monitor_typical", "sampling_worked_example", "usage_no_options"):
            run = subprocess.run([sys.executable, os.path.join(HERE, "run_case.py"),
                                  "--binary", os.path.join(root, "usr/bin/vorlith"),
                                  "--case", case], capture_output=True, text=True)
            if run.returncode != 0:
                failures.append(f"packaged vorlith, case {case}:\n{run.stdout}")
    return failures


def man(source):
    failures = []
    page = os.path.join(source, "man", "vorlith.1")
    groff = subprocess.run(["groff", "-ww", "-man", "-z", "-Tutf8", page],
                           capture_output=True, text=True)
    if groff.returncode != 0 or groff.stderr:
        failures.append("groff -ww: " + groff.stderr)
    if shutil.which("mandoc"):
        lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page],
                              capture_output=True, text=True)
        if lint.returncode != 0 or lint.stdout or lint.stderr:
            failures.append("mandoc -T lint: " + lint.stdout + lint.stderr)
    return failures


def main():
    what, path = sys.argv[1], os.path.abspath(sys.argv[2])
    failures = {"prefix": prefix, "package": package, "man": man}[what](path)
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
