// regnolt-batch over http(s): a real nginx serving a tree in DWD's layout,
// and a fault server of the test's own (cut bodies, busy answers, stalls,
// redirects, hostile indexes, TLS under a CA the test makes).
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "batch_kit.h"
#include "testkit.h"

namespace {

using testkit::TempDir;
using testkit::RunShell;

const std::string kRadolan = std::string(REGNOLT_TEST_DATA) + "/radolan";
const std::string kRw = "raa01-rw_10000-1408030950-dwd---bin.gz";

int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A server process of the test, stopped by its PID.
class Server {
public:
    Server(const std::vector<std::string>& argv, int port) : port_(port) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Server() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    bool up() const { return Accepts(port_); }
    int port() const { return port_; }

private:
    pid_t pid_;
    int port_;
};

std::vector<std::string> LinesOf(const std::string& path) { return batchkit::Lines(testkit::ReadFile(path)); }

// The lines of `err` that name `what`.
int LinesNaming(const std::string& err, const std::string& what) {
    int n = 0;
    for (const std::string& line : batchkit::Lines(err)) n += line.find(what) != std::string::npos;
    return n;
}

// Every file under `a` and `b` the same, byte for byte, and some.
void ExpectSameTrees(const std::string& a, const std::string& b) {
    std::vector<std::string> ta = batchkit::Tree(a), tb = batchkit::Tree(b);
    ASSERT_EQ(ta, tb);
    ASSERT_FALSE(ta.empty());
    for (const std::string& name : ta) {
        std::ifstream fa(a + "/" + name, std::ios::binary), fb(b + "/" + name, std::ios::binary);
        std::stringstream sa, sb;
        sa << fa.rdbuf();
        sb << fb.rdbuf();
        EXPECT_TRUE(sa.str() == sb.str()) << name << " differs";
    }
}

// ---- nginx and a tree in DWD's layout ----

constexpr const char* kGrids = "climate_environment/CDC/grids_germany/";

// The tree: a month's archive of hourly RW (two days of it, retimed from the
// real RW), a RADKLIM-form tar of daily .tar.gz, recent single files (.gz),
// a daily HDF5 .tar.gz, and the operational .bz2 with its -latest- link.
constexpr const char* kTreeScript = R"(import bz2, gzip, io, os, sys, tarfile
src = sys.argv[1]
raw = gzip.open(os.path.join(src, "raa01-rw_10000-1408030950-dwd---bin.gz")).read()
etx = raw.index(b"\x03")
def rw(stamp, k):  # the real RW at another time, its words moved so that steps differ
    body = bytearray(raw)
    body[2:8] = stamp[4:].encode()  # DDHHMM
    words = body[etx + 1:]
    shift = 2 * (k % 97)
    return bytes(body[:etx + 1]) + bytes(words[shift:] + words[:shift])
def tar(path, members, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tarfile.open(path, mode) as t:
        for name, body in members:
            info = tarfile.TarInfo(name)
            info.size = len(body)
            info.mtime = 1407000000
            t.addfile(info, io.BytesIO(body))
g = "www/climate_environment/CDC/grids_germany/"
month = [("raa01-rw_10000-1408%02d%02d50-dwd---bin" % (k // 24 + 1, k % 24), None) for k in range(48)]
tar(g + "hourly/radolan/historical/bin/2014/RW201408.tar.gz",
    [(n, rw(n[15:25], k)) for k, (n, _) in enumerate(month)], "w:gz")
days = []
for d in (5, 6):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w:gz") as t:
        for h in range(3):
            stamp = "1408%02d%02d50" % (d, h)
            body = rw(stamp, d * 10 + h)
            info = tarfile.TarInfo("raa01-rw_10000-%s-dwd---bin" % stamp)
            info.size = len(body)
            info.mtime = 1407000000
            t.addfile(info, io.BytesIO(body))
    days.append(("YW2017.002_201408%02d.tar.gz" % d, b.getvalue()))
tar(g + "5_minutes/radolan/reproc/2017_002/bin/2014/YW2017.002_201408.tar", days, "w")
recent = g + "hourly/radolan/recent/bin/"
os.makedirs(recent)
open(recent + "raa01-rw_10000-1408030950-dwd---bin.gz", "wb").write(open(os.path.join(src, "raa01-rw_10000-1408030950-dwd---bin.gz"), "rb").read())
tar(g + "hourly/radolan/recent/hdf5/RW-hdf5-140803.tar.gz",
    [("raa01-rw_10000-latest-dwd---bin.hdf5", open(os.path.join(src, "raa01-rw_10000-latest-dwd---bin.hdf5"), "rb").read())], "w:gz")
op = "www/weather/radar/radolan/rw/"
os.makedirs(op)
open(op + "raa01-rw_10000-1408040950-dwd---bin.bz2", "wb").write(bz2.compress(rw("1408040950", 5)))
os.symlink("raa01-rw_10000-1408040950-dwd---bin.bz2", op + "raa01-rw_10000-latest-dwd---bin.bz2")
)";

class SlowHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        testkit::WriteFile(*dir_ / "tree.py", kTreeScript);
        auto r = RunShell({.cwd = dir_->path()}, "/usr/bin/python3 tree.py " + kRadolan + " && mkdir logs tmp");
        if (r.exit_code != 0) ADD_FAILURE() << r.err;
        int port = FreePort();
        std::ofstream conf(*dir_ / "nginx.conf");
        // The master as root would hand the workers to a user that cannot read the test's directory.
        conf << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\npid " << *dir_ / "nginx.pid"
             << ";\nerror_log " << *dir_ / "logs/error.log" << ";\nevents { worker_connections 64; }\nhttp {\n"
             << "  log_format plain '$request_uri $status $body_bytes_sent \"$http_if_none_match\" \"$http_if_modified_since\" $http_user_agent';\n"
             << "  access_log " << *dir_ / "logs/access.log" << " plain;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << t << "_temp_path " << *dir_ / "tmp" << ";\n";
        conf << "  server { listen 127.0.0.1:" << port << "; root " << *dir_ / "www"
             << "; autoindex on; autoindex_exact_size on;\n"
             // The same tree, each body at a slow pace.
             << "    location /slow/ { alias " << *dir_ / "www/" << "; limit_rate 32k; }\n  }\n}\n";
        conf.close();
        nginx_ = new Server({"/usr/sbin/nginx", "-p", dir_->path(), "-c", *dir_ / "nginx.conf", "-e", *dir_ / "logs/error.log"}, port);
        base_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete dir_;
    }
    void SetUp() override {
        if (!nginx_->up()) GTEST_SKIP() << "nginx did not start: " << testkit::ReadFile(*dir_ / "logs/error.log");
        std::ofstream(*dir_ / "logs/access.log", std::ios::trunc).close();
        work_ = std::make_unique<TempDir>();
    }
    // The access log since the test began, one request a line.
    static std::vector<std::string> Log() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return LinesOf(*dir_ / "logs/access.log");
    }
    static testkit::Result Batch(const std::string& args, const std::string& cwd, const std::string& input = "") {
        batchkit::Launch launch;
        launch.cwd = cwd;
        launch.input = input;
        std::vector<std::string> argv;
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        return batchkit::Run(argv, launch);
    }
    static std::string Local(const std::string& path) { return *dir_ / ("www/" + path); }

    static TempDir* dir_;
    static Server* nginx_;
    static std::string base_;
    std::unique_ptr<TempDir> work_;
};

TempDir* SlowHttp::dir_ = nullptr;
Server* SlowHttp::nginx_ = nullptr;
std::string SlowHttp::base_;

// The whole tree over its index, -r, against the same files on disk (the
// -latest- link passed over, as on the server): the same grids, byte for byte.
TEST_F(SlowHttp, TheTreeOverItsIndexGivesTheGridsOfTheSameFilesOnDisk) {
    auto http = Batch("-r -j 2 -o http " + base_, work_->path());
    ASSERT_EQ(http.exit_code, 0) << http.err;
    auto list = RunShell({.cwd = dir_->path()}, "find \"$PWD/www\" -type f ! -name '*-latest-*' | sort");
    auto local = Batch("-j 2 -o local -", work_->path(), list.out);
    ASSERT_EQ(local.exit_code, 0) << local.err;
    EXPECT_EQ(batchkit::ParseSummary(http.err).Counts(), batchkit::ParseSummary(local.err).Counts());
    EXPECT_EQ(batchkit::ParseSummary(http.err).converted, 48 + 6 + 1 + 1 + 1);
    ExpectSameTrees(*work_ / "http", *work_ / "local");
    // Every request names the program; the -latest- link is never asked
    // for; each file is asked for once, the small ones fetched ahead too.
    std::map<std::string, int> asked;
    for (const std::string& line : Log()) {
        EXPECT_NE(line.find("regnolt-batch/"), std::string::npos) << line;
        EXPECT_EQ(line.find("-latest-"), std::string::npos) << line;
        if (std::string uri = line.substr(0, line.find(' ')); !uri.ends_with("/")) ++asked[uri];
    }
    EXPECT_EQ(asked.size(), 5u);
    for (const auto& [uri, times] : asked) EXPECT_EQ(times, 1) << uri;
    EXPECT_NE(http.err.find("inputs downloaded"), std::string::npos) << http.err;
}

// A time range over the index: files whose names lie outside it are not
// asked for at all; the month's archives are (some of their month is in
// it), and of them only the composites of the range are converted.
TEST_F(SlowHttp, ATimeRangeDownloadsOnlyWhatItsNamesMayHold) {
    auto r = Batch("-r -j 2 --from 2014-08-05 --to 2014-08-06 -o out " + base_, work_->path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The two days of the RADKLIM-form tar, three hours each.
    EXPECT_EQ(batchkit::ParseSummary(r.err).converted, 6) << r.err;
    std::vector<std::string> files;
    for (const std::string& line : Log()) {
        std::string uri = line.substr(0, line.find(' '));
        if (!uri.ends_with("/")) files.push_back(uri.substr(uri.rfind('/') + 1));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"RW201408.tar.gz", "YW2017.002_201408.tar"}));
}

