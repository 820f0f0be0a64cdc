#include "batch/output/stack.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include <hdf5.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <netcdf.h>
#include <proj.h>

#include "batch/decode/cells.h"
#include "batch/decode/hdf5_quiet.h"
#include "batch/decode/regrid.h"
#include "batch/output/module_abi.h"
#include "batch/output/outputs.h"
#include "batch/output/record.h"
#include "batch/output/stack_join.h"
#include "rtl/atomicfile.h"

namespace batch {

namespace {

// The systems of the .prj texts as OGC WKT 1, which the CF conventions ask
// for, the way GDAL writes them; in metres like the cube's x and y, which
// readers that take the CF attributes assume.
constexpr const char* kSphereWkt =
    "PROJCS[\"Radolan_Projection\",GEOGCS[\"GCS_Radolan_Coordinate_System\",DATUM[\"D_Radolan_Kugel\","
    "SPHEROID[\"Erdkugel\",6370040,0]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Polar_Stereographic\"],PARAMETER[\"latitude_of_origin\",60],PARAMETER[\"central_meridian\",10],"
    "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],"
    "AXIS[\"Easting\",SOUTH],AXIS[\"Northing\",SOUTH]]";
constexpr const char* kWgs84Wkt =
    "PROJCS[\"Radolan_Projection_WGS84\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Polar_Stereographic\"],PARAMETER[\"latitude_of_origin\",60],"
    "PARAMETER[\"central_meridian\",10],PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],"
    "UNIT[\"metre\",1],AXIS[\"Easting\",SOUTH],AXIS[\"Northing\",SOUTH]]";

// What the cube takes from its first composite; `geo` is the cube's grid
// (--grid, else the first composite's).
struct Reference {
    Header header;
    const Georef* geo;
    int precision;
    Physical physical;  // of the counts, for CF packing
};

// The library's text, with the cause from the system where HDF5 only says it failed.
std::string NcReason(int status, int err) {
    std::string reason = nc_strerror(status);
    if (status == NC_EHDFERR && (err == ENOSPC || err == EFBIG || err == EDQUOT || err == EIO || err == EROFS))
        reason += std::string(" (") + std::strerror(err) + ")";
    return reason;
}

// Steps [first, first + n) of the grid `g` in `dataset`, through HDF5's
// filters: written from `out`, or read into `in`; "" or the failure.
std::string Slab(hid_t dataset, hid_t type, size_t first, size_t n, const Georef& g, const void* out, void* in) {
    const hsize_t start[3] = {first, 0, 0};
    const hsize_t count[3] = {n, static_cast<hsize_t>(g.rows), static_cast<hsize_t>(g.cols)};
    hid_t memory = H5Screate_simple(3, count, nullptr);
    hid_t space = H5Dget_space(dataset);
    errno = 0;
    bool ok = H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
              (out != nullptr ? H5Dwrite(dataset, type, memory, space, H5P_DEFAULT, out)
                              : H5Dread(dataset, type, memory, space, H5P_DEFAULT, in)) >= 0;
    H5Sclose(space);
    H5Sclose(memory);
    return ok ? "" : NcReason(NC_EHDFERR, errno);
}

// One composite seen before the cube is planned, with its place in the run's order.
struct Seen {
    size_t input, ordinal;
    std::string label;
    CompositeKind kind;
    int64_t minutes;  // the valid time
    int64_t lead;
};

// A variable name of letters, digits and underscores: "%J" becomes "_J".
std::string VariableName(const std::string& product) {
    std::string name;
    for (char ch : product) name += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') ? ch : '_';
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name = "_" + name;
    return name;
}

// The netCDF calls of the definition, the first error kept.
struct Definer {
    int ncid;
    int status = NC_NOERR;

    void operator()(int s) {
        if (status == NC_NOERR) status = s;
    }
    void Text(int var, const char* name, const std::string& value) {
        (*this)(nc_put_att_text(ncid, var, name, value.size(), value.c_str()));
    }
    void Double(int var, const char* name, double value) {
        (*this)(nc_put_att_double(ncid, var, name, NC_DOUBLE, 1, &value));
    }
    // The time axis of the cube and of the series: a time stamp is the end
    // of its interval, and the bounds say so.
    void TimeAxis(int time_dim, int nv_dim, int& time_var, int& bounds_var) {
        (*this)(nc_def_var(ncid, "time", NC_INT, 1, &time_dim, &time_var));
        Text(time_var, "standard_name", "time");
        Text(time_var, "long_name", "end of the interval (for a forecast its valid time)");
        Text(time_var, "units", "minutes since 1970-01-01 00:00:00");
        Text(time_var, "calendar", "standard");
        Text(time_var, "axis", "T");
        Text(time_var, "bounds", "time_bnds");
        int bounds_dims[2] = {time_dim, nv_dim};
        (*this)(nc_def_var(ncid, "time_bnds", NC_INT, 2, bounds_dims, &bounds_var));
        Text(bounds_var, "units", "minutes since 1970-01-01 00:00:00");
        Text(bounds_var, "calendar", "standard");
    }
};

// The longitude and latitude of every cell centre of `g`, southern row
// first, in degrees; "" or PROJ's reason.
std::string LonLat(const Georef& g, std::vector<float>& lon, std::vector<float>& lat) {
    // The systems of the .prj texts: kilometres, true scale at 60 N.
    std::string def = std::string("+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +x_0=0 +y_0=0 +units=km ") +
                      (g.model == EarthModel::Sphere ? "+R=6370040" : "+ellps=WGS84");
    PJ_CONTEXT* ctx = proj_context_create();
    PJ* pj = proj_create(ctx, def.c_str());
    if (pj == nullptr) {
        std::string why = proj_context_errno_string(ctx, proj_context_errno(ctx));
        proj_context_destroy(ctx);
        return "PROJ: " + why;
    }
    size_t n = static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols);
    std::vector<double> x(n), y(n);
    for (int i = 0; i < g.rows; ++i)
        for (int j = 0; j < g.cols; ++j) {
            size_t k = static_cast<size_t>(i) * static_cast<size_t>(g.cols) + static_cast<size_t>(j);
            x[k] = g.xll_km + (0.5 + j) * g.cell_km;
            y[k] = g.yll_km + (0.5 + i) * g.cell_km;
        }
    proj_trans_generic(pj, PJ_INV, x.data(), sizeof(double), n, y.data(), sizeof(double), n, nullptr, 0, 0, nullptr,
                       0, 0);
    proj_destroy(pj);
    proj_context_destroy(ctx);
    lon.resize(n);
    lat.resize(n);
    for (size_t k = 0; k < n; ++k) {
        lon[k] = static_cast<float>(proj_todeg(x[k]));
        lat[k] = static_cast<float>(proj_todeg(y[k]));
    }
    return "";
}

class NetcdfStack : public Stack {
public:
    NetcdfStack(std::string path, GridOptions grid, int level, CubeChunks chunks = {1, 0, 0});
    ~NetcdfStack() override { Discard(); }
    NetcdfStack(const NetcdfStack&) = delete;
    NetcdfStack& operator=(const NetcdfStack&) = delete;

    const std::string& path() const override { return path_; }
    void Look(const Composite& c, const std::string& label, size_t input, size_t ordinal) override;
    std::string Plan(bool dry_run, const Georef* grid) override;
    std::string PlanWindows(const Composite& like, const std::vector<WindowSpan>& windows, bool dry_run) override;
    Check AddWindow(const Composite& c, const std::string& label, int64_t present, const std::atomic<int>& stop) override;
    Check Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) override;
    std::string Finish(bool stopped) override;
    void PlanAsMet() override { as_met_ = true; }
    void Met(const Composite& c, const std::string& label) override;

