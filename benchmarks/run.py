# -*- coding: utf-8 -*-
"""Benchmarks of the native module velmora.

Run through benchmarks/bench.sh, which builds the module and the floor and
puts both on PYTHONPATH.  Four implementations of the three mapping methods
are compared, interleaved in one process (A B C D A B C D ...) so that
machine noise falls on all of them alike:

  native    the module velmora (velmora.so);
  python    the pure-Python class, velmora.py, loaded by path under the name
            velmora_reference: what a user would otherwise run;
  builtins  the fastest composition of builtins a user could write instead:
            dict.fromkeys(islice(seq, 1, None), value) and
            dict(izip(islice(seq, 1, None), count(1)));
  floor     benchmarks/floor, a minimal native class that pays only what no
            implementation of the methods can avoid (binding, the provider
            call, the dictionary and its stores).

Modes:
  run.py              time table, memory and reference counts, headlines
  run.py --quick      the same, smaller (a smoke run)
  run.py --callgrind  instructions per call of native, floor and python,
                      counted by valgrind's callgrind tool: exact, so they
                      compare across runs and machines
"""

# No __future__ imports here: they add flags to the code of every function of
# this file, and the label providers below must have plain code objects.
import gc
import imp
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

sys.dont_write_bytecode = True  # velmora.py is loaded from the source tree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_REFERENCE = os.path.join(ROOT, "src", "config_class", "velmora.py")

import velmora  # the native module, from PYTHONPATH
import velmora_floor

METHODS = ("get_model_index", "get_model_color", "get_model_confidence")
SHORT_METHOD = {"get_model_index": "index", "get_model_color": "color",
                "get_model_confidence": "confidence"}
PROVIDERS = ("method-list", "method-tuple", "stored-function")
SIZES = (3, 21, 1000, 100000)
LABEL_KINDS = ("str", "int")
IMPLS = ("native", "python", "builtins", "floor")

TARGETS = {
    "floor_instr_each": 1.03, "floor_instr_geomean": 1.02, "floor_time_geomean": 1.03,
    "python_geomean": 0.40, "python_each": 0.60, "overhead": 0.40, "failing": 1.00,
    "rss_pages": 1,
}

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


PLAIN_CODE_FLAGS = 0x43  # CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE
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
    def get_model_index(self, dict=dict, izip=itertools.izip, islice=itertools.islice,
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
    module = imp.load_source("velmora_reference", path)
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
        self._classes = {}

    def subclass(self, impl, with_method):
        key = (impl, with_method)
        if key not in self._classes:
            namespace = {"get_train_classes": method_provider} if with_method else {}
            namespace["__module__"] = __name__
            self._classes[key] = types.ClassType(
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
        return range(n)
    return ["label%d" % i for i in xrange(n)]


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
                               impls=("native", "python", "floor")))
    for method in METHODS:
        result.append(Workload("failing", method, 0, "str", "base", style="failing",
                               impls=("native", "python")))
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

timer = time.time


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
        "%9s%9s%9s" % ("nat/flr", "nat/py", "nat/blt")
    print(header)
    print("-" * len(header))
    for work, times in rows:
        line = "%-42s" % work.name
        line += "".join(format_time(times.get(impl)) for impl in IMPLS)
        line += " " + format_ratio(ratio(times, "native", "floor"))
        line += " " + format_ratio(ratio(times, "native", "python"))
        line += " " + format_ratio(ratio(times, "native", "builtins"))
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
        objects += getattr(obj, work.method)().values()[:1]
    return objects


