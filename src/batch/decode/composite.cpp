/*
 * Recognizes the format of a composite, checks its header and size, and brings its cells into one
 * form, two-byte words with flags. ReadComposite does this for complete bytes; LookAtComposite
 * uses the same readers on an opening, stopping the ASCII and binary ones before the cells. Words
 * already in that form are used where they lie in the input, while other layouts are expanded into
 * the caller's buffer or one kept per thread. A Physical then tells how counts become values, in
 * whole units of a decimal place until the final division.
 */
#include "batch/decode/composite.h"

#include <cmath>
#include <limits>

#include "batch/decode/layouts.h"
#include "batch/decode/odim_composite.h"

namespace batch {

namespace {

constexpr std::string_view kSpherePrj =
    "PROJCS[\"Radolan_Projection\",GEOGCS[\"GCS_Radolan_Coordinate_System\",DATUM[\"D_Radolan_Kugel\","
    "SPHEROID[\"Erdkugel\",6370040.0,0.0]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Stereographic_North_Pole\"],PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",10.0],PARAMETER[\"Standard_Parallel_1\",60.0],UNIT[\"kilometre\",1000.0]]";
constexpr std::string_view kWgs84Prj =
    "PROJCS[\"Radolan_Projection_WGS84\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Stereographic_North_Pole\"],PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",10.0],PARAMETER[\"Standard_Parallel_1\",60.0],UNIT[\"kilometre\",1000.0]]";

std::string GridText(int rows, int cols) { return std::to_string(rows) + "x" + std::to_string(cols); }

// Gives 1 for n of zero or less. The result fits 64 bits up to n = 18.
int64_t PowerOfTen(int n) {
    int64_t v = 1;
    for (int i = 0; i < n; ++i) v *= 10;
    return v;
}

// The rows and columns of a BG value: two numbers of as many digits.
bool GridDigits(std::string_view value, int& rows, int& cols) {
    // Ten characters at most leave five digits a half, so neither number can overflow an int.
    // 460460 is split into 460 and 460.
    if (value.empty() || value.size() % 2 != 0 || value.size() > 10) return false;
    int r = 0, c = 0;
    size_t half = value.size() / 2;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
        (i < half ? r : c) = (i < half ? r : c) * 10 + (value[i] - '0');
    }
    // Written only once the whole text has proved to be digits, so a failure leaves the caller's
    // numbers untouched.
    rows = r;
    cols = c;
    return true;
}

// The grid of a run-length product: its BG token. DWD counts it into the
// bytes of the site list (MS 82<...> are used, BG460460), so it is looked
// for there too, after the list.
bool RunLengthGrid(const Header& h, int& rows, int& cols) {
    for (const auto& [key, value] : h.unknown)
        if (key == "BG") return GridDigits(value, rows, cols);
    std::string_view sites = h.site_text;
    size_t close = sites.find('>');
    // The search starts at the closing bracket, so that the letters BG in a site name inside the
    // list are not taken for the token. Without a bracket, npos is passed on as not found.
    size_t bg = close == std::string_view::npos ? close : sites.find("BG", close);
    if (bg == std::string_view::npos) return false;
    std::string_view value = sites.substr(bg + 2);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return GridDigits(value, rows, cols);
}

unsigned char* Cells(CellBuffer* buffer, size_t cells) {
    thread_local CellBuffer own;
    CellBuffer& b = buffer != nullptr ? *buffer : own;
    // The buffer only grows, so after a larger composite it is longer than the cells need; its
    // size must not be taken for the grid's. With no buffer given, the next composite expanded on
    // this thread overwrites the words of the last.
    if (b.size() < 2 * cells) b.resize(2 * cells);
    return b.data();
}

// With `cells` false only the header and grid: `bytes` may be the opening alone.
Check ReadAscii(std::string_view bytes, Composite& c, std::string_view name, CellBuffer* buffer, bool cells) {
    Header& h = c.header;
    std::string error = DwdAsciiHeader(name, h);
    if (!error.empty()) return {Verdict::Refused, error};
    // The length of the bytes passed in, which after a look is that of the opening.
    h.size = static_cast<int64_t>(bytes.size());
    c.geo = FindGeoref(*h.rows, *h.cols, 0);
    if (c.geo == nullptr) return {Verdict::Failed, "grid 900x900: no georeference (PROJ)"};
    c.layout = Layout::DwdAscii;
    // The counts are tenths: 123 stands for 12.3.
    c.physical = PrecisionPhysical(-1);
    if (!cells) return {};
    unsigned char* out = Cells(buffer, static_cast<size_t>(*h.rows) * static_cast<size_t>(*h.cols));
    error = ReadDwdAscii(bytes, out);
    // The verdict hangs on the wording of ReadDwdAscii's message: a text with "not the grid" is a
    // refusal, others are failures. Rewording it there changes the verdict here.
    if (!error.empty()) return {error.find("not the grid") != std::string::npos ? Verdict::Refused : Verdict::Failed, error};
    c.words = out;
    return {};
}

// A binary composite; with `cells` false only its header and grid, from its opening.
Check ReadBinary(std::string_view bytes, Composite& c, CellBuffer* buffer, bool cells) {
    Header& h = c.header;
    std::string error = ParseHeader(bytes, h);
    if (!error.empty()) return {Verdict::Failed, error};
    if (!h.size) return {Verdict::Refused, "product " + h.product + ": no size (BY) in the header"};
    auto size = static_cast<uint64_t>(*h.size);
    // Keeps the unsigned subtraction for the data length below from wrapping.
    if (size < h.length)
        return {Verdict::Failed, "BY " + std::to_string(size) + " is smaller than the header of " + std::to_string(h.length) + " bytes"};
    // Skipped for a look, where the bytes are expected to end before the stated size.
    if (cells && bytes.size() < size)
        return {Verdict::Failed, "truncated: " + std::to_string(bytes.size()) + " of " + std::to_string(size) + " bytes"};
    int rows, cols;
    if (h.rows) {
        rows = *h.rows;
        cols = *h.cols;
    } else if (RunLengthGrid(h, rows, cols)) {
        c.layout = Layout::RunLength;
        // Stored in the header too, so that later users find the grid there as they do for
        // products with GP.
        h.rows = rows;
        h.cols = cols;
    } else {
        return {Verdict::Refused, "product " + h.product + ": not a grid of this layout (no GP)"};
    }
    uint64_t count = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    uint64_t data = size - h.length;
    // Run-length data has no fixed size to compare with; its decoder finds out whether it fills
    // the grid. Otherwise 900 x 900 needs 810000 bytes as single bytes or 1620000 as words.
    if (c.layout != Layout::RunLength) {
        if (data == count && count != 0) c.layout = Layout::Bytes;
        else if (data != 2 * count)
            return {Verdict::Failed, "GP " + GridText(rows, cols) + " does not match the data: " + std::to_string(data) + " bytes"};
    }
    int version = h.version.value_or(0);
    c.geo = FindGeoref(rows, cols, version);
    if (c.geo == nullptr)
        return {Verdict::Refused, "grid " + GridText(rows, cols) + " of format version " + std::to_string(version) + ": not converted"};
    c.physical = c.layout == Layout::Words   ? PrecisionPhysical(h.precision.value_or(0))
                 : c.layout == Layout::Bytes ? ReflectivityPhysical()
                                             : ClassPhysical();
    if (!cells) return {};
    const auto* start = reinterpret_cast<const unsigned char*>(bytes.data()) + h.length;
    switch (c.layout) {
        case Layout::Words:
            // Points into the input, which must outlive the composite; the other layouts point
            // into the cell buffer instead.
            c.words = start;
            break;
        case Layout::Bytes: {
            unsigned char* out = Cells(buffer, count);
            ExpandBytes(start, count, out);
            c.words = out;
            break;
        }
        case Layout::RunLength: {
            unsigned char* out = Cells(buffer, count);
            error = DecodeRunLength(bytes.substr(h.length, data), rows, cols, out);
            if (!error.empty()) return {Verdict::Failed, error};
            c.words = out;
            break;
        }
        // This function sets neither layout; they have readers of their own.
        case Layout::DwdAscii:
        case Layout::Odim:
            break;
    }
    return {};
}

}  // namespace