    // Instead of Plan, for a single file: a cube of the one composite `c`
    // from `label`, then the new file under its hidden name.
    std::string PlanOne(const Composite& c, const std::string& label);
    // The record (record.h) the file is to carry as a global attribute.
    void SetRecord(std::string record) { record_ = std::move(record); }

private:
    std::string Create();
    void Discard();
    // The time axis into the defined file: its values and bounds, and a
    // forecast's reference times and leads where `reference_var` is one.
    void PutAxis(Definer& def, int time_var, int bounds_var, int reference_var, int period_var) const;
    // The steps of the row of chunks that begins at step `first`.
    size_t RowSteps(size_t first) const {
        return as_met_ && !met_done_ ? chunk_steps_ : std::min(chunk_steps_, times_.size() - first);
    }
    // Of a cube planned as met, the time axis into the defined file; the
    // netCDF status.
    int WriteMetAxis();
    // Of a cube planned as met, the steps written again under a hidden name
    // of their own in the order of time, as a cube planned by a look would
    // hold them, and that file put in place; "" or the failure.
    std::string Rewrite();
    // Writes steps [first, first + n) from `cells` (and `flags`), n whole
    // grids; false with broken_ set when the library failed.
    bool WriteSteps(size_t first, size_t n, const void* cells, const uint8_t* flags);
    // The data (or flags) of a whole row of chunks, each chunk filtered by
    // the calling worker and written as it is; "" or the failure.
    std::string WriteChunkRow(hid_t dataset, size_t first, size_t n, const unsigned char* cells, size_t cell_bytes,
                              bool shuffle);
    // Steps of a row some of whose chunks exist: through HDF5's filters.
    std::string WritePart(hid_t dataset, hid_t type, size_t first, size_t n, const void* cells);
    // From the defined file to its data sets under HDF5, or back.
    std::string OpenDatasets();
    void CloseDatasets();

    // The steps of one row of chunks, gathered until all are in.
    struct ChunkRow {
        std::vector<unsigned char> cells, flags;
        std::vector<char> in;  // of each step, whether it is in
        size_t have = 0;
    };
    CompositeKind RefKind() const { return {ref_->header.product, ref_->geo, ref_->precision}; }

    std::string path_;
    GridOptions grid_;
    int level_;
    bool dry_run_ = false;

    std::unique_ptr<Reference> ref_;   // null: no composite for the cube
    std::vector<Seen> seen_;           // until planned
    std::pair<size_t, size_t> ref_at_{};  // the place of ref_'s composite in the run's order
    std::vector<int64_t> times_;       // valid times, minutes since 1970, sorted
    std::vector<int64_t> leads_;       // the lead of the composite at each time
    std::vector<std::string> owners_;  // the label that holds each time
    std::vector<char> claimed_, written_;
    // Of a cube of windows: their starts, the steps each expects and has.
    bool windows_ = false;
    std::vector<int64_t> starts_, expected_, present_;
    int present_var_ = -1;
    // The grid each composite was read on; of windows, their steps from other grids.
    std::vector<const Georef*> grids_;
    std::vector<int64_t> regridded_;

    std::mutex claims_;  // owners_, claimed_, broken_
    std::mutex file_;    // the netCDF library, written_
    std::string broken_;
    rtl::AtomicFile replacement_;  // the new file under its hidden name
    int ncid_ = -1, data_var_ = -1, flags_var_ = -1;
    std::string record_;

    CubeChunks chunks_;  // as asked; the steps fixed by Create
    size_t chunk_steps_ = 1;
    size_t chunk_[3] = {1, 1, 1};
    std::string data_name_;
    // The data are written under HDF5 once the netCDF library has defined the file.
    hid_t h5file_ = H5I_INVALID_HID, h5data_ = H5I_INVALID_HID, h5flags_ = H5I_INVALID_HID;
    std::mutex rows_;    // open_, spilled_
    std::map<size_t, ChunkRow> open_;  // by the index of the row of chunks
    // The cells and flags of rows written, for the next rows.
    std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>> spare_rows_;
    std::vector<char> spilled_;        // rows written step by step

    // Planned as met: the step of each time, and whether the file written
    // differs from one planned by a look (times out of order, composites
    // placed from other grids, fewer steps than a chunk would take).
    bool as_met_ = false, met_done_ = false, rewrite_ = false;
    const Georef* met_grid_ = nullptr;
    std::unordered_map<int64_t, size_t> met_index_;
    const std::atomic<int>* stop_ = nullptr;  // the run's, from the first Add: a stop ends the writing once more
};

NetcdfStack::NetcdfStack(std::string path, GridOptions grid, int level, CubeChunks chunks)
    : path_(std::move(path)), grid_(grid), level_(level), chunks_(chunks) {
    KeepHdf5FromExit();
    QuietHdf5();
}

void NetcdfStack::Look(const Composite& c, const std::string& label, size_t input, size_t ordinal) {
    std::lock_guard lock(claims_);
    seen_.push_back({input, ordinal, label, CompositeKind::Of(c), ValidMinutes(c.header), LeadMinutes(c.header)});
    std::pair<size_t, size_t> at{input, ordinal};
    if (!ref_ || at < ref_at_) {
        ref_.reset(new Reference{c.header, c.geo, c.header.precision.value_or(0), c.physical});
        ref_at_ = at;
    }
}

std::string NetcdfStack::Plan(bool dry_run, const Georef* grid) {
    dry_run_ = dry_run;
    if (as_met_) {
        // The first composite met sets the cube and creates the file.
        met_grid_ = grid;
        return "";
    }
    if (ref_ && grid) ref_->geo = grid;
    // In the order of the input list: the first composite sets the cube,
    // the first of each time holds it.
    std::sort(seen_.begin(), seen_.end(), [](const Seen& a, const Seen& b) {
        return std::tie(a.input, a.ordinal) < std::tie(b.input, b.ordinal);
    });
    std::map<int64_t, std::tuple<std::string, int64_t, const Georef*>> owner;
    if (ref_)
        for (Seen& s : seen_)
            if (RefKind().Mismatch(s.kind, "the stack").empty())
                owner.emplace(s.minutes, std::make_tuple(std::move(s.label), s.lead, s.kind.geo));
    std::vector<Seen>().swap(seen_);
    for (auto& [minutes, label_lead_grid] : owner) {
        times_.push_back(minutes);
        owners_.push_back(std::move(std::get<0>(label_lead_grid)));
        leads_.push_back(std::get<1>(label_lead_grid));
        grids_.push_back(std::get<2>(label_lead_grid));
    }
    claimed_.assign(times_.size(), 0);
    written_.assign(times_.size(), 0);
    if (!ref_ || dry_run) return "";
    return Create();
}

void NetcdfStack::Met(const Composite& c, const std::string& label) {
    std::lock_guard file(file_);
    std::lock_guard lock(claims_);
    if (!ref_) {
        ref_.reset(new Reference{c.header, met_grid_ != nullptr ? met_grid_ : c.geo, c.header.precision.value_or(0), c.physical});
        if (!dry_run_)
            if (std::string why = Create(); !why.empty()) broken_ = why;
    }
    if (!RefKind().Mismatch(CompositeKind::Of(c), "the stack").empty()) return;
    int64_t minutes = ValidMinutes(c.header);
    // A second of its time: Add tells it.
    if (!met_index_.emplace(minutes, times_.size()).second) return;
    if ((!times_.empty() && minutes < times_.back()) || c.geo != ref_->geo) rewrite_ = true;
    times_.push_back(minutes);
    leads_.push_back(LeadMinutes(c.header));
    owners_.push_back(label);
    grids_.push_back(c.geo);
    claimed_.push_back(0);
    written_.push_back(0);
    if (h5data_ < 0 || !broken_.empty()) return;
    // The data sets grow by each step met, before any worker writes it.
    const hsize_t extent[3] = {times_.size(), static_cast<hsize_t>(ref_->geo->rows), static_cast<hsize_t>(ref_->geo->cols)};
    QuietHdf5();
    errno = 0;
    if (H5Dset_extent(h5data_, extent) < 0 || (h5flags_ >= 0 && H5Dset_extent(h5flags_, extent) < 0))
        broken_ = NcReason(NC_EHDFERR, errno);
}

std::string NetcdfStack::PlanWindows(const Composite& like, const std::vector<WindowSpan>& windows, bool dry_run) {
    dry_run_ = dry_run;
    windows_ = true;
    ref_.reset(new Reference{like.header, like.geo, like.header.precision.value_or(0), like.physical});
    for (const WindowSpan& w : windows) {
        times_.push_back(w.end);
        starts_.push_back(w.start);
        expected_.push_back(w.expected);
        owners_.push_back(w.label);
        regridded_.push_back(w.regridded);
    }
    leads_.assign(times_.size(), 0);
    present_.assign(times_.size(), 0);
    claimed_.assign(times_.size(), 0);
    written_.assign(times_.size(), 0);
    if (dry_run) return "";
    return Create();
}

Check NetcdfStack::AddWindow(const Composite& c, const std::string& label, int64_t present,
                             const std::atomic<int>& stop) {
    auto at = std::lower_bound(times_.begin(), times_.end(), ValidMinutes(c.header));
    if (at != times_.end() && *at == ValidMinutes(c.header)) {
        std::lock_guard lock(claims_);
        present_[static_cast<size_t>(at - times_.begin())] = present;
    }
    return Add(c, label, stop);
}

