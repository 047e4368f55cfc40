"""The leak hunt: every path of the module, success and failure, repeated in
rounds on a debug interpreter, as the host's own test runner hunts leaks
(its -R option).

A debug interpreter counts every reference it holds (sys.gettotalrefcount())
and every block its allocator hands out (sys.getallocatedblocks()).  Each
path runs in WARMUP_ROUNDS rounds, which fill whatever the module and the
host cache once (code objects, frames, the host's type caches), then in
MEASURED_ROUNDS rounds, each of CALLS calls of it, with a collection after
each round.  A path leaks when every measured round grows one of the two
counts; it has drifted when every measured round shrinks the count of
references (references released that were never counted, as when the module
is compiled against headers that count references otherwise than the host).
A cache fills once and a stray allocation of the host shows in one round,
not in all.

Where the host makes other interpreters, paths also run through them: each
call is the life of another interpreter that imports the module, uses it,
fails and ends (or of one the main interpreter's tracebacks outlast).  The
host keeps a few references and blocks of every ended interpreter itself,
so those paths are measured against the same lives with the pure-Python form
in place of the module.  A path that fails in the other interpreter is
reported as failing.

Run from a scratch folder with PYTHONPATH=<module dir>:tests/python:

    python3.14d tests/support/leak_hunt.py [WORD ...]

prints a line per path (only the paths whose description contains one of
the words, when some are given) and exits 1 if any path leaks, drifts or
fails.
"""

import array
import gc
import itertools
import pickle
import sys

import support
from support import FACTS, ProviderRaises, ReturnsLabels, Unrelated
import velmora

WARMUP_ROUNDS = 3
MEASURED_ROUNDS = 6
CALLS = 200

CLASS = velmora.velmora
MAPPING_METHODS = FACTS.mapping_methods
SETTINGS = sys.modules[FACTS.SETTINGS_NAME]


# --- Fixtures: each provokes one path -----------------------------------------

# A sequence that is neither a list nor a tuple: the generic path.
Labels = support.Sequence


class LengthRaises(object):
    def __len__(self):
        raise ValueError('no length')


class ItemRaises(Labels):
    def __getitem__(self, index):
        raise LookupError('no item %d' % index)


class HashRaises(object):
    def __hash__(self):
        raise ArithmeticError('no hash')


class NoProvider(object):
    """A new-style self without a label provider."""


class NoProviderSelf(object):
    """A self of another class with a label provider: the class's methods
    run on it all the same."""

    def get_train_classes(self):
        return LABELS


class Runaway(CLASS):
    """A provider that asks its own instance for the mapping again."""

    def get_train_classes(self):
        return self.get_model_index()


class NotCallable(CLASS):
    get_train_classes = ['background', 'x']


LABELS = ['background', 'cat', 'dog', 'cat']
WORDS = ['background'] + ['label %d' % i for i in range(40)]
INTEGERS = list(range(300))          # labels and positions past the small ints
ERROR = ValueError('from the provider')


def every_mapping(model):
    for name in MAPPING_METHODS:
        getattr(model, name)()


def every_mapping_by_position(model):
    for name in MAPPING_METHODS:
        CLASS.__dict__[name](model)


def every_mapping_by_keyword(model):
    for name in MAPPING_METHODS:
        CLASS.__dict__[name](self=model)


def with_switch_on(call):
    """call() with the switch that adds native positions to the traceback
    entries turned on."""
    def run():
        setattr(SETTINGS, FACTS.SWITCH, True)
        try:
            call()
        finally:
            setattr(SETTINGS, FACTS.SWITCH, False)
    return run


def raising_again(error, call):
    """call(), which raises `error` (one instance, raised again and again),
    with the instance's traceback dropped before and after."""
    def run():
        support.forget_traceback(error)
        try:
            call()
        finally:
            support.forget_traceback(error)
    return run


# --- Attribute reads and writes of the functions ------------------------------

FUNCTION = CLASS.__dict__['get_model_color']
READ_NAMES = ['__name__', '__qualname__', '__module__', '__doc__', '__closure__', '__self__',
              '__defaults__', '__kwdefaults__', '__dict__', '__annotations__', '__globals__',
              '__code__'] + sorted(support.HOST.added_function_attributes)


def read_attributes():
    for name in READ_NAMES:
        getattr(FUNCTION, name)
    repr(FUNCTION)
    FUNCTION.__reduce__()
    pickle.loads(pickle.dumps(FUNCTION))
    FUNCTION.__get__(Unrelated(), Unrelated)
    FUNCTION.__get__(None, CLASS)


