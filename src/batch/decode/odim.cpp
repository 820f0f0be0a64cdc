#include "batch/decode/odim.h"

#include <hdf5.h>
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace batch::odim {

namespace {

// Debian's libhdf5 is built thread-safe, but the reader does not rely on
// it: other builds are not, and one lock around a whole file costs nothing
// next to reading it.
std::mutex hdf5_lock;

// Longest text attribute read; real ones stay below 200 bytes.
constexpr size_t kMaxText = 4096;
// Chunks of a dataset read one by one; a grid split into more is refused
// rather than read in millions of calls.
constexpr uint64_t kMaxChunks = 65536;

// One HDF5 identifier of any kind, released at the end of its scope.
class Id {
public:
    explicit Id(hid_t id = H5I_INVALID_HID) : id_(id) {}
    ~Id() {
        if (id_ >= 0) H5Idec_ref(id_);
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    Id(Id&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
};

// The groups an attribute is looked up in, the nearest first: ODIM lets a
// lower level's `what` override the one above.
struct Place {
    hid_t id;
    const char* path;
};

Id OpenGroup(hid_t file, const char* path) {
    Id group(H5Oopen(file, path, H5P_DEFAULT));
    if (group.ok() && H5Iget_type(group.get()) != H5I_GROUP) return Id();
    return group;
}

// The attribute `name` of the first place that has one, or an invalid id;
// `where` names that place.
Id FindAttribute(std::span<const Place> places, const char* name, std::string& where, bool& damaged) {
    damaged = false;
    for (const Place& place : places) {
        if (place.id < 0) continue;
        htri_t exists = H5Aexists(place.id, name);
        where = std::string(place.path) + "/" + name;
        // The library could not read the group's header: no "missing" but damage.
        if (exists < 0) {
            damaged = true;
            return Id();
        }
        if (exists > 0) return Id(H5Aopen(place.id, name, H5P_DEFAULT));
    }
    // Named where it belongs: the nearest group the file has.
    const Place* home = &places.front();
    for (const Place& place : places)
        if (place.id >= 0) {
            home = &place;
            break;
        }
    where = std::string(home->path) + "/" + name;
    return Id();
}

bool OneValue(hid_t attribute) {
    Id space(H5Aget_space(attribute));
    return space.ok() && H5Sget_simple_extent_npoints(space.get()) == 1;
}

// Reads a text attribute into `out`. Returns "" or the reason; a missing
// attribute is an error only when `required`.
std::string Text(std::span<const Place> places, const char* name, std::string& out, bool required = true) {
    std::string where;
    bool damaged = false;
    Id attribute = FindAttribute(places, name, where, damaged);
    if (damaged) return "cannot read " + where + " (damaged file)";
    if (!attribute.ok()) return required ? "no attribute " + where : "";
    Id type(H5Aget_type(attribute.get()));
    if (!type.ok() || H5Tget_class(type.get()) != H5T_STRING || !OneValue(attribute.get()))
        return where + " is not one text";
    if (H5Tis_variable_str(type.get()) > 0) {
        Id memory(H5Tcopy(H5T_C_S1));
        char* text = nullptr;
        if (!memory.ok() || H5Tset_size(memory.get(), H5T_VARIABLE) < 0 ||
            H5Aread(attribute.get(), memory.get(), &text) < 0)
            return "cannot read " + where;
        out = text != nullptr ? std::string(text, strnlen(text, kMaxText + 1)) : std::string();
        H5free_memory(text);
    } else {
        size_t size = H5Tget_size(type.get());
        if (size == 0 || size > kMaxText) return where + " is not one text";
        out.assign(size, '\0');
        if (H5Aread(attribute.get(), type.get(), out.data()) < 0) return "cannot read " + where;
        out.resize(strnlen(out.data(), size));
    }
    if (out.size() > kMaxText) return where + " is too long";
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return "";
}

// Reads a numeric attribute (integer or floating point) into `out`.
std::string Number(std::span<const Place> places, const char* name, double& out) {
    std::string where;
    bool damaged = false;
    Id attribute = FindAttribute(places, name, where, damaged);
    if (damaged) return "cannot read " + where + " (damaged file)";
    if (!attribute.ok()) return "no attribute " + where;
    Id type(H5Aget_type(attribute.get()));
    H5T_class_t kind = type.ok() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
    if ((kind != H5T_INTEGER && kind != H5T_FLOAT) || !OneValue(attribute.get()))
        return where + " is not one number";
    if (H5Aread(attribute.get(), H5T_NATIVE_DOUBLE, &out) < 0) return "cannot read " + where;
    if (!std::isfinite(out)) return where + " is not a finite number";
    return "";
}

bool Digits(const std::string& s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int Field(const std::string& s, size_t at, size_t n) { return std::stoi(s.substr(at, n)); }

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The date YYYYMMDD and time HHMMSS of `what` (prefix "start" or "end").
std::string ReadTime(std::span<const Place> places, const char* prefix, Time& t) {
    std::string date_name = std::string(prefix) + "date", time_name = std::string(prefix) + "time";
    std::string date, time;
    if (std::string e = Text(places, date_name.c_str(), date); !e.empty()) return e;
    if (std::string e = Text(places, time_name.c_str(), time); !e.empty()) return e;
    if (!Digits(date, 8) || !Digits(time, 6))
        return date_name + "/" + time_name + " " + date + " " + time + ": not YYYYMMDD HHMMSS";
    t = {Field(date, 0, 4), Field(date, 4, 2), Field(date, 6, 2), Field(time, 0, 2), Field(time, 2, 2), Field(time, 4, 2)};
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool day_ok = t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                  t.day <= kDays[t.month - 1] + (t.month == 2 && LeapYear(t.year) ? 1 : 0);
    if (!day_ok || t.hour > 23 || t.minute > 59 || t.second > 59)
        return date_name + "/" + time_name + " " + date + " " + time + ": no such time";
    return "";
}

std::string Format(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

// A count of cells from /where: a whole number from 1 to `max`.
std::string Size(std::span<const Place> places, const char* name, uint64_t max, uint64_t& out) {
    double v = 0;
    if (std::string e = Number(places, name, v); !e.empty()) return e;
    if (v < 1 || v > static_cast<double>(max) || v != std::floor(v))
        return "/where/" + std::string(name) + " " + Format(v) + ": not a grid size up to " +
               std::to_string(max);
    out = static_cast<uint64_t>(v);
    return "";
}

std::string ReadWhere(hid_t file, Where& w) {
    Id where = OpenGroup(file, "/where"), dataset_where = OpenGroup(file, "/dataset1/where");
    const Place places[] = {{dataset_where.get(), "/dataset1/where"}, {where.get(), "/where"}};
    if (!where.ok() && !dataset_where.ok()) return "no group /where";
    if (std::string e = Text(places, "projdef", w.projdef); !e.empty()) return e;
    if (std::string e = Size(places, "xsize", kMaxCols, w.xsize); !e.empty()) return e;
    if (std::string e = Size(places, "ysize", kMaxRows, w.ysize); !e.empty()) return e;
    if (w.xsize * w.ysize > kMaxCells)
        return "grid of " + std::to_string(w.ysize) + " x " + std::to_string(w.xsize) + " cells: larger than " +
               std::to_string(kMaxCells) + " cells";
    const std::pair<const char*, double*> numbers[] = {
        {"xscale", &w.xscale}, {"yscale", &w.yscale}, {"LL_lon", &w.ll_lon}, {"LL_lat", &w.ll_lat},
        {"UL_lon", &w.ul_lon}, {"UL_lat", &w.ul_lat}, {"UR_lon", &w.ur_lon}, {"UR_lat", &w.ur_lat},
        {"LR_lon", &w.lr_lon}, {"LR_lat", &w.lr_lat}};
    for (auto [name, value] : numbers)
        if (std::string e = Number(places, name, *value); !e.empty()) return e;
    if (w.xscale <= 0 || w.yscale <= 0) return "/where/xscale, yscale: not a cell size";
    return "";
}

// The dataset's filters that the reader undoes itself.
enum class Filter { Deflate, Shuffle };

// Inflates a zlib stream into exactly `out`: a stream that gives more or
// fewer bytes than a chunk holds, or fails its checksum, is damaged.
// libdeflate, whole buffer to whole buffer, takes half zlib's time.
bool Inflate(const std::vector<unsigned char>& in, unsigned char* out, size_t size) {
    static libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();  // under the lock
    size_t got = 0;
    return decompressor != nullptr &&
           libdeflate_zlib_decompress(decompressor, in.data(), in.size(), out, size, &got) == LIBDEFLATE_SUCCESS &&
           got == size;
}
bool Inflate(const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    return Inflate(in, out.data(), out.size());
}

// Undoes HDF5's byte shuffle: the first bytes of all elements, then the second ones.
void Unshuffle(const std::vector<unsigned char>& in, std::vector<unsigned char>& out, size_t element) {
    size_t n = in.size() / element;
    for (size_t b = 0; b < element; ++b)
        for (size_t i = 0; i < n; ++i) out[i * element + b] = in[b * n + i];
    std::memcpy(out.data() + n * element, in.data() + n * element, in.size() - n * element);
}

struct Cells {
    uint64_t rows, cols;
    size_t element;     // bytes per cell: 1 or 2
    bool big_endian;
    uint16_t fill;      // of chunks never written
};

// Reads a chunked dataset chunk by chunk, undoing its filters here.
std::string ReadChunks(hid_t dataset, hid_t dcpl, const Cells& g, size_t image_size, uint16_t* cells) {
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_chunk(dcpl, 2, chunk) != 2 || chunk[0] < 1 || chunk[1] < 1 || chunk[0] > kMaxRows ||
        chunk[1] > kMaxCols || chunk[0] * chunk[1] > kMaxCells)
        return "/dataset1/data1/data: chunks of no usable shape";
    uint64_t down = (g.rows + chunk[0] - 1) / chunk[0], across = (g.cols + chunk[1] - 1) / chunk[1];
    if (down * across > kMaxChunks)
        return "/dataset1/data1/data: " + std::to_string(down * across) + " chunks, more than " +
               std::to_string(kMaxChunks);

    int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0 || nfilters > 8) return "/dataset1/data1/data: unreadable filter list";
    std::vector<Filter> filters;
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0, config = 0, values[8];
        size_t nvalues = 8;
        char name[64] = "";
        H5Z_filter_t f = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, sizeof name, name, &config);
        if (f == H5Z_FILTER_DEFLATE)
            filters.push_back(Filter::Deflate);
        else if (f == H5Z_FILTER_SHUFFLE)
            filters.push_back(Filter::Shuffle);
        else
            return "/dataset1/data1/data: HDF5 filter " + std::to_string(f) + " (" +
                   std::string(name, strnlen(name, sizeof name)) + ") not supported";
    }

    size_t chunk_bytes = static_cast<size_t>(chunk[0] * chunk[1]) * g.element;
    // Kept from one file to the next (calls take turns under the lock):
    // fresh megabytes for each would be cleared and faulted in every time.
    static std::vector<unsigned char> stored, work, other;
    for (uint64_t r0 = 0; r0 < g.rows; r0 += chunk[0]) {
        for (uint64_t c0 = 0; c0 < g.cols; c0 += chunk[1]) {
            hsize_t at[2] = {r0, c0};
            hsize_t size = 0;
            unsigned mask = 0;
            haddr_t address = HADDR_UNDEF;
            // Not H5Dget_chunk_storage_size: the library's 1.10 fails it on a
            // chunk never written once any other chunk has been.
            if (H5Dget_chunk_info_by_coord(dataset, at, &mask, &address, &size) < 0)
                return "/dataset1/data1/data: damaged chunk index";
            if (address == HADDR_UNDEF) size = 0;
            uint64_t r1 = std::min<uint64_t>(r0 + chunk[0], g.rows), c1 = std::min<uint64_t>(c0 + chunk[1], g.cols);
            if (size == 0) {
                for (uint64_t r = r0; r < r1; ++r) std::fill(cells + r * g.cols + c0, cells + r * g.cols + c1, g.fill);
                continue;
            }
            if (size > image_size) return "/dataset1/data1/data: a chunk larger than the file";
            stored.resize(static_cast<size_t>(size));
            uint32_t skipped = 0;
            if (H5Dread_chunk(dataset, H5P_DEFAULT, at, &skipped, stored.data()) < 0)
                return "/dataset1/data1/data: cannot read a chunk (damaged file)";
            // A deflated chunk of whole rows of the grid, its cells as this
            // machine holds them: inflated where they belong (DWD's grids
            // are one such chunk).
            bool native = g.element == 2 && g.big_endian == (std::endian::native == std::endian::big);
            if (native && nfilters == 1 && filters[0] == Filter::Deflate && (skipped & 1u) == 0 && c0 == 0 &&
                chunk[1] == g.cols && r0 + chunk[0] <= g.rows) {
                if (!Inflate(stored, reinterpret_cast<unsigned char*>(cells + r0 * g.cols), chunk_bytes))
                    return "/dataset1/data1/data: a damaged compressed chunk";
                continue;
            }
            // Filters were applied first to last when the file was written.
            // (The buffers of this way only where it is taken: DWD's chunks
            // never need them.)
            work.resize(chunk_bytes);
            if (nfilters > 1) other.resize(chunk_bytes);
            std::vector<unsigned char>* data = &stored;
            for (int i = nfilters - 1; i >= 0; --i) {
                if (skipped & (1u << i)) continue;
                std::vector<unsigned char>* out = data == &work ? &other : &work;
                if (filters[static_cast<size_t>(i)] == Filter::Deflate) {
                    if (!Inflate(*data, *out)) return "/dataset1/data1/data: a damaged compressed chunk";
                } else {
                    if (data->size() != chunk_bytes) return "/dataset1/data1/data: a chunk of the wrong size";
                    Unshuffle(*data, *out, g.element);
                }
                data = out;
            }
            if (data->size() != chunk_bytes) return "/dataset1/data1/data: a chunk of the wrong size";
            const unsigned char* bytes = data->data();
            for (uint64_t r = r0; r < r1; ++r) {
                const unsigned char* row = bytes + (r - r0) * chunk[1] * g.element;
                uint16_t* dst = cells + r * g.cols;
                if (native) {
                    std::memcpy(dst + c0, row, (c1 - c0) * 2);
                    continue;
                }
                for (uint64_t c = c0; c < c1; ++c) {
                    const unsigned char* b = row + (c - c0) * g.element;
                    dst[c] = g.element == 1 ? b[0]
                             : g.big_endian ? static_cast<uint16_t>(b[0] << 8 | b[1])
                                            : static_cast<uint16_t>(b[1] << 8 | b[0]);
                }
            }
        }
    }
    return "";
}

// The cells go to `into` (kMaxCells of them), or, if null, to p.cells.
std::string ReadCells(hid_t file, size_t image_size, Product& p, uint16_t* into) {
    const char* path = "/dataset1/data1/data";
    Id dataset(H5Dopen2(file, path, H5P_DEFAULT));
    if (!dataset.ok()) return "no dataset /dataset1/data1/data";
    Id type(H5Dget_type(dataset.get()));
    if (!type.ok()) return "/dataset1/data1/data: unreadable type";
    size_t element = H5Tget_size(type.get());
    H5T_order_t order = H5Tget_order(type.get());
    if (H5Tget_class(type.get()) != H5T_INTEGER || H5Tget_sign(type.get()) != H5T_SGN_NONE ||
        (element != 1 && element != 2) || (element == 2 && order != H5T_ORDER_LE && order != H5T_ORDER_BE))
        return "/dataset1/data1/data: cells are not 8- or 16-bit unsigned integers";
    p.bits = static_cast<int>(element * 8);

    Id space(H5Dget_space(dataset.get()));
    hsize_t dims[2] = {0, 0};
    if (!space.ok() || H5Sget_simple_extent_type(space.get()) != H5S_SIMPLE ||
        H5Sget_simple_extent_ndims(space.get()) != 2 || H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2)
        return "/dataset1/data1/data: not a grid of rows and columns";
    if (dims[0] != p.where.ysize || dims[1] != p.where.xsize)
        return "/dataset1/data1/data: " + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) +
               " cells, /where gives " + std::to_string(p.where.ysize) + " x " + std::to_string(p.where.xsize);

    Id dcpl(H5Dget_create_plist(dataset.get()));
    if (!dcpl.ok()) return "/dataset1/data1/data: unreadable storage properties";
    // Cells kept in other files would be read from this machine's disk.
    if (H5Pget_external_count(dcpl.get()) != 0) return "/dataset1/data1/data: cells in external files";
    H5D_layout_t layout = H5Pget_layout(dcpl.get());

    uint16_t* cells = into;
    if (cells == nullptr) {
        p.cells.assign(static_cast<size_t>(dims[0] * dims[1]), 0);
        cells = p.cells.data();
    }
    if (layout == H5D_COMPACT || layout == H5D_CONTIGUOUS) {
        if (H5Pget_nfilters(dcpl.get()) != 0) return "/dataset1/data1/data: filters on unchunked cells";
        if (H5Dread(dataset.get(), H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, cells) < 0)
            return "/dataset1/data1/data: cannot read the cells (damaged file)";
        return "";
    }
    if (layout != H5D_CHUNKED) return "/dataset1/data1/data: a storage layout not read (virtual or unknown)";
    uint16_t fill = 0;
    H5D_fill_value_t defined = H5D_FILL_VALUE_ERROR;
    if (H5Pfill_value_defined(dcpl.get(), &defined) >= 0 && defined != H5D_FILL_VALUE_UNDEFINED &&
        H5Pget_fill_value(dcpl.get(), H5T_NATIVE_UINT16, &fill) < 0)
        fill = 0;
    Cells g{dims[0], dims[1], element, order == H5T_ORDER_BE, fill};
    return ReadChunks(dataset.get(), dcpl.get(), g, image_size, cells);
}

std::string ReadProduct(hid_t file, size_t image_size, Product& p, uint16_t* into) {
    Id root = OpenGroup(file, "/");
    const Place top[] = {{root.get(), ""}};
    if (std::string e = Text(top, "Conventions", p.conventions); !e.empty())
        return e.rfind("no attribute", 0) == 0 ? "not ODIM_H5: " + e : e;
    if (p.conventions.rfind("ODIM_H5", 0) != 0) return "not ODIM_H5: /Conventions is " + p.conventions;

    Id what = OpenGroup(file, "/what"), dataset_what = OpenGroup(file, "/dataset1/what"),
       data_what = OpenGroup(file, "/dataset1/data1/what");
    const Place root_what[] = {{what.get(), "/what"}};
    if (std::string e = Text(root_what, "object", p.object); !e.empty()) return e;
    if (p.object != "COMP" && p.object != "IMAGE") return "ODIM object " + p.object + ": not a Cartesian product";
    if (std::string e = Text(root_what, "source", p.source, false); !e.empty()) return e;
    // The nominal time: both or neither of date and time.
    std::string date, time;
    if (std::string e = Text(root_what, "date", date, false); !e.empty()) return e;
    if (std::string e = Text(root_what, "time", time, false); !e.empty()) return e;
    if (!date.empty() || !time.empty()) {
        if (std::string e = ReadTime(root_what, "", p.nominal); !e.empty()) return e;
        p.has_nominal = true;
    }

    const Place product_what[] = {{dataset_what.get(), "/dataset1/what"}, {what.get(), "/what"}};
    if (std::string e = Text(product_what, "product", p.product); !e.empty()) return e;
    if (std::string e = Text(product_what, "prodname", p.prodname, false); !e.empty()) return e;
    if (std::string e = ReadTime(product_what, "start", p.start); !e.empty()) return e;
    if (std::string e = ReadTime(product_what, "end", p.end); !e.empty()) return e;

    const Place data[] = {
        {data_what.get(), "/dataset1/data1/what"}, {dataset_what.get(), "/dataset1/what"}, {what.get(), "/what"}};
    if (std::string e = Text(data, "quantity", p.quantity); !e.empty()) return e;
    const std::pair<const char*, double*> numbers[] = {
        {"gain", &p.gain}, {"offset", &p.offset}, {"nodata", &p.nodata}, {"undetect", &p.undetect}};
    for (auto [name, value] : numbers)
        if (std::string e = Number(data, name, *value); !e.empty()) return e;
    if (p.gain == 0) return "/dataset1/data1/what/gain is 0";

    if (std::string e = ReadWhere(file, p.where); !e.empty()) return e;
    return ReadCells(file, image_size, p, into);
}

// The file image is used where it lies: the in-memory driver is handed the
// caller's bytes instead of a copy, and never frees or grows them (the file
// is opened read-only). The library's own high-level call for this keeps a
// block per file it never frees.
void* ImageMalloc(size_t size, H5FD_file_image_op_t op, void* image) {
    auto* bytes = static_cast<std::span<const unsigned char>*>(image);
    bool ours = op == H5FD_FILE_IMAGE_OP_PROPERTY_LIST_SET || op == H5FD_FILE_IMAGE_OP_PROPERTY_LIST_COPY ||
                op == H5FD_FILE_IMAGE_OP_FILE_OPEN;
    return ours && size == bytes->size() ? const_cast<unsigned char*>(bytes->data()) : nullptr;
}
void* ImageMemcpy(void* dest, const void* src, size_t, H5FD_file_image_op_t, void*) {
    return dest == src ? dest : nullptr;
}
void* ImageRealloc(void*, size_t, H5FD_file_image_op_t, void*) { return nullptr; }
herr_t ImageFree(void*, H5FD_file_image_op_t, void*) { return 0; }
void* ImageUdataCopy(void* image) { return image; }
herr_t ImageUdataFree(void*) { return 0; }

Id OpenImage(std::span<const unsigned char>& bytes) {
    Id fapl(H5Pcreate(H5P_FILE_ACCESS));
    H5FD_file_image_callbacks_t callbacks = {ImageMalloc, ImageMemcpy,    ImageRealloc, ImageFree,
                                             ImageUdataCopy, ImageUdataFree, &bytes};
    if (!fapl.ok() || H5Pset_fapl_core(fapl.get(), 65536, false) < 0 ||
        H5Pset_file_image_callbacks(fapl.get(), &callbacks) < 0 ||
        H5Pset_file_image(fapl.get(), const_cast<unsigned char*>(bytes.data()), bytes.size()) < 0)
        return Id();
    return Id(H5Fopen("odim-image", H5F_ACC_RDONLY, fapl.get()));
}

std::string ReadInto(std::span<const unsigned char> bytes, Product& p, uint16_t* into) {
    if (!IsHdf5(bytes)) return "not an HDF5 file";
    p = Product();
    std::lock_guard<std::mutex> lock(hdf5_lock);
    static std::once_flag once;
    // No clean-up at exit: other threads may still be reading when the program ends.
    std::call_once(once, [] { H5dont_atexit(); });
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    std::string error;
    {
        Id file = OpenImage(bytes);
        error = file.ok() ? ReadProduct(file.get(), bytes.size(), p, into) : "damaged HDF5 file (cannot be opened)";
    }
    H5Eclear2(H5E_DEFAULT);
    if (!error.empty()) p.cells = {};
    return error;
}

void Put(std::string& out, const void* data, size_t n) { out.append(static_cast<const char*>(data), n); }
template <typename T> void Put(std::string& out, T v) { Put(out, &v, sizeof v); }
void PutText(std::string& out, const std::string& text) {
    Put(out, static_cast<uint32_t>(text.size()));
    out += text;
}

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, data, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        data += k, n -= static_cast<size_t>(k);
    }
    return true;
}

