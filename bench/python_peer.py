#!/usr/bin/python3
"""The path a user would script without regnolt-batch: numpy decodes each
composite, GDAL's AAIGrid driver writes the grid. Same cell rule.

    python_peer.py OUTDIR FILE.gz...
"""
import gzip
import os
import sys

import numpy as np
from osgeo import gdal

gdal.UseExceptions()


def convert(path, outdir):
    with gzip.open(path, "rb") as f:
        raw = f.read()
    etx = raw.index(b"\x03")
    words = np.frombuffer(raw, dtype="<u2", count=900 * 900, offset=etx + 1).reshape(900, 900)
    data = (words & 0x0FFF).astype(np.int32)
    flags = words >> 12
    cells = np.where((flags == 0) | (flags == 1), data, 0)
    cells = np.where((flags == 2) | (flags == 8), -data, cells)
    mem = gdal.GetDriverByName("MEM").Create("", 900, 900, 1, gdal.GDT_Int32)
    mem.SetGeoTransform((-523.4622, 1, 0, -4658.645 + 900, 0, -1))
    band = mem.GetRasterBand(1)
    band.SetNoDataValue(-2500)
    band.WriteArray(cells[::-1])
    name = os.path.basename(path)[: -len("-dwd---bin.gz")] + "-dwd---asc.asc"
    gdal.GetDriverByName("AAIGrid").CreateCopy(os.path.join(outdir, name), mem)


for p in sys.argv[2:]:
    convert(p, sys.argv[1])
