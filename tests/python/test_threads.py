"""The mapping methods called from several threads at once, on shared and on
separate instances, while label providers and label hashes let other threads
run (time.sleep(0) releases the interpreter lock) and one more thread keeps
changing the native-position switch as failing calls add traceback entries."""
import random
import re
import sys
import threading
import time
import unittest

import support
import velmora

FACTS = support.FACTS
METHODS = FACTS.mapping_methods
WORKERS = 6
ROUND_SECONDS = 1.0
CALLS_PER_WORKER = 4000  # a bound of its own, for slow builds


class YieldingLabel(object):
    """A label whose hash lets other threads run."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        time.sleep(0)
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, YieldingLabel) and other.name == self.name

    def __ne__(self, other):
        return not self.__eq__(other)

    def __repr__(self):
        return 'YieldingLabel(%r)' % self.name


class YieldingProvider(velmora.velmora):
    """A model description whose provider lets other threads run before it
    returns its labels."""

    def __init__(self, labels):
        self.labels = labels

    def get_train_classes(self):
        time.sleep(0)
        return self.labels


class YieldingThenRaising(velmora.velmora):
    """A provider that lets other threads run, then fails."""

    def get_train_classes(self):
        time.sleep(0)
        raise LookupError('labels withheld')

RAISE_LINE = YieldingThenRaising.__dict__['get_train_classes'].__code__.co_firstlineno + 2


class YieldingTruth(object):
    """A switch value whose truth test lets other threads run."""

    def __init__(self, value):
        self.value = value

    def __nonzero__(self):
        time.sleep(0)
        return self.value

    __bool__ = __nonzero__


def _call_forms():
    """A {method: call of it on an instance} per calling form: the method
    read as a bound method and called, or the call written as
    `instance.method()`, which Python 3 makes without a bound method (the
    function is a method descriptor)."""
    read = dict((m, lambda instance, m=m: getattr(instance, m)()) for m in METHODS)
    written = dict((m, eval(compile('lambda instance: instance.%s()' % m, '<call>', 'eval')))
                   for m in METHODS)
    return (read, written)


CALL_FORMS = _call_forms()


def _entry_name(method):
    """The traceback name of a method's entries: plain, or followed by the
    native position while the switch is on."""
    return re.compile(r'^%s( \([^()]+:\d+\))?$' % re.escape(FACTS.traceback_name(method)))


# Compiled once, here: a pattern compiled during a round enters re's cache,
# one more object the collector tracks.
ENTRY_NAMES = dict((method, _entry_name(method)) for method in METHODS + (FACTS.PROVIDER,))
PROVIDER_FRAME_NAME = re.compile('^get_train_classes$')


def expected_mapping(labels, method, colour, confidence):
    values = {'get_model_color': colour, 'get_model_confidence': confidence}
    return dict((labels[i], values.get(method, i)) for i in range(1, len(labels)))


class Scenario(object):
    """The instances the threads share, and what each call must give."""

    def __init__(self):
        probe = YieldingProvider(['background', 'label'])
        self.colour = probe.get_model_color()['label']
        self.confidence = probe.get_model_confidence()['label']
        self.shared_labels = [YieldingLabel('shared-%d' % i) for i in range(8)]
        self.shared_labels.append(self.shared_labels[3])  # a repeated label
        self.shared = YieldingProvider(self.shared_labels)
        # (instance, failure kind): the failures every thread also meets.
        self.unhashable = YieldingProvider([YieldingLabel('a'), YieldingLabel('b'), ['c']])
        self.without_length = YieldingProvider(None)
        self.raising = YieldingThenRaising()
        self.not_overridden = velmora.velmora()
        self.failing = [(self.unhashable, 'unhashable'), (self.without_length, 'length'),
                        (self.raising, 'raising'), (self.not_overridden, 'not_overridden')]

    def objects(self):
        """Everything the calls touch, for the reference counts."""
        found = [self.colour, self.confidence, self.shared_labels, self.shared,
                 velmora.velmora, YieldingProvider, YieldingThenRaising]
        found += self.shared_labels
        found += [instance for instance, _ in self.failing]
        found += [velmora.velmora.__dict__[name] for name in METHODS]
        return found

    def expected_failure(self, kind, method):
        """(type, message, [(file, line, name pattern)]) below the caller."""
        obtain, measure, store = [FACTS.line(method, statement)
                                  for statement in ('obtain', 'measure', 'store')]
        name = ENTRY_NAMES[method]
        here = FACTS.FILE_NAME
        if kind == 'unhashable':
            return support.key_refused(['c']) + ([(here, store, name)],)
        if kind == 'length':
            return (TypeError, "object of type 'NoneType' has no len()",
                    [(here, measure, name)])
        if kind == 'raising':
            return (LookupError, 'labels withheld',
                    [(here, obtain, name),
                     (__file__.rstrip('c'), RAISE_LINE, PROVIDER_FRAME_NAME)])
        return (NotImplementedError, '',
                [(here, obtain, name),
                 (here, FACTS.line(FACTS.PROVIDER, 'raise'), ENTRY_NAMES[FACTS.PROVIDER])])


def check_failure(expected, error_type, value, tb):
    """A description of how the failure differs from `expected`, or None."""
    expected_type, expected_message, expected_entries = expected
    # Below the worker's entry and the call form's.
    entries = support.traceback_entries(tb)[2:]
    problems = []
    if error_type is not expected_type or str(value) != expected_message:
        problems.append('%s: %s' % (error_type.__name__, value))
    if len(entries) != len(expected_entries):
        problems.append('entries %r' % (entries,))
    else:
        for (filename, line, name), (want_file, want_line, want_name) in zip(
                entries, expected_entries):
            if (not filename.endswith(want_file) or line != want_line
                    or not want_name.match(name)):
                problems.append('entry %r' % ((filename, line, name),))
    return '; '.join(problems) or None


def worker(scenario, number, seconds, errors, forms_seen):
    # The round's time counts from the thread's own start: under load a
    # thread may start late.
    deadline = time.time() + seconds
    rng = random.Random(number)
    own_labels = [YieldingLabel('t%d-%d' % (number, i)) for i in range(6)]
    own = YieldingProvider(own_labels)
    succeeding = [(scenario.shared, scenario.shared_labels), (own, own_labels)]
    calls = 0
    while calls < CALLS_PER_WORKER and time.time() < deadline:
        calls += 1
        method = METHODS[rng.randrange(len(METHODS))]
        if rng.random() < 0.6:
            instance, labels = succeeding[rng.randrange(len(succeeding))]
            result = CALL_FORMS[rng.randrange(len(CALL_FORMS))][method](instance)
            expected = expected_mapping(labels, method, scenario.colour, scenario.confidence)
            if result != expected:
                errors.append('%s of thread %d: %r' % (method, number, result))
            elif method != 'get_model_index' and any(
                    v is not list(expected.values())[0] for v in result.values()):
                errors.append('%s of thread %d: values are not the shared object'
                              % (method, number))
            continue
        instance, kind = scenario.failing[rng.randrange(len(scenario.failing))]
        try:
            CALL_FORMS[rng.randrange(len(CALL_FORMS))][method](instance)
        except Exception:
            error_type, value, tb = sys.exc_info()
            problem = check_failure(scenario.expected_failure(kind, method),
                                    error_type, value, tb)
            if problem:
                errors.append('%s of %s in thread %d: %s' % (method, kind, number, problem))
            names = [entry[2] for entry in support.traceback_entries(tb)]
            forms_seen.update('native' if '(' in n else 'plain'
                              for n in names if n.startswith(FACTS.MODULE_NAME + '.'))
            del error_type, value, tb
        else:
            errors.append('%s of %s in thread %d did not fail' % (method, kind, number))
    if calls == 0:
        errors.append('thread %d made no call' % number)


def flipper(settings, stop):
    values = [True, False, 1, 0, 'native', '', None, YieldingTruth(True),
              YieldingTruth(False)]
    flips = 0
    while not stop.is_set():
        if flips % 11 == 10:
            # Deleted: the next entry creates it again as False.
            try:
                delattr(settings, FACTS.SWITCH)
            except AttributeError:
                pass
        else:
            setattr(settings, FACTS.SWITCH, values[flips % len(values)])
        flips += 1
        time.sleep(0)


class ThreadsTest(unittest.TestCase):

    def setUp(self):
        self.settings = sys.modules[FACTS.SETTINGS_NAME]
        self.restore_switching = support.switch_threads_often()

    def tearDown(self):
        self.restore_switching()
        setattr(self.settings, FACTS.SWITCH, False)

    def run_round(self, scenario, errors, forms_seen):
        stop = threading.Event()
        threads = [threading.Thread(target=worker,
                                    args=(scenario, number, ROUND_SECONDS, errors, forms_seen))
                   for number in range(WORKERS)]
        switch = threading.Thread(target=flipper, args=(self.settings, stop))
        switch.start()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        stop.set()
        switch.join()
        del threads, switch, stop
        self.wait_for_thread_states()
        setattr(self.settings, FACTS.SWITCH, False)

    def meet_every_failure(self, scenario):
        for switch in (False, True):
            setattr(self.settings, FACTS.SWITCH, switch)
            for instance, kind in scenario.failing:
                for method in METHODS:
                    for form in CALL_FORMS:
                        self.assertRaises(Exception, form[method], instance)
        setattr(self.settings, FACTS.SWITCH, False)

    def wait_for_thread_states(self):
        # join() returns before a thread's own frames and state are gone;
        # they hold its Thread object and locals until the thread ends.
        deadline = time.time() + 10
        while len(sys._current_frames()) > 1 and time.time() < deadline:
            time.sleep(0.001)
        self.assertEqual(len(sys._current_frames()), 1, 'threads still running')

    def test_concurrent_calls_give_correct_results_and_failures(self):
        scenario = Scenario()
        # The first round warms what is made once (traceback code objects,
        # the thread machinery); the second must leave every count as it was.
        errors = []
        forms_seen = set()
        self.run_round(scenario, errors, forms_seen)
        self.assertEqual(errors, [])
        # A timed round may miss a failure site with the switch on or off
        # (under valgrind a round makes few calls); the counted round would
        # then make that site's cached entry, its kept frame and the frame's
        # function, and count them.
        self.meet_every_failure(scenario)
        objects = support.counted_objects(scenario.objects())
        support.settle()
        counts_before = support.reference_counts(objects)
        tracked_before = support.settle()
        self.run_round(scenario, errors, forms_seen)
        tracked_after = support.settle()
        counts_after = support.reference_counts(objects)
        self.assertEqual(errors, [])
        self.assertEqual(support.count_changes(objects, counts_before, counts_after), [])
        self.assertEqual(tracked_after, tracked_before)
        if support.blocks_counted():
            def blocks_over(rounds):
                support.settle()
                before = sys.getallocatedblocks()
                for _ in range(rounds):
                    self.run_round(scenario, errors, forms_seen)
                support.settle()
                return sys.getallocatedblocks() - before
            support.assert_blocks_flat(self, lambda: blocks_over(1), lambda: blocks_over(0),
                                       'a round of threads')
            self.assertEqual(errors, [])
        # The switch really changed while entries were being added.
        self.assertEqual(forms_seen, set(['plain', 'native']))


if __name__ == '__main__':
    unittest.main()