std::string NetcdfStack::PlanOne(const Composite& c, const std::string& label) {
    ref_.reset(new Reference{c.header, c.geo, c.header.precision.value_or(0), c.physical});
    times_ = {ValidMinutes(c.header)};
    leads_ = {LeadMinutes(c.header)};
    owners_ = {label};
    claimed_.assign(1, 0);
    written_.assign(1, 0);
    return Create();
}

std::string NetcdfStack::Create() {
    // The library writes over a hidden empty file of the mode of new files.
    if (int err = rtl::AtomicCreateNamed(replacement_, path_)) return std::strerror(err);

    const Reference& r = *ref_;
    const Georef& g = *r.geo;
    int ncid;
    int status = nc_create(rtl::AtomicContent(replacement_).c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid);
    if (status != NC_NOERR) {
        Discard();
        return nc_strerror(status);
    }
    ncid_ = ncid;
    Definer def{ncid};
    int time_dim, y_dim, x_dim, nv_dim, time_var, bounds_var, y_var, x_var, crs_var;
    int reference_var = -1, period_var = -1, lat_var = -1, lon_var = -1, expected_var = -1;
    def(nc_def_dim(ncid, "time", NC_UNLIMITED, &time_dim));
    def(nc_def_dim(ncid, "y", static_cast<size_t>(g.rows), &y_dim));
    def(nc_def_dim(ncid, "x", static_cast<size_t>(g.cols), &x_dim));
    def(nc_def_dim(ncid, "nv", 2, &nv_dim));

    def.TimeAxis(time_dim, nv_dim, time_var, bounds_var);
    bool forecast = r.header.vv.has_value();
    std::string coordinates;
    if (forecast) {
        def(nc_def_var(ncid, "forecast_reference_time", NC_INT, 1, &time_dim, &reference_var));
        def.Text(reference_var, "standard_name", "forecast_reference_time");
        def.Text(reference_var, "long_name", "base time of the forecast");
        def.Text(reference_var, "units", "minutes since 1970-01-01 00:00:00");
        def.Text(reference_var, "calendar", "standard");
        def(nc_def_var(ncid, "forecast_period", NC_INT, 1, &time_dim, &period_var));
        def.Text(period_var, "standard_name", "forecast_period");
        def.Text(period_var, "long_name", "lead time of the forecast");
        def.Text(period_var, "units", "minutes");
        coordinates = "forecast_reference_time forecast_period";
    }
    def(nc_def_var(ncid, "y", NC_DOUBLE, 1, &y_dim, &y_var));
    def.Text(y_var, "standard_name", "projection_y_coordinate");
    def.Text(y_var, "long_name", "y coordinate of projection (cell centre)");
    def.Text(y_var, "units", "m");
    def.Text(y_var, "axis", "Y");
    def(nc_def_var(ncid, "x", NC_DOUBLE, 1, &x_dim, &x_var));
    def.Text(x_var, "standard_name", "projection_x_coordinate");
    def.Text(x_var, "long_name", "x coordinate of projection (cell centre)");
    def.Text(x_var, "units", "m");
    def.Text(x_var, "axis", "X");

    def(nc_def_var(ncid, "crs", NC_INT, 0, nullptr, &crs_var));
    def.Text(crs_var, "grid_mapping_name", "polar_stereographic");
    def.Double(crs_var, "straight_vertical_longitude_from_pole", 10.0);
    def.Double(crs_var, "standard_parallel", 60.0);
    def.Double(crs_var, "latitude_of_projection_origin", 90.0);
    def.Double(crs_var, "false_easting", 0.0);
    def.Double(crs_var, "false_northing", 0.0);
    def.Double(crs_var, "longitude_of_prime_meridian", 0.0);
    if (g.model == EarthModel::Sphere) {
        def.Double(crs_var, "earth_radius", 6370040.0);
    } else {
        def.Double(crs_var, "semi_major_axis", 6378137.0);
        def.Double(crs_var, "inverse_flattening", 298.257223563);
    }
    def.Text(crs_var, "crs_wkt", g.model == EarthModel::Sphere ? kSphereWkt : kWgs84Wkt);

    int plane[2] = {y_dim, x_dim};
    if (grid_.lonlat) {
        def(nc_def_var(ncid, "lat", NC_FLOAT, 2, plane, &lat_var));
        def.Text(lat_var, "standard_name", "latitude");
        def.Text(lat_var, "long_name", "latitude of the cell centre");
        def.Text(lat_var, "units", "degrees_north");
        def(nc_def_var(ncid, "lon", NC_FLOAT, 2, plane, &lon_var));
        def.Text(lon_var, "standard_name", "longitude");
        def.Text(lon_var, "long_name", "longitude of the cell centre");
        def.Text(lon_var, "units", "degrees_east");
        if (level_ > 0) {
            def(nc_def_var_deflate(ncid, lat_var, 1, 1, level_));
            def(nc_def_var_deflate(ncid, lon_var, 1, 1, level_));
        }
        coordinates += std::string(coordinates.empty() ? "" : " ") + "lat lon";
    }

    int dims[3] = {time_dim, y_dim, x_dim};
    std::string name = VariableName(r.header.product);
    def(nc_def_var(ncid, name.c_str(), grid_.physical ? NC_FLOAT : NC_SHORT, 3, dims, &data_var_));
    // No side larger than the cube's: the steps fix how many are gathered.
    auto side = [](size_t asked, size_t extent) { return std::max<size_t>(1, std::min(asked == 0 ? extent : asked, extent)); };
    // Planned as met, the cube's length is not known yet.
    chunk_steps_ = as_met_ ? std::max<size_t>(1, chunks_.steps) : side(chunks_.steps, times_.size());
    const size_t cell_bytes = (grid_.physical ? sizeof(float) : sizeof(int16_t)) + (grid_.flags ? 1 : 0);
    if (chunk_steps_ * static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols) * cell_bytes > kMaxChunkRowBytes) {
        Discard();
        return "--chunks: " + std::to_string(chunk_steps_) + " steps of a " + std::to_string(g.rows) + " x " +
               std::to_string(g.cols) + " grid are more than the " + std::to_string(kMaxChunkRowBytes >> 20) +
               " MiB a row of chunks may hold in memory";
    }
    chunk_[0] = chunk_steps_;
    chunk_[1] = side(chunks_.rows, static_cast<size_t>(g.rows));
    chunk_[2] = side(chunks_.cols, static_cast<size_t>(g.cols));
    size_t* chunk = chunk_;
    data_name_ = name;
    spilled_.assign((times_.size() + chunk_steps_ - 1) / chunk_steps_, 0);
    def(nc_def_var_chunking(ncid, data_var_, NC_CHUNKED, chunk));
    // Shuffled bytes deflate better: the high bytes are mostly signs and zeros.
    if (level_ > 0) def(nc_def_var_deflate(ncid, data_var_, 1, 1, level_));
    std::string unit = PhysicalUnit(r.header.product);
    if (grid_.physical) {
        float fill = std::numeric_limits<float>::quiet_NaN();
        def(nc_def_var_fill(ncid, data_var_, NC_FILL, &fill));
    } else {
        short fill = kInt16Nodata;
        def(nc_def_var_fill(ncid, data_var_, NC_FILL, &fill));
        // Packed by CF: readers unpack the counts to the product's unit, in
        // double, so that sums of them never overflow a short.
        def.Double(data_var_, "scale_factor", r.physical.scale());
        def.Double(data_var_, "add_offset", r.physical.offset());
    }
    if (!unit.empty()) def.Text(data_var_, "units", unit);
    if (unit == "mm") def.Text(data_var_, "standard_name", "lwe_thickness_of_precipitation_amount");
    if (unit == "dBZ") def.Text(data_var_, "standard_name", "equivalent_reflectivity_factor");
    if (!CellMethods(r.header).empty()) def.Text(data_var_, "cell_methods", CellMethods(r.header).c_str());
    // Readers see the unpacked values.
    def.Text(data_var_, "long_name", LongName(r.header, true));
    def.Text(data_var_, "grid_mapping", "crs");
    if (!coordinates.empty()) def.Text(data_var_, "coordinates", coordinates);
    std::string ancillary = (grid_.flags ? name + "_flags" : "") + (windows_ ? " steps_present steps_expected" : "");
    if (!ancillary.empty() && ancillary[0] == ' ') ancillary.erase(0, 1);
    if (!ancillary.empty()) def.Text(data_var_, "ancillary_variables", ancillary);

    // The four flag bits of every cell, lossless beside the values; only
    // when asked for: tools that reduce over time (cdo timsum) take every
    // variable of the time axis and cannot sum bytes of bits.
    flags_var_ = -1;
    if (grid_.flags) {
        def(nc_def_var(ncid, (name + "_flags").c_str(), NC_UBYTE, 3, dims, &flags_var_));
        def(nc_def_var_chunking(ncid, flags_var_, NC_CHUNKED, chunk));
        if (level_ > 0) def(nc_def_var_deflate(ncid, flags_var_, 0, 1, level_));
        def(nc_def_var_fill(ncid, flags_var_, NC_NOFILL, nullptr));
        const unsigned char masks[4] = {1, 2, 4, 8};
        def(nc_put_att_uchar(ncid, flags_var_, "flag_masks", NC_UBYTE, 4, masks));
        def.Text(flags_var_, "flag_meanings", kFlagMeanings);
        def.Text(flags_var_, "long_name", r.header.product + " flag bits of each cell (pixel word >> 12)");
        def.Text(flags_var_, "grid_mapping", "crs");
        if (!coordinates.empty()) def.Text(flags_var_, "coordinates", coordinates);
    }

    def.Text(NC_GLOBAL, "Conventions", "CF-1.8");
    if (windows_) {
        // The steps of each window: what its values are made of.
        def(nc_def_var(ncid, "steps_expected", NC_INT, 1, &time_dim, &expected_var));
        def.Text(expected_var, "long_name", "steps the window expects");
        def(nc_def_var(ncid, "steps_present", NC_INT, 1, &time_dim, &present_var_));
        def.Text(present_var_, "long_name", "steps of the window present");
    }
    // Which composites were placed onto the cube's grid from another (only
    // where any was): the grid of each, or the count of each window's.
    int source_var = -1, regridded_var = -1;
    std::vector<int> sources;
    std::vector<std::string> grid_names{GridName(g)};
    for (const Georef* from : grids_) {
        std::string name = GridName(*from);
        auto at = std::find(grid_names.begin(), grid_names.end(), name);
        if (at == grid_names.end()) at = grid_names.insert(grid_names.end(), name);
        sources.push_back(static_cast<int>(at - grid_names.begin()));
    }
    auto placed = static_cast<int64_t>(std::count_if(sources.begin(), sources.end(), [](int k) { return k != 0; }));
    int64_t steps_placed = 0;
    for (int64_t n : regridded_) steps_placed += n;
    const std::string how = " onto " + GridName(g) + " by the nearest cell of each cell centre";
    if (placed > 0) {
        def(nc_def_var(ncid, "source_grid", NC_INT, 1, &time_dim, &source_var));
        def.Text(source_var, "long_name", "grid the composite was read on; any but the first placed" + how);
        std::vector<int> values(grid_names.size());
        std::string meanings;
        for (size_t k = 0; k < grid_names.size(); ++k) {
            values[k] = static_cast<int>(k);
            std::string word = grid_names[k];
            std::replace(word.begin(), word.end(), ':', '_');
            meanings += (k == 0 ? "" : " ") + word;
        }
        def(nc_put_att_int(ncid, source_var, "flag_values", NC_INT, values.size(), values.data()));
        def.Text(source_var, "flag_meanings", meanings);
        std::string others;
        for (size_t k = 1; k < grid_names.size(); ++k) others += (k == 1 ? "" : ", ") + grid_names[k];
        def.Text(NC_GLOBAL, "regridded",
                 std::to_string(placed) + " of " + std::to_string(times_.size()) + " composites, from " + others + "," + how);
    }
    if (steps_placed > 0) {
        def(nc_def_var(ncid, "steps_regridded", NC_INT, 1, &time_dim, &regridded_var));
        def.Text(regridded_var, "long_name", "steps of the window placed from another grid" + how);
        def.Text(NC_GLOBAL, "regridded", std::to_string(steps_placed) + " steps of the windows, from other grids," + how);
    }
    def.Text(NC_GLOBAL, "title",
             r.header.product + (!windows_ ? " composites" : CellMethods(r.header) == "time: sum" ? " sums" : " maxima"));
    def.Text(NC_GLOBAL, "source", "regnolt-batch");
    if (!record_.empty()) def.Text(NC_GLOBAL, kRecordItem, record_);
    if (!part.empty()) def.Text(NC_GLOBAL, kPartItem, part);
    for (const auto& [key, value] : HeaderItems(r.header)) {
        // They belong to each step.
        if (key == "TIME" || key == "TIME_START" || key == "SITES" || key == "CELL_METHODS" ||
            (windows_ && (key == "INTERVAL" || key == "WINDOW_START" || key == "WINDOW_END" ||
                          key == "STEPS_EXPECTED" || key == "STEPS_PRESENT")) ||
            key.rfind("FORECAST_", 0) == 0)
            continue;
        std::string name = key;
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        def.Text(NC_GLOBAL, name.c_str(), value);
    }
    def(nc_enddef(ncid));
    // Every chunk is written whole once (but those of a row written step by
    // step): a chunk cache would only hold memory.
    def(nc_set_var_chunk_cache(ncid, data_var_, 0, 1, 1.0f));
    if (flags_var_ >= 0) def(nc_set_var_chunk_cache(ncid, flags_var_, 0, 1, 1.0f));

    PutAxis(def, time_var, bounds_var, reference_var, period_var);
    size_t start = 0, count = times_.size();
    if (windows_) {
        std::vector<int> expected(expected_.begin(), expected_.end());
        def(nc_put_vara_int(ncid, expected_var, &start, &count, expected.data()));
    }
    if (source_var >= 0) def(nc_put_vara_int(ncid, source_var, &start, &count, sources.data()));
    if (regridded_var >= 0) {
        std::vector<int> regridded(regridded_.begin(), regridded_.end());
        def(nc_put_vara_int(ncid, regridded_var, &start, &count, regridded.data()));
    }
    if (grid_.lonlat && def.status == NC_NOERR) {
        std::vector<float> lon, lat;
        std::string why = LonLat(g, lon, lat);
        if (!why.empty()) {
            Discard();
            return why;
        }
        def(nc_put_var_float(ncid, lat_var, lat.data()));
        def(nc_put_var_float(ncid, lon_var, lon.data()));
    }
    std::vector<double> ys(static_cast<size_t>(g.rows)), xs(static_cast<size_t>(g.cols));
    // Cell centres in metres, the southern row first like the composite.
    for (int i = 0; i < g.rows; ++i) ys[static_cast<size_t>(i)] = 1000 * (g.yll_km + (0.5 + i) * g.cell_km);
    for (int j = 0; j < g.cols; ++j) xs[static_cast<size_t>(j)] = 1000 * (g.xll_km + (0.5 + j) * g.cell_km);
    def(nc_put_var_double(ncid, y_var, ys.data()));
    def(nc_put_var_double(ncid, x_var, xs.data()));
    if (def.status != NC_NOERR) {
        Discard();
        return nc_strerror(def.status);
    }
    // The library's part is done: the steps go in under HDF5.
    errno = 0;
    status = nc_close(ncid_);
    ncid_ = -1;
    if (status != NC_NOERR) {
        std::string reason = NcReason(status, errno);
        Discard();
        return reason;
    }
    std::string reason = OpenDatasets();
    if (!reason.empty()) Discard();
    return reason;
}

