/*
 * Builds an ODIM_H5 file in memory from a Spec and returns its bytes, for tests that hand them to
 * the reader. Make writes the tree from the top: the root attribute, /what, /where, then dataset1
 * with its times and data1 with the scale and the cells; closing the file yields the image.
 * Attributes go through two wrappers that drop the names listed in the Spec. Cells follow Value
 * unless the Spec brings its own function, so a test can work out what to expect without keeping
 * the grid.
 */
#include "odim_kit.h"

#include "hdf5_writers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace odimkit {

namespace {

// The name is compared without its group, so a listed name is left out of whichever group would
// hold it.
bool Omitted(const Spec& s, const std::string& name) {
    return std::find(s.omit.begin(), s.omit.end(), name) != s.omit.end();
}

void TextAttribute(hid_t at, const Spec& s, const char* name, const std::string& value) {
    if (!Omitted(s, name)) h5writers::TextAttribute(at, name, value);
}

void NumberAttribute(hid_t at, const Spec& s, const char* name, double value, hid_t type = H5T_IEEE_F64LE) {
    if (!Omitted(s, name)) h5writers::NumberAttribute(at, name, value, type);
}

using h5writers::Group;

}  // namespace

// Row 6, column 4 gives 604. The cast wraps on large grids: row 4799, column 4399 gives 484299,
// stored as 25547.
uint16_t Value(uint64_t r, uint64_t c) { return static_cast<uint16_t>(r * 100 + c); }

