#include "batch/output/gdal_output.h"

#include <cerrno>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "batch/decode/cells.h"
#include "batch/decode/hdf5_quiet.h"
#include "batch/output/module_abi.h"
#include "batch/input/paths.h"
#include "batch/output/record.h"
#include "rtl/atomicfile.h"
#include "rtl/sys.h"

namespace batch {

namespace {

void CPL_STDCALL QuietHandler(CPLErr, CPLErrorNum, const char*) {}

void CPL_STDCALL TakeError(CPLErr level, CPLErrorNum, const char* message) {
    if (level != CE_Failure && level != CE_Fatal && level != CE_Warning) return;
    static_cast<GdalErrors*>(CPLGetErrorHandlerUserData())->Take(level != CE_Warning, message);
}

bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string KeyOf(const std::string& option) { return option.substr(0, option.find('=')); }

std::string Lower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// Drivers whose "file" is no file of its own: a dataset in memory, or a
// description of other datasets.
bool WritesNoFile(const std::string& name) { return SameKey(name, "MEM") || SameKey(name, "VRT"); }

bool Capable(GDALDriverH driver, const char* item) {
    const char* v = GDALGetMetadataItem(driver, item, nullptr);
    return v != nullptr && EQUAL(v, "YES");
}

bool HasWord(const char* list, std::string_view word) {
    if (list == nullptr) return false;
    std::string_view s(list);
    for (size_t p = 0; p < s.size();) {
        size_t end = s.find(' ', p);
        if (end == std::string_view::npos) end = s.size();
        if (s.substr(p, end - p) == word) return true;
        p = end + 1;
    }
    return false;
}

void Replace(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// The polar stereographic systems of the two earth models, made once per
// GDAL thread: a spatial reference is not to be shared between threads.
// Released before the thread ends, while GDAL's own data of the thread lives.
class SpatialReferences {
public:
    SpatialReferences() = default;
    ~SpatialReferences() {
        for (OGRSpatialReferenceH h : srs_)
            if (h != nullptr) OSRRelease(h);
    }
    SpatialReferences(const SpatialReferences&) = delete;
    SpatialReferences& operator=(const SpatialReferences&) = delete;

    OGRSpatialReferenceH Of(EarthModel model) {
        OGRSpatialReferenceH& h = srs_[model == EarthModel::Sphere ? 0 : 1];
        if (h == nullptr) {
            std::string wkt(PrjText(model));
            h = OSRNewSpatialReference(nullptr);
            OSRSetAxisMappingStrategy(h, OAMS_TRADITIONAL_GIS_ORDER);
            const char* text = wkt.c_str();
            if (OSRImportFromWkt(h, const_cast<char**>(&text)) != OGRERR_NONE) {
                OSRRelease(h);
                h = nullptr;
            }
        }
        return h;
    }

private:
    OGRSpatialReferenceH srs_[2] = {nullptr, nullptr};
};

thread_local SpatialReferences* systems = nullptr;

// Drops what is left of a replacement when the writing ends early.
struct Discarded {
    rtl::AtomicFile& file;
    ~Discarded() { rtl::AtomicDiscard(file); }
};

int CPL_STDCALL StopAsked(double, const char*, void* stop) {
    return static_cast<const std::atomic<int>*>(stop)->load(std::memory_order_relaxed) == 0;
}

// GDAL allocates and frees some megabytes for each file. In the worker
// itself, the run's small allocations that outlive a file (the claims of
// output names) land between those, and the allocator loses some 128 KB a
// file for good. In a thread of its own per worker, GDAL has an arena of
// the allocator to itself.
class GdalThread {
public:
    GdalThread() : thread_([this] { Loop(); }) {}
    ~GdalThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    GdalThread(const GdalThread&) = delete;
    GdalThread& operator=(const GdalThread&) = delete;

    // Runs `job` there and waits for it.
    void Run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        cv_.notify_all();
        cv_.wait(lock, [this] { return job_ == nullptr; });
    }

private:
    void Loop() {
        SpatialReferences srs;
        systems = &srs;
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return done_ || job_ != nullptr; });
            if (job_ == nullptr) return;
            lock.unlock();
            (*job_)();
            lock.lock();
            job_ = nullptr;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// The GDAL thread of the calling worker.
GdalThread& WorkersGdalThread() {
    thread_local GdalThread gdal;
    return gdal;
}

class GdalFormat : public OutputFormat {
public:
    GdalFormat(GDALDriverH driver, std::string extension, CPLStringList options, GridOptions grid, bool overviews,
               std::string record)
        : driver_(driver),
          name_(GDALGetDriverShortName(driver)),
          extension_(std::move(extension)),
          options_(std::move(options)),
          grid_(grid),
          netcdf_(SameKey(name_, "netCDF")),
          creates_(Capable(driver, GDAL_DCAP_CREATE)),
          overviews_(overviews),
          record_(std::move(record)) {}

