"""Attributes, representation and reduction of the methods' function objects.

Writes go to the class's own functions, which live as long as this process:
every test that writes restores what it changed (AttributeFixture)."""
import gc
import inspect
import pickle
import pydoc
import re
import types
import unittest

import support
from support import FACTS, HOST, names_of


def dict_value_message(value):
    """What setting a function's __dict__ to `value` (no dictionary) raises."""
    message = HOST.dict_value_message
    return message % type(value).__name__ if '%s' in message else message
import velmora

METHOD_NAMES = FACTS.methods
NOT_WRITABLE = "attribute '%s' of '" + FACTS.TYPE_NAME + "' objects is not writable"
reference = support.load_reference()


def class_function(name='get_model_index'):
    return support.class_function(name)


def Labelled():
    return support.ReturnsLabels(['background', 'cat'])


def other_string(text):
    """`text` as the kind of string the name setters refuse."""
    kind = HOST.refused_string_type
    return kind(text.encode('ascii')) if kind is bytes else kind(text)


def python_function(name='get_model_index'):
    """The method's Python form, from velmora.py under this interpreter."""
    return reference.velmora.__dict__[name]


def outcome(change):
    """What change() gives: None, or (exception type, message)."""
    try:
        change()
    except Exception as error:
        return type(error), str(error)
    return None


def read_only_on_python_functions(name):
    """Whether a Python function refuses to have attribute `name` written."""
    function = python_function()
    return outcome(lambda: setattr(function, name, getattr(function, name))) is not None


def no_keywords_message(owner, method):
    """The host's message for a native method of type `owner` that takes
    positional arguments alone, given keywords (3.11 and later name the
    owner too): as for set.union."""
    template = support.host_failure(lambda: set().union(x=1))[1]
    return template.replace('set.', owner.__name__ + '.').replace('union', method)


def expected_reduce(function, name='get_model_index'):
    """What __reduce__ gives: the definition name, or the current qualified
    name (as pickle uses for a Python function)."""
    return function.__qualname__ if HOST.reduce_gives_qualname else name


class Text(str):
    """A str subclass: accepted wherever a string is required."""


class Mapping(dict):
    """A dict subclass: accepted wherever a dictionary is required."""


class Pair(tuple):
    """A tuple subclass: accepted as defaults."""


class NotADict(object):
    """What an __annotate__ may wrongly return."""


class Maker(object):
    """An __annotate__: records the formats it is asked for, and returns what
    result(format) gives."""

    def __init__(self, result):
        self.result = result
        self.formats = []

    def __call__(self, format):
        self.formats.append(format)
        return self.result(format)


def refuse_format(format):
    raise LookupError('no annotations in format %d' % format)


# name -> a new maker of that kind
MAKERS = {
    'dict': lambda: Maker(lambda format: {'format': format}),
    'dict subclass': lambda: Maker(lambda format: Mapping(format=format)),
    'int': lambda: Maker(lambda format: 5),
    'raising': lambda: Maker(refuse_format),
}


def fresh_python_function():
    """A new Python function of the method's code: one whose attributes no
    other test has written."""
    python = python_function()
    return types.FunctionType(python.__code__, python.__globals__, python.__name__)


def run_annotate_steps(function, steps):
    """The outcome of each step on `function` (see AnnotateTest.CASES)."""
    makers, outcomes, last = {}, [], []

    def read_annotations():
        last.append(function.__annotations__)
        return dict(last[-1])

    def set_maker(name):
        makers[name] = MAKERS[name]()
        function.__annotate__ = makers[name]

    def annotate_name():
        found = [name for name, maker in makers.items() if maker is function.__annotate__]
        return found[0] if found else function.__annotate__

    actions = {
        'annotate=maker': set_maker,
        'annotate=': lambda value: setattr(function, '__annotate__', value),
        'del annotate': lambda: delattr(function, '__annotate__'),
        'annotate': annotate_name,
        'annotations=': lambda value: setattr(function, '__annotations__', value),
        'del annotations': lambda: delattr(function, '__annotations__'),
        'annotations': read_annotations,
        'kept': lambda: function.__annotations__ is last[-1],
        'type': lambda: type(function.__annotations__).__name__,
        'asked': lambda name: makers[name].formats,
    }
    for step in steps:
        result = outcome(lambda: outcomes.append(actions[step[0]](*step[1:])))
        if result is not None:
            outcomes.append(result)
    return outcomes


