"""The native methods against their pure-Python form (velmora.py), on random
label providers, label sequences, labels and calling forms.

Every case is built twice from one case seed, once over the native class and
once over the pure-Python class, so that both runs see the same input even
when the input changes itself (a label whose hash shrinks the label list).
The two outcomes must agree: the same dictionary with the same key order and
the same key objects, or the same exception type and message with the same
traceback entries; and the reference counts of the objects the case made must
move by the same amounts in both runs.

The run is bounded by time.  Environment:
  VELMORA_FUZZ_SEED     the seed of the run (default: a fresh one, printed)
  VELMORA_FUZZ_SECONDS  the time budget in seconds (default 20)
  VELMORA_FUZZ_COUNT    the number of cases; given alone, without SECONDS,
                        it is the only bound, so SEED and COUNT replay exactly
  VELMORA_FUZZ_CASE     one case seed to run alone (as a failure names it)
"""
import array
import collections
import datetime
import functools
import gc
import os
import random
import re
import sys
import time
import types
import unittest

import support
from support import FACTS, HOST, builtins, long_type, text_type, xrange
import velmora

REFERENCE = support.load_reference()
NATIVE_BASE = velmora.velmora
REFERENCE_BASE = REFERENCE.velmora

MAPPING_METHODS = FACTS.mapping_methods
# The line of each method's `def` in velmora.py.
DEFINITION_LINES = FACTS.definition_line

# Where the native module deliberately differs from velmora.py, and how each
# case is normalised before the outcomes are compared.  Anything else that
# differs is a fault.  (title, whether it holds on the running interpreter,
# reason); the rows that hold on some interpreters only name them.
KNOWN_DIFFERENCES = (
    ('argument-count messages', True,
     "A native method reports a wrong call as \"NAME() takes exactly 1 positional "
     "argument (N given)\", N counting positional arguments only, on every "
     "version.  The interpreter's own texts differ: 2.7 says \"takes exactly 1 "
     "argument\", counts keywords into N and may name a stray keyword first; "
     "Python 3 says \"takes 1 positional argument but N were given\" or "
     "\"missing 1 required positional argument: 'self'\".  With keywords only, "
     "none of them self, the native method gives the count message where the "
     "interpreter names the keyword.  Compared: the exception type, and that "
     "the interpreter's message is one of its binding messages for the same "
     "function."),
    ('keyword messages', True,
     "A native method names a keyword in 2.7's words on every version (\"got "
     "an unexpected keyword argument 'K'\", \"got multiple values for keyword "
     "argument 'self'\") and cuts K at 200 characters; 2.7 cuts at 400, "
     "Python 3 does not cut and says \"got multiple values for argument\".  "
     "Compared: the native text against the interpreter's keyword, cut at 200."),
    ('the name in binding messages', HOST.host_binding_names_qualname,
     "From 3.10 the interpreter names a Python function in its binding "
     "messages by its qualified name (\"velmora.get_model_index()\"); the "
     "native messages keep the plain name, as on every version.  The "
     "interpreter's message is read with the qualified name."),
    ('binding failures have an entry', True,
     "A native method that rejects its arguments adds a traceback entry at the "
     "line of its def; the interpreter fails before the function's frame "
     "exists.  That innermost native entry is dropped before comparing."),
    ('traceback names', True,
     "Native entries are named \"velmora.velmora.get_model_index\", the "
     "reference's frames \"get_model_index\"; the native file is \"velmora.py\", "
     "the reference's the path of velmora.py.  Both become the base name."),
    ('exception class fixed at import', True,
     "get_train_classes raises the NotImplementedError that the builtins held "
     "at import; velmora.py looks the builtin up when it raises.  Cases that "
     "replace the builtin expect the native run to raise the original class."),
    ('recursion message and depth', True,
     "A provider that recurses without end fails in both with the "
     "interpreter's recursion error \"maximum recursion depth exceeded...\", "
     "but not at the same depth.  On 2.7 the native guard has its own text "
     "and depth.  On Python 3 the host's checks apply, yet a native method is "
     "no Python frame: its vector call checks the depth as the host's native "
     "functions do (\"... while calling a Python object\" where it is the one "
     "that trips, as on 3.11), and from 3.12, where only Python frames count "
     "towards the limit, the run goes deeper than the reference's, so the "
     "tracebacks differ in length.  Compared: the type, the start of the "
     "message, and that the recursion depth is back where it was afterwards."),
    ('no range list', HOST.range_builds_list,
     "2.7: the native loop counts positions without building a list.  "
     "velmora.py's range(1, n) builds a list of n items: for the huge lengths "
     "that a lying __len__ claims it raises MemoryError, or asks the allocator "
     "for terabytes.  Cases whose __len__ claims more than 2**31 labels run the "
     "reference with xrange in place of range: the same positions, lazily.  "
     "Lengths between 64 and 2**31 are never generated.  (Python 3's range "
     "builds no list.)"),
    ('unbound-method messages', HOST.unbound_methods,
     "2.7: calling the unbound method of a class with a self of another class "
     "fails in the interpreter's own method object, which names a native "
     "function by its type (\"unbound method velmora_function object must be "
     "called...\") and a Python function by its name (\"unbound method "
     "get_model_index() must be called...\").  Compared with that one "
     "substitution.  (Python 3 has no unbound methods: reading through the "
     "class gives the function itself, which takes any self.)"),
)

# How many of the first cases are run again to count the objects they leave.
REPLAYED_CASES = 1000

# How many of them are run again and again to count the allocator's blocks,
# and how many times each.
BLOCK_CASES = 100
BLOCK_RUNS = 20

# Above this claimed length the reference runs with xrange (see above).
RANGE_LIST_LIMIT = 2 ** 31

SETTINGS_MODULE = FACTS.SETTINGS_NAME


def _env_number(name, kind):
    text = os.environ.get(name, '').strip()
    return kind(text) if text else None


# -- Fixtures: label sequences -------------------------------------------------

class ListSub(list):
    """A list subclass: read through the list's item hook, not its array."""


class ListSubGetitem(list):
    """A list subclass whose __getitem__ is Python code."""

    def __getitem__(self, i):
        return list.__getitem__(self, i)


class ListSubLen(list):
    """A list subclass whose __len__ claims `claimed` items."""

    def __len__(self):
        return list.__len__(self) if self.claimed is LIVE else self.claimed


class TupleSub(tuple):
    """A tuple subclass."""


class StrSub(str):
    """A byte string subclass (also a keyword name that equals 'self')."""


class UnicodeSub(text_type):
    """A text string subclass."""


class DictMissing(dict):
    """A dictionary of positions whose missing keys answer `fallback`, or
    raise LookupError when it is None."""

    def __missing__(self, key):
        if self.fallback is None:
            raise LookupError('no label at %r' % (key,))
        return self.fallback


LIVE = object()  # a claimed length that follows the data


