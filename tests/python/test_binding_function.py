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
METHOD_NAMES = FACTS.methods
reference = support.load_reference()


class Labelled(support.ReturnsLabels):
    """A model description whose provider gives three labels."""

    def __init__(self):
        support.ReturnsLabels.__init__(self, ['background', 'cat', 'dog'])


def NoLabels():
    """A provider that returns something without a length."""
    return support.ReturnsLabels(None)


class BindingTest(unittest.TestCase):

    def setUp(self):
        self.function = class_function('get_model_index')
        self.model = Labelled()

    def test_every_method_is_a_binding_function(self):
        for name in METHOD_NAMES:
            self.assertIs(type(class_function(name)), type(self.function))
        self.assertEqual(type(self.function).__name__, TYPE_NAME)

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
            lambda: function(model),
            lambda: Labelled.get_model_index(1),
            lambda: NoLabels().get_model_index(),
        ]
        for call in calls:
            support.assert_refcount_neutral(
                self, call, [model, function, Labelled, velmora.velmora])


class TypeLimitsTest(unittest.TestCase):

    def test_type_cannot_be_instantiated(self):
        with self.assertRaises(TypeError) as caught:
            type(class_function('get_model_index'))()
        self.assertEqual(str(caught.exception),
                         "cannot create 'velmora_function' instances")

    def test_type_cannot_be_subclassed(self):
        function_type = type(class_function('get_model_index'))
        with self.assertRaises(TypeError) as caught:
            type('Derived', (function_type,), {})
        self.assertEqual(str(caught.exception),
                         "type 'velmora_function' is not an acceptable base type")

    def test_type_flags(self):
        # 2.7: default flags, collector support and readiness; not a base
        # type.  Python 3: also a method descriptor with vector call.
        mask, value = HOST.function_type_flags
        self.assertEqual(type(class_function('get_model_index')).__flags__ & mask, value)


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

    def test_type_is_published_in_registry(self):
        registry = sys.modules[REGISTRY_NAME]
        self.assertIs(getattr(registry, TYPE_NAME),
                      type(class_function('get_model_index')))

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
                    is getattr(sys.modules[FACTS.REGISTRY_NAME], FACTS.TYPE_NAME),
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
        wrong_size = 'TypeError: Shared type velmora_function has the wrong size, try recompiling'
        # what is found under the type's name -> the import's exception
        cases = [
            ('1', 'TypeError: Shared type velmora_function is not a type object'),
            ('types', 'TypeError: Shared type velmora_function is not a type object'),
            ('int', wrong_size),
            (short_type, wrong_size),
        ]
        for published, expected in cases:
            source = '\n'.join([
                'import sys, types',
                'registry = types.ModuleType("%s")' % REGISTRY_NAME,
                'velmora_function = %s' % published,
                'assert getattr(velmora_function, "__basicsize__", 0) != %d' % record_size,
                'registry.%s = velmora_function' % TYPE_NAME,
                'sys.modules[registry.__name__] = registry',
                'try:',
                '    import velmora',
                'except Exception as error:',
                '    sys.stdout.write("%s: %s\\n" % (type(error).__name__, error))',
                'sys.stdout.write("%%s\\n" %% (getattr(registry, "%s") is velmora_function))'
                % TYPE_NAME,
            ])
            status, out, err = support.run_fresh(source)
            self.assertEqual((status, out.strip().splitlines()), (0, [expected, 'True']),
                             published + err)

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
            'sys.stdout.write("%%s %%s" %% (type(registry).__name__, registry.%s is type(function)))'
            % TYPE_NAME,
        ])
        status, out, err = support.run_fresh(source)
        self.assertEqual((status, out.strip()), (0, 'module True'), err)


if __name__ == '__main__':
    unittest.main()
