"""The methods' function objects: binding, calling, the type's limits, weak
references, arbitrary attributes and the sharing of the type between copies
of the module."""
import sys
import unittest
import weakref

import support
from support import FACTS, HOST, class_function
import velmora

REGISTRY_NAME = FACTS.REGISTRY_NAME
TYPE_NAME = FACTS.TYPE_NAME
METHOD_TYPE_NAME = FACTS.METHOD_TYPE_NAME
SHARED_TYPE_NAMES = HOST.shared_type_names
METHOD_NAMES = FACTS.methods
reference = support.load_reference()


class Labelled(support.ReturnsLabels):
    """A model description whose provider gives three labels."""

    def __init__(self):
        support.ReturnsLabels.__init__(self, ['background', 'cat', 'dog'])


def NoLabels():
    """A provider that returns something without a length."""
    return support.ReturnsLabels(None)


def shared_types():
    """{name: type} of the types in the registry: the function type and, on
    Python 3, the method type, its method-descriptor subtype."""
    registry = sys.modules[REGISTRY_NAME]
    return dict((name, getattr(registry, name)) for name in SHARED_TYPE_NAMES)


# The host's method-descriptor flag (Python 3 only): set on the method type
# alone, so a function that binds statically or to the class is never called
# as a plain method.
METHOD_DESCRIPTOR = 1 << 17