class ClassicError:
    """A classic class raised as an exception."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class ProviderError(Exception):
    """What a failing provider raises."""


class ProviderExit(BaseException):
    """What a failing provider raises outside the Exception hierarchy."""


class HandledError(Exception):
    """The exception being handled while some cases call."""


class ReplacementError(Exception):
    """Stands in for the builtin NotImplementedError in some cases."""


def _failure(kind, text):
    """A fresh exception object of `kind` carrying `text`."""
    if kind == 'index':
        return IndexError(text)
    if kind == 'key':
        return KeyError(text)
    if kind == 'value':
        return ValueError(text)
    if kind == 'classic':
        return ClassicError(text)
    if kind == 'stop':
        return StopIteration(text)
    if kind == 'base':
        return ProviderExit(text)
    return ProviderError(text)


def _sequence_len(self):
    return len(self.data) if self.claimed is LIVE else self.claimed


def _sequence_getitem(self, i):
    if i == self.fail_at:
        raise _failure(self.fail_with, 'label %d unreadable' % i)
    if 0 <= i < len(self.data):
        return self.data[i]
    if self.beyond == 'placeholder':
        return 'placeholder-%d' % i
    raise _failure(self.beyond, 'no label at %d' % i)


class ClassicSequence:
    """A classic sequence over `data` whose __len__ claims `claimed` and whose
    __getitem__ fails at `fail_at` and past the data as `beyond` says."""
    __len__ = _sequence_len
    __getitem__ = _sequence_getitem


class NewSequence(object):
    """The same as a new-style class."""
    __len__ = _sequence_len
    __getitem__ = _sequence_getitem


class NewSequenceWithoutLen(object):
    """Items but no length."""
    __getitem__ = _sequence_getitem


class ClassicSequenceWithoutLen:
    """Items but no length (a classic instance: AttributeError)."""
    __getitem__ = _sequence_getitem


class ClassicSequenceWithoutItems:
    """A length but no items (a classic instance still has an item hook)."""
    __len__ = _sequence_len


class NewSequenceWithoutItems(object):
    """A length but no items: no item hook at all."""
    __len__ = _sequence_len


# -- Fixtures: labels ----------------------------------------------------------

class Label(object):
    """Hashes to `h`, equal to labels of the same name."""

    def __init__(self, name, h):
        self.name = name
        self.h = h

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        return isinstance(other, Label) and other.name == self.name

    def __ne__(self, other):
        return not self.__eq__(other)

    def __repr__(self):
        return '%s(%r)' % (type(self).__name__, self.name)


class ClassicLabel:
    """A classic instance label that hashes and compares by name."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return len(self.name) * 31

    def __eq__(self, other):
        return isinstance(other, ClassicLabel) and other.name == self.name

    def __repr__(self):
        return 'ClassicLabel(%r)' % self.name


class HashRaises(Label):
    """A label whose hash raises."""

    def __hash__(self):
        raise ValueError('label %s refuses to hash' % self.name)


class HashWrongType(Label):
    """A label whose __hash__ returns a string."""

    def __hash__(self):
        return 'seven'


class EqRaises(Label):
    """A colliding label whose comparison raises."""

    def __eq__(self, other):
        raise ArithmeticError('label %s cannot compare' % self.name)

    __hash__ = Label.__hash__


class RaisingTruth(object):
    """What EqRaisingTruth's comparison answers: its truth test raises."""

    def __nonzero__(self):
        raise OverflowError('no truth in this comparison')

    __bool__ = __nonzero__


class EqRaisingTruth(Label):
    """A colliding label whose comparison answers an object whose truth
    test raises."""

    def __eq__(self, other):
        return RaisingTruth()

    __hash__ = Label.__hash__


class UnhashableLabel(object):
    """A new-style label with __hash__ = None."""
    __hash__ = None

    def __repr__(self):
        return 'UnhashableLabel()'


class ClassicEqWithoutHash:
    """A classic label with __eq__ and no __hash__: unhashable."""

    def __eq__(self, other):
        return self is other

    def __repr__(self):
        return 'ClassicEqWithoutHash()'


class IdentityLabel(object):
    """Hashes by identity: its dictionary position differs between runs."""

    def __repr__(self):
        return 'IdentityLabel()'


class MutatingLabel(Label):
    """A label whose hash (or comparison) changes the label store once:
    `action` is shrink, append or clear."""

    def __init__(self, name, h, box, on, action):
        Label.__init__(self, name, h)
        self.box = box
        self.on = on
        self.action = action
        self.pending = True

    def mutate(self):
        store = self.box[0]
        if not self.pending or store is None:
            return
        self.pending = False
        if isinstance(store, dict):
            positions = [key for key in store if type(key) is int]
            if self.action == 'shrink':
                if positions:
                    del store[max(positions)]
            elif self.action == 'append':
                store[max(positions) + 1 if positions else 0] = Label('appended', 5)
            else:
                store.clear()
        elif self.action == 'shrink':
            if len(store):
                store.pop()
        elif self.action == 'append':
            store.append(Label('appended', 5))
        elif isinstance(store, collections.deque):
            store.clear()
        else:
            del store[:]

    def __hash__(self):
        if self.on == 'hash':
            self.mutate()
        return self.h

    def __eq__(self, other):
        if self.on == 'eq':
            self.mutate()
        return Label.__eq__(self, other)


# -- Fixtures: label providers -------------------------------------------------

# The label sequence of the current case, for providers that take no argument
# and have no closure.
_CURRENT = [None]


def _provider_method(self):
    return self._labels


def _provider_method_with_default(self, extra=None):
    return self._labels if extra is None else extra


def _provider_method_with_varargs(self, *rest):
    return rest if rest else self._labels


def _provider_method_generator(self):
    for label in self._labels:
        yield label


def _provider_method_raising(self):
    raise _failure(self._failure_kind, 'provider of %s failed' % type(self).__name__)


def _provider_method_recursing(self):
    return getattr(self, self._recurse_into)()


def _provider_method_asking_other(self):
    return getattr(self._other, self._other_method)()


def _provider_classmethod(cls):
    return cls._labels


def _plain_provider():
    return _CURRENT[0]


_lambda_provider = lambda: _CURRENT[0]


def _provider_with_defaults(source=_CURRENT, index=0):
    return source[index]


def _provider_with_some_defaults(source, index=0):
    return source[index]


def _provider_needing_argument(labels):
    return labels


_empty_defaults_provider = types.FunctionType(
    _plain_provider.__code__, _plain_provider.__globals__, '_empty_defaults_provider', ())


def _bound_to(function, obj, cls):
    """A method of `function` bound to `obj` (None: unbound on 2.7, the
    function itself on Python 3)."""
    if HOST.unbound_methods:
        return types.MethodType(function, obj, cls)
    return function if obj is None else types.MethodType(function, obj)


def _nested_subclass(base, labels, closure):
    """A subclass defined inside a function: its method's code is nested, and
    with `closure` it has a free variable."""
    if closure:
        class NestedDescribed(base):
            def get_train_classes(self):
                return labels
    else:
        class NestedDescribed(base):
            def get_train_classes(self):
                return self._labels
    return NestedDescribed


def _closure_over(labels):
    def closure_provider():
        return labels
    return closure_provider


class ClassicHolder:
    """A classic object whose method gives the labels."""

    def __init__(self, labels):
        self._labels = labels

    def provide(self):
        return self._labels


class NewHolder(object):
    """A new-style object whose method gives the labels; also a foreign self
    with a label provider of its own."""

    def __init__(self, labels):
        self._labels = labels

    def provide(self):
        return self._labels

    get_train_classes = provide


class ClassicCallable:
    """A classic instance called as the provider."""

    def __init__(self, labels):
        self._labels = labels

    def __call__(self):
        return self._labels


class NewCallable(object):
    """A new-style instance called as the provider."""

    def __init__(self, labels):
        self._labels = labels

    def __call__(self):
        return self._labels


class ClassicWithoutProvider:
    """A foreign self without get_train_classes."""


class NewWithoutProvider(object):
    """A foreign new-style self without get_train_classes."""


