# -*- coding: utf-8 -*-
"""Benchmarks of the native module velmora.

Run through benchmarks/bench.sh, which builds the module and the floor for
each interpreter measured and puts both on PYTHONPATH.  The same file runs
under Python 2.7 and 3.8 to 3.15; what differs between them is in the table
of versions below the imports.  Four implementations of the three mapping
methods, and a fifth where it was built, are compared, interleaved in one
process (A B C D A B C D ...) so that machine noise falls on all of them
alike:

  native    the module velmora (velmora.so);
  python    the pure-Python class, velmora.py (the copy beside the built
            module), loaded by path under the name velmora_reference: what a
            user would otherwise run;
  builtins  the fastest composition of builtins a user could write instead:
            dict.fromkeys(islice(seq, 1, None), value) and
            dict(izip(islice(seq, 1, None), count(1))) (zip on Python 3);
  floor     benchmarks/floor, a minimal native class that pays only what no
            implementation of the methods can avoid on this interpreter
            (binding or the method-call road, the provider call, the
            dictionary and its stores);
  compiled  velmora.py compiled to C (velmora_compiled, on PYTHONPATH
            where bench.sh could build it, in the root of the unstable
            suite): the alternative a user would pick for speed.  Skipped,
            and said so, where it is missing.

Modes:
  run.py              time table, memory and reference counts, headlines
  run.py --quick      the same, smaller (a smoke run)
  run.py --callgrind  instructions per call of native, floor, python (and
                      compiled),
                      counted by valgrind's callgrind tool: exact, so they
                      compare across runs and machines
  --json PATH         also writes the figures there, for comparing runs
  --label NAME        the build's name in the figures (default: the
                      version; bench.sh gives "3.15public" to the public-path
                      build)
  run.py --summary FILE...  one line per interpreter from such files
"""

# No __future__ imports here: they add flags to the code of every function of
# this file, and the label providers below must have plain code objects.
import gc
import itertools
import json
import math
import optparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import types

sys.dont_write_bytecode = True  # velmora.py is loaded from the build tree

# ---------------------------------------------------------------------------
# What differs between the interpreter lines, in one place.
#   load_source(name, path)  a module from a source file, under `name`
#   izip                     the lazy zip
#   new_class                what a class statement makes of a plain base
#   timer                    the finest wall clock
#   exc_clear()              forgets the handled exception (2.7 keeps it)
#   allocated_blocks()       the allocator's live blocks, None on 2.7
#   PLAIN_CODE_FLAGS         the flags of a module-level function's code
#                            (CO_OPTIMIZED | CO_NEWLOCALS, and CO_NOFREE
#                            until 3.10)
VERSION = "%d.%d" % sys.version_info[:2]
PYTHON2 = sys.version_info[0] == 2

if PYTHON2:
    import imp

    def load_source(name, path):
        return imp.load_source(name, path)

    izip = itertools.izip
    new_class = types.ClassType
    timer = time.time
    exc_clear = sys.exc_clear

    def allocated_blocks():
        return None
else:
    import importlib.util

    def load_source(name, path):
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
        return module

    izip = zip
    new_class = type
    timer = time.perf_counter

    def exc_clear():
        pass

    allocated_blocks = sys.getallocatedblocks
PLAIN_CODE_FLAGS = 0x43 if sys.version_info < (3, 11) else 0x03

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import velmora  # the native module, from PYTHONPATH
    import velmora_floor
except ImportError:
    if "--summary" not in sys.argv[1:]:  # a summary reads only its files
        raise
    velmora = velmora_floor = types.ModuleType("velmora")
    velmora.__file__ = ""  # for DEFAULT_REFERENCE below, which a summary never reads

try:
    import velmora_compiled
except ImportError:
    velmora_compiled = None

# The pure-Python form installed beside the native module.
DEFAULT_REFERENCE = os.path.join(os.path.dirname(os.path.abspath(velmora.__file__)), "velmora.py")

METHODS = ("get_model_index", "get_model_color", "get_model_confidence")
SHORT_METHOD = {"get_model_index": "index", "get_model_color": "color",
                "get_model_confidence": "confidence"}
PROVIDERS = ("method-list", "method-tuple", "stored-function")
SIZES = (3, 21, 1000, 100000)
LABEL_KINDS = ("str", "int")
# The keyword and failing workloads have no builtins (no function to call by
# keyword), and the failing one no floor (it fails without a traceback entry).
COMPILED = ("compiled",) if velmora_compiled else ()
IMPLS = ("native", "python", "builtins", "floor") + COMPILED

# The targets of the headline figures on this interpreter.  On Python 3,
# "floor" stands for the floor's own ratio to python on the same workloads
# (the native module can do no better than what no implementation avoids);
# None: no target, the figure is shown for comparison.  Against the compiled class
# (3.14 and 3.15): "compiled_instr_geomean", native/compiled instructions on the
# successful workloads; "empty_instr", the empty call's instructions at or
# below the floor's ("floor"); "failing_vs_compiled", the failing call's at or
# below its ("compiled").
if PYTHON2:
    TARGETS = {
        "floor_instr_each": 1.03, "floor_instr_geomean": 1.02, "floor_time_geomean": 1.03,
        "python_geomean": 0.40, "python_each": 0.60, "overhead": 0.40, "failing": 1.00,
        "rss_pages": 1,
        "python_instr_geomean": None, "overhead_instr": None, "failing_instr": None,
    }
else:
    TARGETS = {
        "floor_instr_each": 1.03, "floor_instr_geomean": 1.00, "floor_time_geomean": None,
        "python_geomean": 0.62 if VERSION == "3.12" else "floor", "python_each": None,
        "overhead": None, "failing": 0.80, "rss_pages": 1,
        "python_instr_geomean": 0.60 if VERSION == "3.12" else "floor",
        "overhead_instr": 0.60 if VERSION == "3.12" else "floor", "failing_instr": 0.80,
    }
