// regnolt-batch-picture: the pictures of picture.h, drawn with cairo (its
// text through fontconfig, DejaVu Sans), written as PNG of 256 colours
// (deflated by libdeflate), the loop encoded with giflib.
//
// A picture is the title over the whole grid (north up, one pixel per cell
// or --scale pixels), the legend of the classes beside it (palette.h), and
// the credit of the data below. The borders and overlays are projected
// onto each grid once, with the plane of its earth model (planes.h).
//
// The loop: each frame is encoded as it comes (its own colour table, LZW by
// giflib) and appended to a file without a name; the memory is one frame
// being drawn per worker and a few hundred bytes of index per frame (its
// time and name). At the end the frames are copied into the GIF in time
// order, whatever order they came in.
#include <algorithm>
#include <cairo.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gif_lib.h>
#include <libdeflate.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "batch/decode/cells.h"
#include "batch/decode/planes.h"
#include "batch/input/paths.h"
#include "batch/output/module_abi.h"
#include "batch/output/outputs.h"
#include "batch/output/palette.h"
#include "batch/output/picture.h"
#include "rtl/atomicfile.h"
#include "rtl/sys.h"

namespace batch {

namespace {

// The layout, in pixels: the title band over the map, the legend's column
// to its right, the credit line under both.
constexpr int kTitle = 48;
constexpr int kGap = 12;
constexpr int kLegendWidth = 190;
constexpr int kSwatchW = 24, kSwatchH = 16, kRow = 20;
constexpr int kLegendTop = kTitle + 24;
constexpr int kCredit = 22;
constexpr const char* kFont = "DejaVu Sans";

using Line = std::vector<LonLat>;

// ---- the borders: LineString and MultiLineString coordinates of GeoJSON ----

// Reads every array of [lon, lat] pairs after a "coordinates" key; enough
// for the borders the project ships, which are nothing else.
class Coordinates {
public:
    explicit Coordinates(const std::string& text) : s_(text) {}