class AttributeFixture(unittest.TestCase):
    """Saves the writable attributes of the function under test and puts
    them back afterwards; the test gets an attribute dictionary of its own."""

    SAVED = ('__name__', '__qualname__', '__doc__', '__dict__', '__defaults__',
             '__kwdefaults__', '__module__')

    def setUp(self):
        self.function = class_function()
        self.saved = [(name, getattr(self.function, name)) for name in self.SAVED]
        self.function.__dict__ = {}

    def tearDown(self):
        for name, value in self.saved:
            setattr(self.function, name, value)
        if hasattr(self.function, '__annotate__'):
            self.function.__annotate__ = None
        self.function.__annotations__ = None


class InitialValuesTest(unittest.TestCase):

    def test_initial_values(self):
        function = class_function()
        # attribute -> value read from a fresh class function
        cases = [
            ('__name__', 'get_model_index'),
            ('__qualname__', 'velmora.get_model_index'),
            ('__module__', 'velmora'),
            ('__doc__', None),
            ('__closure__', None),
            ('__self__', None),
            ('__defaults__', None),
            ('__kwdefaults__', None),
            ('__dict__', {}),
            ('__annotations__', {}),
        ] + sorted(HOST.added_function_attributes.items())
        for attribute, expected in cases:
            for name in names_of(attribute):
                self.assertEqual(getattr(function, name), expected, name)
                self.assertIs(type(getattr(function, name)), type(expected), name)
        for name, expected in HOST.added_function_attributes.items():
            if isinstance(expected, dict):
                self.assertIs(getattr(function, name), expected, name)

    def test_attribute_names_are_those_of_python_functions(self):
        # Every name a Python function of this version has (3.14's
        # __annotate__ too), and the few the type adds.
        for name in METHOD_NAMES:
            names, python = set(dir(class_function(name))), set(dir(python_function(name)))
            self.assertEqual(python - names, set(), name)
            self.assertEqual(names - python, HOST.function_extra_attributes, name)

    def test_names_and_qualified_names_of_every_method(self):
        for name in METHOD_NAMES:
            function = class_function(name)
            self.assertEqual(function.__name__, name)
            self.assertEqual(function.__qualname__, 'velmora.' + name)
            self.assertEqual(function.__reduce__(), expected_reduce(function, name))

    def test_older_names_exist_as_on_python_functions(self):
        # 2.7's func_* names are there on 2.7 alone, as for a Python
        # function of the running version.
        older = sorted(dict(support.VERSION_TABLE['function_aliases'])[(2, 7)].values())
        function, python = class_function(), python_function()
        for name in older:
            self.assertEqual(hasattr(function, name), hasattr(python, name), name)
        self.assertEqual(any(hasattr(function, name) for name in older), not support.PY3)

    def test_lazily_made_objects_are_kept(self):
        function = class_function('get_model_color')
        # every read of these names gives one object
        for names in [names_of('__name__'), names_of('__dict__'),
                      ('__annotations__',), ('__qualname__',)]:
            first = getattr(function, names[0])
            for name in names * 2:
                self.assertIs(getattr(function, name), first, name)
        self.assertIs(function.__name__, support.intern('get_model_color'))

    def test_globals_and_code(self):
        function = class_function()
        for name in names_of('__globals__'):
            self.assertIs(getattr(function, name), vars(velmora), name)
        code = function.__code__
        self.assertIsInstance(code, types.CodeType)
        for name in names_of('__code__'):
            self.assertIs(getattr(function, name), code, name)
        self.assertEqual((code.co_name, code.co_filename, code.co_argcount, code.co_varnames[0]),
                         ('get_model_index', 'velmora.py', 1, 'self'))
        self.assertEqual(inspect.getargs(code), (['self'], None, None))

    @unittest.skipUnless('__builtins__' in HOST.added_function_attributes,
                         'functions have no __builtins__ before 3.10')
    def test_builtins_kept_from_the_making(self):
        # A Python function keeps the builtins its globals named when it was
        # made: replacing the globals' entry later changes nothing.  In a
        # fresh interpreter, which may change the module's dictionary.
        result = support.run_fresh_report(self, '''
            import velmora
            namespace = {}
            exec("def python_form(self): pass", namespace)
            kept = []
            for function, globals in [(velmora.velmora.__dict__["get_model_index"], vars(velmora)),
                                      (namespace["python_form"], namespace)]:
                made_with = function.__builtins__
                globals["__builtins__"] = {"replaced": True}
                kept.append(function.__builtins__ is made_with)
            report(kept)
            ''')
        self.assertEqual(result, [True, True])

    def test_bound_method_forwards_reads(self):
        bound = Labelled().get_model_index
        function = class_function()
        for name in ('__name__', '__qualname__', '__module__', '__doc__', '__code__',
                     '__globals__', '__defaults__', '__dict__'):
            self.assertIs(getattr(bound, name), getattr(function, name), name)

    def test_reads_are_reference_neutral(self):
        function = class_function()
        names = (names_of('__name__') + ('__qualname__', '__module__', '__doc__',
                 '__closure__', '__self__', '__defaults__', '__kwdefaults__', '__dict__',
                 '__annotations__', '__globals__', '__code__')
                 + tuple(HOST.added_function_attributes))
        watched = [function, function.__dict__, function.__annotations__, function.__name__,
                   function.__qualname__, function.__code__, function.__globals__, None]

        def read_all():
            for name in names:
                getattr(function, name)
            repr(function)
            function.__reduce__()
        support.assert_refcount_neutral(self, read_all, watched)


