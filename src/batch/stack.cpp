/*
 * Builds one netCDF-4 file with a cube of time, y and x from many composites, in two passes over
 * the inputs. Plan reads them all to fix the product, grid, precision and sorted times, and
 * creates the file with its whole time axis; Add then writes each composite into the slot of its
 * time, and Finish closes the file and gives it its final name only if every slot was written.
 * Until then the data lives in a temporary file beside the target, which Discard removes after a
 * stop or a failure. Plan must be over before the first Add, because the reference and the times
 * are read without a lock from then on; Add itself may run in several threads.
 */
#include "batch/stack.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <netcdf.h>

#include "batch/cells.h"
#include "batch/hdf5_quiet.h"
#include "batch/modules.h"
#include "batch/outputs.h"
#include "batch/sources.h"

namespace batch {

namespace {

// The systems of the .prj texts as OGC WKT 1, which the CF conventions ask
// for, the way GDAL writes them.
constexpr const char* kSphereWkt =
    "PROJCS[\"Radolan_Projection\",GEOGCS[\"GCS_Radolan_Coordinate_System\",DATUM[\"D_Radolan_Kugel\","
    "SPHEROID[\"Erdkugel\",6370040,0]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Polar_Stereographic\"],PARAMETER[\"latitude_of_origin\",60],PARAMETER[\"central_meridian\",10],"
    "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"kilometre\",1000],"
    "AXIS[\"Easting\",SOUTH],AXIS[\"Northing\",SOUTH]]";
// The ellipsoid and projection values here are written again as attributes of `crs` in Create;
// change both together.
constexpr const char* kWgs84Wkt =
    "PROJCS[\"Radolan_Projection_WGS84\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Polar_Stereographic\"],PARAMETER[\"latitude_of_origin\",60],"
    "PARAMETER[\"central_meridian\",10],PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],"
    "UNIT[\"kilometre\",1000],AXIS[\"Easting\",SOUTH],AXIS[\"Northing\",SOUTH]]";

// What the cube takes from its first composite.
struct Reference {
    Header header;
    // Not owned, and compared by address: two composites share a grid only if they point to the
    // same Georef.
    const Georef* geo;
    int precision;
};

// The library's text, with the cause from the system where HDF5 only says it failed.
std::string NcReason(int status, int err) {
    // `err` is the errno after the failed call and means something only if it was cleared before
    // it. Only causes that fit a failed write or read are added, so a full disk reads as the
    // library's text followed by "(No space left on device)".
    std::string reason = nc_strerror(status);
    if (status == NC_EHDFERR && (err == ENOSPC || err == EFBIG || err == EDQUOT || err == EIO || err == EROFS))
        reason += std::string(" (") + std::strerror(err) + ")";
    return reason;
}

// One composite seen by the first pass.
struct Seen {
    std::string label;
    std::string product;
    const Georef* geo;
    int precision;
    int64_t minutes;
};

// One for each input path, so that the reading threads fill them without a lock and the order of
// the list survives.
struct Input {
    std::vector<Seen> seen;
    std::unique_ptr<Header> first;  // the whole header of its first composite
};

// Reads the composites of one input for the first pass; says nothing of
// what it cannot read, the second pass does.
class PlanReader : public LeafHandler {
public:
    // The buffer belongs to the reading thread and outlives this reader, so one allocation can
    // serve many inputs.
    PlanReader(Input& in, const std::atomic<int>& stop, std::unique_ptr<char[]>& buffer)
        : in_(in), stop_(stop), buffer_(buffer) {}

