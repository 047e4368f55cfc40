"""Helpers shared by the Python tests of velmora.

The tests import `velmora` from PYTHONPATH: the folder of the build under
test (normal, or ASan+UBSan with the sanitizer runtime preloaded), for the
interpreter that runs them (2.7 or 3.8 and later).  Three things live here:

- VERSION_TABLE: every fact that differs between Python 2.7 and Python 3, one row
  each, chosen for the running interpreter into HOST;
- FACTS: the class's names and lines, read from the velmora.py installed
  beside the module (its line numbers are a contract), and the names of the
  modules the native module shares with Python code;
- the neutrality check, fresh interpreters, traceback helpers and the
  fixtures that several test files use.
"""

import ast
import gc
import inspect
import itertools
import os
import subprocess
import sys
import textwrap
import types

PY3 = sys.version_info[0] >= 3
VERSION = tuple(sys.version_info[:2])

if PY3:
    import builtins
    import importlib.machinery
    import importlib.util
    text_type = str
    long_type = int
    xrange = range
    intern = sys.intern
else:
    import __builtin__ as builtins
    import imp
    text_type = unicode  # noqa: F821 (2.7 only)
    long_type = long  # noqa: F821 (2.7 only)
    xrange = xrange  # noqa: F821 (2.7 only)
    intern = intern  # noqa: F821 (2.7 only)


# --- What differs between Python 2.7 and Python 3 --------------------------

def _classic_class_type():
    return getattr(types, 'ClassType', type)


