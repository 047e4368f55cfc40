# The class velmora in Python, whose line numbers are a contract: the native entries name them.
class velmora:
    # Base of model descriptions: a subclass returns its labels from
    # get_train_classes(); position 0 (the background) is skipped.

    def get_train_classes(self):
        raise NotImplementedError

    # get_model_index: label -> its position in the label sequence.
    # get_model_color: label -> the colour (0, 0, 255).
    # get_model_confidence: label -> the confidence threshold 0.7.
    # Each builds a new dictionary from positions 1 to len - 1; a label that
    # occurs more than once keeps the value of its last position.

    def get_model_index(self):
        train_classes = self.get_train_classes()
        d = {}
        for i in range(1, len(train_classes)):
            d[train_classes[i]] = i
        return d

    # The colour tuple is one constant object, shared by every entry.


    def get_model_color(self):
        train_classes = self.get_train_classes()
        d = {}
        for i in range(1, len(train_classes)):
            d[train_classes[i]] = (0, 0, 255)
        return d

    # The confidence value is one constant object, shared by every entry.


    def get_model_confidence(self):
        train_classes = self.get_train_classes()
        d = {}
        for i in range(1, len(train_classes)):
            d[train_classes[i]] = 0.7
        return d
