"""What `import velmora` builds: the module, its class and the methods' code
objects, the constants shared by every call, and how initialisation fails
(and recovers) when the builtins, the type registry or the interpreter's
version are not what it expects."""
import __builtin__
import os
import sys
import types
import unittest

# run_fresh_report runs a source in a fresh interpreter after
# support.FRESH_PRELUDE, which gives it entries(tb) and report(value).
from support import run_fresh_report
import velmora

METHOD_NAMES = ('get_train_classes', 'get_model_index', 'get_model_color',
                'get_model_confidence')
REGISTRY_NAME = '_velmora_shared_r1'
TYPE_NAME = 'velmora_function'
NOT_AN_EXCEPTION = 'raise: exception class must be a subclass of BaseException'

def class_function(name):
    return velmora.velmora.__dict__[name]


class LabelsXYZ(velmora.velmora):
    """A model description with three labels."""

    def get_train_classes(self):
        return ['x', 'y', 'z']


class ModuleContentsTest(unittest.TestCase):

    def test_module_holds_the_class_builtins_and_test_dict_only(self):
        entered_by_host = set(['__doc__', '__file__', '__name__', '__package__'])
        self.assertEqual(set(vars(velmora)),
                         entered_by_host | set(['velmora', '__builtins__', '__test__']))
        self.assertEqual(velmora.__name__, 'velmora')
        self.assertIs(velmora.__doc__, None)
        self.assertIs(velmora.__builtins__, __builtin__)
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
        self.assertEqual(type(class_function('get_model_index')).__name__, TYPE_NAME)

    def test_class_is_classic_without_bases(self):
        cls = velmora.velmora
        self.assertIs(type(cls), types.ClassType)
        self.assertEqual(cls.__bases__, ())
        self.assertEqual(cls.__name__, 'velmora')
        self.assertEqual(cls.__module__, 'velmora')
        self.assertEqual(cls.__dict__['__qualname__'], 'velmora')
        # Everything but __doc__ (which the classic-class type adds) comes
        # from initialisation.
        self.assertEqual(set(cls.__dict__),
                         set(('__module__', '__qualname__', '__doc__') + METHOD_NAMES))
        self.assertIs(cls.__doc__, None)

    def test_class_names_are_the_interned_strings(self):
        cls = velmora.velmora
        for text in (cls.__name__, cls.__dict__['__module__'], cls.__dict__['__qualname__']):
            self.assertIs(intern('velmora'), text)

    def test_class_dict_holds_one_binding_function_per_method(self):
        shared_type = getattr(sys.modules[REGISTRY_NAME], TYPE_NAME)
        for name in METHOD_NAMES:
            function = class_function(name)
            self.assertIs(type(function), shared_type, name)
            self.assertEqual(function.__name__, name)
            self.assertEqual(function.__qualname__, 'velmora.' + name)
            self.assertEqual(function.__module__, 'velmora')
            self.assertIs(function.func_globals, vars(velmora))


