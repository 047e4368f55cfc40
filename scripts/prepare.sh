# Sourced by the commands (test.sh, demo.sh, memcheck.sh, benchmarks/bench.sh):
# installs the tools a fresh Debian 12 machine lacks, finds the interpreters
# (scripts/find_pythons.sh) and configures the CMake build in build/ for all of
# them that run here.  Sets ROOT, BUILD, JOBS and, once prepare_build has run,
# PYTHONS (the interpreters' paths) and PYTHON_VERSIONS (their versions, in
# the same order), and SID_PYTHONS / SID_VERSIONS for those that run only in
# the root of Debian's unstable suite (scripts/sid_root.sh), whose build is
# made inside that root, in build/sid/ (run_in_sid_root).
#
# Settings read: VELMORA_PYTHONS and VELMORA_VERSIONS (see find_pythons.sh),
# VELMORA_NATIVE_VERSIONS (the versions whose native tests are built and run;
# CMake's default when unset), VELMORA_PUBLIC_PATH_VERSIONS (the versions
# also built on the host's public interfaces only; CMake's default, the newest
# 3.x, when unset), VELMORA_SID_ROOT (where the root is).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Inside the sid root the same commands build into a folder of their own.
if [ -n "${VELMORA_IN_SID_ROOT:-}" ]; then
  BUILD="$ROOT/build/sid"
else
  BUILD="$ROOT/build"
fi
JOBS=$(nproc 2>/dev/null || echo 2)

# Debian packages, each with a file (a pattern) or command that shows it is
# installed, by what needs them: "build" (every command), "test" (the test
# command), "memcheck" (memcheck.sh and the benchmarks' instruction counts).
# TOOLS names the groups a command installs beyond "build"; unset, all of
# them.
required_packages() {
  local missing=() group package probe
  while read -r group package probe; do
    case " build ${TOOLS-test memcheck} $* " in
      *" $group "*) ;;
      *) continue ;;
    esac
    compgen -G "$probe" >/dev/null || command -v "$probe" >/dev/null 2>&1 || missing+=("$package")
  done <<'LIST'
build cmake cmake
build g++ g++
build make make
test binutils readelf
test libgtest-dev /usr/include/gtest/gtest.h
test python3-wheel-whl /usr/share/python-wheels/wheel-*.whl
test python3-venv /usr/lib/python3.*/ensurepip/__init__.py
test mypy stubtest
memcheck valgrind valgrind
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

# pyright, which the stub test runs, from npm into a cache folder outside the
# tree (${XDG_CACHE_HOME:-$HOME/.cache}/velmora/pyright), once.  Without npm
# or a reachable registry it says so; the stub test then skips pyright.
provide_pyright() {
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}/velmora/pyright
  [ -x "$cache/node_modules/.bin/pyright" ] && return 0
  if ! command -v npm >/dev/null 2>&1; then
    echo "pyright: npm is not installed; the stub test skips pyright" >&2
    return 0
  fi
  mkdir -p "$cache"
  echo "pyright: installing it with npm into $cache"
  if ! (cd "$cache" && timeout 300 npm install --no-audit --no-fund --loglevel=error \
          --prefix "$cache" pyright >"$cache/npm.log" 2>&1); then
    echo "pyright: npm could not install it (no registry reachable? $cache/npm.log);" \
         "the stub test skips pyright" >&2
  fi
  return 0
}

