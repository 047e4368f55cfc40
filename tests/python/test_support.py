"""The shared test helpers catch what they exist to catch."""

import os
import StringIO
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
    pass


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
        self.assertRegexpMatches(str(caught.exception),
                                 r"^objects tracked by the collector: (\d+) before, \d+ after 100 calls$")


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
                "import os; print [os.environ.get(k) for k in ("
                "'VELMORA_SUPPORT_INHERITED', 'VELMORA_SUPPORT_ADDED', "
                "'VELMORA_SUPPORT_REMOVED', 'PYTHONPATH')]",
                env={"VELMORA_SUPPORT_ADDED": "added", "VELMORA_SUPPORT_REMOVED": None})
        finally:
            del os.environ["VELMORA_SUPPORT_INHERITED"]
            del os.environ["VELMORA_SUPPORT_REMOVED"]
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "%r\n" % ["kept", "added", None, os.environ.get("PYTHONPATH")])

    def test_preloads_come_after_the_inherited_ones(self):
        fake = os.environ["VELMORA_FAKE_VERSION_LIB"]
        status, out, err = support.run_fresh(
            "import os, sys; print os.environ['LD_PRELOAD']; print sys.version",
            env={"LD_PRELOAD": fake})
        self.assertEqual((status, err), (0, ""))
        inherited = os.environ.get("LD_PRELOAD")
        expected = inherited + ":" + fake if inherited else fake
        self.assertEqual(out, "%s\n2.6.9 (fake)\n" % expected)

    def test_a_sanitizer_report_of_the_child_reaches_this_stderr(self):
        captured = StringIO.StringIO()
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
        exec compile(FIXTURE, "fixture.py", "exec") in namespace
        try:
            namespace["outer"]()
        except ValueError:
            entries = support.traceback_entries(sys.exc_info()[2])
        self.assertEqual(entries[0][2], "test_entries_name_file_line_and_function_in_call_order")
        self.assertEqual(entries[1:], [("fixture.py", 2, "outer"), ("fixture.py", 5, "inner")])


if __name__ == "__main__":
    unittest.main()
