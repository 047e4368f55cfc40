"""Builds and installs velmora with pip, as a user would, and checks the result.

    python pip_build_check.py PROJECT_ROOT

pip copies the whole folder it installs from, so the check installs from a
copy of the project without its build trees (a test run writes into those
while this runs).  The build must print no compiler warning, and the
installed velmora.so, with velmora.py beside it, must be what a fresh
interpreter imports.
"""

import os
import shutil
import subprocess
import sys
import tempfile

# Folders that are outputs, not sources.
SKIPPED = (".git", "build", "dist")


def copy_sources(root, destination):
    def ignored(folder, names):
        return [name for name in names
                if name in SKIPPED or name.endswith((".pyc", ".egg-info"))
                or os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))]
    shutil.copytree(root, destination, ignore=ignored)


def main(root):
    scratch = tempfile.mkdtemp(prefix="velmora-pip-")
    try:
        return check(root, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check(root, scratch):
    source = os.path.join(scratch, "source")
    target = os.path.join(scratch, "target")
    copy_sources(root, source)
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    # Installed as a user installs it: byte-compiled (distutils warns when not).
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    command = [sys.executable, "-m", "pip", "install", "-v", "--no-index",
               "--no-build-isolation", "--target", target, source]
    print(" ".join(command))
    pip = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           env=env, cwd=scratch)
    output = pip.communicate()[0]
    failures = []
    if pip.returncode != 0:
        failures.append("pip install failed with status %d" % pip.returncode)
    warnings = [line for line in output.splitlines() if "warning:" in line]
    if warnings:
        failures.append("the build printed warnings:\n  " + "\n  ".join(warnings))
    if not failures:
        failures.extend(check_installed(target, scratch))
    if failures:
        print(output)
        print("\n".join(failures))
        return 1
    print("installed and imported from %s" % target)
    return 0


def check_installed(target, scratch):
    probe = ("import os, velmora; "
             "print(os.path.realpath(velmora.__file__)); "
             "print(type(getattr(velmora, 'velmora', None)).__name__)")
    env = dict(os.environ, PYTHONPATH=target)
    child = subprocess.Popen([sys.executable, "-c", probe], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, cwd=scratch)
    out, err = child.communicate()
    if child.returncode != 0:
        return ["the installed copy does not import:\n" + err]
    failures = []
    loaded, class_type = out.splitlines()[:2]
    expected = os.path.join(os.path.realpath(target), "velmora.so")
    if loaded != expected:
        failures.append("import velmora loaded %s, not %s" % (loaded, expected))
    if not os.path.isfile(os.path.join(target, "velmora.py")):
        failures.append("no velmora.py beside the installed module")
    if class_type != "classobj":
        failures.append("the installed module's velmora is a %s, not a classic class" % class_type)
    symbols = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_symbols.sh")
    if subprocess.call(["bash", symbols, expected]) != 0:
        failures.append("the installed module exports more than initvelmora or needs libpython")
    return failures


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
