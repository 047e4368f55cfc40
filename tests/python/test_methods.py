"""The class's four methods: the dictionaries built from a label sequence,
how the label provider is found and called, binding `self`, every failure
exit with its traceback entry, and reference neutrality of every path."""
import unittest

import support
from support import FACTS, class_function, host_failure
import velmora

MAPPING_METHODS = FACTS.mapping_methods
METHOD_NAMES = FACTS.methods
DEFINITION_LINE = FACTS.definition_line
# Statements of a mapping body.
OBTAIN, MEASURE, STORE = 'obtain', 'measure', 'store'
RAISE_LINE = FACTS.line(FACTS.PROVIDER, 'raise')

reference = support.load_reference()


def entry(method, line):
    return FACTS.entry(method, line)


def failure_of(call):
    """(exception, traceback entries from the first in velmora.py on) of
    call(), which must fail.  Entries outside velmora.py are given by their
    function name."""
    error, tb = support.raised_by(call)
    entries = support.traceback_entries(tb)
    files = [e[0] for e in entries]
    if FACTS.FILE_NAME in files:
        entries = entries[files.index(FACTS.FILE_NAME):]
    return error, [e if e[0] == FACTS.FILE_NAME else e[2] for e in entries]


def call_method(model, method):
    """model.method() for a model description, else the method's function
    from the class dictionary called with `model` as self."""
    if isinstance(model, velmora.velmora):
        return getattr(model, method)()
    return class_function(method)(model)


def model_for(method):
    """A model description on which `method` runs the class's own code."""
    return velmora.velmora() if method == 'get_train_classes' else LabelsXYZ()


def find_in_class(cls, name):
    """The object stored under `name` in cls or the first base that has it."""
    if name in cls.__dict__:
        return cls.__dict__[name]
    for base in cls.__bases__:
        found = find_in_class(base, name)
        if found is not None:
            return found
    return None


# --- Fixtures ---------------------------------------------------------------

ReturnsLabels = support.ReturnsLabels


class ReferenceReturnsLabels(reference.velmora):
    """The same provider on the pure-Python form of the class."""

    def __init__(self, labels):
        self.labels = labels

    def get_train_classes(self):
        return self.labels


class LabelsXYZ(velmora.velmora):
    def get_train_classes(self):
        return ['x', 'y', 'z']


class ListSubclass(list):
    pass


class TupleSubclass(tuple):
    pass


class ClassicSequence:
    """support.Sequence written as a classic class (on 2.7; on Python 3 every
    class is new-style)."""
    __init__ = vars(support.Sequence)['__init__']
    __len__ = vars(support.Sequence)['__len__']
    __getitem__ = vars(support.Sequence)['__getitem__']


# A sequence written in Python as a new-style class.
NewStyleSequence = support.Sequence


Unrelated = support.Unrelated


PROVIDER_ERROR = ValueError('provider failed')
LENGTH_ERROR = ArithmeticError('length failed')
ITEM_ERROR = LookupError('item failed')
HASH_ERROR = RuntimeError('hash failed')


def ProviderRaises():
    return support.ProviderRaises(PROVIDER_ERROR)


class ProviderNotCallable(velmora.velmora):
    get_train_classes = ['x', 'y']


class ProviderUnbound(velmora.velmora):
    """An unbound method stored on the instance as the provider."""

    class Other:
        def get_labels(self):
            return ['x', 'y']

    def __init__(self):
        self.get_train_classes = self.Other.get_labels


class ProviderYields(velmora.velmora):
    def get_train_classes(self):
        yield 'x'
        yield 'y'


class ProviderReturnsIterator(velmora.velmora):
    def get_train_classes(self):
        return iter(['x', 'y'])


class LengthRaises(object):
    def __len__(self):
        raise LENGTH_ERROR


class ItemRaisesAtTwo(object):
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 2:
            raise ITEM_ERROR
        return 'label %d' % i


class HashRaises(object):
    def __hash__(self):
        raise HASH_ERROR


class ShrinksLabelsOnHash(object):
    """A label whose hashing cuts the label list down to the labels before
    position 2 (once: it lets go of the list then)."""

    def __init__(self, labels):
        self.labels = labels

    def __hash__(self):
        labels, self.labels = self.labels, None
        if labels is not None:
            del labels[2:]
        return 1


class AppendsOnHash(object):
    """A label whose hashing appends a label to the label list (once)."""

    def __init__(self, labels):
        self.labels = labels

    def __hash__(self):
        labels, self.labels = self.labels, None
        if labels is not None:
            labels.append('appended')
        return 2


