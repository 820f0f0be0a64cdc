// The reader of HDF5 composites (ODIM_H5): DWD's real RW file, and small
// files made here with the HDF5 library, in memory, in DWD's layout, each
// damaged in one way.
#include <gtest/gtest.h>

#include <hdf5.h>
#include <zlib.h>

#include <cmath>
#include <csignal>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "batch/decode/odim.h"
#include "batch/decode/odim_composite.h"
#include "batch/decode/planes.h"
#include "cell_table.h"
#include "odim_kit.h"

namespace {

using batch::odim::Product;
using namespace odimkit;

// A file that cannot be opened gives an empty vector, not an error; callers notice by the size or
// by the reader's refusal.
std::vector<unsigned char> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> RealRw() {
    return Slurp(std::string(REGNOLT_TEST_DATA) + "/radolan/raa01-rw_10000-latest-dwd---bin.hdf5");
}

TEST(OdimReal, DwdRwReadsAsItsAttributesAndCellsSay) {
    std::vector<unsigned char> bytes = RealRw();
    // The figures below belong to this one file. Another file in its place fails here at once, not
    // in a long list of differing values.
    ASSERT_EQ(bytes.size(), 160202u);
    ASSERT_TRUE(batch::odim::IsHdf5(bytes));
    Product p;
    ASSERT_EQ(batch::odim::Read(bytes, p), "");
    EXPECT_EQ(p.conventions, "ODIM_H5/V2_3");
    EXPECT_EQ(p.object, "COMP");
    EXPECT_EQ(p.product, "COMP");
    EXPECT_EQ(p.prodname, "RW");
    EXPECT_EQ(p.quantity, "ACRR");
    EXPECT_EQ(batch::odim::EpochSeconds(p.start), 1758516000);  // 2025-09-22 04:40:00 UTC
    EXPECT_EQ(batch::odim::EpochSeconds(p.end), 1758519600);    // 05:40:00
    EXPECT_EQ(p.end.hour, 5);
    EXPECT_EQ(p.end.minute, 40);
    // The nominal time of an analysis is its end.
    EXPECT_TRUE(p.has_nominal);
    EXPECT_EQ(batch::odim::EpochSeconds(p.nominal), 1758519600);
    EXPECT_DOUBLE_EQ(p.gain, 0.1);
    EXPECT_DOUBLE_EQ(p.offset, 0);
    EXPECT_DOUBLE_EQ(p.nodata, 65535);
    EXPECT_DOUBLE_EQ(p.undetect, 0);
    // The width of the cells in the file. 8-bit files give 8 here, though their cells land in the
    // same vector of words.
    EXPECT_EQ(p.bits, 16);
    EXPECT_EQ(p.where.xsize, 1100u);
    EXPECT_EQ(p.where.ysize, 1200u);
    EXPECT_DOUBLE_EQ(p.where.xscale, 1000);
    EXPECT_DOUBLE_EQ(p.where.yscale, 1000);
    EXPECT_DOUBLE_EQ(p.where.ul_lon, 1.46330151);
    EXPECT_DOUBLE_EQ(p.where.ul_lat, 55.86208711);
    EXPECT_DOUBLE_EQ(p.where.lr_lon, 16.58086935);
    EXPECT_DOUBLE_EQ(p.where.lr_lat, 45.68460578);
    EXPECT_EQ(p.where.projdef,
              "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +a=6378137 +b=6356752.3142451802 +no_defs "
              "+x_0=543196.83521776402 +y_0=3622588.8619310018 +units=m");
    // Fatal, because the lookups below index into the cells.
    ASSERT_EQ(p.cells.size(), 1200u * 1100u);
    // Cells looked up by hand in the file with h5py (row 0 is the northern one).
    struct Cell {
        uint64_t row, col;
        uint16_t raw;
    };
    // Two opposite corners catch a wrong extent, and the neighbours 1 and 2 in row 136 catch a
    // shift by one column. Count and sum below would not notice cells that changed places.
    for (Cell c : {Cell{0, 0, 65535}, Cell{1199, 1099, 65535}, Cell{600, 550, 0}, Cell{1101, 372, 158},
                   Cell{136, 1059, 1}, Cell{136, 1060, 2}, Cell{787, 644, 3}, Cell{78, 670, 0}})
        EXPECT_EQ(p.Raw(c.row, c.col), c.raw) << c.row << " " << c.col;
    uint64_t nodata = 0, sum = 0;
    // Counts the no-data words and adds up all others, so that every cell enters one of the two
    // totals: 1320000 cells less 574637 leaves 745363 in the sum.
    for (uint16_t v : p.cells) v == 65535 ? ++nodata : sum += v;
    EXPECT_EQ(nodata, 574637u);
    EXPECT_EQ(sum, 3038839u);
}

// Threads take turns in the library and all get the same grid.
TEST(OdimReal, ThreadsReadingAtOnceGetTheSameCells) {
    std::vector<unsigned char> bytes = RealRw();
    Product first;
    ASSERT_EQ(batch::odim::Read(bytes, first), "");
    std::vector<Product> got(4);
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of got and errors, which have their full size
    // already, and the bytes are only read. The test needs no lock of its own; taking turns is
    // left to the reader.
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { errors[i] = batch::odim::Read(bytes, got[i]); });
    // The results may be looked at only after every thread has ended.
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(errors[i], "");
        // Compared as a truth value, so that a failure does not print the grids.
        EXPECT_TRUE(got[i].cells == first.cells);
    }
}

