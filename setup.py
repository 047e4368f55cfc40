"""Builds and installs velmora for the interpreter that runs it (2.7 or 3.x):

    python -m pip install .

installs the native module velmora (velmora.so on 2.7, velmora.<EXT_SUFFIX>
on 3.x) and, beside it, velmora.py, the pure-Python form of the class (what
the traceback printout shows as the source of the module's traceback
entries).  The sources are those that src/sources.txt lists for the
interpreter's line, the compiler flags those of cmake/flags.txt, and the
interpreter's facts come from cmake/python_probe.py, as for the CMake build.

The metadata is in setup.cfg.  This file adds what needs code: the native
module, and velmora-stubs, the typed stub of the class as a stub-only package
(a single module cannot carry py.typed; type checkers read a -stubs package
beside it).  Where the `wheel` package is missing (2.7 has none on a machine
without an index) bdist_wheel is this file's own.
"""

import base64
import hashlib
import os
import shutil
import sys
import sysconfig
import zipfile

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, "cmake"))
import python_probe  # noqa: E402  (found through the line above)

# One line, not a page of compiler errors, on a version the module does not
# build for.
WHY_NOT = python_probe.unsupported()
if WHY_NOT:
    sys.exit(WHY_NOT)

PYTHON = dict(python_probe.probe())

# The interpreter's C flags that mean nothing to C++ (g++ warns about them).
C_ONLY_FLAGS = ("-Wstrict-prototypes", "-Wmissing-prototypes", "-Wdeclaration-after-statement",
                "-std=c99", "-std=gnu99", "-std=c11", "-std=gnu11")


def read_sources(line):
    """The sources for `line`: "py2" (Python 2.7) or "py3" (Python 3)."""
    sources = []
    with open(os.path.join(ROOT, "src", "sources.txt")) as listing:
        for text in listing:
            text = text.strip()
            if not text or text.startswith("#"):
                continue
            tag, colon, path = text.partition(":")
            if not colon:
                sources.append(text)
            elif tag in ("py2", "py3"):
                if tag == line:
                    sources.append(path.strip())
            else:
                raise SystemExit("src/sources.txt: unknown tag in %r (expected py2: or py3:)"
                                 % text)
    return sources


def read_flags():
    """cmake/flags.txt as {group: [flag, ...]}."""
    groups = {}
    with open(os.path.join(ROOT, "cmake", "flags.txt")) as listing:
        for text in listing:
            words = text.split()
            if words and not words[0].startswith("#"):
                groups[words[0]] = words[1:]
    return groups


class BuildExt(build_ext):
    def build_extensions(self):
        for attribute in ("compiler", "compiler_so", "compiler_cxx", "linker_so"):
            command = getattr(self.compiler, attribute, None)
            if command:
                setattr(self.compiler, attribute,
                        [word for word in command if word not in C_ONLY_FLAGS])
        build_ext.build_extensions(self)

    def get_libraries(self, ext):
        # The loading interpreter supplies every host symbol; the build would
        # add libpython for an interpreter built as a shared library.
        return ext.libraries


FLAGS = read_flags()

velmora = Extension(
    "velmora",
    sources=read_sources(PYTHON["line"]),
    include_dirs=["src"],
    # VELMORA_PUBLIC_PATH=1 builds the module on the host's public interfaces
    # alone, as for a version it knows no internals of.
    define_macros=[("VELMORA_PUBLIC_PATH", "1")] if os.environ.get("VELMORA_PUBLIC_PATH") else [],
    language="c++",
    # No -Werror (a user's newer compiler may warn); the pip check looks for
    # warnings in the output instead.
    extra_compile_args=(
        FLAGS["language"] + FLAGS["optimise"] + FLAGS["warnings"] + FLAGS["module"]
        + FLAGS["release"] + FLAGS["shipped"]
        # The interpreter's headers as system headers: no warnings from them.
        + FLAGS["headers"] + ["-isystem", PYTHON["include"]]),
    extra_link_args=FLAGS["shipped"] + [
        "-Wl,--version-script=" + os.path.join("cmake", "exports_%s.map" % PYTHON["line"])],
)


