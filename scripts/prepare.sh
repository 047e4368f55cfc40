# Sourced by test.sh and demo.sh: installs the tools a fresh Debian 12 machine
# lacks, finds Python 2.7 and configures the CMake build in build/.
# Sets ROOT, PYTHON2_PATH and BUILD.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
JOBS=$(nproc 2>/dev/null || echo 2)

# Debian packages, each with a file or command that shows it is installed.
required_packages() {
  local missing=() package probe
  while read -r package probe; do
    [ -e "$probe" ] || command -v "$probe" >/dev/null 2>&1 || missing+=("$package")
  done <<'LIST'
cmake cmake
g++ g++
make make
binutils readelf
libgtest-dev /usr/include/gtest/gtest.h
valgrind valgrind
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

prepare_build() {
  required_packages || return 1
  PYTHON2_PATH=$(bash "$ROOT/scripts/find_python2.sh") || return 1
  echo "Python 2.7: $PYTHON2_PATH"
  cmake -S "$ROOT" -B "$BUILD" -DVELMORA_PYTHON="$PYTHON2_PATH" >/dev/null
}
