"""Traceback entries as Python code sees them: the switch that adds native
positions, the code objects the entries share, and the printout that shows
the statements of the installed velmora.py."""
import dis
import gc
import inspect
import os
import re
import sys
import traceback
import unittest
import weakref

import support
# run_fresh_report runs a source in a fresh interpreter after
# support.FRESH_PRELUDE, which gives it entries(tb), report(value) and
# builtins.
from support import FACTS, HOST, class_function, run_fresh_report
import velmora

SETTINGS_NAME = FACTS.SETTINGS_NAME
SWITCH = FACTS.SWITCH
settings = sys.modules[SETTINGS_NAME]
PROJECT_ROOT = os.environ.get('VELMORA_PROJECT_ROOT') or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

INIT_SOURCE = FACTS.INIT_SOURCE
ENTRIES_SOURCE = FACTS.ENTRIES_SOURCE
BODIES_SOURCE = FACTS.BODIES_SOURCE

MAPPING_METHODS = FACTS.mapping_methods
DEFINITION_LINE = FACTS.definition_line
RAISE_LINE = FACTS.line(FACTS.PROVIDER, 'raise')

# "NAME (PATH:LINE)"
NATIVE_POSITION = re.compile(r'^(.*) \(([^()]+):(\d+)\)$')

def velmora_tracebacks(call):
    """The traceback objects of the velmora.py entries of call()'s failure,
    outermost first, and the exception."""
    error, tb = support.raised_by(call)
    found = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == 'velmora.py':
            found.append(tb)
        tb = tb.tb_next
    return found, error


def entry_names(call):
    return [tb.tb_frame.f_code.co_name for tb in velmora_tracebacks(call)[0]]


def entry_codes(call):
    return [tb.tb_frame.f_code for tb in velmora_tracebacks(call)[0]]


# --- Fixtures ---------------------------------------------------------------

ORIGINAL_ERROR = LookupError('the failure being reported')


def ProviderRaises():
    return support.ProviderRaises(ORIGINAL_ERROR)


def NoLabels():
    return support.ReturnsLabels(None)


def MissingKey():
    return support.ReturnsLabels({0: 'x', 5: 'y'})


def UnhashableLabel():
    return support.ReturnsLabels(['x', []])


def LabelsXY():
    return support.ReturnsLabels(['x', 'y'])


Unrelated = support.Unrelated


class RaisesOnTruthTest(object):
    """A switch value whose truth test raises."""

    def __init__(self):
        self.tests = 0

    def __nonzero__(self):
        self.tests += 1
        raise ValueError('truth test failed')

    __bool__ = __nonzero__


class DeletesSwitchOnTruthTest(object):
    """A switch value whose truth test deletes the switch, leaving this
    object with no reference but the reader's."""

    def __nonzero__(self):
        delattr(settings, SWITCH)
        return True

    __bool__ = __nonzero__


# exit, method, call provoking it, Python line, native source file
EXITS = []
for _method in MAPPING_METHODS:
    _line = DEFINITION_LINE[_method]
    _lines = FACTS.lines[_method]
    EXITS += [
        ('provider lookup', _method, lambda m=_method: class_function(m)(Unrelated()),
         _lines['obtain'], BODIES_SOURCE),
        ('provider call', _method, lambda m=_method: getattr(ProviderRaises(), m)(),
         _lines['obtain'], BODIES_SOURCE),
        ('length', _method, lambda m=_method: getattr(NoLabels(), m)(),
         _lines['measure'], BODIES_SOURCE),
        ('item', _method, lambda m=_method: getattr(MissingKey(), m)(),
         _lines['store'], BODIES_SOURCE),
        ('store', _method, lambda m=_method: getattr(UnhashableLabel(), m)(),
         _lines['store'], BODIES_SOURCE),
    ]
for _method in DEFINITION_LINE:
    EXITS += [
        ('positional count', _method, lambda m=_method: class_function(m)(),
         DEFINITION_LINE[_method], ENTRIES_SOURCE),
        ('keyword', _method, lambda m=_method: class_function(m)(LabelsXY(), self=None),
         DEFINITION_LINE[_method], ENTRIES_SOURCE),
    ]
