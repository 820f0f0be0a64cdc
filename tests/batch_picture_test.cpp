// The pictures (--quicklook, --animate), read back pixel by pixel with
// Pillow: synthetic composites of zeros with blocks of known amounts at
// known cells, whose pixels must have their classes' colours as the legend
// shows them, lie where their cells are, north up; a border drawn where
// the German-Dutch border crosses the grid and an overlay where its
// polygon does (placed by pyproj from the projection's own definition); the loop's frames in time order whatever
// the order of the inputs. And the usage errors, before any work.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "batch_kit.h"
#include "testkit.h"

namespace {

using testkit::TempDir;

testkit::Result Batch(const std::vector<std::string>& args) { return batchkit::Run(args); }

// An hourly RW composite (sphere grid, tenths of mm) of time YYMMDDHHMM
// whose word at (row from the south, column) is word(row, col).
std::string Rw(const std::string& time, const std::function<uint16_t(int, int)>& word) {
    batchkit::Spec s;
    s.time = time;
    s.word_at = [word](int k) { return word(k / 900, k % 900); };
    return batchkit::Composite(s);
}

bool In(int row, int col, int r0, int c0, int n = 10) { return row >= r0 && row < r0 + n && col >= c0 && col < c0 + n; }

// A python3 with Pillow and pyproj, or "".
const std::string& Python() {
    static const std::string found = [] {
        for (const char* python : {"/usr/bin/python3", "python3"})
            if (std::system((std::string(python) + " -c 'import PIL, pyproj' >/dev/null 2>&1").c_str()) == 0)
                return std::string(python);
        return std::string();
    }();
    return found;
}

// Runs `script` with `args`; its standard output ("ok" or what is wrong).
std::string Check(const std::string& script, const std::vector<std::string>& args) {
    TempDir dir;
    testkit::WriteFile(dir / "check.py", script);
    std::string command = Python() + " " + dir / "check.py";
    for (const std::string& a : args) command += " '" + a + "'";
    testkit::Result r = testkit::RunShell({.cwd = dir.path()}, command + " 2>&1");
    return r.out;
}

// What the module lays out: the map's top left at (0, 48); the legend's
// swatches (24 x 16) at x = map width + 12, from y = 72, 20 apart: no
// data, then "below the first break", then the classes upwards.
const char* kLayout = R"(
import sys
from PIL import Image
TOP, GAP, LEGEND_TOP, ROW = 48, 12, 72, 20
def swatch(img, map_w, i):
    return img.getpixel((map_w + GAP + 12, LEGEND_TOP + ROW * i + 8))
def pixels_of(img, colour, map_w, map_h, top=0, rows=None):
    rows = map_h - top if rows is None else rows
    data = img.crop((0, TOP + top, map_w, TOP + top + rows)).getdata()
    return [(i % map_w, TOP + top + i // map_w) for i, p in enumerate(data) if p == colour]
def centroid(points):
    return (sum(p[0] for p in points) / len(points) + 0.5, sum(p[1] for p in points) / len(points) + 0.5)
)";

class BatchPicture : public ::testing::Test {
protected:
    void SetUp() override {
        if (Python().empty()) GTEST_SKIP() << "python3-pil or python3-pyproj is not installed";
    }
};

TEST_F(BatchPicture, QuicklookDrawsClassesWhereTheCellsAreNorthUp) {
    TempDir in;
    // 3 mm in the north, 25 mm in the south, a block of no data between.
    std::string input = in / batchkit::InputName("1408030950");
    testkit::WriteFile(input, Rw("1408030950", [](int row, int col) -> uint16_t {
                           if (In(row, col, 700, 100)) return 30;
                           if (In(row, col, 200, 600)) return 250;
                           if (In(row, col, 450, 300)) return 0x2000 | 2500;
                           return 0;
                       }));
    const std::string script = std::string(kLayout) + R"(
img = Image.open(sys.argv[1]).convert('RGB')
S = int(sys.argv[2])
W = H = 900 * S
# Hourly scale: 0.1 0.2 0.5 1 2 5 10 15 20 30 50 100; 3 mm is [2, 5), 25 mm [20, 30).
nodata, zero, three, twentyfive = swatch(img, W, 0), swatch(img, W, 1), swatch(img, W, 2 + 4), swatch(img, W, 2 + 8)
if len({nodata, zero, three, twentyfive}) != 4: print('swatches not apart', nodata, zero, three, twentyfive); sys.exit()
if zero != (255, 255, 255): print('0 mm is not white', zero); sys.exit()
if len(set(three)) == 1 or len(set(twentyfive)) == 1: print('classes in grey', three, twentyfive); sys.exit()
def block(colour, row_from_south, col):
    pts = pixels_of(img, colour, W, H)
    if len(pts) < 90 * S * S or len(pts) > 100 * S * S: return 'block of %s: %d pixels' % (colour, len(pts))
    cx, cy = centroid(pts)
    want = ((col + 5) * S, TOP + (900 - row_from_south - 10 + 5) * S)
    if abs(cx - want[0]) > S or abs(cy - want[1]) > S: return 'block of %s at %s, not %s' % (colour, (cx, cy), want)
    return ''
for colour, row, col in ((three, 700, 100), (twentyfive, 200, 600)):
    why = block(colour, row, col)
    if why: print(why); sys.exit()
outside = [img.getpixel((x * S + k, TOP + (900 - 455) * S + k)) for x in (303, 305, 307) for k in range(S)]
if any(p != nodata for p in outside): print('no data drawn as', outside); sys.exit()
print('ok')
)";
    // One pixel per cell, and a block of pixels per cell with --scale.
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(std::string("--scale ") + scale);
        TempDir out;
        testkit::Result r = Batch({"-q", "--quicklook", "--scale", scale, "-o", out.path(), input});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The pictures alone: no grid beside them.
        ASSERT_EQ(out.Names(), std::vector<std::string>{"raa01-rw_10000-1408030950-dwd.png"});
        EXPECT_EQ(Check(script, {out / out.Names().at(0), scale}), "ok\n");
    }
}

