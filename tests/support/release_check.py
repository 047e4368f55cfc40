"""The release files, made and installed as a user meets them, offline:

    python release_check.py sdist ROOT DIST    make DIST/velmora-V.tar.gz from a
                                               copy of ROOT and compare it with
                                               what the build reads, both ways
    python release_check.py install ROOT DIST  install that sdist into a fresh
                                               virtual environment, run the demo
    python release_check.py wheel ROOT DIST    build this interpreter's wheel
                                               from the sdist into DIST, install
                                               it into a fresh one, run the demo
    python release_check.py versions ROOT DIST the versions python_requires allows

Runs under 2.7 and 3.x.  A fresh environment is a virtual environment on 3.x,
given setuptools and wheel from the wheel files on the machine (as for the
pip_build check, whose helpers this uses), and a --target folder on 2.7,
which has no venv.  The wheel is built with `python -m build` where the
interpreter has that package, else with `pip wheel`.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pip_build_check as pip_check  # noqa: E402  (found through the line above)

PY3 = sys.version_info[0] >= 3

# What the sdist may hold besides what the build reads: setuptools' own
# records, the manifest, the files of the CMake build and the example.
ALSO_ALLOWED = (r"PKG-INFO", r"MANIFEST\.in", r"setup\.cfg", r"src/config_class/velmora\.egg-info/[^/]+",
                r"cmake/[^/]+", r"examples/pascal_voc\.py")


def environment():
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    env.pop("PYTHONPATH", None)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def version_of(root):
    with open(os.path.join(root, "setup.cfg")) as config:
        return re.search(r"^version\s*=\s*(\S+)", config.read(), re.M).group(1)


def sdist_path(root, dist):
    return os.path.join(dist, "velmora-%s.tar.gz" % version_of(root))


def has_module(python, name, env):
    # Asked from the file system's root: a folder of the current one (the
    # tree's build/) would pass for the package.
    return subprocess.call([python, "-c", "import " + name], env=env, cwd=os.sep,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE) == 0


def builder(scratch, env):
    """An interpreter that can run setup.py: this one where it has setuptools
    (2.7, or a 3.x with the `build` package beside it), else a virtual
    environment given setuptools and wheel from wheel files; or why none."""
    if not PY3 or (has_module(sys.executable, "build", env)
                   and has_module(sys.executable, "setuptools", env)):
        return sys.executable
    prepared = pip_check.prepare_venv(os.path.join(scratch, "build-venv"), env, scratch)
    return prepared if isinstance(prepared, str) else prepared[0]


def fresh(scratch, env, name):
    """(interpreter, site folder, extra pip arguments, environment of the
    installed copy) of a fresh place to install into, or why there is none."""
    if not PY3:
        target = os.path.join(scratch, name)
        return sys.executable, target, ["--target", target], dict(env, PYTHONPATH=target)
    prepared = pip_check.prepare_venv(os.path.join(scratch, name), env, scratch)
    if isinstance(prepared, str):
        return prepared
    return prepared[0], prepared[1], [], env


def check(status_output, what):
    status, output = status_output
    if status != 0:
        print(output)
        raise SystemExit("%s failed with status %d" % (what, status))
    return output


def build_reads(root):
    """The files of the tree that the setup.py build reads."""
    files = set(["setup.py", "setup.cfg", "pyproject.toml", "README.md", "LICENSE",
                 "src/sources.txt", "src/config_class/velmora.py",
                 "cmake/python_probe.py", "cmake/flags.txt",
                 "cmake/exports_py2.map", "cmake/exports_py3.map",
                 "stubs/velmora-stubs/__init__.pyi"])
    with open(os.path.join(root, "src", "sources.txt")) as listing:
        for line in listing:
            line = line.strip()
            if line and not line.startswith("#"):
                files.add(line.split(":", 1)[-1].strip())
    for folder, _, names in os.walk(os.path.join(root, "src")):
        files.update(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                     for name in names if name.endswith(".h"))
    return files


def compare(archive, root):
    """Problems of the archive: files the build reads that it lacks, and
    files it holds that are neither read nor allowed."""
    with tarfile.open(archive) as tar:
        names = [member.name for member in tar.getmembers() if member.isfile()]
    prefix = os.path.basename(archive)[:-len(".tar.gz")] + "/"
    held = set(name[len(prefix):] for name in names if name.startswith(prefix))
    problems = []
    if len(held) != len(names):
        problems.append("members outside %s" % prefix)
    wanted = build_reads(root)
    missing = sorted(wanted - held)
    if missing:
        problems.append("the sdist lacks files the build reads: " + ", ".join(missing))
    allowed = re.compile("^(%s)$" % "|".join(ALSO_ALLOWED))
    extra = sorted(name for name in held - wanted if not allowed.match(name))
    if extra:
        problems.append("the sdist holds files the build does not read: " + ", ".join(extra))
    return problems


def make_sdist(root, dist, scratch, env):
    source = os.path.join(scratch, "source")
    pip_check.copy_sources(root, source)
    python = builder(scratch, env)
    if not os.path.exists(python):
        print("skipped: " + python)
        return 0
    if python == sys.executable and PY3:
        command = [python, "-m", "build", "--sdist", "--no-isolation", "--outdir", dist, source]
    else:
        command = [python, "setup.py", "sdist", "--dist-dir", dist]
    archive = sdist_path(root, dist)
    if os.path.exists(archive):
        os.remove(archive)
    check(pip_check.run(command, env, source), "making the sdist")
    problems = compare(archive, root)
    if problems:
        raise SystemExit("\n".join(problems))
    print("%s: %d bytes, holds what the build reads" % (archive, os.path.getsize(archive)))
    return 0


def smoke(root, python, site, env, scratch):
    """The demo, run by the installed copy from a folder outside the tree."""
    probe = "import os, velmora; print(os.path.realpath(velmora.__file__))"
    loaded = check(pip_check.run([python, "-c", probe], env, scratch), "importing").strip()
    if os.path.dirname(loaded) != os.path.realpath(site):
        raise SystemExit("import velmora loaded %s, not a module in %s" % (loaded, site))
    demo = os.path.join(scratch, "pascal_voc.py")
    shutil.copy(os.path.join(root, "examples", "pascal_voc.py"), demo)
    output = check(pip_check.run([python, demo], env, scratch), "the demo")
    if "'aeroplane': 1" not in output:
        print(output)
        raise SystemExit("the demo did not print the index of its labels")
    print("the demo ran against %s" % loaded)


def install_sdist(root, dist, scratch, env):
    place = fresh(scratch, env, "venv")
    if isinstance(place, str):
        print("skipped: " + place)
        return 0
    python, site, where, run_env = place
    check(pip_check.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation"]
                        + where + [sdist_path(root, dist)], env, scratch), "installing the sdist")
    smoke(root, python, site, run_env, scratch)
    return 0


def build_wheel(root, dist, scratch, env):
    python = builder(scratch, env)
    if not os.path.exists(python):
        print("skipped: " + python)
        return 0
    tag = "cp%d%d" % sys.version_info[:2]
    for old in glob.glob(os.path.join(dist, "velmora-*-%s-*.whl" % tag)):
        os.remove(old)
    if PY3 and python == sys.executable:
        unpacked = os.path.join(scratch, "unpacked")
        with tarfile.open(sdist_path(root, dist)) as tar:
            tar.extractall(unpacked)
        source = glob.glob(os.path.join(unpacked, "velmora-*"))[0]
        command = [python, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist, source]
    else:
        command = [python, "-m", "pip", "wheel", "--no-deps", "--no-index",
                   "--no-build-isolation", "--wheel-dir", dist, sdist_path(root, dist)]
    check(pip_check.run(command, env, scratch), "building the wheel")
    made = glob.glob(os.path.join(dist, "velmora-*-%s-*.whl" % tag))
    if len(made) != 1:
        raise SystemExit("expected one %s wheel in %s, found %r" % (tag, dist, made))
    print("%s: %d bytes" % (made[0], os.path.getsize(made[0])))
    place = fresh(scratch, env, "venv")
    if isinstance(place, str):
        print("skipped: " + place)
        return 0
    python, site, where, run_env = place
    check(pip_check.run([python, "-m", "pip", "install", "--no-index"] + where + made,
                        env, scratch), "installing the wheel")
    for stub in ("velmora-stubs/__init__.pyi", "velmora.py"):
        if not os.path.isfile(os.path.join(site, stub)):
            raise SystemExit("the wheel installed no %s" % stub)
    smoke(root, python, site, run_env, scratch)
    return 0


# (version, the probe's line for it): python_requires read as the builds read
# it; a newer release than any named builds.
VERSIONS = [
    ("2.6", "velmora builds for Python 2.7 or 3.8 and newer (setup.cfg's python_requires), "
            "not for Python 2.6"),
    ("2.7", None),
    ("3.0", "velmora builds for Python 2.7 or 3.8 and newer (setup.cfg's python_requires), "
            "not for Python 3.0"),
    ("3.7", "velmora builds for Python 2.7 or 3.8 and newer (setup.cfg's python_requires), "
            "not for Python 3.7"),
    ("3.8", None),
    ("3.15", None),
    ("3.16", None),
]


def check_versions(root, dist, scratch, env):
    probe = os.path.join(root, "cmake", "python_probe.py")
    failures = []
    for version, line in VERSIONS:
        child = subprocess.Popen([sys.executable, probe, "--supported", version],
                                 stdout=subprocess.PIPE, universal_newlines=True)
        output = child.communicate()[0].strip()
        wanted = (line, 3) if line else ("velmora builds for Python " + version, 0)
        if (output, child.returncode) != wanted:
            failures.append("%s: %r with status %d, expected %r with status %d"
                            % ((version, output, child.returncode) + wanted))
    if failures:
        raise SystemExit("\n".join(failures))
    print("python_requires allows %s" % ", ".join(v for v, line in VERSIONS if not line))
    return 0


ACTIONS = {"sdist": make_sdist, "install": install_sdist, "wheel": build_wheel,
           "versions": check_versions}


def main(argv):
    if len(argv) != 4 or argv[1] not in ACTIONS:
        raise SystemExit(__doc__)
    root, dist = os.path.abspath(argv[2]), os.path.abspath(argv[3])
    if not os.path.isdir(dist):
        os.makedirs(dist)
    scratch = tempfile.mkdtemp(prefix="velmora-release-")
    try:
        return ACTIONS[argv[1]](root, dist, scratch, environment())
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
