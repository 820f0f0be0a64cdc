#!/usr/bin/python3
"""The time series at gauges a user would script without regnolt-batch:
pyproj places each point on the grid once, numpy decodes each composite,
a loop over the points writes its rows (empty where the cell has no data).

    python_series.py POINTS.csv OUT.csv FILE.gz...
"""
import csv
import gzip
import math
import sys

import numpy as np
import pyproj

plane = pyproj.Proj("+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +R=6370040 +units=km")
# The lower-left corner of the 900 x 900 grid: 9 E 51 N less 450 km each way
# (DWD's rounded -523.4622, -4658.645 move some points across an edge).
x0, y0 = plane(9, 51)
xll, yll = x0 - 450, y0 - 450

with open(sys.argv[1]) as f:
    points = [(row["id"], float(row["lon"]), float(row["lat"])) for row in csv.DictReader(f)]
cells = []
for pid, lon, lat in points:
    x, y = plane(lon, lat)
    cells.append((pid, math.floor(y - yll), math.floor(x - xll)))

rows = []
for path in sys.argv[3:]:
    with gzip.open(path, "rb") as f:
        raw = f.read()
    etx = raw.index(b"\x03")
    dd, hh, mm, mo, yy = raw[2:4], raw[4:6], raw[6:8], raw[13:15], raw[15:17]
    time = "20%s-%s-%sT%s:%sZ" % (yy.decode(), mo.decode(), dd.decode(), hh.decode(), mm.decode())
    words = np.frombuffer(raw, dtype="<u2", count=900 * 900, offset=etx + 1).reshape(900, 900)
    for pid, r, c in cells:
        w = int(words[r, c])
        if w & 0x2000:
            value = ""
        else:
            v = w & 0x0FFF
            value = "%.2f" % ((-v if w & 0x4000 else v) * 0.01)
        rows.append((time, pid, value))

rows.sort(key=lambda row: row[0])
with open(sys.argv[2], "w", newline="") as f:
    out = csv.writer(f, lineterminator="\n")
    out.writerow(("time", "id", "value"))
    out.writerows(rows)
