// regnolt-batch: the command line, read into the options of one run.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <tuple>
#include <utility>
#include <vector>
#include <unistd.h>

#include "batch/decode/regrid.h"
#include "batch/output/modules.h"
#include "batch/output/record.h"
#include "batch/run/join.h"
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

// The order here is the order of the help. Options are looked up by name; one that the program
// does not define is left out without a message, and one missing here is listed under "Other", so
// a new option needs an entry to appear in its group.
const std::vector<HelpGroup> kHelpGroups = {
    {"Inputs",
     {{"INPUT", "INPUT..."}, {"--recursive", ""}, {"--from", "T"}, {"--to", "T"}, {"--shard", "K/N"}, {"--join", "OUT"},
      {"--info", ""}}},
    {"URLs", {{"--cache", "DIR"}, {"--cacert", "FILE"}, {"--connections", "N"}, {"--tries", "N"}, {"--stall", "S"}}},
    {"Outputs",
     {{"--output", "DIR"}, {"--format", "NAME"}, {"--co", "KEY=VALUE"}, {"--stack", "FILE.nc"}, {"--chunks", "T,Y,X"}, {"--grid", "ROWSxCOLS"}, {"--no-prj", ""},
      {"--flags", ""}, {"--lonlat", ""}}},
    {"Cells", {{"--physical", ""}, {"--counts", ""}, {"--legacy-cells", ""}, {"--mask-nodata", ""}}},
    {"Time windows", {{"--sum", "D"}, {"--max", "D"}, {"--align", "HH:MM"}, {"--min-coverage", "F"}, {"--edges", "WHICH"}}},
    {"Places",
     {{"--series", "OUT"}, {"--points", "FILE"}, {"--neighbourhood", "N"}, {"--areas", "FILE"},
      {"--layer", "NAME"}, {"--area-id", "FIELD"}, {"--wide", ""}}},
    {"Pictures",
     {{"--quicklook", ""}, {"--animate", "FILE.gif"}, {"--frame-ms", "N"}, {"--scale", "N"}, {"--overlay", "FILE"}}},
    {"Run", {{"--jobs", "N"}, {"--force", ""}, {"--dry-run", ""}, {"--quiet", ""}, {"--version", ""}, {"--help", ""}}},
};

// Replaces the whole text that CLI11 would compose for --help. A first pass prints the options of
// kHelpGroups, a second those left over, and `shown` carries from one to the other what has been
// printed.
class Help : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        std::string out = "Usage: regnolt-batch [options] INPUT...\n       regnolt-batch --join OUT PART...\n\n" +
                          app->get_description() + "\n";
        std::set<const CLI::Option*> shown;
        auto line = [&](const CLI::Option* o, const std::string& word) {
            // A positional has no dashes to show, so its word stands alone in the left column; an
            // option shows all its names, such as -o,--output, followed by the word.
            std::string left = "  " + (o->get_positional() ? std::string() : o->get_name(false, true));
            if (!word.empty()) left += (o->get_positional() ? "" : " ") + word;
            const size_t column = 24;
            // Descriptions start at column 24. A left part of up to 23 characters is padded, which
            // leaves at least one blank; a longer one keeps its line, and the description goes on
            // the next, indented to the same column.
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
            // A flag has a type size of 0 and takes no argument, so no word is shown for it.
            line(o, o->get_type_size() == 0 ? "" : o->get_type_name());
        }
        return out + "\n" + app->get_footer() + "\n";
    }
};

// The edit distance of `a` and `b` (insertions, deletions, substitutions,
// transpositions of neighbours), for the suggestion of an option.
size_t Distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i letters of `a` and the first j of `b`. Row and
    // column 0 are distances from an empty text, that is, the lengths themselves.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two swapped neighbours cost one step instead of two substitutions: --fromat is at
            // distance 1 from --format, which puts it ahead of --from at distance 2.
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
            // On a tie the option defined first is kept, since a later one must be strictly
            // nearer.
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
    // Prints the parser's own message. For unknown words it walks the command line again to find
    // the one to make a suggestion for, and it stops at the first, whether or not an option is
    // near enough.
    std::string text = std::string("regnolt-batch: ") + e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // The first word that looks like an option and names none.
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // After a bare "--" the words are inputs, even those that begin with dashes.
            if (arg == "--") break;
            // The word must also occur in the parser's message, compared without its =VALUE, so
            // that no suggestion is made for a word the message does not speak of.
            if (arg.size() < 3 || arg.compare(0, 2, "--") != 0 || text.find(arg.substr(0, arg.find('='))) == std::string::npos)
                continue;
            // Without '=' the count is npos - 2, still larger than any argument, and substr takes
            // the rest of the word.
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