# fact -> rows (first version the value holds for, value), oldest first.
VERSION_TABLE = {
    # The module that publishes the function type to other copies of the
    # module; its tag changes with the record layout.
    'registry_name': (((2, 7), '_velmora_shared_r2'), ((3, 0), '_velmora_shared_r4')),
    # The types the registry holds, and the type of the class's methods: on
    # Python 3 a subtype of the function type that is a method descriptor.
    'shared_type_names': (((2, 7), ('velmora_function',)),
                          ((3, 0), ('velmora_function', 'velmora_method'))),
    'method_type_name': (((2, 7), 'velmora_function'), ((3, 0), 'velmora_method')),
    # Reading and calling the label provider are one step of the host (its
    # method call), so one failure exit, not two.
    'provider_lookup_is_call': (((2, 7), False), ((3, 0), True)),
    # A raised exception instance keeps the traceback it carries, the new
    # entries in front of it (as `raise error` does a second time).
    'raise_keeps_traceback': (((2, 7), False), ((3, 0), True)),
    # The type of velmora.velmora (and of classes made like it).
    'class_type': (((2, 7), _classic_class_type()), ((3, 0), type)),
    # The class keeps '__qualname__' in its dictionary (the classic-class
    # type stores what it is given; `type` takes it out).
    'qualname_in_class_dict': (((2, 7), True), ((3, 0), False)),
    # Reading a method through its class gives an unbound method (else the
    # function itself).
    'unbound_methods': (((2, 7), True), ((3, 0), False)),
    # Bound methods name their class (im_class).
    'bound_method_class': (((2, 7), True), ((3, 0), False)),
    # The older names of function attributes, by the name that exists
    # everywhere.
    'function_aliases': (((2, 7), {'__name__': 'func_name', '__doc__': 'func_doc',
                                   '__closure__': 'func_closure',
                                   '__defaults__': 'func_defaults', '__dict__': 'func_dict',
                                   '__globals__': 'func_globals', '__code__': 'func_code'}),
                         ((3, 0), {})),
    # Attributes that functions gain with the version, and their value on the
    # class's functions (written as a Python function's are: __builtins__
    # never, __type_params__ with a tuple).
    'added_function_attributes': (((2, 7), {}), ((3, 10), {'__builtins__': vars(builtins)}),
                                  ((3, 12), {'__builtins__': vars(builtins),
                                             '__type_params__': ()}),
                                  ((3, 14), {'__builtins__': vars(builtins),
                                             '__type_params__': (), '__annotate__': None})),
    # The attributes the class's functions have beyond a Python function's:
    # `__self__` everywhere, and on 2.7 the names of Python 3 too.
    'function_extra_attributes': (((2, 7), frozenset(['__self__', '__qualname__',
                                                      '__kwdefaults__', '__annotations__'])),
                                  ((3, 0), frozenset(['__self__']))),
    # A string of the other kind, refused by the __name__ and __qualname__
    # setters.
    'refused_string_type': (((2, 7), text_type), ((3, 0), bytes)),
    # What __reduce__ gives: the definition name (2.7's pickle cannot follow a
    # dotted name) or the current qualified name, as for a Python function.
    'reduce_gives_qualname': (((2, 7), False), ((3, 0), True)),
    # A frame whose builtins are not the interpreter's runs restricted.
    'restricted_execution': (((2, 7), True), ((3, 0), False)),
    # The names the import system enters in an extension module's dictionary.
    'module_host_keys': (((2, 7), frozenset(['__doc__', '__file__', '__name__', '__package__'])),
                         ((3, 0), frozenset(['__doc__', '__file__', '__name__', '__package__',
                                             '__loader__', '__spec__']))),
    # co_flags and co_stacksize of the methods' code objects, as each
    # version's code constructor makes them from flags 3 and stack size 0.
    'code_flags': (((2, 7), 3), ((3, 0), 67), ((3, 11), 3)),
    'code_stacksize': (((2, 7), 0), ((3, 13), 1)),
    # Fields of the code objects beyond 2.7's, with their value (None: the
    # method's qualified name).
    'code_added_fields': (((2, 7), {}),
                          ((3, 0), {'co_posonlyargcount': 0, 'co_kwonlyargcount': 0}),
                          ((3, 11), {'co_posonlyargcount': 0, 'co_kwonlyargcount': 0,
                                     'co_qualname': None})),
    # The empty instruction string of the methods' code objects, and whether
    # co_lnotab is read (deprecated from 3.12, made from co_linetable from
    # 3.10).
    'empty_code': (((2, 7), str()), ((3, 0), bytes())),
    'code_lnotab': (((2, 7), True), ((3, 10), False)),
    # What get_train_classes raises when the builtin NotImplementedError was
    # not an exception class at import: the module's own text on 2.7, what
    # `raise X` gives on Python 3.
    'not_an_exception': (((2, 7), 'raise: exception class must be a subclass of BaseException'),
                         ((3, 0), 'exceptions must derive from BaseException')),
    # Classic classes and instances exist.
    'classic_classes': (((2, 7), True), ((3, 0), False)),
    # The interpreter refuses keyword names that are not strings before the
    # callee sees them, with this message (None: the callee reports them).
    'host_refuses_nonstring_keywords': (((2, 7), None), ((3, 9), 'keywords must be strings')),
    # The encoding in which the binding messages show a text keyword (one it
    # cannot encode is shown with backslash escapes), and whether the module
    # runs the label provider's own recursion guard (else the host's checks
    # apply, its method call's and the function type's vector call's).
    'keyword_encoding': (((2, 7), 'ascii'), ((3, 0), 'utf-8')),
    'module_recursion_guard': (((2, 7), True), ((3, 0), False)),
    # Whether the interpreter names a Python function in its binding messages
    # by its qualified name.
    'host_binding_names_qualname': (((2, 7), False), ((3, 10), True)),
    # The interpreter's binding messages for a one-parameter Python function
    # (%s: the name it uses); group 2 is the count where there is one.
    'host_binding_messages': (
        ((2, 7), r"^%s\(\) (takes exactly 1 argument \((\d+) given\)|"
                 r"got an unexpected keyword argument '.*'|"
                 r"got multiple values for keyword argument 'self'|"
                 r"keywords must be strings)$"),
        ((3, 0), r"^%s\(\) (takes 1 positional argument but (\d+) were given|"
                 r"missing 1 required positional argument: 'self'|"
                 r"got an unexpected keyword argument '.*'|"
                 r"got multiple values for argument 'self'|"
                 r"keywords must be strings)$")),
    # The method entries' frames run in the module's dictionary, or in a small
    # dictionary of the module's own (on Python 3 the module dictionary
    # carries the extension's loader, which the traceback printout would ask
    # for the source).
    'entry_globals_are_module_dict': (((2, 7), True), ((3, 0), False)),
    # Reference counts at or above this mark immortal objects (None: none are).
    'immortal_refcount_floor': (((2, 7), None), ((3, 12), 2 ** 30)),
    # range() builds a list.
    'range_builds_list': (((2, 7), True), ((3, 0), False)),
    # The name of an iterator's step method.
    'next_method': (((2, 7), 'next'), ((3, 0), '__next__')),
    # (mask, value) of the function type's __flags__: all of 2.7's flags
    # exactly; on Python 3 collector support, readiness, method descriptor
    # and vector call set, base type clear.
    'function_type_flags': (((2, 7), (~0, 0x241eb | (1 << 12))),
                            ((3, 0), ((1 << 14) | (1 << 10) | (1 << 12) | (1 << 17) | (1 << 11),
                                      (1 << 14) | (1 << 12) | (1 << 17) | (1 << 11)))),
    # Dictionaries keep insertion order.
    'ordered_dicts': (((2, 7), False), ((3, 7), True)),
    # Exceptions raised while another is handled carry it as __context__.
    'exception_context': (((2, 7), False), ((3, 0), True)),
    # inspect.signature exists (else inspect.getargspec, for Python
    # functions only).
    'signatures': (((2, 7), False), ((3, 0), True)),
    # A read-only byte buffer over a string.
    'byte_view': (((2, 7), getattr(builtins, 'buffer', None)), ((3, 0), memoryview)),
    # The co_flags the compiler adds to a plain function's for a function
    # defined in a class body (3.14's CO_METHOD).
    'class_body_code_flags': (((2, 7), 0), ((3, 14), 0x8000000)),
    # Whether the host's native depth check measures the room left on the C
    # stack (3.14), rather than counting nested native calls, and what it
    # says when a call through the function type's vector call finds no room
    # left (a regular expression).
    'native_depth_measures_stack': (((2, 7), False), ((3, 14), True)),
    'native_recursion_message': (
        ((2, 7), r'^maximum recursion depth exceeded while calling a Python object$'),
        ((3, 14), r'^Stack overflow \(used \d+ kB\) while calling a Python object$')),
    # What deleting a function's __dict__, and setting it to something that
    # is no dictionary (%s: that type's name), raise (TypeError).
    'dict_deletion_message': (((2, 7), "function's dictionary may not be deleted"),
                              ((3, 0), 'cannot delete __dict__')),
    'dict_value_message': (((2, 7), "setting function's dictionary to a non-dict"),
                           ((3, 0), "__dict__ must be set to a dictionary, not a '%s'")),
    # What a non-dict result of __annotate__ raises when __annotations__ is
    # read (%s: the type's name); None where functions have no __annotate__.
    'annotate_result_message': (((2, 7), None),
                                ((3, 14), "__annotate__ returned non-dict of type '%s'"),
                                ((3, 15), '__annotate__() must return a dict, not %s')),
    # How the host makes other interpreters of the process: the module that
    # makes isolated ones (a lock and an allocator of their own; None before
    # 3.12), and whether _testcapi.run_in_subinterp makes legacy ones, which
    # share the main interpreter's lock (2.7's _testcapi has no such call).
    'isolated_interpreters': (((2, 7), None), ((3, 12), '_xxsubinterpreters'),
                              ((3, 13), '_interpreters'), ((3, 14), 'concurrent.interpreters')),
    'legacy_interpreters': (((2, 7), False), ((3, 0), True)),
    # What `import velmora` raises in an interpreter other than the main one
    # (an ImportError's text; None: it imports there too): 3.8 has no types
    # made per module, so the module's objects belong to one interpreter.
    'other_interpreter_refusal': (
        ((2, 7), None),
        ((3, 8), 'module velmora does not support loading in subinterpreters on Python 3.8'),
        ((3, 9), None)),
    # concurrent.futures.InterpreterPoolExecutor runs callables in isolated
    # interpreters.
    'interpreter_pool': (((2, 7), False), ((3, 14), True)),
}


