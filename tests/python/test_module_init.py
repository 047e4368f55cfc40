"""What `import velmora` builds: the module, its class and the methods' code
objects, the constants shared by every call, and how initialisation fails
(and recovers) when the builtins, the type registry or the interpreter's
version are not what it expects."""
import dis
import inspect
import os
import sys
import traceback
import types
import unittest

import support
# run_fresh_report runs a source in a fresh interpreter after
# support.FRESH_PRELUDE, which gives it entries(tb), report(value), builtins,
# load_dynamic(name, path) and FACTS.
from support import FACTS, HOST, builtins, class_function, names_of, run_fresh_report
import velmora

METHOD_NAMES = FACTS.methods
REGISTRY_NAME = FACTS.REGISTRY_NAME
TYPE_NAME = FACTS.TYPE_NAME
METHOD_TYPE_NAME = FACTS.METHOD_TYPE_NAME
SHARED_TYPE_NAMES = HOST.shared_type_names
NOT_AN_EXCEPTION = HOST.not_an_exception
RAISE_ENTRY = FACTS.entry(FACTS.PROVIDER, 'raise')


def LabelsXYZ():
    """A model description with three labels."""
    return support.ReturnsLabels(['x', 'y', 'z'])


def like_the_class(**methods):
    """A class made as initialisation makes velmora.velmora, with `methods`:
    the keys its dictionary then has, in order on Python 3."""
    namespace = {'__module__': FACTS.MODULE_NAME, '__qualname__': FACTS.CLASS_NAME}
    namespace.update(methods)
    return HOST.class_type(FACTS.CLASS_NAME, (), namespace)


def class_qualname(cls):
    return cls.__dict__['__qualname__'] if HOST.qualname_in_class_dict else cls.__qualname__


class ModuleContentsTest(unittest.TestCase):

    def test_module_holds_the_class_builtins_and_test_dict_only(self):
        entered_by_host = set(HOST.module_host_keys)
        self.assertEqual(set(vars(velmora)),
                         entered_by_host | set(['velmora', '__builtins__', '__test__']))
        self.assertEqual(velmora.__name__, 'velmora')
        self.assertIs(velmora.__doc__, None)
        self.assertIs(velmora.__builtins__, builtins)
        self.assertIs(type(velmora.__test__), dict)
        self.assertEqual(velmora.__test__, {})

    def test_module_has_no_functions(self):
        callables = [name for name, value in vars(velmora).items()
                     if callable(value) and value is not velmora.velmora]
        self.assertEqual(callables, [])

    def test_import_loads_the_native_module_not_the_python_form(self):
        self.assertTrue(velmora.__file__.endswith('.so'), velmora.__file__)
        # The Python form is installed beside it, for the traceback printout.
        beside = os.path.join(os.path.dirname(velmora.__file__), 'velmora.py')
        self.assertTrue(os.path.isfile(beside), beside)
        self.assertEqual(type(class_function('get_model_index')).__name__, METHOD_TYPE_NAME)

    def test_class_is_classic_without_bases(self):
        # 2.7: a classic class; Python 3: made by calling `type`.
        cls = velmora.velmora
        self.assertIs(type(cls), HOST.class_type)
        self.assertEqual(cls.__bases__, HOST.class_type(FACTS.CLASS_NAME, (), {}).__bases__)
        self.assertEqual(cls.__name__, 'velmora')
        self.assertEqual(cls.__module__, 'velmora')
        self.assertEqual(class_qualname(cls), 'velmora')
        # What the class type adds (__doc__; on Python 3 also __dict__ and
        # __weakref__) and what initialisation gives, the methods in order.
        expected = like_the_class(**dict((name, lambda self: None) for name in METHOD_NAMES))
        self.assertEqual(set(cls.__dict__), set(expected.__dict__))
        if HOST.ordered_dicts:
            self.assertEqual([name for name in cls.__dict__ if name in METHOD_NAMES],
                             list(METHOD_NAMES))
        self.assertIs(cls.__doc__, None)

    def test_class_names_are_the_interned_strings(self):
        cls = velmora.velmora
        for text in (cls.__name__, cls.__dict__['__module__'], class_qualname(cls)):
            self.assertIs(support.intern('velmora'), text)

    def test_class_dict_holds_one_binding_function_per_method(self):
        registry = sys.modules[REGISTRY_NAME]
        method_type = getattr(registry, METHOD_TYPE_NAME)
        # On Python 3 the methods' type is the method-descriptor subtype of
        # the function type; both are in the registry.
        self.assertEqual(sorted(name for name in vars(registry) if not name.startswith('__')),
                         sorted(SHARED_TYPE_NAMES))
        self.assertTrue(issubclass(method_type, getattr(registry, TYPE_NAME)))
        for name in METHOD_NAMES:
            function = class_function(name)
            self.assertIs(type(function), method_type, name)
            self.assertEqual(function.__name__, name)
            self.assertEqual(function.__qualname__, 'velmora.' + name)
            self.assertEqual(function.__module__, 'velmora')
            self.assertIs(function.__globals__, vars(velmora))


