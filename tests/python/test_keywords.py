"""Binding `self` by keyword: the calls that succeed, the keyword errors with
their exact messages, and the traceback entry at the method's definition line.

The methods are called through their binding functions taken from the class
dictionary (so that `self` may arrive by keyword) and as bound methods.
"""

import sys
import unittest

import support
import velmora
from support import FACTS, HOST, assert_refcount_neutral, traceback_entries

CLASS_DICT = velmora.velmora.__dict__
INDEX = CLASS_DICT['get_model_index']

LABELS = ['background', 'cat', 'dog']
INDEX_RESULT = {'cat': 1, 'dog': 2}

# (plain name, definition line) of every method.
METHODS = [(name, FACTS.definition_line[name]) for name in FACTS.methods]


class CountingModel(velmora.velmora):
    """Counts the calls of its label provider: a call whose binding fails must
    never reach it."""

    def __init__(self):
        self.calls = 0

    def get_train_classes(self):
        self.calls += 1
        return LABELS


class ByteKey(str):
    """A byte-string subclass: compared by length and contents, never by
    identity."""


class TextKey(support.text_type):
    """A text subclass: compared as text."""


def fresh(text):
    """An equal byte string that is not the interned one."""
    result = ''.join(list(text))
    assert result == text and result is not support.intern(text)
    return result


def duplicate(name='get_model_index'):
    return "%s() got multiple values for keyword argument 'self'" % name


def unexpected(key, name='get_model_index'):
    return "%s() got an unexpected keyword argument '%s'" % (name, key)


def shown(key):
    """How a binding message shows text keyword `key`: as it is where the
    interpreter's keyword encoding takes it, else with backslash escapes."""
    try:
        key.encode(HOST.keyword_encoding)
    except UnicodeError:
        return key.encode('unicode_escape').decode('ascii')
    return key


def cut(text):
    """`text` cut as a message cuts a name: to 200 bytes of the keyword
    encoding, never within a character."""
    return text.encode('utf-8')[:200].decode('utf-8', 'ignore')


def not_strings(name='get_model_index'):
    return HOST.host_refuses_nonstring_keywords or "%s() keywords must be strings" % name


def entries_of(name, message):
    """The entries below the caller of a binding failure: the method's own at
    its definition line, or none where the interpreter refused the call."""
    if message == HOST.host_refuses_nonstring_keywords:
        return []
    return [FACTS.entry(name)]


def count_error(given, name='get_model_index'):
    return "%s() takes exactly 1 positional argument (%d given)" % (name, given)


def keywords_with_self(value, self_first, text_self=False):
    """{'self': value, NAME: 1} iterating `self` first when self_first is true,
    else NAME first; returns (NAME, the dictionary)."""
    self_key = u'self' if text_self else 'self'
    for number in range(1000):
        name = 'k%d' % number
        # Built in both orders: 2.7 iterates by hash, Python 3 as inserted.
        for kwargs in (dict([(self_key, value), (name, 1)]), dict([(name, 1), (self_key, value)])):
            if (list(kwargs)[0] == 'self') == self_first:
                return name, kwargs
    raise AssertionError("no keyword name iterates %s 'self'"
                         % ("after" if self_first else "before"))


def call_failure(function, args, kwargs):
    """(exception type, message, traceback entries below the caller) of a call
    that must fail."""
    try:
        function(*args, **kwargs)
    except Exception:
        kind, value, tb = sys.exc_info()
        return kind, str(value), traceback_entries(tb)[1:]
    raise AssertionError("the call succeeded")


