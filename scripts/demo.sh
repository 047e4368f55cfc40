#!/usr/bin/env bash
# The demo command: builds the module for one interpreter and runs the Pascal
# VOC example against it.  The interpreter is the first of VELMORA_PYTHONS
# when that is set, else the version of `python3` on PATH, else the first
# interpreter found (scripts/find_pythons.sh).
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
# The demo builds one module: the compiler and CMake are all it needs.
TOOLS=
prepare_build

version=
if [ -n "${VELMORA_PYTHONS:-}" ]; then
  set -- $VELMORA_PYTHONS
  version=$("$1" "$ROOT/cmake/python_probe.py" version)
elif command -v python3 >/dev/null 2>&1; then
  version=$(python3 "$ROOT/cmake/python_probe.py" version 2>/dev/null) || version=
fi
python=
[ -z "$version" ] || python=$(interpreter_of "$version") || python=
if [ -z "$python" ]; then
  version=${PYTHON_VERSIONS[0]}
  python=${PYTHONS[0]}
fi
tag=$(tag_of "$version")
echo "demo: Python $version ($python), module in build/$tag/module"
cmake --build "$BUILD" -j"$JOBS" --target "${tag}_velmora" >/dev/null
cd "$ROOT"
PYTHONPATH="$BUILD/$tag/module" exec "$python" examples/pascal_voc.py
