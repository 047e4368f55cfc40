#!/usr/bin/env bash
# The benchmark command: builds the release module and the floor
# (benchmarks/floor) for each interpreter measured (CMake targets
# <tag>_velmora and <tag>_floor, e.g. py312_velmora, in build/<tag>/), then
# runs benchmarks/run.py under each with the arguments given here:
#
#   bash benchmarks/bench.sh              time table, memory, headline figures
#   bash benchmarks/bench.sh --quick      a smoke run of the same
#   bash benchmarks/bench.sh --callgrind  instructions per call under callgrind
#
# Measured are the interpreters the host build finds (2.7, 3.8 to 3.13; see
# scripts/find_pythons.sh), then, when the root of Debian's unstable suite
# exists (scripts/sid_root.sh --path; VELMORA_SID_ROOT moves it), its release
# interpreters 3.14 and 3.15 and the public-path build of the newest of them
# ("3.15public": the module built with VELMORA_PUBLIC_PATH=1).  Those are
# built and run inside the root, in build/sid-bench/<tag>/, with this tree
# bound at its own path there for the run; the debug interpreters are not
# measured.  VELMORA_BENCH_VERSIONS ("3.12 2.7 3.15public") picks some, in
# that order.
#
# Inside the root, the project's own velmora.py is also compiled by the
# root's Python-to-C compiler (the command $VELMORA_PY_TO_C, by default the
# one scripts/sid_root.sh installs there), as velmora_compiled, with each
# interpreter's own sysconfig compiler, flags and link command, into
# build/sid-bench/<tag>/compiled/, and measured beside the floor; the host has
# no such compiler, and its runs say so.
#
# Each run writes its figures to <build>/<tag>/benchmarks/<mode>.json (mode:
# time, quick, callgrind or callgrind-quick); the last lines are one line of
# headline figures per interpreter, read from those files.  Builds use at
# most VELMORA_BENCH_JOBS (6) processes.
#
# Never part of the test command.
set -eu
BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$BENCH/../scripts/prepare.sh"
JOBS=${VELMORA_BENCH_JOBS:-$(( JOBS < 6 ? JOBS : 6 ))}
# The Python-to-C compiler of the root (a package of scripts/sid_root.sh).
PY_TO_C=${VELMORA_PY_TO_C:-cython3}

# --- The versions measured ----------------------------------------------------

# The root and its release interpreters, in /usr/bin there.
SID=$(bash "$ROOT/scripts/sid_root.sh" --path)
SID_BUILD="$BUILD/sid-bench"
sid_versions=()
for version in 3.14 3.15; do
  [ -x "$SID/usr/bin/python$version" ] && sid_versions+=("$version")
