#!/usr/bin/env bash
# Runs the Python test suite under valgrind's memcheck against the normal
# (not sanitized) build: each tests/python/test_*.py in its own interpreter,
# as CTest runs them, and the fresh interpreters that the tests start under
# memcheck too.  A memcheck error in any of those processes, or a failing
# test, fails that file; the run fails if any file does.  Slow (minutes), so
# it is not part of CTest.
#
#   scripts/memcheck.sh [BUILD_DIR] [TEST_STEM...]
#
# BUILD_DIR defaults to ./build (configured and built as the README says);
# TEST_STEMs (e.g. test_threads) pick files, default all.  Extra valgrind
# options come from VELMORA_VALGRIND_OPTIONS (for example
# --gen-suppressions=all when the suppressions need revisiting).  Output goes
# to BUILD_DIR/memcheck/: <stem>.out from the tests, <stem>/<pid>.log from
# memcheck, one log per process, so that the tests' own view of a child's
# stderr holds nothing of memcheck's.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" 2>/dev/null && pwd) || {
  echo "memcheck.sh: no build directory ${1:-build}" >&2
  exit 2
}
shift $(( $# > 0 ? 1 : 0 ))

command -v valgrind >/dev/null || { echo "memcheck.sh: valgrind is not installed" >&2; exit 2; }
python=$(sed -n 's/^VELMORA_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null)
[ -n "$python" ] || python=$(bash "$root/scripts/find_python2.sh") || exit 2
[ -f "$build/module/velmora.so" ] || {
  echo "memcheck.sh: $build/module/velmora.so is missing; build first" >&2
  exit 2
}

if [ $# -gt 0 ]; then
  tests=()
  for stem in "$@"; do tests+=("$root/tests/python/$stem.py"); done
else
  tests=("$root"/tests/python/test_*.py)
fi

logs="$build/memcheck"
mkdir -p "$logs"
# The environment CTest gives the normal build's Python tests.
export PYTHONPATH="$build/module:$root/tests/python"
export VELMORA_PROJECT_ROOT="$root"
export VELMORA_FAKE_VERSION_LIB="$build/support/libvelmora_fake_version.so"
export PYTHONDONTWRITEBYTECODE=1

failed=()
started=$(date +%s)
for file in "${tests[@]}"; do
  stem=$(basename "$file" .py)
  scratch="$build/scratch/memcheck.$stem"
  mkdir -p "$scratch"
  rm -rf "${logs:?}/$stem"
  mkdir -p "$logs/$stem"
  file_started=$(date +%s)
  # Children are traced too: the tests start fresh interpreters (through the
  # shell or directly) that load the module.  Traced, they also keep the
  # LD_PRELOAD that memcheck's own preloads share with the tests' ones.
  (cd "$scratch" && valgrind --tool=memcheck --error-exitcode=1 --trace-children=yes \
      --suppressions="$root/tests/support/valgrind-python.supp" \
      --num-callers=30 --log-file="$logs/$stem/%p.log" ${VELMORA_VALGRIND_OPTIONS:-} \
      "$python" -m unittest "$stem") >"$logs/$stem.out" 2>&1
  status=$?
  processes=$(ls "$logs/$stem" | wc -l)
  errors=$(cat "$logs/$stem"/*.log |
           sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' |
           awk '{ n += $1 } END { print n + 0 }')
  if [ "$errors" -ne 0 ]; then
    verdict="FAILED (memcheck)"
  elif [ $status -ne 0 ]; then
    verdict="FAILED (tests)"
  else
    verdict=ok
  fi
  printf '%-28s %-18s %4d memcheck errors in %3d processes  %4ds\n' "$stem" "$verdict" \
    "$errors" "$processes" $(( $(date +%s) - file_started ))
  [ "$verdict" = ok ] || failed+=("$stem")
done

echo "memcheck: ${#tests[@]} files in $(( $(date +%s) - started ))s, ${#failed[@]} failed${failed:+: ${failed[*]}}"
echo "logs: $logs"
[ ${#failed[@]} -eq 0 ]