    // Nothing is skipped, since the time of a composite is known only from its header.
    bool Start(const LeafName&) override { return true; }
    void Content(const LeafName& leaf, LeafData& data) override {
        Composite c;
        // The same checks as the conversion makes, so that both passes agree.
        Check check = ReadComposite({data.bytes.get(), data.size}, c, leaf.name);
        // A composite whose header states more bytes than the buffer could take is left out, and
        // so gets no slot.
        if (check.verdict == Verdict::Ok &&
            !(data.more && c.header.size && *c.header.size > static_cast<int64_t>(data.size))) {
            in_.seen.push_back(
                {leaf.label, c.header.product, c.geo, c.header.precision.value_or(0), EpochMinutes(c.header)});
            if (!in_.first) in_.first = std::make_unique<Header>(c.header);
        }
        buffer_ = std::move(data.bytes);
    }
    void Failure(const std::string&, const std::string&) override {}
    void Refusal(const std::string&, const std::string&) override {}
    bool Stopped() override { return stop_.load(std::memory_order_relaxed) != 0; }
    std::unique_ptr<char[]> Buffer() override {
        if (!buffer_) buffer_.reset(new char[kMaxLeafBytes]);
        return std::move(buffer_);
    }
    void BytesIn(size_t) override {}

private:
    Input& in_;
    const std::atomic<int>& stop_;
    std::unique_ptr<char[]>& buffer_;
};

std::string GridText(const Georef& g) { return std::to_string(g.rows) + "x" + std::to_string(g.cols); }

// -1 gives "E-01", 0 gives "E+00" and 2 gives "E+02".
std::string Precision(int pr) {
    char text[16];
    std::snprintf(text, sizeof text, "E%c%02d", pr < 0 ? '-' : '+', std::abs(pr));
    return text;
}

// A variable name of letters, digits and underscores: "%J" becomes "_J".
std::string VariableName(const std::string& product) {
    std::string name;
    for (char ch : product) name += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') ? ch : '_';
    // A product that begins with a digit, say "2X", becomes "_2X"; an empty one becomes "_".
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name = "_" + name;
    return name;
}

// The netCDF calls of the definition, the first error kept.
struct Definer {
    int ncid;
    int status = NC_NOERR;

    void operator()(int s) {
        // The calls after an error are still made and their results dropped, so Create can define
        // everything in a row and test the status once at the end.
        if (status == NC_NOERR) status = s;
    }
    void Text(int var, const char* name, const std::string& value) {
        (*this)(nc_put_att_text(ncid, var, name, value.size(), value.c_str()));
    }
    void Double(int var, const char* name, double value) {
        (*this)(nc_put_att_double(ncid, var, name, NC_DOUBLE, 1, &value));
    }
};

class NetcdfStack : public Stack {
public:
    NetcdfStack(std::string path, GridOptions grid, int level);
    ~NetcdfStack() override { Discard(); }
    NetcdfStack(const NetcdfStack&) = delete;
    NetcdfStack& operator=(const NetcdfStack&) = delete;

    const std::string& path() const override { return path_; }
    std::string Plan(const std::vector<std::string>& inputs, unsigned jobs, const std::atomic<int>& stop,
                     bool dry_run) override;
    Check Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) override;
    std::string Finish(bool stopped) override;

private:
    std::string Create();
    std::string Mismatch(const std::string& product, const Georef* geo, int precision) const;
    void Discard();

    std::string path_;
    GridOptions grid_;
    int level_;
    mode_t mode_;
    bool dry_run_ = false;

    std::unique_ptr<Reference> ref_;   // null: no composite for the cube
    std::vector<int64_t> times_;       // minutes since 1970, sorted
    std::vector<std::string> owners_;  // the label that holds each time
    // Both run parallel to times_. A slot is claimed when a composite takes it and written when
    // its cells are in the file; one that is claimed but never written makes Finish give up the
    // cube.
    std::vector<char> claimed_, written_;

