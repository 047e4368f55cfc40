"""The shared test helpers catch what they exist to catch."""

import io
import os
import re
import sys
import unittest

import support

FIXTURE = """\
def outer():
    inner()

def inner():
    raise ValueError('inner')
"""


class Leaky(object):
    """Keeps what it is given: a reference leak, or tracked objects that pile up."""

    def __init__(self):
        self.kept = []

    def keep_reference(self, obj):
        self.kept.append(obj)

    def keep_new_list(self):
        self.kept.append([])


class OldStyleError:
    """A classic class on 2.7 (raising its instance is a TypeError on 3.x)."""


class KeepsUntracked(object):
    """Keeps a new integer at every call: blocks of the small-object
    allocator pile up, while no count of a given object moves and the
    collector tracks nothing new."""

    def __init__(self):
        self.kept = []

    def __call__(self):
        self.kept.append(int('1' * 30) + len(self.kept))


class RefcountNeutrality(unittest.TestCase):

    def test_neutral_calls_pass_whether_or_not_they_raise(self):
        target = object()
        cases = [
            lambda: [target],
            lambda: {}[target],
            lambda: sys.getrefcount(target) // 0,
        ]
        for fn in cases:
            support.assert_refcount_neutral(self, fn, [target], calls=200)

    def test_a_raised_classic_instance_is_swallowed_and_cleared(self):
        def raise_classic():
            raise OldStyleError()
        support.assert_refcount_neutral(self, raise_classic, [OldStyleError], calls=50)
        self.assertEqual(sys.exc_info(), (None, None, None))

    def test_a_leaked_reference_fails_with_the_counts(self):
        target = object()
        leaky = Leaky()
        with self.assertRaises(AssertionError) as caught:
            support.assert_refcount_neutral(
                self, lambda: leaky.keep_reference(target), [target], calls=100)
        message = str(caught.exception)
        self.assertTrue(message.startswith("reference counts changed over 100 calls: "),
                        message)
        self.assertIn("<object object at", message)

    def test_tracked_objects_that_pile_up_fail(self):
        leaky = Leaky()
        with self.assertRaises(AssertionError) as caught:
            support.assert_refcount_neutral(self, leaky.keep_new_list, [], calls=100)
        self.assertTrue(re.match(r"^objects tracked by the collector: (\d+) before, \d+ after "
                                 r"100 calls$", str(caught.exception)), str(caught.exception))

    @unittest.skipUnless(support.blocks_counted(),
                         'no small-object allocator blocks to count (2.7, or PYTHONMALLOC=malloc)')
    def test_blocks_that_pile_up_fail(self):
        with self.assertRaises(AssertionError) as caught:
            support.assert_refcount_neutral(self, KeepsUntracked(), [], calls=100)
        self.assertTrue(re.match(r"^memory blocks allocated over 100 calls: \d+, \d+, \d+ more "
                                 r"in each of 3 rounds$", str(caught.exception)),
                        str(caught.exception))

    def test_blocks_are_counted_where_the_allocator_counts_them(self):
        expected = (hasattr(sys, 'getallocatedblocks')
                    and os.environ.get('PYTHONMALLOC') != 'malloc')
        self.assertEqual(support.blocks_counted(), expected)

    def test_immortal_objects_are_left_out_of_the_counts(self):
        mortal = object()
        floor = support.HOST.immortal_refcount_floor
        kept = support.counted_objects([None, mortal, True])
        if floor is None:
            self.assertEqual(kept, [None, mortal, True])
        else:
            self.assertEqual(kept, [mortal])
        self.assertFalse(support.is_immortal(mortal))