def _choose(rows):
    chosen = rows[0][1]
    for first, value in rows:
        if VERSION >= first:
            chosen = value
    return chosen


class _Host(object):
    """The rows of VERSION_TABLE for the running interpreter, as attributes."""

    def __init__(self, table):
        for fact, rows in table.items():
            setattr(self, fact, _choose(rows))


HOST = _Host(VERSION_TABLE)

# A debug build of the interpreter (it counts every reference): it checks the
# C API's rules as it runs and aborts where they are broken, so tests that
# break them on purpose skip there.
DEBUG_HOST = hasattr(sys, 'gettotalrefcount')

# The module under test was built on the host's public interfaces alone (the
# test run says so): it reads no internal of the host, such as the one below.
PUBLIC_PATH = bool(os.environ.get('VELMORA_PUBLIC_PATH'))

# The versions on which the module keeps the frames of its traceback entries
# and lets one that nothing holds any more serve a later failure (an internal
# of the host on each), and whether the module under test does so.
ENTRY_FRAME_REUSE_VERSIONS = ((3, 11), (3, 12), (3, 13), (3, 14), (3, 15))
ENTRY_FRAMES_REUSED = VERSION in ENTRY_FRAME_REUSE_VERSIONS and not PUBLIC_PATH


def host_functions_replaceable():
    """Whether a preloaded library (LD_PRELOAD) can replace the interpreter's
    C functions for the modules it loads: only where they live in a shared
    libpython, which symbol lookup reaches after the preloaded libraries.  An
    interpreter executable that contains them (Debian links them in) is
    searched first."""
    try:
        with open('/proc/self/maps') as maps:
            return any('/libpython' in line for line in maps)
    except (IOError, OSError):
        return False