    // The two locks are never held together: Add lets go of one before it takes the other, so they
    // cannot deadlock.
    std::mutex claims_;  // owners_, claimed_, broken_
    std::mutex file_;    // the netCDF library, written_
    std::string broken_;
    // Empty while there is no temporary file to remove, as ncid_ is -1 while no dataset is open;
    // Discard relies on both.
    std::string temp_;
    int ncid_ = -1, data_var_ = -1;
};

NetcdfStack::NetcdfStack(std::string path, GridOptions grid, int level)
    : path_(std::move(path)), grid_(grid), level_(level) {
    // Read while there is only one thread: umask cannot be read without setting it.
    mode_t mask = umask(0);
    umask(mask);
    // With a umask of 022 this is 0644. It is needed because mkstemp makes the file readable by
    // its owner only.
    mode_ = 0666 & ~mask;
    KeepHdf5FromExit();
    QuietHdf5();
}

// Needs ref_ to be set and returns "" for a composite that fits. Plan and Add both ask it, so
// whatever was denied a slot in the first pass is refused with its reason in the second.
std::string NetcdfStack::Mismatch(const std::string& product, const Georef* geo, int precision) const {
    const Reference& r = *ref_;
    if (product != r.header.product)
        return "product " + product + ": not the product " + r.header.product + " of the stack";
    if (geo != r.geo)
        return "grid " + GridText(*geo) +
               (geo->wgs84_grid ? " (format version 5 or more)" : " (format version below 5)") +
               ": not the grid of the stack";
    if (precision != r.precision)
        return "precision " + Precision(precision) + ": not the precision " + Precision(r.precision) + " of the stack";
    return "";
}

std::string NetcdfStack::Plan(const std::vector<std::string>& inputs, unsigned jobs, const std::atomic<int>& stop,
                              bool dry_run) {
    dry_run_ = dry_run;
    // Sized before the threads start; each then touches only the elements whose index it has
    // drawn.
    std::vector<Input> found(inputs.size());
    std::atomic<size_t> next{0};
    auto read = [&] {
        std::unique_ptr<char[]> buffer;
        // The atomic counter deals out each input once, and a thread that finishes early simply
        // takes the next.
        for (size_t i; (i = next++) < inputs.size() && stop.load() == 0;) {
            PlanReader reader(found[i], stop, buffer);
            ReadInput(inputs[i], reader);
        }
    };
    std::vector<std::thread> readers;
    // At least one, and no more than there are inputs: 8 jobs with 3 inputs give n = 3, two extra
    // threads beside the calling one, which reads as well.
    unsigned n = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(std::min<size_t>(inputs.size(), 1024))));
    for (unsigned k = 1; k < n; ++k) readers.emplace_back(read);
    read();
    for (auto& t : readers) t.join();
    // After a stop the first pass is incomplete, so nothing is planned from it and ref_ stays
    // null.
    if (stop.load() != 0) return "";

    // In the order of the input list: the first composite sets the cube,
    // the first of each time holds it.
    std::map<int64_t, std::string> owner;
    for (Input& in : found) {
        // Chosen after the join and by the order of the list, so the result does not depend on
        // which thread was faster. `first` is set only along with an entry in `seen`, so front()
        // exists.
        if (!ref_ && in.first) ref_.reset(new Reference{*in.first, in.seen.front().geo, in.seen.front().precision});
        // emplace leaves an entry that is already there: if a.bin and b.bin are both of 00:50 and
        // a.bin is listed first, it keeps the slot and b.bin fails in Add.
        for (Seen& s : in.seen)
            if (Mismatch(s.product, s.geo, s.precision).empty()) owner.emplace(s.minutes, std::move(s.label));
    }
    found.clear();
    // The map yields its keys in rising order, which the binary search in Add depends on.
    for (auto& [minutes, label] : owner) {
        times_.push_back(minutes);
        owners_.push_back(std::move(label));
    }
    claimed_.assign(times_.size(), 0);
    written_.assign(times_.size(), 0);
    // Having no composite is not an error yet; Finish reports it.
    if (!ref_ || dry_run) return "";
    return Create();
}