def wheel_tag():
    """cp27-cp27mu-linux_x86_64: the interpreter's tag, as the `wheel`
    package computes it for an extension module."""
    version = "cp%d%d" % sys.version_info[:2]
    abi = version
    if hasattr(sys, "gettotalrefcount"):
        abi += "d"
    if sys.version_info[0] == 2:
        abi += "m" if sysconfig.get_config_var("WITH_PYMALLOC") else ""
        abi += "u" if sys.maxunicode == 0x10FFFF else ""
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (version, abi, platform)


class OwnBdistWheel(Command):
    """A wheel of the installed layout (the module, velmora.py, the stubs)
    with the metadata setuptools writes for PKG-INFO."""

    description = "make a wheel without the wheel package"
    user_options = [("dist-dir=", "d", "where the wheel goes")]

    def initialize_options(self):
        self.dist_dir = None

    def finalize_options(self):
        self.dist_dir = self.dist_dir or "dist"

    def run(self):
        build = self.reinitialize_command("build")
        build.build_lib = os.path.join("build", "wheel-lib")
        self.run_command("build")
        metadata = self.distribution.metadata
        name = "%s-%s" % (metadata.get_name(), metadata.get_version())
        info = name + ".dist-info/"
        self.mkpath(self.dist_dir)
        path = os.path.join(self.dist_dir, "%s-%s.whl" % (name, wheel_tag()))
        records = []
        archive = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)

        def add(name, data):
            archive.writestr(name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            records.append("%s,sha256=%s,%d" % (name, digest.decode("ascii"), len(data)))

        for folder, _, files in sorted(os.walk(build.build_lib)):
            for file in sorted(files):
                full = os.path.join(folder, file)
                with open(full, "rb") as content:
                    add(os.path.relpath(full, build.build_lib).replace(os.sep, "/"),
                        content.read())
        pkg_info = os.path.join(build.build_base, "PKG-INFO")
        metadata.write_pkg_info(build.build_base)
        with open(pkg_info, "rb") as content:
            add(info + "METADATA", content.read())
        add(info + "WHEEL", ("Wheel-Version: 1.0\nGenerator: velmora setup.py\n"
                             "Root-Is-Purelib: false\nTag: %s\n" % wheel_tag()).encode("ascii"))
        add(info + "top_level.txt", b"velmora\n")
        with open(os.path.join(ROOT, "LICENSE"), "rb") as content:
            add(info + "LICENSE", content.read())
        records.append(info + "RECORD,,")
        archive.writestr(info + "RECORD", "\n".join(records) + "\n")
        archive.close()
        self.announce("wrote %s" % path, 2)

    def egg2dist(self, egginfo_path, distinfo_path):
        """What setuptools' dist_info command (pip's metadata step) asks of
        bdist_wheel: the .egg-info folder turned into a .dist-info one."""
        self.mkpath(distinfo_path)
        shutil.copyfile(os.path.join(egginfo_path, "PKG-INFO"),
                        os.path.join(distinfo_path, "METADATA"))
        shutil.rmtree(egginfo_path)


commands = {"build_ext": BuildExt}
try:
    import wheel.bdist_wheel  # noqa: F401  (the usual command, where present)
except ImportError:
    commands["bdist_wheel"] = OwnBdistWheel

setup(
    ext_modules=[velmora],
    package_dir={"": os.path.join("src", "config_class"),
                 "velmora-stubs": os.path.join("stubs", "velmora-stubs")},
    py_modules=["velmora"],
    # Declared here, not in setup.cfg, whose [options.package_data] reads a
    # key with a dash as a dash-separated option and renames it velmora_stubs.
    packages=["velmora-stubs"],
    package_data={"velmora-stubs": ["__init__.pyi"]},
    cmdclass=commands,
)