class BindingTest(unittest.TestCase):

    def setUp(self):
        self.function = class_function('get_model_index')
        self.model = Labelled()

    def test_every_method_is_a_binding_function(self):
        types = shared_types()
        for name in METHOD_NAMES:
            self.assertIs(type(class_function(name)), types[METHOD_TYPE_NAME], name)
            self.assertIsInstance(class_function(name), types[TYPE_NAME], name)
        self.assertEqual(type(self.function).__name__, METHOD_TYPE_NAME)
        self.assertEqual(type(self.function).__mro__[-2:], (types[TYPE_NAME], object))

    def test_read_through_instance_gives_bound_method(self):
        bound = self.model.get_model_index
        self.assertIs(bound.__self__, self.model)
        self.assertIs(bound.__func__, self.function)
        if HOST.bound_method_class:
            self.assertIs(bound.im_class, Labelled)

    def test_read_through_class_gives_unbound_method(self):
        # Python 3 has no unbound methods: the class gives the function itself.
        for cls in (velmora.velmora, Labelled):
            unbound = cls.get_model_index
            if not HOST.unbound_methods:
                self.assertIs(unbound, self.function)
                continue
            self.assertIsNone(unbound.im_self)
            self.assertIs(unbound.im_func, self.function)
            self.assertIs(unbound.im_class, cls)

    def test_descriptor_get(self):
        # A Python function's __get__ given the same arguments shows what to
        # expect: (instance, class) -> (__self__, im_class)
        python_function = reference.velmora.__dict__['get_model_index']
        cases = [
            ((None, Labelled), (None, Labelled)),
            ((self.model, Labelled), (self.model, Labelled)),
            ((self.model,), (self.model, None)),
        ]
        for args, (bound_self, im_class) in cases:
            method = self.function.__get__(*args)
            if bound_self is None and not HOST.unbound_methods:
                self.assertIs(method, self.function, args)
                continue
            self.assertIs(method.__func__, self.function, args)
            self.assertIs(method.__self__, bound_self, args)
            if HOST.bound_method_class:
                self.assertIs(method.im_class, im_class, args)
            self.assertEqual(repr(method), repr(python_function.__get__(*args)), args)
        if not support.PY3:
            self.assertEqual(repr(self.function.__get__(None, Labelled)),
                             '<unbound method Labelled.get_model_index>')
            self.assertEqual(repr(self.function.__get__(self.model)),
                             '<bound method ?.get_model_index of %r>' % self.model)

    def test_bound_unbound_and_direct_calls_agree(self):
        expected = {'cat': 1, 'dog': 2}
        self.assertEqual(self.model.get_model_index(), expected)
        self.assertEqual(Labelled.get_model_index(self.model), expected)
        self.assertEqual(self.function(self.model), expected)
        self.assertEqual(self.function(self=self.model), expected)

    def test_direct_call_fails_like_bound_call(self):
        model = NoLabels()
        failures = []
        for call in (model.get_model_index, lambda: self.function(model)):
            with self.assertRaises(TypeError) as caught:
                call()
            failures.append(str(caught.exception))
        self.assertEqual(failures[0], failures[1])

    # The ways of calling a method of `model`; %s: further arguments (with
    # their leading comma where `model` comes first).  The first is the
    # method-call form, in which Python 3 passes `model` first and makes no
    # bound method; the others go through a bound method, the function, and
    # the call slot.
    CALL_FORMS = [
        'model.get_model_index(%s)',
        'model.__class__.get_model_index(model%s)',
        'function(model%s)',
        'model.get_model_index.__call__(%s)',
        'function.__get__(model)(%s)',
        'type(function).__call__(function, model%s)',
    ]
    # further arguments: none, too many, keywords that bind self again or
    # are unknown, and the unpacking forms
    ARGUMENTS = ['', '1', '1, 2', 'self=model', 'other=1', '1, other=2', '*()', '**{}',
                 '*(1,), **{"other": 2}']
    # instances: labels, a provider result without a length, the base
    # class's provider (which raises)
    MODELS = [Labelled, NoLabels, velmora.velmora]

    def calls_of(self, arguments):
        """[(form, call)] of CALL_FORMS with `arguments`, on the `model` of
        the namespace given to each call."""
        calls = []
        for form in self.CALL_FORMS:
            extra = arguments
            if arguments and form.count('model%s'):
                extra = ', ' + arguments
            source = form % extra
            calls.append((source, eval('lambda model, function: ' + source)))
        return calls

    def test_every_call_form_gives_the_same_result(self):
        def outcome(call, model):
            try:
                return call(model, self.function)
            except Exception as error:
                return type(error), str(error)
        for make_model in self.MODELS:
            model = make_model()
            for arguments in self.ARGUMENTS:
                outcomes = [(source, outcome(call, model))
                            for source, call in self.calls_of(arguments)]
                first = outcomes[0][1]
                for source, seen in outcomes[1:]:
                    self.assertEqual(seen, first, (make_model.__name__, outcomes[0][0], source))
        self.assertEqual(outcome(self.calls_of('')[0][1], Labelled()), {'cat': 1, 'dog': 2})

    def test_method_call_form_finds_the_instance_attribute_first(self):
        # As for the pure-Python class: an attribute of the instance hides
        # the class's method, which is a non-data descriptor.
        class PythonLabelled(reference.velmora):
            def get_train_classes(self):
                return ['background', 'cat', 'dog']
        for cls in (Labelled, PythonLabelled):
            model = cls()
            model.get_model_index = lambda: 'own'
            self.assertEqual(model.get_model_index(), 'own', cls)
            del model.get_model_index
            self.assertEqual(model.get_model_index(), {'cat': 1, 'dog': 2}, cls)

    @unittest.skipIf(support.PY3, 'Python 3 has no unbound methods: any self reaches the body')
    def test_unbound_method_checks_instance_and_names_the_type(self):
        with self.assertRaises(TypeError) as caught:
            Labelled.get_model_index(1)
        self.assertEqual(
            str(caught.exception),
            'unbound method velmora_function object must be called with '
            'Labelled instance as first argument (got int instance instead)')

    def test_method_read_through_the_class_fails_like_the_python_form_on_a_foreign_self(self):
        if HOST.unbound_methods:
            expected = (TypeError, 'unbound method velmora_function object must be called with '
                        'Labelled instance as first argument (got int instance instead)')
        else:
            expected = support.host_failure(lambda: reference.velmora.get_model_index(1))
        self.assertEqual(support.host_failure(lambda: Labelled.get_model_index(1)), expected)

    def test_binding_and_calls_are_reference_neutral(self):
        model, function = self.model, self.function
        calls = [
            lambda: model.get_model_index,
            lambda: Labelled.get_model_index,
            lambda: function.__get__(None, Labelled),
            lambda: function.__get__(model),
            lambda: model.get_model_index(),
            lambda: model.get_model_index(1),
            lambda: model.get_model_index(self=model),
            lambda: type(function).__call__(function, model),
            lambda: function(model),
            lambda: Labelled.get_model_index(1),
            lambda: NoLabels().get_model_index(),
        ]
        for call in calls:
            support.assert_refcount_neutral(
                self, call, [model, function, Labelled, velmora.velmora])


