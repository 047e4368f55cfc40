"""velmora in the other interpreters of a process: legacy ones (made by
_testcapi.run_in_subinterp; they share the main interpreter's lock) and
isolated ones (a lock and an allocator of their own), importing the module
before or after the main interpreter does; frames and tracebacks that
outlive an interpreter, on either side; isolated interpreters in threads at
once; the main interpreter's counts across many interpreters' lives; and the
interpreter pool of 3.14.  Every case runs in a fresh process, so that a
crash fails the case and not the test run."""
import inspect
import os
import shutil
import sys
import tempfile
import textwrap
import unittest

import support
# The fresh processes run FRESH_PRELUDE (entries(tb), report(value),
# builtins, FACTS), INTERPRETERS_PRELUDE (run_in(how, source), whose source
# has send(value) and entries(tb)) and PRELUDE below.
from support import FACTS, HOST, LEGACY, run_fresh_report
import velmora

ISOLATED = HOST.isolated_interpreters
REFUSAL = HOST.other_interpreter_refusal
KINDS = ([LEGACY] if HOST.legacy_interpreters else []) + ([ISOLATED] if ISOLATED else [])
# Which interpreter imports the module first: the main one, or another one
# (which has ended when the main one imports it).
ORDERS = ('main first', 'other first')
NO_OTHER_INTERPRETERS = ('this interpreter offers no way to make another one '
                         "(2.7's _testcapi has no run_in_subinterp)")
REFUSED = 'Python %d.%d refuses other interpreters the module' % support.VERSION
MAPPING_METHODS = FACTS.mapping_methods
PROVIDER_ENTRY = FACTS.entry(FACTS.PROVIDER, 'raise')

NAMES = {'methods': FACTS.methods, 'mapping_methods': MAPPING_METHODS,
         'settings': FACTS.SETTINGS_NAME, 'switch': FACTS.SWITCH,
         'registry': FACTS.REGISTRY_NAME, 'method_type': FACTS.METHOD_TYPE_NAME}


def observe(velmora, entries, names):
    """What Python code sees of the module in the running interpreter, as
    literals: the methods' results, failures and their velmora.py entries
    (with the switch off, on and off again), introspection, the registry and
    the settings module.  `entries` is support.traceback_entries."""
    import pickle
    import sys
    cls = velmora.velmora

    class Labels(cls):
        def __init__(self, labels):
            self.labels = labels

        def get_train_classes(self):
            return self.labels

    def failure(call):
        try:
            call()
        except Exception as error:
            shown = [entry for entry in entries(sys.exc_info()[2]) if entry[0] == 'velmora.py']
            return type(error).__name__, str(error), shown
        return 'no failure'

    mapping = names['mapping_methods']
    seen = {}
    model = Labels(['background', 'cat', 'dog', 'cat', 7])
    results = [getattr(model, name)() for name in mapping]
    again = [getattr(model, name)() for name in mapping]
    seen['results'] = results
    seen['by keyword self'] = [cls.__dict__[name](self=model) for name in mapping] == results
    seen['values shared'] = [len(set(id(value) for value in list(first.values()) +
                                     list(second.values())))
                             for first, second in zip(results, again)]
    seen['failures'] = [failure(getattr(cls(), name)) for name in names['methods']]
    seen['provider failures'] = [failure(getattr(Labels(labels), name))
                                 for labels in (None, 3, ['background', ['unhashable']])
                                 for name in mapping]
    function = cls.__dict__['get_model_index']
    seen['binding failures'] = [failure(function), failure(lambda: function(model, 1)),
                                failure(lambda: function(model, label=1))]
    settings = sys.modules[names['settings']]
    seen['switch made'] = vars(settings).get(names['switch'], 'missing')
    setattr(settings, names['switch'], True)
    try:
        seen['native positions'] = failure(cls().get_model_color)
    finally:
        setattr(settings, names['switch'], False)
    seen['switch off again'] = failure(cls().get_model_color)
    registry = sys.modules[names['registry']]
    seen['registry'] = sorted(name for name in vars(registry) if not name.startswith('__'))
    seen['functions'] = [
        (f.__name__, f.__qualname__, f.__module__, f.__code__.co_firstlineno,
         f.__code__.co_varnames, f.__code__.co_filename, type(f).__name__,
         type(f) is getattr(registry, names['method_type']), f.__globals__ is vars(velmora),
         pickle.loads(pickle.dumps(f)) is f, getattr(model, f.__name__).__func__ is f)
        for f in (cls.__dict__[name] for name in names['methods'])]
    seen['module keys'] = sorted(vars(velmora))
    seen['class keys'] = sorted(cls.__dict__)
    seen['imported module'] = sys.modules['velmora'] is velmora
    return seen


