"""A model description for the 21 Pascal VOC classes, and two mistakes.

A detector trained on Pascal VOC predicts 21 classes, "background" first.
Describing it takes one method: get_train_classes() returns the labels in
training order, and the class velmora derives the per-label dictionaries
from them (position 0, the background, gets no entry).

Run it with the built module on the path, as scripts/demo.sh does:
    PYTHONPATH=build/py27/module python2.7 examples/pascal_voc.py
"""

from __future__ import print_function

import pprint
import sys
import traceback

import velmora

VOC_CLASSES = (
    "background",
    "aeroplane", "bicycle", "bird", "boat", "bottle",
    "bus", "car", "cat", "chair", "cow",
    "diningtable", "dog", "horse", "motorbike", "person",
    "pottedplant", "sheep", "sofa", "train", "tvmonitor",
)


class PascalVOC(velmora.velmora):
    """The model description: the training labels, nothing else."""

    def get_train_classes(self):
        return VOC_CLASSES


class ForgotToReturn(velmora.velmora):
    """A mistaken description: builds the labels but returns nothing."""

    def get_train_classes(self):
        labels = list(VOC_CLASSES)
        labels.sort()


def section(title):
    print()
    print(title)
    print("-" * len(title))


def show_failure(call):
    """Calls `call` and prints its traceback as the interpreter would."""
    sys.stdout.flush()
    try:
        call()
    except Exception:
        traceback.print_exc()
    sys.stderr.flush()


def main():
    voc = PascalVOC()

    section("get_model_index(): label -> position in the training order")
    pprint.pprint(voc.get_model_index())

    section("get_model_color(): label -> drawing colour")
    pprint.pprint(voc.get_model_color())

    section("get_model_confidence(): label -> confidence threshold")
    pprint.pprint(voc.get_model_confidence())

    section("A subclass whose get_train_classes() returns None")
    show_failure(ForgotToReturn().get_model_index)

    section("The base class itself, which knows no labels")
    show_failure(velmora.velmora().get_model_color)


if __name__ == "__main__":
    main()
