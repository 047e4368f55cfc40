#!/usr/bin/env bash
# Runs the Python test suite under valgrind's memcheck against the normal
# (not sanitized) build, for every interpreter the build was configured for
# (or those of VELMORA_VERSIONS): each tests/python/test_*.py in its own
# interpreter, as CTest runs them, and the fresh interpreters that the tests
# start under memcheck too.  A memcheck error in any of those processes, or a
# failing test, fails that file; the run fails if any file does.  Slow
# (minutes per version), so it is not part of CTest.
#
#   scripts/memcheck.sh [BUILD_DIR] [TEST_STEM...]
#
# BUILD_DIR defaults to ./build (configured and built as the README says);
# TEST_STEMs (e.g. test_threads) pick files, default all.  Python 3 runs with
# PYTHONMALLOC=malloc, so that memcheck sees every object's allocation and
# needs no suppressions; Python 2.7 keeps its small-object allocator and the
# suppressions for it (tests/support/valgrind-python.supp).  Extra valgrind
# options come from VELMORA_VALGRIND_OPTIONS (for example
# --gen-suppressions=all when the suppressions need revisiting).  Output goes
# to BUILD_DIR/memcheck/TAG/: <stem>.out from the tests, <stem>/<pid>.log from
# memcheck, one log per process, so that the tests' own view of a child's
# stderr holds nothing of memcheck's.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" 2>/dev/null && pwd) || {
  echo "memcheck.sh: no build directory ${1:-build}" >&2
  exit 2
}
shift $(( $# > 0 ? 1 : 0 ))

source "$root/scripts/prepare.sh"
TOOLS=memcheck
required_packages || { echo "memcheck.sh: valgrind is missing and cannot be installed" >&2; exit 2; }
[ -s "$build/pythons.txt" ] || {
  echo "memcheck.sh: $build/pythons.txt is missing; configure and build first" >&2
  exit 2
}

if [ $# -gt 0 ]; then
  tests=()
  for stem in "$@"; do tests+=("$root/tests/python/$stem.py"); done
else
  tests=("$root"/tests/python/test_*.py)
fi

# The environment CTest gives the normal build's Python tests.
export VELMORA_PROJECT_ROOT="$root"
export VELMORA_FAKE_VERSION_LIB="$build/support/libvelmora_fake_version.so"
export PYTHONDONTWRITEBYTECODE=1

failed=()
runs=0
started=$(date +%s)
while read -r version tag python; do
  case " ${VELMORA_VERSIONS:-$version} " in *" $version "*) ;; *) continue ;; esac
  module="$build/$tag/module"
  if [ ! -f "$module/velmora.so" ]; then
    echo "memcheck.sh: $module/velmora.so is missing; build first" >&2
    failed+=("$tag")
    continue
  fi
  echo "Python $version: $python"
  memcheck_options=()
  case $version in
    2.*) memcheck_options=(--suppressions="$root/tests/support/valgrind-python.supp") ;;
    *) memcheck_options=() ;;
  esac
  logs="$build/memcheck/$tag"
  mkdir -p "$logs"
  for file in "${tests[@]}"; do
    stem=$(basename "$file" .py)
    scratch="$build/$tag/scratch/memcheck.$stem"
    mkdir -p "$scratch"
    rm -rf "${logs:?}/$stem"
    mkdir -p "$logs/$stem"
    file_started=$(date +%s)
    # Children are traced too: the tests start fresh interpreters (through the
    # shell or directly) that load the module.  Traced, they also keep the
    # LD_PRELOAD that memcheck's own preloads share with the tests' ones.
    case $version in
      2.*) unset PYTHONMALLOC ;;
      *) export PYTHONMALLOC=malloc ;;
    esac
    (cd "$scratch" && PYTHONPATH="$module:$root/tests/python" \
      valgrind --tool=memcheck --error-exitcode=1 --trace-children=yes \
        "${memcheck_options[@]}" \
        --num-callers=30 --log-file="$logs/$stem/%p.log" ${VELMORA_VALGRIND_OPTIONS:-} \
        "$python" -m unittest "$stem") >"$logs/$stem.out" 2>&1
    status=$?
    runs=$(( runs + 1 ))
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
    printf '%-6s %-28s %-18s %4d memcheck errors in %3d processes  %4ds\n' "$tag" "$stem" \
      "$verdict" "$errors" "$processes" $(( $(date +%s) - file_started ))
    [ "$verdict" = ok ] || failed+=("$tag.$stem")
  done
done <"$build/pythons.txt"

echo "memcheck: $runs runs in $(( $(date +%s) - started ))s, ${#failed[@]} failed${failed:+: ${failed[*]}}"
echo "logs: $build/memcheck"
[ $runs -gt 0 ] && [ ${#failed[@]} -eq 0 ]