AGAINST_COMPILED = VERSION in ("3.14", "3.15")
TARGETS.update({
    "compiled_instr_geomean": 0.85 if AGAINST_COMPILED else None,
    "empty_instr": "floor" if AGAINST_COMPILED else None,
    "failing_vs_compiled": "compiled" if AGAINST_COMPILED else None,
})

# ---------------------------------------------------------------------------
# Label providers.  Defined at module level, so that their code is plain
# (CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE): the fast road of every native
# implementation applies to them.


def method_provider(self):
    return self.labels


# The labels of the stored-function provider, set before each measurement.
stored_labels = None


def stored_provider():
    return stored_labels


for _provider in (method_provider, stored_provider):
    if _provider.__code__.co_flags != PLAIN_CODE_FLAGS:
        raise SystemExit("%s has code flags %#x, not plain ones" % (
            _provider.__name__, _provider.__code__.co_flags))
del _provider


# ---------------------------------------------------------------------------
# The builtins composition: the three methods as a user would write them
# with the fastest builtins, the globals bound as defaults.

COLOUR = (0, 0, 255)
CONFIDENCE = 0.7


class BuiltinComposition:
    def get_model_index(self, dict=dict, izip=izip, islice=itertools.islice,
                        count=itertools.count):
        return dict(izip(islice(self.get_train_classes(), 1, None), count(1)))

    def get_model_color(self, fromkeys=dict.fromkeys, islice=itertools.islice, colour=COLOUR):
        return fromkeys(islice(self.get_train_classes(), 1, None), colour)

    def get_model_confidence(self, fromkeys=dict.fromkeys, islice=itertools.islice,
                             confidence=CONFIDENCE):
        return fromkeys(islice(self.get_train_classes(), 1, None), confidence)


# ---------------------------------------------------------------------------
# Runners: the loops that are timed.  Each call goes through an attribute
# read on the instance, so every call binds afresh, as a user's call does.

_RUNNER_SOURCE = '''
def run_%(method)s(obj, count, repeat=itertools.repeat):
    for _ in repeat(None, count):
        obj.%(method)s()

def run_%(method)s_by_keyword(function, obj, count, repeat=itertools.repeat):
    for _ in repeat(None, count):
        function(self=obj)

def run_%(method)s_failing(obj, count, repeat=itertools.repeat):
    for _ in repeat(None, count):
        try:
            obj.%(method)s()
        except NotImplementedError:
            pass
'''
for _method in METHODS:
    exec(_RUNNER_SOURCE % {"method": _method})
del _method


def runner(method, style):
    suffix = {"call": "", "keyword": "_by_keyword", "failing": "_failing"}[style]
    return globals()["run_" + method + suffix]


# ---------------------------------------------------------------------------
# Implementations and workloads


def load_reference(path):
    module = load_source("velmora_reference", path)
    if not hasattr(module, "velmora"):
        raise SystemExit("%s defines no class velmora" % path)
    return module


class Implementations(object):
    def __init__(self, reference):
        self.bases = {
            "native": velmora.velmora,
            "python": reference.velmora,
            "builtins": BuiltinComposition,
            "floor": velmora_floor.floor,
        }
        if velmora_compiled:
            self.bases["compiled"] = velmora_compiled.velmora
        self._classes = {}

    def subclass(self, impl, with_method):
        key = (impl, with_method)
        if key not in self._classes:
            namespace = {"get_train_classes": method_provider} if with_method else {}
            namespace["__module__"] = __name__
            self._classes[key] = new_class(
                "%s_%s" % (impl, "method" if with_method else "plain"),
                (self.bases[impl],), namespace)
        return self._classes[key]

    def instance(self, impl, provider, labels):
        """An instance whose label provider is of the kind `provider`."""
        global stored_labels
        if provider == "base":
            return self.bases[impl]()
        if provider == "stored-function":
            obj = self.subclass(impl, False)()
            obj.get_train_classes = stored_provider
            stored_labels = labels
            return obj
        obj = self.subclass(impl, True)()
        obj.labels = tuple(labels) if provider == "method-tuple" else labels
        return obj

    def function(self, impl, method):
        """The method's function object as its class dictionary holds it."""
        return self.bases[impl].__dict__[method]


def make_labels(n, kind):
    if kind == "int":
        return list(range(n))
    return ["label%d" % i for i in range(n)]


class Workload(object):
    """One thing to measure: a method, called in one style on one instance."""

    def __init__(self, group, method, n, label_kind, provider, style="call",
                 impls=IMPLS):
        self.group = group
        self.method = method
        self.n = n
        self.label_kind = label_kind  # "str" or "int"
        self.provider = provider
        self.style = style
        self.impls = impls
        self._labels = None

    def label_sequence(self):
        """The labels, made once: every implementation reads the same objects."""
        if self._labels is None:
            self._labels = make_labels(self.n, self.label_kind)
        return self._labels

    @property
    def name(self):
        parts = [self.group, SHORT_METHOD[self.method]]
        if self.group == "main":
            parts += ["n=%d" % self.n, self.label_kind, self.provider]
        return " ".join(parts)

    def prepare(self, impls_obj, impl):
        """(run, arguments): run(*arguments, count=k) makes k calls."""
        obj = impls_obj.instance(impl, self.provider, self.label_sequence())
        run = runner(self.method, self.style)
        if self.style == "keyword":
            return run, (impls_obj.function(impl, self.method), obj)
        return run, (obj,)

    def expected(self):
        labels = self.label_sequence()
        d = {}
        for i in range(1, len(labels)):
            d[labels[i]] = {"get_model_index": i, "get_model_color": COLOUR,
                            "get_model_confidence": CONFIDENCE}[self.method]
        return d