class FreshInterpreter(unittest.TestCase):

    def test_returns_status_and_both_streams(self):
        status, out, err = support.run_fresh("""
            import sys
            sys.stdout.write('to stdout')
            sys.stderr.write('to stderr')
            sys.exit(3)
            """)
        self.assertEqual((status, out, err), (3, "to stdout", "to stderr"))

    def test_environment_is_inherited_and_updated(self):
        os.environ["VELMORA_SUPPORT_INHERITED"] = "kept"
        os.environ["VELMORA_SUPPORT_REMOVED"] = "present"
        try:
            status, out, err = support.run_fresh(
                "import os, sys; sys.stdout.write('%r\\n' % [os.environ.get(k) for k in ("
                "'VELMORA_SUPPORT_INHERITED', 'VELMORA_SUPPORT_ADDED', "
                "'VELMORA_SUPPORT_REMOVED', 'PYTHONPATH')])",
                env={"VELMORA_SUPPORT_ADDED": "added", "VELMORA_SUPPORT_REMOVED": None})
        finally:
            del os.environ["VELMORA_SUPPORT_INHERITED"]
            del os.environ["VELMORA_SUPPORT_REMOVED"]
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "%r\n" % ["kept", "added", None, os.environ.get("PYTHONPATH")])

    def test_preloads_come_after_the_inherited_ones(self):
        fake = os.environ["VELMORA_FAKE_VERSION_LIB"]
        status, out, err = support.run_fresh(
            "import os, sys; sys.stdout.write(os.environ['LD_PRELOAD'] + '\\n' + sys.version + '\\n')",
            env={"LD_PRELOAD": fake})
        self.assertEqual((status, err), (0, ""))
        inherited = os.environ.get("LD_PRELOAD")
        expected = inherited + ":" + fake if inherited else fake
        # Where the interpreter's executable holds its C functions, the preload
        # is there but cannot replace them.
        version = '2.6.9 (fake)' if support.host_functions_replaceable() else sys.version
        self.assertEqual(out, "%s\n%s\n" % (expected, version))

    def test_a_sanitizer_report_of_the_child_reaches_this_stderr(self):
        captured = io.StringIO() if support.PY3 else io.BytesIO()
        sys.stderr, saved = captured, sys.stderr
        try:
            support.run_fresh("import sys; sys.stderr.write('x.cc:1:2: runtime error: y\\n')")
        finally:
            sys.stderr = saved
        self.assertEqual(captured.getvalue(),
                         "sanitizer report from a fresh interpreter:\n"
                         "x.cc:1:2: runtime error: y\n")


class FreshReport(unittest.TestCase):

    def test_returns_the_last_value_reported_with_the_prelude_helpers(self):
        result = support.run_fresh_report(self, """
            def fail():
                raise KeyError('fail')
            report('not the last')
            try:
                fail()
            except KeyError:
                report([name for _, _, name in entries(sys.exc_info()[2])])
            """)
        self.assertEqual(result, ['<module>', 'fail'])

    def test_a_failing_or_silent_interpreter_fails_the_test(self):
        cases = [
            ("sys.stderr.write('broken'); sys.exit(2)", "fresh interpreter failed:\nbroken"),
            ("pass", "fresh interpreter reported nothing:\n"),
        ]
        for source, message in cases:
            with self.assertRaises(AssertionError) as caught:
                support.run_fresh_report(self, source)
            self.assertIn(message, str(caught.exception), source)


class RaisedBy(unittest.TestCase):

    def test_gives_the_exception_and_its_traceback_from_the_helper_on(self):
        error = ValueError('raised')

        def fail():
            raise error
        got, tb = support.raised_by(fail)
        self.assertIs(got, error)
        self.assertEqual([name for _, _, name in support.traceback_entries(tb)],
                         ['raised_by', 'fail'])

    def test_a_call_that_returns_fails(self):
        returns = lambda: None
        with self.assertRaises(AssertionError) as caught:
            support.raised_by(returns)
        self.assertEqual(str(caught.exception), '%r did not fail' % (returns,))


class Reference(unittest.TestCase):

    def test_loads_the_file_beside_the_native_module_once(self):
        import velmora
        folder = os.path.dirname(os.path.abspath(velmora.__file__))
        self.assertTrue(velmora.__file__.endswith(".so"), velmora.__file__)
        reference = support.load_reference()
        self.assertEqual(reference.__name__, "velmora_reference")
        self.assertEqual(reference.__file__, os.path.join(folder, "velmora.py"))
        self.assertIs(sys.modules["velmora_reference"], reference)
        self.assertIs(support.load_reference(), reference)
        self.assertEqual(support.module_dir(), folder)


class TracebackEntries(unittest.TestCase):

    def test_entries_name_file_line_and_function_in_call_order(self):
        namespace = {}
        exec(compile(FIXTURE, "fixture.py", "exec"), namespace)
        try:
            namespace["outer"]()
        except ValueError:
            entries = support.traceback_entries(sys.exc_info()[2])
        self.assertEqual(entries[0][2], "test_entries_name_file_line_and_function_in_call_order")
        self.assertEqual(entries[1:], [("fixture.py", 2, "outer"), ("fixture.py", 5, "inner")])



