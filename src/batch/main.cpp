// regnolt-batch: the command line, read into the options of one run.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <utility>
#include <vector>
#include <unistd.h>

#include "batch/output/modules.h"
#include "batch/run/run.h"
#include "batch/run/signals.h"

namespace {

constexpr const char* kVersion = "regnolt-batch 1.0.0";

constexpr const char* kDescription =
    "Converts RADOLAN composites of the German weather service (binary, run-length, DWD's ASCII grids, HDF5; "
    "plain or compressed, in tar archives, nested too, or directories) into georeferenced ESRI ASCII grids, files "
    "of any GDAL format, CF netCDF cubes, sums over time windows and tables at points and over areas.";

constexpr const char* kFooter =
    "Examples:\n"
    "  regnolt-batch --format GTiff -o tif RW-201408.tar      GeoTIFFs for QGIS\n"
    "  regnolt-batch --stack RW-201408.nc RW-201408.tar       one cube for xarray or cdo\n"
    "  regnolt-batch --sum 1d --format GTiff -o days RW-201408.tar\n"
    "  regnolt-batch --points gauges.csv --series rw.csv RW-201408.tar\n"
    "Exit status: 0 nothing failed, 1 an input failed or was refused, 2 usage error, 130/143 interrupted.\n"
    "The full reference, with the cell rule, windows, grids and names: man regnolt-batch";

// --help: the options in groups of what they are about, one line each,
// with the word of each one's argument; the reference is the manual page.
struct HelpGroup {
    const char* title;
    std::vector<std::pair<const char*, const char*>> options;  // a name of the option, the word of its argument
};

const std::vector<HelpGroup> kHelpGroups = {
    {"Inputs", {{"INPUT", "INPUT..."}, {"--recursive", ""}, {"--shard", "K/N"}, {"--info", ""}}},
    {"Outputs",
     {{"--output", "DIR"}, {"--format", "NAME"}, {"--co", "KEY=VALUE"}, {"--stack", "FILE.nc"}, {"--no-prj", ""},
      {"--flags", ""}, {"--lonlat", ""}}},
    {"Cells", {{"--physical", ""}, {"--legacy-cells", ""}, {"--mask-nodata", ""}}},
    {"Time windows", {{"--sum", "D"}, {"--max", "D"}, {"--align", "HH:MM"}, {"--min-coverage", "F"}}},
    {"Places",
     {{"--series", "OUT"}, {"--points", "FILE"}, {"--neighbourhood", "N"}, {"--areas", "FILE"},
      {"--area-id", "FIELD"}, {"--wide", ""}}},
    {"Pictures",
     {{"--quicklook", ""}, {"--animate", "FILE.gif"}, {"--frame-ms", "N"}, {"--scale", "N"}, {"--overlay", "FILE"}}},
    {"Run", {{"--jobs", "N"}, {"--force", ""}, {"--dry-run", ""}, {"--quiet", ""}, {"--version", ""}, {"--help", ""}}},
};

class Help : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        std::string out = "Usage: regnolt-batch [options] INPUT...\n\n" + app->get_description() + "\n";
        std::set<const CLI::Option*> shown;
        auto line = [&](const CLI::Option* o, const std::string& word) {
            std::string left = "  " + (o->get_positional() ? std::string() : o->get_name(false, true));
            if (!word.empty()) left += (o->get_positional() ? "" : " ") + word;
            const size_t column = 24;
            out += left + (left.size() < column ? std::string(column - left.size(), ' ') : "\n" + std::string(column, ' '));
            out += o->get_description() + "\n";
            shown.insert(o);
        };
        for (const HelpGroup& g : kHelpGroups) {
            out += "\n" + std::string(g.title) + ":\n";
            for (const auto& [name, word] : g.options)
                if (const CLI::Option* o = app->get_option_no_throw(name)) line(o, word);
        }
        // An option the table does not know yet is still shown.
        bool other = false;
        for (const CLI::Option* o : app->get_options()) {
            if (shown.count(o) != 0) continue;
            if (!other) out += "\nOther:\n";
            other = true;
            line(o, o->get_type_size() == 0 ? "" : o->get_type_name());
        }
        return out + "\n" + app->get_footer() + "\n";
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A standard stream that was closed gets /dev/null before anything is
    // opened, so that no file or pipe of the run takes its number and
    // receives the messages meant for it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Before any library can start a thread that would take them.
    batch::TakeStopSignals();
    batch::Options o;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    o.jobs = online > 0 ? static_cast<unsigned>(online) : 1;
    std::string shard, format, stack, sum, max, align;
    double min_coverage = 1;
    std::vector<std::string> creation_options;
    std::string points, areas, area_id, series;
    bool wide = false;
    int neighbourhood = 1;
    bool quicklook = false;
    std::string animate, overlay;
    int scale = 0, frame_ms = 200;