def workloads(sizes):
    result = []
    for n in sizes:
        for kind in LABEL_KINDS:
            for method in METHODS:
                for provider in PROVIDERS:
                    result.append(Workload("main", method, n, kind, provider))
    for method in METHODS:
        result.append(Workload("overhead", method, 0, "str", "method-list"))
    for method in METHODS:
        result.append(Workload("keyword", method, 3, "str", "method-list", style="keyword",
                               impls=("native", "python", "floor") + COMPILED))
    for method in METHODS:
        result.append(Workload("failing", method, 0, "str", "base", style="failing",
                               impls=("native", "python") + COMPILED))
    return result


def check_results(impls_obj, work):
    """Every implementation gives the same dictionary (or the same failure)."""
    for impl in work.impls:
        run, arguments = work.prepare(impls_obj, impl)
        obj = arguments[-1]
        if work.style == "failing":
            try:
                getattr(obj, work.method)()
            except NotImplementedError:
                continue
            raise SystemExit("%s %s: no NotImplementedError" % (impl, work.name))
        if work.style == "keyword":
            result = arguments[0](self=obj)
        else:
            result = getattr(obj, work.method)()
        if result != work.expected():
            raise SystemExit("%s %s: wrong result" % (impl, work.name))


# ---------------------------------------------------------------------------
# Timing

def timed(run, arguments, count):
    start = timer()
    run(*(arguments + (count,)))
    return timer() - start


def calibrate(run, arguments, batch):
    """A call count whose batch takes about `batch` seconds (warms up too)."""
    count = 1
    while True:
        elapsed = timed(run, arguments, count)
        if elapsed >= batch / 4 or count >= 1 << 24:
            break
        count *= 4
    return max(1, int(count * batch / max(elapsed, 1e-9)))


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2.0


def geomean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def time_workload(impls_obj, work, rounds, batch):
    """Median seconds per call of each implementation, over interleaved rounds."""
    prepared = {}
    for impl in work.impls:
        run, arguments = work.prepare(impls_obj, impl)
        prepared[impl] = (run, arguments, calibrate(run, arguments, batch))
    samples = dict((impl, []) for impl in work.impls)
    for _ in range(rounds):
        for impl in work.impls:
            run, arguments, count = prepared[impl]
            samples[impl].append(timed(run, arguments, count) / count)
    return dict((impl, median(samples[impl])) for impl in work.impls)


def ratio(times, a, b):
    if a in times and b in times:
        return times[a] / times[b]
    return None


def format_ratio(value):
    return "%8.3f" % value if value is not None else "%8s" % "-"


def format_time(seconds):
    if seconds is None:
        return "%10s" % "-"
    return "%10.3f" % (seconds * 1e6)


def print_time_table(rows):
    print("Time per call, microseconds (median of interleaved rounds), and ratios")
    header = "%-42s" % "workload" + "".join("%10s" % impl for impl in IMPLS) + \
        "%9s%9s%9s" % ("nat/flr", "nat/py", "nat/blt") + ("%9s" % "nat/cmp" if COMPILED else "")
    print(header)
    print("-" * len(header))
    for work, times in rows:
        line = "%-42s" % work.name
        line += "".join(format_time(times.get(impl)) for impl in IMPLS)
        line += " " + format_ratio(ratio(times, "native", "floor"))
        line += " " + format_ratio(ratio(times, "native", "python"))
        line += " " + format_ratio(ratio(times, "native", "builtins"))
        if COMPILED:
            line += " " + format_ratio(ratio(times, "native", "compiled"))
        print(line)
        sys.stdout.flush()
    print("")


# ---------------------------------------------------------------------------
# Memory and reference counts


def resident_pages():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1])


def involved_objects(impls_obj, work, run, arguments):
    """The objects a call touches, whose reference counts must not drift."""
    obj = arguments[-1]
    objects = [obj, obj.__class__, impls_obj.bases["native"],
               impls_obj.function("native", work.method), velmora.__dict__]
    if work.style == "failing":
        objects += [NotImplementedError, impls_obj.function("native", "get_train_classes")]
        return objects
    labels = obj.get_train_classes()
    objects += [labels, method_provider, stored_provider] + list(labels[:2]) + list(labels[-2:])
    if work.method != "get_model_index":
        # The shared colour tuple or confidence value.
        objects += list(getattr(obj, work.method)().values())[:1]
    return objects


def do_nothing(*arguments):
    pass


def blocks_around(function, call_arguments):
    """The allocator's blocks after `function` ran less those before it.  The
    first count is itself a live block when the second is taken; locals of
    their own keep no earlier count alive."""
    exc_clear()
    gc.collect()
    before = allocated_blocks()
    function(*call_arguments)
    exc_clear()
    gc.collect()
    return allocated_blocks() - before


def block_growth(run, call_arguments):
    """The growth of the allocator's blocks over the calls, None on 2.7: the
    same steps around a call that does nothing measure their own blocks."""
    if allocated_blocks() is None:
        return None
    # Up to 3.10 a function's first call leaves a frame cached with its code.
    do_nothing(*call_arguments)
    return blocks_around(run, call_arguments) - blocks_around(do_nothing, call_arguments)