def objects_of(velmora, names):
    """The objects that the module made in the running interpreter: each of
    them belongs to that interpreter alone."""
    import sys
    cls = velmora.velmora
    functions = [cls.__dict__[name] for name in names['methods']]

    class Labels(cls):
        def get_train_classes(self):
            return ['background', 'x']

    return ([velmora, vars(velmora), cls, vars(cls), sys.modules[names['settings']],
             sys.modules[names['registry']], type(functions[0])]
            + functions + [f.__code__ for f in functions]
            + [Labels().get_model_color()['x'], Labels().get_model_confidence()['x']])


# The source that gives another interpreter observe(), objects_of() and NAMES.
OBSERVING = (inspect.getsource(observe) + inspect.getsource(objects_of)
             + 'NAMES = %r\n' % (NAMES,))


# What the fresh processes run before a case's source, besides the preludes of
# support.py: OBSERVING, run there too (observe and NAMES for the main
# interpreter).
PRELUDE = (support.INTERPRETERS_PRELUDE
           + 'OBSERVING = %r\n' % OBSERVING
           + 'exec(OBSERVING)\n')


def run_case(testcase, source, env=None, **values):
    """Runs `source` in a fresh process after the preludes, with each of
    `values` assigned to its name first; returns what it reported last."""
    assignments = ''.join('%s = %r\n' % item for item in sorted(values.items()))
    return run_fresh_report(testcase, PRELUDE + assignments + textwrap.dedent(source), env)


def cases(*axes):
    """Every combination of the axes' values, as tuples."""
    found = [()]
    for axis in axes:
        found = [case + (value,) for case in found for value in axis]
    return found


_expected = []


def expected():
    """What the main interpreter of this process sees: what every
    interpreter must see (observed once)."""
    if not _expected:
        _expected.append(observe(velmora, support.traceback_entries, NAMES))
    return _expected[0]


class OtherInterpretersCase(unittest.TestCase):
    """A case that needs other interpreters that may import the module."""

    def setUp(self):
        if not KINDS:
            self.skipTest(NO_OTHER_INTERPRETERS)
        if REFUSAL:
            self.skipTest(REFUSED)
        self.expected = expected()


