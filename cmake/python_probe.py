"""What the builds need to know about an interpreter, asked of the interpreter
itself.  CMake, setup.py and the scripts all read it from here:

    python cmake/python_probe.py          one `key=value` a line
    python cmake/python_probe.py KEY      that value alone

setup.py imports it and calls probe().  Only sysconfig is used: it is present
on 2.7 and on every 3.x, where distutils is gone from 3.12 on.
"""

import sys
import sysconfig


def probe():
    """The facts, in a fixed order, as (key, text) pairs."""
    major, minor = sys.version_info[:2]
    paths = sysconfig.get_paths()
    config = sysconfig.get_config_var

    def text(name):
        value = config(name)
        return "" if value is None else str(value)

    # A debug build of the interpreter (sys.gettotalrefcount exists only
    # there) takes extensions of its own ABI: it is a version of its own,
    # marked "d" as in its extension suffix ("3.14d").
    debug = "d" if hasattr(sys, "gettotalrefcount") else ""
    return [
        # "2.7", "3.12", "3.14d": the version the build is made for.
        ("version", "%d.%d%s" % (major, minor, debug)),
        # "py27", "py312", "py314d": names the version's build folder,
        # targets and tests.
        ("tag", "py%d%d%s" % (major, minor, debug)),
        ("debug", "1" if debug else "0"),
        # "py2", "py3": the line of interpreters, as the source list tags files.
        ("line", "py%d" % major),
        ("executable", sys.executable),
        ("include", paths["include"]),
        ("stdlib", paths["stdlib"]),
        # The library an embedding program links (the native tests do; the
        # module never does): LDLIBRARY in LIBDIR, or in LIBPL for some
        # installations.
        ("libdir", text("LIBDIR")),
        ("libpl", text("LIBPL")),
        ("ldlibrary", text("LDLIBRARY")),
        ("shared", "1" if config("Py_ENABLE_SHARED") else "0"),
        # What a static library needs linked after it.
        ("libs", " ".join(filter(None, [text("LIBS"), text("SYSLIBS")]))),
        # The file name suffix of extension modules (".so" on 2.7).
        ("ext_suffix", text("EXT_SUFFIX") or text("SO")),
    ]


def main(argv):
    facts = probe()
    if len(argv) > 1:
        found = dict(facts)
        if argv[1] not in found:
            sys.stderr.write("python_probe.py: no fact %r (known: %s)\n"
                             % (argv[1], ", ".join(key for key, _ in facts)))
            return 2
        sys.stdout.write(found[argv[1]] + "\n")
        return 0
    for key, value in facts:
        sys.stdout.write("%s=%s\n" % (key, value))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