class AssignmentTest(AttributeFixture):

    def test_accepted_values_are_read_back(self):
        text, mapping, pair = Text('renamed'), Mapping(a=1), Pair((1, 2))
        payload = object()
        # (attribute assigned, value, attribute read) -> the very value; on
        # 2.7 through every alias of each as well
        cases = [
            ('__doc__', 'documented', '__doc__'),
            ('__doc__', payload, '__doc__'),
            ('__name__', 'renamed', '__name__'),
            ('__name__', text, '__name__'),
            ('__qualname__', 'velmora.renamed', '__qualname__'),
            ('__qualname__', text, '__qualname__'),
            ('__defaults__', (1,), '__defaults__'),
            ('__defaults__', pair, '__defaults__'),
            ('__defaults__', None, '__defaults__'),
            ('__kwdefaults__', {'a': 1}, '__kwdefaults__'),
            ('__kwdefaults__', mapping, '__kwdefaults__'),
            ('__kwdefaults__', None, '__kwdefaults__'),
            ('__annotations__', {'return': int}, '__annotations__'),
            ('__annotations__', mapping, '__annotations__'),
            ('__module__', payload, '__module__'),
        ]
        for attribute, value, read_attribute in cases:
            for assigned in names_of(attribute):
                for read in names_of(read_attribute):
                    setattr(self.function, assigned, value)
                    self.assertIs(getattr(self.function, read), value, (assigned, value))

    def test_refused_values_leave_field_unchanged(self):
        name_error = '__name__ must be set to a string object'
        qualname_error = '__qualname__ must be set to a string object'
        # (attribute, value) -> TypeError message
        cases = [
            ('__name__', other_string('get_model_index'), name_error),
            ('__name__', 1, name_error),
            ('__name__', None, name_error),
            ('__qualname__', other_string('velmora.get_model_index'), qualname_error),
            ('__qualname__', 1, qualname_error),
            ('__dict__', [], dict_value_message([])),
            ('__dict__', None, dict_value_message(None)),
            ('__dict__', 1, dict_value_message(1)),
            ('__defaults__', [1], '__defaults__ must be set to a tuple object'),
            ('__defaults__', {}, '__defaults__ must be set to a tuple object'),
            ('__kwdefaults__', [], '__kwdefaults__ must be set to a dict object'),
            ('__kwdefaults__', (), '__kwdefaults__ must be set to a dict object'),
            ('__annotations__', [], '__annotations__ must be set to a dict object'),
        ]
        for attribute, value, message in cases:
            for name in names_of(attribute):
                before = getattr(self.function, name)
                with self.assertRaises(TypeError) as caught:
                    setattr(self.function, name, value)
                self.assertEqual(str(caught.exception), message, (name, value))
                self.assertIs(getattr(self.function, name), before, (name, value))

    def test_deletions(self):
        # attribute -> TypeError message of its deletion, or None when the
        # deletion succeeds and the attribute then reads None
        cases = [
            ('__name__', '__name__ must be set to a string object'),
            ('__qualname__', '__qualname__ must be set to a string object'),
            ('__dict__', HOST.dict_deletion_message),
            ('__doc__', None),
            ('__defaults__', None),
            ('__kwdefaults__', None),
            ('__module__', None),
        ]
        cases = [(name, message) for attribute, message in cases
                 for name in names_of(attribute)]
        for name, message in cases:
            setattr(self.function, '__defaults__', (1,))
            setattr(self.function, '__kwdefaults__', {'a': 1})
            setattr(self.function, '__doc__', 'documented')
            before = getattr(self.function, name)
            if message is None:
                delattr(self.function, name)
                self.assertIsNone(getattr(self.function, name), name)
                continue
            with self.assertRaises(TypeError) as caught:
                delattr(self.function, name)
            self.assertEqual(str(caught.exception), message, name)
            self.assertIs(getattr(self.function, name), before, name)

    def test_dict_refusals_read_as_a_python_function_of_the_version(self):
        def python_function():
            pass
        refusals = [
            ('delete', lambda f: delattr(f, '__dict__')),
            ('set a list', lambda f: setattr(f, '__dict__', [])),
            ('set None', lambda f: setattr(f, '__dict__', None)),
            ('set an int', lambda f: setattr(f, '__dict__', 1)),
        ]
        for label, refuse in refusals:
            messages = []
            for function in (self.function, python_function):
                with self.assertRaises(TypeError) as caught:
                    refuse(function)
                messages.append(str(caught.exception))
            self.assertEqual(messages[0], messages[1], label)

    def test_deleted_doc_stays_none(self):
        self.function.__doc__ = 'documented'
        del self.function.__doc__
        for _ in range(2):
            for name in names_of('__doc__'):
                self.assertIsNone(getattr(self.function, name), name)

    def test_renaming_leaves_qualified_name_repr_and_reduce(self):
        self.function.__name__ = 'renamed'
        self.assertEqual(self.function.__qualname__, 'velmora.get_model_index')
        self.assertEqual(self.function.__reduce__(), expected_reduce(self.function))
        self.assertIn('<function velmora.get_model_index at ', repr(self.function))

    def test_read_only_attributes(self):
        added = tuple(name for name in sorted(HOST.added_function_attributes)
                      if read_only_on_python_functions(name))
        for name in (names_of('__globals__') + names_of('__code__') + names_of('__closure__')
                     + ('__self__',) + added):
            before = getattr(self.function, name)
            for change in (lambda: setattr(self.function, name, None),
                           lambda: delattr(self.function, name)):
                with self.assertRaises(AttributeError) as caught:
                    change()
                self.assertEqual(str(caught.exception), NOT_WRITABLE % name)
            self.assertIs(getattr(self.function, name), before, name)

    def test_added_writable_attributes_are_written_as_on_python_functions(self):
        # What a Python function of this version lets be written of the
        # attributes the version added (3.12's __type_params__: any tuple),
        # the class's functions let be written, with the same refusals.
        names = [name for name in sorted(HOST.added_function_attributes)
                 if not read_only_on_python_functions(name)]
        values = [(), (int,), Pair((str,)), None, [], 'T', len]
        for name in names:
            functions = (self.function, python_function())
            saved = [getattr(function, name) for function in functions]
            try:
                for value in values:
                    seen = [(outcome(lambda: setattr(function, name, value)),
                             getattr(function, name)) for function in functions]
                    self.assertEqual(seen[0], seen[1], (name, value))
                    if seen[0][0] is None:
                        self.assertIs(getattr(self.function, name), value, (name, value))
                seen = [(outcome(lambda: delattr(function, name)), getattr(function, name))
                        for function in functions]
                self.assertEqual(seen[0], seen[1], name)
            finally:
                for function, value in zip(functions, saved):
                    setattr(function, name, value)

    @unittest.skipUnless(HOST.restricted_execution, 'Python 3 has no restricted execution')
    def test_module_is_write_restricted(self):
        # A frame whose builtins are not the interpreter's runs restricted.
        with self.assertRaises(RuntimeError) as caught:
            exec('function.__module__ = "elsewhere"', {'__builtins__': {},
                                                       'function': self.function})
        self.assertEqual(str(caught.exception), 'restricted attribute')
        self.assertEqual(self.function.__module__, 'velmora')

    def test_annotations_emptied_by_none_and_deletion(self):
        for empty in (lambda: setattr(self.function, '__annotations__', None),
                      lambda: delattr(self.function, '__annotations__')):
            earlier = self.function.__annotations__
            earlier['x'] = 1
            empty()
            fresh = self.function.__annotations__
            self.assertEqual(fresh, {})
            self.assertIsNot(fresh, earlier)
            self.assertIs(self.function.__annotations__, fresh)

    def test_dict_replaced_wholesale(self):
        self.function.before = 1
        replacement = {'after': 2, '__name__': 'shadow'}
        self.function.__dict__ = replacement
        for name in names_of('__dict__'):
            self.assertIs(getattr(self.function, name), replacement, name)
        self.assertEqual(self.function.after, 2)
        self.assertFalse(hasattr(self.function, 'before'))
        self.assertEqual(self.function.__name__, 'get_model_index')
        self.function.later = 3
        self.assertEqual(replacement['later'], 3)

    def test_dict_subclass_accepted(self):
        replacement = Mapping(key='value')
        setattr(self.function, names_of('__dict__')[-1], replacement)
        self.assertIs(self.function.__dict__, replacement)
        self.assertEqual(self.function.key, 'value')

    def test_assignments_are_reference_neutral(self):
        function, value, text = self.function, (1,), Text('renamed')
        name = function.__name__
        refused = [other_string('other'), 1]

        def assign_and_restore():
            function.__defaults__ = value
            del function.__defaults__
            function.__name__ = text
            function.__name__ = name
            function.__annotations__ = {}
            del function.__annotations__
            for wrong in refused:
                try:
                    function.__qualname__ = wrong
                except TypeError:
                    pass
        support.assert_refcount_neutral(self, assign_and_restore,
                                        [function, value, text, name] + refused)