# What runaway recursion raises (RuntimeError on 2.7, its subclass
# RecursionError on Python 3).
RECURSION_ERROR = getattr(builtins, 'RecursionError', RuntimeError)


def names_of(attribute):
    """The names under which a function attribute exists on this version:
    the name itself, then its older alias where there is one."""
    alias = HOST.function_aliases.get(attribute)
    return (attribute,) + ((alias,) if alias else ())


def exc_clear():
    """Forgets the exception being handled (2.7 keeps it after the except
    clause; Python 3 forgets it there by itself)."""
    if not PY3:
        sys.exc_clear()


def switch_threads_often():
    """Makes the interpreter switch threads far more often than it does by
    default; returns the function that restores the old setting."""
    if PY3:
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        return lambda: sys.setswitchinterval(interval)
    interval = sys.getcheckinterval()
    sys.setcheckinterval(5)
    return lambda: sys.setcheckinterval(interval)


class TextSink(object):
    """A stream that takes any text and keeps none (for tools that print)."""

    def write(self, text):
        pass

    def flush(self):
        pass


def forget_traceback(error):
    """Lets `error` be raised again with the traceback of that raise alone:
    Python 3 would extend the traceback the instance still carries (and keep
    the frames of every earlier raise alive)."""
    if PY3:
        error.__traceback__ = None


def forgetting(call, error):
    """call(), `error` swallowed, with `error` (raised again and again)
    holding no traceback before the call or after it: on Python 3 a raise
    extends the traceback the instance carries, which keeps its frames."""
    def run():
        forget_traceback(error)
        try:
            call()
        except type(error):
            forget_traceback(error)
            exc_clear()
    return run


def key_refused(key):
    """(exception type, message) of storing `key` in a dictionary, in the
    host's own words (3.14 names the dictionary in them)."""
    return host_failure(lambda: {}.__setitem__(key, None))


def host_failure(call):
    """(exception type, message) of call(), which must fail: the host's own
    text for an ordinary Python expression."""
    try:
        call()
    except Exception as error:
        return type(error), str(error)
    raise AssertionError('%r did not fail' % (call,))


# --- Finding the module and its Python form ---------------------------------

def module_dir():
    """The folder from which `import velmora` loads the native module, found
    without importing it."""
    if PY3:
        spec = importlib.machinery.PathFinder.find_spec('velmora')
        if spec is None:
            raise ImportError('no velmora on sys.path')
        path = spec.origin
        native = isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)
    else:
        handle, path, description = imp.find_module('velmora')
        if handle is not None:
            handle.close()
        native = description[2] == imp.C_EXTENSION
    if not native:
        raise ImportError('velmora on sys.path is %s, not the native module' % path)
    return os.path.dirname(os.path.abspath(path))


def reference_path():
    """velmora.py, the pure-Python form of the class beside the module."""
    return os.path.join(module_dir(), 'velmora.py')


_reference = []


def load_reference():
    """The pure-Python form of the class, velmora.py beside the built module,
    loaded by path as the module `velmora_reference` (once per process)."""
    if not _reference:
        path = reference_path()
        module = types.ModuleType('velmora_reference')
        module.__file__ = path
        with open(path) as source:
            code = compile(source.read(), path, 'exec')
        sys.modules['velmora_reference'] = module
        try:
            exec(code, module.__dict__)
        except BaseException:
            del sys.modules['velmora_reference']
            raise
        _reference.append(module)
    return _reference[0]