def memory_check(impls_obj, work, calls):
    run, arguments = work.prepare(impls_obj, "native")
    warm = max(1000, calls // 10)
    run(*(arguments + (warm,)))
    objects = involved_objects(impls_obj, work, run, arguments)
    call_arguments = arguments + (calls,)
    exc_clear()
    # The collector stops tracking a tuple of untracked items only when it
    # meets it, and a tuple inside a tuple takes one collection per level:
    # settle that before counting.
    for _ in range(3):
        gc.collect()
    counts_before = [sys.getrefcount(o) for o in objects]
    gc_before = len(gc.get_objects())
    pages_before = resident_pages()
    run(*call_arguments)
    pages_after = resident_pages()
    exc_clear()
    gc.collect()
    gc_after = len(gc.get_objects())
    counts_after = [sys.getrefcount(o) for o in objects]
    drift = sum(abs(a - b) for a, b in zip(counts_after, counts_before))
    blocks = block_growth(run, call_arguments)
    return pages_after - pages_before, drift, gc_after - gc_before, blocks


def memory_workloads(quick):
    big, small = (10 ** 5, 10 ** 3) if quick else (10 ** 6, 10 ** 4)
    result = []
    for method in METHODS:
        result.append((Workload("memory", method, 3, "str", "method-list"), big))
    for method in METHODS:
        result.append((Workload("memory", method, 1000, "str", "method-list"), small))
    for method in METHODS:
        result.append((Workload("memory", method, 3, "str", "stored-function"), big // 10))
        result.append((Workload("memory", method, 3, "str", "method-list", style="keyword"),
                       big // 10))
        result.append((Workload("memory", method, 0, "str", "base", style="failing"),
                       big // 10))
    return result


def describe_memory(work):
    what = {"call": "n=%d %s %s" % (work.n, work.label_kind, work.provider),
            "keyword": "n=%d keyword self" % work.n,
            "failing": "failing (base instance)"}[work.style]
    return "%-11s %-32s" % (SHORT_METHOD[work.method], what)


# ---------------------------------------------------------------------------
# Headline figures


def verdict(value, limit):
    return "met" if value <= limit else "MISSED"


def limit_of(key, floor_value=None, form="%.2f"):
    """The target of `key` on this interpreter: None, or (limit, as shown)."""
    limit = TARGETS[key]
    if limit is None:
        return None
    if limit == "floor":
        return floor_value, "%.3f, the floor's own" % floor_value
    return limit, form % limit


def goal(value, target, each=False):
    """The parenthesis after a headline figure."""
    if target is None:
        return "(no target)"
    limit, shown = target
    return "(target <= %s%s: %s)" % (shown, " each" if each else "", verdict(value, limit))


def record(headlines, key, value, target, where=None):
    limit = target[0] if target else None
    headlines[key] = {"value": value, "target": limit, "where": where,
                      "met": None if limit is None else bool(value <= limit)}


def write_json(path, mode, options, per_workload, headlines, extra=None):
    if not path:
        return
    figures = {"version": options.label or VERSION, "executable": sys.executable, "mode": mode,
               "quick": bool(options.quick), "module": velmora.__file__,
               "floor": velmora_floor.__file__, "reference": options.reference,
               "workloads": per_workload, "headlines": headlines}
    if extra:
        figures.update(extra)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        os.makedirs(directory)
    with open(path, "w") as out:
        json.dump(figures, out, indent=1, sort_keys=True)
    print("figures written to %s" % path)


# ---------------------------------------------------------------------------
# The timed mode


def time_mode(options):
    impls_obj = Implementations(load_reference(options.reference))
    sizes = (3, 1000) if options.quick else SIZES
    rounds = options.rounds or (3 if options.quick else 15)
    batch = options.batch or (0.003 if options.quick else 0.012)
    work_list = workloads(sizes)
    for work in work_list:
        check_results(impls_obj, work)

    print("velmora benchmarks on Python %s: %d rounds, batches of about %.0f ms, gc off while "
          "timing" % (VERSION, rounds, batch * 1e3))
    print("native: %s" % velmora.__file__)
    print("python: %s" % options.reference)
    print("floor:  %s" % velmora_floor.__file__)
    print("compiled: %s" % (velmora_compiled.__file__ if velmora_compiled else
                          "none on this interpreter (not measured)"))
    print("")
    started = time.time()
    rows = []
    gc.disable()
    try:
        for work in work_list:
            rows.append((work, time_workload(impls_obj, work, rounds, batch)))
    finally:
        gc.enable()
    print_time_table(rows)

    print("Memory of the native module: resident growth after warm-up (pages of %d bytes)"
          % os.sysconf("SC_PAGE_SIZE"))
    print("and drift of reference counts, of the collector's object count and (Python 3) of")
    print("the allocator's blocks")
    print("%-44s %10s %6s %6s %6s %6s" % ("workload", "calls", "pages", "refs", "gcobj",
                                          "blocks"))
    memory = []
    for work, calls in memory_workloads(options.quick):
        pages, drift, objects, blocks = memory_check(impls_obj, work, calls)
        memory.append((work, calls, pages, drift, objects, blocks))
        print("%-44s %10d %6d %6d %6d %6s" % (describe_memory(work), calls, pages, drift, objects,
                                              "-" if blocks is None else blocks))
        sys.stdout.flush()
    print("")
    print("(%.0f s)" % (time.time() - started))
    print("")

    def ratios(group, a, b):
        return [(work, ratio(times, a, b)) for work, times in rows
                if work.group in group and ratio(times, a, b) is not None]

    def floor_ratio_of(items):
        # The floor's own ratio to python on the same workloads.
        times = dict((work.name, t) for work, t in rows)
        return geomean(times[work.name]["floor"] / times[work.name]["python"]
                       for work, _ in items if "floor" in times[work.name])

    with_floor = ratios(("main", "overhead", "keyword"), "native", "floor")
    successful = ratios(("main", "keyword"), "native", "python")
    overhead = ratios(("overhead",), "native", "python")
    failing = ratios(("failing",), "native", "python")
    floor_mean = geomean(r for _, r in with_floor)
    python_mean = geomean(r for _, r in successful)
    python_worst = max(successful, key=lambda item: item[1])
    overhead_worst = max(overhead, key=lambda item: item[1])
    failing_worst = max(failing, key=lambda item: item[1])
    growth = max(m[2] for m in memory)
    drift = sum(m[3] for m in memory)
    objects = sum(abs(m[4]) for m in memory)
    block_counts = [m[5] for m in memory if m[5] is not None]
    headlines = {}
    limit = limit_of("floor_time_geomean", None)
    record(headlines, "floor_time_geomean", floor_mean, limit)
    print("native/floor time, geomean of %d workloads: %.3f %s" % (
        len(with_floor), floor_mean, goal(floor_mean, limit)))
    limit = limit_of("python_geomean", floor_ratio_of(successful))
    record(headlines, "python_time_geomean", python_mean, limit)
    print("native/python time, geomean of %d successful workloads: %.3f %s" % (
        len(successful), python_mean, goal(python_mean, limit)))
    limit = limit_of("python_each", None)
    record(headlines, "python_time_worst", python_worst[1], limit, python_worst[0].name)
    print("native/python time, worst: %.3f at %s %s" % (
        python_worst[1], python_worst[0].name, goal(python_worst[1], limit, each=True)))
    limit = limit_of("overhead", floor_ratio_of([overhead_worst]))
    record(headlines, "overhead_time", overhead_worst[1], limit,
           SHORT_METHOD[overhead_worst[0].method])
    print("per-call overhead (empty labels), native/python, worst: %.3f at %s %s"
          % (overhead_worst[1], SHORT_METHOD[overhead_worst[0].method],
             goal(overhead_worst[1], limit)))
    limit = limit_of("failing", None)
    record(headlines, "failing_time", failing_worst[1], limit,
           SHORT_METHOD[failing_worst[0].method])
    print("failing call (base instance), native/python, worst: %.3f at %s %s"
          % (failing_worst[1], SHORT_METHOD[failing_worst[0].method],
             goal(failing_worst[1], limit)))
    limit = limit_of("rss_pages", form="%d")
    record(headlines, "rss_pages", growth, limit)
    print("resident growth after warm-up, worst: %d pages %s" % (growth, goal(growth, limit)))
    record(headlines, "refcount_drift", drift + objects, (0, "0"))
    print("reference-count drift: %d, collector object-count drift: %d (target 0: %s)" % (
        drift, objects, "met" if drift == 0 and objects == 0 else "MISSED"))
    if block_counts:
        blocks = max(abs(b) for b in block_counts)
        record(headlines, "allocated_blocks", blocks, (0, "0"))
        print("allocator blocks (sys.getallocatedblocks) growth, worst: %d (target 0: %s)" % (
            blocks, verdict(blocks, 0)))
    if COMPILED:
        compiled_ratios = ratios(("main", "overhead", "keyword"), "native", "compiled")
        compiled_mean = geomean(r for _, r in compiled_ratios)
        record(headlines, "compiled_time_geomean", compiled_mean, None)
        print("native/compiled time, geomean of %d workloads: %.3f (no target)" % (
            len(compiled_ratios), compiled_mean))
    per_workload = dict((work.name, times) for work, times in rows)
    write_json(options.json, "time", options, per_workload, headlines, {
        "memory": [{"workload": describe_memory(m[0]).strip(), "calls": m[1], "pages": m[2],
                    "refs": m[3], "gcobj": m[4], "blocks": m[5]} for m in memory]})


# ---------------------------------------------------------------------------
# The instruction-counting mode.
#
# The parent runs this file again as a driver under callgrind, with
# --dump-before=velmora_floor_mark: every call of velmora_floor.mark() dumps
# the counters since the previous dump.  For each workload and
# implementation the driver warms up, then marks, runs no call, marks, runs N
# calls and marks: the difference of the last two segments is the cost of
# exactly N calls, without start-up, warm-up or the segments' own fixed cost.
# Being exact, N can be small.  What costs is each driver's start-up under
# callgrind (its interpreter, the imports, compiling this file), so the
# workloads of a small size share a driver.  From 1000 labels on, each has a
# driver of its own: their dictionaries come from malloc, whose cost depends
# on what the process allocated before.  The groups are fixed by the
# workloads alone: a workload's count is the same in every run of the same
# code, whatever the number of processors or the mode (--quick or not).

MARK_FUNCTION = "velmora_floor_mark"
CALLGRIND_IMPLS = ("native", "floor", "python") + COMPILED


def calls_for(n):
    return max(1, 200 // max(1, n // 10))


def warm_up_calls(n):
    # Enough for the interpreter's specialising of the runner and of
    # velmora.py's loop, and for the allocator to settle on its sizes.
    return 2 if n >= 10000 else 51


def driver_groups(work_list):
    """The workloads of each driver process, the largest first."""
    groups = []
    for work in sorted(work_list, key=lambda w: -w.n):
        if work.n < 1000 and groups and groups[-1][0] == (work.group, work.n, work.label_kind):
            groups[-1][1].append(work)
        else:
            groups.append(((work.group, work.n, work.label_kind), [work]))
    return [members for _, members in groups]


def callgrind_driver(options):
    impls_obj = Implementations(load_reference(options.reference))
    by_name = dict((work.name, work) for work in workloads(SIZES))
    names = json.loads(options.driver_workloads)
    marks = []
    gc.disable()
    for name in names:
        work = by_name[name]
        calls = calls_for(work.n)
        for impl in CALLGRIND_IMPLS:
            if impl not in work.impls:
                continue
            run, arguments = work.prepare(impls_obj, impl)
            run(*(arguments + (warm_up_calls(work.n),)))
            velmora_floor.mark()
            marks.append(None)
            run(*(arguments + (0,)))
            velmora_floor.mark()
            marks.append([name, impl, 0])
            run(*(arguments + (calls,)))
            velmora_floor.mark()
            marks.append([name, impl, calls])
    with open(options.driver_manifest, "w") as manifest:
        json.dump(marks, manifest)


def read_totals(path):
    with open(path) as dump:
        for line in dump:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit("no totals in %s" % path)


def callgrind_mode(options):
    valgrind = options.valgrind
    try:
        subprocess.check_output([valgrind, "--version"])
    except (OSError, subprocess.CalledProcessError):
        raise SystemExit("valgrind not found (%s); install it or pass --valgrind" % valgrind)
    sizes = (3, 1000) if options.quick else SIZES
    work_list = workloads(sizes)
    try:
        jobs = os.sysconf("SC_NPROCESSORS_ONLN")
    except (ValueError, OSError):
        jobs = 2
    jobs = max(1, min(jobs, options.jobs or 64))
    # Kept dumps go to a folder per build measured: the parts of one run
    # are numbered files, which another build's run must not find.
    if options.keep:
        scratch = os.path.join(options.keep, options.label or VERSION)
    else:
        scratch = tempfile.mkdtemp(prefix="velmora-callgrind-")
    if not os.path.isdir(scratch):
        os.makedirs(scratch)
    print("velmora instruction counts on Python %s: callgrind, %d driver processes, %d at a "
          "time, scratch %s" % (VERSION, len(driver_groups(work_list)), jobs, scratch))
    sys.stdout.flush()
    started = time.time()
    environment = dict(os.environ, PYTHONHASHSEED="0")

    def start(index, group):
        prefix = os.path.join(scratch, "driver%02d" % index)
        command = [valgrind, "--tool=callgrind", "--dump-before=" + MARK_FUNCTION,
                   "--callgrind-out-file=" + prefix + ".cg", "--dump-line=no",
                   "--dump-instr=no", "--compress-strings=no",
                   sys.executable, os.path.abspath(__file__), "--reference", options.reference,
                   "--driver-workloads", json.dumps([work.name for work in group]),
                   "--driver-manifest", prefix + ".json"]
        log = open(prefix + ".log", "w")
        child = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=environment)
        return prefix, child, log

    def collect(prefix, child, log):
        status = child.wait()
        log.close()
        if status != 0:
            with open(prefix + ".log") as failed:
                sys.stderr.write(failed.read()[-4000:])
            raise SystemExit("callgrind driver failed (%s.log)" % prefix)
        with open(prefix + ".json") as manifest:
            marks = json.load(manifest)
        segments = {}
        for part, mark in enumerate(marks, 1):
            if mark is not None:
                name, impl, calls = mark
                segments[(name, impl, calls)] = read_totals("%s.cg.%d" % (prefix, part))
        for (name, impl, calls), total in segments.items():
            if calls:
                per_call[(name, impl)] = float(total - segments[(name, impl, 0)]) / calls

    per_call = {}
    # The largest first, so that the last to finish are short ones.
    waiting = list(enumerate(driver_groups(work_list)))
    running = []
    while waiting or running:
        while waiting and len(running) < jobs:
            running.append(start(*waiting.pop(0)))
        for entry in running:
            if entry[1].poll() is not None:
                running.remove(entry)
                collect(*entry)
                break
        else:
            time.sleep(0.05)
    if not options.keep:
        shutil.rmtree(scratch, ignore_errors=True)

    counts_of = dict((work.name, dict((impl, per_call.get((work.name, impl)))
                                      for impl in CALLGRIND_IMPLS)) for work in work_list)

    def ratio_of(work, a, b):
        counts = counts_of[work.name]
        if counts[a] and counts[b]:
            return counts[a] / counts[b]
        return None

    if options.full:
        print_instruction_table(work_list, counts_of, ratio_of)
    else:
        print_instruction_summary(work_list, counts_of, ratio_of)
    print("(%.0f s)" % (time.time() - started))
    print("")

    def pairs(groups, a, b):
        return [(work, ratio_of(work, a, b)) for work in work_list
                if work.group in groups and ratio_of(work, a, b) is not None]

    floor_ratios = pairs(("main", "overhead", "keyword"), "native", "floor")
    successful = pairs(("main", "keyword"), "native", "python")
    floor_successful = pairs(("main", "keyword"), "floor", "python")
    overhead = pairs(("overhead",), "native", "python")
    failing = pairs(("failing",), "native", "python")
    mean = geomean(r for _, r in floor_ratios)
    worst = max(floor_ratios, key=lambda item: item[1])
    python_mean = geomean(r for _, r in successful)
    overhead_worst = max(overhead, key=lambda item: item[1])
    failing_worst = max(failing, key=lambda item: item[1])
    headlines = {}
    if TARGETS["python_instr_geomean"] is None:
        print("native/python instructions (for comparison with the times), geomean of %d "
              "successful workloads: %.3f, per-call overhead worst %.3f, failing call worst %.3f"
              % (len(successful), python_mean, overhead_worst[1], failing_worst[1]))
    target = limit_of("python_instr_geomean", geomean(r for _, r in floor_successful))
    record(headlines, "python_instr_geomean", python_mean, target)
    if target is not None:
        print("native/python instructions, geomean of %d successful workloads: %.3f %s" % (
            len(successful), python_mean, goal(python_mean, target)))
    target = limit_of("overhead_instr", ratio_of(overhead_worst[0], "floor", "python"))
    record(headlines, "overhead_instr", overhead_worst[1], target,
           SHORT_METHOD[overhead_worst[0].method])
    if target is not None:
        print("per-call overhead (empty labels), native/python instructions, worst: %.3f at %s "
              "%s" % (overhead_worst[1], SHORT_METHOD[overhead_worst[0].method],
                      goal(overhead_worst[1], target)))
    target = limit_of("failing_instr")
    record(headlines, "failing_instr", failing_worst[1], target,
           SHORT_METHOD[failing_worst[0].method])
    if target is not None:
        print("failing call (base instance), native/python instructions, worst: %.3f at %s %s"
              % (failing_worst[1], SHORT_METHOD[failing_worst[0].method],
                 goal(failing_worst[1], target)))
    target = limit_of("floor_instr_geomean")
    record(headlines, "floor_instr_geomean", mean, target)
    print("native/floor instructions, geomean of %d workloads: %.4f %s" % (
        len(floor_ratios), mean, goal(mean, target)))
    target = limit_of("floor_instr_each")
    record(headlines, "floor_instr_worst", worst[1], target, worst[0].name)
    print("native/floor instructions, worst: %.4f at %s %s" % (
        worst[1], worst[0].name, goal(worst[1], target, each=True)))
    against_compiled(headlines, counts_of, pairs)
    write_json(options.json, "callgrind", options, counts_of, headlines)


def against_compiled(headlines, counts_of, pairs):
    """The figures beside the compiled class's: native/compiled on the successful workloads,
    and the instructions of the empty and the failing call of each
    implementation (the method where native fares worst against the floor,
    and against the compiled class or else python)."""
    if velmora_compiled:
        ratios = pairs(("main", "overhead", "keyword"), "native", "compiled")
        mean = geomean(r for _, r in ratios)
        target = limit_of("compiled_instr_geomean")
        record(headlines, "compiled_instr_geomean", mean, target)
        print("native/compiled instructions, geomean of %d workloads: %.3f %s" % (
            len(ratios), mean, goal(mean, target)))
    else:
        print("compiled: no velmora_compiled on this interpreter (bench.sh builds it in the root of "
              "the unstable suite only): not measured")

    def calls(work, target_key, against):
        counts = counts_of[work.name]
        native = int(round(counts["native"]))
        target = None
        if TARGETS[target_key] is not None and counts.get(against):
            limit = int(round(counts[against]))
            target = (limit, "%d, %s's" % (limit, against))
        record(headlines, target_key, native, target, SHORT_METHOD[work.method])
        headlines[target_key]["compare"] = dict(
            (impl, int(round(counts[impl])) if counts.get(impl) else None)
            for impl in CALLGRIND_IMPLS)
        shown = ", ".join("%s %s" % (impl, headlines[target_key]["compare"][impl])
                          for impl in CALLGRIND_IMPLS if counts.get(impl))
        return shown, target, native

    empty = max(pairs(("overhead",), "native", "floor"), key=lambda item: item[1])[0]
    shown, target, native = calls(empty, "empty_instr", "floor")
    print("empty call (no labels), instructions at %s: %s %s" % (
        SHORT_METHOD[empty.method], shown, goal(native, target)))
    failing = max(pairs(("failing",), "native", "compiled" if velmora_compiled else "python"),
                  key=lambda item: item[1])[0]
    shown, target, native = calls(failing, "failing_vs_compiled", "compiled")
    print("failing call (base instance), instructions at %s: %s %s" % (
        SHORT_METHOD[failing.method], shown, goal(native, target)))


def print_instruction_table(work_list, counts_of, ratio_of):
    print("")
    print("Instructions per call (Ir), and ratios")
    header = "%-42s%12s%12s%12s" % ("workload", "native", "floor", "python") + \
        "%12s" % "compiled" * len(COMPILED) + "%9s%9s" % ("nat/flr", "nat/py") + \
        "%9s" % "nat/cmp" * len(COMPILED)
    print(header)
    print("-" * len(header))

    def cell(value, form):
        return form % value if value is not None else "%*s" % (int(form[1:].split(".")[0]), "-")

    for work in work_list:
        counts = counts_of[work.name]
        print("%-42s" % work.name +
              "".join(cell(counts[impl], "%12.0f") for impl in ("native", "floor", "python") +
                      COMPILED) +
              "".join(cell(ratio_of(work, "native", impl), "%9.4f")
                      for impl in ("floor", "python") + COMPILED))
    print("")


def print_instruction_summary(work_list, counts_of, ratio_of):
    """One line per group of workloads (the main ones by size): geomeans of
    the instructions per call and of the ratios, and the worst native/floor
    ratio (--full prints every workload)."""
    print("")
    print("Instructions per call (Ir, geomean over methods, label kinds and providers), "
          "and ratios")
    header = "%-18s%4s%11s%11s%11s" % ("workloads", "", "native", "floor", "python") + \
        "%11s" % "compiled" * len(COMPILED) + "%9s%9s%9s" % ("nat/flr", "worst", "nat/py") + \
        "%9s" % "nat/cmp" * len(COMPILED) + "  worst nat/flr at"
    print(header)
    print("-" * len(header))
    groups = []
    for work in work_list:
        key = ("main n=%d" % work.n) if work.group == "main" else work.group
        if not groups or groups[-1][0] != key:
            groups.append((key, []))
        groups[-1][1].append(work)

    def mean_cell(values, form, width):
        values = [v for v in values if v]
        return form % geomean(values) if values else "%*s" % (width, "-")

    for key, members in groups:
        floor_ratios = [(ratio_of(w, "native", "floor"), w) for w in members
                        if ratio_of(w, "native", "floor") is not None]
        worst = max(floor_ratios, key=lambda item: item[0]) if floor_ratios else None
        print("%-18s%4d" % (key, len(members)) +
              "".join(mean_cell([counts_of[w.name][impl] for w in members], "%11.0f", 11)
                      for impl in ("native", "floor", "python") + COMPILED) +
              mean_cell([r for r, _ in floor_ratios], "%9.4f", 9) +
              ("%9.4f" % worst[0] if worst else "%9s" % "-") +
              "".join(mean_cell([ratio_of(w, "native", impl) for w in members], "%9.4f", 9)
                      for impl in ("python",) + COMPILED) +
              "  " + (worst[1].name if worst else "-"))
    print("")


# ---------------------------------------------------------------------------
# The summary of several runs: one line per interpreter, from their JSON files.

SUMMARY_COLUMNS = {
    "callgrind": (("floor_instr_geomean", "nat/flr"), ("floor_instr_worst", "worst"),
                  ("python_instr_geomean", "nat/py"), ("overhead_instr", "overhead"),
                  ("failing_instr", "failing"), ("compiled_instr_geomean", "nat/cmp"),
                  ("empty_instr", "empty Ir"), ("failing_vs_compiled", "failing Ir")),
    "time": (("floor_time_geomean", "nat/flr"), ("python_time_geomean", "nat/py"),
             ("python_time_worst", "worst"), ("overhead_time", "overhead"),
             ("failing_time", "failing"), ("compiled_time_geomean", "nat/cmp"),
             ("rss_pages", "pages"), ("allocated_blocks", "blocks"),
             ("refcount_drift", "drift")),
}


def summary_mode(paths):
    runs = []
    for path in paths:
        with open(path) as figures:
            runs.append(json.load(figures))
        runs[-1]["path"] = path
    versions = [run["version"] for run in runs]
    for mode in ("callgrind", "time"):
        chosen = [run for run in runs if run["mode"] == mode]
        if not chosen:
            continue
        columns = SUMMARY_COLUMNS[mode]
        print("Headline figures per interpreter (%s%s); ! marks a missed target, the limit "
              "follows /" % ("instructions" if mode == "callgrind" else "time",
                            ", quick" if any(run["quick"] for run in chosen) else ""))
        header = "%-11s" % "python" + "".join("%15s" % title for _, title in columns) + \
            "%9s" % "missed"
        print(header)
        print("-" * len(header))
        for run in chosen:
            line = "%-11s" % run["version"]
            missed = 0
            for key, _ in columns:
                entry = run["headlines"].get(key)
                if entry is None:
                    line += "%15s" % "-"
                    continue
                value = entry["value"]
                cell = ("%d" if isinstance(value, int) else "%.3f") % value
                if entry["target"] is not None:
                    limit = entry["target"]
                    cell += ("!" if not entry["met"] else " ") + "/" + (
                        ("%d" if isinstance(limit, int) else "%.2f") % limit)
                    missed += not entry["met"]
                line += "%15s" % cell
            # Runs of one version side by side (before and after) by their files.
            shown = "  " + run["path"] if versions.count(run["version"]) > 1 else ""
            print(line + "%9d" % missed + shown)
        print("")
        if mode == "callgrind":
            print_call_counts(chosen, versions)


def print_call_counts(runs, versions):
    """The instructions of the empty and the failing call, each
    implementation's, of the runs that have them."""
    runs = [run for run in runs if "empty_instr" in run["headlines"]]
    if not runs:
        return
    print("Instructions of one call, native/floor/compiled/python (- where not measured)")
    print("%-11s%28s%28s" % ("python", "empty call", "failing call"))
    for run in runs:
        line = "%-11s" % run["version"]
        for key in ("empty_instr", "failing_vs_compiled"):
            compare = run["headlines"][key]["compare"]
            line += "%28s" % "/".join("%s" % (compare.get(impl) or "-")
                                      for impl in ("native", "floor", "compiled", "python"))
        print(line + ("  " + run["path"] if versions.count(run["version"]) > 1 else ""))
    print("")


# ---------------------------------------------------------------------------


def main():
    parser = optparse.OptionParser(
        usage="%prog [--quick] [--callgrind] [options] | %prog --summary FILE.json...")
    parser.add_option("--quick", action="store_true", help="a smoke run: fewer, smaller cases")
    parser.add_option("--callgrind", action="store_true",
                      help="count instructions under valgrind's callgrind (native and floor)")
    parser.add_option("--rounds", type="int", help="interleaved rounds per workload")
    parser.add_option("--batch", type="float", help="seconds per timed batch")
    parser.add_option("--reference", default=DEFAULT_REFERENCE,
                      help="the pure-Python velmora.py (default: the one beside the "
                      "native module)")
    parser.add_option("--valgrind", default="valgrind", help="the valgrind command")
    parser.add_option("--jobs", type="int", help="callgrind driver processes at most")
    parser.add_option("--keep", metavar="DIR",
                      help="keep the callgrind dumps in DIR/LABEL (one file per segment)")
    parser.add_option("--full", action="store_true",
                      help="with --callgrind: every workload's line, not one per group")
    parser.add_option("--json", metavar="PATH", help="also write the figures to PATH")
    parser.add_option("--label", help="the build's name in the figures (default: the version)")
    parser.add_option("--summary", action="store_true",
                      help="one line per interpreter from the JSON files named")
    parser.add_option("--driver-workloads", help=optparse.SUPPRESS_HELP)
    parser.add_option("--driver-manifest", help=optparse.SUPPRESS_HELP)
    options, arguments = parser.parse_args()
    if options.summary:
        return summary_mode(arguments)
    if arguments:
        parser.error("unexpected arguments: %s" % " ".join(arguments))
    if not velmora.__file__.endswith(".so"):
        raise SystemExit("velmora was imported from %s, not from the native module"
                         % velmora.__file__)
    if options.driver_workloads:
        callgrind_driver(options)
    elif options.callgrind:
        callgrind_mode(options)
    else:
        time_mode(options)


if __name__ == "__main__":
    main()
