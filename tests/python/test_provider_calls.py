"""Calling the label provider: every kind of callable gives the result and the
errors of an ordinary call of it, whichever call form the call takes, and a
runaway recursion through the provider leaves the recursion depth as it was.
"""

import __future__
import re
import sys
import threading
import time
import types
import unittest

try:
    import _thread
except ImportError:  # 2.7
    import thread as _thread

import support
import velmora
from support import FACTS, HOST, assert_refcount_neutral, traceback_entries

CLASS_DICT = velmora.velmora.__dict__

CO_OPTIMIZED, CO_NEWLOCALS, CO_VARARGS, CO_VARKEYWORDS = 0x1, 0x2, 0x4, 0x8
CO_NESTED, CO_NOFREE = 0x10, 0x40
CO_FUTURE_DIVISION = __future__.division.compiler_flag
# The flags of a plain function's code on this version (3.11 no longer sets
# CO_NOFREE), and those of a method defined in a class body (3.14 adds a flag
# of its own).
PLAIN_FLAGS = (lambda: None).__code__.co_flags
METHOD_FLAGS = PLAIN_FLAGS | HOST.class_body_code_flags

LABELS = ['background', 'x', 'y']
INDEX = {'x': 1, 'y': 2}

# The three mapping methods, the line at which each obtains its labels, and
# the dictionary each makes from INDEX's keys.
MAPPINGS = [
    ('get_model_index', FACTS.line('get_model_index', 'obtain'), lambda index: dict(index)),
    ('get_model_color', FACTS.line('get_model_color', 'obtain'),
     lambda index: dict.fromkeys(index, FACTS.colour)),
    ('get_model_confidence', FACTS.line('get_model_confidence', 'obtain'),
     lambda index: dict.fromkeys(index, FACTS.confidence)),
]


def flags_of(function):
    return function.__code__.co_flags


def with_flags(function, flags):
    """`function` rebuilt around a copy of its code with other co_flags (the
    attribute itself is read-only)."""
    c = function.__code__
    if hasattr(c, 'replace'):
        code = c.replace(co_flags=flags)
    else:
        code = types.CodeType(c.co_argcount, c.co_nlocals, c.co_stacksize, flags, c.co_code,
                              c.co_consts, c.co_names, c.co_varnames, c.co_filename, c.co_name,
                              c.co_firstlineno, c.co_lnotab, c.co_freevars, c.co_cellvars)
    return types.FunctionType(code, function.__globals__, function.__name__,
                              function.__defaults__, function.__closure__)


# --- Providers defined as methods -----------------------------------------

class SeesItsInstance(velmora.velmora):
    """A module-level method taking only `self`: plain code."""

    def get_train_classes(self):
        self.seen = id(self)
        return LABELS


def make_nested_subclass():
    class SeesItsInstanceNested(velmora.velmora):
        """The same method compiled inside a function: nested code."""

        def get_train_classes(self):
            self.seen = id(self)
            return LABELS
    return SeesItsInstanceNested


class DefaultedSecondParameter(velmora.velmora):
    def get_train_classes(self, extra=None):
        self.seen = (id(self), extra)
        return LABELS


class ExtraPositionalParameters(velmora.velmora):
    def get_train_classes(self, *rest):
        self.seen = (id(self), rest)
        return LABELS


class ClassMethodProvider(velmora.velmora):
    @classmethod
    def get_train_classes(cls):
        return ['background', cls]


class StaticMethodProvider(velmora.velmora):
    @staticmethod
    def get_train_classes():
        return LABELS


class RebuiltMethodCode(velmora.velmora):
    """The plain method of SeesItsInstance with its code rebuilt under other
    flags: subclasses set get_train_classes."""


def rebuilt_method_class(flags):
    function = with_flags(SeesItsInstance.__dict__['get_train_classes'], flags)
    return type(RebuiltMethodCode)('Rebuilt%d' % flags, (RebuiltMethodCode,),
                                   {'get_train_classes': function})


class Inherits(velmora.velmora):
    """No provider of its own: the base class's raises."""


class Raises(velmora.velmora):
    error = ValueError('from the provider')

    def get_train_classes(self):
        raise self.error


class IntegerLabels(velmora.velmora):
    def get_train_classes(self):
        return ['background', 0, 1, 2]


