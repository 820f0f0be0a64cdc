#!/bin/sh
# The installed tree: `cmake --install` into a fresh prefix, then the
# installed regnolt-batch writes a GeoTIFF, a cube and a picture from there, with the
# build tree out of its reach.
set -eu
build=$1
data=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" > "$scratch/install.log"
# Moved after the install: the tree must not depend on where it was put.
mv "$scratch/prefix" "$scratch/moved"
p=$scratch/moved
test -x "$p/bin/regnolt"
test -f "$p/lib/regnolt/regnolt-batch-gdal.so"
test -f "$p/lib/regnolt/regnolt-batch-stack.so"
test -f "$p/lib/regnolt/regnolt-batch-picture.so"
test -f "$p/lib/regnolt/regnolt-batch-http.so"
test -f "$p/lib/regnolt/libregnolt-batch-core.so"
test -x "$p/lib/regnolt/regnolt-batch-odim"
in=$data/radolan/raa01-rw_10000-1408030950-dwd---bin.gz
"$p/bin/regnolt-batch" -q --format GTiff -o "$scratch/tif" "$in"
"$p/bin/regnolt-batch" -q --stack "$scratch/cube.nc" "$in"
test "$(ls "$scratch/tif")" = raa01-rw_10000-1408030950-dwd.tif
test -s "$scratch/cube.nc"
# HDF5 composites through the reader installed apart.
"$p/bin/regnolt-batch" -q -o "$scratch/h5" "$data/radolan/raa01-rw_10000-latest-dwd---bin.hdf5"
test -s "$scratch/h5/raa01-rw_10000-latest-dwd---asc.asc"
# A picture, with the borders installed beside the program's data.
test -f "$p/share/regnolt/country_borders.geojson"
# The cluster recipe with the docs, its scripts runnable.
test -x "$p/share/doc/regnolt/slurm/shard.sbatch" && test -x "$p/share/doc/regnolt/slurm/join.sbatch"
test -x "$p/share/doc/regnolt/slurm/submit" && test -f "$p/share/doc/regnolt/slurm/README.md"
"$p/bin/regnolt-batch" -q --quicklook -o "$scratch/png" "$in"
test "$(ls "$scratch/png")" = raa01-rw_10000-1408030950-dwd.png
# Without its modules the installed program says what it misses.
rm "$p/lib/regnolt/regnolt-batch-gdal.so"
if "$p/bin/regnolt-batch" -q --format GTiff -o "$scratch/tif2" "$in" 2> "$scratch/err"; then exit 1; fi
grep -q "cannot load $p/bin/../lib/regnolt/regnolt-batch-gdal.so" "$scratch/err"
echo "installed tree converts"
