// regnolt-batch: the command line, read into the options of one run.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "batch/output/modules.h"
#include "batch/run/run.h"
#include "batch/run/signals.h"

namespace {

constexpr const char* kVersion = "regnolt-batch 1.0.0";

constexpr const char* kDescription =
    "Converts RADOLAN composites of the German weather service into georeferenced ESRI ASCII grids (.asc with "
    ".prj). An INPUT is a composite (plain, gzip, bzip2 or xz), a tar archive of them (compressed or not, "
    "nested too) or a directory; '-' reads a list of inputs, one per line, from standard input. Composites are "
    "2-byte, 1-byte or run-length binaries, HDF5 files (ODIM_H5) or DWD's ASCII RW grids (RW_YYYYMMDD-HHMM.asc), "
    "on every grid of the weather service.\n\n"
    "Cells follow one rule in every output: the 12-bit count, negative where the sign bit (0x4000) is set; "
    "every cell with the no-data bit (0x2000) is NoData, whatever other bits it has; clutter (0x8000) and "
    "secondary (0x1000) cells keep their value. The ASCII grid holds them in the product's unit (count x "
    "10^PR, mm for precipitation, dBZ for reflectivity) with decimals, NODATA_VALUE -9999; --counts writes the "
    "counts instead (NODATA_VALUE -2500). GDAL files and the cube hold the counts as Int16 with that scale (GDAL "
    "band scale and unit; CF scale_factor and units in netCDF); --physical writes the unit there too. --mask-nodata is accepted and is "
    "the default. --legacy-cells keeps the rule of regnolt instead (the count made negative by the no-data or "
    "the clutter bit alone, 0 for both, which reads as 'no rain'): the ASCII grid of a 900x900 composite of format version below 5 is "
    "then byte for byte that of regnolt; --mask-nodata then makes every cell with the no-data bit "
    "NODATA_VALUE.\n\n"
    "--flags keeps the flag bits beside the values: netCDF files and the cube get a <PRODUCT>_flags byte "
    "variable (word >> 12: 1 secondary, 2 no_data, 4 negative, 8 clutter), the files of other GDAL drivers a "
    "second band. Times are the end of each interval, with its bounds; "
    "forecasts are placed at their valid time (base time + lead, VV).\n\n"
    "--format NAME writes each composite through the GDAL driver NAME instead (GTiff, COG, ...), "
    "projection, geotransform, NoData and header inside; --co KEY=VALUE passes creation options on (GTiff "
    "defaults COMPRESS=DEFLATE PREDICTOR=2 TILED=YES, no predictor for Float32, in which it only adds; COG "
    "COMPRESS=DEFLATE RESAMPLING=AVERAGE; each unless given). --format netCDF writes each composite as a cube of one "
    "step, by the cube's own code. --physical "
    "writes the product's unit (value x 10^PR, mm for precipitation) as Float32, NoData NaN. --stack FILE.nc puts all composites "
    "of the run into one NetCDF-4 cube (CF-1.8) with a sorted time axis instead, x and y in metres; --co ZLEVEL=N sets the "
    "deflate level of it and of netCDF files (default 4); --lonlat adds 2-D lat/lon to both.\n\n"
    "--sum D (or --max D) sums (or takes the maximum of) the amounts of every composite over time windows of "
    "D: Nmin, Nh or Nd (dividing a day, or whole days), 1mo or 1y. Times are UTC. A window ending at W holds "
    "(W - D, W]; windows shorter than a day end at --align HH:MM (default 00:00) plus multiples of D, days, "
    "months and years at HH:MM. A composite stamped t with interval INT covers (t - INT, t] and must be one "
    "of the D / INT steps of a window. Each window becomes one file <PRODUCT>-sumD-<YYYYMMDDHHMM> (its end; "
    "-maxD for maxima) in the output format, values in the product's unit (mm) as with --physical, written as "
    "soon as the last of its composites is in, else when the inputs are read. --min-coverage F (0 < F <= 1, default 1): a "
    "window with fewer than F x D / INT steps is not written but failed; a cell is NoData unless F x D / INT "
    "steps have a value there. Nothing is ever taken as 0 for want of data. --stack FILE.nc puts the windows "
    "into one cube instead (time_bnds, cell_methods, steps_expected and steps_present per window). A window "
    "whose file records the same inputs (their size and time) and options is up to date and skipped unless "
    "--force. --shard K/N splits by windows; a shard reads other shards' composites no further than their "
    "headers.\n\n"
    "--series OUT writes one table instead of grids: a value per composite at each point of --points FILE "
    "and over each area of --areas FILE (OUT '-' is standard output, else a name ending in .csv). Points are "
    "a CSV file (comma, semicolon or tab separated, or columns apart by blanks) with a header row naming the "
    "columns id,lon,lat (WGS 84 degrees; in any case, id also Stations_id, station or name, lon also longitude "
    "or geoLaenge, lat also latitude or geoBreite: DWD's station lists as they are) or id,x,y (km in the RADOLAN "
    "plane of WGS 84, that of the grids of format version 5 and more: grids on the sphere take the point by its "
    "longitude and latitude, so it keeps its place on the ground); other columns are ignored. A point takes the "
    "cell that contains it on each composite's own grid, a point on a cell edge the cell to its north-east; "
    "--neighbourhood 3 (or 5) takes the mean over the 3 x 3 (5 x 5) cells around it instead. Areas are polygons "
    "of any vector file GDAL reads, in any CRS (--layer NAME: the layer of a file of several); --area-id FIELD names the id (default: the first string or "
    "integer field); an area's value is the mean of its cells weighted by the share of each cell inside it. "
    "The table is sorted by time (the end of each interval, 2014-08-03T09:50Z), then by the order of the ids: "
    "time,id,value, and coverage (the valid share of the cells, floored to thousandths) with areas or "
    "--neighbourhood; --wide writes a row per time and a column per id (and <id>_coverage) instead. Values are "
    "in the product's unit with the decimals of its precision, empty where there is none. With --sum or --max "
    "the table holds the windows. Grids, windows' files or the cube are written beside the table only when -o, "
    "--format or --stack is given.\n\n"
    "Exit status: 0 nothing failed, 1 an input failed or was refused or the listing on standard output was "
    "lost, 2 usage error, 130/143 interrupted.";

// The edit distance of `a` and `b` (insertions, deletions, substitutions,
// transpositions of neighbours), for the suggestion of an option.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The long option nearest to `word` ("--formt=GTiff" is taken as
// "--formt"), or "" where none is near enough to be meant.
std::string Nearest(const CLI::App& app, std::string word) {
    word = word.substr(0, word.find('='));
    std::string best;
    size_t best_distance = 0;
    for (const CLI::Option* option : app.get_options())
        for (const std::string& name : option->get_lnames()) {
            std::string candidate = "--" + name;
            size_t d = Distance(word, candidate);
            if (best.empty() || d < best_distance) {
                best = candidate;
                best_distance = d;
            }
        }
    // A third of the word may be wrong, and at least one letter of a short one.
    return !best.empty() && best_distance > 0 && best_distance <= std::max<size_t>(1, (word.size() - 2) / 3) ? best : "";
}

// A usage error on standard error, with the program's name, the nearest
// option to an unknown one, and where to read more.
void UsageError(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    std::string text = std::string("regnolt-batch: ") + e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // The first word that looks like an option and names none.
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--") break;
            if (arg.size() < 3 || arg.compare(0, 2, "--") != 0 || text.find(arg.substr(0, arg.find('='))) == std::string::npos)
                continue;
            std::string name = arg.substr(2, arg.find('=') - 2);
            bool known = false;
            for (const CLI::Option* option : app.get_options()) known = known || option->check_lname(name);
            if (known) continue;
            std::string nearest = Nearest(app, arg);
            if (!nearest.empty()) text += " (did you mean " + nearest + "?)";
            break;
        }
    }
    std::fprintf(stderr, "%s\nRun 'regnolt-batch --help' for more information.\n", text.c_str());
}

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

    CLI::App app{kDescription, "regnolt-batch"};
    app.set_version_flag("--version", kVersion);
    app.add_option("INPUT", o.inputs, "composite, archive, directory, or - for a list on standard input");
    app.add_option("-o,--output", o.output_dir, "directory for the grids (created if missing); default: beside "
                                                "the input, members of archives in the current directory; not with --stack");
    app.add_option("-j,--jobs", o.jobs, "parallel workers (default: online CPUs)")->check(CLI::Range(1u, 1024u));
    app.add_flag("-r,--recursive", o.recursive, "descend into subdirectories");
    app.add_flag("--force", o.force, "convert even where the grid is up to date");
    app.add_flag("--no-prj", o.no_prj, "write no .prj beside the grid");
    app.add_flag("--dry-run", o.dry_run, "list what would be written and what skipped, write nothing");
    app.add_flag("-q,--quiet", o.quiet, "no progress line and no summary; failures are still reported");
    app.add_option("--shard", shard, "K/N: take every N-th input of the sorted list, from the K-th (0 <= K < N)");
    app.add_flag("--mask-nodata", o.grid.mask_nodata,
                 "every cell with the no-data bit (0x2000) becomes NoData: the default, kept for --legacy-cells");
    app.add_flag("--legacy-cells", o.grid.legacy_cells,
                 "cell values by regnolt's rule (its ASCII grid byte for byte), not the one rule of all outputs");
    app.add_flag("--flags", o.grid.flags, "GDAL files and the cube: the flag bits (word >> 12) beside the values");
    app.add_flag("--lonlat", o.grid.lonlat, "netCDF files and the cube: 2-D lat/lon coordinates (Float32)");
    app.add_flag("--info", o.info, "print the parsed header of each composite, convert nothing");
    auto* format_option = app.add_option("--format", format, "GDAL raster driver of the files (default: our ASCII grid)");
    app.add_option("--co", creation_options, "KEY=VALUE: creation option of the GDAL driver (repeatable)")
        ->allow_extra_args(false);
    app.add_flag("--physical", o.grid.physical, "values in the product's unit (Float32, NoData NaN), as ASCII grids have them anyway");
    auto* sum_option = app.add_option("--sum", sum, "D: sums over time windows of D (Nmin, Nh, Nd, 1mo, 1y), a file per window");
    app.add_option("--max", max, "D: maxima over time windows of D, like --sum")->excludes(sum_option);
    app.add_option("--align", align, "HH:MM: the time of day (UTC) at which windows end (default 00:00)");
    app.add_option("--min-coverage", min_coverage,
                   "F: the share of a window's steps it must have, and each cell (0 < F <= 1, default 1)");
    app.add_option("--stack", stack, "FILE.nc: all composites (or windows of --sum/--max) of the run into one NetCDF-4 cube, sorted by time")
        ->excludes(format_option)
        ->excludes("--info");

    app.add_option("--points", points, "FILE.csv: points id,lon,lat (or id,x,y in km; ',', ';' or tab) for --series");
    app.add_option("--areas", areas, "FILE: polygons (any vector file GDAL reads) for --series");
    app.add_option("--area-id", area_id, "FIELD: the id of --areas (default: the first string or integer field)");
    app.add_option("--series", series, "OUT: the table of values at --points and over --areas ('-' or FILE.csv)");
    app.add_flag("--wide", wide, "--series: a row per time, a column per id");
    app.add_option("--neighbourhood", neighbourhood, "3 or 5: --points take the mean of the N x N cells around them")
        ->check(CLI::IsMember({1, 3, 5}));

    // Units and places as users have them.
    bool counts = false;
    std::string layer;
    app.add_flag("--counts", counts, "ASCII grids: the raw counts (NODATA_VALUE -2500) instead of the product's unit")
        ->excludes("--physical");
    app.add_option("--layer", layer, "NAME: the layer of --areas, for a vector file of several");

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
                std::string error = batch::ReadAreasApart(areas, area_id, layer, s->areas);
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
        if (neighbourhood != 1 && points.empty()) throw CLI::ValidationError("--neighbourhood applies to --points only");
        if (!area_id.empty() && areas.empty()) throw CLI::ValidationError("--area-id applies to --areas only");
        if (!layer.empty() && areas.empty()) throw CLI::ValidationError("--layer applies to --areas only");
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
            throw CLI::ValidationError("--flags applies to --format or --stack only");
        // What cannot carry a scale holds the unit: the ASCII grid, unless
        // counts are asked for, by name or by regnolt's rule.
        if (counts && (o.accumulate || o.series))
            throw CLI::ValidationError("--counts", std::string("not with ") + (o.accumulate ? "--sum or --max" : "--series") +
                                                   ": they hold the product's unit");
        if (format.empty() && stack.empty() && !counts && !o.grid.legacy_cells) o.grid.physical = true;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        UsageError(app, e, argc, argv);
        return 2;
    }

    // A reader of standard output or error that went away is no reason to stop.
    std::signal(SIGPIPE, SIG_IGN);
    batch::Summary s = batch::RunBatch(o, STDERR_FILENO, stdout);
    return batch::ExitStatus(s);
}
