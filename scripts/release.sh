#!/usr/bin/env bash
# The release command: makes dist/ afresh with the source distribution and one
# wheel per release interpreter found (scripts/find_pythons.sh; debug builds
# get none), each wheel installed into a fresh environment and smoke-tested
# (tests/support/release_check.py, as the test command does).  Then, in the
# sid root (scripts/sid_root.sh, made when missing), which has them:
# `auditwheel show` on each wheel, `auditwheel repair` to the best manylinux
# policy the wheel meets (the repaired wheel replaces the plain one), and
# `twine check --strict` on every file.  Ends with dist/'s listing: file,
# size, policy.
#
#   bash scripts/release.sh
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/prepare.sh"
DIST="$ROOT/dist"
CHECK="$ROOT/tests/support/release_check.py"

release_pythons() {
  local i
  for i in "${!PYTHON_VERSIONS[@]}"; do
    case ${PYTHON_VERSIONS[$i]} in
      *d) ;;
      *) echo "${PYTHONS[$i]}" ;;
    esac
  done
}

# The wheels of the root's interpreters, then the audit of every wheel and
# twine's check, all inside the root.
in_root() {
  local python wheel policy repaired newest=
  for python in $(release_pythons); do newest=$python; done
  if ! compgen -G "$DIST/*.tar.gz" >/dev/null; then
    "$newest" "$CHECK" sdist "$ROOT" "$DIST" | tail -n 1
  fi
  for python in $(release_pythons); do
    "$python" "$CHECK" wheel "$ROOT" "$DIST" >"$DIST/.log" 2>&1 ||
      { cat "$DIST/.log"; echo "release.sh: the wheel of $python failed" >&2; return 1; }
    tail -n 2 "$DIST/.log"
  done
  rm -f "$DIST/.log" "$DIST"/*.policy
  for wheel in "$DIST"/*-linux_*.whl; do
    auditwheel show "$wheel" >"$DIST/.log" 2>&1 ||
      { cat "$DIST/.log"; echo "release.sh: auditwheel show failed on $wheel" >&2; return 1; }
    # "... is consistent with the following platform tag: "manylinux_2_5_x86_64"."
    policy=$(tr '\n' ' ' <"$DIST/.log" | sed -n 's/.*following platform tag: *"\([^"]*\)".*/\1/p')
    [ -n "$policy" ] || { cat "$DIST/.log"; echo "release.sh: no policy for $wheel" >&2; return 1; }
    echo "$(basename "$wheel"): $policy"
    auditwheel repair --plat "$policy" --wheel-dir "$DIST/repaired" "$wheel" >"$DIST/.log" 2>&1 ||
      { cat "$DIST/.log"; echo "release.sh: auditwheel repair failed on $wheel" >&2; return 1; }
    repaired=$(ls "$DIST"/repaired/*.whl)
    echo "$policy" >"$DIST/$(basename "$repaired").policy"
    mv "$repaired" "$DIST/"
    rm -f "$wheel"
  done
  rmdir "$DIST/repaired" 2>/dev/null || true
  rm -f "$DIST/.log"
  twine check --strict "$DIST"/*.tar.gz "$DIST"/*.whl
}

if [ -n "${VELMORA_IN_SID_ROOT:-}" ]; then
  find_interpreters
  in_root
  exit $?
fi

TOOLS=test
required_packages
bash "$ROOT/scripts/sid_root.sh" >/dev/null
find_interpreters
rm -rf "$DIST"
mkdir -p "$DIST"
newest=
for python in $(release_pythons); do newest=$python; done
if [ -n "$newest" ]; then
  echo "release.sh: the sdist, made by $newest"
  "$newest" "$CHECK" sdist "$ROOT" "$DIST" | tail -n 1
fi
for python in $(release_pythons); do
  echo "release.sh: the wheel of $python"
  "$python" "$CHECK" wheel "$ROOT" "$DIST" >"$DIST/.log" 2>&1 ||
    { cat "$DIST/.log"; echo "release.sh: the wheel of $python failed" >&2; exit 1; }
  tail -n 1 "$DIST/.log"
done
rm -f "$DIST/.log"
# A plain Linux wheel is not what an index takes: the audit needs the root.
echo "release.sh: in the sid root: wheels of ${SID_VERSIONS[*]}, auditwheel, twine"
run_in_sid_root bash "$ROOT/scripts/release.sh"
echo "release.sh: $DIST"
for file in "$DIST"/*.tar.gz "$DIST"/*.whl; do
  policy=source
  [ -f "$file.policy" ] && policy=$(cat "$file.policy")
  printf '%-75s %8d  %s\n' "$(basename "$file")" "$(stat -c %s "$file")" "$policy"
done
rm -f "$DIST"/*.policy
