"""Helpers shared by the Python tests of velmora.

The tests import `velmora` from PYTHONPATH: the folder of the build under
test (normal, or ASan+UBSan with the sanitizer runtime preloaded).
"""

import ast
import gc
import imp
import inspect
import os
import subprocess
import sys
import textwrap

WARMUP_CALLS = 20

# What the sanitizers print when they find something; a child interpreter's
# report is passed on to this process's stderr, where the test run sees it.
SANITIZER_REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


def _call_swallowing(fn):
    try:
        fn()
    except KeyboardInterrupt:
        raise
    except:  # anything fn raises, classic instances included
        pass
    sys.exc_clear()


def _counts(objects):
    return [sys.getrefcount(o) for o in objects]


def assert_refcount_neutral(testcase, fn, objects, calls=2000):
    """Fails `testcase` unless `calls` calls of fn() leave the reference count
    of each of `objects` and the number of objects the collector tracks as
    they were.  fn may raise: its exceptions are swallowed and cleared."""
    objects = list(objects)
    for _ in range(WARMUP_CALLS):
        _call_swallowing(fn)
    gc.collect()
    before = _counts(objects)
    tracked_before = len(gc.get_objects())
    for _ in xrange(calls):
        _call_swallowing(fn)
    gc.collect()
    tracked_after = len(gc.get_objects())
    after = _counts(objects)
    changed = ["%s: %d -> %d" % (_describe(o), b, a)
               for o, b, a in zip(objects, before, after) if a != b]
    if changed:
        testcase.fail("reference counts changed over %d calls: %s"
                      % (calls, "; ".join(changed)))
    if tracked_after != tracked_before:
        testcase.fail("objects tracked by the collector: %d before, %d after %d calls"
                      % (tracked_before, tracked_after, calls))


def _describe(o):
    try:
        text = repr(o)
    except Exception:
        text = "<%s object>" % type(o).__name__
    return text if len(text) <= 60 else text[:57] + "..."


def run_fresh(source, env=None):
    """Runs `source` (dedented) with `python -c` in a fresh interpreter, in
    this process's environment updated by `env` (a value of None removes the
    variable; LD_PRELOAD is appended to, so a preloaded sanitizer runtime stays
    first).  Returns (returncode, stdout, stderr)."""
    child_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        elif name == "LD_PRELOAD" and child_env.get(name):
            child_env[name] = child_env[name] + ":" + value
        else:
            child_env[name] = value
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(source)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=child_env)
    out, err = child.communicate()
    if any(report in err for report in SANITIZER_REPORTS):
        sys.stderr.write("sanitizer report from a fresh interpreter:\n" + err)
    return child.returncode, out, err


def module_dir():
    """The folder from which `import velmora` loads the native module, found
    without importing it."""
    handle, path, description = imp.find_module("velmora")
    if handle is not None:
        handle.close()
    if description[2] != imp.C_EXTENSION:
        raise ImportError("velmora on sys.path is %s, not the native module" % path)
    return os.path.dirname(os.path.abspath(path))


_reference = []


def load_reference():
    """The pure-Python form of the class, velmora.py beside the built module,
    loaded by path as the module `velmora_reference` (once per process)."""
    if not _reference:
        path = os.path.join(module_dir(), "velmora.py")
        module = imp.new_module("velmora_reference")
        module.__file__ = path
        with open(path) as source:
            code = compile(source.read(), path, "exec")
        sys.modules["velmora_reference"] = module
        try:
            exec code in module.__dict__
        except:
            del sys.modules["velmora_reference"]
            raise
        _reference.append(module)
    return _reference[0]


def traceback_entries(tb):
    """[(filename, lineno, name)] of the entries of traceback `tb`, outermost
    first, as the traceback printout names them."""
    entries = []
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_filename, tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return entries


def raised_by(call):
    """(exception, traceback) of call(), which must raise an Exception; the
    traceback starts at this function's frame."""
    try:
        call()
    except Exception:
        error, tb = sys.exc_info()[1:]
    else:
        raise AssertionError('%r did not fail' % (call,))
    return error, tb


# Statements that run_fresh_report runs first in the fresh interpreter:
# `entries(tb)` is traceback_entries above, `report(value)` prints the value
# that the test reads back.
FRESH_PRELUDE = ('import sys\n'
                 + inspect.getsource(traceback_entries)
                 + 'entries = traceback_entries\n'
                 'def report(value):\n'
                 '    sys.stdout.write(repr(value) + "\\n")\n')


def run_fresh_report(testcase, source, env=None):
    """Runs `source` (dedented) after FRESH_PRELUDE in a fresh interpreter, as
    run_fresh does, and fails `testcase` unless it exits with status 0 having
    reported something; returns the value it reported last (a literal)."""
    status, out, err = run_fresh(FRESH_PRELUDE + textwrap.dedent(source), env)
    testcase.assertEqual(status, 0, 'fresh interpreter failed:\n' + err)
    lines = out.strip().splitlines()
    testcase.assertTrue(lines, 'fresh interpreter reported nothing:\n' + err)
    return ast.literal_eval(lines[-1])
