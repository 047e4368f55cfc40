# pyright: strict
"""Uses the stub must refuse: each checker reports an error on exactly the
lines marked `# refused`, and on no other."""
from typing import Dict, Tuple

import velmora


class PascalVOC(velmora.velmora):
    def get_train_classes(self) -> Tuple[str, ...]:
        return ("background", "aeroplane")


class NotLabels(velmora.velmora):
    def get_train_classes(self) -> int:  # refused
        return 3


voc = PascalVOC()
keys_by_position: Dict[int, int] = voc.get_model_index()  # refused
colours_as_floats: Dict[str, float] = voc.get_model_color()  # refused
confidence_as_text: Dict[str, str] = voc.get_model_confidence()  # refused
voc.get_model_index(1)  # refused
voc.get_model_mapping()  # refused
fine: Dict[str, int] = voc.get_model_index()
print(keys_by_position, colours_as_floats, confidence_as_text, fine)
