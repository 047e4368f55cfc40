# Sourced by the commands (test.sh, demo.sh, memcheck.sh, benchmarks/bench.sh):
# installs the tools a fresh Debian 12 machine lacks, finds the interpreters
# (scripts/find_pythons.sh) and configures the CMake build in build/ for all of
# them.  Sets ROOT, BUILD, JOBS and, once prepare_build has run, PYTHONS (the
# interpreters' paths) and PYTHON_VERSIONS (their versions, in the same order).
#
# Settings read: VELMORA_PYTHONS and VELMORA_VERSIONS (see find_pythons.sh),
# VELMORA_NATIVE_VERSIONS (the versions whose native tests are built and run;
# CMake's default when unset).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
JOBS=$(nproc 2>/dev/null || echo 2)

# Debian packages, each with a file (a pattern) or command that shows it is
# installed.
required_packages() {
  local missing=() package probe
  while read -r package probe; do
    compgen -G "$probe" >/dev/null || command -v "$probe" >/dev/null 2>&1 || missing+=("$package")
  done <<'LIST'
cmake cmake
g++ g++
make make
binutils readelf
libgtest-dev /usr/include/gtest/gtest.h
valgrind valgrind
python3-wheel-whl /usr/share/python-wheels/wheel-*.whl
LIST
  [ "${#missing[@]}" -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "missing tools: ${missing[*]} (and no apt-get to install them)" >&2
    return 1
  fi
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq &&
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Finds the interpreters; with --require (the test command), fails unless the
# suite's versions are all there (see find_pythons.sh).
find_interpreters() {
  local found version path
  found=$(bash "$ROOT/scripts/find_pythons.sh" "$@") || return 1
  PYTHONS=()
  PYTHON_VERSIONS=()
  while read -r version path; do
    [ -n "$version" ] || continue
    PYTHON_VERSIONS+=("$version")
    PYTHONS+=("$path")
  done <<<"$found"
  if [ ${#PYTHONS[@]} -eq 0 ]; then
    echo "no interpreter to build for" >&2
    return 1
  fi
}

# The path of the interpreter of version $1 among those found, or a failure.
interpreter_of() {
  local i
  for i in "${!PYTHON_VERSIONS[@]}"; do
    if [ "${PYTHON_VERSIONS[$i]}" = "$1" ]; then
      echo "${PYTHONS[$i]}"
      return 0
    fi
  done
  return 1
}

# The build tag of a version: 3.12 -> py312.
tag_of() {
  echo "py${1//./}"
}

prepare_build() {
  required_packages || return 1
  find_interpreters "$@" || return 1
  local list native
  list=$(IFS=';'; echo "${PYTHONS[*]}")
  # Unset, CMake's default applies, not what an earlier run left in its cache.
  if [ -n "${VELMORA_NATIVE_VERSIONS+set}" ]; then
    native="-DVELMORA_NATIVE_VERSIONS=$VELMORA_NATIVE_VERSIONS"
  else
    native="-UVELMORA_NATIVE_VERSIONS"
  fi
  cmake -S "$ROOT" -B "$BUILD" "-DVELMORA_PYTHONS=$list" "$native" >/dev/null
}