class ProviderShrinksList(velmora.velmora):
    """A fresh list at every call, with a label that shrinks it."""

    def get_train_classes(self):
        labels = ['background', 'a', 'b', 'c']
        labels[1] = ShrinksLabelsOnHash(labels)
        return labels


class ProviderGrowsList(velmora.velmora):
    """A fresh list at every call, with a label that appends to it."""

    def get_train_classes(self):
        labels = ['background', 'a', 'b']
        labels[2] = AppendsOnHash(labels)
        return labels


class FunctionOnInstance(velmora.velmora):
    """A function stored on the instance as the provider; records the
    arguments of its calls."""

    def __init__(self):
        self.calls = []
        self.get_train_classes = lambda *args: self.calls.append(args) or ['x', 'y']


class ClassMethodProvider(velmora.velmora):
    @classmethod
    def get_train_classes(cls):
        return ['x', cls]


class StaticMethodProvider(velmora.velmora):
    @staticmethod
    def get_train_classes(*args):
        return ['x', args]


class ProviderBoundToOther(velmora.velmora):
    """A method bound to another object stored on the instance."""

    class Other(object):
        def labels(self):
            return ['x', self]

    def __init__(self):
        self.other = self.Other()
        self.get_train_classes = self.other.labels


class CallableLabels:
    def __call__(self, *args):
        return ['x', args]


class CallableInClass(velmora.velmora):
    get_train_classes = CallableLabels()


class BuiltinMethodOnInstance(velmora.velmora):
    def __init__(self):
        self.get_train_classes = 'background cat dog'.split


class NewStyleModel(object):
    def get_train_classes(self):
        return ['x', type(self).__name__]


def colour_tuple():
    return LabelsXYZ().get_model_color()['y']


def confidence_value():
    return LabelsXYZ().get_model_confidence()['y']


# --- Tests --------------------------------------------------------------------