std::string NetcdfStack::OpenDatasets() {
    QuietHdf5();
    errno = 0;
    h5file_ = H5Fopen(rtl::AtomicContent(replacement_).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (h5file_ < 0) return NcReason(NC_EHDFERR, errno);
    // Whole chunks go past any cache; the steps of a spilled row read theirs each time.
    hid_t access = H5Pcreate(H5P_DATASET_ACCESS);
    H5Pset_chunk_cache(access, 0, 0, 1.0);
    const hsize_t extent[3] = {times_.size(), static_cast<hsize_t>(ref_->geo->rows), static_cast<hsize_t>(ref_->geo->cols)};
    h5data_ = H5Dopen2(h5file_, data_name_.c_str(), access);
    bool ok = h5data_ >= 0 && H5Dset_extent(h5data_, extent) >= 0;
    if (ok && flags_var_ >= 0) {
        h5flags_ = H5Dopen2(h5file_, (data_name_ + "_flags").c_str(), access);
        ok = h5flags_ >= 0 && H5Dset_extent(h5flags_, extent) >= 0;
    }
    H5Pclose(access);
    return ok ? "" : NcReason(NC_EHDFERR, errno);
}

void NetcdfStack::CloseDatasets() {
    if (h5flags_ >= 0) H5Dclose(h5flags_);
    if (h5data_ >= 0) H5Dclose(h5data_);
    if (h5file_ >= 0) H5Fclose(h5file_);
    h5file_ = h5data_ = h5flags_ = H5I_INVALID_HID;
}

Check NetcdfStack::Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) {
    if (!ref_) return {Verdict::Failed, "not seen when the stack was planned: changed since"};
    std::string mismatch = RefKind().Mismatch(CompositeKind::Of(c), "the stack");
    if (!mismatch.empty()) return {Verdict::Refused, mismatch};
    int64_t minutes = ValidMinutes(c.header);
    size_t index = 0;
    if (as_met_) {
        std::lock_guard lock(claims_);
        stop_ = &stop;
        auto at = met_index_.find(minutes);
        if (at == met_index_.end()) return {Verdict::Failed, "not seen when the stack was planned: changed since"};
        index = at->second;
    } else {
        auto at = std::lower_bound(times_.begin(), times_.end(), minutes);
        if (at == times_.end() || *at != minutes)
            return {Verdict::Failed, "not seen when the stack was planned: changed since"};
        index = static_cast<size_t>(at - times_.begin());
    }
    {
        std::lock_guard lock(claims_);
        if (owners_[index] != label || claimed_[index])
            return {Verdict::Failed, "same time " + IsoMinutes(minutes) + " as " + owners_[index]};
        claimed_[index] = 1;
        if (!broken_.empty()) return {Verdict::Failed, path_ + ": " + broken_};
    }
    if (dry_run_) return {};

    // Onto the cube's grid, in a buffer each worker keeps.
    thread_local std::vector<unsigned char> buffer;
    Composite placed;
    const Composite& on = c.geo == ref_->geo ? c : placed;
    if (c.geo != ref_->geo && !Regrid(c, *ref_->geo, placed, buffer))
        return {Verdict::Refused, "grid " + GridName(*c.geo) + ": cannot be placed onto the grid " + GridName(*ref_->geo) + " (PROJ)"};

    // y rises northwards, so rows go from the south.
    const Georef& g = *on.geo;
    const void* cells = GridCells(on, grid_, false);
    const uint8_t* flags = flags_var_ >= 0 ? GridFlags(on, false) : nullptr;
    if (stop.load() != 0) return {};
    const size_t plane = static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols);
    const size_t cell_bytes = grid_.physical ? sizeof(float) : sizeof(int16_t);
    bool written = false;
    if (chunk_steps_ == 1) {
        written = WriteSteps(index, 1, cells, flags);
    } else {
        // Into its row of chunks; the step that completes a row writes it.
        size_t row = index / chunk_steps_, first = row * chunk_steps_;
        size_t steps = RowSteps(first);
        ChunkRow full, spill;
        size_t spill_row = 0;
        bool direct;
        {
            std::lock_guard lock(rows_);
            if (row >= spilled_.size()) spilled_.resize(row + 1, 0);
            direct = spilled_[row] != 0;
            if (!direct) {
                ChunkRow& r = open_[row];
                if (r.cells.empty()) {
                    // The buffers of a row written before: a new row of megabytes
                    // would be zeroed and faulted in again, and each of its steps
                    // is copied in anyway before the row goes out whole.
                    if (!spare_rows_.empty()) {
                        r.cells = std::move(spare_rows_.back().first);
                        r.flags = std::move(spare_rows_.back().second);
                        spare_rows_.pop_back();
                    }
                    r.in.assign(steps, 0);
                    r.cells.resize(steps * plane * cell_bytes);
                    if (flags != nullptr) r.flags.resize(steps * plane);
                }
                std::memcpy(r.cells.data() + (index - first) * plane * cell_bytes, cells, plane * cell_bytes);
                if (flags != nullptr) std::memcpy(r.flags.data() + (index - first) * plane, flags, plane);
                r.in[index - first] = 1;
                if (++r.have == steps) {
                    full = std::move(r);
                    open_.erase(row);
                } else if (open_.size() > kOpenChunkRows) {
                    // Steps far out of order: the oldest row goes out as it is,
                    // and the rest of its steps follow one by one.
                    auto oldest = open_.begin();
                    spill_row = oldest->first;
                    spill = std::move(oldest->second);
                    open_.erase(oldest);
                    spilled_[spill_row] = 1;
                }
            }
        }
        if (direct) {
            written = WriteSteps(index, 1, cells, flags);
        } else if (full.have > 0) {
            written = WriteSteps(first, steps, full.cells.data(), flags != nullptr ? full.flags.data() : nullptr);
            std::lock_guard lock(rows_);
            // Kept within the rows the writer may hold at once: no more memory than before.
            if (open_.size() + spare_rows_.size() < kOpenChunkRows + 1)
                spare_rows_.emplace_back(std::move(full.cells), std::move(full.flags));
        } else {
            written = true;
            if (spill.have > 0) {
                // Only the steps it has: the others are still to come.
                size_t spill_first = spill_row * chunk_steps_;
                size_t spill_steps = spill.in.size();
                for (size_t k = 0; k < spill_steps && written; ++k)
                    if (spill.in[k])
                        written = WriteSteps(spill_first + k, 1, spill.cells.data() + k * plane * cell_bytes,
                                             flags != nullptr ? spill.flags.data() + k * plane : nullptr);
            }
        }
    }
    if (!written) {
        std::lock_guard lock(claims_);
        return {Verdict::Failed, path_ + ": " + broken_};
    }
    return {};
}