EXITS.append(('raise', 'get_train_classes', velmora.velmora().get_train_classes, RAISE_LINE,
              BODIES_SOURCE))
del _method, _line, _lines


def exit_site(exit, method):
    """What names an exit's native position: exits the host makes one step
    (reading and calling the provider, on Python 3) share it."""
    if HOST.provider_lookup_is_call and exit in ('provider lookup', 'provider call'):
        exit = 'provider lookup and call'
    return exit, method


class SwitchTestCase(support.KeepsSwitch, unittest.TestCase):
    """Leaves the switch as it found it."""

    def assert_native_position(self, shown, name, path):
        """`shown` is "name (path:LINE)" with LINE a failure site in that file
        of the project; returns (path, LINE)."""
        match = NATIVE_POSITION.match(shown)
        self.assertTrue(match, shown)
        self.assertEqual(match.group(1), name, shown)
        self.assertEqual(match.group(2), path, shown)
        line = int(match.group(3))
        with open(os.path.join(PROJECT_ROOT, path)) as source:
            lines = source.readlines()
        self.assertTrue(0 < line <= len(lines), shown)
        self.assertIn('VELMORA_SITE()', lines[line - 1], shown)
        return path, line


class SwitchTest(SwitchTestCase):

    TRUE_VALUES = [True, 1, -1, 2.5, 'yes', u'yes', [0], (None,)]
    FALSE_VALUES = [False, 0, 0.0, '', u'', None, [], ()]
    PLAIN = ['velmora.velmora.get_model_index', 'velmora.velmora.get_train_classes']

    def test_first_failure_in_a_fresh_process_creates_the_switch_as_false(self):
        result = run_fresh_report(self, '''
            import velmora
            settings = sys.modules['%s']
            after_import = hasattr(settings, '%s')
            try:
                velmora.velmora().get_model_index()
            except NotImplementedError:
                failed = entries(sys.exc_info()[2])[1:]
            report((after_import, vars(settings)['%s'] is False, failed))
            ''' % (SETTINGS_NAME, SWITCH, SWITCH))
        self.assertEqual(result, (False, True, [
            FACTS.entry('get_model_index', 'obtain'), FACTS.entry(FACTS.PROVIDER, 'raise')]))

    def test_true_values_add_the_native_position(self):
        for value in self.TRUE_VALUES:
            setattr(settings, SWITCH, value)
            tracebacks, _ = velmora_tracebacks(velmora.velmora().get_model_index)
            self.assertEqual([tb.tb_lineno for tb in tracebacks],
                             [FACTS.line('get_model_index', 'obtain'), RAISE_LINE], repr(value))
            names = [tb.tb_frame.f_code.co_name for tb in tracebacks]
            self.assert_native_position(names[0], self.PLAIN[0], BODIES_SOURCE)
            self.assert_native_position(names[1], self.PLAIN[1], BODIES_SOURCE)
            self.assertIs(getattr(settings, SWITCH), value)

    def test_false_values_give_plain_names(self):
        for value in self.FALSE_VALUES:
            setattr(settings, SWITCH, value)
            self.assertEqual(entry_names(velmora.velmora().get_model_index), self.PLAIN,
                             repr(value))
            self.assertIs(getattr(settings, SWITCH), value)

    def test_truth_test_that_raises_gives_plain_names_and_is_discarded(self):
        value = RaisesOnTruthTest()
        setattr(settings, SWITCH, value)
        tracebacks, error = velmora_tracebacks(ProviderRaises().get_model_color)
        self.assertIs(error, ORIGINAL_ERROR)
        self.assertEqual([tb.tb_frame.f_code.co_name for tb in tracebacks],
                         ['velmora.velmora.get_model_color'])
        self.assertGreaterEqual(value.tests, 1)
        # Nothing of the truth test's error is left behind.
        self.assertEqual(sys.exc_info(), (None, None, None))
        self.assertEqual(LabelsXY().get_model_index(), {'y': 1})

    def test_truth_test_that_deletes_the_switch(self):
        setattr(settings, SWITCH, DeletesSwitchOnTruthTest())
        names = entry_names(velmora.velmora().get_model_index)
        # The innermost entry is added first: its truth test deleted the
        # switch, and the next entry made it again.
        self.assert_native_position(names[1], self.PLAIN[1], BODIES_SOURCE)
        self.assertEqual(names[0], self.PLAIN[0])
        self.assertIs(vars(settings).get(SWITCH), False)

    def test_deleted_switch_is_made_again_as_false(self):
        setattr(settings, SWITCH, True)
        delattr(settings, SWITCH)
        self.assertEqual(entry_names(velmora.velmora().get_model_index), self.PLAIN)
        self.assertIs(vars(settings)[SWITCH], False)