class CodeObjectTest(unittest.TestCase):

    def expected(self, name):
        """(co_argcount, co_nlocals, co_stacksize, co_flags, co_varnames,
        co_firstlineno) of a method's code: the variables and the line from
        velmora.py, flags and stack size as this version makes them."""
        variables = FACTS.variables[name]
        return (1, len(variables), HOST.code_stacksize, HOST.code_flags, variables,
                FACTS.definition_line[name])

    def test_code_object_fields(self):
        for name in METHOD_NAMES:
            code = class_function(name).__code__
            self.assertIs(type(code), types.CodeType, name)
            self.assertEqual((code.co_argcount, code.co_nlocals, code.co_stacksize,
                              code.co_flags, code.co_varnames, code.co_firstlineno),
                             self.expected(name), name)
            self.assertEqual(code.co_code, HOST.empty_code, name)
            if HOST.code_lnotab:
                self.assertEqual(code.co_lnotab, HOST.empty_code, name)
            self.assertEqual((code.co_consts, code.co_names, code.co_freevars,
                              code.co_cellvars), ((), (), (), ()), name)
            for field, value in HOST.code_added_fields.items():
                expected = FACTS.qualified_name(name) if value is None else value
                self.assertEqual(getattr(code, field), expected, (name, field))
            self.assertEqual(code.co_filename, 'velmora.py', name)
            self.assertIs(code.co_name, support.intern(name))
            for variable in code.co_varnames:
                self.assertIs(variable, support.intern(variable), name)

    def test_introspection_tools_accept_the_code_objects(self):
        for name in METHOD_NAMES:
            code = class_function(name).__code__
            saved, sys.stdout = sys.stdout, support.TextSink()
            try:
                dis.dis(code)
            finally:
                sys.stdout = saved
            self.assertEqual(inspect.getargs(code), (['self'], None, None), name)
        error, tb = support.raised_by(velmora.velmora().get_model_index)
        shown = ''.join(traceback.format_exception(type(error), error, tb))
        self.assertIn('line %d, in %s' % (FACTS.line('get_model_index', 'obtain'),
                                          FACTS.traceback_name('get_model_index')), shown)

    def test_code_objects_share_the_file_name_string(self):
        filenames = set(id(class_function(name).__code__.co_filename) for name in METHOD_NAMES)
        self.assertEqual(len(filenames), 1)

    def test_code_object_is_the_same_on_every_read(self):
        for name in METHOD_NAMES:
            function = class_function(name)
            for attribute in names_of('__code__'):
                self.assertIs(getattr(function, attribute), function.__code__, name)
            bound = getattr(velmora.velmora(), name)
            self.assertIs(bound.__func__.__code__, function.__code__, name)

    def test_code_object_is_read_only(self):
        function = class_function('get_model_index')
        code = function.__code__
        other = support.ReturnsLabels.__dict__['get_train_classes'].__code__
        for attribute in names_of('__code__'):
            self.assertRaises((TypeError, AttributeError), setattr, function, attribute, other)
        self.assertIs(function.__code__, code)