bool NetcdfStack::WriteSteps(size_t first, size_t n, const void* cells, const uint8_t* flags) {
    QuietHdf5();
    const size_t cell_bytes = grid_.physical ? sizeof(float) : sizeof(int16_t);
    std::string reason;
    // A whole row of chunks (the steps of one chunk, or those left at the
    // end) is filtered here; steps of a row begun otherwise go through HDF5.
    bool whole = first % chunk_steps_ == 0 && n == RowSteps(first);
    {
        std::unique_lock lock(file_, std::defer_lock);
        if (!whole) lock.lock();
        auto* data = static_cast<const unsigned char*>(cells);
        reason = whole ? WriteChunkRow(h5data_, first, n, data, cell_bytes, true)
                       : WritePart(h5data_, grid_.physical ? H5T_NATIVE_FLOAT : H5T_NATIVE_SHORT, first, n, cells);
        if (reason.empty() && flags != nullptr)
            reason = whole ? WriteChunkRow(h5flags_, first, n, flags, 1, false)
                           : WritePart(h5flags_, H5T_NATIVE_UCHAR, first, n, flags);
    }
    std::lock_guard lock(file_);
    if (reason.empty()) {
        std::fill_n(written_.begin() + static_cast<std::ptrdiff_t>(first), n, 1);
        return true;
    }
    std::lock_guard claims(claims_);
    if (broken_.empty()) broken_ = reason;
    return false;
}

std::string NetcdfStack::WritePart(hid_t dataset, hid_t type, size_t first, size_t n, const void* cells) {
    return Slab(dataset, type, first, n, *ref_->geo, cells, nullptr);
}

namespace {

// Deflates a chunk in the zlib format, as the file's deflate filter declares.
// Levels 1 to 4 go to ISA-L's fast level: on the cubes' shuffled chunks it
// packs within a few per cent of libdeflate's level 4 at about a fifth of its
// time; from 5 on, where a user asks for the smaller file, libdeflate at the
// level. Data ISA-L cannot pack into the room given fall back to libdeflate.
class ChunkDeflater {
  public:
    ChunkDeflater() = default;
    ChunkDeflater(const ChunkDeflater&) = delete;
    ChunkDeflater& operator=(const ChunkDeflater&) = delete;