std::string NetcdfStack::Create() {
    if (int err = TargetRefuses(path_)) return std::strerror(err);
    size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    // "out/cube.nc" gives "out/.cube.nc." and six characters filled in by mkstemp. Being in the
    // same directory, it is on the same file system, so the final rename can replace the target in
    // one step.
    std::string temp = dir + "." + path_.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return std::strerror(errno);
    close(fd);
    // Set only once the file exists, so that Discard never unlinks a name that was not created
    // here.
    temp_ = temp;

    const Reference& r = *ref_;
    const Georef& g = *r.geo;
    int ncid;
    int status = nc_create(temp_.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid);
    if (status != NC_NOERR) {
        Discard();
        return nc_strerror(status);
    }
    // From here on Discard also has an open dataset to abort.
    ncid_ = ncid;
    Definer def{ncid};
    int time_dim, y_dim, x_dim, time_var, y_var, x_var, crs_var;
    def(nc_def_dim(ncid, "time", NC_UNLIMITED, &time_dim));
    def(nc_def_dim(ncid, "y", static_cast<size_t>(g.rows), &y_dim));
    def(nc_def_dim(ncid, "x", static_cast<size_t>(g.cols), &x_dim));

    def(nc_def_var(ncid, "time", NC_INT, 1, &time_dim, &time_var));
    def.Text(time_var, "standard_name", "time");
    def.Text(time_var, "long_name", "time");
    def.Text(time_var, "units", "minutes since 1970-01-01 00:00:00");
    def.Text(time_var, "calendar", "standard");
    def.Text(time_var, "axis", "T");
    def(nc_def_var(ncid, "y", NC_DOUBLE, 1, &y_dim, &y_var));
    def.Text(y_var, "standard_name", "projection_y_coordinate");
    def.Text(y_var, "long_name", "y coordinate of projection (cell centre)");
    def.Text(y_var, "units", "km");
    def.Text(y_var, "axis", "Y");
    def(nc_def_var(ncid, "x", NC_DOUBLE, 1, &x_dim, &x_var));
    def.Text(x_var, "standard_name", "projection_x_coordinate");
    def.Text(x_var, "long_name", "x coordinate of projection (cell centre)");
    def.Text(x_var, "units", "km");
    def.Text(x_var, "axis", "X");

    // A scalar whose value does not matter; its attributes describe the projection, and the data
    // variable points to it by name.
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

    int dims[3] = {time_dim, y_dim, x_dim};
    def(nc_def_var(ncid, VariableName(r.header.product).c_str(), grid_.physical ? NC_FLOAT : NC_SHORT, 3, dims,
                   &data_var_));
    // One chunk is one time step, so each Add fills exactly one and never has to read back and
    // recompress another. For 900 x 900 cells of two bytes it is 1.62 MB before compression.
    size_t chunk[3] = {1, static_cast<size_t>(g.rows), static_cast<size_t>(g.cols)};
    def(nc_def_var_chunking(ncid, data_var_, NC_CHUNKED, chunk));
    // Shuffled bytes deflate better: the high bytes are mostly flags and zeros.
    if (level_ > 0) def(nc_def_var_deflate(ncid, data_var_, 1, 1, level_));
    if (grid_.physical) {
        float fill = std::numeric_limits<float>::quiet_NaN();
        def(nc_def_var_fill(ncid, data_var_, NC_FILL, &fill));
        std::string unit = PhysicalUnit(r.header.product);
        if (!unit.empty()) def.Text(data_var_, "units", unit);
        // The standard name stands for a depth of water, so products in other units go without it.
        if (unit == "mm") def.Text(data_var_, "standard_name", "lwe_thickness_of_precipitation_amount");
    } else {
        short fill = kInt16Nodata;
        def(nc_def_var_fill(ncid, data_var_, NC_FILL, &fill));
    }
    def.Text(data_var_, "long_name", LongName(r.header, grid_.physical));
    def.Text(data_var_, "grid_mapping", "crs");

    def.Text(NC_GLOBAL, "Conventions", "CF-1.8");
    def.Text(NC_GLOBAL, "title", r.header.product + " composites");
    def.Text(NC_GLOBAL, "source", "regnolt-batch");
    // These values come from the first composite alone; of later ones only product, grid and
    // precision are compared with it.
    for (const auto& [key, value] : HeaderItems(r.header)) {
        if (key == "TIME" || key == "SITES") continue;  // they belong to each step
        std::string name = key;
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        def.Text(NC_GLOBAL, name.c_str(), value);
    }
    def(nc_enddef(ncid));
    // Every step is written whole once: a chunk cache would only hold memory.
    def(nc_set_var_chunk_cache(ncid, data_var_, 0, 1, 1.0f));

    // As 32-bit integers the minutes last beyond the year 6000. Writing the whole axis now
    // stretches the unlimited dimension to its full length, so Add can fill the steps in any
    // order.
    std::vector<int> minutes(times_.begin(), times_.end());
    size_t start = 0, count = times_.size();
    def(nc_put_vara_int(ncid, time_var, &start, &count, minutes.data()));
    std::vector<double> ys(static_cast<size_t>(g.rows)), xs(static_cast<size_t>(g.cols));
    // Cell centres, the southern row first like the composite.
    for (int i = 0; i < g.rows; ++i) ys[static_cast<size_t>(i)] = g.yll_km + (0.5 + i) * g.cell_km;
    // Half a cell is added to get from the edge to the centre: with cells of 1 km the first x lies
    // 0.5 km east of xll_km.
    for (int j = 0; j < g.cols; ++j) xs[static_cast<size_t>(j)] = g.xll_km + (0.5 + j) * g.cell_km;
    def(nc_put_var_double(ncid, y_var, ys.data()));
    def(nc_put_var_double(ncid, x_var, xs.data()));
    if (def.status != NC_NOERR) {
        Discard();
        return nc_strerror(def.status);
    }
    return "";
}