class ClassicGetattrRaises:
    """A foreign self whose attribute hook raises KeyError."""

    def __getattr__(self, name):
        raise KeyError(name)


class ClassicGetattrProvides:
    """A foreign self whose attribute hook answers a provider."""

    def __getattr__(self, name):
        if name == 'get_train_classes':
            return _plain_provider
        raise AttributeError(name)


def _depth_reached():
    """How deep Python calls can go from here: the same before and after a
    call that ended in the recursion limit, if the depth was restored."""
    def down(n):
        try:
            return down(n + 1)
        except RuntimeError:
            return n
    return down(0)


# -- Cases ---------------------------------------------------------------------

HOSTILITY = ('calm', 'calm', 'some', 'some', 'hostile')
CALM_LABELS = ('int', 'int', 'str', 'str', 'unicode', 'float', 'long', 'none',
               'tuple', 'frozenset', 'label', 'label', 'classic_label', 'colliding',
               'colliding', 'repeat', 'repeat', 'nan', 'shared_nan', 'negative_zero',
               'one', 'one', 'str_subclass', 'identity')
HOSTILE_LABELS = ('unhashable_list', 'unhashable_dict', 'unhashable_set',
                  'unhashable_new', 'classic_eq_without_hash', 'hash_raises',
                  'hash_wrong_type', 'eq_raises', 'eq_truth_raises', 'shrink_on_hash', 'shrink_on_hash',
                  'append_on_hash', 'clear_on_hash', 'shrink_on_eq', 'append_on_eq')
SEQUENCES = ('list', 'list', 'list', 'list', 'tuple', 'tuple', 'list_sub',
             'list_sub_getitem', 'list_sub_len', 'tuple_sub', 'str', 'str_sub',
             'unicode', 'unicode_sub', 'dict', 'dict_missing', 'classic_sequence',
             'classic_sequence', 'new_sequence', 'new_sequence',
             'new_sequence_without_len', 'classic_sequence_without_len',
             'classic_sequence_without_items', 'new_sequence_without_items', 'generator',
             'iterator', 'none', 'number', 'xrange', 'bytearray', 'deque', 'array',
             'buffer', 'set')
CUSTOM_SEQUENCES = {
    'classic_sequence': ClassicSequence, 'new_sequence': NewSequence,
    'new_sequence_without_len': NewSequenceWithoutLen,
    'classic_sequence_without_len': ClassicSequenceWithoutLen,
    'classic_sequence_without_items': ClassicSequenceWithoutItems,
    'new_sequence_without_items': NewSequenceWithoutItems,
}
CLAIMS = ('exact', 'exact', 'exact', 'live', 'shorter', 'longer', 'negative', 'huge',
          'too_big', 'float', 'text', 'none', 'long')
BEYOND = ('index', 'index', 'key', 'value', 'classic', 'placeholder')
PROVIDERS = ('method', 'method', 'method', 'method', 'method', 'method',
             'nested_method', 'nested_method', 'nested_closure_method',
             'method_with_default', 'method_with_varargs', 'method_generator',
             'method_raising', 'method_recursing', 'method_asking_other',
             'plain_function', 'lambda', 'closure', 'defaults_function',
             'empty_defaults_function', 'some_defaults_function',
             'function_needing_argument', 'bound_builtin', 'bound_builtin',
             'classmethod', 'staticmethod', 'classic_bound_method',
             'new_bound_method', 'unbound_method', 'method_bound_to_sequence',
             'classmethod_builtin', 'classic_callable', 'new_callable',
             'partial', 'type_in_class', 'builtin_in_class', 'not_callable_on_instance',
             'not_callable_in_class', 'property_giving_function',
             'property_raising', 'not_overridden', 'base_instance',
             'builtin_replaced', 'binding_function_on_instance',
             'mapping_method_of_other')
FORMS = (('bound',) * 14 + ('bound_extra', 'unbound', 'unbound') + ('direct',) * 4
         + ('method_call',) * 8 + ('method_call_extra', 'method_call_foo',
                                    'method_call_self'))
# The calls written out as `subject.method(...)`, which Python 3 makes
# without a bound method (the function is a method descriptor and is called
# with the subject first); getattr(subject, method)() reads a bound method.
METHOD_CALL_SOURCES = {'method_call': 'subject.%s()', 'method_call_extra': 'subject.%s(extra)',
                       'method_call_foo': 'subject.%s(foo=extra)',
                       'method_call_self': 'subject.%s(self=extra)'}


def _method_calls():
    calls = {}
    for form, source in METHOD_CALL_SOURCES.items():
        for method in FACTS.methods:
            code = compile('lambda subject, extra: ' + source % method,
                           '<%s>' % form, 'eval')
            calls[form, method] = eval(code)
    return calls


METHOD_CALLS = _method_calls()
FOREIGN_SELVES = ('int', 'text', 'none', 'class', 'classic_without', 'new_without',
                  'new_holder', 'classic_getattr_raises', 'classic_getattr_provides')
BUILTINS = ('dict_keys', 'dict_values', 'dict_items', 'dict_copy', 'list_pop',
            'iterator_next', 'str_split', 'unicode_split', 'empty_list_pop',
            'empty_dict_popitem', 'list_reversed', 'tuple_len', 'class_builtin')


def _fresh_long(value):
    """(a long of `value` made by arithmetic, whether it is an object of its
    own): a small value on Python 3 is the interpreter's shared integer, whose
    count moves with everything else that uses it."""
    made = long_type(value) + long_type(0)
    return made, made is not long_type(value) + long_type(0)


