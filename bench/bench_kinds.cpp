// regnolt-batch's ASCII conversion of each kind of composite, in
// nanoseconds per cell: the composite read and checked (its cells decoded
// where they are not two-byte words), then its grid formatted into the
// 64 KiB block and handed to a sink that drops it. Real samples from the
// test data. Each conversion is timed alone, as CPU time of the thread and,
// for HDF5, of the helper process that reads it; at the end, each kind's
// least time per cell over all its conversions and repetitions, and its
// ratio to the two-byte RW: on a busy machine the least time is what the
// work costs, the mean is what the neighbours cost.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>
#include <memory>
#include <string>
#include <zlib.h>

#include "batch/decode/composite.h"
#include "batch/output/grid_writer.h"
#include "batch/decode/odim.h"
#include "batch/decode/odim_composite.h"

namespace {

const std::string kRadolan = std::string(REGNOLT_TEST_DATA) + "/radolan";

std::string Gunzip(const std::string& path) {
    std::string out;
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[65536];
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
}

double CpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The helper process that reads HDF5 files for this one, once it runs: a
// child of this process (the bench starts no other).
pid_t HelperPid() {
    DIR* d = opendir("/proc");
    pid_t found = -1;
    for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold blanks, so from its ')'.
        size_t close = line.rfind(')');
        char state = 0;
        long ppid = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == getpid())
            found = static_cast<pid_t>(std::atol(e->d_name));
    }
    if (d != nullptr) closedir(d);
    return found;
}

// CPU time of process `pid` so far, in ns (the scheduler's own account).
double ProcessCpuNs(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

int Drop(void*, const char* data, size_t n) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(n);
    return 0;
}

std::map<std::string, double>& NsPerCell() {
    static std::map<std::string, double> results;
    return results;
}

struct Kind {
    const char* name;
    const char* file;    // .gz under tests/data/radolan (HDF5: as it is)
    const char* member;  // within a tar, or null
    bool hdf5 = false;   // read by the helper process, as regnolt-batch reads it
};

// One kind's sample, converted again and again.
class Converter {
public:
    explicit Converter(const Kind& kind) : kind_(kind), name_(kind.file), block_(std::make_unique<char[]>(batch::kGridBlock)) {
        if (kind.member != nullptr) {
            // The first member of the tar: its 512-byte header, then its content.
            std::string tar = Gunzip(kRadolan + "/" + kind.file);
            size_t size = std::stoul(tar.substr(124, 12), nullptr, 8);
            bytes_ = tar.substr(512, size);
            name_ = kind.member;
        } else if (kind.hdf5) {
            bytes_ = ReadRaw(kRadolan + "/" + kind.file);
        } else {
            bytes_ = Gunzip(kRadolan + "/" + kind.file);
        }
        // The first one starts the helper, which is then kept, as in regnolt-batch.
        check_ = Read();
        if (check_.verdict == batch::Verdict::Ok) cells_ = static_cast<double>(c_.geo->rows) * c_.geo->cols;
        helper_ = kind.hdf5 ? HelperPid() : -1;
    }

    const batch::Check& check() const { return check_; }
    double cells() const { return cells_; }

    // One conversion, in ns of CPU time; `read_ns` the part before the writing.
    double Once() {
        double started = CpuNs() + ProcessCpuNs(helper_);
        Read();
        double read = CpuNs() + ProcessCpuNs(helper_);
        batch::WriteAsciiGrid(c_, options_, block_.get(), Drop, nullptr);
        double done = CpuNs() + ProcessCpuNs(helper_);
        read_ns = read - started;
        return done - started;
    }
    double read_ns = 0;

private:
    // What regnolt-batch does with the bytes of a leaf, less the writing.
    batch::Check Read() {
        if (!kind_.hdf5) return batch::ReadComposite(bytes_, c_, name_, &buffer_);
        return batch::ReadOdimComposite(bytes_, c_, &buffer_, REGNOLT_ODIM_HELPER);
    }

    Kind kind_;
    std::string name_, bytes_;
    batch::CellBuffer buffer_;
    batch::GridOptions options_;
    std::unique_ptr<char[]> block_;
    batch::Composite c_;
    batch::Check check_;
    double cells_ = 0;
    pid_t helper_ = -1;
};

