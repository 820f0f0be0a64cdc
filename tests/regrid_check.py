# Checks grids that regnolt-batch placed onto one grid against pyproj: each
# sampled cell (every fifth row and column) of TARGET must hold the sum of
# the cells of the SOURCES (their own --physical ASCII grids) under the
# ground position of its centre, NaN where any lies off its grid or has none.
#   regrid_check.py DATA TARGET=SOURCE[+SOURCE...]...
# DATA holds sphere.prj and wgs84.prj; TARGET is asc:FILE, tif:FILE or
# nc:FILE:STEP. Prints a line per target: "ok" and counts, or what differs.
import sys, numpy, pyproj

data = sys.argv[1]
prj = {m: open(data + "/" + m + ".prj").read() for m in ("sphere", "wgs84")}
planes = {m: pyproj.Proj(pyproj.CRS.from_wkt(prj[m])) for m in prj}


def ascii(name):
    lines = open(name).read().split("\n", 6)
    head = {l.split()[0].upper(): float(l.split()[1].replace(",", ".")) for l in lines[:6]}
    rows, cols = int(head["NROWS"]), int(head["NCOLS"])
    v = numpy.array(lines[6].split(), float).reshape(rows, cols)[::-1]
    v[v == head["NODATA_VALUE"]] = numpy.nan
    model = "sphere" if open(name[:-4] + ".prj").read() == prj["sphere"] else "wgs84"
    return v, head["XLLCORNER"], head["YLLCORNER"], head["CELLSIZE"], model


def tif(name):
    from osgeo import gdal
    ds = gdal.Open(name)
    t = ds.GetGeoTransform()
    band = ds.GetRasterBand(1)
    v = band.ReadAsArray().astype(float)[::-1]
    if band.GetNoDataValue() is not None:
        v[v == band.GetNoDataValue()] = numpy.nan
    v = v * (band.GetScale() or 1) + (band.GetOffset() or 0)
    model = "sphere" if "6370040" in ds.GetProjection() else "wgs84"
    return v, t[0], t[3] + t[5] * ds.RasterYSize, t[1], model


def nc(name, step):
    import netCDF4
    d = netCDF4.Dataset(name)
    v = numpy.ma.filled(d["RW"][int(step)].astype(float), numpy.nan)
    scale = 1000.0 if d["x"].units == "m" else 1.0
    x, y = d["x"][:] / scale, d["y"][:] / scale
    cell = x[1] - x[0]
    model = "sphere" if "earth_radius" in d["crs"].ncattrs() else "wgs84"
    return v, x[0] - cell / 2, y[0] - cell / 2, cell, model




def check(target, sources):
    kind, _, rest = target.partition(":")
    got, xll, yll, cell, model = ascii(rest) if kind == "asc" else tif(rest) if kind == "tif" else nc(*rest.split(":"))
    rows, cols = got.shape
    i, j = numpy.meshgrid(numpy.arange(2, rows, 5), numpy.arange(2, cols, 5), indexing="ij")
    lon, lat = planes[model](xll + (j + 0.5) * cell, yll + (i + 0.5) * cell, inverse=True)
    want = numpy.zeros(i.shape)
    doubtful = numpy.zeros(i.shape, bool)
    off = 0
    for name in sources:
        v, sx, sy, sc, sm = ascii(name)
        x, y = planes[sm](lon, lat)
        c, r = (x - sx) / sc, (y - sy) / sc
        # Too near an edge of a source cell to tell which PROJ takes.
        doubtful |= numpy.minimum(numpy.abs(c - numpy.round(c)), numpy.abs(r - numpy.round(r))) < 1e-3
        c, r = numpy.floor(c).astype(int), numpy.floor(r).astype(int)
        inside = (c >= 0) & (c < v.shape[1]) & (r >= 0) & (r < v.shape[0])
        off += int((~inside).sum())
        want += numpy.where(inside, v[numpy.clip(r, 0, v.shape[0] - 1), numpy.clip(c, 0, v.shape[1] - 1)], numpy.nan)
    have = got[i, j]
    wrong = ~doubtful & ~((numpy.isnan(have) & numpy.isnan(want)) | (numpy.abs(have - want) < 1e-3))
    for k in list(zip(*numpy.nonzero(wrong)))[:5]:
        print(target, "cell", i[k], j[k], "has", have[k], "not", want[k])
    values = int((~numpy.isnan(want)).sum())
    # A grid of NoData would pass for any placing.
    print(target, "ok" if not wrong.any() and values > 1000 else "wrong", values, "with values", off, "off a source",
          int(doubtful.sum()), "doubtful")


for arg in sys.argv[2:]:
    target, _, sources = arg.partition("=")
    check(target, sources.split("+"))