// The real file damaged: every failure is a reason, never a crash.
TEST(OdimReal, CutOrDamagedFileIsOneClearFailure) {
    std::vector<unsigned char> bytes = RealRw();
    // The reason is looked for as a part of the error. An empty one is found in any text, so those
    // cases ask only that there be an error: which check notices the cut first is left open.
    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"cut after the signature", [](auto& b) { b.resize(8); }, "damaged HDF5 file"},
        {"cut in the superblock", [](auto& b) { b.resize(40); }, "damaged HDF5 file"},
        {"cut in half", [](auto& b) { b.resize(b.size() / 2); }, ""},
        {"last byte missing", [](auto& b) { b.pop_back(); }, ""},
        {"compressed cells damaged", [](auto& b) { for (size_t i = 60000; i < 60100; ++i) b[i] ^= 0x5a; },
         "damaged compressed chunk"},
        {"signature only", [](auto& b) { b.resize(8); b.resize(4096, 0); }, "damaged HDF5 file"},
        {"no signature", [](auto& b) { b[1] = 'X'; }, "not an HDF5 file"},
    };
    for (const Case& c : cases) {
        // Each case damages a fresh copy, so that no damage adds to that of the case before.
        std::vector<unsigned char> damaged = bytes;
        c.damage(damaged);
        Product p;
        std::string error = batch::odim::Read(damaged, p);
        EXPECT_NE(error, "") << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        // A refusal must leave no cells behind, not even those read before the damage was met.
        EXPECT_TRUE(p.cells.empty()) << c.what;
    }
}

// ---- Files made here ----

// Files that are read: the cells come out as written, north first,
// whatever the storage, byte order, width and filters.
TEST(OdimMade, StorageByteOrderAndFiltersGiveTheWrittenCells) {
    struct Case {
        const char* what;
        Spec spec;
    };
    Spec contiguous;
    Spec chunked;  // edge chunks only partly inside the grid
    // Chunks of 3 x 2 over 7 x 5 cells make three by three chunks spanning 9 x 6, so the last row
    // of chunks has one row inside the grid and the last column of chunks one column.
    chunked.chunk_rows = 3, chunked.chunk_cols = 2, chunked.deflate = true;
    // Each variant is copied from an earlier one and changes one setting, so a failing case points
    // at that setting.
    Spec plain_chunks = chunked;
    plain_chunks.deflate = false;
    Spec shuffled = chunked;
    shuffled.shuffle = true;
    Spec big_endian = shuffled;
    big_endian.cells = Cells::U16Be;
    Spec reflectivity;  // 8-bit DBZH, as the radar products store it
    reflectivity.cells = Cells::U8, reflectivity.quantity = "DBZH", reflectivity.gain = 0.5;
    reflectivity.offset = -32, reflectivity.nodata = 255, reflectivity.undetect = 0;
    Spec reflectivity_chunked = reflectivity;
    reflectivity_chunked.chunk_rows = 4, reflectivity_chunked.chunk_cols = 5, reflectivity_chunked.deflate = true;
    reflectivity_chunked.shuffle = true;
    Spec large = chunked;  // a full 250 m grid
    // 4800 x 4400 is 21120000 cells, the very limit named by the refusal of a larger grid further
    // down. The sizes in /where have to be changed along with the dataset's, or the file would be
    // refused for their difference.
    large.rows = 4800, large.cols = 4400, large.ysize = 4800, large.xsize = 4400;
    large.chunk_rows = 600, large.chunk_cols = 550;
    for (const Case& c : {Case{"contiguous", contiguous}, Case{"chunked, deflated", chunked}, Case{"chunked", plain_chunks},
                          Case{"shuffled and deflated", shuffled}, Case{"big-endian", big_endian},
                          Case{"8-bit DBZH", reflectivity}, Case{"8-bit DBZH, chunked", reflectivity_chunked},
                          Case{"4800 x 4400", large}}) {
        std::vector<unsigned char> bytes = Make(c.spec);
        Product p;
        // Fatal, since a refused file has no cells for Raw to look up.
        ASSERT_EQ(batch::odim::Read(bytes, p), "") << c.what;
        EXPECT_EQ(p.where.ysize, c.spec.rows) << c.what;
        EXPECT_EQ(p.where.xsize, c.spec.cols) << c.what;
        EXPECT_EQ(p.quantity, c.spec.quantity) << c.what;
        EXPECT_EQ(p.bits, c.spec.cells == Cells::U8 ? 8 : 16) << c.what;
        EXPECT_DOUBLE_EQ(p.gain, c.spec.gain) << c.what;
        EXPECT_DOUBLE_EQ(p.offset, c.spec.offset) << c.what;
        EXPECT_DOUBLE_EQ(p.nodata, c.spec.nodata) << c.what;
        // Ends both loops at the first wrong cell; without it, a misread large grid would report
        // millions of failures.
        bool all = true;
        for (uint64_t r = 0; r < c.spec.rows && all; ++r)
            for (uint64_t col = 0; col < c.spec.cols && all; ++col) {
                // The same reduction as in Make: row 6, column 4 is 604, which an 8-bit file holds
                // as 92.
                uint16_t want = c.spec.cells == Cells::U8 ? Value(r, col) % 256 : Value(r, col);
                all = p.Raw(r, col) == want;
                EXPECT_EQ(p.Raw(r, col), want) << c.what << " at " << r << " " << col;
            }
    }
}