class LabelSequenceTest(unittest.TestCase):

    # description, label sequence, expected get_model_index()
    SEQUENCES = [
        ('list', ['x', 'y', 'z'], {'y': 1, 'z': 2}),
        ('tuple', ('x', 'y', 'z'), {'y': 1, 'z': 2}),
        ('string', 'xyz', {'y': 1, 'z': 2}),
        ('unicode string', u'xyz', {u'y': 1, u'z': 2}),
        ('empty list', [], {}),
        ('empty tuple', (), {}),
        ('empty string', '', {}),
        ('single label', ['x'], {}),
        ('repeated label keeps its last position', ['x', 'y', 'z', 'y'], {'y': 3, 'z': 2}),
        ('label of position 0 again', ['x', 'y', 'x'], {'y': 1, 'x': 2}),
        ('unhashable label at position 0', [['x'], 'y'], {'y': 1}),
        ('unhashable label at position 0 of a tuple', ({}, 'y'), {'y': 1}),
        ('dictionary read by integer keys', {2: 'z', 1: 'y', 'w': 'never read'},
         {'y': 1, 'z': 2}),
        ('list subclass', ListSubclass(['x', 'y', 'z']), {'y': 1, 'z': 2}),
        ('tuple subclass', TupleSubclass(('x', 'y', 'z')), {'y': 1, 'z': 2}),
        ('classic sequence', ClassicSequence(['x', 'y', 'z']), {'y': 1, 'z': 2}),
        ('new-style sequence', NewStyleSequence(['x', 'y', 'z']), {'y': 1, 'z': 2}),
        ('xrange', support.xrange(4), {1: 1, 2: 2, 3: 3}),
        ('equal labels of different types', ['x', 1, 'z', 1.0], {1: 3, 'z': 2}),
    ]

    def test_dictionaries_from_label_sequences(self):
        for description, labels, expected_index in self.SEQUENCES:
            model = ReturnsLabels(labels)
            self.assertEqual(model.get_model_index(), expected_index, description)
            self.assertEqual(model.get_model_color(),
                             dict.fromkeys(expected_index, (0, 0, 255)), description)
            self.assertEqual(model.get_model_confidence(),
                             dict.fromkeys(expected_index, 0.7), description)

    def test_dictionaries_agree_with_the_python_form(self):
        for description, labels, _ in self.SEQUENCES:
            native = ReturnsLabels(labels)
            python = ReferenceReturnsLabels(labels)
            for method in MAPPING_METHODS:
                got = getattr(native, method)()
                wanted = getattr(python, method)()
                self.assertEqual(got, wanted, (description, method))
                # The same insertions in the same order: the same key order.
                self.assertEqual(list(got), list(wanted), (description, method))

    def test_key_order_follows_insertion_order_of_colliding_labels(self):
        # Small integers that share a slot in a small dictionary: the key
        # order shows the order of the stores.
        for labels in ([None, 8, 16, 0, 24], [None, 24, 0, 16, 8], ('', 32, 64, 96)):
            for method in MAPPING_METHODS:
                got = getattr(ReturnsLabels(labels), method)()
                wanted = getattr(ReferenceReturnsLabels(labels), method)()
                self.assertEqual(list(got), list(wanted), (labels, method))

    def test_first_stored_key_object_is_kept(self):
        first, later = 1, 1.0
        for method in MAPPING_METHODS:
            result = getattr(ReturnsLabels(['x', first, 'z', later]), method)()
            (key,) = [k for k in result if k == 1]
            self.assertIs(type(key), int, method)
        self.assertEqual(ReturnsLabels(['x', first, 'z', later]).get_model_index()[1], 3)

    def test_provider_called_once_per_call(self):
        for labels in ([], ['x'], ['x', 'y', 'z']):
            for method in MAPPING_METHODS:
                model = ReturnsLabels(labels)
                getattr(model, method)()
                self.assertEqual(model.calls, 1, (labels, method))

    def test_label_sequence_is_left_unchanged(self):
        labels = ['x', 'y', 'z']
        model = ReturnsLabels(labels)
        for method in MAPPING_METHODS:
            getattr(model, method)()
        self.assertEqual(labels, ['x', 'y', 'z'])

    def test_every_call_returns_a_new_dictionary(self):
        model = LabelsXYZ()
        for method in MAPPING_METHODS:
            first = getattr(model, method)()
            second = getattr(model, method)()
            self.assertIsNot(first, second, method)
            first.clear()
            self.assertEqual(len(getattr(model, method)()), 2, method)

    def test_colour_and_confidence_values_are_shared_objects(self):
        colour = colour_tuple()
        confidence = confidence_value()
        labels = ['x'] + ['label %d' % i for i in range(50)]
        for _ in range(3):
            colours = ReturnsLabels(labels).get_model_color()
            confidences = ReturnsLabels(labels).get_model_confidence()
            self.assertEqual(set(map(id, colours.values())), set([id(colour)]))
            self.assertEqual(set(map(id, confidences.values())), set([id(confidence)]))
        self.assertEqual(colour, (0, 0, 255))
        self.assertIs(type(confidence), float)
        self.assertEqual(confidence, 0.7)

    def test_index_values_are_positions(self):
        labels = ['label %d' % i for i in range(300)]
        index = ReturnsLabels(labels).get_model_index()
        self.assertEqual(sorted(index.values()), list(range(1, 300)))
        self.assertTrue(all(index[labels[i]] == i for i in range(1, 300)))
        self.assertTrue(all(type(value) is int for value in index.values()))

    def test_label_that_shrinks_the_list_fails_at_the_first_position_beyond_its_end(self):
        for method in MAPPING_METHODS:
            error, entries = failure_of(getattr(ProviderShrinksList(), method))
            self.assertIs(type(error), IndexError, method)
            self.assertEqual(str(error), 'list index out of range', method)
            self.assertEqual(entries, [entry(method, STORE)], method)

    def test_labels_appended_during_the_loop_are_not_visited(self):
        for method in MAPPING_METHODS:
            result = getattr(ProviderGrowsList(), method)()
            self.assertEqual(len(result), 2, method)
            self.assertIn('a', result, method)
            self.assertNotIn('appended', result, method)
        index = ProviderGrowsList().get_model_index()
        self.assertEqual(sorted(index.values()), [1, 2])