class SharedConstantTest(unittest.TestCase):

    def test_colour_tuple_is_one_object_across_calls_and_instances(self):
        first = LabelsXYZ().get_model_color()
        second = LabelsXYZ().get_model_color()
        colours = set(id(value) for value in list(first.values()) + list(second.values()))
        self.assertEqual(len(colours), 1)
        self.assertEqual(first['y'], (0, 0, 255))

    def test_confidence_is_one_object_across_calls_and_instances(self):
        first = LabelsXYZ().get_model_confidence()
        second = LabelsXYZ().get_model_confidence()
        values = set(id(value) for value in list(first.values()) + list(second.values()))
        self.assertEqual(len(values), 1)
        self.assertIs(type(first['y']), float)
        self.assertEqual(first['y'], 0.7)


# A constructor that refuses to be called without an argument.
NEEDS_ARGUMENT = 'lambda self, x: None'


class NotImplementedErrorTest(unittest.TestCase):
    """The builtin NotImplementedError is read once, at import."""

    def test_deleted_builtin_fails_import_and_a_later_import_succeeds(self):
        result = run_fresh_report(self, '''
            saved = builtins.NotImplementedError
            del builtins.NotImplementedError
            try:
                import velmora
            except NameError as error:
                failed = (str(error), entries(sys.exc_info()[2])[1:], 'velmora' in sys.modules)
            else:
                failed = 'import succeeded'
            builtins.NotImplementedError = saved
            import velmora
            class Model(velmora.velmora):
                def get_train_classes(self):
                    return ['background', 'x']
            try:
                velmora.velmora().get_train_classes()
            except NotImplementedError as error:
                raised = type(error) is saved
            report((failed, sorted(velmora.velmora.__dict__), Model().get_model_index(), raised))
            ''')
        failed, class_keys, index, raised = result
        self.assertEqual(failed, ("name 'NotImplementedError' is not defined",
                                  [('velmora.py', 7, 'init velmora')],
                                  False))
        # Initialisation ran again: the second import has the whole class.
        self.assertEqual(class_keys, sorted(like_the_class(
            **dict((name, lambda self: None) for name in METHOD_NAMES)).__dict__))
        self.assertEqual(index, {'x': 1})
        self.assertTrue(raised)

    # what replaced the builtin before the import -> what get_train_classes
    # raises: 'the replacement itself', 'an instance of the replacement' or the
    # type name of another exception, with its args
    REPLACED_BEFORE_IMPORT = [
        ('type("Substitute", (LookupError,), {})', ('an instance of the replacement', ())),
        ('KeyError("marker")', ('the replacement itself', ('marker',))),
    ] + ([
        ('types.ClassType("Classic", (), {})', ('TypeError', (NOT_AN_EXCEPTION,))),
        ('types.ClassType("Classic", (), {})()', ('TypeError', (NOT_AN_EXCEPTION,))),
    ] if HOST.classic_classes else []) + [
        ('int', ('TypeError', (NOT_AN_EXCEPTION,))),
        ('type("Plain", (object,), {})', ('TypeError', (NOT_AN_EXCEPTION,))),
        ('"text"', ('TypeError', (NOT_AN_EXCEPTION,))),
        # Raising a class instantiates it with no arguments, as a raise
        # statement does; a constructor that refuses that reports its own error.
        # (The expected text from the same lambda made at the top level, as in
        # the fresh interpreter: 3.10+ name it by its qualified name.)
        ('type("NeedsArgument", (Exception,), {"__init__": %s})' % NEEDS_ARGUMENT,
         ('TypeError', (support.host_failure(lambda: eval(NEEDS_ARGUMENT)(None))[1],))),
    ]

    def test_builtin_replaced_before_import_is_what_get_train_classes_raises(self):
        for replacement, expected in self.REPLACED_BEFORE_IMPORT:
            result = run_fresh_report(self, '''
                import gc, types
                saved = builtins.NotImplementedError
                replacement = %s
                builtins.NotImplementedError = replacement
                import velmora
                builtins.NotImplementedError = saved
                def python_form():
                    builtins.NotImplementedError = replacement
                    try:
                        raise NotImplementedError
                    finally:
                        builtins.NotImplementedError = saved
                def outcome(call=None):
                    try:
                        if call is None:
                            velmora.velmora().get_train_classes()
                        else:
                            call()
                    except BaseException as error:
                        if error is replacement:
                            kind = 'the replacement itself'
                        elif type(error) is replacement:
                            kind = 'an instance of the replacement'
                        else:
                            kind = type(error).__name__
                        return kind, error.args, entries(sys.exc_info()[2])
                def counts():
                    """The replacement's reference count and the tracked
                    objects after many raises."""
                    for _ in range(2000):
                        try:
                            velmora.velmora().get_train_classes()
                        except BaseException as error:
                            # An instance raised again keeps its traceback
                            # on Python 3, and it would grow at every raise.
                            if hasattr(error, '__traceback__'):
                                error.__traceback__ = None
                        getattr(sys, 'exc_clear', lambda: None)()
                    gc.collect()
                    return sys.getrefcount(replacement), len(gc.get_objects())
                outcomes = [outcome(), outcome()]
                counts()  # warm-up
                first = counts()
                flat = counts() == first
                if hasattr(replacement, '__traceback__'):
                    replacement.__traceback__ = None
                python_outcome = outcome(python_form)[:2] if sys.version_info[0] >= 3 else None
                report((outcomes, flat, python_outcome))
                ''' % replacement)
            (first, second), flat, python_outcome = result
            self.assertEqual(first[:2] + second[:2], expected * 2, replacement)
            # Python 3: what the raise statement of the Python form gives (2.7
            # raises classic classes, and names the refused type).
            if support.PY3:
                self.assertEqual(first[:2], python_outcome, replacement)
            # (this frame, then the raise)
            self.assertEqual(first[2][1:], [RAISE_ENTRY], replacement)
            # Raising the replacement itself a second time: what `raise` does
            # with an instance that already carries a traceback.
            kept = HOST.raise_keeps_traceback and expected[0] == 'the replacement itself'
            self.assertEqual(second[2], first[2] * (2 if kept else 1), replacement)
            self.assertTrue(flat, replacement)

    @unittest.skipUnless(HOST.exception_context, '2.7 exceptions carry no context')
    def test_raise_is_chained_to_the_exception_being_handled(self):
        # As the Python form's raise statement chains it.
        for base in (velmora.velmora, support.load_reference().velmora):
            outer = KeyError('being handled')
            try:
                try:
                    raise outer
                except KeyError:
                    base().get_train_classes()
            except NotImplementedError as error:
                self.assertIs(error.__context__, outer, base)
            else:
                self.fail(base)

    def test_builtin_replaced_after_import_changes_nothing(self):
        saved = builtins.NotImplementedError
        builtins.NotImplementedError = type('Substitute', (Exception,), {})
        try:
            with self.assertRaises(saved) as caught:
                velmora.velmora().get_train_classes()
            with self.assertRaises(saved):
                velmora.velmora().get_model_index()
            del builtins.NotImplementedError
            with self.assertRaises(saved):
                velmora.velmora().get_model_color()
        finally:
            builtins.NotImplementedError = saved
        self.assertIs(type(caught.exception), saved)
        self.assertEqual(caught.exception.args, ())


