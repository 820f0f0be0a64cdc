"""Times reads of a cube with netCDF4-python: one cell's series and one
time's map, each from a freshly opened file (the page cache warm), the
median of `runs`. Prints: series_ms map_ms.

    chunk_read.py CUBE [runs]
"""
import statistics
import sys
import time

import netCDF4

path = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
with netCDF4.Dataset(path) as d:
    # The data: the one variable over time, y and x that is no flags.
    var = next(n for n, v in d.variables.items() if v.dimensions == ("time", "y", "x") and not n.endswith("_flags"))


def timed(read):
    times = []
    for _ in range(runs):
        with netCDF4.Dataset(path) as d:
            v = d.variables[var]
            t0 = time.perf_counter()
            read(v)
            times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


series = timed(lambda v: v[:, 450, 450])
one_map = timed(lambda v: v[v.shape[0] // 2, :, :])
print(f"{series:.2f} {one_map:.2f}")