// Chunks never written hold the dataset's fill value, also beside chunks that were.
TEST(OdimMade, ChunksNeverWrittenHoldTheFillValue) {
    // With and without a filter, as an absent chunk must not be handed to the inflating step nor
    // taken for zeros.
    for (bool deflate : {true, false}) {
        Spec s;
        // The dataset is created but nothing is written to it, so none of its chunks exists in the
        // file.
        s.chunk_rows = 3, s.chunk_cols = 2, s.deflate = deflate, s.write_cells = false;
        Product p;
        ASSERT_EQ(batch::odim::Read(Make(s), p), "") << deflate;
        for (uint16_t v : p.cells) EXPECT_EQ(v, 65535);
    }
    // Rows 3 to 5 of 7 in one chunk of whole rows: 3 x 5 cells of 1.
    Spec s;
    // Chunks start at rows 0, 3 and 6. Only the middle one is written, so the reader has to fill
    // in on both sides of it.
    s.chunk_rows = 3, s.chunk_cols = 5, s.deflate = true, s.write_cells = false;
    // Each pair 1, 0 is one little-endian word of 1; the 30 bytes are exactly the 15 cells of the
    // chunk.
    s.raw_row_chunks = {{3, Zlib(std::vector<unsigned char>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0,
                                                            1, 0, 1, 0, 1, 0, 1, 0, 1, 0})}};
    Product p;
    ASSERT_EQ(batch::odim::Read(Make(s), p), "");
    for (uint64_t r = 0; r < 7; ++r)
        for (uint64_t c = 0; c < 5; ++c) EXPECT_EQ(p.Raw(r, c), r >= 3 && r < 6 ? 1 : 65535) << r << " " << c;
}

// Row chunks of the largest grid whose height does not divide its rows:
// the last chunk overhangs the grid by 200 rows, and only its rows inside
// the grid are taken, in the reader and in the helper alike. Only that
// chunk is written (the others hold the fill value), so that the file is
// made in a moment.
TEST(OdimMade, TheLastRowChunkOverhangingTheLargestGridFillsItsOwnRowsOnly) {
    Spec s;
    s.rows = s.ysize = 4800, s.cols = s.xsize = 4400;
    s.chunk_rows = 1000, s.chunk_cols = 4400, s.deflate = true, s.write_cells = false;
    // Stays below 4096, so that no written cell can pass for the fill value 65535. A shift by one
    // row changes a word by 7 modulo 4096, so it cannot go unnoticed: row 4799, column 4399 gives
    // 37992, which is 1128.
    auto word = [](uint64_t r, uint64_t c) { return static_cast<uint16_t>((r * 7 + c) % 4096); };
    // A chunk is stored in its full size even where it overhangs: 1000 rows of 4400 two-byte
    // cells, though only 800 of the rows lie in the grid.
    std::vector<unsigned char> chunk(2 * 1000 * 4400);
    for (uint64_t r = 0; r < 1000; ++r)
        for (uint64_t c = 0; c < 4400; ++c) {
            uint16_t w = word(4000 + r, c);
            // Low byte first, matching the little-endian type that a Spec has by default, as these
            // bytes bypass the library's conversion.
            chunk[2 * (r * 4400 + c)] = static_cast<unsigned char>(w & 0xFF);
            chunk[2 * (r * 4400 + c) + 1] = static_cast<unsigned char>(w >> 8);
        }
    // The fifth chunk: it covers rows 4000 to 4999, and the grid ends with row 4799.
    s.raw_row_chunks = {{4000, Zlib(chunk)}};
    std::vector<unsigned char> bytes = Make(s);
    for (bool apart : {false, true}) {
        Product p;
        ASSERT_EQ(apart ? batch::odim::ReadApart(bytes, p, ODIM_HELPER) : batch::odim::Read(bytes, p), "") << apart;
        ASSERT_EQ(p.cells.size(), 4800u * 4400u) << apart;
        // Wrong cells are counted and reported once, not as up to 21 million single failures.
        size_t wrong = 0;
        for (uint64_t r = 0; r < 4800; ++r)
            for (uint64_t c = 0; c < 4400; ++c)
                wrong += p.Raw(r, c) != (r < 4000 ? 65535 : word(r, c));
        EXPECT_EQ(wrong, 0u) << apart;
        EXPECT_EQ(p.Raw(4799, 4399), word(4799, 4399)) << apart;
    }
}