void Convert(benchmark::State& state, Kind kind) {
    Converter converter(kind);
    if (converter.check().verdict != batch::Verdict::Ok) {
        state.SkipWithError(("not a composite: " + converter.check().reason).c_str());
        return;
    }
    double least = 1e300;
    for (auto _ : state) least = std::min(least, converter.Once());
    double per_cell = least / converter.cells();
    state.counters["ns_per_cell"] = per_cell;
    auto [it, fresh] = NsPerCell().emplace(kind.name, per_cell);
    if (!fresh && per_cell < it->second) it->second = per_cell;
}

const Kind kKinds[] = {
    {"RW 2-byte 900x900", "raa01-rw_10000-1408030950-dwd---bin.gz", nullptr},
    {"EB 2-byte 1500x1400", "raa01-eb_10000-1408102050-dwd---bin.gz", nullptr},
    {"FZ 2-byte 450x450 (2 km)", "FZ1607041020_000_MF002.gz", nullptr},
    {"RX 1-byte 900x900", "raa01-rx_10000-1408102050-dwd---bin.gz", nullptr},
    {"EX 1-byte 1500x1400", "raa01-ex_10000-1408102050-dwd---bin.gz", nullptr},
    {"PG run-length 460x460", "raa00-pc_10015-1408030905-dwd---bin.gz", nullptr},
    {"RW DWD ASCII 900x900", "RW-20221018-two-hours.tar.gz", "RW_20221018-0050.asc"},
    {"RE 2-byte 1200x1100", "RE2210180700_000.gz", nullptr},
    {"RW HDF5 (ODIM) 1200x1100", "raa01-rw_10000-latest-dwd---bin.hdf5", nullptr, true},
};

}  // namespace

// Side by side: in each round every kind converts a few times (in an order
// that turns from round to round), and its least time is taken against the
// RW's of the same round; the median of those ratios over the rounds. The
// kinds share the machine's state of the moment, whatever the neighbours do.
void SideBySide(int rounds) {
    std::vector<std::unique_ptr<Converter>> converters;
    for (const Kind& k : kKinds) converters.push_back(std::make_unique<Converter>(k));
    size_t n = converters.size();
    std::vector<std::vector<double>> ratios(n), least(n), reading(n);
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> ns(n, 1e300), read(n, 1e300);
        for (size_t i = 0; i < n; ++i) {
            size_t k = (i + static_cast<size_t>(r)) % n;
            if (converters[k]->check().verdict != batch::Verdict::Ok) continue;
            for (int t = 0; t < 5; ++t) {
                ns[k] = std::min(ns[k], converters[k]->Once() / converters[k]->cells());
                read[k] = std::min(read[k], converters[k]->read_ns / converters[k]->cells());
            }
        }
        for (size_t k = 0; k < n; ++k) {
            least[k].push_back(ns[k]);
            reading[k].push_back(read[k]);
            ratios[k].push_back(ns[k] / ns[0]);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // "read": the composite read and its cells made words, the rest is the writing.
    std::printf("\nside by side, %d rounds:\n%-28s %12s %8s %10s %16s\n", rounds, "kind", "ns per cell", "read",
                "/ RW", "/ RW least-most");
    for (size_t k = 0; k < n; ++k) {
        if (converters[k]->check().verdict != batch::Verdict::Ok) continue;
        auto [lo, hi] = std::minmax_element(ratios[k].begin(), ratios[k].end());
        std::printf("%-28s %12.2f %8.2f %10.2f %8.2f-%-7.2f\n", kKinds[k].name, median(least[k]), median(reading[k]),
                    median(ratios[k]), *lo, *hi);
    }
}

int main(int argc, char** argv) {
    for (const Kind& k : kKinds)
        benchmark::RegisterBenchmark(k.name, Convert, k)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    // --rounds=N: the side-by-side rounds after the benchmarks (0: none).
    int rounds = 15;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--rounds=", 0) == 0) {
            rounds = std::atoi(argv[i] + 9);
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& r = NsPerCell();
    auto base = r.find(kKinds[0].name);
    if (base == r.end()) {
        if (rounds > 0) SideBySide(rounds);
        return 0;
    }
    std::printf("\n%-28s %12s %10s\n", "kind", "ns per cell", "/ RW");
    for (const Kind& k : kKinds) {
        auto it = r.find(k.name);
        if (it != r.end()) std::printf("%-28s %12.2f %10.2f\n", k.name, it->second, it->second / base->second);
    }
    if (rounds > 0) SideBySide(rounds);
    return 0;
}