class ClassFacts(object):
    """What the tests know of the class, read from velmora.py: the methods in
    the order of their definitions, the line of each `def` and of each
    statement, the variables and the constants the statements store."""

    FILE_NAME = 'velmora.py'
    MODULE_NAME = 'velmora'
    CLASS_NAME = 'velmora'
    TYPE_NAME = 'velmora_function'
    METHOD_TYPE_NAME = HOST.method_type_name
    SETTINGS_NAME = '_velmora_settings'
    SWITCH = 'cline_in_traceback'
    REGISTRY_NAME = HOST.registry_name
    PROVIDER = 'get_train_classes'
    # Where the native positions of the entries point (relative to the
    # project root).
    INIT_SOURCE = 'src/module/init.cc'
    ENTRIES_SOURCE = 'src/config_class/entries.cc'
    BODIES_SOURCE = 'src/config_class/bodies.cc'

    def __init__(self, path):
        with open(path) as source:
            text = source.read()
        self.source_lines = text.splitlines()
        tree = ast.parse(text, path)
        classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
        assert [c.name for c in classes] == [self.CLASS_NAME], path
        self.definition_line = {}
        self.lines = {}
        self.stored = {}
        methods = []
        for node in classes[0].body:
            if not isinstance(node, ast.FunctionDef):
                continue
            methods.append(node.name)
            self.definition_line[node.name] = node.lineno
            self.lines[node.name] = self._statement_lines(node)
        self.methods = tuple(methods)
        self.mapping_methods = tuple(m for m in methods if m != self.PROVIDER)
        code = compile(text, path, 'exec')
        namespace = {}
        exec(code, namespace)
        cls = namespace[self.CLASS_NAME]
        self.variables = dict((m, cls.__dict__[m].__code__.co_varnames) for m in methods)

    def _statement_lines(self, function):
        """{kind: line} of a method body: obtain (the provider call), make
        (the new dictionary), measure (the loop over the length), store (the
        loop's assignment), return; raise for the provider."""
        found = {}
        for statement in function.body:
            if isinstance(statement, ast.Raise):
                found['raise'] = statement.lineno
            elif isinstance(statement, ast.Return):
                found['return'] = statement.lineno
            elif isinstance(statement, ast.For):
                found['measure'] = statement.lineno
                store = statement.body[0]
                found['store'] = store.lineno
                if not isinstance(store.value, ast.Name):
                    self.stored[function.name] = ast.literal_eval(store.value)
            elif isinstance(statement, ast.Assign):
                kind = 'make' if isinstance(statement.value, ast.Dict) else 'obtain'
                found[kind] = statement.lineno
        return found

    def line(self, method, kind):
        return self.lines[method][kind]

    def statement(self, line):
        """The text of a line of velmora.py, without its indentation."""
        return self.source_lines[line - 1].strip()

    def traceback_name(self, method):
        return '%s.%s.%s' % (self.MODULE_NAME, self.CLASS_NAME, method)

    def qualified_name(self, method):
        return '%s.%s' % (self.CLASS_NAME, method)

    def entry(self, method, line=None):
        """The traceback entry (file, line, name) of `method` at `line` (its
        definition line by default) or at a statement kind."""
        if line is None:
            line = self.definition_line[method]
        elif not isinstance(line, int):
            line = self.line(method, line)
        return (self.FILE_NAME, line, self.traceback_name(method))

    @property
    def colour(self):
        return self.stored['get_model_color']

    @property
    def confidence(self):
        return self.stored['get_model_confidence']


FACTS = ClassFacts(reference_path())


# --- Reference neutrality ---------------------------------------------------

WARMUP_CALLS = 20
# Rounds of calls whose allocated blocks are counted: a round may still fill
# a cache of the interpreter once; a leak grows every round.
BLOCK_ROUNDS = 3

# What the sanitizers print when they find something; a child interpreter's
# report is passed on to this process's stderr, where the test run sees it.
SANITIZER_REPORTS = ('AddressSanitizer', 'LeakSanitizer', 'runtime error:')


def _call_swallowing(fn):
    try:
        fn()
    except KeyboardInterrupt:
        raise
    except:  # anything fn raises, classic instances included
        pass
    exc_clear()


def is_immortal(o):
    """Whether `o` is immortal (3.12 and later): its count never moves."""
    check = getattr(sys, '_is_immortal', None)
    if check is not None:
        return check(o)
    floor = HOST.immortal_refcount_floor
    return floor is not None and sys.getrefcount(o) >= floor


def counted_objects(objects):
    """The objects whose reference counts can be compared: all but the
    immortal ones."""
    return [o for o in objects if not is_immortal(o)]


def reference_counts(objects):
    return [sys.getrefcount(o) for o in objects]


def blocks_counted():
    """Whether sys.getallocatedblocks() counts anything here: Python 3 with
    the small-object allocator in use."""
    return (hasattr(sys, 'getallocatedblocks')
            and os.environ.get('PYTHONMALLOC') != 'malloc'
            and sys.getallocatedblocks() != 0)


def _blocks_over(fn, calls):
    gc.collect()
    before = sys.getallocatedblocks()
    # Counted without a loop variable: the last count (an int above the
    # small ones) would still be alive, and one block more, at the reading.
    for _ in itertools.repeat(None, calls):
        _call_swallowing(fn)
    gc.collect()
    return sys.getallocatedblocks() - before


def settle():
    """Collects until a collection changes nothing more, and returns the
    number of objects the collector tracks then.  One collection is not
    always enough: it stops tracking a tuple whose items it tracks no more,
    one level of nesting at a time."""
    tracked = None
    for _ in range(10):
        gc.collect()
        now = len(gc.get_objects())
        if now == tracked:
            break
        tracked = now
    return tracked