class CodeObjectTest(unittest.TestCase):

    MAPPING_VARIABLES = ('self', 'train_classes', 'd', 'i')
    # method -> (co_argcount, co_nlocals, co_stacksize, co_flags, co_varnames,
    #            co_firstlineno)
    EXPECTED = {
        'get_train_classes': (1, 1, 0, 3, ('self',), 6),
        'get_model_index': (1, 4, 0, 3, MAPPING_VARIABLES, 15),
        'get_model_color': (1, 4, 0, 3, MAPPING_VARIABLES, 25),
        'get_model_confidence': (1, 4, 0, 3, MAPPING_VARIABLES, 35),
    }

    def test_code_object_fields(self):
        for name in METHOD_NAMES:
            code = class_function(name).func_code
            self.assertIs(type(code), types.CodeType, name)
            self.assertEqual((code.co_argcount, code.co_nlocals, code.co_stacksize,
                              code.co_flags, code.co_varnames, code.co_firstlineno),
                             self.EXPECTED[name], name)
            self.assertEqual((code.co_code, code.co_lnotab), ('', ''), name)
            self.assertEqual((code.co_consts, code.co_names, code.co_freevars,
                              code.co_cellvars), ((), (), (), ()), name)
            self.assertEqual(code.co_filename, 'velmora.py', name)
            self.assertIs(code.co_name, intern(name))
            for variable in code.co_varnames:
                self.assertIs(variable, intern(variable), name)

    def test_code_objects_share_the_file_name_string(self):
        filenames = set(id(class_function(name).func_code.co_filename) for name in METHOD_NAMES)
        self.assertEqual(len(filenames), 1)

    def test_code_object_is_the_same_on_every_read(self):
        for name in METHOD_NAMES:
            function = class_function(name)
            self.assertIs(function.func_code, function.func_code, name)
            self.assertIs(function.__code__, function.func_code, name)
            bound = getattr(velmora.velmora(), name)
            self.assertIs(bound.im_func.func_code, function.func_code, name)

    def test_code_object_is_read_only(self):
        function = class_function('get_model_index')
        code = function.func_code
        for attribute in ('func_code', '__code__'):
            self.assertRaises((TypeError, AttributeError),
                              setattr, function, attribute, LabelsXYZ.get_train_classes.func_code)
        self.assertIs(function.func_code, code)


class SharedConstantTest(unittest.TestCase):

    def test_colour_tuple_is_one_object_across_calls_and_instances(self):
        first = LabelsXYZ().get_model_color()
        second = LabelsXYZ().get_model_color()
        colours = set(id(value) for value in first.values() + second.values())
        self.assertEqual(len(colours), 1)
        self.assertEqual(first['y'], (0, 0, 255))

    def test_confidence_is_one_object_across_calls_and_instances(self):
        first = LabelsXYZ().get_model_confidence()
        second = LabelsXYZ().get_model_confidence()
        values = set(id(value) for value in first.values() + second.values())
        self.assertEqual(len(values), 1)
        self.assertIs(type(first['y']), float)
        self.assertEqual(first['y'], 0.7)