class RegistryTest(unittest.TestCase):
    """What stands in the type registry before the first import."""

    # published under a shared type's name -> the import's error (%s: that
    # name)
    UNUSABLE = [
        ('42', 'Shared type %s is not a type object'),
        ('int', 'Shared type %s has the wrong size, try recompiling'),
    ]

    def test_unusable_entry_fails_import_before_the_module_exists(self):
        for type_name in SHARED_TYPE_NAMES:
            for published, message in self.UNUSABLE:
                case = (type_name, published)
                result = run_fresh_report(self, '''
                    import types
                    registry = types.ModuleType(%r)
                    registry.%s = %s
                    sys.modules[registry.__name__] = registry
                    try:
                        import velmora
                    except TypeError as error:
                        failed = (str(error), entries(sys.exc_info()[2])[1:],
                                  'velmora' in sys.modules)
                    else:
                        failed = 'import succeeded'
                    del registry.%s
                    import velmora
                    function = velmora.velmora.__dict__['get_model_index']
                    class Model(velmora.velmora):
                        def get_train_classes(self):
                            return ['background', 'x']
                    report((failed, type(function) is getattr(registry, %r),
                            isinstance(function, getattr(registry, %r)), function(Model())))
                    ''' % (REGISTRY_NAME, type_name, published, type_name, METHOD_TYPE_NAME,
                           TYPE_NAME))
                # No "init velmora" entry: the failure comes before the module.
                self.assertEqual(result, ((message % type_name, [], False), True, True,
                                          {'x': 1}), case)

    def test_second_copy_of_the_module_shares_the_type_and_works_beside_the_first(self):
        result = run_fresh_report(self, '''
            import os, shutil, tempfile
            import velmora
            first = velmora
            folder = tempfile.mkdtemp()
            try:
                copy = os.path.join(folder, 'velmora.so')
                shutil.copy(velmora.__file__, copy)
                # Else the copy's initialisation would fill the first module.
                del sys.modules['velmora']
                second = load_dynamic('velmora', copy)
                loaded_twice = copy in open('/proc/self/maps').read()
            finally:
                shutil.rmtree(folder)
            class First(first.velmora):
                def get_train_classes(self):
                    return ['background', 'a']
            class Second(second.velmora):
                def get_train_classes(self):
                    return ['background', 'b']
            try:
                second.velmora().get_model_color()
            except NotImplementedError:
                second_entries = entries(sys.exc_info()[2])[1:]
            report((loaded_twice, second is not first, second.velmora is not first.velmora,
                    type(second.velmora.__dict__['get_model_index'])
                    is type(first.velmora.__dict__['get_model_index'])
                    is getattr(sys.modules[%r], %r),
                    sorted(name for name in vars(sys.modules[%r]) if not name.startswith('__')),
                    First().get_model_index(), Second().get_model_index(),
                    second_entries))
            ''' % (REGISTRY_NAME, METHOD_TYPE_NAME, REGISTRY_NAME))
        self.assertEqual(result, (True, True, True, True, sorted(SHARED_TYPE_NAMES),
                                  {'a': 1}, {'b': 1},
                                  [('velmora.py', 26, 'velmora.velmora.get_model_color'),
                                   ('velmora.py', 7, 'velmora.velmora.get_train_classes')]))