def write_attributes():
    name, qualified_name = FUNCTION.__name__, FUNCTION.__qualname__
    FUNCTION.__doc__ = 'documented'
    del FUNCTION.__doc__
    FUNCTION.__name__ = 'renamed %d' % id(FUNCTION)
    FUNCTION.__name__ = name
    FUNCTION.__qualname__ = 'velmora.renamed'
    FUNCTION.__qualname__ = qualified_name
    FUNCTION.__defaults__ = (1,)
    FUNCTION.__defaults__ = None
    FUNCTION.__kwdefaults__ = {'a': 1}
    FUNCTION.__kwdefaults__ = None
    FUNCTION.__annotations__ = {'return': int}
    FUNCTION.__annotations__ = None
    FUNCTION.attribute = [1]
    del FUNCTION.attribute
    FUNCTION.__dict__ = {}
    FUNCTION.__module__ = 'elsewhere'
    FUNCTION.__module__ = FACTS.MODULE_NAME
    if hasattr(FUNCTION, '__type_params__'):
        FUNCTION.__type_params__ = (int,)
        FUNCTION.__type_params__ = ()


def refused_writes():
    for name, value in [('__name__', 1), ('__qualname__', None), ('__dict__', []),
                        ('__defaults__', [1]), ('__kwdefaults__', ()),
                        ('__annotations__', []), ('__code__', None), ('__globals__', {})]:
        try:
            setattr(FUNCTION, name, value)
        except (TypeError, AttributeError):
            pass
    try:
        del FUNCTION.__dict__
    except TypeError:
        pass