class ClassFactsTest(unittest.TestCase):
    """The facts read from velmora.py are the contract its lines keep."""

    def test_methods_and_definition_lines(self):
        facts = support.FACTS
        self.assertEqual(facts.methods, ('get_train_classes', 'get_model_index',
                                         'get_model_color', 'get_model_confidence'))
        self.assertEqual(facts.mapping_methods, facts.methods[1:])
        self.assertEqual([facts.definition_line[m] for m in facts.methods], [6, 15, 25, 35])

    def test_statement_lines_follow_each_definition(self):
        facts = support.FACTS
        self.assertEqual(facts.lines['get_train_classes'], {'raise': 7})
        for method in facts.mapping_methods:
            first = facts.definition_line[method]
            self.assertEqual(facts.lines[method],
                             {'obtain': first + 1, 'make': first + 2, 'measure': first + 3,
                              'store': first + 4, 'return': first + 5}, method)
            self.assertEqual(facts.statement(facts.line(method, 'obtain')),
                             'train_classes = self.get_train_classes()')
            self.assertEqual(facts.variables[method], ('self', 'train_classes', 'd', 'i'))
        self.assertEqual(facts.statement(7), 'raise NotImplementedError')

    def test_stored_constants_names_and_entries(self):
        facts = support.FACTS
        self.assertEqual((facts.colour, facts.confidence), ((0, 0, 255), 0.7))
        self.assertEqual(facts.traceback_name('get_model_color'),
                         'velmora.velmora.get_model_color')
        self.assertEqual(facts.entry('get_model_index'),
                         ('velmora.py', 15, 'velmora.velmora.get_model_index'))
        self.assertEqual(facts.entry('get_model_color', 'store'),
                         ('velmora.py', 29, 'velmora.velmora.get_model_color'))
        self.assertEqual(facts.entry('get_train_classes', 7),
                         ('velmora.py', 7, 'velmora.velmora.get_train_classes'))


def leak_hunt():
    """tests/support/leak_hunt.py, imported as a module."""
    folder = os.path.join(os.path.dirname(os.path.abspath(support.__file__)),
                          os.pardir, 'support')
    sys.path.insert(0, folder)
    try:
        import leak_hunt
    finally:
        sys.path.remove(folder)
    return leak_hunt