    std::string Extension() const override { return extension_; }
    bool WantsPrj() const override { return false; }
    std::string Write(const Composite& c, const std::string& path, const std::atomic<int>& stop) override {
        std::string result;
        WorkersGdalThread().Run([&] { result = WriteHere(c, path, stop); });
        return result;
    }
    std::string Record() const override { return record_; }
    std::string Recorded(const std::string& path) const override {
        std::string result;
        WorkersGdalThread().Run([&] { result = RecordedHere(path); });
        return result;
    }

private:
    std::string WriteHere(const Composite& c, const std::string& path, const std::atomic<int>& stop);
    std::string RecordedHere(const std::string& path) const;
    GDALDataType CellType() const { return grid_.physical ? GDT_Float32 : GDT_Int16; }
    // A dataset in memory over `cells` (and `flags`, a second band, unless
    // null), with everything the file must carry.
    GDALDatasetH Source(const Composite& c, void* cells, void* flags) const;
    // The overviews of a COG with a flags band, made here: the driver would
    // average the flags like the values.
    bool BuildOverviews(GDALDatasetH ds) const;
    int Bands() const { return grid_.flags ? 2 : 1; }
    // Georeference, NoData, names, the header's items and the record.
    void Describe(GDALDatasetH ds, const Composite& c) const;
    std::string RecordKey() const { return (netcdf_ ? "NC_GLOBAL#" : "") + std::string(kRecordItem); }