done
# The public-path build of the newest.
[ ${#sid_versions[@]} -gt 0 ] && sid_versions+=("${sid_versions[-1]}public")

in_list() {
  local wanted=$1 item
  shift
  for item in "$@"; do [ "$item" = "$wanted" ] && return 0; done
  return 1
}

# The host's interpreters; a version the root has, or a debug one, is the
# root's (or not measured).
prepare_build
host_versions=()
for version in "${PYTHON_VERSIONS[@]}"; do
  case $version in *d) continue ;; esac
  in_list "$version" 3.14 3.15 && continue
  host_versions+=("$version")
done

versions=(${VELMORA_BENCH_VERSIONS:-${host_versions[*]} ${sid_versions[*]}})
places=()        # host or sid
interpreters=()  # the path, inside the root for the root's
tags=()          # the build tag: py314, py315public
builds=()        # the build folder holding <tag>/
host_targets=()
sid_targets=()
for version in "${versions[@]}"; do
  if in_list "$version" "${host_versions[@]}"; then
    places+=(host)
    interpreters+=("$(interpreter_of "$version")")
    builds+=("$BUILD")
    host_targets+=("$(tag_of "$version")_velmora" "$(tag_of "$version")_floor")
  elif in_list "$version" "${sid_versions[@]}"; then
    places+=(sid)
    interpreters+=("/usr/bin/python${version%public}")
    builds+=("$SID_BUILD")
    sid_targets+=("$(tag_of "$version")_velmora" "$(tag_of "$version")_floor")
  else
    echo "bench.sh: VELMORA_BENCH_VERSIONS names $version, but there are" \
         "${host_versions[*]}${sid_versions[*]:+ ${sid_versions[*]}} (the root $SID" \
         "adds 3.14, 3.15 and 3.15public where it has them)" >&2
    exit 1
  fi
  tags+=("$(tag_of "$version")")
done
[ ${#host_targets[@]} -eq 0 ] ||
  cmake --build "$BUILD" -j"$JOBS" --target "${host_targets[@]}" >/dev/null

# --- The root -------------------------------------------------------------------

# What this run mounted, unmounted at exit, the tree first.  The root's /proc
# stays if anything else is mounted below the root by then: someone else is
# using the root.
mounted=()
cleanup() {
  local i
  # In the order mounted: the tree (mounted first) is gone before /proc is
  # judged, so that it does not count as someone else's use of the root.
  for (( i = 0; i < ${#mounted[@]}; i++ )); do
    if [ "${mounted[$i]}" = "$SID/proc" ] &&
       awk -v r="$SID" -v p="$SID/proc" 'index($2, r "/") == 1 && $2 != p { found = 1 }
                                         END { exit !found }' /proc/mounts; then
      continue
    fi
    umount "${mounted[$i]}" || echo "bench.sh: could not unmount ${mounted[$i]}" >&2
  done
  [ -z "${logs:-}" ] || rm -rf "$logs"
}
trap cleanup EXIT

# A command inside the root, in folder $1, with a plain environment.
in_sid() {
  local folder=$1
  shift
  chroot "$SID" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1 /usr/bin/env -C "$folder" "$@"
}

if [ ${#sid_targets[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "bench.sh: running in the root needs root (chroot)" >&2; exit 1; }
  mkdir -p "$SID$ROOT"
  if ! mountpoint -q "$SID$ROOT"; then
    mount --bind "$ROOT" "$SID$ROOT"
    mounted+=("$SID$ROOT")
  fi
  if ! mountpoint -q "$SID/proc"; then
    mount -t proc proc "$SID/proc"
    mounted+=("$SID/proc")
  fi
  sid_pythons=()
  for version in "${sid_versions[@]}"; do
    case $version in *public) ;; *) sid_pythons+=("/usr/bin/python$version") ;; esac
  done
  in_sid "$ROOT" cmake -S "$ROOT" -B "$SID_BUILD" \
    "-DVELMORA_PYTHONS=$(IFS=';'; echo "${sid_pythons[*]}")" -DVELMORA_NATIVE_VERSIONS= \
    -DVELMORA_PUBLIC_PATH_VERSIONS=newest >/dev/null
  in_sid "$ROOT" cmake --build "$SID_BUILD" -j"$JOBS" --target "${sid_targets[@]}" >/dev/null

  # velmora.py compiled to C: the C once, then a module per interpreter,
  # each remade when its input is newer.
  compiled_dir="$SID_BUILD/compiled"
  mkdir -p "$compiled_dir"
  if [ ! "$compiled_dir/velmora_compiled.c" -nt "$ROOT/src/config_class/velmora.py" ]; then
    cp "$ROOT/src/config_class/velmora.py" "$compiled_dir/velmora_compiled.py"
    in_sid "$compiled_dir" "$PY_TO_C" -3 -o velmora_compiled.c velmora_compiled.py >/dev/null
  fi
  for i in "${!versions[@]}"; do
    [ "${places[$i]}" = sid ] || continue
    case ${versions[$i]} in *public) continue ;; esac
    out="$SID_BUILD/${tags[$i]}/compiled"
    mkdir -p "$out"
    # The interpreter's own compiler and link command, as its build of an
    # extension uses them.
    in_sid "$out" "${interpreters[$i]}" -c '
import os, shlex, subprocess, sys, sysconfig
source, out = sys.argv[1], sys.argv[2]
var = lambda name: sysconfig.get_config_var(name) or ""
target = os.path.join(out, "velmora_compiled" + var("EXT_SUFFIX"))
if os.path.exists(target) and os.path.getmtime(target) > os.path.getmtime(source):
    sys.exit(0)
obj = os.path.join(out, "velmora_compiled.o")
subprocess.check_call(shlex.split(var("CC")) + shlex.split(var("CFLAGS")) +
                      shlex.split(var("CCSHARED")) + ["-I" + sysconfig.get_paths()["include"],
                      "-c", source, "-o", obj])
subprocess.check_call(shlex.split(var("LDSHARED")) + [obj, "-o", target])
' "$compiled_dir/velmora_compiled.c" "$out"
  done
fi

# --- The runs -------------------------------------------------------------------

# The name of this run's figures.
mode=time
case " $* " in *" --callgrind "*) mode=callgrind ;; esac
case " $* " in
  *" --quick "*) [ "$mode" = time ] && mode=quick || mode=$mode-quick ;;
esac

export PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1

# The module path of run $1: the module, the floor and, in the root, the
# compiled class (the public-path build shares its interpreter's).
python_path() {
  local i=$1 tag=${tags[$1]} dir=${builds[$1]}
  local path="$dir/$tag/module:$dir/$tag/benchmarks"
  [ "${places[$i]}" = sid ] && path+=":$dir/$(tag_of "${versions[$i]%public}")/compiled"
  echo "$path"
}

# run.py with arguments $2... under the interpreter of run $1, in its
# scratch folder.
run_py() {
  local i=$1 dir="${builds[$1]}/${tags[$1]}/benchmarks"
  shift
  if [ "${places[$i]}" = sid ]; then
    in_sid "$dir" PYTHONPATH="$(python_path "$i")" "${interpreters[$i]}" "$BENCH/run.py" "$@"
  else
    (cd "$dir" && PYTHONPATH="$(python_path "$i")" "${interpreters[$i]}" "$BENCH/run.py" "$@")
  fi
}

figures_of() {
  echo "${builds[$1]}/${tags[$1]}/benchmarks/$mode.json"
}

# run.py under interpreter $1 (index into versions), output to stdout.
measure() {
  local index=$1
  shift
  rm -f "$(figures_of "$index")"
  local where=
  [ "${places[$index]}" = sid ] && where=" in the root $SID"
  echo "=== Python ${versions[$index]} (${interpreters[$index]}$where)"
  run_py "$index" "$@" --label "${versions[$index]}" --json "$(figures_of "$index")"
}

figures=()
failed=()
settle() {
  if [ "$2" -eq 0 ]; then
    figures+=("$(figures_of "$1")")
  else
    failed+=("${versions[$1]}")
  fi
  echo
}

logs=
case $mode in
  callgrind*)
    # Instruction counts do not depend on the load: every interpreter's
    # drivers run at once, sharing the processors, and the reports follow in
    # order.
    share=$(( (JOBS + ${#versions[@]} - 1) / ${#versions[@]} + 1 ))
    logs=$(mktemp -d)
    pids=()
    for i in "${!versions[@]}"; do
      (measure "$i" --jobs "$share" "$@" >"$logs/$i.log" 2>&1) &
      pids+=($!)
    done
    for i in "${!versions[@]}"; do
      status=0
      wait "${pids[$i]}" || status=$?
      cat "$logs/$i.log"
      settle "$i" "$status"
    done
    ;;
  *)
    # Times are measured one interpreter after another, on a quiet machine.
    for i in "${!versions[@]}"; do
      status=0
      (measure "$i" "$@") || status=$?
      settle "$i" "$status"
    done
    ;;
esac

# The tree is at the same path inside the root: the last interpreter reads
# every file.
if [ ${#figures[@]} -gt 0 ]; then
  run_py $(( ${#versions[@]} - 1 )) --summary "${figures[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: the run failed on Python ${failed[*]}" >&2
  exit 1
fi
