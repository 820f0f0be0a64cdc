#!/bin/sh
# The stages of regnolt-batch depend one way: run on analysis, on output,
# on decode, on input. A file may include its own stage and those below it,
# never one above; nothing but main.cpp lies directly in src/batch.
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root/src/batch"
rank() {
  case $1 in input) echo 1 ;; decode) echo 2 ;; output) echo 3 ;; analysis) echo 4 ;; run) echo 5 ;; *) echo 0 ;; esac
}
bad=0
for f in *.h *.cpp; do
  [ -e "$f" ] || continue
  [ "$f" = main.cpp ] && continue
  echo "src/batch/$f: not in the folder of a stage"
  bad=1
done
for dir in input decode output analysis run; do
  own=$(rank "$dir")
  for f in "$dir"/*.h "$dir"/*.cpp; do
    [ -e "$f" ] || continue
    for inc in $(sed -n 's|^#include "batch/\([a-z]*\)/.*|\1|p' "$f"); do
      other=$(rank "$inc")
      if [ "$other" -eq 0 ] || [ "$other" -gt "$own" ]; then
        echo "src/batch/$f includes from $inc/, a stage above $dir/"
        bad=1
      fi
    done
    if grep -q '^#include "batch/[a-z_]*\.h"' "$f"; then
      echo "src/batch/$f includes a header outside the stages"
      bad=1
    fi
  done
done
[ "$bad" -eq 0 ] && echo "the stages depend one way"
exit "$bad"