class NativePositionTest(SwitchTestCase):

    def test_every_exit_shows_a_native_position_of_its_own(self):
        setattr(settings, SWITCH, True)
        positions = {}  # site -> position
        for exit, method, call, python_line, path in EXITS:
            case = (exit, method)
            tracebacks, _ = velmora_tracebacks(call)
            own = tracebacks[0]
            self.assertEqual(own.tb_lineno, python_line, case)
            self.assertEqual(own.tb_frame.f_code.co_firstlineno, python_line, case)
            position = self.assert_native_position(
                own.tb_frame.f_code.co_name, 'velmora.velmora.' + method, path)
            site = exit_site(exit, method)
            if site in positions:
                self.assertEqual(position, positions[site], case)
            else:
                others = [s for s, p in positions.items() if p == position]
                self.assertEqual(others, [], case)
                positions[site] = position
        self.assertEqual(len(positions), len(set(exit_site(e, m) for e, m, _, _, _ in EXITS)))

    def test_same_exits_show_plain_names_with_the_switch_off(self):
        setattr(settings, SWITCH, False)
        for exit, method, call, python_line, _ in EXITS:
            own = velmora_tracebacks(call)[0][0]
            self.assertEqual((own.tb_frame.f_code.co_filename, own.tb_lineno,
                              own.tb_frame.f_code.co_name),
                             ('velmora.py', python_line, 'velmora.velmora.' + method),
                             (exit, method))

    def test_entry_frames_run_in_the_module_dictionary(self):
        # 2.7: the module's dictionary; Python 3: one small dictionary of the
        # module's own, without the loader that would hide velmora.py from
        # the traceback printout.
        seen = []
        for _ in range(2):
            for tb in velmora_tracebacks(velmora.velmora().get_model_confidence)[0]:
                frame_globals = tb.tb_frame.f_globals
                if HOST.entry_globals_are_module_dict:
                    self.assertIs(frame_globals, vars(velmora))
                else:
                    self.assertEqual(sorted(frame_globals), ['__builtins__', '__name__'])
                    self.assertEqual(frame_globals['__name__'], FACTS.MODULE_NAME)
                seen.append(frame_globals)
                self.assertEqual(tb.tb_frame.f_lineno, tb.tb_lineno)
        self.assertEqual(set(map(id, seen)), set([id(seen[0])]))

    def test_initialisation_entry_shows_its_native_position(self):
        # A switch set before the import, on a settings module made by
        # Python code: the module uses that one.
        result = run_fresh_report(self, '''
            import types
            settings = types.ModuleType('%s')
            settings.%s = True
            sys.modules[settings.__name__] = settings
            saved = builtins.NotImplementedError
            del builtins.NotImplementedError
            try:
                import velmora
            except NameError:
                failed = entries(sys.exc_info()[2])[1:]
            builtins.NotImplementedError = saved
            import velmora
            report((failed, sys.modules['%s'] is settings))
            ''' % (SETTINGS_NAME, SWITCH, SETTINGS_NAME))
        failed, same_settings = result
        self.assertTrue(same_settings)
        self.assertEqual([entry[:2] for entry in failed], [('velmora.py', RAISE_LINE)])
        self.assert_native_position(failed[0][2], 'init velmora', INIT_SOURCE)


