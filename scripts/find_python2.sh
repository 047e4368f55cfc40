#!/usr/bin/env bash
# Prints the path of a working Python 2.7 interpreter, looked for in this order:
#   1. $PYTHON2 (a path or a command name); it must run, or this fails;
#   2. a python2.7 (then python2) on PATH that actually runs: a version
#      manager's shim may exist there and fail;
#   3. a pyenv installation: `pyenv prefix 2.7.18`, else the newest 2.7.x under
#      `pyenv root`/versions.
#
#   find_python2.sh            the interpreter (its sys.executable)
#   find_python2.sh --include  its C header directory
#   find_python2.sh --libdir   the directory of its libpython
set -u

is_python27() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (2, 7))' >/dev/null 2>&1
}

fail() {
  echo "find_python2.sh: $*" >&2
  exit 1
}

find_interpreter() {
  if [ -n "${PYTHON2:-}" ]; then
    is_python27 "$PYTHON2" ||
      fail "PYTHON2=$PYTHON2 is not a working Python 2.7 interpreter"
    echo "$PYTHON2"
    return
  fi

  local name candidate
  for name in python2.7 python2; do
    candidate=$(command -v "$name" 2>/dev/null) || continue
    if is_python27 "$candidate"; then
      echo "$candidate"
      return
    fi
  done

  local pyenv
  pyenv=$(command -v pyenv 2>/dev/null) || pyenv="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
  if [ -x "$pyenv" ]; then
    local prefix root version
    prefix=$("$pyenv" prefix 2.7.18 2>/dev/null) || prefix=
    if [ -n "$prefix" ] && is_python27 "$prefix/bin/python2.7"; then
      echo "$prefix/bin/python2.7"
      return
    fi
    root=$("$pyenv" root 2>/dev/null) || root=
    if [ -n "$root" ] && [ -d "$root/versions" ]; then
      # Newest first: 2.7.18 before 2.7.9.
      for version in $(ls "$root/versions" | grep -E '^2\.7\.[0-9]+$' | sort -t. -k3,3nr); do
        candidate="$root/versions/$version/bin/python2.7"
        if is_python27 "$candidate"; then
          echo "$candidate"
          return
        fi
      done
    fi
  fi

  fail "no working Python 2.7 found (tried python2.7 and python2 on PATH, then pyenv);" \
    "set PYTHON2 to the interpreter to use"
}

interpreter=$(find_interpreter) || exit 1

case "${1:-}" in
  "")
    "$interpreter" -c 'import sys; print(sys.executable)'
    ;;
  --include)
    "$interpreter" -c 'from distutils import sysconfig; print(sysconfig.get_python_inc())'
    ;;
  --libdir)
    "$interpreter" -c 'from distutils import sysconfig; print(sysconfig.get_config_var("LIBDIR"))'
    ;;
  *)
    fail "unknown option $1 (expected --include or --libdir)"
    ;;
esac
