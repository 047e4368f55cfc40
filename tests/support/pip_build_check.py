"""Builds and installs velmora with pip, as a user would, and checks the result.

    python pip_build_check.py PROJECT_ROOT

Runs under 2.7 and 3.x.  Where a package index exists, `python -m pip install
.` fetches setuptools for its isolated build; here no index is reachable, so
the check builds without isolation, with a setuptools that is already on the
machine:
  - 2.7: the interpreter's own setuptools, into a --target folder;
  - 3.x: a virtual environment of the check's own, given setuptools and wheel
    from wheel files found on the machine (the interpreter's ensurepip
    bundle, the wheels among its own test data, Debian's python3-wheel-whl),
    never the interpreter's own site-packages.
Where no such files exist, the check says so and is skipped (exit 0).

pip copies the whole folder it installs from, so the check installs from a
copy of the project without its build trees (a test run writes into those
while this runs).  The build must print no compiler warning, and the
installed module, with velmora.py beside it, must be what a fresh interpreter
imports.
"""

import glob
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

# Folders that are outputs, not sources.
SKIPPED = (".git", "build", "dist")

# Where wheels of setuptools and wheel lie on a machine without an index, for
# the interpreter running this: its ensurepip bundle (setuptools up to 3.11),
# the wheels its own tests install (3.12: test/, 3.13: test/wheeldata/), and
# Debian's python3-wheel-whl and python3-setuptools-whl, the last resort for
# setuptools (that wheel expects Debian's own interpreter, which is the one
# with nothing else, and needs the `packaging` wheel beside it: the folder of
# each wheel is given to pip to find what it requires).
STDLIB = sysconfig.get_paths()["stdlib"]
WHEEL_FOLDERS = {
    "setuptools": [os.path.join(STDLIB, "ensurepip", "_bundled"),
                   os.path.join(STDLIB, "test"),
                   os.path.join(STDLIB, "test", "wheeldata"),
                   "/usr/share/python-wheels"],
    "wheel": [os.path.join(STDLIB, "test", "wheeldata"),
              os.path.join(STDLIB, "test"),
              "/usr/share/python-wheels"],
}

PY3 = sys.version_info[0] >= 3
EXPORTS = "exports_py%d.map" % sys.version_info[0]


def copy_sources(root, destination):
    def ignored(folder, names):
        return [name for name in names
                if name in SKIPPED or name.endswith((".pyc", ".egg-info"))
                or os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))]
    shutil.copytree(root, destination, ignore=ignored)


def find_wheel(project):
    """The path of a wheel of `project` for this interpreter, or None."""
    for folder in WHEEL_FOLDERS[project]:
        found = sorted(glob.glob(os.path.join(folder, project + "-*-py3-none-any.whl")))
        if found:
            return found[-1]
    return None


def run(command, env, cwd):
    """(status, output) of `command`, its stderr merged into its output."""
    print(" ".join(command))
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=env, cwd=cwd, universal_newlines=True)
    output = child.communicate()[0]
    return child.returncode, output


def main(root):
    scratch = tempfile.mkdtemp(prefix="velmora-pip-")
    try:
        return check(root, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check(root, scratch):
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    # Installed as a user installs it: byte-compiled (distutils warns when not).
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env.pop("PYTHONPATH", None)
    if PY3:
        prepared = prepare_venv(os.path.join(scratch, "venv"), env, scratch)
        if isinstance(prepared, str):
            print("skipped: " + prepared)
            return 0
        python, target = prepared
        where = []
    else:
        python, target = sys.executable, os.path.join(scratch, "target")
        where = ["--target", target]
    source = os.path.join(scratch, "source")
    copy_sources(root, source)
    status, output = run([python, "-m", "pip", "install", "-v", "--no-index",
                          "--no-build-isolation"] + where + [source], env, scratch)
    failures = []
    if status != 0:
        failures.append("pip install failed with status %d" % status)
    warnings = [line for line in output.splitlines() if "warning:" in line]
    if warnings:
        failures.append("the build printed warnings:\n  " + "\n  ".join(warnings))
    if not failures:
        failures.extend(check_installed(root, python, target, env, scratch))
    if failures:
        print(output)
        print("\n".join(failures))
        return 1
    print("installed and imported from %s" % target)
    return 0


def prepare_venv(venv, env, scratch):
    """A virtual environment with setuptools and wheel installed from wheel
    files: (its interpreter, its site-packages), or why there can be none."""
    wheels = [find_wheel(project) for project in ("setuptools", "wheel")]
    for project, wheel in zip(("setuptools", "wheel"), wheels):
        if wheel is None:
            return ("no %s wheel for Python %d.%d found in %s" % (
                project, sys.version_info[0], sys.version_info[1],
                ", ".join(WHEEL_FOLDERS[project])))
    status, output = run([sys.executable, "-m", "venv", venv], env, scratch)
    if status != 0:
        print(output)
        return "python -m venv does not work here (status %d)" % status
    python = os.path.join(venv, "bin", "python")
    links = []
    for folder in sorted(set(os.path.dirname(wheel) for wheel in wheels)):
        links += ["--find-links", folder]
    status, output = run([python, "-m", "pip", "install", "--no-index"] + links + wheels,
                         env, scratch)
    if status != 0:
        print(output)
        return "pip could not install %s into the virtual environment" % " and ".join(wheels)
    child = subprocess.Popen([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             stdout=subprocess.PIPE, env=env, cwd=scratch, universal_newlines=True)
    target = child.communicate()[0].strip()
    print("virtual environment %s: setuptools and wheel from %s" % (venv, ", ".join(wheels)))
    return python, target


def check_installed(root, python, target, env, scratch):
    probe = ("import os, velmora; "
             "print(os.path.realpath(velmora.__file__)); "
             "print(type(getattr(velmora, 'velmora', None)).__name__)")
    env = dict(env)
    if not PY3:
        env["PYTHONPATH"] = target
    child = subprocess.Popen([python, "-c", probe], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, cwd=scratch,
                             universal_newlines=True)
    out, err = child.communicate()
    if child.returncode != 0:
        return ["the installed copy does not import:\n" + err]
    failures = []
    loaded, class_type = out.splitlines()[:2]
    suffix = sysconfig.get_config_var("EXT_SUFFIX") if PY3 else ".so"
    expected = os.path.join(os.path.realpath(target), "velmora" + suffix)
    if loaded != expected:
        failures.append("import velmora loaded %s, not %s" % (loaded, expected))
    if not os.path.isfile(os.path.join(target, "velmora.py")):
        failures.append("no velmora.py beside the installed module")
    # A new-style class on 3.x (there are no others), a classic class on 2.7.
    wanted = "type" if PY3 else "classobj"
    if class_type != wanted:
        failures.append("the installed module's velmora is a %s, not a %s" % (class_type, wanted))
    symbols = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_symbols.sh")
    exports = os.path.join(root, "cmake", EXPORTS)
    if subprocess.call(["bash", symbols, expected, exports]) != 0:
        failures.append("the installed module exports more than its init function or needs libpython")
    return failures


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
