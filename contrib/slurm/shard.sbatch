#!/bin/bash
# One shard of a regnolt-batch run per task of a Slurm array job.
#
#   sbatch --array=0-99 shard.sbatch [REGNOLT-BATCH OPTIONS...] INPUT...
#
# Task K of N runs `regnolt-batch --shard K/N -j CPUS` with the arguments
# given, where every %K in them becomes K: a cube or table of each task
# goes to a part of its own (--stack parts/cube-%K.nc, --series
# parts/rw-%K.csv), which join.sbatch joins. Sums (--sum, --max) need no
# join: each window is one task's file in -o DIR.
#
# The array counts from 0 (--array=0-N1). REGNOLT_BATCH names the program
# (default: regnolt-batch from PATH).
#SBATCH --job-name=regnolt-shard
#SBATCH --cpus-per-task=2
#SBATCH --output=regnolt-shard-%A_%a.log
set -euo pipefail
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
    echo "shard.sbatch: not a task of an array job (sbatch --array=0-N1 shard.sbatch ...)" >&2
    exit 2
fi
if [ "${SLURM_ARRAY_TASK_MIN:-0}" != 0 ] || [ "${SLURM_ARRAY_TASK_STEP:-1}" != 1 ]; then
    echo "shard.sbatch: the array must count 0, 1, 2, ... (--array=0-N1), not ${SLURM_JOB_ID:-}'s" >&2
    exit 2
fi
k=$SLURM_ARRAY_TASK_ID
args=()
for a in "$@"; do args+=("${a//%K/$k}"); done
exec "${REGNOLT_BATCH:-regnolt-batch}" --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" \
    -j "${SLURM_CPUS_PER_TASK:-1}" "${args[@]}"