class UseTest(OtherInterpretersCase):

    def test_every_interpreter_sees_what_the_main_one_sees_either_order(self):
        for case in cases(KINDS, ORDERS):
            seen, main = run_case(self, '''
                if ORDER == 'main first':
                    import velmora
                seen = run_in(HOW, OBSERVING, 'import velmora\\n'
                                              'send(observe(velmora, entries, NAMES))\\n')
                import velmora
                report((seen, observe(velmora, entries, NAMES)))
                ''', HOW=case[0], ORDER=case[1])
            self.assertEqual(seen, [self.expected], case)
            self.assertEqual(main, self.expected, case)

    def test_no_object_of_the_module_is_shared_between_interpreters(self):
        # While the main interpreter holds its own, another one makes all
        # of them anew.
        for how in KINDS:
            mine, theirs = run_case(self, '''
                import velmora
                mine = [id(o) for o in objects_of(velmora, NAMES)]
                theirs = run_in(HOW, OBSERVING, 'import velmora\\n'
                                'send([id(o) for o in objects_of(velmora, NAMES)])\\n')
                report((mine, theirs))
                ''', HOW=how)
            self.assertEqual(len(theirs), 1, how)
            self.assertEqual(len(theirs[0]), len(mine), how)
            self.assertEqual(set(mine) & set(theirs[0]), set(), how)

    # What makes the first import in another interpreter fail (run there
    # before it), what mends it again, and the failure: (message, entries
    # below the import statement).  The registry is that interpreter's own.
    BROKEN_IMPORTS = [
        ('the builtin NotImplementedError deleted',
         'saved = builtins.NotImplementedError\ndel builtins.NotImplementedError\n',
         'builtins.NotImplementedError = saved\n',
         ("name 'NotImplementedError' is not defined", [('velmora.py', 7, 'init velmora')])),
        ('an unusable entry in the registry',
         'registry = types.ModuleType(%r)\nregistry.%s = 42\n'
         'sys.modules[registry.__name__] = registry\n' % (FACTS.REGISTRY_NAME, FACTS.TYPE_NAME),
         'del registry.%s\n' % FACTS.TYPE_NAME,
         ('Shared type %s is not a type object' % FACTS.TYPE_NAME, [])),
    ]

    def test_an_import_that_failed_in_another_interpreter_can_be_repeated_there(self):
        for case in cases(KINDS, ORDERS, self.BROKEN_IMPORTS):
            how, order, (what, breaking, mending, failure) = case
            failed, seen, main = run_case(self, '''
                if ORDER == 'main first':
                    import velmora
                failed, seen = run_in(HOW, OBSERVING, """
                    import sys, types
                    try:
                        import builtins
                    except ImportError:
                        import __builtin__ as builtins
                    """, BREAKING, """
                    try:
                        import velmora
                    except Exception as error:
                        send((str(error), entries(sys.exc_info()[2])[1:], 'velmora' in sys.modules))
                    else:
                        send('imported')
                    finally:
                        exec(MENDING)
                    import velmora
                    send(observe(velmora, entries, NAMES))
                    """.replace('MENDING', repr(MENDING)))
                import velmora
                report((failed, seen, observe(velmora, entries, NAMES)))
                ''', HOW=how, ORDER=order, BREAKING=breaking, MENDING=mending)
            self.assertEqual(failed, failure + (False,), (how, order, what))
            self.assertEqual(seen, self.expected, (how, order, what))
            self.assertEqual(main, self.expected, (how, order, what))


# Gives an interpreter names_shown(velmora, values): the traceback name of
# the failing method's entry after the switch was set to each value in turn.
SHOWING_SWITCH = '''
def names_shown(velmora, values):
    import sys
    settings = sys.modules[%r]
    shown = []
    for value in values:
        setattr(settings, %r, value)
        try:
            velmora.velmora().get_model_color()
        except NotImplementedError:
            shown.append(entries(sys.exc_info()[2])[1][2])
    return shown
''' % (FACTS.SETTINGS_NAME, FACTS.SWITCH)
SWITCH_VALUES = (True, False, True, True, False, False)
try:
    import _testcapi
    DICT_WATCHERS = hasattr(_testcapi, 'add_dict_watcher')
except ImportError:
    DICT_WATCHERS = False


def shown_names(values):
    """What names_shown() gives for `values`: the plain name, or the name
    with the native position for a true value."""
    plain = FACTS.traceback_name('get_model_color')
    with_position = FACTS.traceback_name('get_model_color') + ' (src/'
    return [with_position if value else plain for value in values]


# Another interpreter takes every dictionary watcher slot it has before it
# imports the module; the names it sees are cut after the native path's
# start, as shown_names() gives them.
WATCHERS_CASE = '''
    exec(SHOWING_SWITCH)
    def cut(names):
        return [name.split(' (src/')[0] + (' (src/' if ' (src/' in name else '')
                for name in names]
    if ORDER == 'main first':
        import velmora
        names_shown(velmora, [False])
    sub = run_in(HOW, SHOWING_SWITCH, TAKING_EVERY_WATCHER, 'VALUES = %r' % (VALUES,), """
        if taken is None:
            send(None)
        else:
            import velmora
            send((taken, names_shown(velmora, VALUES)))
        """)
    sub = [(found[0], cut(found[1])) if found else found for found in sub]
    import velmora
    report((sub, cut(names_shown(velmora, VALUES))))
    '''