def count_changes(objects, before, after):
    """Descriptions of the objects whose counts moved between `before` and
    `after` (lists parallel to `objects`)."""
    return ['%s: %d -> %d' % (_describe(o), b, a)
            for o, b, a in zip(objects, before, after) if a != b]


def assert_refcount_neutral(testcase, fn, objects, calls=2000):
    """Fails `testcase` unless `calls` calls of fn() leave the reference count
    of each of `objects` (immortal ones left out) and the number of objects
    the collector tracks as they were, and, where the small-object allocator
    counts its blocks, the number of blocks too.  fn may raise: its
    exceptions are swallowed and cleared."""
    objects = counted_objects(objects)
    # Twice, with a collection between: what the first calls leave to the
    # collector (3.13 frees one such object only at a later collection) is
    # gone before the counts are taken.
    for _ in range(2):
        for _ in range(WARMUP_CALLS):
            _call_swallowing(fn)
    settle()
    before = reference_counts(objects)
    tracked_before = settle()
    for _ in xrange(calls):
        _call_swallowing(fn)
    tracked_after = settle()
    after = reference_counts(objects)
    changed = count_changes(objects, before, after)
    if changed:
        testcase.fail('reference counts changed over %d calls: %s'
                      % (calls, '; '.join(changed)))
    if tracked_after != tracked_before:
        testcase.fail('objects tracked by the collector: %d before, %d after %d calls'
                      % (tracked_before, tracked_after, calls))
    if blocks_counted():
        assert_blocks_flat(testcase, lambda: _blocks_over(fn, calls),
                           lambda: _blocks_over(fn, 0), '%d calls' % calls)


def assert_blocks_flat(testcase, measure, measure_nothing, what):
    """Fails `testcase` unless one of BLOCK_ROUNDS runs of measure() (the
    change of allocated blocks over the work) equals measure_nothing() (the
    change over no work: what the measuring itself holds), measured afresh
    before each round: the first measurement can come out a block lower, when
    its collection frees a block that earlier work left behind."""
    grown = []
    for _ in range(BLOCK_ROUNDS):
        overhead = measure_nothing()
        change = measure()
        if change == overhead:
            return
        grown.append(change - overhead)
    testcase.fail('memory blocks allocated over %s: %s more in each of %d rounds'
                  % (what, ', '.join(str(g) for g in grown), BLOCK_ROUNDS))


def _describe(o):
    try:
        text = repr(o)
    except Exception:
        text = '<%s object>' % type(o).__name__
    return text if len(text) <= 60 else text[:57] + '...'


# --- Fresh interpreters -----------------------------------------------------

def _as_text(data):
    return data.decode('utf-8', 'replace') if PY3 else data


