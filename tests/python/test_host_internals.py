"""What the host layer's shortcuts must never show: a reading of the switch
kept after the settings changed (by the dictionary's version tag or a
watcher, or none when the interpreter has no watcher left), a kept entry
frame that a tracer moved, and a presized dictionary larger than the one
the pure-Python class builds from the same labels."""
import sys
import textwrap
import unittest

import support
from support import FACTS, ReturnsLabels, run_fresh_report
import velmora

settings = sys.modules[FACTS.SETTINGS_NAME]
SWITCH = FACTS.SWITCH
PLAIN_NAMES = [FACTS.traceback_name('get_model_color'), FACTS.traceback_name(FACTS.PROVIDER)]


def entry_tracebacks(tb):
    """The velmora.py entries of a traceback, outermost first."""
    found = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == FACTS.FILE_NAME:
            found.append(tb)
        tb = tb.tb_next
    return found


def failure_entries():
    """(name, tb_lasti, f_lasti, tb_lineno) of each entry of a failing call
    (a base-class instance: two entries); its traceback is gone afterwards."""
    try:
        velmora.velmora().get_model_color()
    except NotImplementedError:
        shown = [(t.tb_frame.f_code.co_name, t.tb_lasti, t.tb_frame.f_lasti, t.tb_lineno)
                 for t in entry_tracebacks(sys.exc_info()[2])]
    support.exc_clear()
    return shown


def shown_names():
    return [name for name, _, _, _ in failure_entries()]


class SwitchReadingTest(support.KeepsSwitch, unittest.TestCase):
    """Whatever tells the module that the settings are unchanged, every
    change of the switch shows at the next failure."""

    def assert_shown(self, shown, how):
        names = shown_names()
        if shown:
            self.assertEqual([name.split(' (')[0] for name in names], PLAIN_NAMES, how)
            self.assertTrue(all(' (src/' in name for name in names), (how, names))
        else:
            self.assertEqual(names, PLAIN_NAMES, how)

    def test_every_way_of_changing_the_switch_shows_at_the_next_failure(self):
        namespace = vars(settings)

        def update(value):
            namespace.update({SWITCH: value})

        def pop_and_store(value):
            namespace.pop(SWITCH, None)
            namespace[SWITCH] = value

        def set_default(value):
            namespace.pop(SWITCH, None)
            namespace.setdefault(SWITCH, value)

        def replace_all(value):
            saved = dict(namespace)
            namespace.clear()
            saved[SWITCH] = value
            namespace.update(saved)

        ways = [('setattr', lambda value: setattr(settings, SWITCH, value)),
                ('item store', lambda value: namespace.__setitem__(SWITCH, value)),
                ('update', update), ('pop and store', pop_and_store),
                ('setdefault', set_default), ('clear and update', replace_all)]
        for how, change in ways:
            for shown in (True, False, True, False):
                change(shown)
                # Twice: the second failure may take the reading the first made.
                self.assert_shown(shown, (how, shown))
                self.assert_shown(shown, (how, shown, 'again'))

    def test_the_switch_made_by_a_failure_reads_false_until_changed(self):
        vars(settings).pop(SWITCH, None)
        self.assert_shown(False, 'created')
        self.assertIs(vars(settings)[SWITCH], False)
        setattr(settings, SWITCH, True)
        self.assert_shown(True, 'set after creation')

    def test_an_interpreter_without_a_free_watcher_reads_the_switch_every_time(self):
        # The watcher slots are the interpreter's: filled in a fresh one
        # before the module is imported, the module gets none.
        result = run_fresh_report(self, support.TAKING_EVERY_WATCHER + textwrap.dedent('''
            if taken is None:
                report(None)
                raise SystemExit
            import velmora
            settings = sys.modules[FACTS.SETTINGS_NAME]
            shown = []
            for value in (True, False, True, True, False, False):
                setattr(settings, FACTS.SWITCH, value)
                try:
                    velmora.velmora().get_model_color()
                except NotImplementedError:
                    shown.append([name for _, _, name in entries(sys.exc_info()[2])[1:]])
            report((taken, shown))
            '''))
        if result is None:
            self.skipTest('no _testcapi.add_dict_watcher (before 3.12)')
        taken, shown = result
        self.assertGreater(taken, 0)
        for names, on in zip(shown, (True, False, True, True, False, False)):
            if on:
                self.assertEqual([name.split(' (')[0] for name in names], PLAIN_NAMES)
                self.assertTrue(all(' (src/' in name for name in names), names)
            else:
                self.assertEqual(names, PLAIN_NAMES)


