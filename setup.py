"""Builds and installs velmora for the interpreter that runs it:

    python -m pip install .

installs the native module velmora.so and, beside it, velmora.py, the
pure-Python form of the class (what the traceback printout shows as the
source of the module's traceback entries).  The sources are those listed in
src/sources.txt, as for the CMake build.
"""

import os
from distutils import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))

# The interpreter's C flags that mean nothing to C++ (g++ warns about them).
C_ONLY_FLAGS = ("-Wstrict-prototypes", "-Wmissing-prototypes", "-Wdeclaration-after-statement",
                "-std=c99", "-std=gnu99", "-std=c11", "-std=gnu11")


def read_sources():
    with open(os.path.join(ROOT, "src", "sources.txt")) as listing:
        lines = [line.strip() for line in listing]
    return [line for line in lines if line and not line.startswith("#")]


class BuildExt(build_ext):
    def build_extensions(self):
        for attribute in ("compiler", "compiler_so", "compiler_cxx", "linker_so"):
            command = getattr(self.compiler, attribute, None)
            if command:
                setattr(self.compiler, attribute,
                        [word for word in command if word not in C_ONLY_FLAGS])
        build_ext.build_extensions(self)

    def get_libraries(self, ext):
        # The loading interpreter supplies every host symbol; distutils would
        # add libpython for an interpreter built as a shared library.
        return ext.libraries


include_dir = sysconfig.get_python_inc()

velmora = Extension(
    "velmora",
    sources=read_sources(),
    include_dirs=["src"],
    language="c++",
    extra_compile_args=[
        "-std=c++17", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
        "-fno-exceptions", "-fno-rtti", "-Wall", "-Wextra",
        # Optimised across files, as the CMake build of the module is.
        "-flto=auto",
        # The interpreter's headers as system headers: no warnings from them.
        "-isystem", include_dir,
    ],
    extra_link_args=["-flto=auto",
                     "-Wl,--version-script=" + os.path.join("cmake", "exports.map")],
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