class Repr(velmora.velmora):
    """Gives its labels through repr() and iteration, for builtins bound to it."""

    def __repr__(self):
        return 'bxy'

    def __iter__(self):
        return iter(LABELS)


# --- Providers stored on the instance --------------------------------------

no_parameters = lambda: LABELS


def only_defaults(first='background', second='x', third='y'):
    return [first, second, third]


def star_parameters(*args, **kwargs):
    return ['background', ('args', args), ('kwargs', len(kwargs))]


def needs_an_argument(value):
    return [value]


def partly_defaulted(first, second=None):
    return [first, second]


def closure_over(labels):
    def provider():
        return labels
    return provider


class CallableInstance(object):
    def __call__(self):
        return LABELS


class ClassicCallable:
    def __call__(self):
        return LABELS


class UnrelatedClass:
    def method(self):
        return LABELS


def with_provider(provider, cls=velmora.velmora):
    instance = cls()
    instance.get_train_classes = provider
    return instance


def index_of(sequence):
    return dict((label, i) for i, label in enumerate(sequence) if i)


def succeeding_providers():
    """(description, instance, expected get_model_index result)."""
    # A builtin method of no parameters that gives a sequence (a dictionary's
    # keys are a view on Python 3, not indexed by position).
    lower_source = 'BACKGROUND X Y'
    other = IntegerLabels()
    repr_instance = Repr()
    list_instance = Repr()
    return [
        ('module-level method', SeesItsInstance(), INDEX),
        ('nested method', make_nested_subclass()(), INDEX),
        ('method with a defaulted second parameter', DefaultedSecondParameter(), INDEX),
        ('method with *rest', ExtraPositionalParameters(), INDEX),
        ('method code without CO_NOFREE', rebuilt_method_class(CO_OPTIMIZED | CO_NEWLOCALS)(),
         INDEX),
        ('method code with CO_NESTED', rebuilt_method_class(PLAIN_FLAGS | CO_NESTED)(), INDEX),
        ('method code with a future flag',
         rebuilt_method_class(PLAIN_FLAGS | CO_FUTURE_DIVISION)(), INDEX),
        ('class method', ClassMethodProvider(), {ClassMethodProvider: 1}),
        ('static method', StaticMethodProvider(), INDEX),
        ('function without parameters', with_provider(no_parameters), INDEX),
        ('function with only defaulted parameters', with_provider(only_defaults), INDEX),
        ('function with *args and **kwargs', with_provider(star_parameters),
         {('args', ()): 1, ('kwargs', 0): 2}),
        ('function code without CO_NOFREE',
         with_provider(with_flags(no_parameters, CO_OPTIMIZED | CO_NEWLOCALS)), INDEX),
        ('function code with CO_NESTED',
         with_provider(with_flags(no_parameters, PLAIN_FLAGS | CO_NESTED)), INDEX),
        ('defaults-only code without CO_NOFREE',
         with_provider(with_flags(only_defaults, CO_OPTIMIZED | CO_NEWLOCALS)), INDEX),
        ('closure', with_provider(closure_over(LABELS)), INDEX),
        ('bound builtin without arguments', with_provider(lower_source.lower),
         index_of(lower_source.lower())),
        ('builtin of one argument bound to the instance',
         with_provider(types.MethodType(repr, repr_instance), Repr), {'x': 1, 'y': 2}),
        ('type bound to the instance',
         with_provider(types.MethodType(list, list_instance), Repr), INDEX),
        ('callable instance', with_provider(CallableInstance()), INDEX),
        ('callable classic instance', with_provider(ClassicCallable()), INDEX),
        # get_model_index(other) gives {0: 1, 1: 2, 2: 3}, read by the keys 1 and 2.
        ('mapping method of another instance',
         with_provider(types.MethodType(CLASS_DICT['get_model_index'], other)), {2: 1, 3: 2}),
    ]


def plain_call_error(call):
    try:
        call()
    except TypeError as error:
        return str(error)
    raise AssertionError("the plain call succeeded")