class ReproducerTest(OtherInterpretersCase):
    """What once crashed or misbehaved, as a new user met it."""

    def test_frames_made_in_an_ended_interpreter_are_released_safely(self):
        # 3.12.1 crashed in the collection: the kept frame made in the legacy
        # interpreter (with the function object in it) was freed from the
        # main one, directly or through a traceback.
        for case in cases(KINDS, ORDERS):
            shown, later = run_case(self, '''
                import gc
                if ORDER == 'main first':
                    import velmora
                run_in(HOW, "import velmora\\n"
                            "try: velmora.velmora().get_model_index()\\n"
                            "except NotImplementedError: pass\\n")
                import velmora
                held = []
                for i in range(3):
                    try: velmora.velmora().get_model_index()
                    except NotImplementedError as e: held.append(e)
                gc.collect()
                shown = [entries(error.__traceback__)[1:] for error in held]
                del held
                gc.collect()
                try:
                    velmora.velmora().get_model_index()
                except NotImplementedError:
                    later = entries(sys.exc_info()[2])[1:]
                report((shown, later))
                ''', HOW=case[0], ORDER=case[1])
            failure = [FACTS.entry('get_model_index', 'obtain'), PROVIDER_ENTRY]
            self.assertEqual(shown, [failure] * 3, case)
            self.assertEqual(later, failure, case)

    def test_the_base_class_runs_no_subclass_method_of_another_interpreter(self):
        # 3.13.0: the class made where the module was first imported served
        # the main interpreter too, which then dispatched the base class's
        # provider to an unrelated subclass's method.
        for case in cases(KINDS, ORDERS):
            sub, own, failed = run_case(self, '''
                if ORDER == 'main first':
                    import velmora
                sub = run_in(HOW, "import velmora\\n"
                                  "class C(velmora.velmora):\\n"
                                  "    def get_train_classes(self): return ['bg','sub']\\n"
                                  "send(C().get_model_index())\\n")
                import velmora
                C0 = type('C0', (velmora.velmora,), {'get_train_classes': lambda self: ['bg','x0']})
                own = C0().get_model_index()
                try:
                    result = velmora.velmora().get_train_classes()
                except NotImplementedError:
                    failed = ('NotImplementedError', entries(sys.exc_info()[2])[1:])
                else:
                    failed = ('returned', result)
                report((sub, own, failed))
                ''', HOW=case[0], ORDER=case[1])
            self.assertEqual(sub, [{'sub': 1}], case)
            self.assertEqual(own, {'x0': 1}, case)
            self.assertEqual(failed, ('NotImplementedError', [PROVIDER_ENTRY]), case)

    def test_every_interpreter_has_a_settings_module_and_switch_of_its_own(self):
        # A legacy interpreter that got the module had no settings module in
        # its sys.modules, so the switch could not be set there.
        plain = FACTS.traceback_name('get_model_color')
        for case in cases(KINDS, ORDERS):
            sub, main, changed = run_case(self, '''
                def names(velmora):
                    try:
                        velmora.velmora().get_model_color()
                    except NotImplementedError:
                        return [entry[2] for entry in entries(sys.exc_info()[2])[1:2]]
                if ORDER == 'main first':
                    import velmora
                    names(velmora)
                    setattr(sys.modules[FACTS.SETTINGS_NAME], FACTS.SWITCH, True)
                sub = run_in(HOW, """
                    import sys
                    import velmora
                    SETTINGS, SWITCH = %r, %r
                    def names():
                        try:
                            velmora.velmora().get_model_color()
                        except NotImplementedError:
                            return [entry[2] for entry in entries(sys.exc_info()[2])[1:2]]
                    settings = sys.modules[SETTINGS]
                    send(('made by the first failure', names(), vars(settings).get(SWITCH)))
                    setattr(settings, SWITCH, True)
                    send(('set', names(), names()))
                    vars(settings)[SWITCH] = False
                    send(('stored as an item', names()))
                    vars(settings).update({SWITCH: 'on'})
                    send(('updated', names()))
                    del settings.%s
                    send(('deleted', names(), vars(settings).get(SWITCH)))
                    setattr(settings, SWITCH, True)
                    """ % (FACTS.SETTINGS_NAME, FACTS.SWITCH, FACTS.SWITCH))
                import velmora
                settings = sys.modules[FACTS.SETTINGS_NAME]
                main = (names(velmora), vars(settings).get(FACTS.SWITCH))
                # The main interpreter still sees its own changes.
                changed = []
                for value in (False, True, False):
                    setattr(settings, FACTS.SWITCH, value)
                    changed.append(names(velmora))
                report((sub, main, changed))
                ''', HOW=case[0], ORDER=case[1])
            self.assertEqual([step[0] for step in sub],
                             ['made by the first failure', 'set', 'stored as an item',
                              'updated', 'deleted'], case)
            made, on, item, updated, deleted = sub
            self.assertEqual(made[1:], ([plain], False), case)
            for names in on[1:] + updated[1:]:
                self.assertEqual(len(names), 1, case)
                self.assertTrue(names[0].startswith(plain + ' (src/'), (case, names))
            self.assertEqual(item[1], [plain], case)
            self.assertEqual(deleted[1:], ([plain], False), case)
            # The main interpreter's switch is the main interpreter's: the
            # other one's settings changed nothing of it.
            if case[1] == 'main first':
                self.assertTrue(main[0][0].startswith(plain + ' (src/'), (case, main))
                self.assertIs(main[1], True, case)
            else:
                self.assertEqual(main, ([plain], False), case)
            self.assertEqual(changed[0], [plain], case)
            self.assertTrue(changed[1][0].startswith(plain + ' (src/'), (case, changed))
            self.assertEqual(changed[2], [plain], case)