class Case(object):
    """One case, built over `base` (the native or the reference class) from
    the random generator seeded with `case_seed`.  Both builds draw the same
    numbers in the same order: nothing drawn depends on `base`."""

    def __init__(self, case_seed, base):
        self.rng = random.Random(case_seed)
        self.base = base
        self.notes = []
        self.known = []      # every object the case made, for key identities
        self.counted = []    # the ones whose reference counts are compared
        self.unordered = False
        self.lazy_range = False
        self.recursion = False
        self.replace_builtin = False
        self.current = None
        self.box = [None]    # the store that mutating labels change
        self.shared_nan = None
        self.hostility = self.pick('hostility', HOSTILITY)
        labels = self.make_labels()
        sequence = self.make_sequence(labels)
        self.make_call(sequence)
        self.identities = {}
        for index, o in enumerate(self.known):
            self.identities.setdefault(id(o), index)

    # Drawing and keeping.

    def pick(self, what, options):
        choice = options[self.rng.randrange(len(options))]
        self.notes.append('%s=%s' % (what, choice))
        return choice

    def keep(self, o, counted=True):
        self.known.append(o)
        if counted:
            self.counted.append(o)
        return o

    # Labels.

    def make_labels(self):
        count = self.rng.choice((0, 1, 2, 3, 4, 5, 6, 8, 12))
        share = {'calm': 0.0, 'some': 0.1, 'hostile': 0.35}[self.hostility]
        labels = []
        for position in range(count):
            if self.rng.random() < share:
                kind = self.pick('label%d' % position, HOSTILE_LABELS)
            else:
                kind = self.pick('label%d' % position, CALM_LABELS)
            labels.append(self.make_label(kind, position, labels))
        return labels

    def make_label(self, kind, position, earlier):
        rng = self.rng
        name = 'n%d' % position
        if kind == 'repeat' and earlier:
            return earlier[rng.randrange(len(earlier))]
        if kind in ('int', 'repeat'):
            return self.keep(rng.randrange(-3, 40), counted=False)
        if kind == 'str':
            return self.keep(rng.choice(('cat', 'dog', '', 'a', 'b', 'background'))
                             + rng.choice(('', '', 'x' * rng.randrange(3))), counted=False)
        if kind == 'unicode':
            return self.keep(rng.choice((u'cat', u'a', u'\xe9t\xe9', u'\u20ac', u'')))
        if kind == 'float':
            return self.keep(rng.choice((0.5, 2.0, 1e300, -3.25)) * 1.0)
        if kind == 'long':
            return self.keep(*_fresh_long(rng.choice((2 ** 70, -2 ** 64, 7))))
        if kind == 'none':
            return self.keep(None, counted=False)
        if kind == 'tuple':
            return self.keep((rng.randrange(5), rng.choice(('x', 'y'))))
        if kind == 'frozenset':
            return self.keep(frozenset(range(rng.randrange(4))))
        if kind == 'label':
            return self.keep(Label(name, rng.randrange(100)))
        if kind == 'classic_label':
            return self.keep(ClassicLabel(rng.choice(('ab', 'cd', 'efg'))))
        if kind == 'colliding':
            return self.keep(Label(rng.choice(('p', 'q', 'r', 's')), 7))
        if kind == 'nan':
            return self.keep(float('nan'))
        if kind == 'shared_nan':
            if self.shared_nan is None:
                self.shared_nan = self.keep(float('nan'))
            return self.shared_nan
        if kind == 'negative_zero':
            return self.keep(rng.choice((0.0, -0.0, 0)) * 1, counted=False)
        if kind == 'one':
            return self.keep(rng.choice((1, 1.0, True, long_type(1), complex(1, 0))),
                             counted=False)
        if kind == 'str_subclass':
            # Equal to, and hashed like, the plain string of the same text.
            return self.keep(StrSub(rng.choice(('cat', 'a', 'dog'))))
        if kind == 'identity':
            self.unordered = True
            return self.keep(IdentityLabel())
        if kind == 'unhashable_list':
            return self.keep([position])
        if kind == 'unhashable_dict':
            return self.keep({position: position})
        if kind == 'unhashable_set':
            return self.keep(set([position]))
        if kind == 'unhashable_new':
            return self.keep(UnhashableLabel())
        if kind == 'classic_eq_without_hash':
            return self.keep(ClassicEqWithoutHash())
        if kind == 'hash_raises':
            return self.keep(HashRaises(name, 0))
        if kind == 'hash_wrong_type':
            return self.keep(HashWrongType(name, 0))
        if kind == 'eq_raises':
            return self.keep(EqRaises(name, 7))
        if kind == 'eq_truth_raises':
            return self.keep(EqRaisingTruth(name, 7))
        on, action = {
            'shrink_on_hash': ('hash', 'shrink'), 'append_on_hash': ('hash', 'append'),
            'clear_on_hash': ('hash', 'clear'), 'shrink_on_eq': ('eq', 'shrink'),
            'append_on_eq': ('eq', 'append')}[kind]
        return self.keep(MutatingLabel(name, 7 if on == 'eq' else rng.randrange(50),
                                       self.box, on, action))

    # Sequences.

    def make_sequence(self, labels):
        rng = self.rng
        kind = self.pick('sequence', SEQUENCES)
        sequence = None
        if kind == 'list':
            sequence = self.box[0] = list(labels)
        elif kind == 'tuple':
            sequence = tuple(labels)
        elif kind == 'list_sub':
            sequence = self.box[0] = ListSub(labels)
        elif kind == 'list_sub_getitem':
            sequence = self.box[0] = ListSubGetitem(labels)
        elif kind == 'list_sub_len':
            sequence = self.box[0] = ListSubLen(labels)
            sequence.claimed = self.claimed_length(len(labels), raising_beyond=True)
        elif kind == 'tuple_sub':
            sequence = TupleSub(labels)
        elif kind in ('str', 'str_sub'):
            text = ''.join(rng.choice('abcab\xff\x00') for _ in range(rng.randrange(6)))
            sequence = text if kind == 'str' else StrSub(text)
        elif kind in ('unicode', 'unicode_sub'):
            text = u''.join(rng.choice(u'abc\xe9\u20ac') for _ in range(rng.randrange(6)))
            sequence = text if kind == 'unicode' else UnicodeSub(text)
        elif kind in ('dict', 'dict_missing'):
            sequence = dict() if kind == 'dict' else DictMissing()
            for position, label in enumerate(labels):
                if rng.random() < 0.85:
                    sequence[position] = label
            if rng.random() < 0.2:
                sequence['extra'] = 'unused'
            if kind == 'dict_missing':
                sequence.fallback = rng.choice((None, 'fallback'))
            self.box[0] = sequence
        elif kind in CUSTOM_SEQUENCES:
            sequence = CUSTOM_SEQUENCES[kind]()
            sequence.data = self.box[0] = self.keep(list(labels))
            sequence.beyond = self.pick('beyond', BEYOND)
            sequence.claimed = self.claimed_length(
                len(labels), raising_beyond=sequence.beyond != 'placeholder')
            sequence.fail_at = None
            if rng.random() < 0.2:
                sequence.fail_at = rng.randrange(1, len(labels) + 2)
                sequence.fail_with = self.pick('fail_with', ('index', 'key', 'value', 'other'))
        elif kind == 'generator':
            sequence = (label for label in labels)
        elif kind == 'iterator':
            sequence = iter(labels)
        elif kind == 'none':
            return None
        elif kind == 'number':
            value = rng.choice((0, 3, 2.5, long_type(10), complex(1, 2), True))
            sequence = value * 1
            # A small integer is the interpreter's shared object (10 too, on
            # Python 3): its count is not the case's to compare.
            return self.keep(sequence, counted=sequence is not value * 1)
        elif kind == 'xrange':
            sequence = rng.choice((xrange(rng.randrange(6)), xrange(2, 20, 3)))
        elif kind == 'bytearray':
            sequence = bytearray(b'abcab'[:rng.randrange(6)])
        elif kind == 'deque':
            sequence = self.box[0] = collections.deque(labels)
        elif kind == 'array':
            sequence = array.array('l', [rng.randrange(9) for _ in range(rng.randrange(6))])
        elif kind == 'buffer':
            sequence = HOST.byte_view(b'hello'[:rng.randrange(6)])
        elif kind == 'set':
            sequence = set(range(rng.randrange(5)))
        return self.keep(sequence)

    def claimed_length(self, actual, raising_beyond):
        claim = self.pick('claim', CLAIMS)
        if claim == 'huge' and not raising_beyond:
            claim = 'longer'
        if claim == 'exact':
            return actual
        if claim == 'live':
            return LIVE
        if claim == 'shorter':
            return max(actual - self.rng.randrange(1, 3), 0)
        if claim == 'longer':
            return actual + self.rng.randrange(1, 4)
        if claim == 'negative':
            return self.rng.choice((-1, -5))
        if claim == 'huge':
            claimed = self.rng.choice((2 ** 40, sys.maxsize))
            self.lazy_range = HOST.range_builds_list and claimed > RANGE_LIST_LIMIT
            return claimed
        if claim == 'too_big':
            return sys.maxsize + 1
        if claim == 'float':
            return float(actual)
        if claim == 'text':
            return str(actual)
        if claim == 'none':
            return None
        return long_type(actual)

    # The provider, the self and the call.

    def new_class(self, attributes, name='Described'):
        attributes.setdefault('__module__', __name__)
        return self.keep(type(self.base)(name, (self.base,), attributes))

    def make_provider(self, sequence):
        """The class and instance of the case, with the provider installed."""
        rng = self.rng
        kind = self.pick('provider', PROVIDERS)
        attributes = {}
        on_instance = None
        cls = None
        if kind == 'method':
            attributes['get_train_classes'] = _provider_method
        elif kind in ('nested_method', 'nested_closure_method'):
            cls = self.keep(_nested_subclass(self.base, sequence,
                                             kind == 'nested_closure_method'))
        elif kind == 'method_with_default':
            attributes['get_train_classes'] = _provider_method_with_default
        elif kind == 'method_with_varargs':
            attributes['get_train_classes'] = _provider_method_with_varargs
        elif kind == 'method_generator':
            attributes['get_train_classes'] = _provider_method_generator
        elif kind == 'method_raising':
            attributes['get_train_classes'] = _provider_method_raising
            attributes['_failure_kind'] = self.pick(
                'raises', ('index', 'key', 'value', 'classic', 'stop', 'base', 'other'))
        elif kind == 'method_recursing':
            self.recursion = True
            attributes['get_train_classes'] = _provider_method_recursing
            attributes['_recurse_into'] = rng.choice(MAPPING_METHODS)
        elif kind == 'method_asking_other':
            other_class = self.new_class({'get_train_classes': _provider_method}, 'Other')
            other = self.keep(other_class())
            other._labels = sequence
            attributes['get_train_classes'] = _provider_method_asking_other
            attributes['_other'] = other
            attributes['_other_method'] = rng.choice(MAPPING_METHODS)
        elif kind in ('plain_function', 'lambda', 'defaults_function',
                      'empty_defaults_function', 'staticmethod', 'classic_callable',
                      'new_callable', 'property_giving_function'):
            self.current = sequence
            provider = {'plain_function': _plain_provider, 'lambda': _lambda_provider,
                        'defaults_function': _provider_with_defaults,
                        'empty_defaults_function': _empty_defaults_provider,
                        'staticmethod': _plain_provider,
                        'classic_callable': ClassicCallable(sequence),
                        'new_callable': NewCallable(sequence),
                        'property_giving_function': _plain_provider}[kind]
            if kind == 'staticmethod':
                attributes['get_train_classes'] = staticmethod(provider)
            elif kind == 'property_giving_function':
                attributes['get_train_classes'] = property(lambda self: _plain_provider)
            else:
                on_instance = self.keep(provider)
        elif kind == 'closure':
            on_instance = self.keep(_closure_over(sequence))
        elif kind == 'some_defaults_function':
            on_instance = _provider_with_some_defaults
        elif kind == 'function_needing_argument':
            on_instance = _provider_needing_argument
        elif kind == 'bound_builtin':
            on_instance = self.keep(self.make_bound_builtin(sequence))
        elif kind == 'classmethod':
            attributes['get_train_classes'] = classmethod(_provider_classmethod)
            attributes['_labels'] = sequence
        elif kind == 'classic_bound_method':
            on_instance = self.keep(self.keep(ClassicHolder(sequence)).provide)
        elif kind == 'new_bound_method':
            on_instance = self.keep(self.keep(NewHolder(sequence)).provide)
        elif kind == 'method_bound_to_sequence':
            # A method object whose bound object is the label sequence itself
            # (None would make it unbound).
            on_instance = self.keep(_bound_to(_provider_needing_argument, sequence, list))
        elif kind == 'classmethod_builtin':
            # Bound to the class: the function is native, with one argument
            # (len, a list's append) or with an argument tuple ({}.keys).
            builtin = rng.choice((len, self.keep([]).append, self.keep({}).keys))
            attributes['get_train_classes'] = classmethod(builtin)
        elif kind == 'unbound_method':
            on_instance = self.keep(ClassicHolder.provide, counted=False)
        elif kind == 'partial':
            on_instance = self.keep(functools.partial(_provider_needing_argument, sequence))
        elif kind == 'type_in_class':
            attributes['get_train_classes'] = rng.choice((list, tuple, dict, str, bytearray))
        elif kind == 'builtin_in_class':
            attributes['get_train_classes'] = rng.choice((len, sorted))
        elif kind == 'not_callable_on_instance':
            on_instance = rng.choice((sequence, 42, 'labels'))
        elif kind == 'not_callable_in_class':
            attributes['get_train_classes'] = rng.choice((None, 3, 'labels', sequence))
        elif kind == 'property_raising':
            def refuse(self):
                raise AttributeError('labels are private')
            attributes['get_train_classes'] = property(refuse)
        elif kind == 'base_instance':
            cls = self.base
        elif kind == 'builtin_replaced':
            self.replace_builtin = True
        elif kind == 'binding_function_on_instance':
            on_instance = self.base.__dict__[rng.choice(('get_train_classes',) + MAPPING_METHODS)]
        elif kind == 'mapping_method_of_other':
            other_class = self.new_class({'get_train_classes': _provider_method}, 'Other')
            other = self.keep(other_class())
            other._labels = sequence
            on_instance = self.keep(getattr(other, rng.choice(MAPPING_METHODS)))
        if cls is None:
            cls = self.new_class(attributes)
        instance = self.keep(cls())
        instance._labels = sequence
        # The provider's own objects are counted too: a callee that the
        # native call keeps or drops once too often shows there.
        provider = cls.__dict__.get('get_train_classes') if cls is not self.base else None
        if isinstance(provider, (types.FunctionType, classmethod, staticmethod, property)):
            self.keep(provider)
            if isinstance(provider, (classmethod, staticmethod)):
                if not isinstance(provider.__func__, types.BuiltinFunctionType):
                    self.keep(provider.__func__)
        if on_instance is not None:
            instance.get_train_classes = on_instance
            if not isinstance(on_instance, (int, str)):
                self.keep(on_instance)
        self.provider_kind = kind
        return cls, instance

    def make_bound_builtin(self, sequence):
        kind = self.pick('builtin', BUILTINS)
        plain = dict.fromkeys(['cat', 'dog', 'bird', 3, (1, 2)][:self.rng.randrange(6)], 0)
        self.keep(plain)
        if kind == 'dict_keys':
            return plain.keys
        if kind == 'dict_values':
            return plain.values
        if kind == 'dict_items':
            return plain.items
        if kind == 'dict_copy':
            return plain.copy
        if kind == 'list_pop':
            return self.keep([sequence]).pop
        if kind == 'iterator_next':
            return getattr(self.keep(iter([sequence])), HOST.next_method)
        if kind == 'str_split':
            return 'back cat dog'.split
        if kind == 'unicode_split':
            return u'back \xe9t\xe9 dog'.split
        if kind == 'empty_list_pop':
            return [].pop
        if kind == 'empty_dict_popitem':
            return {}.popitem
        if kind == 'list_reversed':
            return self.keep(list(plain)).__reversed__
        if kind == 'class_builtin':
            # Without arguments and bound to a class.
            return datetime.date.today
        return self.keep(tuple(plain)).__len__

    def foreign_self(self, sequence, cls):
        kind = self.pick('foreign_self', FOREIGN_SELVES)
        if kind == 'class':
            return cls
        if kind == 'int':
            return 5
        if kind == 'text':
            return 'text'
        if kind == 'none':
            return None
        if kind == 'classic_without':
            return self.keep(ClassicWithoutProvider())
        if kind == 'new_without':
            return self.keep(NewWithoutProvider())
        if kind == 'new_holder':
            return self.keep(NewHolder(sequence))
        if kind == 'classic_getattr_raises':
            return self.keep(ClassicGetattrRaises())
        self.current = sequence
        return self.keep(ClassicGetattrProvides())

    def make_call(self, sequence):
        rng = self.rng
        cls, instance = self.make_provider(sequence)
        self.form = self.pick('form', FORMS)
        self.method = rng.choice(MAPPING_METHODS)
        if self.provider_kind in ('not_overridden', 'base_instance', 'builtin_replaced'):
            if rng.random() < 0.3:
                self.method = 'get_train_classes'
        elif self.form in ('unbound', 'direct') and rng.random() < 0.15:
            self.method = 'get_train_classes'
        self.notes.append('method=%s' % self.method)
        self.subject = instance
        self.args = ()
        self.kwargs = None
        if self.form in ('bound_extra', 'method_call_extra', 'method_call_foo',
                         'method_call_self'):
            self.args = (rng.choice((1, instance)),)
        elif self.form == 'unbound':
            self.function = getattr(cls, self.method)
            self.args = (instance if rng.random() < 0.5 else self.foreign_self(sequence, cls),)
        elif self.form == 'direct':
            self.function = self.base.__dict__[self.method]
            self_argument = instance if rng.random() < 0.7 else self.foreign_self(sequence, cls)
            self.args, self.kwargs = self.direct_arguments(self_argument)
        # Made while an exception is being handled: on Python 3 what the call
        # raises carries it as its context, as a Python raise does.
        self.handling = rng.random() < 0.2
        if self.handling:
            self.notes.append('while_handling')

    def direct_arguments(self, s):
        """Positional arguments and keyword dictionary (None: no keywords) of
        a call of the function in the class dictionary."""
        # A text key made afresh for each run: the interpreter's own report of
        # a text keyword ("got multiple values ...") releases the key's cached
        # default encoding once too often when that cache already exists, and
        # the native run's message fills it.  Sharing one key object between
        # the runs would crash the interpreter, not test the module.
        text_self = text_type('self')
        forms = {
            'self': ((s,), None), 'self_keyword': ((), {'self': s}),
            'self_empty_keywords': ((s,), {}), 'nothing': ((), None),
            'two': ((s, s), None), 'three': ((s, 1, 2), None),
            'self_twice': ((s,), {'self': s}), 'self_and_foo': ((s,), {'foo': 1}),
            'self_keyword_and_foo': ((), {'self': s, 'foo': 1}),
            'foo_and_bar': ((), {'foo': 1, 'bar': 2}), 'empty_keywords': ((), {}),
            'integer_keyword': ((s,), {1: 2}), 'integer_keyword_only': ((), {1: 2}),
            'unicode_self': ((), {text_self: s}), 'self_and_unicode_self': ((s,), {text_self: s}),
            'str_subclass_self': ((), {StrSub('self'): s}),
            'two_and_foo': ((s, 1), {'foo': 1}), 'long_keyword': ((s,), {'k' * 250: 1}),
        }
        names = sorted(forms)
        name = self.pick('arguments', ['self'] * 8 + names)
        return forms[name]

    def call(self):
        if self.handling:
            try:
                raise HandledError('being handled')
            except HandledError:
                return self.make_the_call()
        return self.make_the_call()

    def make_the_call(self):
        if self.form in METHOD_CALL_SOURCES:
            extra = self.args[0] if self.args else None
            return METHOD_CALLS[self.form, self.method](self.subject, extra)
        if self.form == 'bound':
            return getattr(self.subject, self.method)()
        if self.form == 'bound_extra':
            return getattr(self.subject, self.method)(*self.args)
        if self.kwargs is None:
            return self.function(*self.args)
        return self.function(*self.args, **self.kwargs)

    def describe_key(self, key):
        index = self.identities.get(id(key))
        if index is not None:
            return ('case object', index)
        return (type(key).__name__, repr(key))