    // The size written into `out`, or 0 when memory was short.
    size_t Deflate(int level, const unsigned char* in, size_t n, std::vector<unsigned char>& out) {
        if (level <= 4) {
            if (level_buf_.empty()) {
                stream_ = std::make_unique<isal_zstream>();
                level_buf_.resize(ISAL_DEF_LVL1_DEFAULT);
            }
            out.resize(n + n / 16 + 1024);
            isal_zstream& z = *stream_;
            isal_deflate_stateless_init(&z);
            z.level = 1;
            z.level_buf = level_buf_.data();
            z.level_buf_size = static_cast<uint32_t>(level_buf_.size());
            z.gzip_flag = IGZIP_ZLIB;
            z.end_of_stream = 1;
            z.flush = NO_FLUSH;
            z.next_in = const_cast<uint8_t*>(in);
            z.avail_in = static_cast<uint32_t>(n);
            z.next_out = out.data();
            z.avail_out = static_cast<uint32_t>(out.size());
            if (n <= UINT32_MAX / 2 && isal_deflate_stateless(&z) == COMP_OK) return z.total_out;
        }
        if (compressor_level_ != level) {
            compressor_.reset(libdeflate_alloc_compressor(level));
            compressor_level_ = compressor_ ? level : -1;
            if (!compressor_) return 0;
        }
        out.resize(libdeflate_zlib_compress_bound(compressor_.get(), n));
        return libdeflate_zlib_compress(compressor_.get(), in, n, out.data(), out.size());
    }

  private:
    std::unique_ptr<isal_zstream> stream_;
    std::vector<uint8_t> level_buf_;
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor_{nullptr,
                                                                                        libdeflate_free_compressor};
    int compressor_level_ = -1;
};

// Byte k of each of the `n` cells of `from` to plane k of `to`, whose planes
// are `plane` bytes apart: HDF5's shuffle filter, a row at a time. The fixed
// width lets the compiler vectorize it.
template <size_t kWidth>
void ShuffleRow(const unsigned char* __restrict from, size_t n, unsigned char* __restrict to, size_t plane) {
    for (size_t k = 0; k < kWidth; ++k)
        for (size_t x = 0; x < n; ++x) to[k * plane + x] = from[x * kWidth + k];
}

}  // namespace

std::string NetcdfStack::WriteChunkRow(hid_t dataset, size_t first, size_t n, const unsigned char* cells,
                                       size_t cell_bytes, bool shuffle) {
    const auto rows = static_cast<size_t>(ref_->geo->rows), cols = static_cast<size_t>(ref_->geo->cols);
    const size_t ct = chunk_[0], cy = chunk_[1], cx = chunk_[2];
    const size_t elements = ct * cy * cx, bytes = elements * cell_bytes;
    // A worker's buffers and deflater, kept from one row to the next.
    thread_local std::vector<unsigned char> chunk_buffer, shuffled_buffer, packed_buffer;
    thread_local ChunkDeflater worker_deflater;
    // Plain references: the loops below would look each thread_local up again.
    std::vector<unsigned char>&chunk = chunk_buffer, &shuffled = shuffled_buffer, &packed = packed_buffer;
    ChunkDeflater& deflater = worker_deflater;
    // Shuffled as the chunk is gathered, where the file's filters shuffle: one pass over the cells.
    const bool shuffled_here = level_ > 0 && shuffle && cell_bytes > 1;
    std::vector<unsigned char>& gathered = shuffled_here ? shuffled : chunk;
    gathered.resize(bytes);
    for (size_t y0 = 0; y0 < rows; y0 += cy)
        for (size_t x0 = 0; x0 < cols; x0 += cx) {
            // The chunk whole, as HDF5 keeps edge chunks: what lies beyond the cube is zeros.
            const size_t ny = std::min(cy, rows - y0), nx = std::min(cx, cols - x0);
            if (n < ct || ny < cy || nx < cx) std::fill(gathered.begin(), gathered.end(), 0);
            for (size_t t = 0; t < n; ++t)
                for (size_t y = 0; y < ny; ++y) {
                    const size_t at = (t * cy + y) * cx;
                    const unsigned char* from = cells + ((t * rows + y0 + y) * cols + x0) * cell_bytes;
                    if (!shuffled_here)
                        std::memcpy(gathered.data() + at * cell_bytes, from, nx * cell_bytes);
                    else if (cell_bytes == 2)
                        ShuffleRow<2>(from, nx, gathered.data() + at, elements);
                    else if (cell_bytes == 4)
                        ShuffleRow<4>(from, nx, gathered.data() + at, elements);
                    else
                        for (size_t k = 0; k < cell_bytes; ++k)
                            for (size_t x = 0; x < nx; ++x) gathered[k * elements + at + x] = from[x * cell_bytes + k];
                }
            const unsigned char* out = gathered.data();
            size_t size = bytes;
            if (level_ > 0) {
                // The file's filters in their order: shuffle (done above), then deflate in the zlib format.
                size = deflater.Deflate(level_, out, bytes, packed);
                if (size == 0) return NcReason(NC_EHDFERR, ENOMEM);
                out = packed.data();
            }
            const hsize_t offset[3] = {first, y0, x0};
            std::lock_guard lock(file_);
            errno = 0;
            if (H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, offset, size, out) < 0) return NcReason(NC_EHDFERR, errno);
        }
    return "";
}

void NetcdfStack::PutAxis(Definer& def, int time_var, int bounds_var, int reference_var, int period_var) const {
    // Planned as met, the file is defined before any step is.
    if (times_.empty()) return;
    std::vector<int> minutes(times_.begin(), times_.end()), bounds, reference, period;
    int interval = static_cast<int>(IntervalMinutes(ref_->header));
    for (size_t i = 0; i < times_.size(); ++i) {
        bounds.push_back(windows_ ? static_cast<int>(starts_[i]) : minutes[i] - interval);
        bounds.push_back(minutes[i]);
        reference.push_back(static_cast<int>(times_[i] - leads_[i]));
        period.push_back(static_cast<int>(leads_[i]));
    }
    size_t start = 0, count = times_.size(), bstart[2] = {0, 0}, bcount[2] = {times_.size(), 2};
    def(nc_put_vara_int(def.ncid, time_var, &start, &count, minutes.data()));
    def(nc_put_vara_int(def.ncid, bounds_var, bstart, bcount, bounds.data()));
    if (reference_var < 0) return;
    def(nc_put_vara_int(def.ncid, reference_var, &start, &count, reference.data()));
    def(nc_put_vara_int(def.ncid, period_var, &start, &count, period.data()));
}

int NetcdfStack::WriteMetAxis() {
    int status = nc_open(rtl::AtomicContent(replacement_).c_str(), NC_WRITE, &ncid_);
    if (status != NC_NOERR) return status;
    Definer def{ncid_};
    int time_var = -1, bounds_var = -1, reference_var = -1, period_var = -1;
    def(nc_inq_varid(ncid_, "time", &time_var));
    def(nc_inq_varid(ncid_, "time_bnds", &bounds_var));
    if (ref_->header.vv.has_value()) {
        def(nc_inq_varid(ncid_, "forecast_reference_time", &reference_var));
        def(nc_inq_varid(ncid_, "forecast_period", &period_var));
    }
    PutAxis(def, time_var, bounds_var, reference_var, period_var);
    return def.status;
}

