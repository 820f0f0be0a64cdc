// The RADOLAN grids from one rule. Each grid is a window of the polar
// stereographic plane (true scale at 60° N, central meridian 10° E) whose
// lower-left corner is the reference point 9° E 51° N, projected on the
// earth model of the format version, minus the grid's offset. The corners
// are computed with PROJ once, when a grid is first asked for.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include <proj.h>

#include "batch/decode/composite.h"
#include "batch/decode/planes.h"

namespace batch {

namespace {

struct Rule {
    int rows, cols;
    double cell_km;
    double offset_x_km, offset_y_km;  // from the reference point to the lower-left corner
};

// DWD's grids ("Radarkomposits – Projektionen und Gitter").
constexpr Rule kRules[] = {
    {900, 900, 1, 450, 450},     {1100, 900, 1, 370, 550},  {1200, 1100, 1, 470, 600},
    {1500, 1400, 1, 600, 800},   {450, 450, 2, 450, 450},   {460, 460, 2, 460, 460},
    {2400, 2400, 1, 1550, 1250}, {4800, 4400, 0.25, 470, 600},
};
constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];

// The corner texts that the ASCII grids of these grids have always carried
// (the 900 x 900 sphere grid's are those of regnolt): kept byte for byte.
struct FixedText {
    int rows, cols;
    EarthModel model;
    const char *xll, *yll;
};
constexpr FixedText kFixedTexts[] = {
    {900, 900, EarthModel::Sphere, "-523,4622", "-4658,645"},
    {900, 900, EarthModel::Wgs84, "-523,6968", "-4672,0889"},
    {1100, 900, EarthModel::Sphere, "-443,4622", "-4758,645"},
    {1200, 1100, EarthModel::Wgs84, "-543,6968", "-4822,0889"},
};

constexpr const char* kProjDefinitions[] = {
    "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +R=6370040 +units=m",
    "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +ellps=WGS84 +units=m",
};

// The reference point projected on `model`, in km; false when PROJ cannot.
bool ReferencePoint(EarthModel model, double& x_km, double& y_km) {
    return Planes().Forward(model, 9.0, 51.0, x_km, y_km);
}

// A kilometre figure in the ASCII grids' style: decimal comma, four decimals.
std::string KmText(double km) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", km);
    std::string s = text;
    for (char& ch : s)
        if (ch == '.') ch = ',';
    while (s.find(',') != std::string::npos && (s.back() == '0' || s.back() == ',')) {
        bool comma = s.back() == ',';
        s.pop_back();
        if (comma) break;
    }
    return s;
}

struct Table {
    Georef grids[2][kRuleCount];
    std::string texts[2][kRuleCount][3];
    bool placed[2] = {false, false};
};

const Table& Grids() {
    static const Table* table = [] {
        auto* t = new Table{};
        for (int m = 0; m < 2; ++m) {
            EarthModel model = m == 0 ? EarthModel::Sphere : EarthModel::Wgs84;
            double x0, y0;
            t->placed[m] = ReferencePoint(model, x0, y0);
            if (!t->placed[m]) continue;
            for (size_t i = 0; i < kRuleCount; ++i) {
                const Rule& r = kRules[i];
                Georef& g = t->grids[m][i];
                std::string* text = t->texts[m][i];
                g.rows = r.rows;
                g.cols = r.cols;
                g.wgs84_grid = model == EarthModel::Wgs84;
                g.model = model;
                g.cell_km = r.cell_km;
                g.xll_km = x0 - r.offset_x_km;
                g.yll_km = y0 - r.offset_y_km;
                text[0] = KmText(g.xll_km);
                text[1] = KmText(g.yll_km);
                text[2] = KmText(r.cell_km);
                for (const FixedText& f : kFixedTexts)
                    if (f.rows == r.rows && f.cols == r.cols && f.model == model) {
                        text[0] = f.xll;
                        text[1] = f.yll;
                    }
                g.xll = text[0].c_str();
                g.yll = text[1].c_str();
                g.cellsize = text[2].c_str();
            }
        }
        return t;
    }();
    return *table;
}

}  // namespace

const char* PlaneDefinition(EarthModel model) { return kProjDefinitions[model == EarthModel::Sphere ? 0 : 1]; }