class LeakHuntTest(unittest.TestCase):

    def test_a_path_leaks_when_every_measured_round_grows_a_count(self):
        hunt = leak_hunt()
        rounds = hunt.MEASURED_ROUNDS
        # (references, blocks) gained in each measured round -> verdict
        cases = [
            ([(0, 0)] * rounds, 'ok'),
            ([(1, 0)] * rounds, 'leaks'),
            ([(0, 1)] * rounds, 'leaks'),
            ([(5, -1)] * rounds, 'leaks'),
            ([(-1, 0)] * rounds, 'drifts'),
            ([(1, 0)] * (rounds - 1) + [(0, 0)], 'ok'),
            ([(-1, 1)] * (rounds - 1) + [(-1, 0)], 'drifts'),
            ([(2, 0), (-2, 0)] * (rounds // 2), 'ok'),
        ]
        for measured, expected in cases:
            self.assertEqual(hunt.verdict(measured), expected, measured)

    @unittest.skipUnless(support.DEBUG_HOST, 'only a debug interpreter counts every reference')
    def test_the_hunt_tells_a_kept_object_from_a_neutral_call(self):
        hunt = leak_hunt()
        leaky = Leaky()
        for call, expected in [(leaky.keep_new_list, 'leaks'),
                               (lambda: leaky.keep_reference(None), 'ok'),
                               (lambda: [object()], 'ok'),
                               (lambda: {}[0], 'ok')]:
            self.assertEqual(hunt.verdict(hunt.deltas(call, 50)), expected)

    def test_a_path_measured_against_a_baseline_leaks_beyond_the_noise_only(self):
        hunt = leak_hunt()
        rounds = hunt.MEASURED_ROUNDS
        # (references, blocks) gained beyond the baseline in each measured
        # round, noise -> verdict
        cases = [
            ([(5, 5)] * rounds, 5, 'ok'),
            ([(6, 0)] * rounds, 5, 'leaks'),
            ([(0, 6)] * (rounds - 1) + [(0, 5)], 5, 'ok'),
            ([(-6, 6)] * rounds, 5, 'leaks'),
            ([(-6, 0)] * rounds, 5, 'drifts'),
            ([(-5, 0)] * rounds, 5, 'ok'),
        ]
        for measured, noise, expected in cases:
            self.assertEqual(hunt.verdict(measured, noise), expected, (measured, noise))

    @unittest.skipUnless(support.DEBUG_HOST, 'only a debug interpreter counts every reference')
    def test_what_the_baseline_keeps_too_is_no_leak(self):
        hunt = leak_hunt()
        leaky = Leaky()
        twice = lambda: (leaky.keep_new_list(), leaky.keep_new_list())
        # call, baseline -> verdict
        for call, baseline, expected in [(leaky.keep_new_list, lambda: None, 'leaks'),
                                         (leaky.keep_new_list, leaky.keep_new_list, 'ok'),
                                         (twice, leaky.keep_new_list, 'leaks'),
                                         (lambda: [object()], lambda: None, 'ok')]:
            self.assertEqual(hunt.verdict(hunt.deltas_against(call, baseline, 50)), expected,
                             (call, baseline))


OTHER_INTERPRETERS = (([support.LEGACY] if support.HOST.legacy_interpreters else [])
                      + ([support.HOST.isolated_interpreters]
                         if support.HOST.isolated_interpreters else []))


@unittest.skipUnless(OTHER_INTERPRETERS, 'no way to make another interpreter here')
class OtherInterpreterTest(unittest.TestCase):

    def test_sent_values_come_back_in_order(self):
        for how in OTHER_INTERPRETERS:
            self.assertEqual(support.run_in_interpreter(how, 'send(1)', """
                                 send([2, 'three'])
                                 send(entries(None))
                                 """), [1, [2, 'three'], []], how)

    def test_what_the_other_interpreter_raised_is_raised_here_with_its_printout(self):
        for how in OTHER_INTERPRETERS:
            try:
                support.run_in_interpreter(how, 'send(1)\nraise KeyError("marker")')
            except support.InterpreterFailed as failure:
                self.assertIn("KeyError: 'marker'", str(failure), how)
            else:
                self.fail(how)
        # Paths that swallow the failures of calls let it through.
        self.assertFalse(issubclass(support.InterpreterFailed, Exception))


class HostWordingTest(unittest.TestCase):

    def test_a_refused_key_is_worded_as_the_store_statement_words_it(self):
        for key in ([], {}, set()):
            namespace = {'key': key}
            statement = support.host_failure(
                lambda: exec_statement('d = {}\nd[key] = 1', namespace))
            self.assertEqual(support.key_refused(key), statement)


def exec_statement(source, namespace):
    exec(compile(source, '<statement>', 'exec'), namespace)


class VersionTableTest(unittest.TestCase):

    def test_every_fact_starts_at_2_7_with_rows_oldest_first(self):
        for fact, rows in support.VERSION_TABLE.items():
            versions = [first for first, _ in rows]
            self.assertEqual(versions[0], (2, 7), fact)
            self.assertEqual(versions, sorted(set(versions)), fact)
            self.assertIs(getattr(support.HOST, fact), support._choose(rows), fact)

    def test_the_last_row_at_or_below_the_running_version_is_chosen(self):
        rows = (((2, 7), 'a'), ((3, 9), 'b'), ((3, 10), 'c'))
        saved = support.VERSION
        # running version -> chosen value; 3.10 is not 3.1
        cases = [((2, 7), 'a'), ((3, 8), 'a'), ((3, 9), 'b'), ((3, 10), 'c'), ((3, 13), 'c')]
        try:
            for version, expected in cases:
                support.VERSION = version
                self.assertEqual(support._choose(rows), expected, version)
        finally:
            support.VERSION = saved

    def test_names_of_gives_the_aliases_of_this_version(self):
        expected = ('__code__', 'func_code') if not support.PY3 else ('__code__',)
        self.assertEqual(support.names_of('__code__'), expected)
        self.assertEqual(support.names_of('__qualname__'), ('__qualname__',))


if __name__ == "__main__":
    unittest.main()
