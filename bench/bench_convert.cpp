// The two hot loops of a run, in nanoseconds per cell: the decode of the
// pixel block (read from the page cache) and the formatting of the values.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Regnolt.h"

namespace {

constexpr double kCells = 810000;

void NsPerCell(benchmark::State& state) {
    // An inverted rate of cells per nanosecond: nanoseconds per cell.
    state.counters["ns_per_cell"] = benchmark::Counter(kCells * 1e-9 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string CompositeFile(uint16_t word) {
    char name[] = "/tmp/regnolt-bench-XXXXXX";
    int fd = mkstemp(name);
    std::string data = "RY bench\x03";
    for (int k = 0; k < 810000; ++k) {
        data += static_cast<char>(word & 0xFF);
        data += static_cast<char>(word >> 8);
    }
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::perror("write");
    close(fd);
    return name;
}

void BM_Decode(benchmark::State& state) {
    std::string path = CompositeFile(static_cast<uint16_t>(state.range(0)));
    for (auto _ : state) {
        rtl::ByteFileOpen(regnolt::f, path);
        while (rtl::ByteFileRead(regnolt::f) != 3) {
        }
        regnolt::DecodePass();
        rtl::ByteFileClose(regnolt::f);
        benchmark::DoNotOptimize(regnolt::FeldWert);
    }
    unlink(path.c_str());
    NsPerCell(state);
}
BENCHMARK(BM_Decode)->Arg(0x29C4)->Arg(0x0000)->Unit(benchmark::kMillisecond);

void BM_FormatValues(benchmark::State& state) {
    for (auto& row : regnolt::FeldWert)
        for (auto& cell : row) cell = static_cast<int32_t>(state.range(0));
    regnolt::fi.fd = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        regnolt::fi.len = 0;
        regnolt::WriteValues();
        rtl::TextFileFlushBlock(regnolt::fi);
    }
    close(regnolt::fi.fd);
    NsPerCell(state);
}
BENCHMARK(BM_FormatValues)->Arg(-2500)->Arg(0)->Arg(4095)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
