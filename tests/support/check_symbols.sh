#!/usr/bin/env bash
# Checks a built velmora.so: the only dynamic symbol it defines is the init
# function that its export map names (initvelmora on 2.7, PyInit_velmora on
# 3.x), and it does not name libpython as a needed library (the interpreter
# that loads it supplies those symbols).
#
#   check_symbols.sh MODULE.so EXPORTS.map
set -u
so=${1:?usage: check_symbols.sh MODULE.so EXPORTS.map}
map=${2:?usage: check_symbols.sh MODULE.so EXPORTS.map}
status=0

expected=$(sed -n 's/.*global:[[:space:]]*\([A-Za-z0-9_]*\);.*/\1/p' "$map")
[ -n "$expected" ] || { echo "$map names no global symbol"; exit 1; }

defined=$(nm -D --defined-only "$so" | awk '{ print $NF }' | sort)
if [ "$defined" != "$expected" ]; then
  echo "$so defines these dynamic symbols; expected exactly $expected:"
  echo "$defined" | sed 's/^/  /'
  status=1
fi

needed=$(readelf -d "$so" | grep '(NEEDED)')
if echo "$needed" | grep -q 'libpython'; then
  echo "$so has a NEEDED entry for libpython:"
  echo "$needed" | grep 'libpython' | sed 's/^/  /'
  status=1
fi

[ "$status" -eq 0 ] && echo "$so: exports only $expected, needs no libpython"
exit "$status"