class SwitchWatchTest(OtherInterpretersCase):

    def test_an_interpreter_without_a_free_watcher_reads_its_switch_every_time(self):
        # The watcher slots are each interpreter's: filled in another one
        # before its import, the module gets none there, while the main
        # interpreter's module keeps its own.
        for case in cases(KINDS, ORDERS):
            sub, main = run_case(self, WATCHERS_CASE, HOW=case[0], ORDER=case[1],
                                 SHOWING_SWITCH=SHOWING_SWITCH, VALUES=SWITCH_VALUES,
                                 TAKING_EVERY_WATCHER=support.TAKING_EVERY_WATCHER)
            self.assertEqual(main, shown_names(SWITCH_VALUES), case)
            if sub == [None]:
                # No _testcapi there to fill the slots with, or (before 3.12)
                # no dictionary watchers at all.
                self.assertFalse(case[0] == LEGACY and DICT_WATCHERS, case)
                continue
            self.assertEqual(len(sub), 1, case)
            taken, shown = sub[0]
            self.assertGreater(taken, 0, case)
            self.assertEqual(shown, shown_names(SWITCH_VALUES), case)


class EndedInterpreterTest(OtherInterpretersCase):

    # Run in another interpreter: failures whose tracebacks it still holds at
    # its end (in a reference cycle too), failures whose tracebacks it
    # dropped (their frames kept for the next), with the switch off and on.
    HOLDING = '''
        import sys
        import velmora
        SETTINGS, SWITCH = %r, %r

        class Labels(velmora.velmora):
            def get_train_classes(self):
                return ['background', ['unhashable']]

        held = []
        for switch in (False, True, False):
            setattr(sys.modules[SETTINGS], SWITCH, switch)
            for call in (velmora.velmora().get_model_index, Labels().get_model_color,
                         velmora.velmora().get_train_classes):
                for i in range(3):
                    try:
                        call()
                    except Exception as error:
                        if i == 0:
                            held.append(error)
                        if i == 1:
                            error.cycle = error
                            error.frames = [sys.exc_info()[2].tb_next.tb_frame]
        send([len(entries(error.__traceback__)) for error in held])
        ''' % (FACTS.SETTINGS_NAME, FACTS.SWITCH)

    def test_an_interpreter_ends_holding_tracebacks_and_kept_frames(self):
        for case in cases(KINDS, ORDERS):
            held, main = run_case(self, '''
                import gc
                if ORDER == 'main first':
                    import velmora
                    observe(velmora, entries, NAMES)
                held = run_in(HOW, HOLDING)
                gc.collect()
                held += run_in(HOW, HOLDING)
                import velmora
                gc.collect()
                main = observe(velmora, entries, NAMES)
                gc.collect()
                report((held, main))
                ''', HOW=case[0], ORDER=case[1], HOLDING=self.HOLDING)
            self.assertEqual(held, [[3, 2, 2] * 3] * 2, case)
            self.assertEqual(main, self.expected, case)

    def test_the_main_interpreter_holds_tracebacks_across_another_ones_end(self):
        for case in cases(KINDS, ORDERS):
            before, after, later = run_case(self, '''
                import gc, traceback
                if ORDER == 'other first':
                    run_in(HOW, HOLDING)
                import velmora
                class Labels(velmora.velmora):
                    def get_train_classes(self):
                        return ['background', ['unhashable']]
                held = []
                for call in (velmora.velmora().get_model_index, Labels().get_model_color):
                    for i in range(2):
                        try:
                            call()
                        except Exception as error:
                            held.append(error)
                def shown():
                    return [(traceback.format_exception(type(e), e, e.__traceback__)[1:],
                             sorted(e.__traceback__.tb_next.tb_frame.f_globals))
                            for e in held]
                before = shown()
                run_in(HOW, HOLDING)
                gc.collect()
                after = shown()
                del held[:]
                gc.collect()
                later = observe(velmora, entries, NAMES)
                report((before, after, later))
                ''', HOW=case[0], ORDER=case[1], HOLDING=self.HOLDING)
            self.assertEqual(len(before), 4, case)
            self.assertEqual(after, before, case)
            printout = ''.join(before[0][0])
            self.assertIn('File "velmora.py", line %d, in %s'
                          % (FACTS.line('get_model_index', 'obtain'),
                             FACTS.traceback_name('get_model_index')), printout)
            self.assertEqual(later, self.expected, case)