// Files that are refused, each with its reason, before any cell is read
// where the shape or type is wrong.
TEST(OdimMade, DamagedOrForeignFilesAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        // Works on a default Spec, which would be read without error, so the refusal can come only
        // from what the case changes.
        std::function<void(Spec&)> change;
        const char* reason;
    };
    // The limits act one by one. 6000 columns exceed the 4800 allowed for a side; 4800 x 4800
    // passes that, but its 23040000 cells exceed 21120000. The dataset of 40000 x 40000 is judged
    // against the 7 x 5 of /where, before its size counts for anything. The grids too large to
    // write in a moment are created without cells.
    const Case cases[] = {
        {"rows of the data and of /where differ", [](Spec& s) { s.ysize = 6; },
         "/dataset1/data1/data: 7 x 5 cells, /where gives 6 x 5"},
        {"a dataset far larger than its grid, never written",
         [](Spec& s) { s.rows = 40000, s.cols = 40000, s.chunk_rows = 1000, s.chunk_cols = 1000, s.write_cells = false; },
         "/dataset1/data1/data: 40000 x 40000 cells, /where gives 7 x 5"},
        {"a grid larger than any composite",
         [](Spec& s) { s.rows = s.ysize = 6000, s.cols = s.xsize = 6000, s.chunk_rows = s.chunk_cols = 1000,
                       s.write_cells = false; },
         "/where/xsize 6000: not a grid size up to 4800"},
        {"4800 x 4800 cells", [](Spec& s) { s.rows = s.ysize = s.cols = s.xsize = 4800, s.chunk_rows = s.chunk_cols = 1000,
                                            s.write_cells = false; },
         "grid of 4800 x 4800 cells: larger than 21120000 cells"},
        {"a size that is no whole number", [](Spec& s) { s.xsize = 5.5; }, "/where/xsize 5.5: not a grid size"},
        {"a grid of three dimensions", [](Spec& s) { s.rank = 3; }, "not a grid of rows and columns"},
        {"signed cells", [](Spec& s) { s.cells = Cells::I16; }, "not 8- or 16-bit unsigned"},
        {"floating-point cells", [](Spec& s) { s.cells = Cells::F32; }, "not 8- or 16-bit unsigned"},
        {"cells in an external file", [](Spec& s) { s.external = true; }, "cells in external files"},
        {"a checksum filter", [](Spec& s) { s.chunk_rows = 3, s.chunk_cols = 2, s.fletcher = true; },
         "HDF5 filter 3 (fletcher32) not supported"},
        {"a chunk that inflates beyond its size",
         [](Spec& s) {
             // Chunks of 3 x 2 two-byte cells hold 12 bytes. This one inflates to a mebibyte from
             // a small stream, so the output has to be bounded by the chunk's size and not by the
             // stream.
             s.chunk_rows = 3, s.chunk_cols = 2, s.deflate = true, s.write_cells = false;
             s.raw_first_chunk = Zlib(std::vector<unsigned char>(1 << 20, 0));
         },
         "a damaged compressed chunk"},
        {"a chunk that inflates short of its size",
         [](Spec& s) {
             // Eleven bytes where twelve are due: the stream itself is whole, so only the length
             // tells that a cell is incomplete.
             s.chunk_rows = 3, s.chunk_cols = 2, s.deflate = true, s.write_cells = false;
             s.raw_first_chunk = Zlib(std::vector<unsigned char>(11, 1));
         },
         "a damaged compressed chunk"},
        {"a shuffled chunk that inflates short of its size",
         [](Spec& s) {
             // Shuffling stores the first bytes of all six cells, then their second bytes, so the
             // cells can be put together again only from all twelve. The short length must be
             // noticed on this path as well.
             s.chunk_rows = 3, s.chunk_cols = 2, s.deflate = true, s.shuffle = true, s.write_cells = false;
             s.raw_first_chunk = Zlib(std::vector<unsigned char>(11, 1));
         },
         "a damaged compressed chunk"},
        {"no gain", [](Spec& s) { s.omit = {"gain"}; }, "no attribute /dataset1/data1/what/gain"},
        {"gain as text", [](Spec& s) { s.gain_as_text = true; }, "/dataset1/data1/what/gain is not one number"},
        {"gain 0", [](Spec& s) { s.gain = 0; }, "gain is 0"},
        {"no nodata", [](Spec& s) { s.omit = {"nodata"}; }, "no attribute /dataset1/data1/what/nodata"},
        {"no quantity", [](Spec& s) { s.omit = {"quantity"}; }, "no attribute /dataset1/data1/what/quantity"},
        {"no projdef", [](Spec& s) { s.omit = {"projdef"}; }, "no attribute /where/projdef"},
        {"no xscale", [](Spec& s) { s.omit = {"xscale"}; }, "no attribute /where/xscale"},
        {"no start date", [](Spec& s) { s.omit = {"startdate"}; }, "no attribute /dataset1/what/startdate"},
        {"no such day", [](Spec& s) { s.enddate = "20250229"; }, "enddate/endtime 20250229 105000: no such time"},
        {"April 31", [](Spec& s) { s.enddate = "20250431"; }, "enddate/endtime 20250431 105000: no such time"},
        {"April 31 of a leap year", [](Spec& s) { s.startdate = s.enddate = "20240431"; },
         "startdate/starttime 20240431 104000: no such time"},
        {"second 60", [](Spec& s) { s.endtime = "105060"; }, "enddate/endtime 20251023 105060: no such time"},
        {"hour 24", [](Spec& s) { s.endtime = "240000"; }, "enddate/endtime 20251023 240000: no such time"},
        {"no columns", [](Spec& s) { s.xsize = 0; }, "/where/xsize 0: not a grid size up to 4800"},
        {"no rows", [](Spec& s) { s.ysize = 0; }, "/where/ysize 0: not a grid size up to 4800"},
        {"cells 0 m wide", [](Spec& s) { s.xscale = 0; }, "/where/xscale, yscale: not a cell size"},
        {"cells of a negative width", [](Spec& s) { s.xscale = -1000; }, "/where/xscale, yscale: not a cell size"},
        {"cells 0 m high", [](Spec& s) { s.yscale = 0; }, "/where/xscale, yscale: not a cell size"},
        {"time not in digits", [](Spec& s) { s.starttime = "10:40"; }, "not YYYYMMDD HHMMSS"},
        {"a nominal date without its time", [](Spec& s) { s.date = "20251023"; }, "no attribute /what/time"},
        {"a nominal time of no day", [](Spec& s) { s.date = "20251323", s.time = "104000"; },
         "date/time 20251323 104000: no such time"},
        {"no Conventions", [](Spec& s) { s.omit = {"Conventions"}; }, "not ODIM_H5: no attribute /Conventions"},
        {"other conventions", [](Spec& s) { s.conventions = "CF-1.7"; }, "not ODIM_H5: /Conventions is CF-1.7"},
        {"a polar volume", [](Spec& s) { s.object = "PVOL"; }, "ODIM object PVOL: not a Cartesian product"},
    };
    for (const Case& c : cases) {
        Spec s;
        c.change(s);
        std::vector<unsigned char> bytes = Make(s);
        // An empty image would mean that Make failed, and the reader's refusal would then prove
        // nothing about the case.
        ASSERT_FALSE(bytes.empty()) << c.what;
        Product p;
        std::string error = batch::odim::Read(bytes, p);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(p.cells.empty()) << c.what;
    }
}