class CodeSharingTest(SwitchTestCase):

    def test_failures_at_one_line_share_code_objects(self):
        setattr(settings, SWITCH, False)
        first = entry_codes(velmora.velmora().get_model_index)
        again = entry_codes(velmora.velmora().get_model_index)
        self.assertEqual(len(first), 2)
        for a, b in zip(first, again):
            self.assertIs(a, b)
        # Two exits at one Python line: one key while the switch is off.
        lookup = entry_codes(lambda: class_function('get_model_index')(Unrelated()))
        self.assertIs(lookup[0], first[0])
        item = entry_codes(MissingKey().get_model_color)
        store = entry_codes(UnhashableLabel().get_model_color)
        self.assertIs(item[0], store[0])

    def test_switch_on_and_off_use_separate_code_objects_each_reused(self):
        fail = velmora.velmora().get_model_index
        setattr(settings, SWITCH, False)
        plain = entry_codes(fail)
        setattr(settings, SWITCH, True)
        native = entry_codes(fail)
        for p, n in zip(plain, native):
            self.assertIsNot(p, n)
            self.assertEqual(p.co_firstlineno, n.co_firstlineno)
            self.assertTrue(n.co_name.startswith(p.co_name + ' ('), n.co_name)
        setattr(settings, SWITCH, 'on')
        for n, again in zip(native, entry_codes(fail)):
            self.assertIs(again, n)
        setattr(settings, SWITCH, 0)
        for p, again in zip(plain, entry_codes(fail)):
            self.assertIs(again, p)
        # With the switch on, exits at one Python line keep their own codes
        # (one exit on Python 3 for reading and calling the provider).
        setattr(settings, SWITCH, True)
        lookup = entry_codes(lambda: class_function('get_model_index')(Unrelated()))
        if HOST.provider_lookup_is_call:
            self.assertIs(lookup[0], native[0])
        else:
            self.assertIsNot(lookup[0], native[0])
        item = entry_codes(MissingKey().get_model_color)
        store = entry_codes(UnhashableLabel().get_model_color)
        self.assertEqual(item[0].co_firstlineno, store[0].co_firstlineno)
        self.assertIsNot(item[0], store[0])

    def test_line_shared_with_initialisation_names_the_method(self):
        # The failed import leaves a code object for line 7 named
        # "init velmora"; the method failing at line 7 later must not use it.
        result = run_fresh_report(self, '''
            saved = builtins.NotImplementedError
            del builtins.NotImplementedError
            try:
                import velmora
            except NameError:
                failed_import = entries(sys.exc_info()[2])[1:]
            builtins.NotImplementedError = saved
            import velmora
            def codes():
                try:
                    velmora.velmora().get_train_classes()
                except NotImplementedError:
                    tb = sys.exc_info()[2].tb_next
                    return tb.tb_frame.f_code, entries(tb)
            first_code, first = codes()
            second_code, second = codes()
            report((failed_import, first, second, first_code is second_code))
            ''')
        failed_import, first, second, reused = result
        self.assertEqual(failed_import, [('velmora.py', RAISE_LINE, 'init velmora')])
        method_entry = [FACTS.entry(FACTS.PROVIDER, 'raise')]
        self.assertEqual(first, method_entry)
        self.assertEqual(second, method_entry)
        # The right code object replaced the cached one.
        self.assertTrue(reused)


def entry_frames():
    """The frames of the velmora.py entries of a failure, outermost first,
    held by nothing else once the caller drops them (no cycle through a
    frame of the test's keeps them)."""
    try:
        velmora.velmora().get_model_index()
    except NotImplementedError:
        tb = sys.exc_info()[2]
    frames = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == 'velmora.py':
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    return frames


def change_entry_frames(change):
    """Applies change() to the frames of a failure's entries, then drops
    them."""
    for frame in entry_frames():
        change(frame)


class Tracer(object):
    def __call__(self, *arguments):
        return self


def tracing(tracer):
    return lambda frame: setattr(frame, 'f_trace', tracer)


