#!/usr/bin/env bash
# The benchmark command: builds the release module (CMake target velmora, in
# build/) and the floor (benchmarks/floor, in build/benchmarks), then runs
# benchmarks/run.py with the arguments given here:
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
cmake --build "$BUILD" -j"$JOBS" --target velmora >/dev/null

# The floor is compiled as the module is: same compiler, same optimisation.
FLOOR_DIR="$BUILD/benchmarks"
mkdir -p "$FLOOR_DIR"
include=$(bash "$ROOT/scripts/find_python2.sh" --include)
floor_so="$FLOOR_DIR/velmora_floor.so"
if [ ! -e "$floor_so" ] || [ "$BENCH/floor/floor.cc" -nt "$floor_so" ]; then
  "${CXX:-g++}" -std=c++17 -O2 -g -fPIC -shared -fvisibility=hidden -fno-exceptions -fno-rtti \
    -Wall -Wextra -Werror -isystem "$include" "$BENCH/floor/floor.cc" -o "$floor_so"
fi

# A scratch working directory: nothing is written into the source tree.
cd "$FLOOR_DIR"
export PYTHONPATH="$BUILD/module:$FLOOR_DIR"
export PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1
exec "$PYTHON2_PATH" "$BENCH/run.py" "$@"