# -- Running and comparing -----------------------------------------------------

ADDRESS = re.compile(r'0x[0-9a-fA-F]+')


def _message(value):
    try:
        text = str(value)
    except Exception:
        text = '<unprintable %s>' % type(value).__name__
    # Addresses name different objects in the two runs.
    return ADDRESS.sub('0x?', text)


def _entry(filename, line, name):
    base = os.path.basename(filename)
    if base == 'velmora.py':
        name = name.rsplit('.', 1)[-1]
    return (base, line, name)


class Outcome(object):
    """What one run of a case gave: the result or the failure, described
    without holding any object of the case."""

    def __init__(self, notes):
        self.notes = notes
        self.result = None
        self.error_type = None
        self.message = None
        self.entries = None
        self.binding = False
        self.deltas = None
        self.depth = None
        self.context = None

    def key(self):
        return (self.result, self.error_type, self.message, self.entries, self.binding,
                self.deltas, self.depth, self.context)

    def describe(self):
        if self.error_type is None:
            return 'result %r' % (self.result,)
        name = getattr(self.error_type, '__name__', repr(self.error_type))
        return '%s: %s\n      entries %r\n      context %r' % (
            name, self.message, self.entries, self.context)


# The two helpers below keep the loop variables of their comprehensions (which
# Python 2 leaks into the enclosing function) away from run_case, where they
# would hold a key of the result while the reference counts are taken.

