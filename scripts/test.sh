#!/usr/bin/env bash
# The test command: builds, for every interpreter found (scripts/find_pythons.sh:
# a 2.7 and the 3.x, or the versions of VELMORA_VERSIONS), the module (release
# and ASan+UBSan), the native test binaries and the helpers, then runs the
# whole suite through CTest.  Interpreters that run only in the root of
# Debian's unstable suite (3.14, 3.15 and the debug builds) are built and
# tested inside it, by this same command run there (build/sid/); the root is
# made first when it is missing (scripts/sid_root.sh).  Extra arguments go to
# ctest (for example -R py312.python_asan), in both builds.
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
TOOLS=test
if [ -z "${VELMORA_IN_SID_ROOT:-}" ]; then
  provide_sid_root
  provide_pyright
fi
prepare_build --require
status=0
if [ ${#PYTHONS[@]} -gt 0 ]; then
  cmake --build "$BUILD" -j"$JOBS" && (cd "$BUILD" && ctest --output-on-failure -j"$JOBS" "$@") ||
    status=1
fi
if [ ${#SID_PYTHONS[@]} -gt 0 ]; then
  echo "test.sh: Python ${SID_VERSIONS[*]} in the sid root, build/sid/"
  run_in_sid_root bash "$ROOT/scripts/test.sh" "$@" || status=1
fi
exit $status