class EntryFramesTest(unittest.TestCase):
    """Each failure's entries have frames of their own while its traceback
    lives, and what a user changes on one never shows in a later traceback
    (where the module reuses frames that nothing holds any more)."""

    def test_tracebacks_alive_together_have_frames_of_their_own(self):
        first = entry_frames()
        second = entry_frames()
        self.assertEqual(len(first), 2)
        for a, b in zip(first, second):
            self.assertIsNot(a, b)
            self.assertIs(a.f_code, b.f_code)
            self.assertIs(a.f_globals, b.f_globals)
            self.assertEqual(a.f_lineno, b.f_lineno)

    def test_changes_to_a_dropped_frame_do_not_show_later(self):
        def set_tracer(frame):
            frame.f_trace = Tracer()

        def store_local(frame):
            # Where the locals are the globals (2.7, 3.8), storing would
            # change every entry's globals instead.
            if frame.f_locals is not frame.f_globals:
                frame.f_locals['mark'] = 1

        changes = [set_tracer, store_local]
        if hasattr(entry_frames()[0], 'f_trace_lines'):
            changes.append(lambda frame: setattr(frame, 'f_trace_lines', False))
            changes.append(lambda frame: setattr(frame, 'f_trace_opcodes', True))

        def seen(frame):
            return (frame.f_trace, getattr(frame, 'f_trace_lines', True),
                    getattr(frame, 'f_trace_opcodes', False), 'mark' in frame.f_locals)

        as_made = (None, True, False, False)
        for change in changes:
            change_entry_frames(change)
            for frame in entry_frames():
                self.assertEqual(seen(frame), as_made, change)

    def test_dropped_frames_are_kept_for_the_next_failure_where_reused(self):
        # In a fresh interpreter, where no other traceback holds a frame of
        # velmora.py: after a failure whose traceback is gone, the frames the
        # module keeps, and those of the next failure.
        kept, next_failure = run_fresh_report(self, '''
            import gc, types
            import velmora
            def fail():
                try:
                    velmora.velmora().get_model_index()
                except NotImplementedError:
                    return entries(sys.exc_info()[2])
            def kept_frames():
                return sorted(id(o) for o in gc.get_objects()
                              if isinstance(o, types.FrameType)
                              and o.f_code.co_filename == 'velmora.py')
            fail()
            kept = kept_frames()
            from test_traceback import entry_frames
            frames = entry_frames()
            report((kept, sorted(id(frame) for frame in frames)))
            ''')
        self.assertEqual(len(next_failure), 2)
        if support.ENTRY_FRAMES_REUSED:
            self.assertEqual(kept, next_failure)
        else:
            self.assertEqual(kept, [])

    def test_a_tracer_left_on_a_dropped_frame_is_released_by_the_next_failure(self):
        tracer = Tracer()
        released = weakref.ref(tracer)
        change_entry_frames(tracing(tracer))
        del tracer
        # Up to 3.10 an entry's frame links to its caller's, whose list of
        # the frames closes a cycle.
        gc.collect()
        entry_frames()
        gc.collect()
        self.assertIsNone(released())