def _describe_failure(outcome, error_type, value, tb, reference):
    outcome.error_type = error_type
    outcome.message = _message(value)
    entries = [_entry(*e) for e in support.traceback_entries(tb)]
    if (not reference and entries and entries[-1][0] == 'velmora.py'
            and DEFINITION_LINES.get(entries[-1][2]) == entries[-1][1]):
        entries.pop()
        outcome.binding = True
    outcome.entries = entries
    outcome.context = _describe_context(value)


def _describe_context(value):
    """The chain of exceptions that `value` was raised in the handling of
    (none on 2.7): [(type name, message, whether it was suppressed)]."""
    chain = []
    while len(chain) < 4:
        context = getattr(value, '__context__', None)
        if context is None:
            break
        chain.append((type(context).__name__, _message(context),
                      bool(getattr(value, '__suppress_context__', False))))
        value = context
    return chain


def _describe_result(outcome, case, result):
    if type(result) is not dict:
        outcome.result = ('not a dictionary', type(result).__name__)
        return
    items = [(case.describe_key(k), (type(v).__name__, repr(v))) for k, v in result.items()]
    if case.unordered:
        items.sort()
    shared = len(set(map(id, result.values()))) <= 1
    # Only the caller holds the new dictionary.
    outcome.result = (items, case.method == 'get_model_index' or shared,
                      sys.getrefcount(result))


def run_case(case_seed, base):
    case = Case(case_seed, base)
    outcome = Outcome(case.notes)
    reference = base is REFERENCE_BASE
    saved_builtin = builtins.NotImplementedError
    if case.current is not None:
        _CURRENT[0] = case.current
    depth_before = _depth_reached() if case.recursion else None
    counts_before = support.reference_counts(case.counted)
    if case.replace_builtin:
        builtins.NotImplementedError = ReplacementError
    if case.lazy_range and reference:
        REFERENCE.range = xrange
    try:
        try:
            result = case.call()
        finally:
            builtins.NotImplementedError = saved_builtin
            if case.lazy_range and reference:
                del REFERENCE.range
    except KeyboardInterrupt:
        raise
    except:
        error_type, value, tb = sys.exc_info()
        _describe_failure(outcome, error_type, value, tb, reference)
        del error_type, value, tb
    else:
        _describe_result(outcome, case, result)
        del result
    support.exc_clear()
    counts_after = support.reference_counts(case.counted)
    outcome.deltas = [a - b for a, b in zip(counts_after, counts_before)]
    if case.recursion:
        outcome.depth = (depth_before, _depth_reached())
    _CURRENT[0] = None
    outcome.case = (case.recursion, case.replace_builtin)
    return outcome