class NotImplementedErrorTest(unittest.TestCase):
    """The builtin NotImplementedError is read once, at import."""

    def test_deleted_builtin_fails_import_and_a_later_import_succeeds(self):
        result = run_fresh_report(self, '''
            import __builtin__
            saved = __builtin__.NotImplementedError
            del __builtin__.NotImplementedError
            try:
                import velmora
            except NameError as error:
                failed = (str(error), entries(sys.exc_info()[2])[1:], 'velmora' in sys.modules)
            else:
                failed = 'import succeeded'
            __builtin__.NotImplementedError = saved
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
        self.assertEqual(class_keys,
                         sorted(('__module__', '__qualname__', '__doc__') + METHOD_NAMES))
        self.assertEqual(index, {'x': 1})
        self.assertTrue(raised)

    # what replaced the builtin before the import -> what get_train_classes
    # raises: 'the replacement itself', 'an instance of the replacement' or the
    # type name of another exception, with its args
    REPLACED_BEFORE_IMPORT = [
        ('type("Substitute", (LookupError,), {})', ('an instance of the replacement', ())),
        ('KeyError("marker")', ('the replacement itself', ('marker',))),
        ('types.ClassType("Classic", (), {})', ('TypeError', (NOT_AN_EXCEPTION,))),
        ('types.ClassType("Classic", (), {})()', ('TypeError', (NOT_AN_EXCEPTION,))),
        ('int', ('TypeError', (NOT_AN_EXCEPTION,))),
        ('type("Plain", (object,), {})', ('TypeError', (NOT_AN_EXCEPTION,))),
        ('"text"', ('TypeError', (NOT_AN_EXCEPTION,))),
        # Raising a class instantiates it with no arguments, as a raise
        # statement does; a constructor that refuses that reports its own error.
        ('type("NeedsArgument", (Exception,), {"__init__": lambda self, x: None})',
         ('TypeError', ('<lambda>() takes exactly 2 arguments (1 given)',))),
    ]

    def test_builtin_replaced_before_import_is_what_get_train_classes_raises(self):
        for replacement, expected in self.REPLACED_BEFORE_IMPORT:
            result = run_fresh_report(self, '''
                import __builtin__, gc, types
                saved = __builtin__.NotImplementedError
                replacement = %s
                __builtin__.NotImplementedError = replacement
                import velmora
                __builtin__.NotImplementedError = saved
                def outcome():
                    try:
                        velmora.velmora().get_train_classes()
                    except BaseException as error:
                        if error is replacement:
                            kind = 'the replacement itself'
                        elif type(error) is replacement:
                            kind = 'an instance of the replacement'
                        else:
                            kind = type(error).__name__
                        return kind, error.args, entries(sys.exc_info()[2])[1:]
                def counts():
                    """The replacement's reference count and the tracked
                    objects after many raises."""
                    for _ in xrange(2000):
                        try:
                            velmora.velmora().get_train_classes()
                        except BaseException:
                            pass
                        sys.exc_clear()
                    gc.collect()
                    return sys.getrefcount(replacement), len(gc.get_objects())
                outcomes = [outcome(), outcome()]
                counts()  # warm-up
                first = counts()
                report((outcomes, counts() == first))
                ''' % replacement)
            entry = [('velmora.py', 7, 'velmora.velmora.get_train_classes')]
            self.assertEqual(result, ([expected + (entry,)] * 2, True), replacement)

    def test_builtin_replaced_after_import_changes_nothing(self):
        saved = __builtin__.NotImplementedError
        __builtin__.NotImplementedError = type('Substitute', (Exception,), {})
        try:
            with self.assertRaises(saved) as caught:
                velmora.velmora().get_train_classes()
            with self.assertRaises(saved):
                velmora.velmora().get_model_index()
            del __builtin__.NotImplementedError
            with self.assertRaises(saved):
                velmora.velmora().get_model_color()
        finally:
            __builtin__.NotImplementedError = saved
        self.assertIs(type(caught.exception), saved)
        self.assertEqual(caught.exception.args, ())


class RegistryTest(unittest.TestCase):
    """What stands in the type registry before the first import."""

    # published under the type's name -> the import's error
    UNUSABLE = [
        ('42', 'Shared type velmora_function is not a type object'),
        ('int', 'Shared type velmora_function has the wrong size, try recompiling'),
    ]

    def test_unusable_entry_fails_import_before_the_module_exists(self):
        for published, message in self.UNUSABLE:
            result = run_fresh_report(self, '''
                import types
                registry = types.ModuleType(%r)
                registry.%s = %s
                sys.modules[registry.__name__] = registry
                try:
                    import velmora
                except TypeError as error:
                    failed = (str(error), entries(sys.exc_info()[2])[1:], 'velmora' in sys.modules)
                else:
                    failed = 'import succeeded'
                del registry.%s
                import velmora
                function = velmora.velmora.__dict__['get_model_index']
                report((failed, type(function) is getattr(registry, %r)))
                ''' % (REGISTRY_NAME, TYPE_NAME, published, TYPE_NAME, TYPE_NAME))
            # No "init velmora" entry: the failure comes before the module.
            self.assertEqual(result, ((message, [], False), True), published)

    def test_second_copy_of_the_module_shares_the_type_and_works_beside_the_first(self):
        result = run_fresh_report(self, '''
            import imp, os, shutil, tempfile
            import velmora
            first = velmora
            folder = tempfile.mkdtemp()
            try:
                copy = os.path.join(folder, 'velmora.so')
                shutil.copy(velmora.__file__, copy)
                # Else the copy's initialisation would fill the first module.
                del sys.modules['velmora']
                second = imp.load_dynamic('velmora', copy)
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
                    First().get_model_index(), Second().get_model_index(),
                    second_entries))
            ''' % (REGISTRY_NAME, TYPE_NAME))
        self.assertEqual(result, (True, True, True, True, {'a': 1}, {'b': 1},
                                  [('velmora.py', 26, 'velmora.velmora.get_model_color'),
                                   ('velmora.py', 7, 'velmora.velmora.get_train_classes')]))


class VersionCheckTest(unittest.TestCase):

    MISMATCH = "compiletime version 2.7 of module 'velmora' does not match runtime version 2.6"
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