// Stopped while files of an index are being fetched, some of them ahead of
// their reading: nothing half-downloaded stays in the cache, nothing
// half-written in the outputs.
TEST_F(SlowHttp, AStopOverAnIndexLeavesNothingHalfDownloaded) {
    batchkit::Launch launch;
    launch.cwd = work_->path();
    batchkit::Running run({"-r", "-j", "2", "--cache", "cache", "-o", "out", base_ + "slow/"}, launch);
    for (int i = 0; i < 200 && Log().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.Signal(SIGTERM);
    testkit::Result r = run.Wait();
    EXPECT_EQ(r.exit_code, 143) << batchkit::Describe(r) << r.err;
    for (const std::string& hidden : batchkit::HiddenFiles(*work_ / "cache")) EXPECT_TRUE(hidden.ends_with(".http")) << hidden;
    EXPECT_TRUE(batchkit::HiddenFiles(*work_ / "out").empty());
}

// Sums, a cube and a series over the month's archive, each as from the
// file, each asking for it once, without a cache.
TEST_F(SlowHttp, SumsACubeAndASeriesOverAUrlAreThoseOfTheFile) {
    const std::string month = std::string(kGrids) + "hourly/radolan/historical/bin/2014/RW201408.tar.gz";
    testkit::WriteFile(*work_ / "points.csv", "id,lon,lat\nA,10.0,51.0\nB,8.5,50.1\nC,13.4,52.5\n");
    struct Case {
        const char* args;  // {} stands for the input, {o} for the run's own output
    } cases[] = {
        {"--sum 1d -o {o} {}"},
        // One worker: the steps are then written in the same order, and the
        // file's layout is the same byte for byte (its values are at any -j).
        {"-j 1 --stack {o}/cube.nc {}"},
        // A cube of windows too: its windows are known once the pass is over.
        {"-j 1 --sum 1d --stack {o}/days.nc {}"},
        {"--points points.csv --series {o}/series.csv {}"},
    };
    for (const Case& c : cases) {
        std::string args = c.args;
        for (const auto& [which, input] : {std::pair<std::string, std::string>{"http", base_ + month}, {"local", Local(month)}}) {
            std::string a = args;
            a.replace(a.find("{}"), 2, input);
            for (size_t at; (at = a.find("{o}")) != std::string::npos;) a.replace(at, 3, which);
            RunShell({.cwd = work_->path()}, "mkdir -p " + which);
            std::ofstream(*dir_ / "logs/access.log", std::ios::trunc).close();
            auto r = Batch(a, work_->path());
            ASSERT_EQ(r.exit_code, 0) << a << "\n" << r.err;
            // The archive is asked for once: the cube too is planned from the one pass.
            if (which == "http") {
                EXPECT_EQ(Log().size(), 1u) << a;
            }
        }
        ExpectSameTrees(*work_ / "http", *work_ / "local");
        RunShell({.cwd = work_->path()}, "rm -rf http local");
    }
}

// With --cache, a rerun asks only whether each file changed, downloads no
// byte of them and leaves the outputs as they are; the indexes are fetched again.
TEST_F(SlowHttp, ARerunWithTheCacheMakesOnlyConditionalRequests) {
    const std::string url = base_ + kGrids;
    auto first = Batch("-r -o out --cache cache " + url, work_->path());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::vector<std::string> first_log = Log();
    std::ofstream(*dir_ / "logs/access.log", std::ios::trunc).close();
    auto second = Batch("-r -o out --cache cache " + url, work_->path());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(batchkit::ParseSummary(second.err).converted, 0);
    EXPECT_EQ(batchkit::ParseSummary(second.err).skipped, batchkit::ParseSummary(first.err).converted);
    EXPECT_NE(second.err.find("0 inputs downloaded (0.0 MB), 4 unchanged read from the cache"), std::string::npos) << second.err;
    int files = 0, indexes = 0;
    for (const std::string& line : Log()) {
        std::istringstream words(line);
        std::string uri, status, bytes;
        words >> uri >> status >> bytes;
        if (uri.back() == '/') {
            ++indexes;
            EXPECT_EQ(status, "200") << line;
        } else {
            ++files;
            EXPECT_EQ(status + " " + bytes, "304 0") << line;
            EXPECT_EQ(line.find("\"-\" \"-\""), std::string::npos) << "not conditional: " << line;
        }
    }
    EXPECT_EQ(files, 4);
    EXPECT_EQ(indexes, static_cast<int>(first_log.size()) - 4);
    // The cache: HOST/PATH of each file, its validators beside it, nothing half written.
    std::string host = base_.substr(7, base_.size() - 8);
    host.replace(host.find(':'), 1, "_");
    std::ifstream kept(*work_ / ("cache/" + host + "/" + kGrids + "hourly/radolan/recent/bin/" + kRw), std::ios::binary);
    std::stringstream k;
    k << kept.rdbuf();
    EXPECT_EQ(k.str(), testkit::ReadFile(kRadolan + "/" + kRw));
    for (const std::string& hidden : batchkit::HiddenFiles(*work_ / "cache"))
        EXPECT_TRUE(hidden.ends_with(".http")) << hidden;
    EXPECT_TRUE(batchkit::HiddenFiles(*work_ / "out").empty());
}

// A dry run fetches the indexes only and lists the files it would
// download, with the sizes the index gives; it writes nothing, not even the cache.
TEST_F(SlowHttp, ADryRunListsWhatItWouldFetchAndDownloadsNothing) {
    const std::string recent = base_ + kGrids + "hourly/radolan/recent/";
    auto r = Batch("--dry-run -r -o out --cache cache " + recent, work_->path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string file = recent + "bin/" + kRw;
    const std::string daily = "hourly/radolan/recent/hdf5/RW-hdf5-140803.tar.gz";
    auto size = [](const std::string& path) { return " (" + std::to_string(testkit::ReadFile(path).size()) + " bytes)\n"; };
    EXPECT_EQ(r.out, "fetch " + file + size(kRadolan + "/" + kRw) + "fetch " + base_ + kGrids + daily +
                         size(Local(std::string(kGrids) + daily)));
    for (const std::string& line : Log()) EXPECT_EQ(line.substr(0, line.find(' ')).back(), '/') << line;
    EXPECT_TRUE(batchkit::Tree(work_->path()).empty());
}

// A file the server does not have and a port nobody listens on: one line
// each, exit 1, and the other input converted.
TEST_F(SlowHttp, AMissingFileAndAnUnreachablePortFailWithALineEach) {
    std::string missing = base_ + "no/such-dwd---bin.gz";
    std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort()) + "/x-dwd---bin.gz";
    std::string good = base_ + kGrids + "hourly/radolan/recent/bin/" + kRw;
    auto r = Batch("--tries 2 -o out " + missing + " " + unreachable + " " + good, work_->path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(LinesNaming(r.err, missing + ": HTTP 404 Not Found"), 1) << r.err;
    EXPECT_EQ(LinesNaming(r.err, unreachable + ": "), 1) << r.err;
    EXPECT_EQ(batchkit::ParseSummary(r.err).converted, 1) << r.err;
    // The 404 is asked for once; it is no reason to try again.
    int asked = 0;
    for (const std::string& line : Log()) asked += line.find("/no/such") != std::string::npos;
    EXPECT_EQ(asked, 1);
}

// ---- the fault server ----

// Serves the files of its directory under routes that each go wrong in one
// way; every request is logged as "PATH RANGE IF-RANGE".
constexpr const char* kFaultServer = R"(import http.server, os, ssl, sys, threading, time
root, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
other = sys.argv[4]  # a base URL to redirect to
tls = sys.argv[5:7]
seen, lock = {}, threading.Lock()
busy = [0, 0]  # requests under way, and the most at once (into LOG.most)
ETAG = '"v1"'
INDEX = """<html><body><pre><a href="../">../</a>
<a href="../secret-dwd---bin.gz">up</a>
<a href="%2e%2e/plain/raa01-rw_10000-1408030950-dwd---bin.gz">escaped up</a>
<a href="sub/../../plain/raa01-rw_10000-1408030950-dwd---bin.gz">climbing</a>
<a href="/plain/raa01-rw_10000-1408030950-dwd---bin.gz">elsewhere on the host</a>
<a href="http://localhost:PORT/index/raa01-rw_10000-1408030950-dwd---bin.gz">another host</a>
<a href=".hidden-dwd---bin.gz">hidden</a>
<a href="raa01-rw_10000-latest-dwd---bin.gz">latest</a>
<a href="raa01-rw_10000-1408030950-dwd---bin.gz">good</a>
</pre></body></html>
""".replace("PORT", str(port))
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def head(self, status, length, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
    def unsized(self, status, body, extra, close):
        # No length: chunked, or to the connection's close; either ends cleanly.
        self.send_response(status)
        self.send_header("Connection" if close else "Transfer-Encoding", "close" if close else "chunked")
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
        for i in range(0, len(body), 4096):
            piece = body[i:i + 4096]
            self.wfile.write(piece if close else b"%x\r\n%s\r\n" % (len(piece), piece))
        if not close: self.wfile.write(b"0\r\n\r\n")
        self.close_connection = close
    def do_GET(self):
        with lock:
            busy[0] += 1
            busy[1] = max(busy[1], busy[0])
            open(log + ".most", "w").write(str(busy[1]))
        try:
            self.serve()
        finally:
            with lock: busy[0] -= 1
    def serve(self):
        with lock:
            n = seen.get(self.path, 0)
            seen[self.path] = n + 1
            with open(log, "a") as f:
                f.write("%s %s %s\n" % (self.path, self.headers.get("Range", "-"), self.headers.get("If-Range", "-")))
        kind, _, name = self.path.lstrip("/").partition("/")
        if kind == "index" and name == "":
            body = INDEX.encode()
            self.head(200, len(body), [("Content-Type", "text/html")])
            return self.wfile.write(body)
        path = os.path.join(root, os.path.basename(name))
        if not os.path.isfile(path):
            return self.head(404, 0)
        data = open(path, "rb").read()
        start, status = 0, 200
        rng = self.headers.get("Range")
        if rng and self.headers.get("If-Range") == ETAG:
            start, status = int(rng[6:].rstrip("-")), 206
        extra = [("ETag", ETAG), ("Last-Modified", "Sun, 03 Aug 2014 10:00:00 GMT"), ("Accept-Ranges", "bytes")]
        if start >= len(data) > 0 and kind != "short":
            return self.head(416, 0, extra + [("Content-Range", "bytes */%d" % len(data))])
        part = data[start:]
        if status == 206:
            extra.append(("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))))
        try:
            if kind in ("plain", "index"):
                self.head(status, len(part), extra)
                self.wfile.write(part)
            elif kind == "cut":  # the first answer breaks off in the middle
                self.head(status, len(part), extra)
                self.wfile.write(part if n else part[:len(part) // 2])
                self.close_connection = n == 0
            elif kind == "busy":  # 503 once, then the file
                if n == 0:
                    return self.head(503, 0, [("Retry-After", "1")])
                self.head(status, len(part), extra)
                self.wfile.write(part)
            elif kind == "short":  # always less than it says
                self.head(status, len(part) + 1000, extra)
                self.wfile.write(part)
                self.close_connection = True
            elif kind == "stall":  # the first answer stops moving halfway
                self.head(status, len(part), extra)
                if n == 0:
                    self.wfile.write(part[:len(part) // 2])
                    self.wfile.flush()
                    time.sleep(float(os.environ.get("STALL", "5")))
                    self.close_connection = True
                else:
                    self.wfile.write(part)
            elif kind in ("chunked", "closed"):  # the first answer ends, as if whole, halfway
                self.unsized(status, part if n else part[:len(part) // 2], extra, kind == "closed")
            elif kind == "halves":  # every answer, of no stated length, ends halfway
                self.unsized(status, part[:max(1, len(part) // 2)], extra, False)
            elif kind == "unsized":  # whole, of no stated length
                self.unsized(status, part, extra, False)
            elif kind == "away":  # redirected to `other`
                self.head(302, 0, [("Location", other + "plain/" + name)])
            else:
                self.head(404, 0)
        except (BrokenPipeError, ConnectionResetError):
            pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
server.daemon_threads = True
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls[0], tls[1])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

class SlowHttpFaults : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::WriteFile(dir_ / "fault.py", kFaultServer);
        RunShell({.cwd = dir_.path()}, "mkdir files && cp " + kRadolan + "/" + kRw + " files/");
        port_ = FreePort();
        base_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
        server_ = Start(port_, "http://localhost:" + std::to_string(port_) + "/", {});
        if (!server_->up()) GTEST_SKIP() << "the fault server did not start";
        auto r = Batch("-o expected " + kRadolan + "/" + kRw);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    std::unique_ptr<Server> Start(int port, const std::string& other, const std::vector<std::string>& tls,
                                  const std::string& log = "requests.log") {
        std::vector<std::string> argv{"/usr/bin/python3", dir_ / "fault.py", dir_ / "files", std::to_string(port), dir_ / log, other};
        argv.insert(argv.end(), tls.begin(), tls.end());
        return std::make_unique<Server>(argv, port);
    }
    testkit::Result Batch(const std::string& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        batchkit::Launch launch;
        launch.cwd = dir_.path();
        launch.env = env;
        std::vector<std::string> argv;
        std::istringstream words(args);
        for (std::string w; words >> w;) argv.push_back(w);
        return batchkit::Run(argv, launch);
    }
    std::vector<std::string> Requests(const std::string& log = "requests.log") { return LinesOf(dir_ / log); }
    std::string Grid(const std::string& dir) { return testkit::ReadFile(dir_ / (dir + "/raa01-rw_10000-1408030950-dwd---asc.asc")); }

    TempDir dir_;
    int port_ = 0;
    std::string base_;
    std::unique_ptr<Server> server_;
};

// Each fault ends right: resumed or tried again to the same grid, or the
// input fails with one line naming the URL, and nothing half-kept is left.
TEST_F(SlowHttpFaults, EachFaultIsResumedRetriedOrRefusedWithItsLine) {
    const size_t size = testkit::ReadFile(kRadolan + "/" + kRw).size();
    const std::string half = std::to_string(size / 2), whole = std::to_string(size);
    struct Case {
        const char* route;
        const char* options;
        int exit_code;
        std::string line;  // of the failure, after the URL; "" when it converts
        std::vector<std::string> requests;
    } cases[] = {
        {"cut", "", 0, "", {"/cut/" + kRw + " - -", "/cut/" + kRw + " bytes=" + half + "- \"v1\""}},
        // Of no stated length, ending cleanly in the middle of the gzip: its
        // end is asked after, and the rest comes; a whole one's end is confirmed.
        {"chunked", "", 0, "", {"/chunked/" + kRw + " - -", "/chunked/" + kRw + " bytes=" + half + "- \"v1\""}},
        {"closed", "", 0, "", {"/closed/" + kRw + " - -", "/closed/" + kRw + " bytes=" + half + "- \"v1\""}},
        {"unsized", "", 0, "", {"/unsized/" + kRw + " - -", "/unsized/" + kRw + " bytes=" + whole + "- \"v1\""}},
        {"busy", "", 0, "", {"/busy/" + kRw + " - -", "/busy/" + kRw + " - -"}},
        {"stall", "--stall 1", 0, "", {"/stall/" + kRw + " - -", "/stall/" + kRw + " bytes=" + half + "- \"v1\""}},
        {"short", "--tries 2", 1, "(after 2 tries)", {}},
        {"halves", "--tries 2", 1, "of " + whole + " bytes (after 2 tries)", {}},
        {"away", "", 0, "", {"/away/" + kRw + " - -", "/plain/" + kRw + " - -"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        std::ofstream(dir_ / "requests.log", std::ios::trunc).close();
        RunShell({.cwd = dir_.path()}, "rm -rf out cache");
        std::string url = base_ + c.route + "/" + kRw;
        auto r = Batch(std::string(c.options) + " --cache cache -o out " + url);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.line.empty()) {
            EXPECT_EQ(Grid("out"), Grid("expected"));
        } else {
            EXPECT_EQ(LinesNaming(r.err, url + ": "), 1) << r.err;
            EXPECT_EQ(LinesNaming(r.err, c.line), 1) << r.err;
        }
        if (!c.requests.empty()) {
            EXPECT_EQ(Requests(), c.requests);
        }
        for (const std::string& hidden : batchkit::HiddenFiles(dir_ / "cache")) EXPECT_TRUE(hidden.ends_with(".http")) << hidden;
        EXPECT_EQ(batchkit::HiddenFiles(dir_ / "cache").size(), c.exit_code == 0 ? 1u : 0u);
    }
}

// Two tars, each larger than a transfer's buffer, read slower than loopback
// brings them: each transfer waits for its reader and arrives whole, and no
// more requests to the host are under way at once than --connections.
TEST_F(SlowHttpFaults, EachTransferWaitsForItsReaderAndTheConnectionsToAHostAreBound) {
    auto made = RunShell({.cwd = dir_.path()},
                         "/usr/bin/python3 -c 'import gzip, io, sys, tarfile\n"
                         "raw = gzip.open(sys.argv[1]).read()\n"
                         "for k in (1, 2):\n"
                         "    with tarfile.open(\"files/big%d.tar\" % k, \"w\") as t:\n"
                         "        for h in range(8):\n"
                         "            stamp = \"%02d%02d50\" % (k, h)\n"
                         "            body = raw[:2] + stamp.encode() + raw[8:]\n"
                         "            info = tarfile.TarInfo(\"raa01-rw_10000-1408\" + stamp + \"-dwd---bin\")\n"
                         "            info.size = len(body)\n"
                         "            t.addfile(info, io.BytesIO(body))\n' " +
                             kRadolan + "/" + kRw);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto local = Batch("-o local files/big1.tar files/big2.tar");
    ASSERT_EQ(local.exit_code, 0) << local.err;
    for (int connections : {1, 2}) {
        SCOPED_TRACE(connections);
        RunShell({.cwd = dir_.path()}, "rm -rf out requests.log*");
        auto r = Batch("-j 2 --connections " + std::to_string(connections) + " -o out " + base_ + "plain/big1.tar " + base_ +
                       "plain/big2.tar");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ExpectSameTrees(dir_ / "out", dir_ / "local");
        EXPECT_EQ(testkit::ReadFile(dir_ / "requests.log.most"), std::to_string(connections));
    }
}

// A .tar.gz that is itself cut on the server, served whole (its end
// confirmed): one line naming the URL and the member the gzip ends in, the
// members before it and the other input converted, nothing of the cut one.
TEST_F(SlowHttpFaults, AFileCutOnTheServerFailsWithItsLineAndTheOthersGoOn) {
    auto made = RunShell({.cwd = dir_.path()},
                         "/usr/bin/python3 -c 'import gzip, io, sys, tarfile\n"
                         "b = io.BytesIO()\n"
                         "with tarfile.open(fileobj=b, mode=\"w:gz\") as t:\n"
                         "    for n in sys.argv[2:]:\n"
                         "        body = gzip.open(sys.argv[1] + \"/\" + n + \".gz\").read()\n"
                         "        info = tarfile.TarInfo(n)\n"
                         "        info.size = len(body)\n"
                         "        t.addfile(info, io.BytesIO(body))\n"
                         "v = b.getvalue()\n"
                         "open(\"files/cut.tar.gz\", \"wb\").write(v[:len(v) - 100000])\n' " +
                             kRadolan + " raa00-pc_10015-1408030905-dwd---bin raa01-sf_10000-1406100050-dwd---bin");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string cut = base_ + "unsized/cut.tar.gz";
    auto r = Batch("--cache cache -o out " + cut + " " + base_ + "plain/" + kRw);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(LinesNaming(r.err, cut + ": "), 1) << r.err;
    EXPECT_EQ(LinesNaming(r.err, cut + ": raa01-sf_10000-1406100050-dwd---bin: cut short: truncated gzip input"), 1) << r.err;
    EXPECT_EQ(batchkit::Tree(dir_ / "out"),
              (std::vector<std::string>{"raa00-pc_10015-1408030905-dwd---asc.asc", "raa00-pc_10015-1408030905-dwd---asc.prj",
                                        "raa01-rw_10000-1408030950-dwd---asc.asc", "raa01-rw_10000-1408030950-dwd---asc.prj"}));
    EXPECT_TRUE(batchkit::HiddenFiles(dir_ / "out").empty());
}

// Outputs are held against the file's time on the server (its
// Last-Modified, August 2014): older ones are written again, newer ones
// are up to date.
TEST_F(SlowHttpFaults, OutputsAreHeldAgainstTheTimeOfTheFileOnTheServer) {
    const std::string url = base_ + "plain/" + kRw;
    ASSERT_EQ(Batch("-o out " + url).exit_code, 0);
    for (const auto& [stamp, converted] : {std::pair<const char*, int>{"2014-01-01", 1}, {"2020-01-01", 0}}) {
        SCOPED_TRACE(stamp);
        RunShell({.cwd = dir_.path()}, std::string("touch -d ") + stamp + " out/*");
        auto r = Batch("-o out " + url);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(batchkit::ParseSummary(r.err).converted, converted) << r.err;
    }
}

// An index whose links climb out of it, go elsewhere on the host or to
// another host, or are hidden or -latest-: only the one entry below it is asked for.
TEST_F(SlowHttpFaults, AnIndexIsFollowedOnlyBelowItselfOnItsHost) {
    auto r = Batch("-o out " + base_ + "index/");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(batchkit::ParseSummary(r.err).converted, 1);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"/index/ - -", "/index/" + kRw + " - -"}));
}

// A URL whose path climbs out by escapes is not taken into the cache, nor asked for.
TEST_F(SlowHttpFaults, APathThatWouldLeadTheCacheAstrayIsRefused) {
    std::string url = base_ + "plain/%2e%2e/%2E%2E/" + kRw;
    auto r = Batch("--cache cache/in -o out " + url);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(LinesNaming(r.err, url + ": a path the cache does not take"), 1) << r.err;
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(batchkit::Tree(dir_ / "cache").empty());
}

// HTTPS under a CA of the test's own: refused without --cacert with a line
// naming the certificate, taken with it; a redirect from https to http is not followed.
TEST_F(SlowHttpFaults, HttpsIsVerifiedAndNeverRedirectedToHttp) {
    auto ca = RunShell({.cwd = dir_.path()},
                       "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA 2>&1 && "
                       "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out req.pem -subj /CN=127.0.0.1 2>&1 && "
                       "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
                       "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 -extfile ext 2>&1");
    ASSERT_EQ(ca.exit_code, 0) << ca.out;
    int port = FreePort();
    auto tls = Start(port, base_, {dir_ / "cert.pem", dir_ / "key.pem"}, "tls.log");
    ASSERT_TRUE(tls->up());
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/plain/" + kRw;
    auto refused = Batch("-o out " + url);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(LinesNaming(refused.err, url + ": SSL certificate problem"), 1) << refused.err;
    auto taken = Batch("--cacert ca.pem -o out " + url);
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_EQ(Grid("out"), Grid("expected"));
    std::string away = "https://127.0.0.1:" + std::to_string(port) + "/away/" + kRw;
    auto down = Batch("--cacert ca.pem -o down " + away);
    EXPECT_EQ(down.exit_code, 1) << down.err;
    EXPECT_EQ(LinesNaming(down.err, away + ": redirected from https to http"), 1) << down.err;
    EXPECT_TRUE(Requests().empty());  // the http server was never asked
}

// Stopped while a transfer stalls: 143, and neither the cache nor the
// outputs hold anything of it.
TEST_F(SlowHttpFaults, AStopDuringATransferLeavesNothingHalfWritten) {
    server_.reset();
    server_ = Start(port_, base_, {});
    batchkit::Launch launch;
    launch.cwd = dir_.path();
    batchkit::Running run({"--cache", "cache", "-o", "out", base_ + "stall/" + kRw}, launch);
    for (int i = 0; i < 200 && Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(Requests().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.Signal(SIGTERM);
    testkit::Result r = run.Wait();
    EXPECT_EQ(r.exit_code, 143) << batchkit::Describe(r) << r.err;
    EXPECT_TRUE(batchkit::HiddenFiles(dir_ / "cache").empty());
    EXPECT_TRUE(batchkit::Tree(dir_ / "out").empty());
}

}  // namespace