std::vector<unsigned char> Make(const Spec& s) {
    // Gives each file a name of its own within the process. The counter has no lock, so Make
    // belongs in one thread at a time.
    static int serial = 0;
    hid_t file = h5writers::MemoryFile("made-" + std::to_string(++serial) + ".h5");
    EXPECT_GE(file, 0);

    TextAttribute(file, s, "Conventions", s.conventions);
    hid_t what = Group(file, "what");
    TextAttribute(what, s, "object", s.object);
    TextAttribute(what, s, "source", "ORG:78,CTY:616");
    // Date and time are tested apart, so that a Spec can hold one without the other.
    if (!s.date.empty()) TextAttribute(what, s, "date", s.date);
    if (!s.time.empty()) TextAttribute(what, s, "time", s.time);
    H5Gclose(what);
    hid_t where = Group(file, "where");
    TextAttribute(where, s, "projdef", s.projdef);
    // A fractional size needs the floating-point type: as an integer, 5.5 would be stored as 5 and
    // the fault under test would vanish.
    NumberAttribute(where, s, "xsize", s.xsize, s.xsize == std::floor(s.xsize) ? H5T_STD_U64LE : H5T_IEEE_F64LE);
    NumberAttribute(where, s, "ysize", s.ysize, H5T_STD_U64LE);
    NumberAttribute(where, s, "xscale", s.xscale);
    NumberAttribute(where, s, "yscale", s.yscale);
    const std::pair<const char*, double> corners[] = {{"LL_lon", 3.5}, {"LL_lat", 45.6}, {"UL_lon", s.ul_lon},
                                                      {"UL_lat", s.ul_lat}, {"UR_lon", 18.7}, {"UR_lat", 55.8},
                                                      {"LR_lon", 16.5}, {"LR_lat", 45.6}};
    for (auto [n, v] : corners) NumberAttribute(where, s, n, v);
    H5Gclose(where);

    hid_t dataset1 = Group(file, "dataset1");
    hid_t dwhat = Group(dataset1, "what");
    TextAttribute(dwhat, s, "product", "COMP");
    TextAttribute(dwhat, s, "prodname", s.prodname);
    TextAttribute(dwhat, s, "startdate", s.startdate);
    TextAttribute(dwhat, s, "starttime", s.starttime);
    TextAttribute(dwhat, s, "enddate", s.enddate);
    TextAttribute(dwhat, s, "endtime", s.endtime);
    H5Gclose(dwhat);
    hid_t data1 = Group(dataset1, "data1");
    hid_t vwhat = Group(data1, "what");
    TextAttribute(vwhat, s, "quantity", s.quantity);
    if (s.gain_as_text)
        TextAttribute(vwhat, s, "gain", "0.1");
    else
        NumberAttribute(vwhat, s, "gain", s.gain);
    NumberAttribute(vwhat, s, "offset", s.offset);
    NumberAttribute(vwhat, s, "nodata", s.nodata);
    NumberAttribute(vwhat, s, "undetect", s.undetect);
    H5Gclose(vwhat);

    hid_t file_type = s.cells == Cells::U16Le ? H5T_STD_U16LE
                      : s.cells == Cells::U16Be ? H5T_STD_U16BE
                      : s.cells == Cells::U8    ? H5T_STD_U8LE
                      : s.cells == Cells::I16   ? H5T_STD_I16LE
                                                : H5T_IEEE_F32LE;
    // The third entry counts only with rank 3; the library reads as many entries as the rank says.
    hsize_t dims[3] = {s.rows, s.cols, 2};
    hid_t space = H5Screate_simple(s.rank, dims, nullptr);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // Filters need a chunked layout, so for a contiguous dataset the filter flags have no effect.
    // On writing, the filters run in the order they are added here: shuffle, checksum, deflate.
    if (s.chunk_rows > 0) {
        hsize_t chunk[3] = {s.chunk_rows, s.chunk_cols, 1};
        H5Pset_chunk(dcpl, s.rank, chunk);
        if (s.shuffle) H5Pset_shuffle(dcpl);
        if (s.fletcher) H5Pset_fletcher32(dcpl);
        if (s.deflate) H5Pset_deflate(dcpl, 4);
        uint16_t fill = 65535;
        H5Pset_fill_value(dcpl, H5T_NATIVE_UINT16, &fill);
    }
    if (s.external) H5Pset_external(dcpl, "/etc/passwd", 0, H5F_UNLIMITED);
    hid_t data = H5Dcreate2(data1, "data", file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    EXPECT_GE(data, 0);
    if (s.write_cells && s.rank == 2) {
        // The library converts these words to the file's type. 8-bit cells are reduced modulo 256
        // beforehand, as the conversion would clip 604 to 255 instead of wrapping it to 92.
        std::vector<uint16_t> cells(s.rows * s.cols);
        for (uint64_t r = 0; r < s.rows; ++r)
            for (uint64_t c = 0; c < s.cols; ++c)
                cells[r * s.cols + c] = s.value                ? s.value(r, c)
                                        : s.cells == Cells::U8 ? static_cast<uint16_t>(Value(r, c) % 256)
                                                               : Value(r, c);
        H5Dwrite(data, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, cells.data());
    }
    if (!s.raw_first_chunk.empty()) {
        hsize_t at[2] = {0, 0};
        // Filter mask 0 declares the chunk as having passed all filters, though the bytes are
        // stored just as given. The reader will therefore inflate whatever the test supplied.
        EXPECT_GE(H5Dwrite_chunk(data, H5P_DEFAULT, 0, at, s.raw_first_chunk.size(), s.raw_first_chunk.data()), 0);
    }
    // The row must be the first of a chunk, a multiple of chunk_rows.
    for (const auto& [row, bytes] : s.raw_row_chunks) {
        hsize_t at[2] = {row, 0};
        EXPECT_GE(H5Dwrite_chunk(data, H5P_DEFAULT, 0, at, bytes.size(), bytes.data()), 0);
    }
    // The objects are closed before the file, since an open one could keep the file open after
    // H5Fclose.
    H5Dclose(data);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Gclose(data1);
    H5Gclose(dataset1);

    return h5writers::CloseToImage(file);
}

std::vector<unsigned char> Zlib(const std::vector<unsigned char>& plain) {
    // Room for the worst case; compress2 then sets size to the length really used, and the rest is
    // cut off.
    uLongf size = compressBound(plain.size());
    std::vector<unsigned char> out(size);
    compress2(out.data(), &size, plain.data(), plain.size(), 9);
    out.resize(size);
    return out;
}

}  // namespace odimkit