class ProviderKindTest(unittest.TestCase):
    """How the label provider is found on `self` and called."""

    def test_function_stored_on_the_instance_is_called_without_arguments(self):
        model = FunctionOnInstance()
        for method in MAPPING_METHODS:
            self.assertEqual(list(getattr(model, method)()), ['y'], method)
        self.assertEqual(model.calls, [()] * 3)

    def test_class_method_is_called_with_the_class(self):
        self.assertEqual(ClassMethodProvider().get_model_index(), {ClassMethodProvider: 1})

    def test_static_method_is_called_without_arguments(self):
        self.assertEqual(StaticMethodProvider().get_model_index(), {(): 1})

    def test_method_bound_to_another_object_is_called_with_that_object(self):
        model = ProviderBoundToOther()
        self.assertEqual(model.get_model_index(), {model.other: 1})

    def test_callable_instance_in_the_class_is_called_without_arguments(self):
        self.assertEqual(CallableInClass().get_model_color(), {(): (0, 0, 255)})

    def test_builtin_method_as_provider(self):
        self.assertEqual(BuiltinMethodOnInstance().get_model_index(), {'cat': 1, 'dog': 2})

    def test_self_of_any_class_is_accepted(self):
        for method in MAPPING_METHODS:
            result = class_function(method)(NewStyleModel())
            self.assertEqual(list(result), ['NewStyleModel'], method)


# Models whose providers are not plain overriding methods.
PROVIDER_KINDS = [FunctionOnInstance, ClassMethodProvider, StaticMethodProvider,
                  ProviderBoundToOther, CallableInClass, BuiltinMethodOnInstance]


class FailureExitTest(unittest.TestCase):

    # description, self, expected exception (the very object, or (type,
    # message)), statement offset of the failing exit, entries below the
    # method's own (velmora.py entries in full, others by function name)
    FAILURES = [
        ('self without a provider', Unrelated(),
         host_failure(lambda: Unrelated().get_train_classes), OBTAIN, []),
        ('new-style self without a provider', object(),
         (AttributeError, "'object' object has no attribute 'get_train_classes'"), OBTAIN, []),
        ('provider not callable', ProviderNotCallable(),
         (TypeError, "'list' object is not callable"), OBTAIN, []),
        ('provider an unbound method (a plain function on Python 3)', ProviderUnbound(),
         host_failure(ProviderUnbound().get_train_classes), OBTAIN, []),
        ('provider raises', ProviderRaises(), PROVIDER_ERROR, OBTAIN, ['get_train_classes']),
        ('base-class instance', velmora.velmora(), (NotImplementedError, ''), OBTAIN,
         [entry('get_train_classes', RAISE_LINE)]),
        ('labels None', ReturnsLabels(None),
         (TypeError, "object of type 'NoneType' has no len()"), MEASURE, []),
        ('labels an integer', ReturnsLabels(3),
         (TypeError, "object of type 'int' has no len()"), MEASURE, []),
        ('labels an iterator', ProviderReturnsIterator(),
         host_failure(lambda: len(iter([]))), MEASURE, []),
        ('provider written with yield', ProviderYields(),
         (TypeError, "object of type 'generator' has no len()"), MEASURE, []),
        ('length raises', ReturnsLabels(LengthRaises()), LENGTH_ERROR, MEASURE, ['__len__']),
        ('unhashable label at position 1', ReturnsLabels(['x', ['y']]),
         support.key_refused(['y']), STORE, []),
        ('unhashable label at position 2 of a tuple', ReturnsLabels(('x', 'y', {})),
         support.key_refused({}), STORE, []),
        ('label whose hash raises', ReturnsLabels(['x', HashRaises()]), HASH_ERROR, STORE,
         ['__hash__']),
        ('dictionary without key 1', ReturnsLabels({0: 'x', 2: 'z'}), (KeyError, '1'), STORE, []),
        ('item hook raises', ReturnsLabels(ItemRaisesAtTwo()), ITEM_ERROR, STORE,
         ['__getitem__']),
    ]

    def test_failure_exits_with_their_traceback_entries(self):
        for description, model, expected, offset, below in self.FAILURES:
            for method in MAPPING_METHODS:
                case = (description, method)
                if isinstance(expected, BaseException):
                    support.forget_traceback(expected)
                error, entries = failure_of(lambda: call_method(model, method))
                if isinstance(expected, BaseException):
                    self.assertIs(error, expected, case)
                else:
                    self.assertIs(type(error), expected[0], case)
                    self.assertEqual(str(error), expected[1], case)
                self.assertEqual(entries, [entry(method, offset)] + below, case)

    def test_base_class_get_train_classes_raises_not_implemented_error(self):
        error, entries = failure_of(velmora.velmora().get_train_classes)
        self.assertIs(type(error), NotImplementedError)
        self.assertEqual(error.args, ())
        self.assertEqual(entries, [entry('get_train_classes', RAISE_LINE)])