def failing_providers():
    """(description, instance, exception type, message, entries after the
    method's own). The messages are those of a plain call of the provider."""
    keys_source = {}
    return [
        ('function that needs an argument', with_provider(needs_an_argument), TypeError,
         plain_call_error(needs_an_argument), []),
        ('function with one parameter not defaulted', with_provider(partly_defaulted),
         TypeError, plain_call_error(partly_defaulted), []),
        ('unbound method', with_provider(UnrelatedClass.method), TypeError,
         plain_call_error(UnrelatedClass.method), []),
        ('builtin without arguments bound to the instance',
         with_provider(types.MethodType(keys_source.keys, Repr()), Repr), TypeError,
         plain_call_error(lambda: keys_source.keys(Repr())), []),
        ('list', with_provider([1, 2]), TypeError, "'list' object is not callable", []),
        ('None', with_provider(None), TypeError, "'NoneType' object is not callable", []),
        ('binding function stored on the instance',
         with_provider(CLASS_DICT['get_model_index']), TypeError,
         "get_model_index() takes exactly 1 positional argument (0 given)",
         [FACTS.entry('get_model_index')]),
        ('base class provider', Inherits(), NotImplementedError, '',
         [FACTS.entry(FACTS.PROVIDER, 'raise')]),
    ]


class ProviderKindsTest(unittest.TestCase):

    def test_fixtures_reach_the_roads_they_are_named_for(self):
        method = SeesItsInstance.__dict__['get_train_classes']
        self.assertEqual(flags_of(method), METHOD_FLAGS)
        nested = make_nested_subclass().__dict__['get_train_classes']
        self.assertEqual(flags_of(nested), METHOD_FLAGS | CO_NESTED)
        self.assertEqual(flags_of(no_parameters), PLAIN_FLAGS)
        self.assertEqual(flags_of(only_defaults), PLAIN_FLAGS)
        self.assertEqual(len(only_defaults.__defaults__),
                         only_defaults.__code__.co_argcount)
        self.assertFalse(flags_of(closure_over(LABELS)) & CO_NOFREE)
        self.assertEqual(type(ClassMethodProvider().get_train_classes), types.MethodType)
        self.assertIs(ClassMethodProvider().get_train_classes.__self__, ClassMethodProvider)
        self.assertEqual(type(StaticMethodProvider().get_train_classes), types.FunctionType)
        self.assertEqual(type({}.keys), types.BuiltinFunctionType)

    def test_every_provider_kind_gives_the_labels_of_an_ordinary_call(self):
        for description, instance, expected in succeeding_providers():
            for name, line, expect in MAPPINGS:
                result = getattr(instance, name)()
                self.assertEqual(result, expect(expected), (description, name))

    def test_methods_see_their_instance_as_first_parameter(self):
        for cls in [SeesItsInstance, make_nested_subclass(),
                    rebuilt_method_class(CO_OPTIMIZED | CO_NEWLOCALS),
                    rebuilt_method_class(PLAIN_FLAGS | CO_NESTED)]:
            instance = cls()
            instance.get_model_index()
            self.assertEqual(instance.seen, id(instance), cls)

    def test_a_defaulted_second_parameter_takes_its_default(self):
        instance = DefaultedSecondParameter()
        instance.get_model_color()
        self.assertEqual(instance.seen, (id(instance), None))
        instance = ExtraPositionalParameters()
        instance.get_model_confidence()
        self.assertEqual(instance.seen, (id(instance), ()))

    def test_every_provider_kind_is_reference_neutral(self):
        for description, instance, expected in succeeding_providers():
            provider = instance.__dict__.get('get_train_classes')
            objects = [instance, type(instance)] + LABELS
            if provider is not None:
                objects.append(provider)
            for name, line, expect in MAPPINGS:
                method = getattr(instance, name)
                assert_refcount_neutral(self, method, objects, calls=500)

    def test_provider_failures_are_those_of_an_ordinary_call(self):
        for description, instance, kind, message, inner in failing_providers():
            for name, line, expect in MAPPINGS:
                try:
                    getattr(instance, name)()
                except kind as error:
                    entries = traceback_entries(sys.exc_info()[2])[1:]
                    self.assertEqual(str(error), message, (description, name))
                    self.assertEqual(entries, [FACTS.entry(name, line)] + inner,
                                     (description, name))
                else:
                    self.fail("%s: %s succeeded" % (description, name))

    def test_a_provider_exception_passes_through_unchanged(self):
        instance = Raises()
        for name, line, expect in MAPPINGS:
            support.forget_traceback(Raises.error)
            try:
                getattr(instance, name)()
            except ValueError as error:
                self.assertIs(error, Raises.error)
                entries = traceback_entries(sys.exc_info()[2])[1:]
                code = Raises.__dict__['get_train_classes'].__code__
                self.assertEqual(entries, [
                    FACTS.entry(name, line),
                    (code.co_filename, code.co_firstlineno + 1, 'get_train_classes'),
                ])
            else:
                self.fail(name)

    def test_provider_failures_are_reference_neutral(self):
        cases = failing_providers() + [('raises', Raises(), ValueError, None, None)]
        for description, instance, kind, message, inner in cases:
            provider = instance.__dict__.get('get_train_classes')
            objects = [instance, type(instance)]
            if provider is not None:
                objects.append(provider)
            for name, line, expect in MAPPINGS:
                assert_refcount_neutral(self, support.forgetting(getattr(instance, name), Raises.error),
                                        objects, calls=500)