def run_fresh(source, env=None):
    """Runs `source` (dedented) with `python -c` in a fresh interpreter, in
    this process's environment updated by `env` (a value of None removes the
    variable; LD_PRELOAD is appended to, so a preloaded sanitizer runtime stays
    first).  Returns (returncode, stdout, stderr) as text."""
    child_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        elif name == 'LD_PRELOAD' and child_env.get(name):
            child_env[name] = child_env[name] + ':' + value
        else:
            child_env[name] = value
    child = subprocess.Popen([sys.executable, '-c', textwrap.dedent(source)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=child_env)
    out, err = child.communicate()
    out, err = _as_text(out), _as_text(err)
    if any(report in err for report in SANITIZER_REPORTS):
        sys.stderr.write('sanitizer report from a fresh interpreter:\n' + err)
    return child.returncode, out, err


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


def _fresh_load_dynamic(name, path):
    import sys
    if sys.version_info[0] < 3:
        import imp
        return imp.load_dynamic(name, path)
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module


# Loads an extension module file as a module of the given name and enters
# it in sys.modules, as 2.7's imp.load_dynamic does.
load_dynamic = _fresh_load_dynamic


# Statements that run_fresh_report runs first in the fresh interpreter (which
# must not import velmora before the source does): `entries(tb)` is
# traceback_entries above, `report(value)` prints the value that the test
# reads back, `builtins` is the builtins module, `load_dynamic(name, path)`
# loads an extension module file, `FACTS` holds the class's names.
FRESH_PRELUDE = ('import sys\n'
                 'try:\n'
                 '    import builtins\n'
                 'except ImportError:\n'
                 '    import __builtin__ as builtins\n'
                 + inspect.getsource(traceback_entries)
                 + 'entries = traceback_entries\n'
                 + inspect.getsource(_fresh_load_dynamic)
                 + 'load_dynamic = _fresh_load_dynamic\n'
                 'class FACTS:\n'
                 + ''.join('    %s = %r\n' % (name, getattr(ClassFacts, name))
                           for name in ('REGISTRY_NAME', 'TYPE_NAME', 'METHOD_TYPE_NAME', 'SETTINGS_NAME',
                                        'SWITCH'))
                 + 'def report(value):\n'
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


# Takes every dictionary watcher slot the interpreter has left, so that a
# module imported afterwards finds none: `taken` is their number, or None
# where the host offers no way to take them (before 3.12).
TAKING_EVERY_WATCHER = '''
try:
    import _testcapi
    add = _testcapi.add_dict_watcher
except (ImportError, AttributeError):
    taken = None
else:
    taken = 0
    while True:
        try:
            add(0)
        except Exception:
            break
        taken += 1
'''


# --- Other interpreters of the process --------------------------------------

# The `how` of run_in_interpreter for a legacy interpreter.
LEGACY = 'legacy'


class InterpreterFailed(BaseException):
    """What the source run in another interpreter raised there, with the text
    of its traceback printout.  Not an Exception: a path that swallows the
    failures of the module's calls must not swallow this one."""


def _run_script(how, script):
    """Runs `script` in a new interpreter made by `how` and ends it; returns
    what the host returns of the run."""
    if how == 'legacy':
        import _testcapi
        return _testcapi.run_in_subinterp(script)
    if how == 'concurrent.interpreters':
        from concurrent import interpreters
        interpreter = interpreters.create()
        try:
            # (a keyword on 2.7, which must still read this file)
            return getattr(interpreter, 'exec')(script)
        finally:
            interpreter.close()
    maker = __import__(how)
    interpreter = maker.create()
    try:
        # (3.12 runs a source by run_string, which raises what the source
        # raised; 3.13 by exec, which returns it)
        return getattr(maker, 'exec', getattr(maker, 'run_string', None))(interpreter, script)
    finally:
        maker.destroy(interpreter)


def _run_in_interpreter(how, *sources):
    """Runs the `sources` (each dedented, one after another) in a new
    interpreter of this process, made by `how` (LEGACY:
    _testcapi.run_in_subinterp; else the module that makes isolated
    interpreters, HOST.isolated_interpreters), and ends that interpreter.
    There `send(value)` passes a literal back and `entries(tb)` is
    traceback_entries.  Returns the values sent, in order; raises
    InterpreterFailed if the sources raised."""
    import ast
    import os
    import tempfile
    import textwrap
    handle, path = tempfile.mkstemp(prefix='velmora-interpreter-')
    os.close(handle)
    # The values go through a file: nothing else crosses from an isolated
    # interpreter as plainly, and a pipe would fill up unread.
    script = ('def send(value, kind="sent"):\n'
              '    with open(%r, "a") as sent:\n'
              '        sent.write(repr((kind, value)) + "\\n")\n'
              '%s'
              'try:\n'
              '    exec(compile(%r, "<interpreter>", "exec"))\n'
              'except BaseException:\n'
              '    import traceback\n'
              '    send(traceback.format_exc(), "raised")\n'
              % (path, _ENTRIES_SOURCE, '\n'.join(textwrap.dedent(s) for s in sources)))
    failure = None
    try:
        try:
            status = _run_script(how, script)
        except Exception as error:
            # The script failed outside its own handler, or the interpreter
            # could not be made.
            status, failure = None, '%s: %s' % (type(error).__name__, error)
        with open(path) as sent:
            lines = sent.read().splitlines()
    finally:
        os.remove(path)
    values = []
    for line in lines:
        kind, value = ast.literal_eval(line)
        if kind == 'raised':
            raise InterpreterFailed('in another interpreter:\n' + value)
        values.append(value)
    if failure is not None or status not in (None, 0):
        raise InterpreterFailed('another interpreter failed: %s' % (failure or status,))
    return values


_ENTRIES_SOURCE = inspect.getsource(traceback_entries) + 'entries = traceback_entries\n'
run_in_interpreter = _run_in_interpreter


def _load_python_form(path):
    """Loads the pure-Python form of the class from `path` as the module
    velmora.  (It imports no module that the import of the native module
    would not: the host keeps memory of every module an interpreter
    imported, 3.12 of the module `types` more than of velmora.)"""
    import sys
    module = type(sys)('velmora')
    module.__file__ = path
    with open(path) as source:
        exec(compile(source.read(), path, 'exec'), vars(module))
    sys.modules['velmora'] = module
    return module


# Sources for another interpreter that make `velmora` there: the native
# module, or the pure-Python form in its place, for a baseline of what the
# interpreter's life costs without the module.
IMPORTING_MODULE = 'import velmora\n'
LOADING_PYTHON_FORM = (inspect.getsource(_load_python_form)
                       + 'velmora = _load_python_form(%r)\n' % reference_path())

# 3.12 keeps every string that another interpreter interned after that
# interpreter ended, a block each: the interpreters of a baseline intern the
# names the module interns, as it does, so that both cost the host as much.
INTERNING_NAMES = 'import sys\nfor _name in %r:\n    sys.intern(_name)\n' % (
    sorted(set([FACTS.MODULE_NAME, FACTS.FILE_NAME, FACTS.SWITCH, ClassFacts.SETTINGS_NAME,
                FACTS.REGISTRY_NAME, FACTS.TYPE_NAME, FACTS.METHOD_TYPE_NAME,
                'NotImplementedError', '__module__', '__qualname__', '__test__']
               + [name for method in FACTS.methods
                  for name in (method, FACTS.qualified_name(method),
                               FACTS.traceback_name(method)) + FACTS.variables[method]])),)

# What another interpreter does with `velmora` once one of the two above made
# it, in the tests of counts and in the leak hunt: the three mappings, failures
# whose tracebacks it drops (the frames kept for the next) and others whose
# tracebacks it still holds at its end, the switch turned on.
INTERPRETER_WORK = INTERNING_NAMES + textwrap.dedent('''
    import sys, types
    SETTINGS, SWITCH, METHODS = %r, %r, %r
    class Labels(velmora.velmora):
        def __init__(self, labels):
            self.labels = labels
        def get_train_classes(self):
            return self.labels
    held = []
    for i in range(20):
        for name in METHODS:
            getattr(Labels(['background', 'cat', 'label %%d' %% i]), name)()
        for call in (velmora.velmora().get_model_index, Labels(None).get_model_color):
            try:
                call()
            except Exception as error:
                if i %% 5 == 0:
                    held.append(error)
    settings = sys.modules.setdefault(SETTINGS, types.ModuleType(SETTINGS))
    setattr(settings, SWITCH, True)
    try:
        velmora.velmora().get_model_confidence()
    except NotImplementedError as error:
        held.append(error)
    ''' % (ClassFacts.SETTINGS_NAME, ClassFacts.SWITCH, FACTS.mapping_methods))

# What a fresh interpreter needs besides FRESH_PRELUDE to run sources in
# other interpreters: InterpreterFailed and run_in(how, *sources), which is
# run_in_interpreter above.
INTERPRETERS_PRELUDE = (inspect.getsource(InterpreterFailed)
                        + '_ENTRIES_SOURCE = %r\n' % _ENTRIES_SOURCE
                        + inspect.getsource(_run_script)
                        + inspect.getsource(_run_in_interpreter)
                        + 'run_in = _run_in_interpreter\n'
                        + 'LEGACY = %r\n' % LEGACY)


# --- Fixtures shared by several test files ----------------------------------

def class_function(name):
    """The binding function of a method, from the class dictionary."""
    import velmora
    return velmora.velmora.__dict__[name]


def _fixtures():
    import velmora

    class ReturnsLabels(velmora.velmora):
        """Its provider returns the object given to the constructor, the same
        object at every call, and counts its calls."""

        def __init__(self, labels):
            self.labels = labels
            self.calls = 0

        def get_train_classes(self):
            self.calls += 1
            return self.labels

    class ProviderRaises(velmora.velmora):
        """Its provider raises the exception given to the constructor."""

        def __init__(self, error):
            self.error = error

        def get_train_classes(self):
            forget_traceback(self.error)
            raise self.error

    class Unrelated:
        """A (classic, on 2.7) instance without a label provider."""

    for fixture in (ReturnsLabels, ProviderRaises, Unrelated):
        fixture.__module__ = __name__
    return ReturnsLabels, ProviderRaises, Unrelated


ReturnsLabels, ProviderRaises, Unrelated = _fixtures()


class Sequence(object):
    """A sequence written in Python, neither a list nor a tuple: the
    mapping bodies read it through the host's generic sequence protocol."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class KeepsSwitch(object):
    """A test case's mixin that leaves the runtime switch as it found it,
    set or not."""

    def setUp(self):
        self.saved_switch = vars(sys.modules[FACTS.SETTINGS_NAME]).get(FACTS.SWITCH, self)

    def tearDown(self):
        settings = sys.modules[FACTS.SETTINGS_NAME]
        if self.saved_switch is self:
            vars(settings).pop(FACTS.SWITCH, None)
        else:
            setattr(settings, FACTS.SWITCH, self.saved_switch)