NOT_CALLABLE = (TypeError, '__annotate__ must be callable or None')
NOT_DELETABLE = (TypeError, '__annotate__ cannot be deleted')


def non_dict_result(type_name):
    """The failure of reading __annotations__ made by an __annotate__ that
    returned an object of type `type_name` (None before 3.14)."""
    message = HOST.annotate_result_message
    return message and (TypeError, message % type_name)


@unittest.skipUnless('__annotate__' in HOST.added_function_attributes,
                     'functions have no __annotate__ before 3.14')
class AnnotateTest(AttributeFixture):
    """__annotate__ and the __annotations__ it makes, as on a Python function
    of this version (the reference: every case runs on one as well)."""

    # description, steps (an action and its arguments), the outcome of each
    # step: what a read gives (a maker by its name, annotations as a plain
    # dict), None for a write, (type, message) for a failure
    CASES = [
        ('unset: None, and an empty dictionary is kept',
         [('annotate',), ('annotations',), ('kept',)], [None, {}, True]),
        ('a maker is asked once, for the value format, and its result kept',
         [('annotate=maker', 'dict'), ('annotate',), ('annotations',), ('kept',),
          ('asked', 'dict')],
         [None, 'dict', {'format': 1}, True, [1]]),
        ('a dict subclass from the maker is kept as it is',
         [('annotate=maker', 'dict subclass'), ('annotations',), ('type',)],
         [None, {'format': 1}, 'Mapping']),
        ('a maker drops stored annotations',
         [('annotations=', {'x': 1}), ('annotate=maker', 'dict'), ('annotations',)],
         [None, None, {'format': 1}]),
        ('a maker drops annotations it made before',
         [('annotate=maker', 'dict'), ('annotations',), ('annotate=maker', 'dict subclass'),
          ('type',)],
         [None, {'format': 1}, None, 'Mapping']),
        ('None keeps stored annotations',
         [('annotations=', {'x': 1}), ('annotate=', None), ('annotations',)],
         [None, None, {'x': 1}]),
        ('None before a read: the maker is never asked',
         [('annotate=maker', 'dict'), ('annotate=', None), ('annotate',), ('annotations',),
          ('asked', 'dict')],
         [None, None, None, {}, []]),
        ('stored annotations replace the maker',
         [('annotate=maker', 'dict'), ('annotations=', {'x': 1}), ('annotate',),
          ('annotations',), ('asked', 'dict')],
         [None, None, None, {'x': 1}, []]),
        ('emptied annotations replace the maker too',
         [('annotate=maker', 'dict'), ('del annotations',), ('annotate',),
          ('annotate=maker', 'dict'), ('annotations=', None), ('annotate',), ('annotations',)],
         [None, None, None, None, None, None, {}]),
        ('a non-dict result is refused, nothing kept, the maker asked again',
         [('annotate=maker', 'int'), ('annotations',), ('annotations',), ('asked', 'int'),
          ('annotate',)],
         [None, non_dict_result('int'), non_dict_result('int'), [1, 1], 'int']),
        ("the maker's exception passes through",
         [('annotate=maker', 'raising'), ('annotations',), ('annotate=', None),
          ('annotations',)],
         [None, (LookupError, 'no annotations in format 1'), None, {}]),
        ('what is neither callable nor None is refused, and deletion',
         [('annotate=', 1), ('annotate=', 'text'), ('annotate=', {}), ('del annotate',),
          ('annotate',)],
         [NOT_CALLABLE, NOT_CALLABLE, NOT_CALLABLE, NOT_DELETABLE, None]),
        ('a refused value keeps the maker and its annotations',
         [('annotate=maker', 'dict'), ('annotations',), ('annotate=', 1), ('del annotate',),
          ('annotate',), ('kept',)],
         [None, {'format': 1}, NOT_CALLABLE, NOT_DELETABLE, 'dict', True]),
        ('a refused annotations value keeps the maker',
         [('annotate=maker', 'dict'), ('annotations=', []), ('annotate',)],
         [None, (TypeError, '__annotations__ must be set to a dict object'), 'dict']),
    ]

    def test_annotate_and_annotations_as_on_python_functions(self):
        for description, steps, expected in self.CASES:
            self.function.__annotations__ = None
            self.assertEqual(run_annotate_steps(fresh_python_function(), steps), expected,
                             ('Python function', description))
            self.assertEqual(run_annotate_steps(self.function, steps), expected, description)

    def test_refusal_names_the_result_type_as_for_python_functions(self):
        class Nested(object):
            pass
        for result in [NotADict(), Nested(), [('x', 1)], None]:
            seen = []
            for function in (fresh_python_function(), self.function):
                function.__annotate__ = lambda format: result
                seen.append(outcome(lambda: function.__annotations__))
            self.assertEqual(seen[1], seen[0], result)
            self.assertIs(seen[1][0], TypeError, result)

    def test_signature_shows_what_the_maker_gives(self):
        for function in (self.function, fresh_python_function()):
            function.__annotate__ = lambda format: {'return': int}
            self.assertEqual(str(inspect.signature(function)), '(self) -> int')

    def test_collector_sees_the_maker(self):
        maker = MAKERS['dict']()
        self.function.__annotate__ = maker
        self.assertIn(maker, gc.get_referents(self.function))

    def test_maker_that_stores_annotations_while_asked(self):
        # Its result replaces what it stored, as on a Python function.
        for function in (fresh_python_function(), self.function):
            def store_then_give(format, function=function):
                function.__annotations__ = {'stored': format}
                return {'made': format}
            function.__annotate__ = store_then_give
            self.assertEqual(function.__annotations__, {'made': 1})
            self.assertIsNone(function.__annotate__)

    def test_annotate_paths_are_reference_neutral(self):
        function = self.function
        # Makers that keep nothing of their calls.
        makers = [lambda format: {'format': format}, lambda format: 5, refuse_format]

        def every_path():
            for maker in makers:
                function.__annotate__ = maker
                try:
                    function.__annotations__
                except (TypeError, LookupError):
                    pass
            for refused in (1, None):
                try:
                    function.__annotate__ = refused
                except TypeError:
                    pass
            try:
                del function.__annotate__
            except TypeError:
                pass
            function.__annotate__ = None
            function.__annotations__ = None
        support.assert_refcount_neutral(self, every_path, [function] + makers)