// Most options are first read as plain text; after the parse they are checked, converted and put
// into `o`, and the output modules are loaded. Every refusal inside the try block is thrown as a
// CLI11 error and ends in the one catch below with status 2, before any conversion begins. The
// blocks depend on their order: windows come before pictures and loaders, places and overlays
// before the loaders.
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
    // sysconf gives -1 where the number is not known; one worker is then the default.
    o.jobs = online > 0 ? static_cast<unsigned>(online) : 1;
    std::string part;  // with --shard: the record of a part (record.h)
    std::string shard, format, stack, sum, max, align, edges, from, to, chunks;
    double min_coverage = 1;
    std::vector<std::string> creation_options;
    std::string points, areas, area_id, series;
    bool wide = false;
    int neighbourhood = 1;
    std::string grid;
    bool quicklook = false;
    std::string animate, overlay;
    // 0 stands for a --scale that was not given, since its range starts at 1. --frame-ms has a
    // real default, so whether it was given is asked with app.count instead.
    int scale = 0, frame_ms = 200;

    CLI::App app{kDescription, "regnolt-batch"};
    app.formatter(std::make_shared<Help>());
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "the options, one line each");
    app.set_version_flag("--version", kVersion, "the version");
    app.add_option("INPUT", o.inputs, "composite, archive, directory, http(s) URL (an index if it ends in /), or - for a list");
    app.add_option("-o,--output", o.output_dir, "where the files go (created if missing); default: beside the input");
    app.add_option("-j,--jobs", o.jobs, "parallel workers (default: online CPUs)")->check(CLI::Range(1u, 1024u));
    app.add_flag("-r,--recursive", o.recursive, "descend into subdirectories");
    app.add_flag("--force", o.force, "convert even where the grid is up to date");
    app.add_flag("--no-prj", o.no_prj, "write no .prj beside the grid");
    app.add_flag("--dry-run", o.dry_run, "list what would be written and what skipped, write nothing");
    app.add_flag("-q,--quiet", o.quiet, "no progress line and no summary; failures are still reported");
    app.add_option("--from", from, "only composites of this time (UTC, YYYY-MM-DD[THH:MM]) or later; others are not read");
    app.add_option("--to", to, "only composites up to this time, inclusive (a date alone: its whole day, to 23:59)");
    app.add_option("--shard", shard,
                   "part K of N: a cube or table a block of the sorted inputs, sums every N-th window, files every N-th input");
    std::string join;
    app.add_option("--join", join, "the parts (INPUT...) a cube or table of --shard K/N, merged in time into OUT");
    app.add_flag("--mask-nodata", o.grid.mask_nodata,
                 "every cell with the no-data bit (0x2000) becomes NoData: the default, kept for --legacy-cells");
    app.add_flag("--legacy-cells", o.grid.legacy_cells,
                 "cell values by regnolt's rule (its ASCII grid byte for byte), not the one rule of all outputs");
    app.add_flag("--flags", o.grid.flags, "GDAL files and the cube: the flag bits (word >> 12) beside the values");
    app.add_flag("--lonlat", o.grid.lonlat, "netCDF files and the cube: 2-D lat/lon coordinates (Float32)");
    app.add_flag("--info", o.info, "print the parsed header of each composite, convert nothing");
    auto* format_option = app.add_option("--format", format, "the GDAL raster driver of the files (default: ESRI ASCII grid)");
    // One value for each --co: without allow_extra_args(false) the option would go on to take the
    // inputs that follow it, as in --co COMPRESS=LZW RW-201408.tar.
    app.add_option("--co", creation_options, "a creation option of the GDAL driver (repeatable)")
        ->allow_extra_args(false);
    app.add_flag("--physical", o.grid.physical, "values in the product's unit (Float32, NoData NaN), as ASCII grids have them anyway");
    auto* sum_option = app.add_option("--sum", sum, "sums over windows of D (Nmin, Nh, Nd, 1mo, 1y), a file per window");
    // Declared on one side only; CLI11 applies the exclusion in both directions. The code after
    // the parse relies on it and takes whichever of the two texts is not empty.
    app.add_option("--max", max, "maxima over windows of D, like --sum")->excludes(sum_option);
    app.add_option("--align", align, "the time of day (UTC) at which windows end (default 00:00)");
    app.add_option("--min-coverage", min_coverage,
                   "the share of a window's steps it and each cell must have (default 1)");
    app.add_option("--edges", edges, "skip or write: the windows the inputs begin or end inside (-partial)")
        ->check(CLI::IsMember({"skip", "write"}));
    // An exclusion by name finds only options that are already defined, so --info must be added
    // before this. The same holds for --counts and --physical further down.
    app.add_option("--stack", stack, "all composites (or windows) of the run into one netCDF cube")
        ->excludes(format_option)
        ->excludes("--info");
    app.add_option("--chunks", chunks, "the cube's chunks: steps, rows, columns (default 2,150,150)");

    app.add_option("--points", points, "CSV of points: id,lon,lat (or id,x,y in km); ',', ';' or tab");
    app.add_option("--areas", areas, "polygons of any vector file GDAL reads");
    app.add_option("--area-id", area_id, "the field of the areas' ids (default: the first string or integer)");
    app.add_option("--series", series, "a table of values at the points and areas: -, FILE.csv or FILE.nc");
    app.add_flag("--wide", wide, "the table: a row per time, a column per id");
    app.add_option("--neighbourhood", neighbourhood, "3 or 5: a point takes the mean of the N x N cells around it")
        ->check(CLI::IsMember({1, 3, 5}));
    app.add_option("--grid", grid, "the one grid of sums and the cube, WGS 84 unless :sphere (default: the first composite's)");

    app.add_option("--cache", o.remote.cache_dir, "keep what is downloaded in DIR/HOST/PATH; a rerun asks only for what changed");
    app.add_option("--cacert", o.remote.cacert, "trust the CAs of this PEM file instead of the system's")->check(CLI::ExistingFile);
    app.add_option("--connections", o.remote.connections, "transfers at once to one host (default 4)")->check(CLI::Range(1u, 64u));
    app.add_option("--tries", o.remote.tries, "tries of a transfer (default 5; waits 1, 2, 4, 8 s between, or Retry-After)")
        ->check(CLI::Range(1, 100));
    app.add_option("--stall", o.remote.stall_seconds, "a transfer that moves no byte for S seconds is retried (default 30)")
        ->check(CLI::Range(1, 3600));

    // Units and places as users have them.
    bool counts = false;
    std::string layer;
    app.add_flag("--counts", counts, "ASCII grids: the raw counts (NODATA_VALUE -2500), not the product's unit")
        ->excludes("--physical");
    app.add_option("--layer", layer, "the layer of the areas in a vector file of several");

    app.add_flag("--quicklook", quicklook, "a PNG of each composite (or window) into -o DIR: classes, legend, borders");
    app.add_option("--animate", animate, "every composite (or window) as a frame of one looping GIF, in time order");
    app.add_option("--frame-ms", frame_ms, "how long each frame of --animate shows (default 200)")
        ->check(CLI::Range(10, 60000));
    app.add_option("--scale", scale, "pixels per cell of the pictures, 1 to 8 (default 1; 250 m grid 1 per 4 x 4)")
        ->check(CLI::Range(1, 8));
    app.add_option("--overlay", overlay, "outlines of the polygons of any vector file GDAL reads, over the pictures");

    try {
        app.parse(argc, argv);
        if (!join.empty()) {
            // The parts say what they are: nothing else to choose.
            for (const CLI::Option* option : app.get_options())
                if (option->count() > 0 && option->get_name() != "INPUT" && !option->check_lname("join") &&
                    !option->check_lname("quiet"))
                    throw CLI::ValidationError("--join", "takes only its parts, not " + option->get_name(false, true));
            if (o.inputs.empty()) throw CLI::ValidationError("--join", "needs the parts to join");
            auto ends = [&](const char* end) {
                // Strictly longer than the ending, so a bare ".csv" is not taken for a file name.
                return join.size() > std::strlen(end) && join.compare(join.size() - std::strlen(end), std::strlen(end), end) == 0;
            };
            if (join != "-" && !ends(".csv") && !ends(".nc"))
                throw CLI::ValidationError("--join", "OUT is a cube or table: '-', a name ending in .csv or one in .nc, not " + join);
        }
        if (!shard.empty()) {
            unsigned k = 0, n = 0;
            char rest;
            // The %c catches anything after the second number: "1/4" converts two items and
            // passes, "1/4x" converts three and is refused. K counts from 0, so the parts of four
            // are 0/4 to 3/4.
            if (std::sscanf(shard.c_str(), "%u/%u%c", &k, &n, &rest) != 2 || n == 0 || k >= n)
                throw CLI::ValidationError("--shard", "must be K/N with 0 <= K < N, not " + shard);
            o.shard_index = k;
            o.shard_count = n;
            // The record a part of a cube or table carries for --join: the
            // options that shape it and the inputs as given, not where it
            // goes nor how it is run.
            std::string run;
            // Options are visited in the order they are defined, not as typed, so the same options
            // in another order give the same record. The inputs are added as given, and their
            // order does count.
            for (const CLI::Option* option : app.get_options()) {
                if (option->count() == 0) continue;
                bool own = option->get_name() == "INPUT";
                // These say where a part goes or how it is run. A new option of that sort belongs
                // in this list, or parts that differ in it alone would get different records.
                for (const char* name : {"shard", "jobs", "quiet", "force", "dry-run", "output", "series", "stack", "cache",
                                         "cacert", "connections", "tries", "stall"})
                    own = own || option->check_lname(name);
                if (own) continue;
                run += option->get_name(false, true);
                // A zero byte cannot occur inside a command-line argument, so as a separator it
                // keeps the values "a", "bc" apart from "ab", "c".
                for (const std::string& value : option->results()) run += '\0' + value;
                run += '\n';
            }
            for (const std::string& input : o.inputs) run += input + '\0';
            // Stays empty without --shard. The table and the cube each take a copy further down.
            part = batch::PartText({k, n, batch::Digest(run)});
        }
        // One pass for each bound. An option given with an empty text still counts as given and is
        // refused by ParseRangeBound, rather than leaving the range open unnoticed.
        for (auto [text, name, to_end] : {std::tuple{&from, "--from", false}, std::tuple{&to, "--to", true}}) {
            if (app.count(name) == 0) continue;
            std::int64_t seconds = 0;
            std::string error = batch::ParseRangeBound(*text, to_end, seconds);
            if (!error.empty()) throw CLI::ValidationError(name, error);
            (to_end ? o.range.to : o.range.from) = seconds;
        }
        // The same date on both sides is a valid range of one day, since --from is its first
        // second and --to its last.
        if (o.range.from && o.range.to && *o.range.from > *o.range.to)
            throw CLI::ValidationError("--from " + from + " is after --to " + to + ": no time is in the range");
        // Checked here and not by the parser, so that a wrong shard or range is reported before
        // the absence of inputs. With --join the inputs were already checked above.
        if (o.inputs.empty()) throw CLI::RequiredError("INPUT");
        if (!sum.empty() || !max.empty()) {
            batch::AccumulationOptions a;
            a.maximum = !max.empty();
            std::string error = batch::ParseDuration(a.maximum ? max : sum, a.duration);
            if (!error.empty()) throw CLI::ValidationError(a.maximum ? "--max" : "--sum", error);
            if (!align.empty() && !(error = batch::ParseAlign(align, a.align)).empty())
                throw CLI::ValidationError("--align", error);
            // Written as a negation so that NaN is refused too: every comparison with it is false,
            // and a plain test for values outside the range would let it through.
            if (!(min_coverage > 0 && min_coverage <= 1))
                throw CLI::ValidationError("--min-coverage", "must be above 0 and at most 1, not " + app.get_option("--min-coverage")->as<std::string>());
            a.min_coverage = min_coverage;
            // Skip is the default: an --edges that was not given leaves the text empty, which is
            // not "write".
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
            auto ends = [&](const std::string& end) {
                // As with --join, something must stand before the ending; "-" is let through
                // separately.
                return series.size() > end.size() && series.compare(series.size() - end.size(), end.size(), end) == 0;
            };
            if (series != "-" && !ends(".csv") && !ends(".nc"))
                throw CLI::ValidationError("--series", "the table is '-', a name ending in .csv or one ending in .nc, not " + series);
            if (wide && ends(".nc")) throw CLI::ValidationError("--wide", "applies to a CSV table only");
            if (o.info) throw CLI::ValidationError("--series", "not with --info, which converts nothing");
            if (o.grid.legacy_cells) throw CLI::ValidationError("--series", "not with --legacy-cells: the table follows the one cell rule");
            auto s = std::make_shared<batch::SeriesOptions>();
            s->out = series;
            s->wide = wide;
            s->neighbourhood = neighbourhood;
            s->part = part;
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
        // The pictures, still before any module's thread: the overlay is read apart.
        if (quicklook || !animate.empty()) {
            if (o.info) throw CLI::ValidationError("--quicklook and --animate", "not with --info, which converts nothing");
            // Five characters at least: one before the ending.
            if (!animate.empty() && (animate.size() < 5 || animate.compare(animate.size() - 4, 4, ".gif") != 0))
                throw CLI::ValidationError("--animate", "the loop is a GIF file: its name must end in .gif, not " + animate);
            if (animate.empty() && app.count("--frame-ms") > 0) throw CLI::ValidationError("--frame-ms applies to --animate only");
            batch::PictureOptions p;
            p.scale = scale;
            p.animate = animate;
            p.frame_ms = frame_ms;
            p.borders = batch::BordersPath();
            if (!overlay.empty()) {
                std::vector<batch::Area> shapes;
                std::string error = batch::ReadAreasApart(overlay, "", "", shapes);
                if (!error.empty()) throw CLI::ValidationError("--overlay", error);
                for (const batch::Area& a : shapes)
                    for (const batch::AreaPolygon& polygon : a.polygons)
                        for (const auto& ring : polygon.rings) {
                            p.overlay.push_back(ring);
                            // Repeats the first point at the end, so that an outline drawn from
                            // point to point closes. An empty ring has no first point, and front()
                            // on it would be undefined.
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
            // Needs o.accumulate, so the windows must have been read before this block.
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
        // Tests the value, not whether the option was given: 1 is the point's own cell, so naming
        // it without points changes nothing.
        if (neighbourhood != 1 && points.empty()) throw CLI::ValidationError("--neighbourhood applies to --points only");
        if (!area_id.empty() && areas.empty()) throw CLI::ValidationError("--area-id applies to --areas only");
        if (!grid.empty()) {
            o.grid_target = batch::GridNamed(grid);
            if (o.grid_target == nullptr)
                throw CLI::ValidationError("--grid", "not a grid of the table (900x900, 1100x900, 1200x1100, 1500x1400, "
                                                     "450x450, 460x460, 2400x2400, 4800x4400; :sphere for the sphere): " + grid);
            // A series of composites samples each on its own grid: the option would change nothing.
            if (!o.accumulate && stack.empty())
                throw CLI::ValidationError("--grid applies to --sum, --max and --stack only");
        }
        if (!layer.empty() && areas.empty()) throw CLI::ValidationError("--layer applies to --areas only");
        if (!chunks.empty() && stack.empty()) throw CLI::ValidationError("--chunks applies to --stack only");
        if (!stack.empty()) {
            if (stack.size() < 4 || stack.compare(stack.size() - 3, 3, ".nc") != 0)
                throw CLI::ValidationError("--stack", "the cube is a netCDF file: its name must end in .nc, not " + stack);
            // The cube goes where --stack names it; -o would be silently ignored.
            if (!o.output_dir.empty()) throw CLI::ValidationError("-o", "not with --stack: --stack names the cube's path");
            // The defaults hold unless --chunks is given; ParseChunks then overwrites them, or its
            // reason ends the run.
            batch::CubeChunks cube_chunks = batch::kDefaultChunks;
            if (!chunks.empty()) {
                std::string bad = batch::ParseChunks(chunks, cube_chunks);
                if (!bad.empty()) throw CLI::ValidationError("--chunks", bad);
            }
            std::string error = batch::LoadStack(stack, creation_options, o.grid, cube_chunks, o.stack);
            if (!error.empty()) throw CLI::ValidationError(error);
            // Set after LoadStack, which fills o.stack; before that there is nothing to carry the
            // record.
            o.stack->part = part;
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
        // Comes after the loaders, but holds only where neither --format nor --stack was given, so
        // no loader has seen o.grid without it.
        if (format.empty() && stack.empty() && !counts && !o.grid.legacy_cells) o.grid.physical = true;
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as errors with exit code 0; app.exit prints their
        // text and returns that code. The others, including the ones thrown above, are usage
        // errors.
        if (e.get_exit_code() == 0) return app.exit(e);
        UsageError(app, e, argc, argv);
        return 2;
    }

    // A reader of standard output or error that went away is no reason to stop.
    std::signal(SIGPIPE, SIG_IGN);
    // Joining is a run of its own: the inputs are the parts, and RunBatch is not called. Its
    // messages go to standard error, as those of a normal run do.
    if (!join.empty()) return batch::JoinParts(join, o.inputs, STDERR_FILENO);
    batch::Summary s = batch::RunBatch(o, STDERR_FILENO, stdout);
    return batch::ExitStatus(s);
}