class KeywordBindingTest(unittest.TestCase):

    def setUp(self):
        self.model = CountingModel()

    def failing_cases(self):
        """(description, positional arguments, keyword dictionary, message)."""
        m = self.model
        self_after, self_then_key = keywords_with_self(m, self_first=True)
        self_before, key_then_self = keywords_with_self(m, self_first=False)
        text_after, text_self_then_key = keywords_with_self(m, True, text_self=True)
        text_before, key_then_text_self = keywords_with_self(m, False, text_self=True)
        long_name = 'n' * 250
        long_text = u't' * 250
        return [
            # The instance by position and `self` as well, in every key form.
            ('self twice', (m,), {'self': m}, duplicate()),
            ('self twice, text key', (m,), {u'self': m}, duplicate()),
            ('self twice, fresh byte key', (m,), {fresh('self'): m}, duplicate()),
            ('self twice, byte subclass key', (m,), {ByteKey('self'): m}, duplicate()),
            ('self twice, text subclass key', (m,), {TextKey(u'self'): m}, duplicate()),
            # The instance by position and a keyword that names nothing.
            ('unexpected foo', (m,), {'foo': 1}, unexpected('foo')),
            ('unexpected fresh foo', (m,), {fresh('foo'): 1}, unexpected('foo')),
            ('unexpected text foo', (m,), {u'foo': 1}, unexpected('foo')),
            ('unexpected byte subclass foo', (m,), {ByteKey('foo'): 1}, unexpected('foo')),
            ('unexpected text subclass foo', (m,), {TextKey(u'foo'): 1}, unexpected('foo')),
            ('long name cut to 200', (m,), {long_name: 1}, unexpected('n' * 200)),
            ('long text name cut to 200', (m,), {long_text: 1}, unexpected('t' * 200)),
            # A text key that is not ASCII is named as it is where the
            # keyword encoding takes it (UTF-8 on Python 3), else with
            # backslash escapes; a lone surrogate is escaped everywhere, and
            # then the whole key is.  Cut like any other name.
            ('non-ASCII text key', (m,), {u'\xe9': 1}, unexpected(shown(u'\xe9'))),
            ('non-ASCII text key, mixed', (m,), {u'caf\xe9': 1},
             unexpected(shown(u'caf\xe9'))),
            ('lone surrogate key', (m,), {u'\ud800': 1}, unexpected('\\ud800')),
            ('lone surrogate among other characters', (m,), {u'a\ud800\xe9': 1},
             unexpected('a\\ud800\\xe9')),
            ('long escaped text key', (m,), {u'\ud800' * 100: 1},
             unexpected(('\\ud800' * 100)[:200])),
            # Keys that are not strings.
            ('integer key', (m,), {1: 2}, not_strings()),
            ('tuple key', (m,), {(1, 2): 2}, not_strings()),
            ('None key', (m,), {None: 2}, not_strings()),
            # `self` by keyword and another keyword: the other one is named,
            # whichever of the two the dictionary yields first.
            ('self then k', (), self_then_key, unexpected(self_after)),
            ('k then self', (), key_then_self, unexpected(self_before)),
            ('text self then k', (), text_self_then_key, unexpected(text_after)),
            ('k then text self', (), key_then_text_self, unexpected(text_before)),
            ('self by keyword and an integer key', (), {'self': m, 1: 2}, not_strings()),
            # Both by position and by keyword, with another keyword: the first
            # failing key in the dictionary's order decides.
            ('self by position, self then k', (m,), self_then_key, duplicate()),
            ('self by position, k then self', (m,), key_then_self,
             unexpected(self_before)),
            # Keywords only, none of them `self`: the positional count fails
            # first, whatever the keys are.
            ('nothing at all', (), {}, count_error(0)),
            ('foo only', (), {'foo': m}, count_error(0)),
            ('integer key only', (), {1: m},
             HOST.host_refuses_nonstring_keywords or count_error(0)),
            ('non-ASCII key only', (), {u'\xe9': m}, count_error(0)),
            ('lone surrogate key only', (), {u'\ud800': m}, count_error(0)),
            ('two positional', (m, m), {}, count_error(2)),
            ('two positional and self', (m, m), {'self': m}, count_error(2)),
        ]

    def test_binding_failures_give_exact_messages_at_the_definition_line(self):
        for description, args, kwargs, message in self.failing_cases():
            kind, text, entries = call_failure(INDEX, args, kwargs)
            self.assertIs(kind, TypeError, description)
            self.assertEqual(text, message, description)
            self.assertEqual(entries, entries_of('get_model_index', message), description)
            self.assertEqual(self.model.calls, 0, description)

    def test_both_dictionary_orders_are_exercised(self):
        name, kwargs = keywords_with_self(self.model, self_first=True)
        self.assertEqual(list(kwargs), ['self', name])
        name, kwargs = keywords_with_self(self.model, self_first=False)
        self.assertEqual(list(kwargs), [name, 'self'])

    def test_binding_failures_leave_the_keyword_dictionary_unchanged(self):
        for description, args, kwargs, message in self.failing_cases():
            before = list(kwargs.items())
            call_failure(INDEX, args, kwargs)
            after = list(kwargs.items())
            self.assertEqual(len(after), len(before), description)
            for (key, value), (key_after, value_after) in zip(before, after):
                self.assertIs(key_after, key, description)
                self.assertIs(value_after, value, description)

    def test_binding_failures_are_reference_neutral(self):
        for description, args, kwargs, message in self.failing_cases():
            objects = [INDEX, self.model, kwargs] + list(kwargs) + list(kwargs.values())
            assert_refcount_neutral(self, lambda: INDEX(*args, **kwargs), objects)

    def succeeding_cases(self):
        """(description, positional arguments, keyword dictionary)."""
        m = self.model
        return [
            ('self by position, no dictionary', (m,), None),
            ('self by position, empty dictionary', (m,), {}),
            ('self by keyword alone', (), {'self': m}),
            ('self by text keyword alone', (), {u'self': m}),
            ('self by fresh byte keyword alone', (), {fresh('self'): m}),
            ('self by byte subclass keyword alone', (), {ByteKey('self'): m}),
            ('self by text subclass keyword alone', (), {TextKey(u'self'): m}),
        ]

    def test_self_given_once_succeeds(self):
        for description, args, kwargs in self.succeeding_cases():
            calls = self.model.calls
            if kwargs is None:
                result = INDEX(*args)
            else:
                result = INDEX(*args, **kwargs)
            self.assertEqual(result, INDEX_RESULT, description)
            self.assertEqual(self.model.calls, calls + 1, description)

    def test_self_given_once_is_reference_neutral(self):
        for description, args, kwargs in self.succeeding_cases():
            if kwargs is None:
                call = lambda: INDEX(*args)
                objects = [INDEX, self.model]
            else:
                call = lambda: INDEX(*args, **kwargs)
                objects = [INDEX, self.model, kwargs] + list(kwargs)
            assert_refcount_neutral(self, call, objects + LABELS)

    @unittest.skipIf(support.PY3, 'apply is 2.7 only')
    def test_apply_reaches_the_same_binding(self):
        m = self.model
        apply = support.builtins.apply
        self.assertEqual(apply(INDEX, (), {'self': m}), INDEX_RESULT)
        with self.assertRaises(TypeError) as caught:
            apply(INDEX, (m,), {1: 2})
        self.assertEqual(str(caught.exception), not_strings())

    def test_the_call_slot_reaches_the_same_binding(self):
        m = self.model
        self.assertEqual(INDEX.__call__(self=m), INDEX_RESULT)
        with self.assertRaises(TypeError) as caught:
            INDEX.__call__(m, **{u'\xe9': 1})
        self.assertEqual(str(caught.exception), unexpected(shown(u'\xe9')))


    def test_a_long_non_ascii_key_is_cut_between_characters(self):
        # 100 characters of 3 bytes in UTF-8: the cut at 200 bytes falls
        # inside the 67th; the message shows the 66 whole ones before it.
        for key in (u'\u20ac' * 100, u'a' + u'\u20ac' * 100, u'ab' + u'\u20ac' * 100):
            kind, text, entries = call_failure(INDEX, (self.model,), {key: 1})
            self.assertIs(kind, TypeError, key)
            self.assertEqual(text, unexpected(cut(shown(key))), key)
        self.assertEqual(self.model.calls, 0)

    def test_a_keyword_given_twice_in_one_call_is_refused_by_the_interpreter(self):
        # The interpreter merges the keywords before the call reaches the
        # function: its own message, and no entry of the method's.
        m = self.model
        for call in (lambda: INDEX(self=m, **{'self': m}),
                     lambda: INDEX(m, foo=1, **{'foo': 2}),
                     lambda: m.get_model_index(foo=1, **{'foo': 2})):
            try:
                call()
            except TypeError as error:
                entries = traceback_entries(sys.exc_info()[2])
                self.assertIn("got multiple values for keyword argument '", str(error))
                self.assertNotIn(FACTS.FILE_NAME, [e[0] for e in entries])
            else:
                self.fail('the call succeeded')
            assert_refcount_neutral(self, call, [INDEX, m], calls=500)
        self.assertEqual(m.calls, 0)


