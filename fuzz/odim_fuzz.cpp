// The reader of HDF5 composites on files the HDF5 library builds from the
// fuzzer's bytes: any shape, cell type, storage, filters and attributes,
// chunks of raw fuzzer bytes in place of compressed cells. No crash, no read
// past a buffer, no allocation beyond the largest grid, a product true to
// its own /where, and cells as written where the file was written whole.
//
// The files are well-formed HDF5: the library's own parser, which fails on
// damaged metadata in ways of its own (out-of-bounds reads in the Debian
// build), is not what this target looks at.
#include <fuzzer/FuzzedDataProvider.h>
#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/decode/odim.h"
#include "hdf5_writers.h"

namespace {

using h5writers::Group;
using h5writers::NumberAttribute;
using h5writers::TextAttribute;

// An attribute as the fuzzer picks it: left out, the usual value, a number
// of its choice, or a text of its choice.
void Attribute(FuzzedDataProvider& f, hid_t at, const char* name, const std::string& text, double number) {
    switch (f.ConsumeIntegralInRange(0, 7)) {
        case 0: return;
        case 1: NumberAttribute(at, name, f.ConsumeFloatingPoint<double>(), H5T_IEEE_F64LE); return;
        case 2: NumberAttribute(at, name, f.ConsumeIntegralInRange(0, 70), H5T_STD_U64LE); return;
        case 3: TextAttribute(at, name, f.ConsumeRandomLengthString(40)); return;
        default:
            if (text.empty())
                NumberAttribute(at, name, number, H5T_IEEE_F64LE);
            else
                TextAttribute(at, name, text);
    }
}

uint16_t Value(uint64_t r, uint64_t c) { return static_cast<uint16_t>(r * 251 + c * 7); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider f(data, size);
    hid_t file = h5writers::MemoryFile("fuzz.h5");
    if (file < 0) std::abort();

    hsize_t rows = f.ConsumeIntegralInRange<hsize_t>(1, 40), cols = f.ConsumeIntegralInRange<hsize_t>(1, 40);
    Attribute(f, file, "Conventions", "ODIM_H5/V2_3", 0);
    hid_t what = Group(file, "what");
    Attribute(f, what, "object", f.ConsumeBool() ? "COMP" : "IMAGE", 0);
    H5Gclose(what);
    hid_t where = Group(file, f.ConsumeBool() ? "where" : "elsewhere");
    Attribute(f, where, "projdef", "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +a=6378137 +b=6356752.3142451802", 0);
    NumberAttribute(where, "xsize", f.ConsumeBool() ? static_cast<double>(cols) : f.ConsumeIntegralInRange(0, 5000),
                    H5T_STD_U64LE);
    Attribute(f, where, "ysize", "", static_cast<double>(rows));
    for (const char* name : {"xscale", "yscale", "LL_lon", "LL_lat", "UL_lon", "UL_lat", "UR_lon", "UR_lat",
                             "LR_lon", "LR_lat"})
        Attribute(f, where, name, "", 1000);
    H5Gclose(where);
    hid_t dataset1 = Group(file, "dataset1");
    hid_t dwhat = Group(dataset1, "what");
    for (const char* name : {"product", "prodname"}) Attribute(f, dwhat, name, "COMP", 0);
    for (const char* name : {"startdate", "enddate"}) Attribute(f, dwhat, name, "20251023", 0);
    for (const char* name : {"starttime", "endtime"}) Attribute(f, dwhat, name, "105000", 0);
    H5Gclose(dwhat);
    hid_t data1 = Group(dataset1, "data1");
    hid_t vwhat = Group(data1, "what");
    Attribute(f, vwhat, "quantity", "DBZH", 0);
    for (const char* name : {"gain", "offset", "nodata", "undetect"}) Attribute(f, vwhat, name, "", 0.5);
    H5Gclose(vwhat);

    const hid_t types[] = {H5T_STD_U16LE, H5T_STD_U16BE, H5T_STD_U8LE, H5T_STD_I16LE, H5T_IEEE_F32LE, H5T_STD_U32LE};
    hid_t type = types[f.ConsumeIntegralInRange<size_t>(0, 5)];
    int rank = f.ConsumeIntegralInRange(0, 9) == 0 ? f.ConsumeIntegralInRange(1, 3) : 2;
    hsize_t dims[3] = {rows, cols, 2};
    hid_t space = H5Screate_simple(rank, dims, nullptr);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    int layout = f.ConsumeIntegralInRange(0, 2);
    bool raw_chunks = false;
    if (layout == 1) {
        H5Pset_layout(dcpl, H5D_COMPACT);
    } else if (layout == 2) {
        hsize_t chunk[3] = {f.ConsumeIntegralInRange<hsize_t>(1, 45), f.ConsumeIntegralInRange<hsize_t>(1, 45), 1};
        H5Pset_chunk(dcpl, rank, chunk);
        if (f.ConsumeBool()) H5Pset_shuffle(dcpl);
        if (f.ConsumeIntegralInRange(0, 7) == 0) H5Pset_fletcher32(dcpl);
        if (f.ConsumeBool()) H5Pset_deflate(dcpl, 1);
        raw_chunks = f.ConsumeBool();
    }
    hid_t dataset = H5Dcreate2(data1, "data", type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    bool whole = false;
    if (dataset >= 0 && rank == 2 && !raw_chunks && f.ConsumeBool()) {
        std::vector<uint16_t> cells(rows * cols);
        for (hsize_t r = 0; r < rows; ++r)
            for (hsize_t c = 0; c < cols; ++c) cells[r * cols + c] = Value(r, c) & (type == H5T_STD_U8LE ? 0xff : 0xffff);
        whole = H5Dwrite(dataset, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, cells.data()) >= 0;
    }
    while (dataset >= 0 && raw_chunks && f.remaining_bytes() > 0) {
        hsize_t at[3] = {f.ConsumeIntegralInRange<hsize_t>(0, rows - 1), f.ConsumeIntegralInRange<hsize_t>(0, cols - 1), 0};
        uint32_t mask = f.ConsumeIntegralInRange<uint32_t>(0, 7);
        std::string bytes = f.ConsumeRandomLengthString(4096);
        if (!bytes.empty()) H5Dwrite_chunk(dataset, H5P_DEFAULT, mask, at, bytes.size(), bytes.data());
    }
    if (dataset >= 0) H5Dclose(dataset);
    // The nominal time last, so that the seeds keep the meaning of their bytes.
    if (hid_t again = H5Gopen2(file, "what", H5P_DEFAULT); again >= 0) {
        Attribute(f, again, "date", "20251023", 0);
        Attribute(f, again, "time", "104000", 0);
        H5Gclose(again);
    }
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Gclose(data1);
    H5Gclose(dataset1);
    std::vector<unsigned char> image = h5writers::CloseToImage(file);

    batch::odim::Product p;
    std::string error = batch::odim::Read(image, p);
    if (!error.empty()) {
        if (!p.cells.empty()) std::abort();
        return 0;
    }
    const batch::odim::Where& w = p.where;
    if (w.xsize < 1 || w.ysize < 1 || w.xsize > batch::odim::kMaxCols || w.ysize > batch::odim::kMaxRows ||
        w.xsize * w.ysize > batch::odim::kMaxCells || p.cells.size() != w.xsize * w.ysize)
        std::abort();
    if (w.xsize != cols || w.ysize != rows || rank != 2) std::abort();
    if ((p.bits != 8 && p.bits != 16) || p.gain == 0 || p.conventions.rfind("ODIM_H5", 0) != 0) std::abort();
    if (p.has_nominal && (p.nominal.month < 1 || p.nominal.month > 12 || p.nominal.day < 1 || p.nominal.day > 31 ||
                          p.nominal.hour > 23 || p.nominal.minute > 59))
        std::abort();
    for (uint16_t v : p.cells)
        if (p.bits == 8 && v > 255) std::abort();
    if (whole)
        for (hsize_t r = 0; r < rows; ++r)
            for (hsize_t c = 0; c < cols; ++c)
                if (p.Raw(r, c) != (Value(r, c) & (p.bits == 8 ? 0xff : 0xffff))) std::abort();
    return 0;
}