TEST_F(BatchPicture, BorderAndOverlayAreDrawnWhereTheyCrossTheGrid) {
    TempDir in, out;
    std::string input = in / batchkit::InputName("1408030950");
    testkit::WriteFile(input, Rw("1408030950", [](int, int) -> uint16_t { return 0; }));
    // A square of a degree from 10 E 50 N, in longitude and latitude.
    testkit::WriteFile(in / "square.geojson",
                       R"({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {"id": "a"},)"
                       R"( "geometry": {"type": "Polygon", "coordinates": [[[10, 50], [11, 50], [11, 51], [10, 51], [10, 50]]]}}]})");
    testkit::Result r = Batch({"-q", "--quicklook", "--overlay", in / "square.geojson", "-o", out.path(), input});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A vertex of the German-Dutch border (7.179541 E, 52.966225 N) on the
    // grid of the sphere, lower-left corner -523.4622, -4658.645 km (the
    // Danish border lies just north of this grid).
    const std::string script = std::string(kLayout) + R"(
import pyproj, math
img = Image.open(sys.argv[1]).convert('RGB')
p = pyproj.Proj('+proj=stere +lat_0=90 +lat_ts=60 +lon_0=10 +R=6370040 +units=km')
x, y = p(7.179541, 52.966225)
col, row = x + 523.4622, 900 - (y + 4658.645)
px, py = int(math.floor(col)), TOP + int(math.floor(row))
near = [img.getpixel((px + dx, py + dy)) for dx in (-1, 0, 1) for dy in (-1, 0, 1)]
if (0, 0, 0) not in near: print('no border at', px, py, near); sys.exit()
x, y = p(10.5, 50)
px, py = int(math.floor(x + 523.4622)), TOP + int(math.floor(900 - (y + 4658.645)))
near = [img.getpixel((px, py + dy)) for dy in (-1, 0, 1)]
if (200, 0, 120) not in near: print('no overlay at', px, py, near); sys.exit()
# And away from any line, the white of 0 mm.
if img.getpixel((450, TOP + 900 - 300)) != (255, 255, 255): print('not white inland'); sys.exit()
print('ok')
)";
    EXPECT_EQ(Check(script, {out / out.Names().at(0)}), "ok\n");
}

TEST_F(BatchPicture, LoopHasEveryFrameInTimeOrderWhateverTheInputOrder) {
    TempDir in, out;
    // Six hours, a block moving 40 cells east each hour, given shuffled.
    const std::vector<int> hours = {3, 0, 5, 1, 4, 2};
    std::vector<std::string> args = {"-q", "-j", "2", "--animate", out / "loop.gif", "--frame-ms", "300", "--quicklook", "-o", out.path()};
    for (int h : hours) {
        std::string time = "14080" + std::to_string(3) + std::string(h < 10 ? "0" : "") + std::to_string(h) + "50";
        std::string input = in / batchkit::InputName(time);
        testkit::WriteFile(input, Rw(time, [h](int row, int col) -> uint16_t { return In(row, col, 450, 100 + 40 * h) ? 250 : 0; }));
        args.push_back(input);
    }
    testkit::Result r = Batch(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(out.Names().size(), 7u);
    const std::string script = std::string(kLayout) + R"(
from PIL import ImageSequence
img = Image.open(sys.argv[1])
if img.n_frames != 6: print('frames:', img.n_frames); sys.exit()
if img.info.get('loop') != 0: print('not looping:', img.info.get('loop')); sys.exit()
xs = []
for frame in ImageSequence.Iterator(img):
    if frame.info.get('duration') != 300: print('duration', frame.info.get('duration')); sys.exit()
    rgb = frame.convert('RGB')
    colour = swatch(rgb, 900, 2 + 8)
    pts = pixels_of(rgb, colour, 900, 900, 440, 20)
    if not pts: print('no block in a frame'); sys.exit()
    xs.append(round(centroid(pts)[0]))
    # The frame's map is the picture's, colour for colour.
    png = Image.open(sys.argv[2 + len(xs) - 1]).convert('RGB')
    box = (0, TOP, 900, TOP + 900)
    if rgb.crop(box).tobytes() != png.crop(box).tobytes(): print('frame', len(xs) - 1, 'is not its picture'); sys.exit()
if xs != [105 + 40 * h for h in range(6)]: print('block at', xs); sys.exit()
print('ok')
)";
    std::vector<std::string> files = {out / "loop.gif"};
    for (int h = 0; h < 6; ++h) files.push_back(out / ("raa01-rw_10000-1408030" + std::to_string(h) + "50-dwd.png"));
    EXPECT_EQ(Check(script, files), "ok\n");
}