// The helper process gives what the reader gives, the reason too.
TEST(OdimApart, HelperAnswersAsTheReader) {
    std::vector<unsigned char> real = RealRw();
    // A refusal by the reader, to see that its reason crosses the process boundary word for word.
    Spec no_gain;
    no_gain.omit = {"gain"};
    Spec dbzh;
    dbzh.cells = Cells::U8, dbzh.quantity = "DBZH", dbzh.gain = 0.5, dbzh.offset = -32, dbzh.nodata = 255;
    Spec forecast;
    // A nominal time of 10:30, before the end at 10:50, so that has_nominal and the time itself
    // have something to carry over.
    forecast.date = "20251023", forecast.time = "103000";
    for (const std::vector<unsigned char>& bytes : {real, Make(no_gain), Make(dbzh), Make(forecast), Make(Spec{})}) {
        Product here, apart;
        std::string error = batch::odim::Read(bytes, here);
        // The reader in this process sets the standard: both must give the same text, empty where
        // the file is read.
        EXPECT_EQ(batch::odim::ReadApart(bytes, apart, ODIM_HELPER), error);
        EXPECT_TRUE(apart.cells == here.cells);
        // After a refusal only the reason and the empty cells are compared; the other fields
        // promise nothing.
        if (!error.empty()) continue;
        EXPECT_EQ(apart.quantity, here.quantity);
        EXPECT_EQ(apart.prodname, here.prodname);
        EXPECT_EQ(apart.where.projdef, here.where.projdef);
        EXPECT_EQ(apart.where.ul_lat, here.where.ul_lat);
        EXPECT_EQ(apart.offset, here.offset);
        EXPECT_EQ(apart.bits, here.bits);
        EXPECT_EQ(batch::odim::EpochSeconds(apart.end), batch::odim::EpochSeconds(here.end));
        EXPECT_EQ(apart.has_nominal, here.has_nominal);
        EXPECT_EQ(batch::odim::EpochSeconds(apart.nominal), batch::odim::EpochSeconds(here.nominal));
    }
}

// A helper that crashes, as the library may on a hostile file, or that
// answers nonsense: a failure of that file, never of the program.
TEST(OdimApart, HelperThatDiesOrBabblesIsAFailureOfTheFile) {
    // The process id keeps test runs at the same time out of each other's scripts.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("odim_apart." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        // The body of a shell script that takes the place of the real helper.
        const char* script;
        const char* reason;
    };
    // The exit status tells which branch a script took. If truncate succeeded, the script would
    // end with 3, so the expected 4 proves that it failed; if descriptor 50 were visible, it would
    // end with 5 and not 3. The scripts that answer and then sleep or wait show that a bad answer
    // is refused without waiting for the helper to end by itself.
    const Case cases[] = {
        {"kill -SEGV $$", "damaged HDF5 file: the HDF5 reader died of signal 11"},
        {"exit 3", "the HDF5 reader failed (exit status 3)"},
        {"printf 'hello'", "the HDF5 reader answered out of form"},
        // The shared memory is sealed: a helper cannot shrink it under the caller's mapping.
        // (truncate's complaint is the expected one: not for the test's output.)
        {"truncate -s 0 /dev/fd/3 2>/dev/null || exit 4; exit 3", "the HDF5 reader failed (exit status 4)"},
        {"head -c 8 >/dev/null; printf '\\001\\377\\377\\377\\377'; sleep 30",
         "the HDF5 reader answered out of form"},
        // A child of the helper ends with it: left, it would hold the
        // standard error it inherited open for as long as it ran.
        {"sleep 30 & echo $! >\"$0.child\"; head -c 8 >/dev/null; printf 'hello'; wait",
         "the HDF5 reader answered out of form"},
        // No other file of the caller's: one open without close-on-exec (as
        // HDF5 opens a cube being written) would stay open in the helper,
        // with its lock.
        {"[ -e /dev/fd/50 ] && exit 5; exit 3", "the HDF5 reader failed (exit status 3)"},
    };
    std::vector<unsigned char> real = RealRw();
    int held = open("/dev/null", O_RDONLY);
    // dup2 leaves the new descriptor without close-on-exec, so 50 would pass into any program
    // started from here unless the caller prevents it. The number is the one the last script looks
    // for.
    ASSERT_EQ(dup2(held, 50), 50);
    close(held);
    int n = 0;
    for (const Case& c : cases) {
        // One file for each case: the name of the .child file derives from it, so none is mistaken
        // for that of another case.
        std::filesystem::path helper = dir / ("helper" + std::to_string(++n));
        // The stream is a temporary, closed at the end of the statement, so the script is complete
        // before it is started.
        std::ofstream(helper) << "#!/bin/sh\n" << c.script << "\n";
        chmod(helper.c_str(), 0755);
        Product p;
        EXPECT_EQ(batch::odim::ReadApart(real, p, helper), c.reason) << c.script;
        EXPECT_TRUE(p.cells.empty());
        std::ifstream child(helper.string() + ".child");
        // Only one script writes this file. For the others the stream is not open, the extraction
        // fails and the block is skipped.
        if (pid_t pid = 0; child >> pid) {
            // Killed: gone, or a zombie of whoever adopted it.
            bool ended = false;
            // Waits at most 500 times 10 ms, five seconds. The child would sleep for 30, so it
            // cannot pass by ending on its own.
            for (int i = 0; i < 500 && !ended; ++i) {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string fields, state;
                // A missing stat file means the process is gone. Otherwise the state is the letter
                // after the last closing bracket, as in "123 (sleep) Z": the search runs from the
                // end because the command name may itself contain brackets or spaces.
                ended = !std::getline(stat, fields) ||
                        (fields.rfind(')') != std::string::npos && fields.substr(fields.rfind(')') + 2, 1) == "Z");
                if (!ended) usleep(10000);
            }
            EXPECT_TRUE(ended) << "the helper's child " << pid << " outlived it";
            // A child that outlived its helper is ended here, so that a failed test leaves no
            // process behind.
            if (!ended) kill(pid, SIGKILL);
        }
    }
    close(50);
    Product p;
    // A helper that cannot be started at all is told apart from one that failed: the message names
    // the path and the system's reason.
    EXPECT_EQ(batch::odim::ReadApart(real, p, (dir / "none").string()),
              "cannot start " + (dir / "none").string() + ": No such file or directory");
    std::filesystem::remove_all(dir);
}