class ThreadsTest(OtherInterpretersCase):

    WORKERS = 4
    ROUNDS = 200

    # Each isolated interpreter observes the module, then repeats its calls
    # and failures, counting the results that differ from its first ones.
    REPEATING = OBSERVING + '''
import velmora
first = observe(velmora, entries, NAMES)
differing = 0
for i in range(%d):
    again = observe(velmora, entries, NAMES)
    differing += again != first
send((first, differing))
''' % ROUNDS

    def setUp(self):
        OtherInterpretersCase.setUp(self)
        if not ISOLATED:
            self.skipTest('no isolated interpreters before 3.12')

    def test_isolated_interpreters_in_threads_at_once(self):
        for order in ORDERS:
            seen, main = run_case(self, '''
                import threading
                if ORDER == 'main first':
                    import velmora
                seen = {}
                def work(number):
                    try:
                        seen[number] = run_in(HOW, REPEATING)
                    except BaseException:
                        import traceback
                        seen[number] = traceback.format_exc()
                threads = [threading.Thread(target=work, args=(number,))
                           for number in range(WORKERS)]
                for thread in threads:
                    thread.start()
                import velmora
                main = [observe(velmora, entries, NAMES) for _ in range(20)]
                for thread in threads:
                    thread.join()
                report((sorted(seen.items()), main))
                ''', HOW=ISOLATED, ORDER=order, REPEATING=self.REPEATING,
                WORKERS=self.WORKERS)
            self.assertEqual([number for number, _ in seen], list(range(self.WORKERS)), order)
            for number, sent in seen:
                self.assertEqual(sent, [(self.expected, 0)], (order, number))
            self.assertEqual(main, [self.expected] * 20, order)


