#!/usr/bin/env bash
# The benchmark command: builds the release module and the floor
# (benchmarks/floor) for each interpreter measured (CMake targets
# <tag>_velmora and <tag>_floor, e.g. py312_velmora, in build/<tag>/), then
# runs benchmarks/run.py under each with the arguments given here:
#
#   bash benchmarks/bench.sh              time table, memory, headline figures
#   bash benchmarks/bench.sh --quick      a smoke run of the same
#   bash benchmarks/bench.sh --callgrind  instructions per call under callgrind
#
# Every interpreter the build finds is measured (2.7, 3.8 to 3.13; see
# scripts/find_pythons.sh), or those of VELMORA_BENCH_VERSIONS ("3.12 2.7"),
# in that order.  Each run writes its figures to
# build/<tag>/benchmarks/<mode>.json (mode: time, quick, callgrind or
# callgrind-quick); the last lines are one line of headline figures per
# interpreter, read from those files.
#
# Never part of the test command.
set -eu
BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$BENCH/../scripts/prepare.sh"
prepare_build

versions=(${VELMORA_BENCH_VERSIONS:-${PYTHON_VERSIONS[*]}})
interpreters=()
targets=()
for version in "${versions[@]}"; do
  path=$(interpreter_of "$version") || {
    echo "bench.sh: VELMORA_BENCH_VERSIONS names $version, but the build found" \
         "${PYTHON_VERSIONS[*]}" >&2
    exit 1
  }
  interpreters+=("$path")
  targets+=("$(tag_of "$version")_velmora" "$(tag_of "$version")_floor")
done
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}" >/dev/null

# The name of this run's figures.
mode=time
case " $* " in *" --callgrind "*) mode=callgrind ;; esac
case " $* " in
  *" --quick "*) [ "$mode" = time ] && mode=quick || mode=$mode-quick ;;
esac

export PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1
figures=()
failed=()
for i in "${!versions[@]}"; do
  version=${versions[$i]}
  tag=$(tag_of "$version")
  # A scratch working directory: nothing is written into the source tree.
  floor_dir="$BUILD/$tag/benchmarks"
  json="$floor_dir/$mode.json"
  rm -f "$json"
  echo "=== Python $version (${interpreters[$i]})"
  if (cd "$floor_dir" &&
      PYTHONPATH="$BUILD/$tag/module:$floor_dir" \
        "${interpreters[$i]}" "$BENCH/run.py" "$@" --json "$json"); then
    figures+=("$json")
  else
    failed+=("$version")
  fi
  echo
done

if [ ${#figures[@]} -gt 0 ]; then
  last=$(( ${#versions[@]} - 1 ))
  PYTHONPATH="$BUILD/$(tag_of "${versions[$last]}")/module:$BUILD/$(tag_of "${versions[$last]}")/benchmarks" \
    "${interpreters[$last]}" "$BENCH/run.py" --summary "${figures[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: the run failed on Python ${failed[*]}" >&2
  exit 1
fi