// Metadata damaged byte by byte, read through the helper: whatever the
// library makes of it, the answer is the product or a reason.
TEST(OdimApart, DamagedMetadataGivesAProductOrAReason) {
    std::vector<unsigned char> real = RealRw();
    int refused = 0;
    // Starts behind the eight bytes of the signature, as damage there would be refused before the
    // library saw the file. Steps of 61 up to 4095 make 68 runs of the helper.
    for (size_t at = 8; at < 4096; at += 61) {
        std::vector<unsigned char> damaged = real;
        // XOR with a value other than 0 changes the byte whatever it was, so no run reads the file
        // undamaged.
        damaged[at] ^= 0xff;
        damaged[at + 1] ^= 0x55;
        Product p;
        std::string error = batch::odim::ReadApart(damaged, p, ODIM_HELPER);
        if (error.empty()) {
            // Damage may go unnoticed or alter a size, but a product given out must hold as many
            // cells as it declares.
            EXPECT_EQ(p.cells.size(), p.where.xsize * p.where.ysize) << at;
        } else {
            ++refused;
            EXPECT_TRUE(p.cells.empty()) << at;
        }
    }
    // How many are refused is up to the library. None at all would mean that the damage never
    // reached anything that matters.
    EXPECT_GT(refused, 0);
}

// The scale of the words by gain and offset: the integer cell (flag rule)
// and the physical value of a few raw values.
TEST(OdimComposite, WordsHoldRawWherePowerOfTenElsePhysicalUnits) {
    // The word is checked in two ways: cell is the integer behind it, physical its value in the
    // product's unit. Gain 0.5 and raw 3 are 1.5, so the cell is 15 tenths with precision -1; gain
    // 0.25 and offset 1 make 1.75, so 175 hundredths with -2. Where the offset makes values
    // negative, the raw number stays the cell, the precision is empty and the transform supplies
    // the physical value.
    struct Case {
        double gain, offset;
        uint16_t raw;
        int cell;
        float physical;
        std::optional<int> precision;
        double nodata = 65535;
        // Set where the scaled value does not fit the largest word, 4095: raw 818 at gain 0.5 and
        // offset 1 is 410, hence 4100 tenths, one raw step above the 4095 that still fits.
        const char* refused = nullptr;
    };
    // In one thread, one after another: no case may take the words of the one before.
    const Case cases[] = {
        {0.1, 0, 158, 158, 15.8f, -1},      // DWD's RW: raw, in 0.1 mm
        {0.01, 0, 1234, 1234, 12.34f, -2},  // raw, in 0.01 mm
        {1, 0, 42, 42, 42, 0},
        {0.5, 0, 3, 15, 1.5f, -1},          // physical in 0.1 units
        {0.25, 1, 3, 175, 1.75f, -2},       // physical in 0.01 units
        {0.5, -32, 100, 100, 18, {}},       // physical below 0 for some: raw
        {0.5, -32, 0, 0, -32, {}},          // undetect: 0, the transform's -32
        {0.5, 0, 65535, -2500, NAN, -1},    // nodata
        {0.1, 0, 255, -2500, NAN, -1, 255},  // another nodata
        {0.1, 0, 255, 255, 25.5f, -1},       // and back
        {0.1, -32, 500, 500, 18, {}},       // the offset kept: 50 - 32
        {0.1, -32, 0, 0, -32, {}},
        {1, -32.5, 100, 100, 67.5f, {}},    // the half unit kept: tenths
        {1, -32.5, 20, 20, -12.5f, {}},
        {1, 0, 4095, 4095, 4095, 0},        // the largest word
        {0.5, 1, 817, 4095, 409.5f, -1},    // 817 x 0.5 + 1: 4095 tenths
        {0.5, 1, 818, 0, 0, -1, 65535, "HDF5: cell value 818 (4100 in the outputs' units) beyond 4095"},
        {1, 0, 4096, 0, 0, 0, 65535, "HDF5: cell value 4096 (4096 in the outputs' units) beyond 4095"},
        {0.5, 1, 8190, 0, 0, -1, 65535, "HDF5: cell value 8190 (40960 in the outputs' units) beyond 4095"},
    };
    for (const Case& c : cases) {
        Product p;
        // A grid and plane that can be placed, so that only the scale decides how a case ends.
        p.where.ysize = 1200, p.where.xsize = 1100, p.where.xscale = p.where.yscale = 1000;
        p.where.projdef = "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +ellps=WGS84";
        p.where.ul_lon = 1.46330151, p.where.ul_lat = 55.86208711;
        p.gain = c.gain, p.offset = c.offset, p.nodata = c.nodata, p.undetect = 0, p.bits = 16;
        // The other cells are 1, small enough for every scale here, so a refusal can come only
        // from the corner cell.
        p.cells.assign(1200 * 1100, 1);
        p.cells[0] = c.raw;  // north-west corner
        p.cells[1] = 0;      // undetect: for the reflectivity, physical below 0
        batch::Composite comp;
        batch::CellBuffer buffer;
        batch::Check check = batch::OdimComposite(p, 1000, comp, &buffer);
        if (c.refused != nullptr) {
            EXPECT_EQ(check.verdict, batch::Verdict::Refused);
            // The whole text is compared, as it holds both the raw number and the scaled one.
            EXPECT_EQ(check.reason, c.refused);
            continue;
        }
        ASSERT_EQ(check.reason, "") << c.gain << " " << c.offset;
        // The composite counts its rows from the south: the product's row 0, the northern one, is
        // row 1199 of 1200.
        uint16_t word = comp.Word(1199, 0);
        EXPECT_EQ(regnolt::CellValue[word], c.cell) << c.gain << " " << c.offset << " " << c.raw;
        float physical = batch::PhysicalValue(comp.physical, word);
        // NaN compares unequal to itself, so no-data cells need a test of their own.
        if (std::isnan(c.physical))
            EXPECT_TRUE(std::isnan(physical));
        else
            EXPECT_FLOAT_EQ(physical, c.physical) << c.gain << " " << c.offset << " " << c.raw;
        EXPECT_EQ(comp.header.precision, c.precision) << c.gain << " " << c.offset;
    }
}