class TypeLimitsTest(unittest.TestCase):

    def test_types_cannot_be_instantiated(self):
        for name, shared_type in shared_types().items():
            with self.assertRaises(TypeError) as caught:
                shared_type()
            self.assertEqual(str(caught.exception), "cannot create '%s' instances" % name)

    def test_types_cannot_be_subclassed(self):
        for name, shared_type in shared_types().items():
            with self.assertRaises(TypeError) as caught:
                type('Derived', (shared_type,), {})
            self.assertEqual(str(caught.exception),
                             "type '%s' is not an acceptable base type" % name)

    def test_type_flags(self):
        # 2.7: default flags, collector support and readiness; not a base
        # type.  Python 3: also vector call, and the method type alone is a
        # method descriptor.
        mask, value = HOST.function_type_flags
        types = shared_types()
        self.assertEqual(types[METHOD_TYPE_NAME].__flags__ & mask, value)
        if METHOD_TYPE_NAME != TYPE_NAME:
            self.assertEqual(types[TYPE_NAME].__flags__ & mask, value & ~METHOD_DESCRIPTOR)


class WeakReferenceTest(unittest.TestCase):

    def test_weak_reference_to_living_function(self):
        function = class_function('get_model_color')
        ref = weakref.ref(function)
        self.assertIs(ref(), function)
        self.assertIn(ref, weakref.getweakrefs(function))
        self.assertEqual(weakref.getweakrefcount(function), 1)

    def test_weak_reference_cleared_and_callback_run_on_death(self):
        # The class dictionary holds the only reference: deleting the entry
        # frees the function.  A fresh interpreter keeps this process's class.
        result = support.run_fresh_report(self, '''
            import velmora, weakref
            seen = []
            ref = weakref.ref(velmora.velmora.__dict__["get_model_color"],
                              lambda dead: seen.append(dead() is None))
            del velmora.velmora.get_model_color
            report((seen, ref()))
            ''')
        self.assertEqual(result, ([True], None))

    def test_function_in_a_cycle_is_collected(self):
        result = support.run_fresh_report(self, '''
            import gc, velmora, weakref
            function = velmora.velmora.__dict__["get_model_confidence"]
            function.me = function
            seen = []
            ref = weakref.ref(function, lambda dead: seen.append(1))
            del velmora.velmora.get_model_confidence, function
            assert ref() is not None
            gc.collect()
            report((seen, ref()))
            ''')
        self.assertEqual(result, ([1], None))


class ArbitraryAttributeTest(unittest.TestCase):

    def setUp(self):
        self.function = class_function('get_train_classes')
        self.saved = self.function.__dict__
        self.function.__dict__ = {}

    def tearDown(self):
        self.function.__dict__ = self.saved

    def test_attribute_is_stored_in_dict(self):
        self.function.weight = 3
        self.assertEqual(self.function.weight, 3)
        self.assertEqual(self.function.__dict__, {'weight': 3})
        del self.function.weight
        self.assertEqual(self.function.__dict__, {})
        with self.assertRaises(AttributeError):
            self.function.weight

    def test_attribute_write_is_reference_neutral(self):
        function, value = self.function, object()

        def write_and_delete():
            function.weight = value
            del function.weight
        support.assert_refcount_neutral(self, write_and_delete, [function, value])


