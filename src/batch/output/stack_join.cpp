// The join of netCDF parts (cubes and series tables of shards) into one
// file, part of the stack module: whatever variables a part has, those
// along "time" are merged in time order and the others are the first
// part's, which every other part must match.
#include "batch/output/stack_join.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <netcdf.h>

#include "batch/decode/hdf5_quiet.h"
#include "batch/output/record.h"
#include "rtl/atomicfile.h"

namespace batch {

namespace {

// What a step copy holds in memory at most: a cube's plane is read and
// written whole, a table's places block by block.
constexpr size_t kJoinBytes = size_t{64} << 20;

std::string Nc(int status) { return nc_strerror(status); }

// Its place in the list Vars fills is the variable's netCDF id, and `dims` holds the dimension ids
// of that one file. The join uses both across files, which holds because it first requires the
// same ids, names and order of every part.
struct Var {
    std::string name;
    nc_type type = 0;
    std::vector<int> dims;
    int time_at = -1;  // the place of the time dimension among dims, -1: none
};

// The variables of the open file `ncid` and its time dimension.
int Vars(int ncid, std::vector<Var>& vars, int& time_dim) {
    // Time is found by its name, not by being unlimited, so a file with a time of fixed length is
    // read too; without the name the error goes back to the caller.
    int status = nc_inq_dimid(ncid, "time", &time_dim);
    if (status != NC_NOERR) return status;
    int n = 0;
    if ((status = nc_inq_nvars(ncid, &n)) != NC_NOERR) return status;
    vars.assign(static_cast<size_t>(n), {});
    for (int v = 0; v < n; ++v) {
        char name[NC_MAX_NAME + 1];
        int ndims = 0;
        if ((status = nc_inq_var(ncid, v, name, &vars[v].type, &ndims, nullptr, nullptr)) != NC_NOERR) return status;
        vars[v].name = name;
        vars[v].dims.resize(static_cast<size_t>(ndims));
        if ((status = nc_inq_vardimid(ncid, v, vars[v].dims.data())) != NC_NOERR) return status;
        for (int d = 0; d < ndims; ++d)
            if (vars[v].dims[d] == time_dim) vars[v].time_at = d;
    }
    return NC_NOERR;
}

// Stays 0 if the type cannot be looked up. For NC_STRING it is the size of a pointer, not of the
// text.
size_t TypeSize(int ncid, nc_type type) {
    size_t size = 0;
    nc_inq_type(ncid, type, nullptr, &size);
    return size;
}

// The bytes of attribute `name` of `var`, for comparison; strings by their text.
bool AttBytes(int ncid, int var, const char* name, std::string& out) {
    nc_type type;
    size_t n;
    if (nc_inq_att(ncid, var, name, &type, &n) != NC_NOERR) return false;
    // The library hands out strings as pointers, which differ between two files even for equal
    // text, so the text itself is gathered. The NUL after each keeps "ab", "c" apart from "a",
    // "bc"; a null string counts as an empty one.
    if (type == NC_STRING) {
        std::vector<char*> s(n);
        if (nc_get_att_string(ncid, var, name, s.data()) != NC_NOERR) return false;
        out.assign(1, 's');
        for (char* p : s) {
            if (p != nullptr) out.append(p);
            out.push_back('\0');
        }
        nc_free_string(n, s.data());
        return true;
    }
    // The type first, then the values.
    out.assign(1 + n * TypeSize(ncid, type), '\0');
    // Without the type in front, an int 1 and an unsigned int 1 would compare equal, as their
    // bytes are the same.
    out[0] = static_cast<char>(type);
    return nc_get_att(ncid, var, name, out.data() + 1) == NC_NOERR;
}

// Whether the attributes of `var` in `a` and `b` are the same (the global
// ones but the part's record and what counts steps of the run).
bool SameAtts(int a, int b, int var, std::string& which) {
    auto names = [](int ncid, int v) {
        std::vector<std::string> out;
        int n = 0;
        nc_inq_varnatts(ncid, v, &n);
        for (int i = 0; i < n; ++i) {
            char name[NC_MAX_NAME + 1];
            if (nc_inq_attname(ncid, v, i, name) != NC_NOERR) continue;
            if (v == NC_GLOBAL && (std::strcmp(name, kPartItem) == 0 || std::strcmp(name, "regridded") == 0)) continue;
            out.push_back(name);
        }
        // Sorted, so two files that hold the same attributes in another order still match.
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> na = names(a, var), nb = names(b, var);
    if (na != nb) {
        which = "other attributes";
        return false;
    }
    // Of the global ones, the composite's header items may vary in time; the first part's stand, as in one run.
    if (var == NC_GLOBAL) return true;
    // An attribute that cannot be read on either side counts as a difference, not as a match.
    for (const std::string& name : na) {
        std::string x, y;
        if (!AttBytes(a, var, name.c_str(), x) || !AttBytes(b, var, name.c_str(), y) || x != y) {
            which = "attribute " + name;
            return false;
        }
    }
    return true;
}

// The whole content of a variable without time, for comparison and copy.
int ReadWhole(int ncid, int var, const Var& v, std::string& out) {
    // A variable without dimensions keeps the count 1 and is read as one value; a dimension of
    // length 0 makes the count 0, and nothing is read.
    size_t count = 1;
    for (int d : v.dims) {
        size_t len;
        if (int s = nc_inq_dimlen(ncid, d, &len); s != NC_NOERR) return s;
        count *= len;
    }
    if (v.type == NC_STRING) {
        std::vector<char*> s(count);
        if (int st = count == 0 ? NC_NOERR : nc_get_var_string(ncid, var, s.data()); st != NC_NOERR) return st;
        out.clear();
        for (char* p : s) {
            if (p != nullptr) out.append(p);
            out.push_back('\0');
        }
        if (count > 0) nc_free_string(count, s.data());
        return NC_NOERR;
    }
    out.assign(count * TypeSize(ncid, v.type), '\0');
    return count == 0 ? NC_NOERR : nc_get_var(ncid, var, out.data());
}

// Holds the open parts and closes them on every way out of the join, the early returns of a
// refusal included.
struct Files {
    std::vector<int> ids;
    ~Files() {
        for (int id : ids) nc_close(id);
    }
};

}  // namespace

// Gives the part record and the time axis of one file, and closes it before returning. A missing
// record is no error: `part` is then empty. A missing or unreadable time axis is one, and `times`
// is then left as it was.
std::string ReadPartOfNetcdf(const std::string& path, std::string& part, std::vector<int64_t>& times) {
    KeepHdf5FromExit();
    QuietHdf5();
    int ncid;
    if (int s = nc_open(path.c_str(), NC_NOWRITE, &ncid); s != NC_NOERR) return Nc(s);
    part.clear();
    nc_type type;
    size_t n = 0;
    // Only a text attribute of less than 4096 bytes is taken as the record; anything else under
    // that name reads as no record.
    if (nc_inq_att(ncid, NC_GLOBAL, kPartItem, &type, &n) == NC_NOERR && type == NC_CHAR && n < 4096) {
        part.resize(n);
        if (nc_get_att_text(ncid, NC_GLOBAL, kPartItem, part.data()) != NC_NOERR) part.clear();
    }
    int time_var, time_dim;
    size_t len = 0;
    // Each step runs only if the one before succeeded, so the first failure is what gets reported,
    // after the file is closed.
    int s = nc_inq_varid(ncid, "time", &time_var);
    if (s == NC_NOERR) s = nc_inq_dimid(ncid, "time", &time_dim);
    if (s == NC_NOERR) s = nc_inq_dimlen(ncid, time_dim, &len);
    std::vector<long long> t(len);
    if (s == NC_NOERR && len > 0) s = nc_get_var_longlong(ncid, time_var, t.data());
    nc_close(ncid);
    if (s != NC_NOERR) return "no time axis: " + Nc(s);
    times.assign(t.begin(), t.end());
    return "";
}

// Checks every part against the first, defines the new file after the first, copies what has no
// time once, then merges the rest by time. `times[p]` must be the time axis of `parts[p]`,
// ascending, and no time may stand in two parts, since the merge goes forward only over times
// strictly before those of the other parts. Returns "" with `stopped` set when interrupted,
// otherwise "" for a finished file or the reason there is none.
std::string JoinPartsOfNetcdf(const std::string& out, const std::vector<std::string>& parts,
                       const std::vector<std::vector<int64_t>>& times, const std::atomic<int>& stop, bool& stopped) {
    stopped = false;
    KeepHdf5FromExit();
    QuietHdf5();
    // Many parts open at once: a small cache each.
    nc_set_chunk_cache(size_t{4} << 20, 101, 0.75f);
    Files in;
    std::vector<Var> vars;
    int time_dim = -1;
    for (size_t p = 0; p < parts.size(); ++p) {
        int ncid;
        if (int s = nc_open(parts[p].c_str(), NC_NOWRITE, &ncid); s != NC_NOERR) return parts[p] + ": " + Nc(s);
        // Handed over before any check, so that a refusal further down still closes this part.
        in.ids.push_back(ncid);
        std::vector<Var> v;
        int td;
        if (int s = Vars(ncid, v, td); s != NC_NOERR) return parts[p] + ": " + Nc(s);
        if (p == 0) {
            vars = v;
            time_dim = td;
            continue;
        }
        // Defined like the first part: dimensions, variables, their attributes and data without time.
        const std::string refused = parts[p] + ": not like " + parts[0] + ": ";
        int nd0 = 0, nd = 0;
        nc_inq_ndims(in.ids[0], &nd0);
        nc_inq_ndims(ncid, &nd);
        // The ids must agree and not just the names: the dimension lists of the variables are
        // compared and reused as ids below.
        if (nd != nd0 || td != time_dim) return refused + "other dimensions";
        for (int d = 0; d < nd; ++d) {
            char a[NC_MAX_NAME + 1], b[NC_MAX_NAME + 1];
            size_t la, lb;
            nc_inq_dim(in.ids[0], d, a, &la);
            nc_inq_dim(ncid, d, b, &lb);
            // Only the length of time may differ between the parts.
            if (std::strcmp(a, b) != 0 || (d != td && la != lb))
                return refused + "dimension " + a + " of " + std::to_string(la) + ", not " + b + " of " + std::to_string(lb) +
                       " (another grid or other places)";
        }
        if (v.size() != vars.size()) return refused + "other variables (another product or other options)";
        std::string which;
        if (!SameAtts(in.ids[0], ncid, NC_GLOBAL, which)) return refused + "global " + which;
        for (size_t k = 0; k < v.size(); ++k) {
            if (v[k].name != vars[k].name || v[k].type != vars[k].type || v[k].dims != vars[k].dims)
                return refused + "variable " + v[k].name + ", not " + vars[k].name + " (another product or other options)";
            if (!SameAtts(in.ids[0], ncid, static_cast<int>(k), which))
                return refused + "variable " + v[k].name + ": " + which + " (another product or other options)";
            // Data along time is what the parts are meant to differ in, so only the other
            // variables are compared by value.
            if (v[k].time_at >= 0) continue;
            std::string a, b;
            if (int s = ReadWhole(in.ids[0], static_cast<int>(k), vars[k], a); s != NC_NOERR) return parts[0] + ": " + Nc(s);
            if (int s = ReadWhole(ncid, static_cast<int>(k), v[k], b); s != NC_NOERR) return parts[p] + ": " + Nc(s);
            if (a != b) return refused + "other values of " + v[k].name + " (another grid or other places)";
        }
    }
    if (in.ids.empty()) return "no parts";
    const int first = in.ids[0];
    size_t total = 0;
    for (const auto& t : times) total += t.size();

    rtl::AtomicFile file;
    if (int err = rtl::AtomicCreateNamed(file, out)) return out + ": " + std::strerror(err);
    int o;
    if (int s = nc_create(rtl::AtomicContent(file).c_str(), NC_NETCDF4 | NC_CLOBBER, &o); s != NC_NOERR) {
        rtl::AtomicDiscard(file);
        return out + ": " + Nc(s);
    }
    int status = NC_NOERR;
    // Keeps the first error. The call passed in has run by then in any case, so it does not skip
    // work after a failure; the loops that copy data test `status` themselves for that.
    auto call = [&](int s) {
        if (status == NC_NOERR) status = s;
    };
    int nd = 0, unlimited = -1;
    nc_inq_ndims(first, &nd);
    nc_inq_unlimdim(first, &unlimited);
    // Defined in the order of the first part, so the new ids equal the old ones and `v.dims` can
    // be passed on unchanged. A time of fixed length gets the sum of all parts: 24 and 12 steps
    // make 36.
    for (int d = 0; d < nd; ++d) {
        char name[NC_MAX_NAME + 1];
        size_t len;
        int id;
        call(nc_inq_dim(first, d, name, &len));
        call(nc_def_dim(o, name, d == unlimited ? NC_UNLIMITED : d == time_dim ? total : len, &id));
    }
    for (size_t k = 0; k < vars.size(); ++k) {
        const Var& v = vars[k];
        const int var = static_cast<int>(k);
        int id;
        call(nc_def_var(o, v.name.c_str(), v.type, static_cast<int>(v.dims.size()), v.dims.data(), &id));
        int storage;
        std::vector<size_t> chunks(std::max<size_t>(v.dims.size(), 1));
        if (!v.dims.empty() && nc_inq_var_chunking(first, var, &storage, chunks.data()) == NC_NOERR && storage == NC_CHUNKED) {
            // netCDF refuses a chunk longer than a dimension of fixed length, and one of length 0,
            // so the side along time is held between 1 and `total`.
            if (v.time_at >= 0 && unlimited != time_dim) chunks[v.time_at] = std::max<size_t>(std::min(chunks[v.time_at], total), 1);
            call(nc_def_var_chunking(o, id, NC_CHUNKED, chunks.data()));
        }
        int shuffle, deflate, level;
        if (nc_inq_var_deflate(first, var, &shuffle, &deflate, &level) == NC_NOERR && deflate)
            call(nc_def_var_deflate(o, id, shuffle, 1, level));
        int no_fill = 0;
        if (v.type != NC_STRING && nc_inq_var_fill(first, var, &no_fill, nullptr) == NC_NOERR && no_fill)
            call(nc_def_var_fill(o, id, NC_NOFILL, nullptr));
        int natts = 0;
        nc_inq_varnatts(first, var, &natts);
        // Copied before nc_enddef, as _FillValue is among the attributes and netCDF-4 does not
        // accept it once the variable has been created in the file.
        for (int a = 0; a < natts; ++a) {
            char name[NC_MAX_NAME + 1];
            call(nc_inq_attname(first, var, a, name));
            call(nc_copy_att(first, var, name, o, id));
        }
    }
    int natts = 0;
    nc_inq_natts(first, &natts);
    for (int a = 0; a < natts; ++a) {
        char name[NC_MAX_NAME + 1];
        call(nc_inq_attname(first, NC_GLOBAL, a, name));
        // The joined file is no longer a part, so it does not take over the record of the first
        // one.
        if (std::strcmp(name, kPartItem) != 0) call(nc_copy_att(first, NC_GLOBAL, name, o, NC_GLOBAL));
    }
    call(nc_enddef(o));

    // What has no time: the first part's.
    for (size_t k = 0; k < vars.size() && status == NC_NOERR; ++k) {
        if (vars[k].time_at >= 0) continue;
        std::string data;
        call(ReadWhole(first, static_cast<int>(k), vars[k], data));
        if (status != NC_NOERR || data.empty()) continue;
        if (vars[k].type == NC_STRING) {
            std::vector<const char*> s;
            // Undoes the joining by ReadWhole: "a\0\0b\0" gives starts at 0, 2 and 3, that is "a",
            // "" and "b". The pointers lead into `data`, which must outlive the write.
            for (size_t at = 0; at < data.size(); at = data.find('\0', at) + 1) s.push_back(data.c_str() + at);
            call(nc_put_var_string(o, static_cast<int>(k), s.data()));
        } else {
            call(nc_put_var(o, static_cast<int>(k), data.data()));
        }
    }

    // What has time: runs of consecutive steps of one part, in time order.
    std::vector<size_t> at(parts.size(), 0);
    std::string buffer;
    size_t written = 0;
    while (status == NC_NOERR && written < total && stop.load() == 0) {
        // parts.size() stands for none found yet. While `written` is below `total` some part still
        // has steps, and the one with the earliest next time is taken.
        size_t p = parts.size();
        for (size_t q = 0; q < parts.size(); ++q)
            if (at[q] < times[q].size() && (p == parts.size() || times[q][at[q]] < times[p][at[p]])) p = q;
        int64_t bound = std::numeric_limits<int64_t>::max();
        for (size_t q = 0; q < parts.size(); ++q)
            if (q != p && at[q] < times[q].size()) bound = std::min(bound, times[q][at[q]]);
        // With times 10, 20, 30, 60 in one part and 40, 50 in another, the bound is first 40 and
        // the run 3 steps; then 2 steps of the other up to 60; then the last one, with no bound
        // left.
        size_t run = 0;
        while (at[p] + run < times[p].size() && times[p][at[p] + run] < bound) ++run;
        // Every variable along time gets the same run at the same place, so the time values and
        // the data stay in step. Raw values can be copied because types and attributes, units
        // included, were found equal.
        for (size_t k = 0; k < vars.size() && status == NC_NOERR; ++k) {
            const Var& v = vars[k];
            if (v.time_at < 0) continue;
            std::vector<size_t> start(v.dims.size(), 0), count(v.dims.size()), to(v.dims.size(), 0);
            size_t slice = TypeSize(first, v.type);
            for (size_t d = 0; d < v.dims.size(); ++d) {
                nc_inq_dimlen(first, v.dims[d], &count[d]);
                if (static_cast<int>(d) != v.time_at) slice *= count[d];
            }
            // How many steps go through memory at once: a plane of 900 x 900 floats takes
            // 3,240,000 bytes, so 20 steps fit into the 64 MiB. A step larger than that is still
            // copied whole, one at a time. The inner max avoids a division by zero where a
            // dimension is empty.
            const size_t step = std::max<size_t>(1, kJoinBytes / std::max<size_t>(slice, 1));
            for (size_t done = 0; done < run && status == NC_NOERR && stop.load() == 0; done += step) {
                const size_t n = std::min(step, run - done);
                start[v.time_at] = at[p] + done;
                count[v.time_at] = n;
                to = start;
                // Read at the part's own index, written at that of the joined axis; the other
                // dimensions start at 0 in both.
                to[v.time_at] = written + done;
                buffer.resize(n * slice);
                call(nc_get_vara(in.ids[p], static_cast<int>(k), start.data(), count.data(), buffer.data()));
                call(nc_put_vara(o, static_cast<int>(k), to.data(), count.data(), buffer.data()));
            }
        }
        at[p] += run;
        written += run;
    }
    if (status == NC_NOERR && stop.load() == 0) {
        errno = 0;
        // Closing writes out what the library still holds, so an error here means an incomplete
        // file, and the commit waits for it.
        status = nc_close(o);
        // The id is used up even if closing failed; -1 keeps nc_abort below from being called on
        // it.
        o = -1;
        if (status == NC_NOERR) {
            if (int err = rtl::AtomicCommit(file)) return out + ": " + std::strerror(err);
            return "";
        }
    }
    if (o >= 0) nc_abort(o);
    rtl::AtomicDiscard(file);
    // An error outranks a stop: only if all calls succeeded is the missing file put down to the
    // interruption.
    stopped = status == NC_NOERR;
    return stopped ? "" : out + ": " + Nc(status);
}

}  // namespace batch
