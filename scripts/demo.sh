#!/usr/bin/env bash
# The demo command: builds the module in build/module and runs the Pascal VOC
# example against it.
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
prepare_build
cmake --build "$BUILD" -j"$JOBS" --target velmora >/dev/null
cd "$ROOT"
PYTHONPATH="$BUILD/module" exec "$PYTHON2_PATH" examples/pascal_voc.py