def annotate_paths():
    """__annotate__ (3.14 on): a maker's result kept, refused, raised."""
    for maker in (lambda format: {'format': format}, lambda format: format,
                  lambda format: 1 // 0):
        FUNCTION.__annotate__ = maker
        try:
            FUNCTION.__annotations__
        except (TypeError, ZeroDivisionError):
            pass
    for refused in (1, 'text'):
        try:
            FUNCTION.__annotate__ = refused
        except TypeError:
            pass
    try:
        del FUNCTION.__annotate__
    except TypeError:
        pass
    FUNCTION.__annotate__ = None
    FUNCTION.__annotations__ = None


# --- The paths ---------------------------------------------------------------

def paths():
    """(description, call, calls per round) of every path."""
    listed = ReturnsLabels(LABELS)
    found = [
        ('mappings of a list', lambda: every_mapping(listed), CALLS),
        ('mappings by position', lambda: every_mapping_by_position(listed), CALLS),
        ('mappings by keyword self', lambda: every_mapping_by_keyword(listed), CALLS),
        ('mappings of a tuple', lambda: every_mapping(ReturnsLabels(tuple(LABELS))), CALLS),
        ('mappings of a generic sequence', lambda: every_mapping(ReturnsLabels(Labels(LABELS))),
         CALLS),
        ('mappings of a string', lambda: every_mapping(ReturnsLabels('abcabc')), CALLS),
        ('mappings of a range', lambda: every_mapping(ReturnsLabels(range(50))), CALLS),
        ('mappings of an empty list and of the background alone',
         lambda: (every_mapping(ReturnsLabels([])), every_mapping(ReturnsLabels(['b']))), CALLS),
        ('mappings of many text labels', lambda: every_mapping(ReturnsLabels(WORDS)), CALLS),
        ('mappings of integer labels past the small ints',
         lambda: every_mapping(ReturnsLabels(INTEGERS)), CALLS // 4),
        ('mappings of a dictionary provider',
         lambda: every_mapping(ReturnsLabels({0: 'b', 1: 'x', 2: 'y'})), CALLS),
        ('mapping of a self of another class', lambda: every_mapping_by_position(NoProviderSelf()),
         CALLS),
        ('provider of the base class', lambda: CLASS().get_train_classes(), CALLS),
        ('provider of the base class by keyword self',
         lambda: CLASS.__dict__[FACTS.PROVIDER](self=CLASS()), CALLS),
        ('mappings of the base class', lambda: every_mapping(CLASS()), CALLS),
        ('provider returning None', lambda: every_mapping(ReturnsLabels(None)), CALLS),
        ('provider returning an integer', lambda: every_mapping(ReturnsLabels(3)), CALLS),
        ('provider raising', raising_again(ERROR, lambda: every_mapping(ProviderRaises(ERROR))),
         CALLS),
        ('provider not callable', lambda: every_mapping(NotCallable()), CALLS),
        ('self without a provider', lambda: every_mapping_by_position(Unrelated()), CALLS),
        ('new-style self without a provider',
         lambda: every_mapping_by_position(NoProvider()), CALLS),
        ('unhashable label', lambda: every_mapping(ReturnsLabels(['b', ['x']])), CALLS),
        ('label whose hash raises', lambda: every_mapping(ReturnsLabels(['b', HashRaises()])),
         CALLS),
        ('length raising', lambda: every_mapping(ReturnsLabels(LengthRaises())), CALLS),
        ('item raising', lambda: every_mapping(ReturnsLabels(ItemRaises(LABELS))), CALLS),
        ('dictionary without key 1', lambda: every_mapping(ReturnsLabels({0: 'b', 2: 'y'})),
         CALLS),
        ('no arguments', lambda: CLASS.__dict__['get_model_index'](), CALLS),
        ('two positional arguments', lambda: CLASS.__dict__['get_model_color'](listed, 1),
         CALLS),
        ('bound method given an argument', lambda: listed.get_model_confidence(1), CALLS),
        ('unexpected keyword', lambda: CLASS.__dict__['get_model_index'](listed, label=1), CALLS),
        ('self by position and by keyword',
         lambda: CLASS.__dict__['get_model_index'](listed, self=listed), CALLS),
        ('unexpected keyword alone', lambda: CLASS.__dict__['get_model_color'](other=listed),
         CALLS),
        ('keyword that is not a string',
         lambda: CLASS.__dict__['get_model_index'](listed, **{1: 2}), CALLS),
        ('keywords given as an empty dictionary',
         lambda: CLASS.__dict__['get_model_index'](listed, **{}), CALLS),
        ('runaway recursion through the provider', lambda: Runaway().get_model_index(), 5),
        ('attribute reads', read_attributes, CALLS),
        ('attribute writes', write_attributes, CALLS),
        ('refused attribute writes', refused_writes, CALLS),
    ]
    if hasattr(FUNCTION, '__annotate__'):
        found.append(('__annotate__ and the annotations it makes', annotate_paths, CALLS))
    switched = [(description, call, calls) for description, call, calls in found
                if description in SWITCHED]
    found += [(description + ' (switch on)', with_switch_on(call), calls)
              for description, call, calls in switched]
    return found


# The failures also run with the switch on: their entries get other code
# objects then.
SWITCHED = frozenset(['provider of the base class', 'provider returning None',
                      'provider raising', 'self without a provider', 'unhashable label',
                      'length raising', 'item raising', 'no arguments', 'unexpected keyword',
                      'mappings of a list'])


# --- Paths through other interpreters ----------------------------------------

# The ways the host makes other interpreters here (legacy ones, isolated ones).
INTERPRETER_KINDS = (([support.LEGACY] if support.HOST.legacy_interpreters else [])
                     + ([support.HOST.isolated_interpreters]
                        if support.HOST.isolated_interpreters else []))
# Interpreter lives per round: the host keeps a few references and blocks of
# every ended interpreter, more or fewer each time, so each path is measured
# against the same lives with the pure-Python form in place of the module, and
# leaks only when every round gains more than half a reference or block per
# life beyond that baseline.
LIVES = 10

# The first import fails (the builtin NotImplementedError is missing), the
# second succeeds; %s: the source that makes `velmora`.
FAILING_FIRST_IMPORT = '''
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
saved = builtins.NotImplementedError
del builtins.NotImplementedError
try:
%s
except NameError:
    pass
finally:
    builtins.NotImplementedError = saved
%s
'''


def indented(source):
    return ''.join('    ' + line + '\n' for line in source.splitlines())


def interpreter_life(how, source):
    return lambda: support.run_in_interpreter(how, source)


def holding_tracebacks_across(how, source):
    """The main interpreter holds tracebacks of the module's failures while
    another interpreter lives and ends, then drops them."""
    def run():
        held = []
        for call in (CLASS().get_model_index, ReturnsLabels(None).get_model_color):
            try:
                call()
            except Exception as error:
                held.append(error)
        support.run_in_interpreter(how, source)
        del held[:]
    return run


def interpreter_paths():
    """(description, call, lives per round, baseline call) of every path
    through another interpreter."""
    found = []
    for how in INTERPRETER_KINDS:
        kind = 'a legacy interpreter' if how == support.LEGACY else 'an isolated interpreter'
        sources = {}
        for form, making in (('native', support.IMPORTING_MODULE),
                             ('baseline', support.LOADING_PYTHON_FORM)):
            sources[form] = [
                ('imports', making + support.INTERNING_NAMES),
                ('imports, uses, fails and ends holding tracebacks',
                 making + support.INTERPRETER_WORK),
                ('imports after a failed import, uses and ends',
                 FAILING_FIRST_IMPORT % (indented(making), making) + support.INTERPRETER_WORK),
            ]
        for (what, native), (_, baseline) in zip(sources['native'], sources['baseline']):
            found.append(('%s %s' % (kind, what), interpreter_life(how, native), LIVES,
                          interpreter_life(how, baseline)))
        work = sources['native'][1][1]
        baseline = sources['baseline'][1][1]
        found.append(('the main interpreter holding tracebacks across the life of %s' % kind,
                      holding_tracebacks_across(how, work), LIVES,
                      holding_tracebacks_across(how, baseline)))
    return found


# --- Measuring ---------------------------------------------------------------

def run_round(call, calls):
    for _ in itertools.repeat(None, calls):
        try:
            call()
        except Exception:
            pass


def deltas(call, calls):
    """[(references, blocks)] gained over each measured round."""
    rounds = WARMUP_ROUNDS + MEASURED_ROUNDS
    # The measuring keeps the same objects alive in every round: the counts
    # after a round replace those before it, and the deltas are kept as
    # machine integers (a list would keep an integer object more each round
    # once they are past the small ones).
    references = array.array('q', [0] * rounds)
    blocks = array.array('q', [0] * rounds)
    gc.collect()
    references_before, blocks_before = sys.gettotalrefcount(), sys.getallocatedblocks()
    for i in range(rounds):
        run_round(call, calls)
        gc.collect()
        references_after, blocks_after = sys.gettotalrefcount(), sys.getallocatedblocks()
        references[i] = references_after - references_before
        blocks[i] = blocks_after - blocks_before
        references_before, blocks_before = references_after, blocks_after
    return list(zip(references, blocks))[WARMUP_ROUNDS:]


def deltas_against(call, baseline, calls):
    """[(references, blocks)] that each measured round of call() gains
    beyond a round of baseline() just before it."""
    rounds = WARMUP_ROUNDS + MEASURED_ROUNDS
    gained = [array.array('q', [0] * rounds) for _ in range(4)]
    gc.collect()
    references_before, blocks_before = sys.gettotalrefcount(), sys.getallocatedblocks()
    for i in range(rounds):
        for column, run in ((0, baseline), (2, call)):
            run_round(run, calls)
            gc.collect()
            references_after, blocks_after = sys.gettotalrefcount(), sys.getallocatedblocks()
            gained[column][i] = references_after - references_before
            gained[column + 1][i] = blocks_after - blocks_before
            references_before, blocks_before = references_after, blocks_after
    return [(gained[2][i] - gained[0][i], gained[3][i] - gained[1][i])
            for i in range(WARMUP_ROUNDS, rounds)]


def verdict(measured, noise=0):
    """'leaks', 'drifts' or 'ok' for the measured rounds' deltas, which must
    exceed `noise` to count."""
    references = [r for r, _ in measured]
    blocks = [b for _, b in measured]
    if all(r > noise for r in references) or all(b > noise for b in blocks):
        return 'leaks'
    if all(r < -noise for r in references):
        return 'drifts'
    return 'ok'


def main(words):
    if not hasattr(sys, 'gettotalrefcount'):
        sys.stderr.write('the leak hunt needs a debug interpreter (sys.gettotalrefcount)\n')
        return 2
    setattr(SETTINGS, FACTS.SWITCH, False)
    found = [path + (None,) for path in paths()] + interpreter_paths()
    found = [path for path in found if not words or any(word in path[0] for word in words)]
    failed = 0
    width = max(len(path[0]) for path in found)
    for description, call, calls, baseline in found:
        try:
            if baseline is None:
                measured = deltas(call, calls)
                result = verdict(measured)
            else:
                measured = deltas_against(call, baseline, calls)
                result = verdict(measured, calls // 2)
        except support.InterpreterFailed as failure:
            failed += 1
            sys.stdout.write('fails  %s\n%s\n' % (description, failure))
            continue
        failed += result != 'ok'
        sys.stdout.write('%-6s %-*s  references %s  blocks %s\n'
                         % (result, width, description,
                            ' '.join('%+d' % r for r, _ in measured),
                            ' '.join('%+d' % b for _, b in measured)))
        sys.stdout.flush()
    sys.stdout.write('%d of %d paths leak, drift or fail (%d warm-up and %d measured rounds)\n'
                     % (failed, len(found), WARMUP_ROUNDS, MEASURED_ROUNDS))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