    GDALDriverH driver_;
    std::string name_, extension_;
    CPLStringList options_;
    GridOptions grid_;
    bool netcdf_;
    // Writes the file directly rather than copying a dataset in memory. The
    // copy also reopens the new file, and GeoTIFF then looks the system's
    // names up in the PROJ database once more: a quarter of a GeoTIFF's CPU
    // time (bench/gdal_compare).
    bool creates_;
    bool overviews_;  // made in memory and taken over by the driver
    std::string record_;
};

GDALDatasetH GdalFormat::Source(const Composite& c, void* cells, void* flags) const {
    const Georef& g = *c.geo;
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("MEM"), "", g.cols, g.rows, 0, CellType(), nullptr);
    if (ds == nullptr) return nullptr;
    for (void* pointer : {cells, flags}) {
        if (pointer == nullptr) continue;
        char data[64];
        std::snprintf(data, sizeof data, "DATAPOINTER=%p", pointer);
        const char* band_options[] = {data, nullptr};
        if (GDALAddBand(ds, CellType(), const_cast<char**>(band_options)) != CE_None) {
            GDALClose(ds);
            return nullptr;
        }
    }
    Describe(ds, c);
    if (overviews_ && !BuildOverviews(ds)) {
        GDALClose(ds);
        return nullptr;
    }
    return ds;
}

bool GdalFormat::BuildOverviews(GDALDatasetH ds) const {
    // Halved until the overview fits one 512-cell tile, as the COG driver does.
    std::vector<int> levels;
    for (int f = 2; std::max(GDALGetRasterXSize(ds), GDALGetRasterYSize(ds)) / (f / 2) > 512; f *= 2)
        levels.push_back(f);
    if (levels.empty()) return true;
    // The driver in memory builds the overviews of all bands at once; the
    // flags' are then made again by picking.
    if (GDALBuildOverviews(ds, "AVERAGE", static_cast<int>(levels.size()), levels.data(), 0, nullptr, nullptr,
                           nullptr) != CE_None)
        return false;
    GDALRasterBandH flags = GDALGetRasterBand(ds, 2);
    std::vector<GDALRasterBandH> overviews;
    for (int i = 0; i < GDALGetOverviewCount(flags); ++i) overviews.push_back(GDALGetOverview(flags, i));
    return GDALRegenerateOverviews(flags, static_cast<int>(overviews.size()), overviews.data(), "NEAREST", nullptr,
                                   nullptr) == CE_None;
}

void GdalFormat::Describe(GDALDatasetH ds, const Composite& c) const {
    const Georef& g = *c.geo;
    // Upper-left corner, north up; the system's unit is the kilometre.
    double transform[6] = {g.xll_km, g.cell_km, 0.0, g.yll_km + g.rows * g.cell_km, 0.0, -g.cell_km};
    GDALSetGeoTransform(ds, transform);
    GDALSetSpatialRef(ds, systems->Of(g.model));
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    double nodata = grid_.physical ? std::numeric_limits<double>::quiet_NaN() : kInt16Nodata;
    GDALSetRasterNoDataValue(band, nodata);
    // Counts carry what makes them the product's unit; readers apply it.
    if (!grid_.physical) {
        GDALSetRasterScale(band, c.physical.scale());
        GDALSetRasterOffset(band, c.physical.offset());
    }
    std::string unit = PhysicalUnit(c.header.product);
    if (!unit.empty()) GDALSetRasterUnitType(band, unit.c_str());
    GDALSetDescription(band, LongName(c.header, grid_.physical).c_str());
    if (grid_.flags) {
        // In the cells' type, as a GeoTIFF holds one type for all its bands;
        // NoData as band 1's, which no flag value can be.
        GDALRasterBandH flags = GDALGetRasterBand(ds, 2);
        GDALSetRasterNoDataValue(flags, nodata);
        GDALSetDescription(flags, "flags");
        GDALSetMetadataItem(flags, "flag_masks", "1,2,4,8", nullptr);
        GDALSetMetadataItem(flags, "flag_meanings", kFlagMeanings, nullptr);
    }
    // The netCDF driver keeps items named so as global attributes of their own name.
    for (const auto& [key, value] : HeaderItems(c.header))
        GDALSetMetadataItem(ds, (netcdf_ ? "NC_GLOBAL#" + key : key).c_str(), value.c_str(), nullptr);
    GDALSetMetadataItem(ds, RecordKey().c_str(), (c.record.empty() ? record_ : c.record).c_str(), nullptr);
}

std::string GdalFormat::RecordedHere(const std::string& path) const {
    GdalErrors errors;
    QuietHdf5();
    // Only what is inside the file counts: a sidecar of GDAL's own (.aux.xml)
    // is renamed into place before the file and could tell of another one.
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO");
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    std::string record;
    if (ds != nullptr) {
        if (const char* item = GDALGetMetadataItem(ds, RecordKey().c_str(), nullptr)) record = item;
        GDALClose(ds);
    }
    CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
    return record;
}

std::string GdalFormat::WriteHere(const Composite& c, const std::string& path, const std::atomic<int>& stop) {
    GdalErrors errors;
    QuietHdf5();
    // A hidden directory beside the target takes the file and whatever
    // sidecars its driver writes, under their final names.
    rtl::AtomicFile file;
    if (int err = rtl::AtomicCreateDirectory(file, path)) return path + ": " + std::strerror(err);
    Discarded discarded{file};
    std::string temp_path = rtl::AtomicContent(file);
    std::string dir = DirName(path);

    const Georef& g = *c.geo;
    // North up, like the geotransform. GDAL takes the cells as not const; it only reads them.
    void* data = const_cast<void*>(GridCells(c, grid_, true));
    // The flag bytes widened to the cells' type, for a band of that type.
    thread_local std::vector<int16_t> flag_ints;
    thread_local std::vector<float> flag_floats;
    void* flags = nullptr;
    if (grid_.flags) {
        const uint8_t* bytes = GridFlags(c, true);
        size_t cells = static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols);
        if (grid_.physical) {
            flag_floats.assign(bytes, bytes + cells);
            flags = flag_floats.data();
        } else {
            flag_ints.assign(bytes, bytes + cells);
            flags = flag_ints.data();
        }
    }