class VersionCheckTest(unittest.TestCase):

    # The module is built for the interpreter that runs the tests.
    MISMATCH = ("compiletime version %d.%d of module 'velmora' does not match runtime version 2.6"
                % support.VERSION)
    RECORD_IMPORT_WARNINGS = '''
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            import velmora
        class Model(velmora.velmora):
            def get_train_classes(self):
                return ['background', 'x']
        report(([(w.category.__name__, str(w.message)) for w in caught],
                Model().get_model_index()))
        '''

    def older_interpreter(self):
        """Environment in which the interpreter reports version 2.6."""
        library = os.environ.get('VELMORA_FAKE_VERSION_LIB')
        if not library:
            self.skipTest('VELMORA_FAKE_VERSION_LIB is not set')
        if not support.host_functions_replaceable():
            self.skipTest("the interpreter's executable holds its C functions: "
                          'a preload cannot replace its version')
        return {'LD_PRELOAD': library}

    def test_running_2_7_gives_no_warning(self):
        result = run_fresh_report(self, self.RECORD_IMPORT_WARNINGS)
        self.assertEqual(result, ([], {'x': 1}))

    def test_running_2_6_warns_once_and_imports(self):
        result = run_fresh_report(self, self.RECORD_IMPORT_WARNINGS, self.older_interpreter())
        self.assertEqual(result, ([('RuntimeWarning', self.MISMATCH)], {'x': 1}))

    def test_warnings_as_errors_fail_import_before_the_module_exists(self):
        env = self.older_interpreter()
        env['PYTHONWARNINGS'] = 'error'
        result = run_fresh_report(self, '''
            import warnings
            try:
                import velmora
            except RuntimeWarning as error:
                failed = (str(error), entries(sys.exc_info()[2])[1:], 'velmora' in sys.modules)
            else:
                failed = 'import succeeded'
            warnings.resetwarnings()
            warnings.simplefilter('ignore')
            import velmora
            report((failed, 'velmora' in vars(velmora)))
            ''', env)
        self.assertEqual(result, ((self.MISMATCH, [], False), True))


if __name__ == '__main__':
    unittest.main()