class CountsTest(OtherInterpretersCase):
    """Interpreters that import the module, use it, fail and end, one after
    another, leave the main interpreter's counts as the same interpreters
    leave them with the pure-Python form in place of the module.  The host
    itself keeps memory blocks of every ended interpreter (thousands on
    3.12.1 and 3.13.0), and its counts of blocks stray by a few dozen from
    round to round (3.9 to 3.11); what the module would leave of each
    interpreter (at least one object) adds a block or more to every one of
    its lives, in every round."""

    LIVES = 16
    ROUNDS = 5
    # How many blocks more than the baseline's a round may cost.
    BLOCKS_NOISE = LIVES // 2

    def test_the_main_interpreters_counts_stay_flat_across_interpreters(self):
        for case in cases(KINDS, ('main imports', 'main does not import')):
            rounds = self.measure(case)
            for native, _ in rounds:
                self.assertEqual(native[0], [], (case, 'reference counts moved', rounds))
            tracked = [(native[1], baseline[1]) for native, baseline in rounds]
            self.assertIn(True, [n == b for n, b in tracked], (case, 'tracked objects', tracked))
            # Under load the host's own blocks can stray together over a whole
            # measurement; a residue of the module's shows in a second one too.
            blocks = self.blocks_beyond_noise(rounds)
            if blocks:
                blocks = self.blocks_beyond_noise(self.measure(case))
            self.assertFalse(blocks, (case, 'memory blocks against the baseline', blocks))

    def blocks_beyond_noise(self, rounds):
        """The rounds' (native, baseline) blocks when every round costs more
        than the noise allows, else nothing."""
        blocks = [(native[2], baseline[2]) for native, baseline in rounds]
        return [] if any(n - b <= self.BLOCKS_NOISE for n, b in blocks) else blocks

    def measure(self, case):
        return run_case(self, '''
                import gc
                watched = []
                if MAIN == 'main imports':
                    import velmora
                    observe(velmora, entries, NAMES)
                    functions = [f for f in velmora.velmora.__dict__.values()
                                 if type(f).__name__ == FACTS.METHOD_TYPE_NAME]
                    watched = [velmora, velmora.velmora, velmora.velmora.__dict__,
                               sys.modules[FACTS.SETTINGS_NAME], sys.modules[FACTS.REGISTRY_NAME],
                               type(functions[-1])] + functions
                    watched += [f.__code__ for f in functions if hasattr(f, '__code__')]
                native = IMPORTING_MODULE + WORK
                baseline = LOADING_PYTHON_FORM + WORK
                def lives(work):
                    for _ in range(LIVES):
                        run_in(HOW, work)
                def counts():
                    gc.collect()
                    gc.collect()
                    return ([sys.getrefcount(o) for o in watched], len(gc.get_objects()),
                            sys.getallocatedblocks() if BLOCKS else 0)
                def change(work):
                    references, tracked, blocks = counts()
                    lives(work)
                    references_after, tracked_after, blocks_after = counts()
                    return ([i for i, (a, b) in enumerate(zip(references, references_after))
                             if a != b], tracked_after - tracked, blocks_after - blocks)
                lives(native)
                lives(baseline)
                report([(change(native), change(baseline)) for _ in range(ROUNDS)])
                ''', HOW=case[0], MAIN=case[1], IMPORTING_MODULE=support.IMPORTING_MODULE,
                LOADING_PYTHON_FORM=support.LOADING_PYTHON_FORM, WORK=support.INTERPRETER_WORK,
                LIVES=self.LIVES, ROUNDS=self.ROUNDS, BLOCKS=support.blocks_counted())


