/*
 * Turns the place arguments of a series into points and areas, and finds where a point lies on a
 * grid. Points come from CSV lines, with one separator chosen from the header and then used both
 * to split rows and to read numbers. Areas are read in a forked child, which sends them back
 * through a pipe as bytes with counts in front, decoded by the parent. The final check covers both
 * kinds of place and stops at the first fault. Errors travel as text, with an empty string for
 * success.
 */
#include "batch/analysis/places.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "batch/input/sources.h"
#include "rtl/sys.h"

namespace batch {

namespace {

// What parts the fields of a line: a comma, semicolon or tab, or with
// kBlanks any run of blanks (DWD's station descriptions in columns).
constexpr char kBlanks = ' ';

// The fields of one CSV line: `separator` apart, a field in double quotes
// may hold separators and doubled quotes. False for an unclosed quote.
bool SplitCsv(const std::string& line, char separator, std::vector<std::string>& fields) {
    fields.assign(1, "");
    bool quoted = false;
    // Of a run of blanks the last one parts: "12  34 " gives 12 and 34, and the blank at the end
    // opens no third field.
    for (size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        if (quoted) {
            if (ch != '"') fields.back() += ch;
            else if (i + 1 < line.size() && line[i + 1] == '"') fields.back() += '"', ++i;
            else quoted = false;
        } else if (ch == '"') {
            // A quote opens wherever it stands, so a"b,c"d is the one field ab,cd.
            quoted = true;
        } else if (separator == kBlanks ? (ch == ' ' || ch == '\t') : ch == separator) {
            // Blanks before the first field, or after another blank, part nothing.
            if (separator != kBlanks || (!fields.back().empty() && i + 1 < line.size() && line[i + 1] != ' ' &&
                                         line[i + 1] != '\t'))
                fields.emplace_back();
        } else {
            fields.back() += ch;
        }
    }
    for (std::string& f : fields) {
        size_t a = f.find_first_not_of(" \t"), b = f.find_last_not_of(" \t");
        f = a == std::string::npos ? "" : f.substr(a, b - a + 1);
    }
    return !quoted;
}

// The separator of a file by its header: the most frequent of comma,
// semicolon and tab outside quotes; blanks where there is none of them.
char Separator(const std::string& header) {
    size_t counts[3] = {0, 0, 0};
    const char candidates[3] = {',', ';', '\t'};
    bool quoted = false;
    for (char ch : header) {
        if (ch == '"') quoted = !quoted;
        for (int k = 0; k < 3 && !quoted; ++k) counts[k] += ch == candidates[k];
    }
    int best = 0;
    // Strictly greater, so a tie goes to the earlier candidate: one comma and one semicolon give
    // the comma.
    for (int k = 1; k < 3; ++k)
        if (counts[k] > counts[best]) best = k;
    return counts[best] > 0 ? candidates[best] : kBlanks;
}

// A decimal number; where commas do not part the fields, one may stand for
// the point (51,25 as spreadsheets of German locale write it).
bool Number(std::string text, char separator, double& v) {
    // Without this an empty field would pass as 0, since strtod stops where the text both starts
    // and ends.
    if (text.empty()) return false;
    // With a semicolon between fields 51,25 becomes 51.25; 1.234,5 already has a point, stays as
    // it is and is refused below, where strtod stops at the comma.
    if (separator != ',' && std::count(text.begin(), text.end(), ',') == 1 && text.find('.') == std::string::npos)
        text[text.find(',')] = '.';
    char* end = nullptr;
    errno = 0;
    v = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so 12km is no number; errno catches values out of range,
    // isfinite the words inf and nan, which strtod accepts.
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(v);
}

// The first column named by any of `names` (compared without case), or -1.
int Column(const std::vector<std::string>& header, std::initializer_list<const char*> names) {
    // The names are tried in their order, not the columns: a file with both name and id takes id,
    // wherever the two stand.
    for (const char* want : names)
        for (size_t i = 0; i < header.size(); ++i)
            if (strcasecmp(header[i].c_str(), want) == 0) return static_cast<int>(i);
    return -1;
}

// A line of dashes (and blanks) under the header, as DWD's descriptions have.
bool Rule(const std::string& line) { return line.find_first_not_of("- \t") == std::string::npos; }

}  // namespace

bool OnGrid(const Planes& planes, const SeriesPoint& p, const Georef& g, double& col, double& row) {
    double x = p.x_km, y = p.y_km;
    // Coordinates of the plane are kept as given on the grids they are of,
    // so that a point on an edge stays on it.
    if (!(p.plane && g.model == EarthModel::Wgs84) && !planes.Forward(g.model, p.at.lon, p.at.lat, x, y)) return false;
    // A left edge at 100 km and cells of 1 km put x 102.5 at column 2.5. Nothing is clipped, so
    // the caller has to test for positions outside the grid.
    col = (x - g.xll_km) / g.cell_km;
    row = (y - g.yll_km) / g.cell_km;
    return true;
}

// Floored rather than truncated: a column of -0.5 belongs to cell -1 and is outside, where a cast
// would make it 0. A column equal to cols is outside too.
bool Inside(double col, double row, const Georef& g) {
    return std::floor(col) >= 0 && std::floor(col) < g.cols && std::floor(row) >= 0 && std::floor(row) < g.rows;
}

std::string ReadPoints(const std::string& path, std::vector<SeriesPoint>& points) {
    const std::string name = Printable(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return name + ": cannot be read: " + std::strerror(errno);
    std::string line;
    std::vector<std::string> fields;
    size_t number = 0;
    // id stays -1 until the header has been read, and so tells header from data in the loop.
    int id = -1, a = -1, b = -1;
    bool plane = false;
    char separator = ',';
    Planes planes;
    while (std::getline(in, line)) {
        ++number;
        // A byte order mark would stick to the first column name and keep it from being found.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const std::string where = name + ": line " + std::to_string(number);
        if (id < 0) separator = Separator(line);
        else if (separator == kBlanks && Rule(line)) continue;
        if (!SplitCsv(line, separator, fields)) return where + ": a quote is not closed";
        if (id < 0) {
            // The names people and DWD's station lists give them; x and y
            // are the plane's km, never degrees.
            id = Column(fields, {"id", "stations_id", "station", "name"});
            a = Column(fields, {"lon", "longitude", "geolaenge"}), b = Column(fields, {"lat", "latitude", "geobreite"});
            if (a < 0 || b < 0) {
                a = Column(fields, {"x"}), b = Column(fields, {"y"});
                plane = true;
            }
            if (id < 0 || a < 0 || b < 0)
                return where + ": the header names no columns id,lon,lat (or id,x,y)";
            continue;
        }
        // A row may be shorter than the header if it reaches the last column used: with id, lon
        // and lat at 0, 3 and 2 it needs four fields.
        size_t need = static_cast<size_t>(std::max({id, a, b}));
        if (fields.size() <= need)
            return where + ": " + std::to_string(fields.size()) + " fields, the header has more";
        SeriesPoint p;
        p.id = fields[static_cast<size_t>(id)];
        p.where = where;
        if (p.id.empty()) return where + ": no id";
        double u, v;
        const char* names[2] = {plane ? "x" : "lon", plane ? "y" : "lat"};
        if (!Number(fields[static_cast<size_t>(a)], separator, u))
            return where + ": " + names[0] + " '" + fields[static_cast<size_t>(a)] + "' is not a number";
        if (!Number(fields[static_cast<size_t>(b)], separator, v))
            return where + ": " + names[1] + " '" + fields[static_cast<size_t>(b)] + "' is not a number";
        if (plane) {
            p.plane = true;
            p.x_km = u, p.y_km = v;
            // The longitude and latitude are filled in as well, because OnGrid starts from them on
            // grids of another earth model.
            if (!planes.Inverse(EarthModel::Wgs84, u, v, p.at.lon, p.at.lat))
                return where + ": x " + fields[static_cast<size_t>(a)] + ", y " + fields[static_cast<size_t>(b)] +
                       " has no longitude and latitude";
        } else {
            // Both ways of counting are accepted, -180 to 180 and 0 to 360, and the value is kept
            // as given.
            if (u < -180 || u > 360) return where + ": lon " + fields[static_cast<size_t>(a)] + " is not a longitude";
            if (v < -90 || v > 90) return where + ": lat " + fields[static_cast<size_t>(b)] + " is not a latitude";
            p.at = {u, v};
        }
        points.push_back(std::move(p));
    }
    // getline ends the loop at the end of the file and at a read error alike; bad() tells the
    // error apart.
    if (in.bad()) return name + ": cannot be read: " + std::strerror(errno);
    if (id < 0) return name + ": empty, without even a header";
    if (points.empty()) return name + ": no points below the header";
    return "";
}

namespace {

// The areas as bytes through a pipe: sizes and strings, then the points.
void PutSize(std::string& out, uint64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }
void PutText(std::string& out, const std::string& s) {
    PutSize(out, s.size());
    out += s;
}

// A cursor over serialized bytes, whose reads return false when too little is left. It keeps a
// reference, so the string must outlive it.
class Bytes {
public:
    explicit Bytes(const std::string& s) : s_(s) {}
    bool Size(uint64_t& n) {
        if (s_.size() - at_ < sizeof n) return false;
        std::memcpy(&n, s_.data() + at_, sizeof n);
        at_ += sizeof n;
        return true;
    }
    bool Text(std::string& t) {
        uint64_t n;
        // The length is compared with the rest, not added to at_, since a huge n could overflow
        // the sum.
        if (!Size(n) || s_.size() - at_ < n) return false;
        t.assign(s_, at_, n);
        at_ += n;
        return true;
    }
    bool Raw(void* p, size_t n) {
        if (s_.size() - at_ < n) return false;
        std::memcpy(p, s_.data() + at_, n);
        at_ += n;
        return true;
    }

private:
    const std::string& s_;
    size_t at_ = 0;
};

// Each count precedes its items, and points go as raw memory, which suits a reader forked from the
// same program. No error and no areas make 16 bytes: a zero length and a zero count.
std::string Serialize(const std::string& error, const std::vector<Area>& areas) {
    std::string out;
    PutText(out, error);
    PutSize(out, areas.size());
    for (const Area& a : areas) {
        PutText(out, a.id);
        PutText(out, a.where);
        PutSize(out, a.polygons.size());
        for (const AreaPolygon& p : a.polygons) {
            PutSize(out, p.rings.size());
            for (const auto& ring : p.rings) {
                PutSize(out, ring.size());
                out.append(reinterpret_cast<const char*>(ring.data()), ring.size() * sizeof(LonLat));
            }
        }
    }
    return out;
}

// Reads in the exact order Serialize writes, so the two must change together. On false, areas may
// hold those decoded before the break; the caller clears them.
bool Deserialize(const std::string& in, std::string& error, std::vector<Area>& areas) {
    Bytes b(in);
    uint64_t n;
    if (!b.Text(error) || !b.Size(n)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        Area a;
        uint64_t polygons;
        if (!b.Text(a.id) || !b.Text(a.where) || !b.Size(polygons)) return false;
        for (uint64_t j = 0; j < polygons; ++j) {
            uint64_t rings;
            if (!b.Size(rings)) return false;
            AreaPolygon& p = a.polygons.emplace_back();
            for (uint64_t k = 0; k < rings; ++k) {
                uint64_t points;
                // A count that the whole input could not hold is refused before memory is taken
                // for it, which also keeps the product below from overflowing.
                if (!b.Size(points) || points > in.size() / sizeof(LonLat)) return false;
                auto& ring = p.rings.emplace_back(points);
                if (!b.Raw(ring.data(), points * sizeof(LonLat))) return false;
            }
        }
        areas.push_back(std::move(a));
    }
    return true;
}

}  // namespace

std::string ReadAreasApart(const std::string& path, const std::string& id_field, const std::string& layer,
                           std::vector<Area>& areas) {
    areas.clear();
    int fds[2];
    // Without a pipe, or below without a child, the areas are read in this process instead, and
    // just the separation is lost.
    if (pipe2(fds, O_CLOEXEC) != 0) return ReadAreas(path, id_field, layer, areas);
    // Output still buffered would be copied into the child and could come out twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return ReadAreas(path, id_field, layer, areas);
    }
    if (pid == 0) {
        close(fds[0]);
        std::vector<Area> read;
        std::string error = ReadAreas(path, id_field, layer, read);
        std::string bytes = Serialize(error, read);
        // _exit leaves out the exit handlers and stream buffers inherited from the parent. The
        // status says whether the bytes went out whole; an error of ReadAreas travels inside them,
        // with status 0.
        _exit(rtl::sys::WriteAll(fds[1], bytes.data(), bytes.size()) == 0 ? 0 : 1);
    }
    // As long as the parent held this end open, its own reads would never meet the end of the
    // pipe.
    close(fds[1]);
    std::string bytes;
    char block[65536];
    // Read to the end before waiting: a pipe holds a limited amount, and a child blocked in its
    // write would never exit.
    for (;;) {
        ssize_t got = rtl::sys::Read(fds[0], block, sizeof block);
        if (got <= 0) break;
        bytes.append(block, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    // A signal may interrupt the wait; without a retry status would stay 0 and look like a good
    // exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string error;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Deserialize(bytes, error, areas)) {
        areas.clear();
        return Printable(path) + ": the reading of the areas ended without them";
    }
    if (!error.empty()) areas.clear();
    return error;
}

std::string CheckPlaces(const std::vector<SeriesPoint>& points, const std::vector<Area>& areas) {
    // Shared by points and areas, so a point and an area may not have the same id either.
    std::unordered_map<std::string, std::string> seen;
    auto unique = [&](const std::string& id, const std::string& where) -> std::string {
        auto [it, fresh] = seen.emplace(id, where);
        return fresh ? "" : where + ": id " + id + " again, first at " + it->second;
    };
    Planes planes;
    const std::vector<const Georef*>& grids = KnownGeorefs();
    for (const SeriesPoint& p : points) {
        if (std::string e = unique(p.id, p.where); !e.empty()) return e;
        bool inside = false;
        for (const Georef* g : grids) {
            double col, row;
            if (OnGrid(planes, p, *g, col, row) && Inside(col, row, *g)) {
                inside = true;
                break;
            }
        }
        if (!inside) {
            char at[96];
            if (p.plane) std::snprintf(at, sizeof at, "x %.4f km, y %.4f km", p.x_km, p.y_km);
            else std::snprintf(at, sizeof at, "lon %.6f, lat %.6f", p.at.lon, p.at.lat);
            return p.where + ": " + at + " is outside every RADOLAN grid";
        }
    }
    for (const Area& a : areas) {
        if (std::string e = unique(a.id, a.where); !e.empty()) return e;
        bool covers = false;
        for (const Georef* g : grids)
            if (!AreaWeights(a, *g).empty()) {
                covers = true;
                break;
            }
        if (!covers) return a.where + ": covers no cell of any RADOLAN grid";
    }
    return "";
}

}  // namespace batch
