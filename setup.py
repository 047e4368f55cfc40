"""Builds and installs velmora for the interpreter that runs it (2.7 or 3.x):

    python -m pip install .

installs the native module velmora (velmora.so on 2.7, velmora.<EXT_SUFFIX>
on 3.x) and, beside it, velmora.py, the pure-Python form of the class (what
the traceback printout shows as the source of the module's traceback
entries).  The sources are those that src/sources.txt lists for the
interpreter's line, the compiler flags those of cmake/flags.txt, and the
interpreter's facts come from cmake/python_probe.py, as for the CMake build.
"""

import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, "cmake"))
import python_probe  # noqa: E402  (found through the line above)

PYTHON = dict(python_probe.probe())

# The interpreter's C flags that mean nothing to C++ (g++ warns about them).
C_ONLY_FLAGS = ("-Wstrict-prototypes", "-Wmissing-prototypes", "-Wdeclaration-after-statement",
                "-std=c99", "-std=gnu99", "-std=c11", "-std=gnu11")


def read_sources(line):
    """The sources for the line of interpreters `line` ("py2" or "py3")."""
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

setup(
    name="velmora",
    version="0.1.0",
    description="Per-label dictionaries for model descriptions, as a native module",
    ext_modules=[velmora],
    package_dir={"": os.path.join("src", "config_class")},
    py_modules=["velmora"],
    cmdclass={"build_ext": BuildExt},
    zip_safe=False,
)