bool ReadExactly(int fd, void* data, size_t n, bool& nothing) {
    auto* at = static_cast<char*>(data);
    size_t done = 0;
    nothing = false;
    while (done < n) {
        ssize_t k = read(fd, at + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            nothing = done == 0 && k == 0;
            return false;
        }
        done += static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

std::string Read(std::span<const unsigned char> bytes, Product& p) { return ReadInto(bytes, p, nullptr); }

// One request after another: the image's length (8 bytes) on `in`, its
// bytes at the start of the shared memory. The answer on `out`: a byte 0
// and the product, its cells into the shared memory; or a byte 1 and the
// reason. Texts with their length first, numbers as this machine holds them
// (the helper is built with the program).
int ServeApart(int in, int out, int shared) {
    struct stat st {};
    if (fstat(shared, &st) != 0 || static_cast<uint64_t>(st.st_size) < kSharedBytes) return 1;
    void* at = mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0);
    if (at == MAP_FAILED) return 1;
    auto* memory = static_cast<unsigned char*>(at);
    auto* cells = reinterpret_cast<uint16_t*>(memory + kSharedCells);
    for (;;) {
        uint64_t size = 0;
        bool nothing = false;
        if (!ReadExactly(in, &size, sizeof size, nothing)) return nothing ? 0 : 1;
        if (size > kMaxImage) return 1;
        Product p;
        std::string error = ReadInto({memory, static_cast<size_t>(size)}, p, cells);
        std::string answer;
        if (!error.empty()) {
            Put(answer, uint8_t{1});
            PutText(answer, error);
        } else {
            Put(answer, uint8_t{0});
            for (const std::string* t : {&p.conventions, &p.object, &p.source, &p.product, &p.prodname, &p.quantity,
                                         &p.where.projdef})
                PutText(answer, *t);
            Put(answer, static_cast<uint8_t>(p.has_nominal));
            for (const Time* t : {&p.start, &p.end, &p.nominal})
                for (int v : {t->year, t->month, t->day, t->hour, t->minute, t->second})
                    Put(answer, static_cast<int32_t>(v));
            const Where& w = p.where;
            for (double v : {p.gain, p.offset, p.nodata, p.undetect, w.xscale, w.yscale, w.ll_lon, w.ll_lat, w.ul_lon,
                             w.ul_lat, w.ur_lon, w.ur_lat, w.lr_lon, w.lr_lat})
                Put(answer, v);
            Put(answer, static_cast<uint32_t>(p.bits));
            Put(answer, w.xsize);
            Put(answer, w.ysize);
        }
        if (!WriteAll(out, answer.data(), answer.size())) return 1;
    }
}

}  // namespace batch::odim