class BindingSelfTest(unittest.TestCase):

    @staticmethod
    def count_message(method, given):
        return '%s() takes exactly 1 positional argument (%d given)' % (method, given)

    # description, call(function, bound method, model), positional count given
    COUNT_ERRORS = [
        ('bound method with one argument', lambda f, b, m: b(1), 2),
        ('bound method with two arguments', lambda f, b, m: b(1, 2), 3),
        ('function without arguments', lambda f, b, m: f(), 0),
        ('function with two arguments', lambda f, b, m: f(m, m), 2),
        ('function with two arguments and self by keyword', lambda f, b, m: f(m, m, self=m), 2),
        ('keywords only, none of them self', lambda f, b, m: f(other=m), 0),
        ('several keywords, none of them self', lambda f, b, m: f(selfish=m, x=1), 0),
    ]

    def test_positional_count_errors(self):
        for method in METHOD_NAMES:
            model = model_for(method)
            function, bound = class_function(method), getattr(model, method)
            for description, call, given in self.COUNT_ERRORS:
                case = (description, method)
                error, entries = failure_of(lambda: call(function, bound, model))
                self.assertIs(type(error), TypeError, case)
                self.assertEqual(str(error), self.count_message(method, given), case)
                self.assertEqual(entries, [entry(method, DEFINITION_LINE[method])], case)

    def test_get_train_classes_with_two_arguments_fails_before_raising(self):
        error, entries = failure_of(lambda: velmora.velmora().get_train_classes(1))
        self.assertIs(type(error), TypeError)
        self.assertEqual(str(error), self.count_message('get_train_classes', 2))
        self.assertEqual(entries, [entry('get_train_classes', 6)])

    # description, call(function, model)
    BINDINGS = [
        ('positional', lambda f, m: f(m)),
        ('keyword alone', lambda f, m: f(self=m)),
        ('positional with an empty keyword dictionary', lambda f, m: f(m, **{})),
        ('keyword alone from a dictionary', lambda f, m: f(**{'self': m})),
    ]

    def test_self_supplied_once_binds(self):
        model = LabelsXYZ()
        for description, call in self.BINDINGS:
            for method in MAPPING_METHODS:
                self.assertEqual(call(class_function(method), model),
                                 getattr(model, method)(), (description, method))
            # get_train_classes binds and runs its body, which raises.
            error, entries = failure_of(
                lambda: call(class_function('get_train_classes'), velmora.velmora()))
            self.assertIs(type(error), NotImplementedError, description)
            self.assertEqual(entries, [entry('get_train_classes', RAISE_LINE)], description)

    # description, call(function, model), message with %s for the method
    KEYWORD_ERRORS = [
        ('self by position and by keyword', lambda f, m: f(m, self=m),
         "%s() got multiple values for keyword argument 'self'"),
        ('self by keyword and another keyword', lambda f, m: f(self=m, other=1),
         "%s() got an unexpected keyword argument 'other'"),
        ('self by position and another keyword', lambda f, m: f(m, other=1),
         "%s() got an unexpected keyword argument 'other'"),
    ]

    def test_keywords_beyond_self_fail_at_the_definition_line(self):
        for description, call, message in self.KEYWORD_ERRORS:
            for method in METHOD_NAMES:
                case = (description, method)
                model = model_for(method)
                error, entries = failure_of(lambda: call(class_function(method), model))
                self.assertIs(type(error), TypeError, case)
                self.assertEqual(str(error), message % method, case)
                self.assertEqual(entries, [entry(method, DEFINITION_LINE[method])], case)