    // Closing writes what is left; its errors count like any other.
    bool wrote = false;
    if (creates_) {
        if (GDALDatasetH out =
                GDALCreate(driver_, temp_path.c_str(), g.cols, g.rows, Bands(), CellType(), options_.List())) {
            Describe(out, c);
            GDALRasterIOExtraArg extra;
            INIT_RASTERIO_EXTRA_ARG(extra);
            extra.pfnProgress = StopAsked;
            extra.pProgressData = const_cast<std::atomic<int>*>(&stop);
            wrote = true;
            for (int b = 1; b <= Bands() && wrote; ++b)
                wrote = GDALRasterIOEx(GDALGetRasterBand(out, b), GF_Write, 0, 0, g.cols, g.rows, b == 1 ? data : flags,
                                       g.cols, g.rows, CellType(), 0, 0, &extra) == CE_None;
            GDALClose(out);
        }
    } else if (GDALDatasetH source = Source(c, data, flags)) {
        if (GDALDatasetH out = GDALCreateCopy(driver_, temp_path.c_str(), source, TRUE, options_.List(), StopAsked,
                                              const_cast<std::atomic<int>*>(&stop))) {
            wrote = true;
            GDALClose(out);
        }
        GDALClose(source);
    }
    if (stop.load() != 0) return path + ": interrupted";
    if (!wrote || errors.failures() > 0) {
        std::string reason = errors.Last().empty() ? "GDAL driver " + name_ + " could not write it" : errors.Last();
        // Messages name the file the user asked for, not the hidden one.
        Replace(reason, temp_path, path);
        Replace(reason, file.temp, dir);
        return path + ": " + reason;
    }

    struct stat st;
    if (rtl::sys::calls.lstat(temp_path.c_str(), &st) != 0)
        return path + ": GDAL driver " + name_ + " wrote no file of that name";
    // Sidecars first, the file itself last: once it is there, all of it is.
    if (int err = rtl::AtomicCommit(file)) return path + ": " + std::strerror(err);
    return "";
}

}  // namespace

GdalErrors::GdalErrors() { CPLPushErrorHandlerEx(TakeError, this); }
GdalErrors::~GdalErrors() { CPLPopErrorHandler(); }

void GdalErrors::Take(bool failure, const char* message) {
    std::string text = message != nullptr ? message : "";
    // One line: some drivers add where in their source the error arose.
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (failure) {
        ++failures_;
        failure_ = std::move(text);
    } else {
        warning_ = std::move(text);
    }
}

void SetUpGdal() {
    static std::once_flag once;
    std::call_once(once, [] {
        KeepHdf5FromExit();
        QuietHdf5();
        // Threads that have no handler of their own stay silent too.
        CPLSetErrorHandler(QuietHandler);
        GDALAllRegister();
    });
}

