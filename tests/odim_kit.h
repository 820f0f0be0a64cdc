// Small HDF5 files in DWD's ODIM_H5 layout, made in memory with the HDF5
// library, for the tests of the reader and of the conversion.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace odimkit {

enum class Cells { U16Le, U16Be, U8, I16, F32 };

// The layout of DWD's file on a small grid; each test changes one thing.
struct Spec {
    uint64_t rows = 7, cols = 5;             // of the dataset
    double ysize = 7, xsize = 5;             // /where
    int rank = 2;
    Cells cells = Cells::U16Le;
    hsize_t chunk_rows = 0, chunk_cols = 0;  // 0: contiguous
    bool deflate = false, shuffle = false, fletcher = false;
    bool write_cells = true;                 // false: chunks never written
    bool external = false;
    std::string conventions = "ODIM_H5/V2_3", object = "COMP", quantity = "ACRR";
    std::string startdate = "20251023", enddate = "20251023", starttime = "104000", endtime = "105000";
    std::string date, time;                  // /what's nominal time, written where not empty
    double gain = 0.1, offset = 0, nodata = 65535, undetect = 0;
    bool gain_as_text = false;
    std::vector<std::string> omit;           // attributes left out, by name
    // Written as the raw bytes of the first chunk instead of its cells.
    std::vector<unsigned char> raw_first_chunk;
    // Chunks written as these raw bytes at (row, column 0), the others left unwritten.
    std::vector<std::pair<hsize_t, std::vector<unsigned char>>> raw_row_chunks;
    std::string projdef = "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +a=6378137 +b=6356752.3142451802";
    double xscale = 1000, yscale = 1000;
    double ul_lon = 1.4, ul_lat = 55.8;
    std::string prodname = "RW";
    // The cell at row r (north first), column c; Value where not set.
    std::function<uint16_t(uint64_t r, uint64_t c)> value;
};

// The cell value at row r (north first), column c of every made file.
uint16_t Value(uint64_t r, uint64_t c);

// The bytes of an HDF5 file following `s`, made in memory.
std::vector<unsigned char> Make(const Spec& s);

// `plain` as one zlib stream.
std::vector<unsigned char> Zlib(const std::vector<unsigned char>& plain);

}  // namespace odimkit