BINDING_MESSAGE = HOST.host_binding_messages
NATIVE_COUNT_MESSAGE = re.compile(
    r"^(\w+)\(\) takes exactly 1 positional argument \((\d+) given\)$")
NATIVE_KEYWORD_MESSAGE = re.compile(r"^(\w+)\(\) got ")
# The interpreter's messages that name a keyword, in the wording of any
# version (%s: the name it shows): Python 3 says "multiple values for
# argument", 2.7 "for keyword argument", as the native method does everywhere.
HOST_KEYWORD_MESSAGES = (
    (r"^%s\(\) got an unexpected keyword argument '(.*)'$",
     "%s() got an unexpected keyword argument '%s'"),
    (r"^%s\(\) got multiple values for (?:keyword )?argument '(.*)'$",
     "%s() got multiple values for keyword argument '%s'"),
)
UNBOUND_MESSAGE = re.compile(r"^unbound method (\w+)\(\) must be called")


def host_shown_name(method):
    """The name by which the interpreter's binding messages name a Python
    function of velmora.py."""
    return FACTS.qualified_name(method) if HOST.host_binding_names_qualname else method


def _binding_messages_agree(native, reference):
    count = NATIVE_COUNT_MESSAGE.match(native)
    if count:
        name, given = count.groups()
        match = re.match(BINDING_MESSAGE % re.escape(host_shown_name(name)), reference)
        # The interpreter counts keywords into "given"; the native count
        # never exceeds it.
        return bool(match) and (match.group(2) is None or int(given) <= int(match.group(2)))
    named = NATIVE_KEYWORD_MESSAGE.match(native)
    if named:
        name = named.group(1)
        for host_pattern, native_form in HOST_KEYWORD_MESSAGES:
            keyword = re.match(host_pattern % re.escape(host_shown_name(name)), reference)
            if keyword:
                return native == native_form % (name, keyword.group(1)[:200])
    return native == reference


def differences(native, reference):
    """The ways the two outcomes disagree beyond the known differences."""
    found = []
    recursion, replace_builtin = native.case
    if (native.error_type is None) != (reference.error_type is None):
        return ['one run failed, the other did not']
    if native.error_type is None:
        if native.result != reference.result:
            found.append('results differ')
    else:
        reference_type = reference.error_type
        if replace_builtin and reference_type is ReplacementError:
            reference_type = NotImplementedError
        if native.error_type is not reference_type:
            found.append('exception types differ')
        if recursion and reference_type is support.RECURSION_ERROR:
            prefix = 'maximum recursion depth exceeded'
            if not (native.message.startswith(prefix) and reference.message.startswith(prefix)):
                found.append('recursion messages differ')
            if native.depth[0] != native.depth[1]:
                found.append('recursion depth not restored: %r' % (native.depth,))
        else:
            native_message = native.message
            unbound = UNBOUND_MESSAGE.match(reference.message)
            if unbound:
                native_message = native_message.replace(
                    'unbound method velmora_function object ',
                    'unbound method %s() ' % unbound.group(1), 1)
            if native.binding:
                if not _binding_messages_agree(native_message, reference.message):
                    found.append('binding messages differ')
            elif native_message != reference.message:
                found.append('messages differ')
            if native.entries != reference.entries:
                found.append('traceback entries differ')
            if native.context != reference.context:
                found.append('exception contexts differ')
    if native.deltas != reference.deltas:
        found.append('reference counts moved differently: native %r, reference %r'
                     % (native.deltas, reference.deltas))
    return found


def _seconds_and_count():
    seconds = _env_number('VELMORA_FUZZ_SECONDS', float)
    count = _env_number('VELMORA_FUZZ_COUNT', int)
    if seconds is None:
        seconds = None if count else 20.0
    return seconds, count


class DifferentialFuzzTest(unittest.TestCase):

    def setUp(self):
        # Entries show plain names while the switch is off.
        settings = sys.modules.get(SETTINGS_MODULE)
        if settings is not None:
            settings.cline_in_traceback = False
        gc.collect()

    def check_case(self, index, case_seed, failures, seen):
        gc.disable()
        try:
            native = run_case(case_seed, NATIVE_BASE)
            reference = run_case(case_seed, REFERENCE_BASE)
        finally:
            gc.enable()
        seen.update(note.split('=')[1] for note in native.notes
                    if note.startswith(('provider=', 'sequence=', 'label')))
        found = differences(native, reference)
        if not found:
            return
        # A case that the reference itself does not repeat is a fault of the
        # fixtures, not of the module.
        if reference.key() != run_case(case_seed, REFERENCE_BASE).key():
            found.append('(the reference does not repeat itself on this case)')
        failures.append('case %d, case seed %d: %s\n    %s\n    native:    %s\n'
                        '    reference: %s' % (index, case_seed, '; '.join(found),
                                               ' '.join(native.notes), native.describe(),
                                               reference.describe()))

    def replay(self, case_seeds):
        for case_seed in case_seeds:
            gc.disable()
            try:
                run_case(case_seed, NATIVE_BASE)
                run_case(case_seed, REFERENCE_BASE)
            finally:
                gc.enable()

    def assert_replay_leaves_no_objects(self, case_seeds):
        # The cases have run once, so every cache is warm: running them again
        # must leave as many objects tracked by the collector as before.
        before = support.settle()
        self.replay(case_seeds)
        after = support.settle()  # before the bound assertEqual exists
        self.assertEqual(after, before,
                         'objects tracked by the collector after replaying %d cases'
                         % len(case_seeds))

    def assert_cases_keep_blocks(self, case_seeds):
        # Where the small-object allocator counts its blocks: a case run over
        # and over must not take more blocks in the native runs than in the
        # reference's.  A whole replay of different cases is no measure: the
        # interpreter's caches move a few blocks either way with every replay,
        # in both runs alike; an object that a native call leaks takes a block
        # at each call.
        def blocks_over(case_seed, base, runs):
            support.settle()
            before = sys.getallocatedblocks()
            for _ in range(runs):
                gc.disable()
                try:
                    run_case(case_seed, base)
                finally:
                    gc.enable()
            support.settle()
            return sys.getallocatedblocks() - before

        growing = []
        for case_seed in case_seeds:
            for base in (NATIVE_BASE, REFERENCE_BASE):
                blocks_over(case_seed, base, 2)
            grown = []
            for _ in range(support.BLOCK_ROUNDS):
                extra = (blocks_over(case_seed, NATIVE_BASE, BLOCK_RUNS)
                         - blocks_over(case_seed, REFERENCE_BASE, BLOCK_RUNS))
                if extra < BLOCK_RUNS // 2:
                    break
                grown.append(extra)
            else:
                growing.append('case seed %d: %s more blocks than the reference over %d runs'
                               % (case_seed, ', '.join(map(str, grown)), BLOCK_RUNS))
        self.assertEqual(growing, [])

    def test_native_methods_agree_with_reference(self):
        seed = _env_number('VELMORA_FUZZ_SEED', long_type)
        if seed is None:
            seed = random.SystemRandom().getrandbits(48)
        one_case = _env_number('VELMORA_FUZZ_CASE', long_type)
        seconds, count = _seconds_and_count()
        if one_case is not None:
            budget = 'case seed %d alone' % one_case
        else:
            budget = ', '.join(['%g seconds' % seconds if seconds else 'no time limit',
                                '%d cases' % count if count else 'no case limit'])
        sys.stderr.write('\ndifferential fuzz: VELMORA_FUZZ_SEED=%d (%s)\n' % (seed, budget))
        seeds = random.Random(seed)
        failures = []
        seen = set()
        replayed = []
        started = time.time()
        index = 0
        while True:
            if one_case is not None:
                if index:
                    break
                case_seed = one_case
            else:
                if count and index >= count:
                    break
                if seconds is not None and time.time() - started >= seconds:
                    break
                case_seed = seeds.getrandbits(64)
            self.check_case(index, case_seed, failures, seen)
            if index < REPLAYED_CASES:
                replayed.append(case_seed)
            index += 1
            if len(failures) >= 5:
                break
            if index % 200 == 0:
                gc.collect()
        elapsed = time.time() - started
        sys.stderr.write('differential fuzz: %d cases in %.1f s\n' % (index, elapsed))
        if failures:
            self.fail('seed %d: the native module and velmora.py disagree:\n%s'
                      % (seed, '\n'.join(failures)))
        self.assert_replay_leaves_no_objects(replayed)
        if support.blocks_counted():
            self.assert_cases_keep_blocks(replayed[:BLOCK_CASES])
        if one_case is None and index >= 3000:
            # Every kind of provider, sequence and label was drawn.
            kinds = set(PROVIDERS + SEQUENCES + CALM_LABELS + HOSTILE_LABELS)
            self.assertEqual(kinds - seen, set())

    def test_fixtures_repeat_themselves(self):
        # Both runs of a case must see the same input: building a case twice
        # over the same class gives the same outcome.
        seeds = random.Random(20240611)
        for index in range(300):
            case_seed = seeds.getrandbits(64)
            for base in (NATIVE_BASE, REFERENCE_BASE):
                gc.disable()
                try:
                    first = run_case(case_seed, base)
                    second = run_case(case_seed, base)
                finally:
                    gc.enable()
                self.assertEqual(first.key(), second.key(),
                                 'case seed %d over %s: %s' % (case_seed, base.__module__,
                                                               ' '.join(first.notes)))


