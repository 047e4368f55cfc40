#!/usr/bin/env bash
# The demo command: builds the module for one interpreter and runs the Pascal
# VOC example against it.  The interpreter: see choose_interpreter in
# prepare.sh (VELMORA_VERSIONS=2.7 picks 2.7 past a broken python2.7 shim).
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
# The demo builds one module: the compiler and CMake are all it needs.
build_one_module demo
cd "$ROOT"
PYTHONPATH="$BUILD/$tag/module" exec "$python" examples/pascal_voc.py