class EveryMethodBindsAlikeTest(unittest.TestCase):
    """Each method reports binding failures with its own plain name, at its own
    definition line, under its own traceback name."""

    def cases(self, name, model):
        return [
            ((model,), {'self': model}, duplicate(name)),
            ((model,), {'foo': 1}, unexpected('foo', name)),
            ((model,), {u'\xe9': 1}, unexpected(shown(u'\xe9'), name)),
            ((model,), {u'\ud800': 1}, unexpected('\\ud800', name)),
            ((model,), {1: 2}, not_strings(name)),
            ((), {'self': model, 'foo': 1}, unexpected('foo', name)),
            ((), {'foo': 1}, count_error(0, name)),
        ]

    def test_failures_name_the_method_at_its_definition_line(self):
        model = CountingModel()
        for name, line in METHODS:
            function = CLASS_DICT[name]
            for args, kwargs, message in self.cases(name, model):
                kind, text, entries = call_failure(function, args, kwargs)
                self.assertIs(kind, TypeError, (name, kwargs))
                self.assertEqual(text, message, (name, kwargs))
                self.assertEqual(entries, entries_of(name, message), (name, kwargs))
        self.assertEqual(model.calls, 0)

    def test_base_provider_bound_by_keyword_raises_not_implemented(self):
        function = CLASS_DICT['get_train_classes']
        model = velmora.velmora()
        for args, kwargs in [((model,), {}), ((), {'self': model}), ((), {u'self': model})]:
            kind, text, entries = call_failure(function, args, kwargs)
            self.assertIs(kind, NotImplementedError)
            self.assertEqual(entries, [FACTS.entry(FACTS.PROVIDER, 'raise')])

    def test_failures_are_reference_neutral(self):
        model = CountingModel()
        for name, line in METHODS:
            function = CLASS_DICT[name]
            for args, kwargs, message in self.cases(name, model):
                assert_refcount_neutral(
                    self, lambda: function(*args, **kwargs),
                    [function, model, kwargs] + list(kwargs) + list(kwargs.values()), calls=500)