class RepresentationTest(AttributeFixture):

    def expected(self, qualified_name):
        return '<function %s at 0x%x>' % (qualified_name, id(self.function))

    def test_representation(self):
        # qualified name assigned (None: as created) -> representation; a
        # NUL ends the name shown on 2.7, Python 3 shows the whole string as
        # its functions do
        cases = [
            (None, 'velmora.get_model_index'),
            ('x', 'x'),
            (Text('sub'), 'sub'),
            ('before\0after', 'before\0after' if support.PY3 else 'before'),
            ('', ''),
        ]
        for qualified_name, shown in cases:
            if qualified_name is not None:
                self.function.__qualname__ = qualified_name
            self.assertEqual(repr(self.function), self.expected(shown))

    def test_representation_form(self):
        self.assertTrue(re.match(r'<function velmora\.get_model_index at 0x[0-9a-f]+>\Z',
                                 repr(self.function)))


class ReduceTest(AttributeFixture):

    def test_reduce_gives_definition_name(self):
        # 2.7: the definition name, whatever the names are now; Python 3: the
        # current qualified name.
        for args in [(), (1,), (1, 'two', None)]:
            self.assertEqual(self.function.__reduce__(*args), expected_reduce(self.function))
        self.function.__name__ = 'renamed'
        self.function.__qualname__ = 'velmora.renamed'
        self.assertEqual(self.function.__reduce__(), expected_reduce(self.function))

    @unittest.skipUnless(HOST.reduce_gives_qualname,
                         "2.7's pickle cannot follow the dotted name of a method")
    def test_pickle_gives_back_the_very_function(self):
        for name in METHOD_NAMES:
            function = class_function(name)
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                self.assertIs(pickle.loads(pickle.dumps(function, protocol)), function,
                              (name, protocol))

    def test_reduce_refuses_keywords(self):
        # The host's own refusal, which names the type that defines the
        # method (on Python 3 the function type, the base of the methods').
        owner = [t for t in type(self.function).__mro__ if '__reduce__' in vars(t)][0]
        self.assertEqual(owner.__name__, FACTS.TYPE_NAME)
        with self.assertRaises(TypeError) as caught:
            self.function.__reduce__(protocol=2)
        self.assertEqual(str(caught.exception), no_keywords_message(owner, '__reduce__'))

    def test_reduce_is_a_method_not_a_data_descriptor(self):
        self.function.__dict__['__reduce__'] = 'shadowed'
        self.assertEqual(self.function.__reduce__, 'shadowed')
        self.function.__dict__['__name__'] = 'shadowed'
        self.assertEqual(self.function.__name__, 'get_model_index')