# --- Runaway recursion -------------------------------------------------------

def available_depth():
    """How many nested Python calls still fit below the recursion limit."""
    depth = [0]

    def down():
        depth[0] += 1
        down()
    try:
        down()
    except support.RECURSION_ERROR:
        pass
    return depth[0]


def available_native_depth(limit):
    """How many nested native calls still fit below the host's native depth
    check, up to `limit`: the deepest nesting of lists whose repr the host
    makes (one guarded native call per level).  Up to 3.11 the check counts
    against the recursion limit; 3.12 and 3.13 count against a native limit
    of their own, far lower in a debug build; 3.14 measures the stack."""
    low, high = 0, limit
    while low < high:
        middle = (low + high + 1) // 2
        nested = []
        for _ in range(middle):
            nested = [nested]
        try:
            repr(nested)
        except support.RECURSION_ERROR:
            high = middle - 1
        else:
            low = middle
    return low


def at_depth(extra, call):
    """call() made `extra` Python frames deeper than here."""
    if extra:
        return at_depth(extra - 1, call)
    return call()


class Runaway(velmora.velmora):
    """A provider that asks its own instance for the mapping again."""

    def get_train_classes(self):
        return self.get_model_index()


class Deep(velmora.velmora):
    """A provider that recurses through the mapping a bounded number of times."""

    def __init__(self, levels):
        self.levels = levels

    def get_train_classes(self):
        if self.levels:
            self.levels -= 1
            self.get_model_index()
        return LABELS


RECURSION_MESSAGES = ('maximum recursion depth exceeded',
                      'maximum recursion depth exceeded while calling a Python object')


reference = support.load_reference()


class ReferenceRunaway(reference.velmora):
    """Runaway on the pure-Python form of the class."""

    def get_train_classes(self):
        return self.get_model_index()


def runaway_outcomes(instance, starts=6):
    """{(message, innermost traceback entry)} of runaway calls of `instance`
    started at several depths."""
    outcomes = set()
    for extra in range(starts):
        message, entries = at_depth(extra, lambda: runaway_failure(instance))
        outcomes.add((message, entries[-1]))
    return outcomes


def runaway_failure(instance):
    """(message, traceback entries) of a runaway call."""
    try:
        instance.get_model_index()
    except RuntimeError as error:
        return str(error), traceback_entries(sys.exc_info()[2])
    raise AssertionError("the runaway call returned")


# The stack of the thread that runs the native recursion.  On 3.12 and 3.13
# the host's native depth check counts against a limit of its own (10000
# levels on 3.13), which the module's frames of the sanitizer build, far
# larger than the interpreter's, do not fit in a main thread's default stack.
# From 3.14 the check measures the stack itself, and a runaway call fills
# whatever stack it is given: a small one keeps its traceback short.
DEEP_STACK = (16 if HOST.native_depth_measures_stack else 512) << 20


