"""What the builds need to know about an interpreter, asked of the interpreter
itself.  CMake, setup.py and the scripts all read it from here:

    python cmake/python_probe.py          one `key=value` a line
    python cmake/python_probe.py KEY      that value alone
    python cmake/python_probe.py --supported X.Y
                                          whether the module builds for X.Y

Both forms that report facts stop first, with one line and status 3, on an
interpreter of a version the module does not build for: python_requires in
setup.cfg is the one statement of those versions.  setup.py imports it and
calls unsupported() and probe().  Only sysconfig is used: it is present on 2.7
and on every 3.x, where distutils is gone from 3.12 on.
"""

import os
import re
import sys
import sysconfig

# Beside the tree's cmake/ folder.  A probe read from standard input (the
# scripts send it into the sid root that way) has none and checks nothing.
SETUP_CFG = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(globals().get("__file__", "-")))), "setup.cfg")
UNSUPPORTED = 3


def python_requires():
    """The clauses of setup.cfg's python_requires, as [(operator, version)]
    (none without setup.cfg).  Read by hand: the configuration readers of 2.7
    and of 3.x differ."""
    if not os.path.isfile(SETUP_CFG):
        return []
    with open(SETUP_CFG) as config:
        for line in config:
            key, equals, value = line.partition("=")
            if equals and key.strip() == "python_requires":
                return [re.match(r"\s*(>=|!=)\s*([0-9.*]+)\s*$", clause).groups()
                        for clause in value.split(",")]
    raise SystemExit("%s: no python_requires" % SETUP_CFG)


def allows(clauses, version):
    """Whether (major, minor) meets every clause (only the operators used)."""
    for operator, bound in clauses:
        parts = tuple(int(part) for part in bound.replace(".*", "").split("."))
        if operator == ">=" and version < parts:
            return False
        if operator == "!=" and version[:len(parts)] == parts:
            return False
    return True


def supported_text(clauses):
    """"2.7 or 3.8 and newer": the allowed releases of the final line 2 (its
    last was 2.7), then the oldest allowed 3.x and all after it."""
    allowed = ["2.%d" % minor for minor in range(8) if allows(clauses, (2, minor))]
    newer = [minor for minor in range(100) if allows(clauses, (3, minor))]
    if newer:
        allowed.append("3.%d and newer" % newer[0])
    return " or ".join(allowed)


def unsupported(version=None):
    """None for a version the module builds for (default: this
    interpreter's), else the one line that says why not."""
    version = tuple(version or sys.version_info[:2])
    clauses = python_requires()
    if allows(clauses, version):
        return None
    return ("velmora builds for Python %s (setup.cfg's python_requires), not for Python %d.%d"
            % (supported_text(clauses), version[0], version[1]))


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
        # "py2", "py3": Python 2.7 or Python 3, as the source list tags files.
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
    if len(argv) == 3 and argv[1] == "--supported":
        why = unsupported(tuple(int(part) for part in argv[2].split(".")))
        sys.stdout.write((why or "velmora builds for Python %s" % argv[2]) + "\n")
        return UNSUPPORTED if why else 0
    why = unsupported()
    if why:
        sys.stderr.write(why + "\n")
        return UNSUPPORTED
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