TEST_F(BatchPicture, WindowsOfSumsArePicturedOnTheirOwnScale) {
    TempDir in, out;
    // Two hours of 6 mm each: a 2-hour sum of 12 mm, [10, 15) on the hourly scale.
    std::vector<std::string> args = {"-q", "--sum", "2h", "--quicklook", "-o", out.path()};
    for (const char* time : {"1408030100", "1408030200"}) {
        std::string input = in / batchkit::InputName(time);
        testkit::WriteFile(input, Rw(time, [](int row, int col) -> uint16_t { return In(row, col, 450, 450) ? 60 : 0; }));
        args.push_back(input);
    }
    testkit::Result r = Batch(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(out.Names(), std::vector<std::string>{"RW-sum2h-201408030200.png"});
    const std::string script = std::string(kLayout) + R"(
img = Image.open(sys.argv[1]).convert('RGB')
pts = pixels_of(img, swatch(img, 900, 2 + 6), 900, 900)
if len(pts) < 90: print('12 mm block: %d pixels' % len(pts)); sys.exit()
print('ok')
)";
    EXPECT_EQ(Check(script, {out / out.Names().at(0)}), "ok\n");
}

// A loop of a stopped run is not written, and nothing of its frames is left.
TEST(BatchPictureUsage, StoppedRunLeavesNoLoop) {
    TempDir in, out;
    for (int h = 0; h < 24; ++h) {
        std::string time = "140803" + std::string(h < 10 ? "0" : "") + std::to_string(h) + "50";
        testkit::WriteFile(in / (batchkit::InputName(time) + ".gz"),
                           batchkit::Compress(batchkit::Composite(time, static_cast<uint16_t>(h)), batchkit::Filter::Gzip));
    }
    batchkit::Running running({"-q", "-j", "1", "--animate", out / "day.gif", in.path()});
    ASSERT_TRUE(batchkit::WaitUntilCatching(running.pid(), 10000));
    running.Signal(SIGTERM);
    testkit::Result r = running.Wait();
    ASSERT_EQ(r.signal, 0) << batchkit::Describe(r);
    // A run that ended before the signal came has its whole loop.
    ASSERT_TRUE(r.exit_code == 143 || r.exit_code == 0) << batchkit::Describe(r) << r.err;
    if (r.exit_code == 143) EXPECT_TRUE(testkit::TempDir::ListOf(out.path()).empty());
    else EXPECT_EQ(out.Names(), std::vector<std::string>{"day.gif"});
    EXPECT_TRUE(batchkit::HiddenFiles(out.path()).empty());
}

// The module and its libraries only in runs that draw.
TEST(BatchPictureUsage, RunsWithoutPicturesLoadNoCairo) {
    TempDir in, out;
    std::string input = in / batchkit::InputName("1408030950");
    testkit::WriteFile(input, batchkit::Composite("1408030950", 0));
    batchkit::Launch traced{.env = {{"LD_DEBUG", "files"}}};
    testkit::Result plain = batchkit::Run({"-q", "-o", out.path(), input}, traced);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.err.find("libcairo"), std::string::npos);
    EXPECT_EQ(plain.err.find("regnolt-batch-picture"), std::string::npos);
    testkit::Result drawn = batchkit::Run({"-q", "--quicklook", "-o", out.path(), input}, traced);
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    EXPECT_NE(drawn.err.find("libcairo"), std::string::npos);
}

TEST(BatchPictureUsage, RefusedBeforeAnyWork) {
    TempDir in, out;
    std::string input = in / batchkit::InputName("1408030950");
    testkit::WriteFile(input, batchkit::Composite("1408030950", 0));
    const std::vector<std::vector<std::string>> cases = {
        {"--animate", out / "loop.png"},
        {"--animate", out / "gif"},
        {"--quicklook", "--scale", "0"},
        {"--quicklook", "--scale", "9"},
        {"--quicklook", "--overlay", in / "missing.gpkg"},
        {"--quicklook", "--frame-ms", "100"},
        {"--scale", "2"},
        {"--quicklook", "--info"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-o", out.path()};
        args.insert(args.end(), c.begin(), c.end());
        args.push_back(input);
        testkit::Result r = Batch(args);
        std::string what;
        for (const std::string& a : c) what += a + " ";
        EXPECT_EQ(r.exit_code, 2) << what << r.err;
        EXPECT_TRUE(testkit::TempDir::ListOf(out.path()).empty()) << what;
    }
}

}  // namespace