class SharedTypeTest(unittest.TestCase):

    def test_types_are_published_in_registry(self):
        types = shared_types()
        self.assertIs(types[METHOD_TYPE_NAME], type(class_function('get_model_index')))
        self.assertIs(types[METHOD_TYPE_NAME].__mro__[-2], types[TYPE_NAME])

    def test_second_copy_of_module_uses_published_type(self):
        result = support.run_fresh_report(self, '''
            import os, shutil, tempfile
            import velmora
            first = velmora.velmora
            folder = tempfile.mkdtemp()
            copy = os.path.join(folder, "velmora.so")
            shutil.copy(velmora.__file__, copy)
            del sys.modules["velmora"]
            second = load_dynamic("velmora", copy)
            shutil.rmtree(folder)
            assert copy in open("/proc/self/maps").read()
            assert second.velmora is not first
            class Model(second.velmora):
                def get_train_classes(self): return ["", "x"]
            report((type(second.velmora.__dict__["get_model_index"])
                    is type(first.__dict__["get_model_index"])
                    is getattr(sys.modules[FACTS.REGISTRY_NAME], FACTS.METHOD_TYPE_NAME),
                    Model().get_model_index()))
            ''')
        self.assertEqual(result, (True, {'x': 1}))

    def test_unusable_registry_entries_fail_import(self):
        # A class with __slots__ one pointer short of the record: only the
        # instance size is compared.
        record_size = type(class_function('get_model_index')).__basicsize__
        short_slots = (record_size - object.__basicsize__) // 8 - 1
        short_type = 'type("Short", (object,), {"__slots__": ["s%%d" %% i for i in range(%d)]})' % (
            short_slots)
        wrong_size = 'TypeError: Shared type %s has the wrong size, try recompiling'
        not_a_type = 'TypeError: Shared type %s is not a type object'
        # what is found under a shared type's name -> the import's exception
        # (%s: that name)
        cases = [
            ('1', not_a_type),
            ('types', not_a_type),
            ('int', wrong_size),
            (short_type, wrong_size),
        ]
        for type_name in SHARED_TYPE_NAMES:
            for published, expected in cases:
                source = '\n'.join([
                    'import sys, types',
                    'registry = types.ModuleType("%s")' % REGISTRY_NAME,
                    'unusable = %s' % published,
                    'assert getattr(unusable, "__basicsize__", 0) != %d' % record_size,
                    'registry.%s = unusable' % type_name,
                    'sys.modules[registry.__name__] = registry',
                    'try:',
                    '    import velmora',
                    'except Exception as error:',
                    '    sys.stdout.write("%s: %s\\n" % (type(error).__name__, error))',
                    'sys.stdout.write("%%s\\n" %% (getattr(registry, "%s") is unusable))'
                    % type_name,
                ])
                status, out, err = support.run_fresh(source)
                self.assertEqual((status, out.strip().splitlines()),
                                 (0, [expected % type_name, 'True']),
                                 (type_name, published, err))

    def test_failing_registry_lookup_passes_its_error_on(self):
        source = '\n'.join([
            'import sys, types',
            'class Refusing(types.ModuleType):',
            '    def __getattr__(self, name):',
            '        raise KeyError(name)',
            'sys.modules["%s"] = Refusing("%s")' % (REGISTRY_NAME, REGISTRY_NAME),
            'try:',
            '    import velmora',
            'except KeyError as error:',
            '    sys.stdout.write("KeyError %s" % error)',
        ])
        status, out, err = support.run_fresh(source)
        self.assertEqual((status, out.strip()), (0, "KeyError 'velmora_function'"), err)

    def test_registry_module_made_when_absent(self):
        source = '\n'.join([
            'import sys',
            'assert "%s" not in sys.modules' % REGISTRY_NAME,
            'import velmora',
            'registry = sys.modules["%s"]' % REGISTRY_NAME,
            'function = velmora.velmora.__dict__["get_model_index"]',
            'sys.stdout.write("%%s %%s %%s" %% (type(registry).__name__, registry.%s is type(function),'
            ' sorted(name for name in vars(registry) if not name.startswith("__"))))'
            % METHOD_TYPE_NAME,
        ])
        status, out, err = support.run_fresh(source)
        self.assertEqual((status, out.strip()),
                         (0, 'module True %s' % sorted(SHARED_TYPE_NAMES)), err)


if __name__ == '__main__':
    unittest.main()