class EntryGlobalsTest(unittest.TestCase):
    """The entries' globals are a small dictionary that a user reaches as a
    frame's f_globals (Python 3).  Whatever a user does to it, later failures
    keep every entry, with globals as the module made them; the frames that
    hold the changed dictionary keep it."""

    CHANGES = [
        ('builtins deleted', lambda g: g.pop('__builtins__')),
        ('builtins replaced', lambda g: g.__setitem__('__builtins__', {})),
        ('name changed', lambda g: g.__setitem__('__name__', 'other')),
        ('name deleted', lambda g: g.pop('__name__')),
        ('a key added', lambda g: g.__setitem__('extra', 1)),
        ('emptied', lambda g: g.clear()),
    ]

    def setUp(self):
        if HOST.entry_globals_are_module_dict:
            self.skipTest("2.7's entries run in the module's own dictionary")

    def assert_as_made(self, frame_globals, label):
        self.assertEqual(sorted(frame_globals), ['__builtins__', '__name__'], label)
        self.assertEqual(frame_globals['__name__'], FACTS.MODULE_NAME, label)
        self.assertIs(frame_globals['__builtins__'], support.builtins, label)

    def test_a_changed_dictionary_never_loses_an_entry(self):
        expected = entry_names(velmora.velmora().get_model_index)
        self.assertEqual(len(expected), 2)
        for label, change in self.CHANGES:
            held = entry_frames()
            changed = held[0].f_globals
            change(changed)
            frames = entry_frames()
            self.assertEqual([frame.f_code.co_name for frame in frames], expected, label)
            for frame in frames:
                self.assertIsNot(frame.f_globals, changed, label)
                self.assert_as_made(frame.f_globals, label)
            for frame in held:
                self.assertIs(frame.f_globals, changed, label)
            self.assertEqual(entry_names(velmora.velmora().get_model_index), expected, label)

    def test_failures_after_a_change_are_reference_neutral(self):
        for label, change in self.CHANGES:
            change(entry_frames()[0].f_globals)
            support.assert_refcount_neutral(
                self, velmora.velmora().get_model_index, [velmora.velmora, support.builtins],
                calls=300)


class PrintoutTest(unittest.TestCase):

    def test_tools_read_the_entries_and_their_statements(self):
        # The entries' frames come from outside the evaluation loop: the
        # tools that read frames and code objects accept them, and find the
        # statements in the installed velmora.py by the entries' globals.
        tracebacks, _ = velmora_tracebacks(UnhashableLabel().get_model_confidence)
        store = FACTS.line('get_model_confidence', 'store')
        self.assertEqual([tb.tb_lineno for tb in tracebacks], [store])
        for tb in tracebacks:
            saved, sys.stdout = sys.stdout, support.TextSink()
            try:
                dis.dis(tb.tb_frame.f_code)
            finally:
                sys.stdout = saved
            # (file, line, name, statement)
            self.assertEqual(tuple(traceback.extract_tb(tb)[0]),
                             FACTS.entry('get_model_confidence', 'store')
                             + (FACTS.statement(store),))
            frame_info = inspect.getframeinfo(tb)
            self.assertEqual(frame_info[:3], FACTS.entry('get_model_confidence', 'store'))

    def test_printout_shows_statements_of_the_installed_python_form(self):
        status, out, err = support.run_fresh('''
            import os, sys, tempfile, traceback
            os.chdir(tempfile.mkdtemp())
            assert not os.path.exists('velmora.py')
            import velmora
            assert velmora.__file__.endswith('.so'), velmora.__file__
            class UnhashableLabel(velmora.velmora):
                def get_train_classes(self):
                    return ['x', []]
            for model in (velmora.velmora(), UnhashableLabel()):
                try:
                    model.get_model_color()
                except Exception:
                    traceback.print_exc(file=sys.stdout)
            os.rmdir(os.getcwd())
            ''')
        self.assertEqual(status, 0, err)
        installed = os.path.join(os.path.dirname(velmora.__file__), 'velmora.py')
        with open(installed) as source:
            lines = [line.strip() for line in source]
        obtain, store = [FACTS.line('get_model_color', kind) for kind in ('obtain', 'store')]
        self.assertEqual(lines[obtain - 1], FACTS.statement(obtain))
        self.assertEqual(lines[store - 1], FACTS.statement(store))
        self.assertIn('  File "velmora.py", line %d, in velmora.velmora.get_model_color\n'
                      '    %s\n'
                      '  File "velmora.py", line %d, in velmora.velmora.get_train_classes\n'
                      '    %s\n'
                      'NotImplementedError\n'
                      % (obtain, FACTS.statement(obtain), RAISE_LINE, FACTS.statement(RAISE_LINE)),
                      out)
        self.assertIn('  File "velmora.py", line %d, in velmora.velmora.get_model_color\n'
                      '    %s\n'
                      'TypeError: %s\n'
                      % (store, FACTS.statement(store), support.key_refused([])[1]),
                      out)


if __name__ == '__main__':
    unittest.main()
