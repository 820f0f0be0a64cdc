// A composite checked against its bytes, with the georeference of its grid.
//
// Every layout DWD ships (two-byte words, one byte per cell, run-length
// lines, DWD's own ASCII grids) is presented the same way: its cells as
// two-byte words of the RADOLAN layout (low 12 bits the value, 0x1000
// secondary, 0x2000 no data, 0x4000 negative, 0x8000 clutter), so that the
// cell rule and every output read them alike, and the physical value of a
// word by the transform the composite carries. Only grids with a known place
// on the earth are converted; everything else is refused with the reason,
// never converted wrongly.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "batch/decode/header.h"

namespace batch {

enum class EarthModel { Sphere, Wgs84 };

// A window of the polar stereographic plane of RADOLAN (true scale at 60° N,
// central meridian 10° E), placed by one rule: the projected reference
// point 9° E 51° N minus an offset, on the earth model of the format version.
struct Georef {
    int rows, cols;
    bool wgs84_grid;      // format version 5 or more
    const char* xll;      // the ASCII grid's corner texts, decimal comma
    const char* yll;
    double xll_km, yll_km;  // the lower-left corner of the lower-left cell
    EarthModel model;
    double cell_km;        // the side of a cell
    const char* cellsize;  // the ASCII grid's CELLSIZE text
};

// How the cells of a composite are to be written, whichever the output.
struct GridOptions {
    // With legacy_cells: every cell with the no-data bit becomes NODATA_VALUE
    // (without legacy_cells that is the rule anyway).
    bool mask_nodata = false;
    bool physical = false;      // values in the product's unit, value x 10^PR
    bool legacy_cells = false;  // counts by regnolt's flag rule, byte for byte its grid
    bool flags = false;         // GDAL files: a second band with the flag bits
    bool lonlat = false;        // netCDF files and the cube: 2-D lat/lon coordinates
};

// The georeference of a grid of `rows` x `cols` of format `version`, or null.
// The same grid always gives the same object.
const Georef* FindGeoref(int rows, int cols, int version);

// Every known grid on both earth models (those PROJ could place).
const std::vector<const Georef*>& KnownGeorefs();

// The PROJ definition of the polar stereographic plane on `model`, in metres.
const char* PlaneDefinition(EarthModel model);

// The ESRI WKT of the polar stereographic projection on `model`, one line.
std::string_view PrjText(EarthModel model);

// The bits of a word of the RADOLAN layout.
inline constexpr uint16_t kCountBits = 0x0FFF;
inline constexpr uint16_t kSecondaryBit = 0x1000;
inline constexpr uint16_t kNodataBit = 0x2000;
inline constexpr uint16_t kSignBit = 0x4000;
inline constexpr uint16_t kClutterBit = 0x8000;

// The word at `p`, little-endian as composites store it: loaded whole, not
// put together from its bytes, so that loops over the cells become vector code.
inline uint16_t ReadWord(const unsigned char* p) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = static_cast<uint16_t>(w << 8 | w >> 8);
    return w;
}

// How the cells are stored in the composite's bytes.
enum class Layout { Words, Bytes, RunLength, DwdAscii, Odim };

// The physical value of a word: (count, negated by the sign bit) x scale +
// offset, held exactly as integers in units of 10^-decimals. None for a
// word with any of `nan_bits`.
struct Physical {
    int64_t unit_scale = 1;   // scale x 10^decimals
    int64_t unit_offset = 0;  // offset x 10^decimals
    int decimals = 0;
    uint16_t nan_bits = kNodataBit;

    double scale() const;
    double offset() const;
};

// The transform of 2-byte products of precision `pr` (count x 10^PR), of
// 1-byte reflectivities (dBZ = count / 2 - 32.5) and of class products.
Physical PrecisionPhysical(int pr);
Physical ReflectivityPhysical();
Physical ClassPhysical();

// The physical value of `word` by `p`; NaN where it has none. The one
// function every physical output of a cell goes through.
float PhysicalValue(const Physical& p, uint16_t word);
// The same as an exact integer in units of 10^-p.decimals; false where none.
bool PhysicalUnits(const Physical& p, uint16_t word, int64_t& units);

// The words that cells of the 1-byte and run-length layouts become: values
// as they are; "no data" (250, 255) the word of a no-data cell of the
// two-byte products, clutter (249) the clutter flag over the same count.
// By the cell rule both read as NoData; --physical gives NaN for both.
inline constexpr uint16_t kNodataWord = kNodataBit | 2500;
inline constexpr uint16_t kClutterWord = kClutterBit | 2500;

inline constexpr int32_t kFieldNodata = INT32_MIN;

struct Composite {
    Header header;
    const Georef* geo = nullptr;
    Layout layout = Layout::Words;
    // rows x cols little-endian words, southern row first: in the composite's
    // bytes for the two-byte layout, else in the buffer given to ReadComposite.
    const unsigned char* words = nullptr;
    // Instead of words, for what is made of many composites (sums, maxima
    // over time): per cell, rows from the south, a count of the words'
    // scale (physical by `physical`), kFieldNodata where there is none.
    const int32_t* field = nullptr;
    Physical physical;
    // The record (record.h) its file is to carry instead of its format's
    // own, or "": a sum's tells of its inputs too.
    std::string record;

    uint16_t Word(int row_from_south, int col) const {
        size_t k = 2 * (static_cast<size_t>(row_from_south) * static_cast<size_t>(geo->cols) + static_cast<size_t>(col));
        return ReadWord(words + k);
    }
};

// What every composite of an output made of many (a cube, a sum over time)
// shares with the first one: product and precision. Its grid may differ:
// such an output places every composite onto its one grid (regrid.h).
struct CompositeKind {
    std::string product;
    const Georef* geo = nullptr;
    int precision = 0;

    static CompositeKind Of(const Composite& c) { return {c.header.product, c.geo, c.header.precision.value_or(0)}; }
    // What of `other` differs from this kind, the kind of `whose` ("the
    // first composite"), in words; "" when nothing.
    std::string Mismatch(const CompositeKind& other, std::string_view whose) const;
};

enum class Verdict { Ok, Refused, Failed };

struct Check {
    Verdict verdict = Verdict::Ok;
    std::string reason;
};

// Where ReadComposite expands the cells of layouts other than two-byte
// words; kept by the caller from one composite to the next, so that no
// composite costs an allocation of its own.
using CellBuffer = std::vector<unsigned char>;

// Reads the header of `bytes`, named `name` (a file's or member's base name:
// DWD's ASCII grids carry their time there), and checks it against them
// and against the known grids. On Ok `c.words` points into `bytes` or into
// `buffer` (null: one buffer of the calling thread), valid while they are.
Check ReadComposite(std::string_view bytes, Composite& c, std::string_view name = {}, CellBuffer* buffer = nullptr);

// The header, grid and transform of a composite from its opening: its
// first kMaxHeaderBytes (or all of a shorter stream), without its cells
// (`c.words` stays null). An HDF5 file keeps its header anywhere: it must
// be given whole, and is read whole. The verdicts of the header are
// those of ReadComposite; a body that is cut short or damaged is not seen.
Check LookAtComposite(std::string_view opening, Composite& c, std::string_view name = {});

}  // namespace batch
