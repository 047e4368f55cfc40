#!/usr/bin/env bash
# Runs the differential fuzzer (tests/python/test_differential_fuzz.py) alone,
# against the release module of one interpreter, with no CTest time limit:
#
#   bash scripts/fuzz.sh                                   # a fresh seed, 20 s
#   VELMORA_FUZZ_SEED=1001 VELMORA_FUZZ_SECONDS=600 bash scripts/fuzz.sh
#   VELMORA_VERSIONS=2.7 VELMORA_FUZZ_CASE=... bash scripts/fuzz.sh
#
# The interpreter is chosen as scripts/demo.sh chooses it (see
# choose_interpreter in prepare.sh), among those that run here; the
# VELMORA_FUZZ_ settings pass to the fuzzer unchanged.
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
build_one_module fuzz.sh
cd "$(mktemp -d)"
PYTHONPATH="$BUILD/$tag/module:$ROOT/tests/python" VELMORA_PROJECT_ROOT="$ROOT" \
  exec "$python" -m unittest -v test_differential_fuzz
