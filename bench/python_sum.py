#!/usr/bin/python3
"""The hourly sums a user would script without regnolt-batch: numpy decodes
each five-minute composite and adds it to its hour (NoData where any step
has none), GDAL's AAIGrid driver writes each hour.

    python_sum.py OUTDIR FILE.gz...
"""
import gzip
import os
import sys

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

hours = {}
for path in sys.argv[2:]:
    with gzip.open(path, "rb") as f:
        raw = f.read()
    etx = raw.index(b"\x03")
    hh, mm = int(raw[4:6]), int(raw[6:8])
    # (HH:00, HH+1:00] holds the steps HH:05 .. HH+1:00.
    hour = hh + (1 if mm > 0 else 0)
    words = np.frombuffer(raw, dtype="<u2", count=900 * 900, offset=etx + 1).reshape(900, 900)
    counts = (words & 0x0FFF).astype(np.float64)
    counts = np.where(words & 0x4000, -counts, counts)
    counts = np.where(words & 0x2000, np.nan, counts)
    hours[hour] = hours.get(hour, 0) + counts

for hour, total in hours.items():
    mem = gdal.GetDriverByName("MEM").Create("", 900, 900, 1, gdal.GDT_Float32)
    mem.SetGeoTransform((-523.4622, 1, 0, -4658.645 + 900, 0, -1))
    band = mem.GetRasterBand(1)
    band.SetNoDataValue(-9999)
    band.WriteArray(np.where(np.isnan(total), -9999, total * 0.01)[::-1])
    gdal.GetDriverByName("AAIGrid").CreateCopy(os.path.join(sys.argv[1], "RZ-sum1h-%02d.asc" % hour), mem)