Check NetcdfStack::Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) {
    if (!ref_) return {Verdict::Failed, "not seen when the stack was planned: changed since"};
    std::string mismatch = Mismatch(c.header.product, c.geo, c.header.precision.value_or(0));
    if (!mismatch.empty()) return {Verdict::Refused, mismatch};
    int64_t minutes = EpochMinutes(c.header);
    // The position in times_ is also the index along the time dimension of the file.
    auto at = std::lower_bound(times_.begin(), times_.end(), minutes);
    if (at == times_.end() || *at != minutes)
        return {Verdict::Failed, "not seen when the stack was planned: changed since"};
    size_t index = static_cast<size_t>(at - times_.begin());
    {
        std::lock_guard lock(claims_);
        // The label settles which of several composites of one time may write; the claim catches
        // the same label coming a second time.
        if (owners_[index] != label || claimed_[index])
            return {Verdict::Failed, "same time " + IsoTime(c.header) + " as " + owners_[index]};
        // Never taken back, even if the write fails, so the slot then counts as missing. A dry run
        // claims as well and so reports the same clashes.
        claimed_[index] = 1;
        // After one failed write the cube cannot be completed, so later composites fail without
        // trying.
        if (!broken_.empty()) return {Verdict::Failed, path_ + ": " + broken_};
    }
    if (dry_run_) return {};

    // One step at a time per worker; y rises northwards, so rows go from the south.
    const Georef& g = *c.geo;
    size_t start[3] = {index, 0, 0}, count[3] = {1, static_cast<size_t>(g.rows), static_cast<size_t>(g.cols)};
    // The cells are prepared before file_ is taken, so that workers convert side by side and queue
    // only for the library.
    const void* cells = GridCells(c, grid_, false);
    if (stop.load() != 0) return {};
    int status;
    QuietHdf5();
    {
        // The netCDF and HDF5 libraries keep shared state and are not made for concurrent calls,
        // so one write runs at a time.
        std::lock_guard lock(file_);
        errno = 0;
        status = grid_.physical ? nc_put_vara_float(ncid_, data_var_, start, count, static_cast<const float*>(cells))
                                : nc_put_vara_short(ncid_, data_var_, start, count, static_cast<const int16_t*>(cells));
        if (status == NC_NOERR) written_[index] = 1;
    }
    if (status != NC_NOERR) {
        std::string reason = NcReason(status, errno);
        std::lock_guard lock(claims_);
        // The first reason is kept, as later failures tend to follow from it.
        if (broken_.empty()) broken_ = reason;
        return {Verdict::Failed, path_ + ": " + reason};
    }
    return {};
}

// Reads written_ and broken_ without their locks, so every Add must have returned before.
std::string NetcdfStack::Finish(bool stopped) {
    if (stopped) {
        Discard();
        return "";
    }
    if (!ref_) return "no composite to stack: not written";
    if (dry_run_) return "";
    // With 285 of 288 steps in the file the reason reads "3 of 288 time steps missing". A failed
    // write is named in preference, being the cause of the gaps.
    size_t missing = static_cast<size_t>(std::count(written_.begin(), written_.end(), 0));
    std::string reason = !broken_.empty() ? "not written: " + broken_
                         : missing > 0    ? "not written: " + std::to_string(missing) + " of " +
                                             std::to_string(times_.size()) + " time steps missing"
                                       : "";
    if (!reason.empty()) {
        Discard();
        return reason;
    }
    errno = 0;
    // Closing writes out what the library still holds, so a full disk may show only here.
    int status = nc_close(ncid_);
    // Reset whatever the outcome, so that Discard does not abort a dataset that has been closed.
    ncid_ = -1;
    // The mode is set before the rename, so the target never appears with the narrow rights of the
    // temporary file; if any of these steps fails, an older target stays as it was.
    if (status != NC_NOERR)
        reason = "not written: " + NcReason(status, errno);
    else if (chmod(temp_.c_str(), mode_) != 0 || std::rename(temp_.c_str(), path_.c_str()) != 0)
        reason = std::strerror(errno);
    if (!reason.empty()) {
        Discard();
        return reason;
    }
    temp_.clear();
    return "";
}

// May be called repeatedly, as the failure paths and the destructor both do: each part is skipped
// once it is done. The dataset is closed before its file is unlinked.
void NetcdfStack::Discard() {
    if (ncid_ >= 0) nc_abort(ncid_);
    ncid_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

// Making the object opens no file, so there is no reason to return here; trouble with the target
// comes from Plan.
std::string MakeStack(const std::string& path, const GridOptions& grid, int level, std::shared_ptr<Stack>& stack) {
    stack = std::make_shared<NetcdfStack>(path, grid, level);
    return "";
}

}  // namespace

}  // namespace batch

// What the program looks up when it loads this module.
extern "C" const batch::StackModule regnolt_batch_stack{&batch::MakeStack};
