# -*- coding: utf-8 -*-
"""What the benchmarks measure: the implementations, the label providers, the
timed loops and the table of workloads, shared by the time mode (run.py) and
the instruction counts (callgrind.py)."""

# No __future__ imports here: they add flags to the code of every function of
# this file, and the label providers below must have plain code objects.
import ast
import itertools
import os
import sys
import time
import types

# ---------------------------------------------------------------------------
# What differs between Python 2.7 and Python 3, in one place.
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

# ---------------------------------------------------------------------------
# The mapping methods, as the class's Python source states them.

CLASS_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src",
                            "config_class", "velmora.py")


def mapping_methods(path=CLASS_SOURCE):
    """(name, short name, value stored) of each mapping method of the class,
    in its order: the value is None where the label's position is stored."""
    with open(path) as source:
        tree = ast.parse(source.read(), path)
    cls = [node for node in tree.body if isinstance(node, ast.ClassDef)][0]
    methods = []
    for function in cls.body:
        if not isinstance(function, ast.FunctionDef):
            continue
        stores = [node for node in ast.walk(function) if isinstance(node, ast.Assign) and
                  isinstance(node.targets[0], ast.Subscript)]
        if stores:
            value = stores[0].value
            methods.append((function.name, function.name[len("get_model_"):],
                            None if isinstance(value, ast.Name) else ast.literal_eval(value)))
    return tuple(methods)


MAPPING_METHODS = mapping_methods()
METHODS = tuple(name for name, _, _ in MAPPING_METHODS)
SHORT_METHOD = dict((name, short) for name, short, _ in MAPPING_METHODS)
STORED = dict((name, value) for name, _, value in MAPPING_METHODS)
COLOUR = STORED["get_model_color"]
CONFIDENCE = STORED["get_model_confidence"]

PROVIDERS = ("method-list", "method-tuple", "stored-function")
SIZES = (3, 21, 1000, 100000)
QUICK_SIZES = (3, 1000)
LABEL_KINDS = ("str", "int")
COMPILED = ("compiled",) if velmora_compiled else ()
IMPLS = ("native", "python", "builtins", "floor") + COMPILED

# ---------------------------------------------------------------------------
# Label providers.  Defined at module level, so that their code is plain
# (CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE): the fast path of every native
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
# Implementations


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


# ---------------------------------------------------------------------------
# Workloads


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
        value = STORED[self.method]
        d = {}
        for i in range(1, len(labels)):
            d[labels[i]] = i if value is None else value
        return d


# The families of workloads, each made for every method: group, sizes (None:
# the run's own), label kinds, providers, call style, implementations.  The
# keyword and failing workloads have no builtins (no function to call by
# keyword), and the failing one no floor (it fails without a traceback entry).
FAMILIES = (
    ("main", None, LABEL_KINDS, PROVIDERS, "call", IMPLS),
    ("overhead", (0,), ("str",), ("method-list",), "call", IMPLS),
    ("keyword", (3,), ("str",), ("method-list",), "keyword",
     ("native", "python", "floor") + COMPILED),
    ("failing", (0,), ("str",), ("base",), "failing", ("native", "python") + COMPILED),
)


def all_workloads(sizes):
    result = []
    for group, family_sizes, kinds, providers, style, impls in FAMILIES:
        for n in family_sizes or sizes:
            for kind in kinds:
                for method in METHODS:
                    for provider in providers:
                        result.append(Workload(group, method, n, kind, provider, style, impls))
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
