#!/usr/bin/env bash
# Checks a built velmora.so: the only dynamic symbol it defines is
# initvelmora, and it does not name libpython as a needed library (the
# interpreter that loads it supplies those symbols).
set -u
so=${1:?usage: check_symbols.sh MODULE.so}
status=0

defined=$(nm -D --defined-only "$so" | awk '{ print $NF }' | sort)
if [ "$defined" != "initvelmora" ]; then
  echo "$so defines these dynamic symbols; expected exactly initvelmora:"
  echo "$defined" | sed 's/^/  /'
  status=1
fi

needed=$(readelf -d "$so" | grep '(NEEDED)')
if echo "$needed" | grep -q 'libpython'; then
  echo "$so has a NEEDED entry for libpython:"
  echo "$needed" | grep 'libpython' | sed 's/^/  /'
  status=1
fi

[ "$status" -eq 0 ] && echo "$so: exports only initvelmora, needs no libpython"
exit "$status"
