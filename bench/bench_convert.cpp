// The hot loops of a run, in nanoseconds per cell. A run over a file reads
// the pixel words from its end and writes their texts at once (the direct
// pass); one over a FIFO decodes the block into the grid first and then
// formats the grid's values.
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

// The texts of the words of a pixel block in memory, to /dev/null.
void BM_FormatWords(benchmark::State& state) {
    std::string words;
    for (int k = 0; k < 810000; ++k) {
        words += static_cast<char>(state.range(0) & 0xFF);
        words += static_cast<char>(state.range(0) >> 8);
    }
    static rtl::WordCellTexts texts;
    regnolt::fi.file.fd = open("/dev/null", O_WRONLY);
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        regnolt::fi.len = 0;
        for (int y = 0; y < 900; ++y)
            rtl::TextWriteWordCells(regnolt::fi, reinterpret_cast<const unsigned char*>(words.data()) + 1800 * y, 900,
                                    regnolt::CellValue.data(), texts);
        rtl::TextFileFlushBlock(regnolt::fi);
    }
    close(regnolt::fi.file.fd);
    NsPerCell(state, started);
}
BENCHMARK(BM_FormatWords)->Arg(0x29C4)->Arg(0x0000)->Arg(0x0FFF)->Unit(benchmark::kMillisecond);

// The whole direct pass: the words read from the file's end back (from the
// page cache), their texts to /dev/null.
void BM_DirectPass(benchmark::State& state) {
    std::string path = CompositeFile(static_cast<uint16_t>(state.range(0)));
    regnolt::fi.file.fd = open("/dev/null", O_WRONLY);
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        rtl::ByteFileOpen(regnolt::f, path);
        while (rtl::ByteFileRead(regnolt::f) != 3) {
        }
        regnolt::fi.len = 0;
        if (!regnolt::DirectPass()) state.SkipWithError("no direct pass");
        rtl::TextFileFlushBlock(regnolt::fi);
        rtl::ByteFileClose(regnolt::f);
    }
    close(regnolt::fi.file.fd);
    unlink(path.c_str());
    NsPerCell(state, started);
}
BENCHMARK(BM_DirectPass)->Arg(0x29C4)->Arg(0x0000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