    CLI::App app{kDescription, "regnolt-batch"};
    app.formatter(std::make_shared<Help>());
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "the options, one line each");
    app.set_version_flag("--version", kVersion, "the version");
    app.add_option("INPUT", o.inputs, "composite, archive, directory, or - for a list on standard input");
    app.add_option("-o,--output", o.output_dir, "where the files go (created if missing); default: beside the input");
    app.add_option("-j,--jobs", o.jobs, "parallel workers (default: online CPUs)")->check(CLI::Range(1u, 1024u));
    app.add_flag("-r,--recursive", o.recursive, "descend into subdirectories");
    app.add_flag("--force", o.force, "convert even where the grid is up to date");
    app.add_flag("--no-prj", o.no_prj, "write no .prj beside the grid");
    app.add_flag("--dry-run", o.dry_run, "list what would be written and what skipped, write nothing");
    app.add_flag("-q,--quiet", o.quiet, "no progress line and no summary; failures are still reported");
    app.add_option("--shard", shard, "every N-th input of the sorted list from the K-th (windows with --sum)");
    app.add_flag("--mask-nodata", o.grid.mask_nodata,
                 "every cell with the no-data bit (0x2000) becomes NoData: the default, kept for --legacy-cells");
    app.add_flag("--legacy-cells", o.grid.legacy_cells,
                 "cell values by regnolt's rule (its ASCII grid byte for byte), not the one rule of all outputs");
    app.add_flag("--flags", o.grid.flags, "GDAL files: a second band with the flag bits (word >> 12)");
    app.add_flag("--lonlat", o.grid.lonlat, "netCDF files and the cube: 2-D lat/lon coordinates (Float32)");
    app.add_flag("--info", o.info, "print the parsed header of each composite, convert nothing");
    auto* format_option = app.add_option("--format", format, "the GDAL raster driver of the files (default: ESRI ASCII grid)");
    app.add_option("--co", creation_options, "a creation option of the GDAL driver (repeatable)")
        ->allow_extra_args(false);
    app.add_flag("--physical", o.grid.physical, "values in the product's unit (Float32, NoData NaN; ASCII -9999)");
    auto* sum_option = app.add_option("--sum", sum, "sums over windows of D (Nmin, Nh, Nd, 1mo, 1y), a file per window");
    app.add_option("--max", max, "maxima over windows of D, like --sum")->excludes(sum_option);
    app.add_option("--align", align, "the time of day (UTC) at which windows end (default 00:00)");
    app.add_option("--min-coverage", min_coverage,
                   "the share of a window's steps it and each cell must have (default 1)");
    app.add_option("--stack", stack, "all composites (or windows) of the run into one netCDF cube")
        ->excludes(format_option)
        ->excludes("--info");

    app.add_option("--points", points, "CSV of points: id,lon,lat (or id,x,y in km)");
    app.add_option("--areas", areas, "polygons of any vector file GDAL reads");
    app.add_option("--area-id", area_id, "the field of the areas' ids (default: the first string or integer)");
    app.add_option("--series", series, "a table of values at the points and areas: - or FILE.csv");
    app.add_flag("--wide", wide, "the table: a row per time, a column per id");
    app.add_option("--neighbourhood", neighbourhood, "3 or 5: a point takes the mean of the N x N cells around it")
        ->check(CLI::IsMember({1, 3, 5}));

    app.add_flag("--quicklook", quicklook, "a PNG of each composite (or window) into -o DIR: classes, legend, borders");
    app.add_option("--animate", animate, "every composite (or window) as a frame of one looping GIF, in time order");
    app.add_option("--frame-ms", frame_ms, "how long each frame of --animate shows (default 200)")
        ->check(CLI::Range(10, 60000));
    app.add_option("--scale", scale, "pixels per cell of the pictures, 1 to 8 (default 1; 250 m grid 1 per 4 x 4)")
        ->check(CLI::Range(1, 8));
    app.add_option("--overlay", overlay, "outlines of the polygons of any vector file GDAL reads, over the pictures");

    try {
        app.parse(argc, argv);
        if (!shard.empty()) {
            unsigned k = 0, n = 0;
            char rest;
            if (std::sscanf(shard.c_str(), "%u/%u%c", &k, &n, &rest) != 2 || n == 0 || k >= n)
                throw CLI::ValidationError("--shard", "must be K/N with 0 <= K < N, not " + shard);
            o.shard_index = k;
            o.shard_count = n;
        }
        if (o.inputs.empty()) throw CLI::RequiredError("INPUT");
        if (!sum.empty() || !max.empty()) {
            batch::AccumulationOptions a;
            a.maximum = !max.empty();
            std::string error = batch::ParseDuration(a.maximum ? max : sum, a.duration);
            if (!error.empty()) throw CLI::ValidationError(a.maximum ? "--max" : "--sum", error);
            if (!align.empty() && !(error = batch::ParseAlign(align, a.align)).empty())
                throw CLI::ValidationError("--align", error);
            if (!(min_coverage > 0 && min_coverage <= 1))
                throw CLI::ValidationError("--min-coverage", "must be above 0 and at most 1, not " + app.get_option("--min-coverage")->as<std::string>());
            a.min_coverage = min_coverage;
            const char* which = a.maximum ? "--max" : "--sum";
            if (o.info) throw CLI::ValidationError(which, "not with --info, which converts nothing");
            if (o.grid.legacy_cells) throw CLI::ValidationError(which, "not with --legacy-cells: windows follow the one cell rule");
            // Windows hold amounts in the product's unit.
            o.grid.physical = true;
            o.accumulate = a;
        } else if (!align.empty() || app.count("--min-coverage") > 0) {
            throw CLI::ValidationError("--align and --min-coverage apply to --sum or --max only");
        }
        // The places first, while the process has no thread of any module.
        if (!series.empty()) {
            if (points.empty() && areas.empty()) throw CLI::ValidationError("--series", "needs --points or --areas");
            if (series != "-" && (series.size() < 5 || series.compare(series.size() - 4, 4, ".csv") != 0))
                throw CLI::ValidationError("--series", "the table is a CSV file: '-' or a name ending in .csv, not " + series);
            if (o.info) throw CLI::ValidationError("--series", "not with --info, which converts nothing");
            if (o.grid.legacy_cells) throw CLI::ValidationError("--series", "not with --legacy-cells: the table follows the one cell rule");
            auto s = std::make_shared<batch::SeriesOptions>();
            s->out = series;
            s->wide = wide;
            s->neighbourhood = neighbourhood;
            if (!points.empty()) {
                std::string error = batch::ReadPoints(points, s->points);
                if (!error.empty()) throw CLI::ValidationError(error);
            }
            if (!areas.empty()) {
                std::string error = batch::ReadAreasApart(areas, area_id, s->areas);
                if (!error.empty()) throw CLI::ValidationError(error);
            }
            std::string error = batch::CheckPlaces(s->points, s->areas);
            if (!error.empty()) throw CLI::ValidationError(error);
            o.series = std::move(s);
            // Grids only where asked for by where or how they are to be written.
            o.series_grids = !o.output_dir.empty() || !format.empty() || !stack.empty();
        } else if (!points.empty() || !areas.empty() || wide) {
            throw CLI::ValidationError("--points, --areas and --wide apply to --series only");
        }
        // The pictures, still before any module's thread: the overlay is read apart.
        if (quicklook || !animate.empty()) {
            if (o.info) throw CLI::ValidationError("--quicklook and --animate", "not with --info, which converts nothing");
            if (!animate.empty() && (animate.size() < 5 || animate.compare(animate.size() - 4, 4, ".gif") != 0))
                throw CLI::ValidationError("--animate", "the loop is a GIF file: its name must end in .gif, not " + animate);
            if (animate.empty() && app.count("--frame-ms") > 0) throw CLI::ValidationError("--frame-ms applies to --animate only");
            batch::PictureOptions p;
            p.scale = scale;
            p.animate = animate;
            p.frame_ms = frame_ms;
            p.borders = batch::BordersPath();
            if (!overlay.empty()) {
                std::vector<batch::Area> areas;
                std::string error = batch::ReadAreasApart(overlay, "", areas);
                if (!error.empty()) throw CLI::ValidationError("--overlay", error);
                for (const batch::Area& a : areas)
                    for (const batch::AreaPolygon& polygon : a.polygons)
                        for (const auto& ring : polygon.rings) {
                            p.overlay.push_back(ring);
                            if (!ring.empty()) p.overlay.back().push_back(ring.front());
                        }
            }
            batch::PictureRun run;
            std::string error = batch::LoadPainter(p, run.painter);
            if (!error.empty()) throw CLI::ValidationError(error);
            run.quicklook = quicklook;
            run.animate = animate;
            run.dir = o.output_dir;
            run.dry_run = o.dry_run;
            if (o.accumulate) {
                run.duration = o.accumulate->duration;
                run.maximum = o.accumulate->maximum;
            }
            o.pictures = std::move(run);
            // Grids beside the pictures only where a format or a cube names them.
            o.series_grids = !format.empty() || !stack.empty();
        } else if (scale != 0 || !overlay.empty() || app.count("--frame-ms") > 0) {
            throw CLI::ValidationError("--scale, --overlay and --frame-ms apply to --quicklook or --animate only");
        }
        if (neighbourhood != 1 && points.empty()) throw CLI::ValidationError("--neighbourhood applies to --points only");
        if (!area_id.empty() && areas.empty()) throw CLI::ValidationError("--area-id applies to --areas only");
        if (!stack.empty()) {
            if (stack.size() < 4 || stack.compare(stack.size() - 3, 3, ".nc") != 0)
                throw CLI::ValidationError("--stack", "the cube is a netCDF file: its name must end in .nc, not " + stack);
            // The cube goes where --stack names it; -o would be silently ignored.
            if (!o.output_dir.empty()) throw CLI::ValidationError("-o", "not with --stack: --stack names the cube's path");
            std::string error = batch::LoadStack(stack, creation_options, o.grid, o.stack);
            if (!error.empty()) throw CLI::ValidationError(error);
        } else if (batch::IsNetcdf(format)) {
            std::string error = batch::LoadNetcdfFiles(creation_options, o.grid, o.format);
            if (!error.empty()) throw CLI::ValidationError(error);
        } else if (!format.empty()) {
            std::string error = batch::LoadGdalFormat(format, creation_options, o.grid, o.format);
            if (!error.empty()) throw CLI::ValidationError(error);
        } else if (!creation_options.empty()) {
            throw CLI::ValidationError("--co applies to --format or --stack only");
        }
        // Options that would change nothing must not pass for having worked.
        bool netcdf = !stack.empty() || batch::IsNetcdf(format);
        if (o.grid.lonlat && !netcdf) throw CLI::ValidationError("--lonlat applies to --format netCDF or --stack only");
        if (o.grid.flags && format.empty() && stack.empty())
            throw CLI::ValidationError("--flags applies to --format only (netCDF files and the cube always hold them)");
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    // A reader of standard output or error that went away is no reason to stop.
    std::signal(SIGPIPE, SIG_IGN);
    batch::Summary s = batch::RunBatch(o, STDERR_FILENO, stdout);
    return batch::ExitStatus(s);
}