    std::string Read(std::vector<Line>& lines) {
        size_t at = 0;
        while ((at = s_.find("\"coordinates\"", at)) != std::string::npos) {
            p_ = at + 13;
            Skip();
            if (p_ >= s_.size() || s_[p_] != ':') return "a \"coordinates\" key without a value";
            ++p_;
            if (!Array(lines)) return "coordinates that are not arrays of [longitude, latitude]";
            at = p_;
        }
        return "";
    }

private:
    void Skip() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
    }
    bool Is(char c) {
        Skip();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // A point [lon, lat], a line of points, or an array of lines.
    bool Array(std::vector<Line>& lines) {
        if (!Is('[')) return false;
        Skip();
        if (p_ < s_.size() && (s_[p_] == '-' || std::isdigit(static_cast<unsigned char>(s_[p_])))) return false;
        size_t mark = p_;
        if (Is('[')) {
            Skip();
            bool points = p_ < s_.size() && (s_[p_] == '-' || std::isdigit(static_cast<unsigned char>(s_[p_])));
            p_ = mark;
            if (points) {
                Line line;
                do {
                    LonLat q;
                    if (!Point(q)) return false;
                    line.push_back(q);
                } while (Is(','));
                lines.push_back(std::move(line));
                return Is(']');
            }
            do {
                if (!Array(lines)) return false;
            } while (Is(','));
        }
        return Is(']');
    }
    bool Point(LonLat& q) {
        if (!Is('[')) return false;
        double v[2];
        for (int i = 0; i < 2; ++i) {
            if (i == 1 && !Is(',')) return false;
            Skip();
            char* end = nullptr;
            v[i] = std::strtod(s_.c_str() + p_, &end);
            if (end == s_.c_str() + p_) return false;
            p_ = static_cast<size_t>(end - s_.c_str());
        }
        // A third coordinate (height) is let be.
        while (Is(',')) {
            Skip();
            char* end = nullptr;
            std::strtod(s_.c_str() + p_, &end);
            p_ = static_cast<size_t>(end - s_.c_str());
        }
        q = {v[0], v[1]};
        return Is(']');
    }

    const std::string& s_;
    size_t p_ = 0;
};

std::string ReadBorders(const std::string& path, std::vector<Line>& lines) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path + ": " + std::strerror(errno);
    std::string text;
    char block[65536];
    ssize_t got;
    while ((got = rtl::sys::Read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
    close(fd);
    std::string error = Coordinates(text).Read(lines);
    return error.empty() ? "" : path + ": " + error;
}

// ---- drawing ----

// Lines on a grid, in cells from its north-west corner (x east, y south).
struct Projected {
    std::vector<std::vector<std::pair<double, double>>> borders, overlay;
};

// "2014-08-10 20:50 UTC" of minutes since 1970.
std::string Human(int64_t minutes) {
    std::string iso = IsoMinutes(minutes);  // 2014-08-10T20:50Z
    return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
}

std::string Item(const Header& h, const char* key) {
    for (const auto& [k, v] : h.items)
        if (k == key) return v;
    return "";
}

// What the picture shows and when, in two lines.
std::pair<std::string, std::string> Title(const Header& h, const ClassScale& scale) {
    std::string unit = scale.unit.empty() ? "" : " [" + scale.unit + "]";
    std::string what;
    std::string accumulation = Item(h, "ACCUMULATION");
    if (!accumulation.empty()) {
        bool max = accumulation.starts_with("max");
        what = h.product + ": " + (max ? "maximum of the steps over " : "precipitation, sum over ") +
               accumulation.substr(4) + unit;
    } else {
        what = LongName(h, true) + unit;
    }
    int64_t valid = ValidMinutes(h);
    std::string when;
    if (h.vv) {
        when = "valid " + Human(valid) + ", lead +" + std::to_string(LeadMinutes(h)) + " min from " + Human(EpochMinutes(h));
    } else if (h.interval) {
        when = Human(valid - IntervalMinutes(h)) + " to " + Human(valid);
    } else {
        when = Human(valid);
    }
    return {what, when};
}

// The surface a thread draws on, kept from one picture to the next of
// the same size: a fresh one costs its pages again (megabytes each).
struct Canvas {
    cairo_surface_t* surface = nullptr;
    ~Canvas() {
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
    cairo_surface_t* Of(int width, int height) {
        if (surface != nullptr &&
            (cairo_image_surface_get_width(surface) != width || cairo_image_surface_get_height(surface) != height)) {
            cairo_surface_destroy(surface);
            surface = nullptr;
        }
        if (surface == nullptr) surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        return surface;
    }
};

struct Drawing {
    int width = 0, height = 0;
    cairo_surface_t* surface = nullptr;  // the thread's canvas
    std::vector<Rgb> colours;            // of the classes, for the loop's colour table
    // The map as indices into the colour table (FixedPalette), map_w x
    // map_h from the top left at (0, kTitle); on the canvas the map is
    // paper, with the lines drawn over it.
    int map_w = 0, map_h = 0;
    const uint8_t* map = nullptr;
};

// The colours every picture has first in its table of 256: those of the
// page, the lines, the classes (`colours`), greys for the edges of the text.
std::vector<Rgb> FixedPalette(const std::vector<Rgb>& colours) {
    std::vector<Rgb> palette = {kPaperColour, kInkColour, kNodataColour, kBorderColour, kOverlayColour, {153, 153, 153}};
    palette.insert(palette.end(), colours.begin(), colours.end());
    for (int i = 0; i < 64; ++i) {
        auto grey = static_cast<uint8_t>(i * 255 / 63);
        palette.push_back({grey, grey, grey});
    }
    return palette;
}

// The first index of `c` in `palette`, which holds it.
uint8_t IndexIn(const std::vector<Rgb>& palette, Rgb c) {
    return static_cast<uint8_t>(std::find(palette.begin(), palette.end(), c) - palette.begin());
}

class Pictures : public Painter {
public:
    Pictures(PictureOptions o, std::vector<Line> borders) : o_(std::move(o)), borders_(std::move(borders)) {}
    ~Pictures() override {
        if (frames_fd_ >= 0) close(frames_fd_);
    }

    std::string Quicklook(const Composite& c, const std::string& path) override {
        Drawing d;
        std::string error = Draw(c, d);
        if (!error.empty()) return error;
        std::string png = Png(Quantize(d), d.width, d.height);
        if (png.empty()) return path + ": cannot compress the picture: out of memory";
        return WriteWholeFile(path, png);
    }

    std::string Frame(const Composite& c, const std::string& key) override {
        Drawing d;
        std::string error = Draw(c, d);
        if (!error.empty()) return error;
        std::string block;
        if (!(error = Encode(d, block)).empty()) return o_.animate + ": " + error;
        std::lock_guard lock(mutex_);
        if (frames_fd_ < 0) {
            std::string dir = DirName(o_.animate);
            frames_fd_ = rtl::sys::OpenTemporary(dir.empty() ? "." : dir.c_str());
            if (frames_fd_ < 0) frames_fd_ = rtl::sys::OpenTemporary("/tmp");
            if (frames_fd_ < 0) return o_.animate + ": no file for the frames: " + std::strerror(errno);
        }
        if (int err = rtl::sys::WriteAll(frames_fd_, block.data(), block.size()))
            return o_.animate + ": the frames: " + std::strerror(err);
        frames_.emplace(std::make_pair(ValidMinutes(c.header), key), std::make_pair(offset_, block.size()));
        offset_ += static_cast<int64_t>(block.size());
        width_ = std::max(width_, d.width);
        height_ = std::max(height_, d.height);
        return "";
    }

    std::string Finish(bool abandon) override {
        std::lock_guard lock(mutex_);
        std::string error;
        if (!abandon && !o_.animate.empty()) error = WriteLoop();
        if (frames_fd_ >= 0) close(frames_fd_);
        frames_fd_ = -1;
        return error;
    }

private:
    // Pixels per cell, or (negative) cells per pixel.
    int Scale(const Georef& g) const {
        if (o_.scale > 0) return o_.scale;
        int k = 1;
        while (g.rows / k > 1500 || g.cols / k > 1500) k *= 2;
        return k == 1 ? 1 : -k;
    }

    const Projected& LinesOn(const Georef& g) {
        std::lock_guard lock(mutex_);
        auto it = projected_.find(&g);
        if (it != projected_.end()) return it->second;
        Projected& p = projected_[&g];
        auto project = [&](const std::vector<Line>& in, std::vector<std::vector<std::pair<double, double>>>& out) {
            for (const Line& line : in) {
                std::vector<std::pair<double, double>> xy;
                for (const LonLat& q : line) {
                    double x, y;
                    if (!planes_.Forward(g.model, q.lon, q.lat, x, y)) continue;
                    xy.emplace_back((x - g.xll_km) / g.cell_km, g.rows - (y - g.yll_km) / g.cell_km);
                }
                if (xy.size() >= 2) out.push_back(std::move(xy));
            }
        };
        project(borders_, p.borders);
        project(o_.overlay, p.overlay);
        return p;
    }

    std::string Draw(const Composite& c, Drawing& d) {
        const Georef& g = *c.geo;
        const int s = Scale(g);
        const int map_w = s > 0 ? g.cols * s : (g.cols + -s - 1) / -s;
        const int map_h = s > 0 ? g.rows * s : (g.rows + -s - 1) / -s;
        const ClassScale scale = ScaleFor(c.header);
        d.colours = scale.colours;
        d.colours.push_back(scale.below);
        const int entries = static_cast<int>(scale.colours.size()) + 1 + (scale.below_label.empty() ? 0 : 1);
        d.width = map_w + kGap + kLegendWidth;
        d.height = kTitle + std::max(map_h, kLegendTop - kTitle + entries * kRow) + kCredit;
        if (d.width > 32767 || d.height > 32767)
            return "a picture of " + std::to_string(d.width) + " x " + std::to_string(d.height) +
                   " pixels is too large: a smaller --scale";
        thread_local Canvas canvas;
        d.surface = canvas.Of(d.width, d.height);
        if (cairo_surface_status(d.surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(canvas.surface);
            canvas.surface = nullptr;
            return "cannot make a picture: out of memory";
        }
        cairo_t* cr = cairo_create(d.surface);
        auto colour = [cr](Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); };
        colour(kPaperColour);
        cairo_paint(cr);
        cairo_surface_flush(d.surface);

        // The map as indices of its colours, north first; the canvas under it stays paper.
        const std::vector<Rgb> palette = FixedPalette(d.colours);
        thread_local std::vector<uint8_t> map;
        map.resize(static_cast<size_t>(map_w) * static_cast<size_t>(map_h));
        d.map_w = map_w;
        d.map_h = map_h;
        // Pointers of the thread's buffers taken once: in a module each use
        // of a thread_local goes through a call.
        uint8_t* const map_data = map.data();
        d.map = map_data;
        auto row_at = [map_data, map_w](int y) { return map_data + static_cast<size_t>(y) * static_cast<size_t>(map_w); };
        const uint8_t nodata = IndexIn(palette, kNodataColour);
        if (c.field == nullptr && c.words != nullptr && s >= 1) {
            // A composite's words at a pixel or more per cell: the colour of
            // each of the 65 536 words once, then one look-up per cell (the
            // cells' values one by one cost more than the rest of the picture).
            thread_local std::vector<uint8_t> word_indices(65536);
            uint8_t* const of_word = word_indices.data();
            const std::vector<float> table = PhysicalTable(c.physical);
            auto index_of = [&](float x) { return std::isnan(x) ? nodata : IndexIn(palette, scale.ColourOf(x)); };
            // A word's value is that of its count and sign; the other flags keep it.
            std::vector<uint8_t> of_count(kCountBits + 1), of_negative(kCountBits + 1);
            for (uint16_t k = 0; k <= kCountBits; ++k) {
                of_count[k] = index_of(table[k]);
                of_negative[k] = index_of(PhysicalValue(c.physical, static_cast<uint16_t>(kSignBit | k)));
            }
            for (uint32_t w = 0; w < 65536; ++w) {
                const auto word = static_cast<uint16_t>(w);
                if (word & c.physical.nan_bits) of_word[w] = nodata;
                else of_word[w] = ((word & kSignBit) ? of_negative : of_count)[word & kCountBits];
            }
            const size_t cols = static_cast<size_t>(g.cols);
            for (int y = 0; y < map_h; ++y) {
                const unsigned char* in = c.words + 2 * static_cast<size_t>(g.rows - 1 - y / s) * cols;
                uint8_t* row = row_at(y);
                if (s == 1) {
                    for (size_t col = 0; col < cols; ++col) row[col] = of_word[ReadWord(in + 2 * col)];
                } else if (y % s != 0) {
                    std::memcpy(row, row_at(y - 1), static_cast<size_t>(map_w));
                } else {
                    for (size_t col = 0; col < cols; ++col)
                        std::memset(row + col * static_cast<size_t>(s), of_word[ReadWord(in + 2 * col)], static_cast<size_t>(s));
                }
            }
        } else {
            GridOptions physical;
            physical.physical = true;
            const float* v = static_cast<const float*>(GridCells(c, physical, true));
            // One colour per class; a cell mostly has its neighbour's value (0 above all).
            float last_value = 0;
            uint8_t last_index = IndexIn(palette, scale.ColourOf(0));
            auto cell_index = [&](float x) {
                if (x == last_value) return last_index;
                if (std::isnan(x)) return nodata;
                last_value = x;
                return last_index = IndexIn(palette, scale.ColourOf(x));
            };
            for (int y = 0; y < map_h; ++y) {
                uint8_t* row = row_at(y);
                if (s == 1) {
                    const float* in = v + static_cast<size_t>(y) * static_cast<size_t>(g.cols);
                    for (int x = 0; x < map_w; ++x) row[x] = cell_index(in[x]);
                } else if (s > 1) {
                    const float* in = v + static_cast<size_t>(y / s) * static_cast<size_t>(g.cols);
                    for (int col = 0; col < g.cols; ++col) std::memset(row + col * s, cell_index(in[col]), static_cast<size_t>(s));
                } else {
                    // A block of cells to a pixel: its largest value, NoData only where all are.
                    const int k = -s;
                    for (int x = 0; x < map_w; ++x) {
                        float best = std::numeric_limits<float>::quiet_NaN();
                        for (int r = y * k; r < std::min(g.rows, (y + 1) * k); ++r)
                            for (int q = x * k; q < std::min(g.cols, (x + 1) * k); ++q) {
                                float w = v[static_cast<size_t>(r) * static_cast<size_t>(g.cols) + static_cast<size_t>(q)];
                                if (!std::isnan(w) && (std::isnan(best) || w > best)) best = w;
                            }
                        row[x] = cell_index(best);
                    }
                }
            }
        }
        // The lines over the map, crisp: each pixel a line crosses is theirs.
        const Projected& lines = LinesOn(g);
        const double px = s > 0 ? s : 1.0 / -s;
        cairo_save(cr);
        cairo_rectangle(cr, 0, kTitle, map_w, map_h);
        cairo_clip(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_line_width(cr, 1);
        auto stroke = [&](const std::vector<std::vector<std::pair<double, double>>>& set, Rgb c) {
            colour(c);
            for (const auto& line : set) {
                for (size_t i = 0; i < line.size(); ++i) {
                    double x = std::floor(line[i].first * px) + 0.5, y = kTitle + std::floor(line[i].second * px) + 0.5;
                    if (i == 0) cairo_move_to(cr, x, y);
                    else cairo_line_to(cr, x, y);
                }
                cairo_stroke(cr);
            }
        };
        stroke(lines.borders, kBorderColour);
        stroke(lines.overlay, kOverlayColour);
        cairo_restore(cr);

        // The title and the legend.
        cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 15);
        colour(kInkColour);
        auto [what, when] = Title(c.header, scale);
        cairo_move_to(cr, 6, 19);
        cairo_show_text(cr, what.c_str());
        cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 13);
        cairo_move_to(cr, 6, 39);
        cairo_show_text(cr, when.c_str());

        const int lx = map_w + kGap;
        cairo_move_to(cr, lx, kLegendTop - 8);
        cairo_show_text(cr, scale.unit.empty() ? "class" : scale.unit.c_str());
        int row = 0;
        auto swatch = [&](Rgb c, const std::string& label) {
            int y = kLegendTop + row * kRow;
            colour(c);
            cairo_rectangle(cr, lx, y, kSwatchW, kSwatchH);
            cairo_fill(cr);
            // Outlined, so that a white class shows on the white page.
            cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            cairo_set_line_width(cr, 1);
            cairo_rectangle(cr, lx - 0.5, y - 0.5, kSwatchW + 1, kSwatchH + 1);
            cairo_stroke(cr);
            colour(kInkColour);
            cairo_move_to(cr, lx + kSwatchW + 8, y + 13);
            cairo_show_text(cr, label.c_str());
            ++row;
        };
        swatch(kNodataColour, "no data");
        if (!scale.below_label.empty()) swatch(scale.below, scale.below_label);
        for (size_t k = 0; k < scale.colours.size(); ++k) swatch(scale.colours[k], scale.labels[k]);

        // The data's licence asks for the credit.
        cairo_set_font_size(cr, 11);
        const char* credit = "Source: Deutscher Wetterdienst; borders: Natural Earth";
        cairo_text_extents_t ext;
        cairo_text_extents(cr, credit, &ext);
        cairo_move_to(cr, std::max(4.0, d.width - ext.x_advance - 6), d.height - 7);
        cairo_show_text(cr, credit);
        cairo_status_t st = cairo_status(cr);
        cairo_destroy(cr);
        cairo_surface_flush(d.surface);
        if (st != CAIRO_STATUS_SUCCESS) return std::string("cannot draw the picture: ") + cairo_status_to_string(st);
        return "";
    }

    // ---- colours by index, for the PNG and the loop ----

    struct Indexed {
        std::vector<Rgb> palette;     // 256
        // Rows from the top, each after a byte of 0: PNG's filter byte of a
        // row (none, best for indexed colours), so that it deflates them as they are.
        std::vector<uint8_t> pixels;
        const uint8_t* Row(int y, int width) const {
            return pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width + 1) + 1;
        }
    };

    // The picture in 256 colours: those of the map and legend first, greys
    // for the edges of the text, then what else the picture has while there
    // is room; every other colour becomes the nearest of them.
    // In the calling thread's buffer, valid until its next call.
    static const Indexed& Quantize(const Drawing& d) {
        thread_local Indexed ix;
        std::vector<Rgb>& palette = ix.palette;
        palette = FixedPalette(d.colours);
        const unsigned char* data = cairo_image_surface_get_data(d.surface);
        const int stride = cairo_image_surface_get_stride(d.surface);
        auto row_of = [&](int y) {
            return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
        };
        std::unordered_map<uint32_t, uint8_t> index;
        for (size_t i = palette.size(); i-- > 0;)
            index[uint32_t{palette[i].r} << 16 | uint32_t{palette[i].g} << 8 | palette[i].b] = static_cast<uint8_t>(i);
        // A colour not in the table joins it while there is room, in the
        // order the rows meet it; once it is full, any other becomes the nearest.
        auto lookup = [&](uint32_t p) {
            auto it = index.find(p);
            if (it != index.end()) return it->second;
            if (palette.size() < 256) {
                auto at = static_cast<uint8_t>(palette.size());
                palette.push_back({static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
                index.emplace(p, at);
                return at;
            }
            int r = static_cast<int>(p >> 16 & 255), g = static_cast<int>(p >> 8 & 255), b = static_cast<int>(p & 255);
            long best = -1;
            uint8_t at = 0;
            for (size_t i = 0; i < palette.size(); ++i) {
                long dr = r - palette[i].r, dg = g - palette[i].g, db = b - palette[i].b;
                long dist = dr * dr + dg * dg + db * db;
                if (best < 0 || dist < best) best = dist, at = static_cast<uint8_t>(i);
            }
            index.emplace(p, at);
            return at;
        };
        // The map's few colours change from cell to cell: a small direct
        // cache in front of the table.
        constexpr int kCacheBits = 10;
        uint32_t cached[1 << kCacheBits];
        uint8_t cached_at[1 << kCacheBits];
        std::fill_n(cached, 1 << kCacheBits, 0xFFFFFFFF);
        ix.pixels.resize(static_cast<size_t>(d.width + 1) * static_cast<size_t>(d.height));
        uint8_t* out = ix.pixels.data();
        const uint32_t paper = uint32_t{kPaperColour.r} << 16 | uint32_t{kPaperColour.g} << 8 | kPaperColour.b;
        for (int y = 0; y < d.height; ++y) {
            const uint32_t* row = row_of(y);
            uint32_t last = 0xFFFFFFFF;
            uint8_t at = 0;
            int x = 0;
            *out++ = 0;
            if (y >= kTitle && y < kTitle + d.map_h) {
                // The map's own colours where no line was drawn over it.
                std::memcpy(out, d.map + static_cast<size_t>(y - kTitle) * static_cast<size_t>(d.map_w),
                            static_cast<size_t>(d.map_w));
                for (; x < d.map_w; ++x) {
                    uint32_t p = row[x] & 0xFFFFFF;
                    if (p == paper) continue;
                    uint32_t slot = (p * 2654435761u) >> (32 - kCacheBits);
                    if (cached[slot] != p) {
                        cached[slot] = p;
                        cached_at[slot] = lookup(p);
                    }
                    out[x] = cached_at[slot];
                }
                out += d.map_w;
            }
            for (; x < d.width; ++x) {
                uint32_t p = row[x] & 0xFFFFFF;
                if (p != last) {
                    last = p;
                    uint32_t slot = (p * 2654435761u) >> (32 - kCacheBits);
                    if (cached[slot] == p) {
                        at = cached_at[slot];
                    } else {
                        at = lookup(p);
                        cached[slot] = p;
                        cached_at[slot] = at;
                    }
                }
                *out++ = at;
            }
        }
        while (palette.size() < 256) palette.push_back(kPaperColour);
        return ix;
    }

    // An 8-bit PNG of its colour table, deflated by libdeflate (cairo's own
    // PNG writer took eight times as long as the rest of a picture).
    static std::string Png(const Indexed& ix, int width, int height) {
        std::string png("\x89PNG\r\n\x1a\n", 8);
        auto chunk = [&](const char* type, const std::string& body) {
            auto put32 = [&](uint32_t v) {
                for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>(v >> shift & 255);
            };
            put32(static_cast<uint32_t>(body.size()));
            png.append(type, 4);
            png += body;
            put32(libdeflate_crc32(libdeflate_crc32(0, type, 4), body.data(), body.size()));
        };
        std::string head;
        for (uint32_t v : {static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
            for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>(v >> shift & 255);
        head += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, indexed, deflate, no filter, no interlace
        chunk("IHDR", head);
        std::string plte;
        for (const Rgb& c : ix.palette) plte += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
        chunk("PLTE", plte);
        const std::vector<uint8_t>& raw = ix.pixels;  // with each row's filter byte
        libdeflate_compressor* z = libdeflate_alloc_compressor(1);
        if (z == nullptr) return "";
        std::string idat(libdeflate_zlib_compress_bound(z, raw.size()), '\0');
        size_t n = libdeflate_zlib_compress(z, raw.data(), raw.size(), idat.data(), idat.size());
        libdeflate_free_compressor(z);
        if (n == 0) return "";
        idat.resize(n);
        chunk("IDAT", idat);
        chunk("IEND", "");
        return png;
    }

    // ---- the loop ----

    // The frame as a GIF image block (descriptor, its colour table, LZW
    // data) of its own.
    std::string Encode(const Drawing& d, std::string& block) {
        const Indexed& ix = Quantize(d);
        const std::vector<Rgb>& palette = ix.palette;
        std::string gif;
        int err = 0;
        GifFileType* f = EGifOpen(
            &gif,
            [](GifFileType* file, const GifByteType* bytes, int n) {
                static_cast<std::string*>(file->UserData)->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
                return n;
            },
            &err);
        if (f == nullptr) return GifErrorString(err);
        ColorMapObject* map = GifMakeMapObject(256, nullptr);
        for (int i = 0; i < 256; ++i)
            map->Colors[i] = {palette[static_cast<size_t>(i)].r, palette[static_cast<size_t>(i)].g,
                              palette[static_cast<size_t>(i)].b};
        bool ok = EGifPutScreenDesc(f, d.width, d.height, 8, 0, nullptr) == GIF_OK &&
                  EGifPutImageDesc(f, 0, 0, d.width, d.height, false, map) == GIF_OK;
        for (int y = 0; ok && y < d.height; ++y)
            ok = EGifPutLine(f, const_cast<GifPixelType*>(ix.Row(y, d.width)),
                             d.width) == GIF_OK;
        std::string why = ok ? "" : GifErrorString(f->Error);
        EGifCloseFile(f, &err);
        GifFreeMapObject(map);
        if (!why.empty()) return why;
        // The screen's 13 bytes before the image, the trailer after it.
        if (gif.size() < 15 || gif[13] != ',' || gif.back() != ';') return "the frame's encoding is not as expected";
        block = gif.substr(13, gif.size() - 14);
        return "";
    }

    std::string WriteLoop() {
        if (frames_.empty()) return o_.animate + ": no frame: not written";
        rtl::AtomicFile file;
        int err = rtl::AtomicCreate(file, o_.animate);
        if (err != 0) return o_.animate + ": " + std::strerror(err);
        std::string head = "GIF89a";
        auto put16 = [&](int v) {
            head += static_cast<char>(v & 255);
            head += static_cast<char>(v >> 8 & 255);
        };
        put16(width_);
        put16(height_);
        head += '\0';  // no global colour table: each frame has its own
        head += '\0';
        head += '\0';
        // Looping for ever.
        head += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
        err = rtl::sys::WriteAll(file.fd, head.data(), head.size());
        const int delay = std::max(1, (o_.frame_ms + 5) / 10);
        std::string buffer;
        for (const auto& [when, where] : frames_) {
            if (err != 0) break;
            std::string control = std::string("\x21\xF9\x04\x04", 4);
            control += static_cast<char>(delay & 255);
            control += static_cast<char>(delay >> 8 & 255);
            control += std::string("\x00\x00", 2);
            buffer.resize(where.second);
            size_t done = 0;
            while (done < where.second) {
                ssize_t got = pread(frames_fd_, buffer.data() + done, where.second - done,
                                    static_cast<off_t>(where.first + static_cast<int64_t>(done)));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    err = got < 0 ? errno : EIO;
                    break;
                }
                done += static_cast<size_t>(got);
            }
            if (err == 0) err = rtl::sys::WriteAll(file.fd, control.data(), control.size());
            if (err == 0) err = rtl::sys::WriteAll(file.fd, buffer.data(), buffer.size());
        }
        if (err == 0) err = rtl::sys::WriteAll(file.fd, ";", 1);
        if (err == 0) err = rtl::AtomicCommit(file);
        else rtl::AtomicDiscard(file);
        return err == 0 ? "" : o_.animate + ": " + std::strerror(err);
    }

    PictureOptions o_;
    std::vector<Line> borders_;
    std::mutex mutex_;
    Planes planes_;
    std::map<const Georef*, Projected> projected_;
    int frames_fd_ = -1;
    int64_t offset_ = 0;
    // (valid time, key) to (offset, bytes) in the file of frames.
    std::map<std::pair<int64_t, std::string>, std::pair<int64_t, size_t>> frames_;
    int width_ = 0, height_ = 0;
};

std::string MakePainter(const PictureOptions& options, std::shared_ptr<Painter>& painter) {
    std::vector<Line> borders;
    if (!options.borders.empty()) {
        std::string error = ReadBorders(options.borders, borders);
        if (!error.empty()) return error;
    }
    painter = std::make_shared<Pictures>(options, std::move(borders));
    return "";
}

}  // namespace

}  // namespace batch

// What the program looks up when it loads this module.
extern "C" const batch::ModuleEntry* regnolt_batch_module(void) {
    static const batch::ModuleEntry entry{batch::kModuleAbi, sizeof(batch::ModuleEntry), REGNOLT_MODULE_VERSION,
                                          "picture", nullptr, nullptr, nullptr, nullptr, nullptr, &batch::MakePainter,
                                          nullptr, nullptr};
    return &entry;
}
