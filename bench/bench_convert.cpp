// The two hot loops of a run, in nanoseconds per cell: the decode of the
// pixel block (read from the page cache) and the formatting of the values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Regnolt.h"

namespace {

constexpr double kCells = 810000;

// Reports the loop's time per cell; `started` is taken before the loop.
void NsPerCell(benchmark::State& state, std::chrono::steady_clock::time_point started) {
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    state.counters["ns_per_cell"] = ns / (kCells * static_cast<double>(state.iterations()));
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
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        rtl::ByteFileOpen(regnolt::f, path);
        while (rtl::ByteFileRead(regnolt::f) != 3) {
        }
        regnolt::DecodePass();
        rtl::ByteFileClose(regnolt::f);
        benchmark::DoNotOptimize(regnolt::FeldWert);
    }
    unlink(path.c_str());
    NsPerCell(state, started);
}
BENCHMARK(BM_Decode)->Arg(0x29C4)->Arg(0x0000)->Unit(benchmark::kMillisecond);

void BM_FormatValues(benchmark::State& state) {
    for (auto& row : regnolt::FeldWert)
        for (auto& cell : row) cell = static_cast<int32_t>(state.range(0));
    regnolt::fi.file.fd = open("/dev/null", O_WRONLY);
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        regnolt::fi.len = 0;
        regnolt::WriteValues();
        rtl::TextFileFlushBlock(regnolt::fi);
    }
    close(regnolt::fi.file.fd);
    NsPerCell(state, started);
}
BENCHMARK(BM_FormatValues)->Arg(-2500)->Arg(0)->Arg(4095)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
