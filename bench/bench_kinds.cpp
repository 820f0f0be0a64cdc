// regnolt-batch's ASCII conversion of each kind of composite, in
// nanoseconds per cell: the composite read and checked (its cells decoded
// where they are not two-byte words), then its grid formatted into the
// 64 KiB block and handed to a sink that drops it; CPU time of the thread. Real samples from the
// test data; at the end, each kind's least time per cell over the
// repetitions (--benchmark_repetitions=N), and its ratio to the two-byte RW.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <zlib.h>

#include "batch/composite.h"
#include "batch/grid_writer.h"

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
    const char* file;    // .gz under tests/data/radolan
    const char* member;  // within a tar, or null
};

void Convert(benchmark::State& state, Kind kind) {
    std::string bytes;
    std::string name = kind.file;
    if (kind.member != nullptr) {
        // The first member of the tar: its 512-byte header, then its content.
        std::string tar = Gunzip(kRadolan + "/" + kind.file);
        size_t size = std::stoul(tar.substr(124, 12), nullptr, 8);
        bytes = tar.substr(512, size);
        name = kind.member;
    } else {
        bytes = Gunzip(kRadolan + "/" + kind.file);
    }
    batch::CellBuffer cells;
    batch::GridOptions options;
    auto block = std::make_unique<char[]>(batch::kGridBlock);
    batch::Composite c;
    if (batch::ReadComposite(bytes, c, name, &cells).verdict != batch::Verdict::Ok) {
        state.SkipWithError("not a composite");
        return;
    }
    double n = static_cast<double>(c.geo->rows) * c.geo->cols;
    // CPU time of this thread: the figures hold on a machine that is busy otherwise.
    double started = CpuNs();
    for (auto _ : state) {
        batch::ReadComposite(bytes, c, name, &cells);
        batch::WriteAsciiGrid(c, options, block.get(), Drop, nullptr);
    }
    double ns = CpuNs() - started;
    double per_cell = ns / (n * static_cast<double>(state.iterations()));
    state.counters["ns_per_cell"] = per_cell;
    // The least of the repetitions: what the loop costs when nothing else interferes.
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
};

}  // namespace

int main(int argc, char** argv) {
    for (const Kind& k : kKinds)
        benchmark::RegisterBenchmark(k.name, Convert, k)->Unit(benchmark::kMillisecond)->MinTime(0.5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& r = NsPerCell();
    auto base = r.find(kKinds[0].name);
    if (base == r.end()) return 0;
    std::printf("\n%-28s %12s %10s\n", "kind", "ns per cell", "/ RW");
    for (const Kind& k : kKinds) {
        auto it = r.find(k.name);
        if (it != r.end()) std::printf("%-28s %12.2f %10.2f\n", k.name, it->second, it->second / base->second);
    }
    return 0;
}
