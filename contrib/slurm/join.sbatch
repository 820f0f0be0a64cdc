#!/bin/bash
# Joins the parts that the tasks of shard.sbatch wrote, after all of them
# ended well (submit it with --dependency=afterok:ARRAY_JOB).
#
#   sbatch --dependency=afterok:JOB join.sbatch N OUT PARTS [OUT PARTS...]
#
# PARTS is the name the tasks wrote with %K in it (quoted, so that the
# shell leaves it alone): parts/rw-%K.csv for K = 0 .. N-1. The join
# refuses parts of different runs and names the gap of a missing one.
# REGNOLT_BATCH names the program (default: regnolt-batch from PATH).
#SBATCH --job-name=regnolt-join
#SBATCH --cpus-per-task=1
#SBATCH --output=regnolt-join-%j.log
set -euo pipefail
if [ $# -lt 3 ] || [ $(( ($# - 1) % 2 )) != 0 ]; then
    echo "usage: join.sbatch N OUT PARTS [OUT PARTS...]" >&2
    exit 2
fi
n=$1
shift
status=0
while [ $# -gt 0 ]; do
    out=$1 pattern=$2
    shift 2
    parts=()
    # Only the parts that are there: the join names what is missing.
    for ((k = 0; k < n; k++)); do
        p=${pattern//%K/$k}
        [ -e "$p" ] && parts+=("$p")
    done
    if [ ${#parts[@]} = 0 ]; then
        echo "join.sbatch: no part of $out ($pattern)" >&2
        status=1
        continue
    fi
    "${REGNOLT_BATCH:-regnolt-batch}" --join "$out" "${parts[@]}" || status=1
done
exit $status