class PoolTest(OtherInterpretersCase):

    # A module of the tasks, which the pool's interpreters import.
    TASKS = textwrap.dedent('''
        import velmora

        class Labels(velmora.velmora):
            def __init__(self, labels):
                self.labels = labels

            def get_train_classes(self):
                return self.labels

        def mappings(labels):
            model = Labels(labels)
            return [getattr(model, name)() for name in %r]
        ''' % (MAPPING_METHODS,))

    def setUp(self):
        OtherInterpretersCase.setUp(self)
        if not HOST.interpreter_pool:
            self.skipTest('no InterpreterPoolExecutor before 3.14')
        self.folder = tempfile.mkdtemp()
        with open(os.path.join(self.folder, 'velmora_tasks.py'), 'w') as tasks:
            tasks.write(self.TASKS)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_an_interpreter_pool_runs_the_mapping_methods(self):
        labels = [['background', 'cat', 'dog'], ['bg'] + ['label %d' % i for i in range(50)],
                  ('background', 1, 2, 1), 'abcd']
        env = {'PYTHONPATH': os.pathsep.join([self.folder, os.environ.get('PYTHONPATH', '')])}
        by_method, mapped, main, failed = run_case(self, '''
            from concurrent.futures import InterpreterPoolExecutor
            import velmora, velmora_tasks
            with InterpreterPoolExecutor(max_workers=3) as pool:
                # The methods themselves, pickled by name, on pickled models.
                by_method = [[pool.submit(getattr(velmora.velmora, name), velmora_tasks.Labels(l))
                              for name in NAMES['mapping_methods']] for l in LABELS]
                mapped = list(pool.map(velmora_tasks.mappings, LABELS * 3))
                failing = pool.submit(velmora.velmora.get_model_index, velmora.velmora())
                try:
                    failing.result()
                except NotImplementedError as error:
                    failed = (type(error).__name__, str(error.__cause__))
                by_method = [[future.result() for future in row] for row in by_method]
            main = [velmora_tasks.mappings(l) for l in LABELS]
            report((by_method, mapped, main, failed))
            ''', env, LABELS=labels)
        results = [[getattr(support.ReturnsLabels(l), name)() for name in MAPPING_METHODS]
                   for l in labels]
        self.assertEqual(main, results)
        self.assertEqual(by_method, results)
        self.assertEqual(mapped, results * 3)
        self.assertEqual(failed[0], 'NotImplementedError')
        # The printout of the failure in the pool's interpreter.
        for entry in (FACTS.entry('get_model_index', 'obtain'), PROVIDER_ENTRY):
            self.assertIn('File "%s", line %d, in %s' % entry, failed[1])


class RefusalTest(unittest.TestCase):
    """Where the module refuses other interpreters, it does so cleanly, and
    the main interpreter keeps it whole."""

    def setUp(self):
        if not KINDS:
            self.skipTest(NO_OTHER_INTERPRETERS)
        if not REFUSAL:
            self.skipTest('Python %d.%d lets other interpreters import the module'
                          % support.VERSION)
        self.expected = expected()

    def test_another_interpreter_is_refused_and_the_main_one_unaffected(self):
        for case in cases(KINDS, ORDERS):
            refused, main = run_case(self, '''
                if ORDER == 'main first':
                    import velmora
                    observe(velmora, entries, NAMES)
                importing = """
                    import sys
                    for attempt in range(2):
                        try:
                            import velmora
                        except ImportError as error:
                            send((type(error).__name__, str(error), 'velmora' in sys.modules))
                        else:
                            send('imported')
                    """
                refused = run_in(HOW, importing) + run_in(HOW, importing)
                import velmora
                main = observe(velmora, entries, NAMES)
                report((refused, main))
                ''', HOW=case[0], ORDER=case[1])
            self.assertEqual(refused, [('ImportError', REFUSAL, False)] * 4, case)
            self.assertEqual(main, self.expected, case)


if __name__ == '__main__':
    unittest.main()