class DocumentationToolsTest(unittest.TestCase):

    def test_pydoc_renders_class(self):
        for render in (lambda: pydoc.plain(pydoc.render_doc(velmora.velmora)),
                       lambda: pydoc.html.document(velmora.velmora)):
            page = render()
            for name in METHOD_NAMES:
                self.assertIn(name, page)

    def test_inspect_sees_a_routine(self):
        function = class_function()
        self.assertTrue(inspect.isroutine(function))
        self.assertTrue(inspect.ismethod(Labelled().get_model_index))

    @unittest.skipIf(HOST.signatures, 'inspect.getargspec is the 2.7 tool')
    def test_getargspec_refuses_what_is_not_a_python_function(self):
        function = class_function()
        with self.assertRaises(TypeError) as caught:
            inspect.getargspec(function)
        self.assertEqual(str(caught.exception), '%r is not a Python function' % (function,))

    @unittest.skipUnless(HOST.signatures, 'inspect.signature is Python 3 only')
    def test_signatures_of_function_and_bound_method(self):
        for name in METHOD_NAMES:
            self.assertEqual(str(inspect.signature(class_function(name))), '(self)', name)
            self.assertEqual(str(inspect.signature(getattr(Labelled(), name))), '()', name)
        page = pydoc.plain(pydoc.render_doc(velmora))
        for name in METHOD_NAMES:
            self.assertIn('%s(self)' % name, page)


if __name__ == '__main__':
    unittest.main()