class BoundMethodKeywordsTest(unittest.TestCase):
    """A bound method passes its instance by position, so any keyword reaches
    keyword matching."""

    def test_keywords_given_to_a_bound_method(self):
        model = CountingModel()
        cases = [
            ({'self': model}, duplicate()),
            ({u'self': model}, duplicate()),
            ({'foo': 1}, unexpected('foo')),
            ({'x' * 300: 1}, unexpected('x' * 200)),
            ({u'\xe9': 1}, unexpected(shown(u'\xe9'))),
            ({1: 2}, not_strings()),
        ]
        for kwargs, message in cases:
            kind, text, entries = call_failure(model.get_model_index, (), kwargs)
            self.assertIs(kind, TypeError, kwargs)
            self.assertEqual(text, message, kwargs)
            self.assertEqual(entries, entries_of('get_model_index', message))
            bound = model.get_model_index
            assert_refcount_neutral(self, lambda: bound(**kwargs),
                                    [model, kwargs] + list(kwargs) + list(kwargs.values()))
        self.assertEqual(model.calls, 0)

    def test_a_bound_method_with_an_empty_dictionary_succeeds(self):
        model = CountingModel()
        self.assertEqual(model.get_model_index(**{}), INDEX_RESULT)
        self.assertEqual(model.get_model_color(**{}), dict.fromkeys(['cat', 'dog'], FACTS.colour))
        self.assertEqual(model.get_model_confidence(**{}),
                         dict.fromkeys(['cat', 'dog'], FACTS.confidence))
        self.assertEqual(model.calls, 3)
        bound = model.get_model_index
        assert_refcount_neutral(self, lambda: bound(**{}), [model] + LABELS)


if __name__ == '__main__':
    unittest.main()