Planes::Planes() {
    ctx_ = proj_context_create();
    if (ctx_ == nullptr) return;
    // Nothing of this needs PROJ's database or the network. Its database
    // is not even looked for: opening it took 12 of the 13 ms of setting
    // PROJ up, and 2.6 MB. "/dev/null" holds no file, and PROJ's complaint
    // that it found none is not told.
    proj_context_use_proj4_init_rules(ctx_, 1);
    proj_log_level(ctx_, PJ_LOG_NONE);
    proj_log_func(ctx_, nullptr, [](void*, int, const char*) {});
    const char* nowhere[] = {"/dev/null"};
    proj_context_set_search_paths(ctx_, 1, nowhere);
    for (int m = 0; m < 2; ++m) p_[m] = proj_create(ctx_, PlaneDefinition(m == 0 ? EarthModel::Sphere : EarthModel::Wgs84));
}

Planes::~Planes() {
    for (PJ* p : p_)
        if (p != nullptr) proj_destroy(p);
    if (ctx_ != nullptr) proj_context_destroy(ctx_);
}

bool Planes::Forward(EarthModel model, double lon, double lat, double& x_km, double& y_km) const {
    PJ* p = p_[model == EarthModel::Sphere ? 0 : 1];
    if (p == nullptr) return false;
    PJ_COORD out = proj_trans(p, PJ_FWD, proj_coord(proj_torad(lon), proj_torad(lat), 0, 0));
    if (!std::isfinite(out.xy.x) || !std::isfinite(out.xy.y)) return false;
    x_km = out.xy.x / 1000;
    y_km = out.xy.y / 1000;
    return true;
}

bool Planes::Inverse(EarthModel model, double x_km, double y_km, double& lon, double& lat) const {
    PJ* p = p_[model == EarthModel::Sphere ? 0 : 1];
    if (p == nullptr) return false;
    PJ_COORD out = proj_trans(p, PJ_INV, proj_coord(x_km * 1000, y_km * 1000, 0, 0));
    if (!std::isfinite(out.lp.lam) || !std::isfinite(out.lp.phi)) return false;
    lon = proj_todeg(out.lp.lam);
    lat = proj_todeg(out.lp.phi);
    return true;
}

bool Planes::Reproject(EarthModel from, EarthModel to, std::vector<double>& x_km, std::vector<double>& y_km) const {
    PJ* inverse = p_[from == EarthModel::Sphere ? 0 : 1];
    PJ* forward = p_[to == EarthModel::Sphere ? 0 : 1];
    if (inverse == nullptr || forward == nullptr || x_km.size() != y_km.size()) return false;
    for (size_t k = 0; k < x_km.size(); ++k) x_km[k] *= 1000, y_km[k] *= 1000;
    // In bulk: radians from the one plane go straight into the other.
    size_t n = x_km.size();
    proj_trans_generic(inverse, PJ_INV, x_km.data(), sizeof(double), n, y_km.data(), sizeof(double), n, nullptr, 0, 0,
                       nullptr, 0, 0);
    proj_trans_generic(forward, PJ_FWD, x_km.data(), sizeof(double), n, y_km.data(), sizeof(double), n, nullptr, 0, 0,
                       nullptr, 0, 0);
    for (size_t k = 0; k < n; ++k) {
        // PROJ marks a point it cannot take with HUGE_VAL.
        bool ok = std::isfinite(x_km[k]) && std::isfinite(y_km[k]) && std::fabs(x_km[k]) < 1e15 && std::fabs(y_km[k]) < 1e15;
        x_km[k] = ok ? x_km[k] / 1000 : NAN;
        y_km[k] = ok ? y_km[k] / 1000 : NAN;
    }
    return true;
}

const Georef* FindGeoref(int rows, int cols, int version) {
    const Table& t = Grids();
    int m = version >= 5 ? 1 : 0;
    if (!t.placed[m]) return nullptr;
    for (size_t i = 0; i < kRuleCount; ++i)
        if (kRules[i].rows == rows && kRules[i].cols == cols) return &t.grids[m][i];
    return nullptr;
}

const std::vector<const Georef*>& KnownGeorefs() {
    static const std::vector<const Georef*> known = [] {
        const Table& t = Grids();
        std::vector<const Georef*> all;
        for (int m = 0; m < 2; ++m)
            if (t.placed[m])
                for (size_t i = 0; i < kRuleCount; ++i) all.push_back(&t.grids[m][i]);
        return all;
    }();
    return known;
}

}  // namespace batch