# Finds the interpreters; with --require (the test command), fails unless the
# suite's versions are all there (see find_pythons.sh).
find_interpreters() {
  local found version path
  found=$(bash "$ROOT/scripts/find_pythons.sh" "$@") || return 1
  PYTHONS=()
  PYTHON_VERSIONS=()
  SID_PYTHONS=()
  SID_VERSIONS=()
  while read -r version path; do
    [ -n "$version" ] || continue
    case $path in
      sid-root:*)
        SID_VERSIONS+=("$version")
        SID_PYTHONS+=("${path#sid-root:}") ;;
      *)
        PYTHON_VERSIONS+=("$version")
        PYTHONS+=("$path") ;;
    esac
  done <<<"$found"
  if [ $(( ${#PYTHONS[@]} + ${#SID_PYTHONS[@]} )) -eq 0 ]; then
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

# The one interpreter of the demo and the fuzzer, as version, python and tag:
# the first version of VELMORA_VERSIONS when that is set (found as the test
# command finds it, so a version manager's broken shim is passed over), else
# the first entry of VELMORA_PYTHONS, else the version of `python3` on PATH,
# else the first interpreter found.
choose_interpreter() {
  version=
  if [ -n "${VELMORA_VERSIONS:-}" ]; then
    set -- $VELMORA_VERSIONS
    version=$1
  elif [ -n "${VELMORA_PYTHONS:-}" ]; then
    set -- $VELMORA_PYTHONS
    version=$("$1" "$ROOT/cmake/python_probe.py" version)
  elif command -v python3 >/dev/null 2>&1; then
    version=$(python3 "$ROOT/cmake/python_probe.py" version 2>/dev/null) || version=
  fi
  python=
  [ -z "$version" ] || python=$(interpreter_of "$version") || python=
  if [ -z "$python" ]; then
    [ ${#PYTHONS[@]} -gt 0 ] || { echo "no interpreter that runs here" >&2; return 1; }
    version=${PYTHON_VERSIONS[0]}
    python=${PYTHONS[0]}
  fi
  tag=$(tag_of "$version")
}

# Builds the release module of one interpreter (choose_interpreter), and no
# native tests or test tools: what the demo and the fuzzer run against.  `$1`
# names the command in its line.
build_one_module() {
  TOOLS=
  VELMORA_NATIVE_VERSIONS=
  prepare_build || return 1
  choose_interpreter || return 1
  echo "$1: Python $version ($python), module in build/$tag/module"
  cmake --build "$BUILD" -j"$JOBS" --target "${tag}_velmora" >/dev/null
}

# The build tag of a version: 3.12 -> py312.
tag_of() {
  echo "py${1//./}"
}

# Makes the sid root (scripts/sid_root.sh) when a version that only it holds
# is wanted (VELMORA_VERSIONS, else every version) and found nowhere else.
provide_sid_root() {
  local wanted=${VELMORA_VERSIONS:-3.14 3.15 3.13d 3.14d 3.15d} version needed=
  for version in $wanted; do
    case " 3.14 3.15 3.13d 3.14d 3.15d " in
      *" $version "*) needed=1 ;;
    esac
  done
  [ -n "$needed" ] || return 0
  local found
  found=$(VELMORA_VERSIONS="$wanted" bash "$ROOT/scripts/find_pythons.sh" 2>/dev/null) || return 1
  for version in $wanted; do
    case " 3.14 3.15 3.13d 3.14d 3.15d " in
      *" $version "*) ;;
      *) continue ;;
    esac
    grep -q "^$version " <<<"$found" || {
      bash "$ROOT/scripts/sid_root.sh" >/dev/null || return 1
      return 0
    }
  done
}

# Runs a command of the tree inside the sid root, as root: the tree bound at
# its own path there and /proc mounted (the sanitizer reads it), both
# unmounted again when the command ends, so that nothing of the tree stays
# reachable from the root.  The environment is the root's own but for the
# VELMORA_ settings.
run_in_sid_root() {
  local sid status=0 setting
  sid=$(bash "$ROOT/scripts/sid_root.sh" --path)
  [ -f "$sid/.velmora-root" ] || { echo "run_in_sid_root: no sid root at $sid" >&2; return 1; }
  local settings=()
  while IFS= read -r setting; do
    settings+=("$setting")
  done < <(env | grep '^VELMORA_' | grep -v '^VELMORA_\(PYTHONS\|VERSIONS\|SID_ROOT\)=')
  mkdir -p "$sid$ROOT" "$sid/proc"
  mount --bind "$ROOT" "$sid$ROOT" || return 1
  if ! mount -t proc proc "$sid/proc"; then
    umount "$sid$ROOT"
    return 1
  fi
  chroot "$sid" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CI:+CI=$CI} "${settings[@]}" VELMORA_IN_SID_ROOT=1 \
    VELMORA_PYTHONS="${SID_PYTHONS[*]}" VELMORA_VERSIONS="${SID_VERSIONS[*]}" \
    "$@" || status=$?
  umount "$sid/proc" || status=1
  umount "$sid$ROOT" || status=1
  return $status
}

prepare_build() {
  required_packages || return 1
  find_interpreters "$@" || return 1
  [ ${#PYTHONS[@]} -gt 0 ] || return 0
  local list native public
  list=$(IFS=';'; echo "${PYTHONS[*]}")
  # Unset, CMake's default applies, not what an earlier run left in its cache.
  if [ -n "${VELMORA_NATIVE_VERSIONS+set}" ]; then
    native="-DVELMORA_NATIVE_VERSIONS=$VELMORA_NATIVE_VERSIONS"
  else
    native="-UVELMORA_NATIVE_VERSIONS"
  fi
  # The public-path build is made for the newest 3.x: in the root when it
  # is used, else here.
  if [ -n "${VELMORA_PUBLIC_PATH_VERSIONS+set}" ]; then
    public="-DVELMORA_PUBLIC_PATH_VERSIONS=$VELMORA_PUBLIC_PATH_VERSIONS"
  elif [ ${#SID_PYTHONS[@]} -gt 0 ]; then
    public="-DVELMORA_PUBLIC_PATH_VERSIONS="
  else
    public="-UVELMORA_PUBLIC_PATH_VERSIONS"
  fi
  cmake -S "$ROOT" -B "$BUILD" "-DVELMORA_PYTHONS=$list" "$native" "$public" >/dev/null
}