class ListedDifferencesTest(unittest.TestCase):
    """Each difference that the comparison forgives is real: if one went away,
    its normalisation would hide a fault and should go too."""

    def outcomes(self, call):
        """(type, message, traceback entries below `call`) of call(base) for
        the native and the reference class; the entries as the host shows
        them, with base names for the files."""
        found = []
        for base in (NATIVE_BASE, REFERENCE_BASE):
            try:
                call(base)
            except Exception:
                error_type, value, tb = sys.exc_info()
                entries = support.traceback_entries(tb)[2:]
                found.append((error_type, str(value),
                              [(os.path.basename(f), line, name) for f, line, name in entries]))
                del tb
            else:
                found.append(None)
        return found

    def test_argument_count_message_and_entry(self):
        native, reference = self.outcomes(
            lambda base: base.__dict__['get_model_index'](1, 2))
        self.assertEqual(native, (TypeError, 'get_model_index() takes exactly 1 positional '
                                  'argument (2 given)', [FACTS.entry('get_model_index')]))
        error_type, message, entries = reference
        self.assertEqual((error_type, entries), (TypeError, []))
        match = re.match(BINDING_MESSAGE % re.escape(host_shown_name('get_model_index')),
                         message)
        self.assertTrue(match, message)
        self.assertEqual(match.group(2), '2')
        self.assertNotEqual(message, native[1])

    def test_keywords_without_self(self):
        native, reference = self.outcomes(
            lambda base: base.__dict__['get_model_color'](foo=1))
        self.assertEqual(native[1], 'get_model_color() takes exactly 1 positional argument '
                         '(0 given)')
        self.assertEqual(reference[1], "%s() got an unexpected keyword argument 'foo'"
                         % host_shown_name('get_model_color'))

    def test_keyword_messages_in_the_native_wording(self):
        # The native method words a keyword fault as 2.7 does and cuts the
        # name at 200 characters, on every version; the interpreter's own
        # wording and name vary with the version.
        long_name = 'k' * 250
        for keywords, native_text, host_text in (
                ({'foo': 1}, "got an unexpected keyword argument 'foo'",
                 "got an unexpected keyword argument 'foo'"),
                ({long_name: 1}, "got an unexpected keyword argument '%s'" % long_name[:200],
                 None),
                ({'self': 1}, "got multiple values for keyword argument 'self'", None)):
            native, reference = self.outcomes(
                lambda base: base.__dict__['get_model_color'](base(), **keywords))
            self.assertEqual(native[:2], (TypeError, 'get_model_color() ' + native_text))
            self.assertEqual(native[2], [FACTS.entry('get_model_color')])
            self.assertEqual(reference[0], TypeError)
            self.assertTrue(_binding_messages_agree(native[1], reference[1]),
                            (native[1], reference[1]))
            if host_text is not None:
                self.assertEqual(reference[1], '%s() %s'
                                 % (host_shown_name('get_model_color'), host_text))

    def test_traceback_names(self):
        native, reference = self.outcomes(lambda base: base().get_model_confidence())
        self.assertEqual(native[2], [('velmora.py', 36, 'velmora.velmora.get_model_confidence'),
                                     ('velmora.py', 7, 'velmora.velmora.get_train_classes')])
        self.assertEqual(reference[2], [('velmora.py', 36, 'get_model_confidence'),
                                        ('velmora.py', 7, 'get_train_classes')])

    def test_exception_class_fixed_at_import(self):
        saved = builtins.NotImplementedError
        builtins.NotImplementedError = ReplacementError
        try:
            native, reference = self.outcomes(lambda base: base().get_model_index())
        finally:
            builtins.NotImplementedError = saved
        self.assertIs(native[0], NotImplementedError)
        self.assertIs(reference[0], ReplacementError)

    @unittest.skipUnless(HOST.range_builds_list, 'range builds no list on Python 3')
    def test_range_list_of_a_huge_claimed_length(self):
        def call(base):
            sequence = NewSequence()
            # Above what the list allocator accepts: range fails at once.
            sequence.data, sequence.claimed, sequence.beyond = ['a', 'b'], sys.maxsize, 'index'
            sequence.fail_at = None
            cls = type(base)('Described', (base,), {'get_train_classes': _provider_method})
            instance = cls()
            instance._labels = sequence
            return instance.get_model_index()
        native, reference = self.outcomes(call)
        self.assertEqual(native[:2], (IndexError, 'no label at 2'))
        self.assertEqual(reference, (MemoryError, '', [('velmora.py', 18, 'get_model_index')]))

    @unittest.skipUnless(HOST.unbound_methods, 'Python 3 has no unbound methods')
    def test_unbound_method_message(self):
        native, reference = self.outcomes(lambda base: base.get_model_index(5))
        self.assertEqual(native[1], 'unbound method velmora_function object must be called '
                         'with velmora instance as first argument (got int instance instead)')
        self.assertEqual(reference[1], 'unbound method get_model_index() must be called '
                         'with velmora instance as first argument (got int instance instead)')


if __name__ == '__main__':
    unittest.main()