std::string NetcdfStack::Rewrite() {
    std::vector<size_t> order(times_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times_[a] < times_[b]; });
    NetcdfStack sorted(path_, grid_, level_, chunks_);
    sorted.part = part;
    sorted.record_ = record_;
    sorted.ref_ = std::make_unique<Reference>(*ref_);
    for (size_t k : order) {
        sorted.times_.push_back(times_[k]);
        sorted.leads_.push_back(leads_[k]);
        sorted.owners_.push_back(owners_[k]);
        sorted.grids_.push_back(grids_[k]);
    }
    sorted.claimed_.assign(order.size(), 1);
    sorted.written_.assign(order.size(), 0);
    if (std::string why = sorted.Create(); !why.empty()) return "not written: " + why;
    QuietHdf5();
    errno = 0;
    hid_t file = H5Fopen(rtl::AtomicContent(replacement_).c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t data = file >= 0 ? H5Dopen2(file, data_name_.c_str(), H5P_DEFAULT) : H5I_INVALID_HID;
    hid_t bits = file >= 0 && flags_var_ >= 0 ? H5Dopen2(file, (data_name_ + "_flags").c_str(), H5P_DEFAULT) : H5I_INVALID_HID;
    std::string why = file < 0 || data < 0 || (flags_var_ >= 0 && bits < 0) ? NcReason(NC_EHDFERR, errno) : "";
    const size_t plane = static_cast<size_t>(ref_->geo->rows) * static_cast<size_t>(ref_->geo->cols);
    const size_t cell_bytes = grid_.physical ? sizeof(float) : sizeof(int16_t);
    // A row of chunks at a time, in the order of time.
    std::vector<unsigned char> cells(sorted.chunk_steps_ * plane * cell_bytes), flags(bits >= 0 ? sorted.chunk_steps_ * plane : 0);
    auto read = [&](hid_t dataset, hid_t type, size_t step, unsigned char* into) {
        why = Slab(dataset, type, step, 1, *ref_->geo, nullptr, into);
    };
    auto stopped = [&] { return stop_ != nullptr && stop_->load() != 0; };
    for (size_t first = 0; first < order.size() && why.empty() && !stopped(); first += sorted.chunk_steps_) {
        size_t steps = std::min(sorted.chunk_steps_, order.size() - first);
        for (size_t t = 0; t < steps && why.empty(); ++t) {
            read(data, grid_.physical ? H5T_NATIVE_FLOAT : H5T_NATIVE_SHORT, order[first + t], cells.data() + t * plane * cell_bytes);
            if (bits >= 0 && why.empty()) read(bits, H5T_NATIVE_UCHAR, order[first + t], flags.data() + t * plane);
        }
        if (why.empty() && !sorted.WriteSteps(first, steps, cells.data(), bits >= 0 ? flags.data() : nullptr)) why = sorted.broken_;
    }
    if (bits >= 0) H5Dclose(bits);
    if (data >= 0) H5Dclose(data);
    if (file >= 0) H5Fclose(file);
    if (!why.empty()) return "not written: " + why;
    // Stopped: neither file stays (the summary tells).
    return sorted.Finish(stopped());
}

std::string NetcdfStack::Finish(bool stopped) {
    if (stopped) {
        Discard();
        return "";
    }
    if (!ref_) return "no composite to stack: not written";
    if (dry_run_) return "";
    if (as_met_ && broken_.empty()) {
        met_done_ = true;
        if (times_.size() < chunk_steps_) rewrite_ = true;
        // The last row of chunks, short of steps, goes out now that the axis ends.
        std::map<size_t, ChunkRow> left;
        {
            std::lock_guard lock(rows_);
            left.swap(open_);
        }
        for (auto& [row, r] : left)
            if (size_t first = row * chunk_steps_; r.have == RowSteps(first))
                WriteSteps(first, r.have, r.cells.data(), flags_var_ >= 0 ? r.flags.data() : nullptr);
    }
    size_t missing = static_cast<size_t>(std::count(written_.begin(), written_.end(), 0));
    std::string reason = !broken_.empty() ? "not written: " + broken_
                         : missing > 0    ? "not written: " + std::to_string(missing) + " of " +
                                             std::to_string(times_.size()) + (windows_ ? " windows missing" : " time steps missing")
                                       : "";
    if (!reason.empty()) {
        Discard();
        return reason;
    }
    errno = 0;
    int status = NC_NOERR, err = 0;
    {
        std::lock_guard lock(file_);
        QuietHdf5();
        if (H5Fflush(h5file_, H5F_SCOPE_LOCAL) < 0) {
            status = NC_EHDFERR;
            err = errno;
        }
        CloseDatasets();
    }
    errno = err;
    if (status == NC_NOERR && as_met_ && rewrite_) {
        reason = Rewrite();
        Discard();
        return reason;
    }
    if (status == NC_NOERR && as_met_) status = WriteMetAxis();
    if (status == NC_NOERR && windows_) {
        // The steps each window has, known only now: through the library again.
        std::vector<int> present(present_.begin(), present_.end());
        size_t start = 0, count = present.size();
        status = nc_open(rtl::AtomicContent(replacement_).c_str(), NC_WRITE, &ncid_);
        if (status == NC_NOERR) status = nc_put_vara_int(ncid_, present_var_, &start, &count, present.data());
    }
    if (status == NC_NOERR && ncid_ >= 0) {
        status = nc_close(ncid_);
        ncid_ = -1;
    }
    if (status != NC_NOERR)
        reason = "not written: " + NcReason(status, errno);
    else if (int err = rtl::AtomicCommit(replacement_))
        reason = "not written: " + std::string(std::strerror(err));
    if (!reason.empty()) {
        Discard();
        return reason;
    }
    return "";
}

void NetcdfStack::Discard() {
    CloseDatasets();
    if (ncid_ >= 0) nc_abort(ncid_);
    ncid_ = -1;
    rtl::AtomicDiscard(replacement_);
}

// Single netCDF files: each one a cube of one step, by the same code.
// The netCDF library is not thread-safe: one file at a time, written or read.
std::mutex netcdf_files;

class NetcdfFiles : public OutputFormat {
public:
    NetcdfFiles(GridOptions grid, int level)
        : grid_(grid), level_(level),
          record_(RecordText("netCDF", {"ZLEVEL=" + std::to_string(level)}, grid)) {
        KeepHdf5FromExit();
        QuietHdf5();
    }
    std::string Extension() const override { return ".nc"; }
    bool WantsPrj() const override { return false; }
    std::string Write(const Composite& c, const std::string& path, const std::atomic<int>& stop) override {
        NetcdfStack one(path, grid_, level_);
        one.SetRecord(c.record.empty() ? record_ : c.record);
        std::string reason;
        {
            // The library defines the file; the step is deflated and written
            // under HDF5 (thread-safe) while other workers define theirs.
            std::lock_guard lock(netcdf_files);
            reason = one.PlanOne(c, path);
        }
        if (reason.empty()) {
            Check check = one.Add(c, path, stop);
            if (check.verdict != Verdict::Ok) return check.reason;
            if (stop.load() != 0) return path + ": interrupted";
            reason = one.Finish(false);
        }
        return reason.empty() ? "" : path + ": " + reason;
    }
    std::string Record() const override { return record_; }
    std::string Recorded(const std::string& path) const override {
        std::lock_guard lock(netcdf_files);
        int ncid;
        if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return "";
        std::string text;
        size_t n = 0;
        nc_type type;
        if (nc_inq_att(ncid, NC_GLOBAL, kRecordItem, &type, &n) == NC_NOERR && type == NC_CHAR && n < 65536) {
            text.resize(n);
            if (nc_get_att_text(ncid, NC_GLOBAL, kRecordItem, text.data()) != NC_NOERR) text.clear();
        }
        nc_close(ncid);
        return text;
    }

private:
    GridOptions grid_;
    int level_;
    std::string record_;
};

// The table of a series as CF time series (orthogonal arrays: every
// place has a value at every time), written block by block along time.
class NetcdfSeries : public SeriesFile {
public:
    NetcdfSeries() {
        KeepHdf5FromExit();
        QuietHdf5();
    }
    ~NetcdfSeries() override { Discard(); }
    NetcdfSeries(const NetcdfSeries&) = delete;
    NetcdfSeries& operator=(const NetcdfSeries&) = delete;

    std::string Create(const SeriesFileSpec& spec);
    std::string Put(const SeriesBlock& block) override;
    std::string Commit() override;

private:
    void Discard();

    rtl::AtomicFile file_;
    int ncid_ = -1, time_var_ = -1, bounds_var_ = -1, value_var_ = -1, coverage_var_ = -1;
    size_t stations_ = 0, times_ = 0, at_ = 0;
    std::vector<double> block_;  // a block, place by place
};

constexpr double kSeriesFill = -9999;