std::string MakeGdalFormat(const std::string& name, const std::vector<std::string>& user_options,
                           const GridOptions& grid, std::shared_ptr<OutputFormat>& format) {
    SetUpGdal();
    GdalErrors errors;
    GDALDriverH driver = GDALGetDriverByName(name.c_str());
    if (driver == nullptr) return "--format " + name + ": no such GDAL driver (gdalinfo --formats lists them)";
    std::string real = GDALGetDriverShortName(driver);
    auto capable = [driver](const char* item) { return Capable(driver, item); };
    if (!capable(GDAL_DCAP_RASTER)) return "--format " + real + ": not a raster driver";
    if (!capable(GDAL_DCAP_CREATE) && !capable(GDAL_DCAP_CREATECOPY))
        return "--format " + real + ": the driver cannot create files";
    if (WritesNoFile(real)) return "--format " + real + ": the driver writes no file of its own";
    const char* type = grid.physical ? "Float32" : "Int16";
    const char* types = GDALGetMetadataItem(driver, GDAL_DMD_CREATIONDATATYPES, nullptr);
    if (types != nullptr && *types != '\0' && !HasWord(types, type))
        return "--format " + real + ": the driver cannot store " + type + " cells (it takes " + types + ")";

    std::vector<std::string> options;
    for (const std::string& o : user_options) {
        size_t eq = o.find('=');
        if (eq == std::string::npos || eq == 0) return "--co " + o + ": not KEY=VALUE";
        options.push_back(o);
    }
    std::vector<std::string> defaults;
    // Of these grids of mostly zeros and NoData, Float32 files deflate best
    // without a predictor: with the floating-point one they are 1.6 to 2.4
    // times as large, with differences 1.2 times (RW, RY, RE, RV samples).
    bool cog = SameKey(real, "COG");
    if (SameKey(real, "GTiff"))
        defaults = {"COMPRESS=DEFLATE", grid.physical ? "PREDICTOR=1" : "PREDICTOR=2", "TILED=YES"};
    else if (cog)
        // Averages: the driver's cubic default makes negative rain in overviews.
        defaults = {"COMPRESS=DEFLATE", "RESAMPLING=AVERAGE"};
    for (const std::string& d : defaults) {
        bool given = false;
        for (const std::string& o : user_options) given = given || SameKey(KeyOf(o), KeyOf(d));
        if (!given) options.push_back(d);
    }
    CPLStringList list;
    for (const std::string& o : options) list.AddString(o.c_str());
    // GDAL would only warn and go on without the option; a typo must not pass unseen.
    if (!GDALValidateCreationOptions(driver, list.List()))
        return "--co: " + (errors.Last().empty() ? "creation options not taken by " + real : errors.Last());

    const char* ext = GDALGetMetadataItem(driver, GDAL_DMD_EXTENSION, nullptr);
    std::string extension = ext != nullptr ? ext : "";
    if (extension.empty()) {
        const char* exts = GDALGetMetadataItem(driver, GDAL_DMD_EXTENSIONS, nullptr);
        std::string all = exts != nullptr ? exts : "";
        extension = all.substr(0, all.find(' '));
    }
    if (extension.empty()) extension = Lower(real);
    // Flags must not be averaged: such a COG gets its overviews made here,
    // unless the user chose the resampling or the overviews.
    bool own_overviews = false;
    if (cog && grid.flags) {
        own_overviews = true;
        for (const std::string& o : user_options)
            for (const char* key : {"RESAMPLING", "OVERVIEW_RESAMPLING", "OVERVIEWS", "OVERVIEW_COUNT"})
                if (SameKey(KeyOf(o), key)) own_overviews = false;
        if (own_overviews) list.SetNameValue("OVERVIEWS", "FORCE_USE_EXISTING");
    }
    format = std::make_shared<GdalFormat>(driver, "." + extension, std::move(list), grid, own_overviews,
                                          RecordText(real, options, grid));
    return "";
}

}  // namespace batch

// What the program looks up when it loads this module.
extern "C" const batch::ModuleEntry* regnolt_batch_module(void) {
    static const batch::ModuleEntry entry{batch::kModuleAbi, sizeof(batch::ModuleEntry), REGNOLT_MODULE_VERSION, "gdal",
                                          &batch::MakeGdalFormat, nullptr, nullptr, &batch::ReadVectorAreas, nullptr, nullptr,
                                          nullptr, nullptr};
    return &entry;
}
