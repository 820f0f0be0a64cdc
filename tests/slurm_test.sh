#!/bin/bash
# The cluster recipe (contrib/slurm) on a real one-node Slurm: munged,
# slurmctld and slurmd started here with a configuration of this test's
# own (its own munge socket, ports 16817/16818, the node `hostname -s` with
# 2 CPUs), a month of synthetic hourly RW submitted as 4-task arrays (daily
# sums; a series and a cube, joined by the dependent job), and what the
# joins wrote compared with one run without shards: the sums and the table
# byte for byte, the cube value for value. Every daemon started here is
# stopped by its PID at the end, and the scratch folder removed. A daemon
# that does not start fails the test.
#
#   slurm_test.sh REGNOLT-BATCH SOURCE-DIR
set -u
batch=$1 src=$2
fail() {
    echo "slurm_test: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root (munged runs as the munge user through runuser, slurmd as root); CI runs it as root"
for c in munged munge unmunge slurmctld slurmd sbatch sinfo squeue scancel runuser timeout; do
    command -v "$c" >/dev/null || fail "$c is missing (apt-get install slurm-wlm munge)"
done
[ -r /etc/munge/munge.key ] || fail "no /etc/munge/munge.key (the munge package makes it)"
/usr/bin/python3 -c 'import netCDF4, xarray' 2>/dev/null || fail "/usr/bin/python3 has no netCDF4 and xarray"

. "$(dirname "$0")/one_node_slurm.sh"
trap slurm_stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
slurm_start

# A month of hourly RW: a real composite under the 744 times of August 2014.
work=$scratch/work
mkdir -p "$work/month" "$work/one" "$work/parts" "$work/days"
/usr/bin/python3 - "$src/tests/data/radolan/raa01-rw_10000-1408030950-dwd---bin.gz" "$work" <<'PY' || fail "no month of composites"
import datetime, gzip, sys
rw, work = gzip.decompress(open(sys.argv[1], "rb").read()), sys.argv[2]
t0 = datetime.datetime(2014, 8, 1, 0, 50)
for i in range(744):
    t = t0 + datetime.timedelta(hours=i)
    name = "raa01-rw_10000-%s-dwd---bin.gz" % t.strftime("%y%m%d%H%M")
    with open(f"{work}/month/{name}", "wb") as f:
        f.write(gzip.compress(rw[:2] + t.strftime("%d%H%M").encode() + rw[8:], 1))
with open(f"{work}/points.csv", "w") as f:
    f.write('id,lon,lat\nBonn,7.1,50.73\nBerlin,13.4,52.52\n"Hof, Saale",11.92,50.31\n')
PY
chmod -R a+rX "$scratch"

cd "$work" || fail "no work folder"
export REGNOLT_BATCH=$batch
submit=$src/contrib/slurm/submit
places=(--points points.csv)
# Daily sums: each window one task's file, no join.
timeout 600 "$submit" -n 4 -w -s --cpus-per-task=1 -- -q --sum 1d -o days month >submit1.out 2>&1 ||
    fail "the array of sums did not end well: $(cat submit1.out regnolt-shard-*.log 2>/dev/null | tail -20)"
# A table and a cube, joined by the dependent job.
timeout 600 "$submit" -n 4 -w -s --cpus-per-task=1 -J rw.csv=parts/rw-%K.csv -J rw.nc=parts/rw-%K.nc -- \
    -q "${places[@]}" --series parts/rw-%K.csv --co ZLEVEL=1 --stack parts/rw-%K.nc month >submit2.out 2>&1 ||
    fail "the array or its join did not end well: $(cat submit2.out regnolt-*.log 2>/dev/null | tail -20)"
# The joins wrote one file each; every task its parts.
for k in 0 1 2 3; do
    [ -s "parts/rw-$k.csv" ] && [ -s "parts/rw-$k.nc" ] || fail "task $k wrote no parts"
done
[ -s rw.csv ] && [ -s rw.nc ] || fail "the join wrote nothing: $(cat regnolt-join-*.log)"

# One run without shards.
"$batch" -q -j 2 --sum 1d -o one/days month || fail "the run of sums without shards failed"
"$batch" -q -j 2 "${places[@]}" --series one/rw.csv --co ZLEVEL=1 --stack one/rw.nc month ||
    fail "the run of the table and cube without shards failed"
[ "$(ls days | wc -l)" -gt 0 ] || fail "the array wrote no sums"
diff -r days one/days >/dev/null || fail "the sums of the shards differ from those of one run"
cmp rw.csv one/rw.csv || fail "the joined table differs from that of one run"
/usr/bin/python3 - rw.nc one/rw.nc <<'PY' || fail "the joined cube differs from that of one run"
import sys, xarray as xr
a, b = xr.open_dataset(sys.argv[1], mask_and_scale=False), xr.open_dataset(sys.argv[2], mask_and_scale=False)
if not a.identical(b):
    sys.exit("cubes differ:\n%s\n%s" % (a, b))
if a.sizes["time"] != 744:
    sys.exit("%d steps, not 744" % a.sizes["time"])
PY
echo "slurm_test: the array's sums, joined table and joined cube are those of one run"
