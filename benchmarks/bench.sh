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

# run.py under interpreter $1 (index into versions), output to stdout.
measure() {
  local index=$1 version=${versions[$1]} tag floor_dir
  shift
  tag=$(tag_of "$version")
  # A scratch working directory: nothing is written into the source tree.
  floor_dir="$BUILD/$tag/benchmarks"
  rm -f "$floor_dir/$mode.json"
  echo "=== Python $version (${interpreters[$index]})"
  cd "$floor_dir" &&
    PYTHONPATH="$BUILD/$tag/module:$floor_dir" \
      "${interpreters[$index]}" "$BENCH/run.py" "$@" --json "$floor_dir/$mode.json"
}

figures=()
failed=()
settle() {
  if [ "$2" -eq 0 ]; then
    figures+=("$BUILD/$(tag_of "${versions[$1]}")/benchmarks/$mode.json")
  else
    failed+=("${versions[$1]}")
  fi
  echo
}

case $mode in
  callgrind*)
    # Instruction counts do not depend on the load: every interpreter's
    # drivers run at once, sharing the processors, and the reports follow in
    # order.
    share=$(( (JOBS + ${#versions[@]} - 1) / ${#versions[@]} + 1 ))
    logs=$(mktemp -d)
    trap 'rm -rf "$logs"' EXIT
    pids=()
    for i in "${!versions[@]}"; do
      (measure "$i" --jobs "$share" "$@" >"$logs/$i.log" 2>&1) &
      pids+=($!)
    done
    for i in "${!versions[@]}"; do
      status=0
      wait "${pids[$i]}" || status=$?
      cat "$logs/$i.log"
      settle "$i" "$status"
    done
    ;;
  *)
    # Times are measured one interpreter after another, on a quiet machine.
    for i in "${!versions[@]}"; do
      status=0
      (measure "$i" "$@") || status=$?
      settle "$i" "$status"
    done
    ;;
esac

if [ ${#figures[@]} -gt 0 ]; then
  last=$(( ${#versions[@]} - 1 ))
  PYTHONPATH="$BUILD/$(tag_of "${versions[$last]}")/module:$BUILD/$(tag_of "${versions[$last]}")/benchmarks" \
    "${interpreters[$last]}" "$BENCH/run.py" --summary "${figures[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: the run failed on Python ${failed[*]}" >&2
  exit 1
fi
