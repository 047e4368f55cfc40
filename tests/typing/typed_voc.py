# pyright: strict
"""A typed model description: both type checkers must pass it without a
diagnostic, seeing the dictionaries' types from get_train_classes()."""
from typing import Dict, Tuple

import velmora

VOC_CLASSES = ("background", "aeroplane", "bicycle", "bird", "boat")


class PascalVOC(velmora.velmora):
    def get_train_classes(self) -> Tuple[str, ...]:
        return VOC_CLASSES


class Numbered(velmora.velmora):
    def get_train_classes(self) -> Tuple[int, ...]:
        return (0, 7, 9)


voc = PascalVOC()
index: Dict[str, int] = voc.get_model_index()
colours: Dict[str, Tuple[int, int, int]] = voc.get_model_color()
confidence: Dict[str, float] = voc.get_model_confidence()
first: int = index["aeroplane"]
blue: int = colours["bird"][2]
threshold: float = confidence["boat"] + 0.1
numbered: Dict[int, int] = Numbered().get_model_index()
labels = voc.get_train_classes()
print(index, colours, confidence, first, blue, threshold, numbered, labels)