// The nominal time against the end of the interval: a forecast's base time
// and lead, placed at its valid time like a binary one with VV.
TEST(OdimComposite, NominalTimeBeforeTheEndIsAForecastOfThatLead) {
    using batch::odim::Time;
    // A nominal time equal to the end can mean two things, and the product name decides: RW is an
    // analysis without a lead, RV a forecast with lead 0. An empty vv and a vv of 0 are therefore
    // different results.
    struct Case {
        const char* what;
        std::string prodname;
        std::optional<Time> nominal;
        Time end;
        std::optional<int64_t> vv;
        const char* time;  // the header's: the base time of a forecast
        const char* refused = nullptr;
    };
    const Time t1040{2025, 10, 23, 10, 40, 0}, t1045{2025, 10, 23, 10, 45, 0}, t1240{2025, 10, 23, 12, 40, 0},
        t0005{2025, 10, 24, 0, 5, 0}, t2350{2025, 10, 23, 23, 50, 0};
    const Case cases[] = {
        {"no nominal time", "RV", {}, t1045, {}, "2025-10-23T10:45Z"},
        {"an analysis at its end", "RW", t1045, t1045, {}, "2025-10-23T10:45Z"},
        {"a nowcast's first step", "RV", t1040, t1040, 0, "2025-10-23T10:40Z"},
        {"lead 5", "RV", t1040, t1045, 5, "2025-10-23T10:40Z"},
        {"lead 120", "RV", t1040, t1240, 120, "2025-10-23T10:40Z"},
        {"over midnight", "RV", t2350, t0005, 15, "2025-10-23T23:50Z"},
        {"another product with a lead", "XY", t1040, t1045, 5, "2025-10-23T10:40Z"},
        {"nominal after the end", "RV", t1045, t1040, {}, "", "HDF5: nominal time after the end of the interval"},
    };
    for (const Case& c : cases) {
        Product p;
        p.where.ysize = 1200, p.where.xsize = 1100, p.where.xscale = p.where.yscale = 1000;
        p.where.projdef = "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +ellps=WGS84";
        p.where.ul_lon = 1.46330151, p.where.ul_lat = 55.86208711;
        p.gain = 0.01, p.nodata = 65535, p.bits = 16, p.prodname = c.prodname, p.quantity = "ACRR";
        p.end = c.end;
        p.start = c.end;
        // Sets the start five minutes before the end, 00:05 giving 00:00. The condition keeps the
        // minute from falling below 0, as no hour is borrowed here.
        p.start.minute -= p.start.minute >= 5 ? 5 : 0;
        // Without a nominal time the flag is false, and the header must then take the end of the
        // interval.
        p.has_nominal = c.nominal.has_value();
        if (c.nominal) p.nominal = *c.nominal;
        p.cells.assign(1200 * 1100, 1);
        batch::Composite comp;
        batch::CellBuffer buffer;
        batch::Check check = batch::OdimComposite(p, 1000, comp, &buffer);
        if (c.refused != nullptr) {
            EXPECT_EQ(check.verdict, batch::Verdict::Refused) << c.what;
            EXPECT_EQ(check.reason, c.refused) << c.what;
            continue;
        }
        ASSERT_EQ(check.reason, "") << c.what;
        // The lead is the distance in minutes from nominal time to end: 10:40 to 12:40 gives 120,
        // and 23:50 to 00:05 on the next day gives 15.
        EXPECT_EQ(comp.header.vv, c.vv) << c.what;
        EXPECT_EQ(batch::IsoTime(comp.header), c.time) << c.what;
    }
}

// Intervals and leads over the end of a month, of February and of a year:
// the minutes between the two times, not between their fields.
TEST(OdimComposite, IntervalsAndLeadsAcrossTheEndOfAMonthAreTheirMinutes) {
    using batch::odim::Time;
    // From 23:00 on February 28, 2024 to midnight on March 1 is one hour plus the whole of the
    // 29th, 60 + 1440 = 1500 minutes. The interval runs from the start and the lead from the
    // nominal time, so the last case has 5 for the one and 120 for the other.
    struct Case {
        Time start, end;
        int interval;
        std::optional<Time> nominal;
        std::optional<int64_t> vv;
        const char* time;
    } cases[] = {
        {{2025, 1, 31, 23, 55, 0}, {2025, 2, 1, 0, 0, 0}, 5, {}, {}, "2025-02-01T00:00Z"},
        {{2025, 2, 28, 23, 55, 0}, {2025, 3, 1, 0, 0, 0}, 5, {}, {}, "2025-03-01T00:00Z"},
        {{2024, 2, 28, 23, 0, 0}, {2024, 3, 1, 0, 0, 0}, 1500, {}, {}, "2024-03-01T00:00Z"},  // February 29 between
        {{2024, 12, 31, 23, 55, 0}, {2025, 1, 1, 0, 0, 0}, 5, {}, {}, "2025-01-01T00:00Z"},
        {{2025, 1, 31, 23, 55, 0}, {2025, 2, 1, 0, 0, 0}, 5, Time{2025, 1, 31, 23, 55, 0}, 5, "2025-01-31T23:55Z"},
        {{2025, 4, 30, 23, 55, 0}, {2025, 5, 1, 0, 0, 0}, 5, Time{2025, 4, 30, 22, 0, 0}, 120, "2025-04-30T22:00Z"},
    };
    for (const Case& c : cases) {
        Product p;
        p.where.ysize = 1200, p.where.xsize = 1100, p.where.xscale = p.where.yscale = 1000;
        p.where.projdef = "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +ellps=WGS84";
        p.where.ul_lon = 1.46330151, p.where.ul_lat = 55.86208711;
        p.gain = 0.01, p.nodata = 65535, p.bits = 16, p.prodname = "RV", p.quantity = "ACRR";
        p.start = c.start, p.end = c.end;
        // With a nominal time the header shows that time, which may lie in the month or year
        // before the end; without it, the end.
        p.has_nominal = c.nominal.has_value();
        if (c.nominal) p.nominal = *c.nominal;
        p.cells.assign(1200 * 1100, 1);
        batch::Composite comp;
        batch::CellBuffer buffer;
        batch::Check check = batch::OdimComposite(p, 1000, comp, &buffer);
        ASSERT_EQ(check.reason, "") << c.time;
        EXPECT_EQ(comp.header.interval, c.interval) << c.time;
        EXPECT_EQ(comp.header.vv, c.vv) << c.time;
        EXPECT_EQ(batch::IsoTime(comp.header), c.time);
    }
}

