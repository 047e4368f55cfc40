#!/usr/bin/env bash
# Makes, or reuses, the root of Debian's unstable suite that holds the
# interpreters this Debian 12 machine cannot run itself (3.14, 3.15 and the
# debug builds 3.13d, 3.14d, 3.15d need a newer C library), with the compiler,
# CMake and test tools to build velmora there.
#
#   sid_root.sh            make the root unless it is complete; print its path
#   sid_root.sh --path     print where the root is (or would be), nothing else
#
# The root lives outside the clone, in $VELMORA_SID_ROOT, by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/velmora/sid-root.  A second run waits for
# one that is still making it (a lock beside the root).  The Debian mirror is
# the one this machine's apt already uses, read from its sources each time.
#
# The root is never removed or rebuilt while anything is mounted in it (the
# test command binds the tree into it while it runs): an unfinished root is
# made afresh only once nothing is mounted below it.
set -eu

PACKAGES="python3.13-dev python3.13-dbg python3.13-venv python3.14-dev python3.14-dbg python3.14-venv
python3.15-dev python3.15-dbg python3.15-venv cython3 g++ cmake make valgrind libgtest-dev
python3-wheel-whl python3-setuptools-whl binutils git
python3-build python3-setuptools python3-wheel python3-auditwheel patchelf twine mypy"

fail() {
  echo "sid_root.sh: $*" >&2
  exit 1
}

root=${VELMORA_SID_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora/sid-root}
case "${1:-}" in
  --path) echo "$root"; exit 0 ;;
  "") ;;
  *) fail "unknown option $1 (expected --path)" ;;
esac

# The marker names the packages the root has been given: a list that names
# more adds what is missing (to a root made earlier without them, too).
marker="$root/.velmora-root"
wanted=$(echo $PACKAGES)
complete() {
  [ -f "$marker" ] || return 1
  local package
  for package in $wanted; do
    case " $(cat "$marker") " in
      *" $package "*) ;;
      *) return 1 ;;
    esac
  done
}

if complete; then
  echo "$root"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || fail "making the root needs root (debootstrap, chroot)"

# The mirror this machine's apt uses: the first URIs: line of the deb822
# sources, else the first deb line of sources.list.
mirror() {
  local uri
  uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
  [ -n "$uri" ] || uri=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n1)
  [ -n "$uri" ] || return 1
  echo "$uri"
}

# Everything mounted at or below $1.
mounts_below() {
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts
}

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
if ! flock -n 9; then
  echo "sid_root.sh: waiting for another run that is making $root" >&2
  flock 9
fi
if complete; then
  echo "$root"
  exit 0
fi

if ! command -v debootstrap >/dev/null 2>&1; then
  echo "sid_root.sh: installing debootstrap" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends debootstrap >/dev/null ||
    fail "could not install debootstrap"
fi
uri=$(mirror) || fail "no Debian mirror in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"

log="$root.log"
apt_options="-o Acquire::Check-Valid-Until=false -o Dpkg::Use-Pty=0"
if [ -d "$root/usr/bin" ] && [ -f "$root/.velmora-base" ]; then
  # A complete base whose package list changed: install the difference.
  echo "sid_root.sh: adding packages to $root" >&2
  if ! chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
      sh -c "apt-get $apt_options update -qq && apt-get $apt_options install -y -qq --no-install-recommends $wanted" \
      >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    fail "apt-get in $root failed (log: $log)"
  fi
else
  busy=$(mounts_below "$root")
  [ -z "$busy" ] || fail "$root is unfinished but has mounts below it; unmount them first: $busy"
  if [ -e "$root" ]; then
    echo "sid_root.sh: removing the unfinished $root" >&2
    rm -rf --one-file-system "$root"
  fi
  echo "sid_root.sh: making $root with debootstrap (Debian sid; about two minutes)" >&2
  started=$(date +%s)
  if ! debootstrap --variant=minbase --include="$(echo $wanted | tr ' ' ,)" sid "$root" "$uri" \
      >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    fail "debootstrap failed (log: $log)"
  fi
  touch "$root/.velmora-base"
  echo "sid_root.sh: made in $(( $(date +%s) - started )) s" >&2
fi
# What the root has now: the packages it was given before and these.
given=$( (cat "$marker" 2>/dev/null; echo "$wanted") | tr ' ' '\n' | awk 'NF && !seen[$0]++' | tr '\n' ' ')
echo ${given% } >"$marker"
echo "$root"
