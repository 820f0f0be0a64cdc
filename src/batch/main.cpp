// regnolt-batch: the command line, read into the options of one run.
#include <CLI/CLI.hpp>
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
    "secondary (0x1000) cells keep their value. --physical is the same rule times 10^PR. Integer outputs "
    "carry that scale (GDAL band scale and unit; CF scale_factor in netCDF). --mask-nodata is accepted and is "
    "the default. --legacy-cells keeps the rule of regnolt instead (the count made negative by the no-data or "
    "the clutter bit alone, 0 for both, which reads as 'no rain'): the ASCII grid of a 900x900 composite of format version below 5 is "
    "then byte for byte that of regnolt; --mask-nodata then makes every cell with the no-data bit "
    "NODATA_VALUE.\n\n"
    "The flag bits are kept beside the values: netCDF files and the cube hold a <PRODUCT>_flags byte "
    "variable (word >> 12: 1 secondary, 2 no_data, 4 negative, 8 clutter); --flags adds them as a second "
    "band to the files of other GDAL drivers. Times are the end of each interval, with its bounds; "
    "forecasts are placed at their valid time (base time + lead, VV).\n\n"
    "--format NAME writes each composite through the GDAL driver NAME instead (GTiff, COG, ...), "
    "projection, geotransform, NoData and header inside; --co KEY=VALUE passes creation options on (GTiff "
    "defaults COMPRESS=DEFLATE PREDICTOR=2 TILED=YES, no predictor for Float32, in which it only adds; COG "
    "COMPRESS=DEFLATE RESAMPLING=AVERAGE; each unless given). --format netCDF writes each composite as a cube of one "
    "step, by the cube's own code. --physical "
    "writes the product's unit (value x 10^PR, mm for precipitation) as Float32, NoData NaN; in the ASCII grid "
    "with decimals and NODATA_VALUE -9999, a value no composite can hold. --stack FILE.nc puts all composites "
    "of the run into one NetCDF-4 cube (CF-1.8) with a sorted time axis instead; --co ZLEVEL=N sets the "
    "deflate level of it and of netCDF files (default 4); --lonlat adds 2-D lat/lon to both.\n\n"
    "--sum D (or --max D) sums (or takes the maximum of) the amounts of every composite over time windows of "
    "D: Nmin, Nh or Nd (dividing a day, or whole days), 1mo or 1y. Times are UTC. A window ending at W holds "
    "(W - D, W]; windows shorter than a day end at --align HH:MM (default 00:00) plus multiples of D, days, "
    "months and years at HH:MM. A composite stamped t with interval INT covers (t - INT, t] and must be one "
    "of the D / INT steps of a window; steps stamped off the hour move each window back to the last stamp "
    "before its end, so --sum 1d sums the RW stamped 00:50 to 23:50 of each day. Each window becomes one "
    "file <PRODUCT>-sumD-<YYYYMMDDHHMM> (its true end; -maxD for maxima) in the output format, values in the product's unit (mm) as with --physical, written as "
    "soon as the last of its composites is in, else when the inputs are read. --min-coverage F (0 < F <= 1, default 1): a "
    "window with fewer than F x D / INT steps is not written but failed, unless the inputs begin or end "
    "inside it: such partial windows are counted in the summary, not written, and no failure (--edges write "
    "writes them as <...>-partial, of the steps the inputs span); a cell is NoData unless F x D / INT "
    "steps have a value there. Nothing is ever taken as 0 for want of data. --stack FILE.nc puts the windows "
    "into one cube instead (time_bnds, cell_methods, steps_expected and steps_present per window). A window "
    "whose file records the same inputs (their size and time) and options is up to date and skipped unless "
    "--force. --shard K/N splits by windows; a shard reads other shards' composites no further than their "
    "headers.\n\n"
    "--series OUT writes one table instead of grids: a value per composite at each point of --points FILE "
    "and over each area of --areas FILE (OUT '-' is standard output, else a name ending in .csv). Points are "
    "a CSV file with a header row naming the columns id,lon,lat (WGS 84 degrees) or id,x,y (km in the RADOLAN "
    "plane of WGS 84, that of the grids of format version 5 and more: grids on the sphere take the point by its "
    "longitude and latitude, so it keeps its place on the ground); other columns are ignored. A point takes the "
    "cell that contains it on each composite's own grid, a point on a cell edge the cell to its north-east; "
    "--neighbourhood 3 (or 5) takes the mean over the 3 x 3 (5 x 5) cells around it instead. Areas are polygons "
    "of any vector file GDAL reads, in any CRS; --area-id FIELD names the id (default: the first string or "
    "integer field); an area's value is the mean of its cells weighted by the share of each cell inside it. "
    "The table is sorted by time (the end of each interval, 2014-08-03T09:50Z), then by the order of the ids: "
    "time,id,value, and coverage (the valid share of the cells, floored to thousandths) with areas or "
    "--neighbourhood; --wide writes a row per time and a column per id (and <id>_coverage) instead. Values are "
    "in the product's unit with the decimals of its precision, empty where there is none. With --sum or --max "
    "the table holds the windows. Grids, windows' files or the cube are written beside the table only when -o, "
    "--format or --stack is given.\n\n"
    "Exit status: 0 nothing failed, 1 an input failed or was refused or the listing on standard output was "
    "lost, 2 usage error, 130/143 interrupted.";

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
    std::string shard, format, stack, sum, max, align, edges;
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
    app.add_flag("--flags", o.grid.flags, "GDAL files: a second band with the flag bits (word >> 12)");
    app.add_flag("--lonlat", o.grid.lonlat, "netCDF files and the cube: 2-D lat/lon coordinates (Float32)");
    app.add_flag("--info", o.info, "print the parsed header of each composite, convert nothing");
    auto* format_option = app.add_option("--format", format, "GDAL raster driver of the files (default: our ASCII grid)");
    app.add_option("--co", creation_options, "KEY=VALUE: creation option of the GDAL driver (repeatable)")
        ->allow_extra_args(false);
    app.add_flag("--physical", o.grid.physical, "values in the product's unit (Float32, NoData NaN; ASCII -9999)");
    auto* sum_option = app.add_option("--sum", sum, "D: sums over time windows of D (Nmin, Nh, Nd, 1mo, 1y), a file per window");
    app.add_option("--max", max, "D: maxima over time windows of D, like --sum")->excludes(sum_option);
    app.add_option("--align", align, "HH:MM: the time of day (UTC) at which windows end (default 00:00)");
    app.add_option("--min-coverage", min_coverage,
                   "F: the share of a window's steps it must have, and each cell (0 < F <= 1, default 1)");
    app.add_option("--edges", edges, "write: also the windows the inputs begin or end inside, named -partial (default: skip)")
        ->check(CLI::IsMember({"skip", "write"}));
    app.add_option("--stack", stack, "FILE.nc: all composites (or windows of --sum/--max) of the run into one NetCDF-4 cube, sorted by time")
        ->excludes(format_option)
        ->excludes("--info");

    app.add_option("--points", points, "FILE.csv: points id,lon,lat (or id,x,y in km) for --series");
    app.add_option("--areas", areas, "FILE: polygons (any vector file GDAL reads) for --series");
    app.add_option("--area-id", area_id, "FIELD: the id of --areas (default: the first string or integer field)");
    app.add_option("--series", series, "OUT: the table of values at --points and over --areas ('-' or FILE.csv)");
    app.add_flag("--wide", wide, "--series: a row per time, a column per id");
    app.add_option("--neighbourhood", neighbourhood, "3 or 5: --points take the mean of the N x N cells around them")
        ->check(CLI::IsMember({1, 3, 5}));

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
            a.edges_write = edges == "write";
            const char* which = a.maximum ? "--max" : "--sum";
            if (o.info) throw CLI::ValidationError(which, "not with --info, which converts nothing");
            if (o.grid.legacy_cells) throw CLI::ValidationError(which, "not with --legacy-cells: windows follow the one cell rule");
            // Windows hold amounts in the product's unit.
            o.grid.physical = true;
            o.accumulate = a;
        } else if (!align.empty() || app.count("--min-coverage") > 0 || !edges.empty()) {
            throw CLI::ValidationError("--align, --min-coverage and --edges apply to --sum or --max only");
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
