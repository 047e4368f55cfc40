# The types of the module velmora, for type checkers.  A subclass's
# get_train_classes() decides the key type of the three dictionaries: a
# subclass returning Tuple[str, ...] gets Dict[str, int] from
# get_model_index().
from typing import Dict, Hashable, Protocol, Sequence, Tuple, TypeVar


# doctest's table of the module's examples (there are none).
__test__: Dict[str, str]

_Label = TypeVar("_Label", bound=Hashable)
_Label_co = TypeVar("_Label_co", bound=Hashable, covariant=True)

class _LabelProvider(Protocol[_Label_co]):
    def get_train_classes(self) -> Sequence[_Label_co]: ...

class velmora:
    """The base of model descriptions: a subclass returns its training labels
    from get_train_classes(); the other methods map the labels from position
    1 on (position 0 is the background)."""

    def get_train_classes(self) -> Sequence[Hashable]:
        """The labels in training order; the base class raises
        NotImplementedError."""
        ...
    def get_model_index(self: _LabelProvider[_Label]) -> Dict[_Label, int]:
        """Each label from position 1 on to its position (a repeated label
        keeps its last)."""
        ...
    def get_model_color(self: _LabelProvider[_Label]) -> Dict[_Label, Tuple[int, int, int]]:
        """Each label from position 1 on to the colour (0, 0, 255)."""
        ...
    def get_model_confidence(self: _LabelProvider[_Label]) -> Dict[_Label, float]:
        """Each label from position 1 on to the threshold 0.7."""
        ...
