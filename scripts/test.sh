#!/usr/bin/env bash
# The test command: builds, for every interpreter found (scripts/find_pythons.sh:
# a 2.7 and the 3.x, or the versions of VELMORA_VERSIONS), the module (release
# and ASan+UBSan), the native test binaries and the helpers, then runs the
# whole suite through CTest.  Extra arguments go to ctest (for example
# -R py312.python_asan).
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
prepare_build --require
cmake --build "$BUILD" -j"$JOBS"
cd "$BUILD"
exec ctest --output-on-failure -j"$JOBS" "$@"
