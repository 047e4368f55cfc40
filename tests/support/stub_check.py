"""Type checkers on the installed stub, as a user runs them:

    python stub_check.py ROOT DIST

The interpreter running this is the one that has mypy (Debian's python3-mypy:
the test reads it from stubtest's first line).  It makes a virtual
environment that sees its packages, installs into it the wheel of its version
from DIST, and checks, there:
  - mypy --strict on tests/typing/typed_voc.py (no diagnostic) and on
    tests/typing/wrong_uses.py (an error on each line marked `# refused`, on
    no other), at this interpreter's version and at the oldest the checker
    accepts;
  - stubtest, the stub against the installed module;
  - pyright (strict, by the files' own comment) on the same files, from
    $VELMORA_PYRIGHT or npm's cache folder of the test command; where it is
    not installed, that part says so and is skipped.
"""

import glob
import os
import re
import subprocess
import sys
import shutil
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
PYRIGHT = os.environ.get("VELMORA_PYRIGHT") or os.path.join(
    CACHE, "velmora", "pyright", "node_modules", ".bin", "pyright")
# The checkers' versions before the interpreter's own: the stub must serve the
# oldest 3.x the module builds for.
OLDEST = ("3.8", "3.9", "3.10", "3.11")


def run(command, cwd):
    print(" ".join(command))
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             cwd=cwd, universal_newlines=True)
    output = child.communicate()[0]
    return child.returncode, output


def run_checked(command, cwd, what):
    status, output = run(command, cwd)
    if status != 0:
        print(output)
        raise SystemExit("%s failed with status %d" % (what, status))
    return output


def refused_lines(path):
    with open(path) as source:
        return set(number for number, line in enumerate(source, 1)
                   if re.search(r"#\s*refused\s*$", line))


def error_lines(output, path, pattern):
    """{line} of the errors that `output` reports for `path`."""
    name = re.escape(os.path.basename(path))
    return set(int(found) for found in re.findall(pattern % name, output, re.M))


MYPY_ERROR = r"^(?:.*/)?%s:(\d+): error:"
PYRIGHT_ERROR = r"^\s*(?:.*/)?%s:(\d+):\d+ - error:"


def compare(checker, output, cases, pattern, failures):
    for path in cases:
        wanted = refused_lines(path)
        found = error_lines(output, path, pattern)
        if found != wanted:
            failures.append("%s on %s: errors on lines %s, expected %s"
                            % (checker, os.path.basename(path), sorted(found), sorted(wanted)))


def mypy_versions(python, scratch):
    """The interpreter's version, and the oldest of OLDEST mypy accepts."""
    versions = ["%d.%d" % sys.version_info[:2]]
    for version in OLDEST:
        status, output = run([python, "-m", "mypy", "--python-version", version,
                              "-c", "pass"], scratch)
        if status == 0:
            versions.insert(0, version)
            break
    return versions


def main(root, dist):
    tag = "cp%d%d" % sys.version_info[:2]
    wheels = glob.glob(os.path.join(dist, "velmora-*-%s-%s-*.whl" % (tag, tag)))
    if len(wheels) != 1:
        raise SystemExit("expected one %s wheel in %s (the wheel test makes it), found %r"
                         % (tag, dist, wheels))
    scratch = tempfile.mkdtemp(prefix="velmora-stub-")
    try:
        return check(root, wheels[0], scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check(root, wheel, scratch):
    venv = os.path.join(scratch, "venv")
    run_checked([sys.executable, "-m", "venv", "--system-site-packages", venv], scratch,
                "making the virtual environment")
    python = os.path.join(venv, "bin", "python")
    run_checked([python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check",
                 wheel], scratch, "installing " + os.path.basename(wheel))
    typed = os.path.join(root, "tests", "typing", "typed_voc.py")
    wrong = os.path.join(root, "tests", "typing", "wrong_uses.py")
    cases = [typed, wrong]
    failures = []
    for version in mypy_versions(python, scratch):
        status, output = run([python, "-m", "mypy", "--strict", "--no-incremental",
                              "--python-version", version] + cases, scratch)
        print(output)
        compare("mypy at %s" % version, output, cases, MYPY_ERROR, failures)
    output = run_checked([python, "-m", "mypy.stubtest", "velmora"], scratch, "stubtest")
    print(output)
    if "Success: no issues found in 1 module" not in output:
        failures.append("stubtest did not report success")
    if os.path.exists(PYRIGHT):
        status, output = run([PYRIGHT, "--pythonpath", python] + cases, scratch)
        print(output)
        compare("pyright", output, cases, PYRIGHT_ERROR, failures)
    else:
        print("pyright: skipped, none at %s (the test command installs it there with npm "
              "where npm and a registry are reachable; in the sid root, which has no npm, "
              "the host's run checks it)" % PYRIGHT)
    if failures:
        raise SystemExit("\n".join(failures))
    print("the stub passes mypy, stubtest%s" % (" and pyright" if os.path.exists(PYRIGHT) else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
