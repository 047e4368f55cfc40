#!/usr/bin/env bash
# The test command: builds the module (release and ASan+UBSan), the native
# test binaries and the helpers, then runs the whole suite through CTest.
# Extra arguments go to ctest (for example -R python_asan).
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
prepare_build
cmake --build "$BUILD" -j"$JOBS"
cd "$BUILD"
exec ctest --output-on-failure -j"$JOBS" "$@"