def memory_check(impls_obj, work, calls):
    run, arguments = work.prepare(impls_obj, "native")
    warm = max(1000, calls // 10)
    run(*(arguments + (warm,)))
    objects = involved_objects(impls_obj, work, run, arguments)
    sys.exc_clear()
    # The collector stops tracking a tuple of untracked items only when it
    # meets it, and a tuple inside a tuple takes one collection per level:
    # settle that before counting.
    for _ in range(3):
        gc.collect()
    counts_before = [sys.getrefcount(o) for o in objects]
    gc_before = len(gc.get_objects())
    pages_before = resident_pages()
    run(*(arguments + (calls,)))
    pages_after = resident_pages()
    sys.exc_clear()
    gc.collect()
    gc_after = len(gc.get_objects())
    counts_after = [sys.getrefcount(o) for o in objects]
    drift = sum(abs(a - b) for a, b in zip(counts_after, counts_before))
    return pages_after - pages_before, drift, gc_after - gc_before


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
# The timed mode


def verdict(value, limit):
    return "met" if value <= limit else "MISSED"


def time_mode(options):
    impls_obj = Implementations(load_reference(options.reference))
    sizes = (3, 1000) if options.quick else SIZES
    rounds = options.rounds or (3 if options.quick else 15)
    batch = options.batch or (0.003 if options.quick else 0.012)
    work_list = workloads(sizes)
    for work in work_list:
        check_results(impls_obj, work)

    print("velmora benchmarks: %d rounds, batches of about %.0f ms, gc off while timing"
          % (rounds, batch * 1e3))
    print("native: %s" % velmora.__file__)
    print("python: %s" % options.reference)
    print("floor:  %s" % velmora_floor.__file__)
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
    print("and drift of reference counts and of the collector's object count")
    print("%-44s %10s %6s %6s %6s" % ("workload", "calls", "pages", "refs", "gcobj"))
    memory = []
    for work, calls in memory_workloads(options.quick):
        pages, drift, objects = memory_check(impls_obj, work, calls)
        memory.append((work, calls, pages, drift, objects))
        print("%-44s %10d %6d %6d %6d" % (describe_memory(work), calls, pages, drift, objects))
        sys.stdout.flush()
    print("")
    print("(%.0f s)" % (time.time() - started))
    print("")

    def ratios(group, a, b):
        return [(work, ratio(times, a, b)) for work, times in rows
                if work.group in group and ratio(times, a, b) is not None]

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
    print("native/floor time, geomean of %d workloads: %.3f (target <= %.2f: %s)" % (
        len(with_floor), floor_mean, TARGETS["floor_time_geomean"],
        verdict(floor_mean, TARGETS["floor_time_geomean"])))
    print("native/python time, geomean of %d successful workloads: %.3f (target <= %.2f: %s)" % (
        len(successful), python_mean, TARGETS["python_geomean"],
        verdict(python_mean, TARGETS["python_geomean"])))
    print("native/python time, worst: %.3f at %s (target <= %.2f each: %s)" % (
        python_worst[1], python_worst[0].name, TARGETS["python_each"],
        verdict(python_worst[1], TARGETS["python_each"])))
    print("per-call overhead (empty labels), native/python, worst: %.3f at %s (target <= %.2f: %s)"
          % (overhead_worst[1], SHORT_METHOD[overhead_worst[0].method], TARGETS["overhead"],
             verdict(overhead_worst[1], TARGETS["overhead"])))
    print("failing call (base instance), native/python, worst: %.3f at %s (target <= %.2f: %s)"
          % (failing_worst[1], SHORT_METHOD[failing_worst[0].method], TARGETS["failing"],
             verdict(failing_worst[1], TARGETS["failing"])))
    print("resident growth after warm-up, worst: %d pages (target <= %d: %s)" % (
        growth, TARGETS["rss_pages"], verdict(growth, TARGETS["rss_pages"])))
    print("reference-count drift: %d, collector object-count drift: %d (target 0: %s)" % (
        drift, objects, "met" if drift == 0 and objects == 0 else "MISSED"))


# ---------------------------------------------------------------------------
# The instruction-counting mode.
#
# The parent runs this file again as a driver under callgrind, with
# --dump-before=velmora_floor_mark: every call of velmora_floor.mark() dumps
# the counters since the previous dump.  For each workload and
# implementation the driver warms up, then marks, runs N calls, marks, runs
# 2N calls and marks: the difference of the last two segments is the cost of
# exactly N calls, without start-up, warm-up or the segments' own fixed cost.

MARK_FUNCTION = "velmora_floor_mark"
CALLGRIND_IMPLS = ("native", "floor", "python")


def calls_for(n):
    return max(1, 2000 // max(1, n // 10))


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
            run(*(arguments + (min(calls, 50) + 1,)))
            velmora_floor.mark()
            marks.append(None)
            run(*(arguments + (calls,)))
            velmora_floor.mark()
            marks.append([name, impl, calls])
            run(*(arguments + (2 * calls,)))
            velmora_floor.mark()
            marks.append([name, impl, 2 * calls])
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
    scratch = options.keep or tempfile.mkdtemp(prefix="velmora-callgrind-")
    if not os.path.isdir(scratch):
        os.makedirs(scratch)
    print("velmora instruction counts: callgrind, one driver process per workload, %d at a "
          "time, scratch %s" % (jobs, scratch))
    sys.stdout.flush()
    started = time.time()
    environment = dict(os.environ, PYTHONHASHSEED="0")

    def start(index, work):
        # Each workload in a process of its own: its counts do not depend on
        # what else ran before it, nor on the number of processors.
        prefix = os.path.join(scratch, "workload%02d" % index)
        command = [valgrind, "--tool=callgrind", "--dump-before=" + MARK_FUNCTION,
                   "--callgrind-out-file=" + prefix + ".cg", "--dump-line=no",
                   "--dump-instr=no", "--compress-strings=no",
                   sys.executable, os.path.abspath(__file__), "--reference", options.reference,
                   "--driver-workloads", json.dumps([work.name]),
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
            if (name, impl, calls * 2) in segments:
                per_call[(name, impl)] = float(segments[(name, impl, calls * 2)] - total) / calls

    per_call = {}
    # The largest first, so that the last to finish are short ones.
    waiting = sorted(enumerate(work_list), key=lambda item: -item[1].n)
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

    print("")
    print("Instructions per call (Ir), and ratios")
    header = "%-42s%12s%12s%12s%9s%9s" % ("workload", "native", "floor", "python", "nat/flr",
                                          "nat/py")
    print(header)
    print("-" * len(header))

    def cell(value, form):
        return form % value if value is not None else "%*s" % (int(form[1:].split(".")[0]), "-")

    floor_ratios = []
    python_ratios = []
    for work in work_list:
        counts = dict((impl, per_call.get((work.name, impl))) for impl in CALLGRIND_IMPLS)
        floor_ratio = python_ratio = None
        if counts["floor"]:
            floor_ratio = counts["native"] / counts["floor"]
            floor_ratios.append((work, floor_ratio))
        if counts["python"]:
            python_ratio = counts["native"] / counts["python"]
            python_ratios.append((work, python_ratio))
        print("%-42s%s%s%s%s%s" % (work.name, cell(counts["native"], "%12.0f"),
                                   cell(counts["floor"], "%12.0f"),
                                   cell(counts["python"], "%12.0f"),
                                   cell(floor_ratio, "%9.4f"), cell(python_ratio, "%9.4f")))
    print("")
    print("(%.0f s)" % (time.time() - started))
    print("")
    mean = geomean(r for _, r in floor_ratios)
    worst = max(floor_ratios, key=lambda item: item[1])
    successful = [r for w, r in python_ratios if w.group in ("main", "keyword")]
    print("native/python instructions (for comparison with the times), geomean of %d "
          "successful workloads: %.3f, per-call overhead worst %.3f, failing call worst %.3f" % (
              len(successful), geomean(successful),
              max(r for w, r in python_ratios if w.group == "overhead"),
              max(r for w, r in python_ratios if w.group == "failing")))
    print("native/floor instructions, geomean of %d workloads: %.4f (target <= %.2f: %s)" % (
        len(floor_ratios), mean, TARGETS["floor_instr_geomean"],
        verdict(mean, TARGETS["floor_instr_geomean"])))
    print("native/floor instructions, worst: %.4f at %s (target <= %.2f each: %s)" % (
        worst[1], worst[0].name, TARGETS["floor_instr_each"],
        verdict(worst[1], TARGETS["floor_instr_each"])))


# ---------------------------------------------------------------------------


def main():
    parser = optparse.OptionParser(usage="%prog [--quick] [--callgrind] [options]")
    parser.add_option("--quick", action="store_true", help="a smoke run: fewer, smaller cases")
    parser.add_option("--callgrind", action="store_true",
                      help="count instructions under valgrind's callgrind (native and floor)")
    parser.add_option("--rounds", type="int", help="interleaved rounds per workload")
    parser.add_option("--batch", type="float", help="seconds per timed batch")
    parser.add_option("--reference", default=DEFAULT_REFERENCE,
                      help="the pure-Python velmora.py (default: the source tree's)")
    parser.add_option("--valgrind", default="valgrind", help="the valgrind command")
    parser.add_option("--jobs", type="int", help="callgrind driver processes at most")
    parser.add_option("--keep", metavar="DIR",
                      help="keep the callgrind dumps in DIR (one file per segment)")
    parser.add_option("--driver-workloads", help=optparse.SUPPRESS_HELP)
    parser.add_option("--driver-manifest", help=optparse.SUPPRESS_HELP)
    options, arguments = parser.parse_args()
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