std::string NetcdfSeries::Create(const SeriesFileSpec& spec) {
    std::lock_guard lock(netcdf_files);
    if (int err = rtl::AtomicCreateNamed(file_, spec.path)) return std::strerror(err);
    int ncid;
    errno = 0;
    int status = nc_create(rtl::AtomicContent(file_).c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid);
    if (status != NC_NOERR) {
        std::string reason = NcReason(status, errno);
        Discard();
        return reason;
    }
    ncid_ = ncid;
    stations_ = spec.stations.size();
    times_ = spec.times;
    const Header& h = spec.header;
    bool areas = std::any_of(spec.stations.begin(), spec.stations.end(), [](const SeriesStation& s) { return s.area_km2 >= 0; });

    Definer def{ncid};
    int station_dim, time_dim, nv_dim, id_var, lat_var, lon_var, area_var = -1;
    def(nc_def_dim(ncid, "station", stations_, &station_dim));
    // A table without rows: a time of none (unlimited, as a length of 0 is).
    def(nc_def_dim(ncid, "time", times_, &time_dim));
    def(nc_def_dim(ncid, "nv", 2, &nv_dim));

    def(nc_def_var(ncid, "station_id", NC_STRING, 1, &station_dim, &id_var));
    def.Text(id_var, "cf_role", "timeseries_id");
    def.Text(id_var, "long_name", "id of the place");
    def(nc_def_var(ncid, "lat", NC_DOUBLE, 1, &station_dim, &lat_var));
    def.Text(lat_var, "standard_name", "latitude");
    def.Text(lat_var, "long_name", areas ? "latitude of the point or of the centroid of the area" : "latitude of the point");
    def.Text(lat_var, "units", "degrees_north");
    def(nc_def_var(ncid, "lon", NC_DOUBLE, 1, &station_dim, &lon_var));
    def.Text(lon_var, "standard_name", "longitude");
    def.Text(lon_var, "long_name", areas ? "longitude of the point or of the centroid of the area" : "longitude of the point");
    def.Text(lon_var, "units", "degrees_east");
    if (areas) {
        def(nc_def_var(ncid, "area", NC_DOUBLE, 1, &station_dim, &area_var));
        def.Text(area_var, "long_name", "area of the polygon on the WGS 84 ellipsoid");
        def.Text(area_var, "units", "km2");
        def(nc_def_var_fill(ncid, area_var, NC_FILL, &kSeriesFill));
    }

    def.TimeAxis(time_dim, nv_dim, time_var_, bounds_var_);

    // Whole chunks per block: the writes need no chunk cache, the reads of one place few chunks.
    int dims[2] = {station_dim, time_dim};
    size_t chunk[2] = {std::max<size_t>(stations_, 1), std::max<size_t>(std::min(spec.block, times_), 1)};
    const std::string coordinates = "time lat lon station_id";
    std::string name = VariableName(h.product);
    def(nc_def_var(ncid, name.c_str(), NC_DOUBLE, 2, dims, &value_var_));
    def(nc_def_var_chunking(ncid, value_var_, NC_CHUNKED, chunk));
    // Deflated at the cube's default level, the bytes shuffled.
    def(nc_def_var_deflate(ncid, value_var_, 1, 1, 4));
    def(nc_def_var_fill(ncid, value_var_, NC_FILL, &kSeriesFill));
    std::string unit = PhysicalUnit(h.product);
    if (!unit.empty()) def.Text(value_var_, "units", unit);
    if (unit == "mm") def.Text(value_var_, "standard_name", "lwe_thickness_of_precipitation_amount");
    if (unit == "dBZ") def.Text(value_var_, "standard_name", "equivalent_reflectivity_factor");
    std::string methods = CellMethods(h);
    if (spec.mean) methods += std::string(methods.empty() ? "" : " ") + "area: mean";
    if (!methods.empty()) def.Text(value_var_, "cell_methods", methods);
    def.Text(value_var_, "long_name", LongName(h, true));
    def.Text(value_var_, "coordinates", coordinates);
    if (spec.coverage) {
        def.Text(value_var_, "ancillary_variables", "coverage");
        def(nc_def_var(ncid, "coverage", NC_DOUBLE, 2, dims, &coverage_var_));
        def(nc_def_var_chunking(ncid, coverage_var_, NC_CHUNKED, chunk));
        def(nc_def_var_deflate(ncid, coverage_var_, 1, 1, 4));
        def.Text(coverage_var_, "long_name", "valid share of the cells of the place, floored to thousandths");
        def.Text(coverage_var_, "units", "1");
        def.Text(coverage_var_, "coordinates", coordinates);
    }

    def.Text(NC_GLOBAL, "Conventions", "CF-1.8");
    def.Text(NC_GLOBAL, "featureType", "timeSeries");
    def.Text(NC_GLOBAL, "title", h.product + " series");
    def.Text(NC_GLOBAL, "source", "regnolt-batch");
    if (!spec.part.empty()) def.Text(NC_GLOBAL, kPartItem, spec.part);
    def(nc_enddef(ncid));

    std::vector<const char*> ids;
    std::vector<double> lat, lon, area;
    for (const SeriesStation& s : spec.stations) {
        ids.push_back(s.id.c_str());
        lat.push_back(s.lat);
        lon.push_back(s.lon);
        area.push_back(s.area_km2 >= 0 ? s.area_km2 : kSeriesFill);
    }
    if (stations_ > 0) {
        def(nc_put_var_string(ncid, id_var, ids.data()));
        def(nc_put_var_double(ncid, lat_var, lat.data()));
        def(nc_put_var_double(ncid, lon_var, lon.data()));
        if (areas) def(nc_put_var_double(ncid, area_var, area.data()));
    }
    if (def.status != NC_NOERR) {
        std::string reason = NcReason(def.status, errno);
        Discard();
        return reason;
    }
    return "";
}

std::string NetcdfSeries::Put(const SeriesBlock& b) {
    if (ncid_ < 0) return "not created";
    if (at_ + b.n > times_) return "more rows than planned";
    if (b.n == 0) return "";
    std::lock_guard lock(netcdf_files);
    Definer def{ncid_};
    errno = 0;
    size_t start = at_, count = b.n;
    def(nc_put_vara_int(ncid_, time_var_, &start, &count, b.time.data()));
    std::vector<int32_t> bounds;
    for (size_t k = 0; k < b.n; ++k) {
        bounds.push_back(b.start[k]);
        bounds.push_back(b.time[k]);
    }
    size_t bstart[2] = {at_, 0}, bcount[2] = {b.n, 2};
    def(nc_put_vara_int(ncid_, bounds_var_, bstart, bcount, bounds.data()));
    // The rows come time by time; the file holds place by place.
    auto put = [&](int var, const std::vector<double>& rows) {
        block_.resize(stations_ * b.n);
        for (size_t k = 0; k < b.n; ++k)
            for (size_t s = 0; s < stations_; ++s) {
                double v = rows[k * stations_ + s];
                block_[s * b.n + k] = std::isnan(v) ? kSeriesFill : v;
            }
        size_t vstart[2] = {0, at_}, vcount[2] = {stations_, b.n};
        def(nc_put_vara_double(ncid_, var, vstart, vcount, block_.data()));
    };
    if (stations_ > 0) {
        put(value_var_, b.value);
        if (coverage_var_ >= 0) put(coverage_var_, b.coverage);
    }
    if (def.status != NC_NOERR) return NcReason(def.status, errno);
    at_ += b.n;
    return "";
}

std::string NetcdfSeries::Commit() {
    if (ncid_ < 0) return "not created";
    if (at_ != times_) return std::to_string(times_ - at_) + " rows of " + std::to_string(times_) + " missing";
    std::lock_guard lock(netcdf_files);
    errno = 0;
    int status = nc_close(ncid_);
    ncid_ = -1;
    if (status != NC_NOERR) {
        std::string reason = NcReason(status, errno);
        rtl::AtomicDiscard(file_);
        return reason;
    }
    if (int err = rtl::AtomicCommit(file_)) return std::strerror(err);
    return "";
}

void NetcdfSeries::Discard() {
    if (ncid_ >= 0) {
        std::lock_guard lock(netcdf_files);
        nc_abort(ncid_);
    }
    ncid_ = -1;
    rtl::AtomicDiscard(file_);
}

std::string MakeSeries(const SeriesFileSpec& spec, std::unique_ptr<SeriesFile>& file) {
    auto series = std::make_unique<NetcdfSeries>();
    std::string reason = series->Create(spec);
    if (!reason.empty()) return reason;
    file = std::move(series);
    return "";
}

std::string MakeStack(const std::string& path, const GridOptions& grid, int level, const CubeChunks& chunks,
                      std::shared_ptr<Stack>& stack) {
    stack = std::make_shared<NetcdfStack>(path, grid, level, chunks);
    return "";
}

std::string MakeFiles(const GridOptions& grid, int level, std::shared_ptr<OutputFormat>& format) {
    format = std::make_shared<NetcdfFiles>(grid, level);
    return "";
}

}  // namespace

}  // namespace batch

// What the program looks up when it loads this module.
extern "C" const batch::ModuleEntry* regnolt_batch_module(void) {
    static const batch::ModuleEntry entry{batch::kModuleAbi, sizeof(batch::ModuleEntry), REGNOLT_MODULE_VERSION, "stack",
                                          nullptr, &batch::MakeStack, &batch::MakeFiles, nullptr, &batch::MakeSeries, nullptr,
                                          &batch::ReadPartOfNetcdf, &batch::JoinPartsOfNetcdf};
    return &entry;
}
