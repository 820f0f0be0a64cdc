// Composites in DWD's HDF5 layout (ODIM_H5), read from a file image in
// memory: inputs come out of archives as bytes and are never written out
// to be opened by name.
//
// Only Cartesian products (object COMP or IMAGE) whose first quantity,
// /dataset1/data1/data, is a grid of 8- or 16-bit unsigned cells are read.
// The dataset's shape and type are checked against /where and against the
// largest grid before a cell is read, and compressed chunks are inflated
// here, each into a buffer of its own exact size: no attribute or header
// word of the file sizes an allocation beyond that bound.
//
// The HDF5 library is entered under one mutex of this reader, and its own
// error printing is switched off: a damaged or foreign file gives one
// reason, on no stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace batch::odim {

// The largest grid read: 4800 rows x 4400 columns (the 250 m products).
inline constexpr uint64_t kMaxRows = 4800;
inline constexpr uint64_t kMaxCols = 4800;
inline constexpr uint64_t kMaxCells = 4800 * 4400;
// The largest file image handed to the helper.
inline constexpr uint64_t kMaxImage = 2 * kMaxCells + (uint64_t{1} << 24);

struct Time {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // UTC
};

// /where of a Cartesian product.
struct Where {
    std::string projdef;  // PROJ string of the grid's plane
    uint64_t xsize = 0, ysize = 0;  // columns, rows
    double xscale = 0, yscale = 0;  // cell size, metres
    // The grid's outer corners (lower left, upper left, upper right, lower right), degrees.
    double ll_lon = 0, ll_lat = 0, ul_lon = 0, ul_lat = 0, ur_lon = 0, ur_lat = 0, lr_lon = 0, lr_lat = 0;
};

struct Product {
    std::string conventions;  // /Conventions: "ODIM_H5/V2_3"
    std::string object;       // /what/object: "COMP"
    std::string source;       // /what/source, may be empty
    std::string product;      // /dataset1/what/product: "COMP"
    std::string prodname;     // /dataset1/what/prodname: "RW", may be empty
    std::string quantity;     // "ACRR", "RATE", "DBZH", ...
    Time start, end;          // /dataset1/what/start..., end...
    // /what/date, time: the nominal time, for a forecast its base time
    // (the end is then the valid time). Absent in some files.
    Time nominal;
    bool has_nominal = false;
    double gain = 1, offset = 0, nodata = 0, undetect = 0;
    int bits = 0;             // of a cell in the file: 8 or 16
    Where where;
    // ysize x xsize raw values, the northern row first, west to east.
    std::vector<uint16_t> cells;

    uint16_t Raw(uint64_t row_from_north, uint64_t col) const { return cells[row_from_north * where.xsize + col]; }
};

// Whether `bytes` carry the HDF5 signature: at the start or after a user
// block of 512, 1024, 2048 ... bytes.
bool IsHdf5(std::span<const unsigned char> bytes);

// Reads the ODIM_H5 product in the HDF5 file image `bytes`. Returns "" and
// fills `p`, or the reason it cannot be read, in plain words; `p` is then
// unspecified. Safe to call from several threads (they take turns).
std::string Read(std::span<const unsigned char> bytes, Product& p);

// Read as Read does, by the helper program `helper` in a process of its
// own, the bytes handed over in memory: the HDF5 library trusts a file's
// metadata (Debian's 1.10 reads past its buffers on some damaged files), so
// what it does on a hostile file stays in a process that only reports
// back. A helper that dies or answers out of form is a failure of that file.
// Needs no HDF5 in the calling program.
//
// The image and the cells pass through memory shared with the helper (a
// sealed memfd that neither side can shrink), the questions and answers
// through a socket: nothing of the grid is copied on the way.
std::string ReadApart(std::span<const unsigned char> bytes, Product& p, const std::string& helper);

// The same, but `p.cells` stays empty: `cells` are the product's cells where
// the helper left them, valid until this thread's next call. They are the
// helper's to write: any value may be there, never more than the product's
// size.
std::string ReadApartShared(std::span<const unsigned char> bytes, Product& p, const std::string& helper,
                            std::span<const uint16_t>& cells);

// The helper's side: answers ReadApart for the requests on `in`, on `out`,
// with the image and the cells in the memory of file descriptor `shared`.
// Returns the exit status.
int ServeApart(int in, int out, int shared);

// The shared memory: the image from its start, the cells from kSharedCells.
inline constexpr uint64_t kSharedCells = kMaxImage;
inline constexpr uint64_t kSharedBytes = kMaxImage + 2 * kMaxCells;

// Seconds since 1970-01-01 00:00 UTC.
int64_t EpochSeconds(const Time& t);

}  // namespace batch::odim
