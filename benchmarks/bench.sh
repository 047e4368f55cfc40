#!/usr/bin/env bash
# The benchmark command: builds the release module and the floor
# (benchmarks/floor) for Python 2.7 (CMake targets py27_velmora and py27_floor,
# in build/py27/), then runs benchmarks/run.py with the arguments given here:
#
#   bash benchmarks/bench.sh              time table, memory, headline figures
#   bash benchmarks/bench.sh --quick      a smoke run of the same
#   bash benchmarks/bench.sh --callgrind  instructions per call under callgrind
#
# Never part of the test command.
set -eu
BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$BENCH/../scripts/prepare.sh"
prepare_build
# The floor is Python 2 code: the benchmarks run on 2.7.
PYTHON2_PATH=$(interpreter_of 2.7) || {
  echo "bench.sh: the benchmarks need Python 2.7, and none was found" >&2
  exit 1
}
cmake --build "$BUILD" -j"$JOBS" --target py27_velmora py27_floor >/dev/null

# A scratch working directory: nothing is written into the source tree.
FLOOR_DIR="$BUILD/py27/benchmarks"
cd "$FLOOR_DIR"
export PYTHONPATH="$BUILD/py27/module:$FLOOR_DIR"
export PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1
exec "$PYTHON2_PATH" "$BENCH/run.py" "$@"