// The value of one count step: 5 units at one decimal give 0.5.
double Physical::scale() const { return static_cast<double>(unit_scale) / static_cast<double>(PowerOfTen(decimals)); }
double Physical::offset() const { return static_cast<double>(unit_offset) / static_cast<double>(PowerOfTen(decimals)); }

// Precision -2 gives two decimals, so the count 123 is 1.23; precision 1 gives ten units a count,
// so it is 1230. Keeping the scale a whole number leaves the units exact.
Physical PrecisionPhysical(int pr) {
    Physical p;
    if (pr < 0) p.decimals = -pr;
    else p.unit_scale = PowerOfTen(pr);
    return p;
}

// In tenths, a count is worth 5 and zero lies at -325: the count 100 gives 500 - 325 = 175 units,
// or 17.5. Clutter cells have no value here.
Physical ReflectivityPhysical() {
    Physical p;
    p.unit_scale = 5;
    p.unit_offset = -325;
    p.decimals = 1;
    p.nan_bits = kNodataBit | kClutterBit;
    return p;
}

Physical ClassPhysical() { return Physical{}; }

// Returns false for a cell without a value and leaves units as they were, so callers must test the
// result first.
bool PhysicalUnits(const Physical& p, uint16_t word, int64_t& units) {
    if (word & p.nan_bits) return false;
    units = static_cast<int64_t>(word & kCountBits) * p.unit_scale;
    // Comes before the offset, which must not change its sign: with the reflectivity scale, a
    // negative count of 100 gives -500 - 325 = -825 units.
    if (word & kSignBit) units = -units;
    units += p.unit_offset;
    return true;
}