def on_deep_stack(test):
    """Runs test(self) in a thread with a stack of DEEP_STACK bytes; what it
    raises is raised again here.

    The tests count the objects the collector tracks, so nothing else may
    make or free such objects while they run: the calling thread waits in a
    lock's acquire, which makes none (a thread of the threading module would
    still be freeing the frames of its start-up handshake once the test has
    begun, whenever the machine is busy), and the next test starts only once
    the thread's last frame is gone."""
    def run(self):
        failure = []
        done = _thread.allocate_lock()
        done.acquire()
        wait = done.acquire

        def body():
            try:
                test(self)
            except BaseException:
                failure.append(sys.exc_info())
            finally:
                done.release()
        old = threading.stack_size(DEEP_STACK)
        try:
            ident = _thread.start_new_thread(body, ())
        finally:
            threading.stack_size(old)
        wait()
        while ident in sys._current_frames():
            time.sleep(0.001)
        if failure:
            raise failure[0][1]
    run.__name__ = test.__name__
    run.__doc__ = test.__doc__
    return run


class RunawayRecursionTest(unittest.TestCase):

    @on_deep_stack
    def test_native_recursion_is_stopped_by_the_guarded_call(self):
        # The provider is the mapping method itself bound to the instance: no
        # frame of the interpreter is involved, only the module's own guard
        # (on Python 3 the function type's vector call, which checks the
        # depth as the host's native functions do).
        instance = velmora.velmora()
        instance.get_train_classes = types.MethodType(CLASS_DICT['get_model_index'], instance)
        depth = available_depth()
        message, entries = runaway_failure(instance)
        self.assertTrue(re.match(HOST.native_recursion_message, message), message)
        self.assertEqual(set(entries[1:]), set([FACTS.entry('get_model_index', 'obtain')]))
        again, again_entries = runaway_failure(instance)
        if HOST.native_depth_measures_stack:
            # The room is measured afresh at every call, and the depth the
            # stack allows may differ by a level: the same failure all the same.
            self.assertTrue(re.match(HOST.native_recursion_message, again), again)
            self.assertEqual(set(again_entries[1:]), set(entries[1:]))
        else:
            # A counted depth is given back in full: the same failure at the
            # same depth.
            self.assertEqual((again, again_entries), (message, entries))
        self.assertEqual(available_depth(), depth)
        assert_refcount_neutral(self, instance.get_model_index, [instance], calls=50)
        self.assertEqual(available_depth(), depth)

    def test_python_recursion_through_the_provider(self):
        # Which guard trips first depends on the depth at which the call
        # starts: the interpreter's frame evaluation, its generic call of the
        # method from the provider, or the module's own call of the provider.
        # Starting at several depths meets each of them.
        depth = available_depth()
        instance = Runaway()
        provider = Runaway.__dict__['get_train_classes'].__code__
        provider_entry = (provider.co_filename, provider.co_firstlineno + 1,
                          'get_train_classes')
        method_entry = FACTS.entry('get_model_index', 'obtain')
        outcomes = set()
        for extra in range(6):
            message, entries = at_depth(extra, lambda: runaway_failure(instance))
            self.assertIn(message, RECURSION_MESSAGES)
            self.assertEqual(set(entries[1:]), set([method_entry, provider_entry]))
            self.assertEqual(at_depth(extra, lambda: runaway_failure(instance)),
                             (message, entries), extra)
            outcomes.add((message, entries[-1]))
        if HOST.module_recursion_guard:
            # Stopped by the module's guard: the recursion text of a call, with
            # the method's entry innermost (the provider's frame was never
            # made).
            self.assertIn((RECURSION_MESSAGES[1], method_entry), outcomes)
        else:
            # Stopped by the host's check of the provider call: what the
            # pure-Python class gives when its own call at that statement is
            # refused, under this interpreter.
            obtain = (support.reference_path(), method_entry[1], 'get_model_index')
            refused = set((message, method_entry)
                          for message, innermost in runaway_outcomes(ReferenceRunaway())
                          if innermost == obtain)
            self.assertTrue(refused)
            self.assertTrue(refused <= outcomes, (refused, outcomes))
        self.assertEqual(available_depth(), depth)
        # A legal deep call through the same call form still works: a level costs
        # up to three of the host's depth, counted or native (on 3.13 the
        # method's vector call and the host's entry to the provider's frame,
        # which counts two).
        levels = min(depth, available_native_depth(depth)) // 3 - 20
        self.assertEqual(Deep(levels).get_model_index(), INDEX)
        assert_refcount_neutral(self, instance.get_model_index, [instance], calls=50)
        self.assertEqual(available_depth(), depth)


if __name__ == '__main__':
    unittest.main()