class KeptFrameTest(unittest.TestCase):
    """A frame kept for the next failure's entry must look as a new one does,
    whatever a user did to it while a traceback lent it out."""

    def test_a_frame_moved_by_a_tracer_of_another_frame_is_not_shown_again(self):
        fresh = failure_entries()
        self.assertEqual(failure_entries(), fresh)
        error, tb = support.raised_by(velmora.velmora().get_model_color)
        support.forget_traceback(error)
        frames = [t.tb_frame for t in entry_tracebacks(tb)]
        moved = []
        held = [frames]  # dropped below; the tracer reads them through this

        def victim():
            first = 1
            return first

        def tracer(frame, event, arg):
            # A line event of another frame: the host lets its tracer set the
            # line of any frame (3.12 on), which moves the frame's
            # instruction pointer and leaves f_lineno as it was.
            if event == 'line' and frame.f_code is victim.__code__ and not moved:
                for kept in held[0]:
                    try:
                        kept.f_lineno = kept.f_code.co_firstlineno
                        moved.append(True)
                    except ValueError:
                        moved.append(False)
            return tracer

        previous = sys.gettrace()
        sys.settrace(tracer)
        try:
            victim()
        finally:
            sys.settrace(previous)
        self.assertEqual(len(moved), len(frames))
        del held[:], frames, tb, error
        self.assertEqual(failure_entries(), fresh)
        self.assertEqual(failure_entries(), fresh)

    def test_kept_frames_cost_no_reference_or_block(self):
        support.assert_refcount_neutral(
            self, failure_entries, [velmora.velmora, settings], calls=500)


def pure_result(labels, method):
    return getattr(PureModel(labels), method)()


# How much larger the host makes a dictionary of 6 entries than one of 5,
# which its smallest table holds: one step of its tables.
SMALLEST_STEP = sys.getsizeof(dict.fromkeys(range(6))) - sys.getsizeof(dict.fromkeys(range(5)))


class PresizeTest(unittest.TestCase):
    """A dictionary presized for the stores an exact list or tuple will make
    is never larger than the pure-Python class's, which grows from {} by
    the same stores: duplicates and keys of `str` included.  Where
    duplicates leave no more entries than the smallest table holds, the
    module's copy may be one step larger (the host sizes a copy into an
    empty dictionary so), never more."""

    CASES = [
        ('text labels, all the same', ['bg'] + ['x'] * 100000),
        ('integer labels, all the same', [0] + [7] * 100000),
        ('distinct text labels', ['bg'] + ['class%d' % i for i in range(1000)]),
        ('distinct integer labels', [0] + list(range(1, 1001))),
        ('integer labels, each twice', [0] + list(range(500)) * 2),
        ('integer labels, a few duplicates', [0] + list(range(1000)) + [1, 2, 3]),
        ('text first, integers after', ['bg', 'first'] + list(range(1000))),
        ('integer first, text after', ['bg', 0] + ['class%d' % i for i in range(1000)]),
        ('float labels with duplicates', [0.0] + [i / 4.0 for i in range(200)] * 3),
        ('tuple of distinct integers', tuple(range(1001))),
        ('tuple of repeated text', ('bg',) + ('a', 'b') * 5000),
        ('just above the smallest table', [0, 1, 2, 3, 4, 5, 6]),
        ('just above the smallest table, repeated', [0, 1, 1, 1, 1, 1, 1]),
        ('five integers, repeated', [0] + list(range(5)) * 3),
        ('table boundaries', [0] + list(range(1, 22)) + list(range(1, 86)) * 2),
    ]

    def test_results_are_no_larger_than_the_pure_python_ones(self):
        for name, labels in self.CASES:
            for method in FACTS.mapping_methods:
                native = getattr(ReturnsLabels(labels), method)()
                pure = pure_result(labels, method)
                self.assertEqual(native, pure, (name, method))
                self.assertEqual(list(native), list(pure), (name, method))
                bound = SMALLEST_STEP if len(pure) <= 5 else 0
                self.assertLessEqual(sys.getsizeof(native), sys.getsizeof(pure) + bound,
                                     (name, method))

    def test_the_copy_of_a_presized_dictionary_keeps_counts(self):
        labels = [0] + [7, 8] * 20
        model = ReturnsLabels(labels)
        for method in FACTS.mapping_methods:
            call = getattr(model, method)
            support.assert_refcount_neutral(self, call, labels + [FACTS.colour, FACTS.confidence],
                                            calls=500)


PureModel = None


def setUpModule():
    global PureModel
    reference = support.load_reference()

    class Pure(getattr(reference, FACTS.CLASS_NAME)):
        def __init__(self, labels):
            self.labels = labels

        def get_train_classes(self):
            return self.labels

    PureModel = Pure


if __name__ == '__main__':
    unittest.main()