float PhysicalValue(const Physical& p, uint16_t word) {
    int64_t units;
    if (!PhysicalUnits(p, word, units)) return std::numeric_limits<float>::quiet_NaN();
    // A division by the exact power of ten gives the float nearest the decimal value.
    double v = static_cast<double>(units);
    if (p.decimals > 0) v /= static_cast<double>(PowerOfTen(p.decimals));
    return static_cast<float>(v);
}

std::string CompositeKind::Mismatch(const CompositeKind& other, std::string_view whose) const {
    std::string of(whose);
    // The product is compared first, so when both differ only the product is reported. An empty
    // text means that the two match.
    if (other.product != product) return "product " + other.product + ": not the product " + product + " of " + of;
    if (other.precision != precision)
        return "precision " + PrecisionText(other.precision) + ": not the precision " + PrecisionText(precision) + " of " + of;
    return "";
}

std::string_view PrjText(EarthModel model) { return model == EarthModel::Sphere ? kSpherePrj : kWgs84Prj; }

Check ReadComposite(std::string_view bytes, Composite& c, std::string_view name, CellBuffer* buffer) {
    // Clears what an earlier read left, so a composite can be reused and holds no stale pointers
    // after a failure.
    c = Composite{};
    // The binary reader comes last because it has no test of its own: whatever the two others do
    // not recognize is parsed as a binary header.
    if (LooksLikeDwdAscii(bytes)) return ReadAscii(bytes, c, name, buffer, true);
    if (LooksLikeOdim(bytes)) return ReadOdimComposite(bytes, c, buffer);
    return ReadBinary(bytes, c, buffer, true);
}

Check LookAtComposite(std::string_view opening, Composite& c, std::string_view name) {
    c = Composite{};
    if (LooksLikeDwdAscii(opening)) return ReadAscii(opening, c, name, nullptr, false);
    if (LooksLikeOdim(opening)) return ReadOdimComposite(opening, c, nullptr);
    // The header, grid and physical scale are filled in, but words is not set, so the cells must
    // not be read after a look.
    return ReadBinary(opening, c, nullptr, false);
}

}  // namespace batch