class MethodCallFormTest(unittest.TestCase):
    """`model.method(...)` written out: on Python 3 the interpreter calls the
    method with the model first and makes no bound method."""

    # description, call(model), expected (result, or (type, message)), line
    CALLS = [
        ('index', lambda m: m.get_model_index(), {'y': 1, 'z': 2}, None),
        ('colour', lambda m: m.get_model_color(), dict.fromkeys('yz', FACTS.colour), None),
        ('confidence', lambda m: m.get_model_confidence(),
         dict.fromkeys('yz', FACTS.confidence), None),
        ('one argument', lambda m: m.get_model_index(1),
         (TypeError, 'get_model_index() takes exactly 1 positional argument (2 given)'),
         DEFINITION_LINE['get_model_index']),
        ('two arguments', lambda m: m.get_model_color(1, 2),
         (TypeError, 'get_model_color() takes exactly 1 positional argument (3 given)'),
         DEFINITION_LINE['get_model_color']),
        ('self by keyword as well', lambda m: m.get_model_confidence(self=m),
         (TypeError, "get_model_confidence() got multiple values for keyword argument 'self'"),
         DEFINITION_LINE['get_model_confidence']),
        ('another keyword', lambda m: m.get_model_index(other=1),
         (TypeError, "get_model_index() got an unexpected keyword argument 'other'"),
         DEFINITION_LINE['get_model_index']),
    ]

    def test_method_call_form(self):
        model = LabelsXYZ()
        for description, call, expected, line in self.CALLS:
            if line is None:
                self.assertEqual(call(model), expected, description)
                continue
            error, entries = failure_of(lambda: call(model))
            self.assertEqual((type(error), str(error)), expected, description)
            method = expected[1].split('(')[0]
            self.assertEqual(entries, [entry(method, line)], description)

    def test_method_call_form_of_the_base_provider(self):
        error, entries = failure_of(lambda: velmora.velmora().get_train_classes())
        self.assertIs(type(error), NotImplementedError)
        self.assertEqual(entries, [entry('get_train_classes', RAISE_LINE)])

    def test_method_call_form_is_reference_neutral(self):
        model = LabelsXYZ()
        for description, call, expected, line in self.CALLS:
            support.assert_refcount_neutral(
                self, lambda: call(model),
                [model, LabelsXYZ, colour_tuple(), confidence_value()]
                + [class_function(m) for m in METHOD_NAMES])


class ReferenceNeutralityTest(unittest.TestCase):

    def shared_objects(self):
        return [colour_tuple(), confidence_value(), velmora.velmora,
                class_function('get_train_classes')] + [class_function(m) for m in MAPPING_METHODS]

    def touched_by(self, model):
        """The model, its provider, its label sequence and that sequence's
        labels, as far as they are fixed objects."""
        objects = [model]
        cls = getattr(model, '__class__', type(model))
        provider = find_in_class(cls, 'get_train_classes')
        if provider is not None:
            objects.append(provider)
        # Its attributes (the label sequence among them) but counters, which
        # change at every call.
        attributes = list(vars(model).values()) if hasattr(model, '__dict__') else []
        objects.extend(value for value in attributes if type(value) is not int)
        labels = getattr(model, 'labels', None)
        if isinstance(labels, (list, tuple, dict)):
            objects.extend(list(labels.values()) if isinstance(labels, dict) else labels)
        return objects

    def assert_neutral(self, model, call, extra=()):
        objects = self.shared_objects() + self.touched_by(model) + list(extra)
        support.assert_refcount_neutral(self, call, objects)

    def test_successful_calls_are_reference_neutral(self):
        for description, labels, _ in LabelSequenceTest.SEQUENCES:
            model = ReturnsLabels(labels)
            for method in MAPPING_METHODS:
                self.assert_neutral(model, getattr(model, method), [labels])
        for model in [ProviderGrowsList()] + [kind() for kind in PROVIDER_KINDS]:
            for method in MAPPING_METHODS:
                self.assert_neutral(model, getattr(model, method))
        model = NewStyleModel()
        for method in MAPPING_METHODS:
            self.assert_neutral(model, lambda: class_function(method)(model))

    def test_failure_exits_are_reference_neutral(self):
        for description, model, expected, _, _ in FailureExitTest.FAILURES:
            extra = [expected] if isinstance(expected, BaseException) else []
            for method in MAPPING_METHODS:
                call = lambda: call_method(model, method)
                if extra:
                    call = support.forgetting(call, expected)
                self.assert_neutral(model, call, extra)
        model = ProviderShrinksList()
        for method in MAPPING_METHODS:
            self.assert_neutral(model, getattr(model, method))
        model = velmora.velmora()
        self.assert_neutral(model, model.get_train_classes, [NotImplementedError])

    def test_binding_errors_and_keyword_binding_are_reference_neutral(self):
        for method in METHOD_NAMES:
            model = model_for(method)
            function, bound = class_function(method), getattr(model, method)
            for _, call, _ in BindingSelfTest.COUNT_ERRORS:
                self.assert_neutral(model, lambda: call(function, bound, model))
            for _, call, _ in BindingSelfTest.KEYWORD_ERRORS:
                self.assert_neutral(model, lambda: call(function, model))
            for _, call in BindingSelfTest.BINDINGS:
                self.assert_neutral(model, lambda: call(function, model))


if __name__ == '__main__':
    unittest.main()