// The plane and the corner are RADOLAN's to within a metre over the grid;
// a little more is another grid, refused with its reason. lat_ts 60.0001°
// scales the plane by 5e-7 (0.55 m over 1100 km), 60.0004° by 2e-6.
TEST(OdimComposite, APlaneOrCornerOffByMoreThanAMetreIsRefused) {
    // The table entry serves twice: its lower-left corner is the origin of the shifts below, and
    // its address is what a placed composite must point to.
    const batch::Georef& g = *batch::FindGeoref(1200, 1100, 5);
    const std::string wgs84 = "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +a=6378137 +b=6356752.3142451802 +units=m";
    struct Case {
        const char* what;
        const char* lat_ts;
        double east_m, north_m;  // the corner moved in RADOLAN's plane
        // Part of the expected reason, not all of it. The last case looks for the end of the text,
        // to see that the southward distance is reported with its sign.
        const char* refused;     // null where the grid is placed
    } cases[] = {
        {"the grid", "60", 0, 0, nullptr},
        {"the plane 0.55 m longer", "60.0001", 0, 0, nullptr},
        {"the plane 2.2 m longer", "60.0004", 0, 0,
         "HDF5: projdef +proj=stere +lat_0=90 +lat_ts=60.0004 +lon_0=10 +a=6378137 +b=6356752.3142451802 +units=m: "
         "not RADOLAN's polar stereographic plane"},
        {"the corner 0.7 m east", "60", 0.7, 0, nullptr},
        {"the corner 1.3 m east", "60", 1.3, 0, "HDF5: grid 1200x1100 on WGS 84: lower-left corner ("},
        {"the corner 0.7 m south", "60", 0, -0.7, nullptr},
        {"the corner 1.3 m south", "60", 0, -1.3, ", -1.300) m"},
    };
    batch::Planes planes;
    for (const Case& c : cases) {
        Product p;
        p.where.ysize = 1200, p.where.xsize = 1100, p.where.xscale = p.where.yscale = 1000;
        p.where.projdef = wgs84;
        // Replaces the nine characters of "lat_ts=60" and leaves the rest of the definition alone,
        // so that the plane differs in this one parameter.
        p.where.projdef.replace(p.where.projdef.find("lat_ts=60"), 9, std::string("lat_ts=") + c.lat_ts);
        // The product gives its corner in degrees, while the cases move it in metres. The shift is
        // therefore made in the plane, in kilometres, and turned back into longitude and latitude.
        // Adding the grid's 1200 km to the lower edge gives the upper one, as the product names
        // its upper-left corner.
        ASSERT_TRUE(planes.Inverse(batch::EarthModel::Wgs84, g.xll_km + c.east_m / 1000, g.yll_km + 1200 + c.north_m / 1000,
                                   p.where.ul_lon, p.where.ul_lat));
        p.gain = 0.1, p.nodata = 65535, p.bits = 16, p.prodname = "RW", p.quantity = "ACRR";
        p.start = {2025, 10, 23, 9, 50, 0}, p.end = {2025, 10, 23, 10, 50, 0};
        p.cells.assign(1200 * 1100, 1);
        batch::Composite comp;
        batch::CellBuffer buffer;
        batch::Check check = batch::OdimComposite(p, 1000, comp, &buffer);
        if (c.refused == nullptr) {
            EXPECT_EQ(check.reason, "") << c.what;
            // Compared by address: the composite must refer to the table's own entry, not to a
            // similar grid.
            EXPECT_EQ(comp.geo, &g) << c.what;
            continue;
        }
        EXPECT_EQ(check.verdict, batch::Verdict::Refused) << c.what;
        EXPECT_NE(check.reason.find(c.refused), std::string::npos) << c.what << ": " << check.reason;
    }
}

TEST(OdimSignature, HdfSignatureAtTheStartOrAfterAUserBlock) {
    const std::string signature = "\x89HDF\r\n\x1a\n";
    // Zeros everywhere but at the offset, so that only the signature's place decides. The size
    // must leave room for its eight bytes.
    auto at = [&](size_t offset, size_t size) {
        std::vector<unsigned char> b(size, 0);
        std::memcpy(b.data() + offset, signature.data(), signature.size());
        return batch::odim::IsHdf5(b);
    };
    EXPECT_TRUE(at(0, 8));
    // HDF5 allows a user block ahead of the signature, which may then start at 512 bytes or at a
    // doubling of that, such as 2048, but not at 100.
    EXPECT_TRUE(at(512, 1024));
    EXPECT_TRUE(at(2048, 4096));
    EXPECT_FALSE(at(100, 1024));
    // One byte short of the signature, and then no bytes at all: the length has to be checked
    // before the comparison.
    EXPECT_FALSE(batch::odim::IsHdf5(std::vector<unsigned char>(signature.begin(), signature.end() - 1)));
    EXPECT_FALSE(batch::odim::IsHdf5({}));
}

}  // namespace
