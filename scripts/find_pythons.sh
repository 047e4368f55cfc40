#!/usr/bin/env bash
# Finds the interpreters velmora is built for, one of each version: 2.7, 3.8
# to 3.15, and the debug builds 3.13d, 3.14d and 3.15d (a version of their
# own: their extensions have an ABI of their own).  Prints one line per
# interpreter found, "VERSION PATH" (the interpreter's sys.executable), and on
# stderr what it found where and which versions are missing.  For each
# version the first of these wins:
#   1. an entry of $VELMORA_PYTHONS (space-separated commands or paths); every
#      entry must run and be one of the versions above, or this fails;
#   2. python2.7 (or python2) / python3.X (python3.Xd for a debug build, or a
#      python3 of that version) on PATH that actually runs: a version
#      manager's shim may exist and fail;
#   3. pyenv: the newest installed X.Y.* (`pyenv prefix`; release builds);
#   4. the root of Debian's unstable suite (scripts/sid_root.sh), once it is
#      made: its /usr/bin/python3.X[d].  Those run only inside the root, so
#      their line reads "VERSION sid-root:PATH", PATH being the path there.
# $VELMORA_VERSIONS (e.g. "2.7 3.12") limits the versions looked for.
#
#   find_pythons.sh            the interpreters found, missing ones reported
#   find_pythons.sh --require  fails unless each version of VELMORA_VERSIONS
#                              is found or, without it, a 2.7 and a 3.x
# Each interpreter is asked about itself through cmake/python_probe.py.
set -u

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROBE="$ROOT/cmake/python_probe.py"
SUPPORTED="2.7 3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15 3.13d 3.14d 3.15d"
# What the root of the unstable suite holds.
IN_SID_ROOT="3.14 3.15 3.13d 3.14d 3.15d"

fail() {
  echo "find_pythons.sh: $*" >&2
  exit 1
}

require=
case "${1:-}" in
  "") ;;
  --require) require=1 ;;
  *) fail "unknown option $1 (expected --require)" ;;
esac

wanted=${VELMORA_VERSIONS:-$SUPPORTED}
for version in $wanted; do
  case " $SUPPORTED " in
    *" $version "*) ;;
    *) fail "VELMORA_VERSIONS names $version; velmora is built for $SUPPORTED" ;;
  esac
done

# The version ("3.12", "3.14d") of a working interpreter, else nothing and a
# failure.
version_of() {
  "$1" "$PROBE" version 2>/dev/null
}

# The same of an interpreter inside the sid root, given the probe on its
# standard input (the tree need not be reachable from inside).
sid_root_version_of() {
  chroot "$sid_root" "$1" - version <"$PROBE" 2>/dev/null
}

executable_of() {
  "$1" "$PROBE" executable 2>/dev/null
}

declare -A found where

# Records the interpreter `$1` for its version `$2`, found by way of `$3`.
take() {
  found[$2]=$(executable_of "$1")
  where[$2]=$3
}

if [ -n "${VELMORA_PYTHONS:-}" ]; then
  for entry in $VELMORA_PYTHONS; do
    version=$(version_of "$entry") ||
      fail "VELMORA_PYTHONS names $entry, which does not run as a Python interpreter"
    case " $SUPPORTED " in
      *" $version "*) ;;
      *) fail "VELMORA_PYTHONS names $entry, a Python $version; velmora is built for $SUPPORTED" ;;
    esac
    [ -z "${found[$version]:-}" ] ||
      fail "VELMORA_PYTHONS names two interpreters of Python $version: ${found[$version]} and $entry"
    case " $wanted " in
      *" $version "*) take "$entry" "$version" "VELMORA_PYTHONS" ;;
      *) echo "find_pythons.sh: $entry (Python $version) left out: VELMORA_VERSIONS=$wanted" >&2 ;;
    esac
  done
fi

pyenv=$(command -v pyenv 2>/dev/null) || pyenv="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
[ -x "$pyenv" ] || pyenv=
pyenv_root=
[ -n "$pyenv" ] && pyenv_root=$("$pyenv" root 2>/dev/null)

sid_root=$(bash "$ROOT/scripts/sid_root.sh" --path)
sid_root_made=
[ -f "$sid_root/.velmora-root" ] && [ "$(id -u)" -eq 0 ] && sid_root_made=1

for version in $wanted; do
  [ -z "${found[$version]:-}" ] || continue
  major=${version%%.*}
  for name in "python$version" "python$major"; do
    candidate=$(command -v "$name" 2>/dev/null) || continue
    if [ "$(version_of "$candidate")" = "$version" ]; then
      take "$candidate" "$version" "PATH: $name"
      break
    fi
  done
  [ -z "${found[$version]:-}" ] || continue
  if [ -n "$pyenv_root" ] && [ -d "$pyenv_root/versions" ]; then
    # Newest first: 3.12.10 before 3.12.9.
    for release in $(ls "$pyenv_root/versions" | grep -E "^${version//./\\.}\\.[0-9]+\$" |
                     sort -t. -k3,3nr); do
      prefix=$("$pyenv" prefix "$release" 2>/dev/null) || continue
      candidate="$prefix/bin/python$version"
      if [ "$(version_of "$candidate")" = "$version" ]; then
        take "$candidate" "$version" "pyenv $release"
        break
      fi
    done
  fi
  [ -z "${found[$version]:-}" ] || continue
  [ -n "$sid_root_made" ] || continue
  case " $IN_SID_ROOT " in
    *" $version "*)
      candidate=/usr/bin/python$version
      if [ "$(sid_root_version_of "$candidate")" = "$version" ]; then
        found[$version]=sid-root:$candidate
        where[$version]="the sid root $sid_root"
      fi ;;
  esac
done

missing=()
have2= have3=
for version in $wanted; do
  if [ -n "${found[$version]:-}" ]; then
    printf 'Python %-5s %s (%s)\n' "$version" "${found[$version]}" "${where[$version]}" >&2
    echo "$version ${found[$version]}"
    case $version in 2.*) have2=1 ;; 3.*) have3=1 ;; esac
  else
    missing+=("$version")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Python missing: ${missing[*]} (looked in VELMORA_PYTHONS, on PATH, in pyenv and in the sid root $sid_root$([ -n "$sid_root_made" ] && echo ", made" || echo ", not made: scripts/sid_root.sh makes it"))" >&2
fi

[ -n "$require" ] || exit 0
if [ -n "${VELMORA_VERSIONS:-}" ]; then
  [ ${#missing[@]} -eq 0 ] ||
    fail "VELMORA_VERSIONS=$VELMORA_VERSIONS, but no interpreter of Python ${missing[*]}" \
      "was found; name it in VELMORA_PYTHONS"
else
  [ -n "$have2" ] ||
    fail "no Python 2.7 found; name one in VELMORA_PYTHONS, or set VELMORA_VERSIONS to build for fewer versions"
  [ -n "$have3" ] ||
    fail "no Python 3.8 to 3.15 found; name one in VELMORA_PYTHONS, or set VELMORA_VERSIONS to build for fewer versions"
fi
