// Helpers for the tests of regnolt-batch: composites with a real header,
// archives and compressed streams made with libarchive's writer, runs of
// the built program and listings of what a run left behind.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testkit.h"

namespace batchkit {

// A composite time as in the file names: YYMMDDHHMM.
std::string InputName(const std::string& time);  // raa01-rw_10000-TIME-dwd---bin
std::string GridName(const std::string& time);   // raa01-rw_10000-TIME-dwd---asc.asc
std::string PrjName(const std::string& time);    // raa01-rw_10000-TIME-dwd---asc.prj

// The header of an RW composite of format version 3 on the 900 x 900 grid,
// without the byte 3; `by` and `gp` replace the true size and grid.
std::string Header(const std::string& time, const std::string& by = "", const std::string& gp = " 900x 900");
// A whole composite: that header, the byte 3, and 810 000 words `word`.
std::string Composite(const std::string& time, uint16_t word = 7);
// The ASCII grid of such a composite for a word without flags, spelled out.
std::string UniformGrid(uint16_t word);
// The .prj of the sphere grid, from the test data.
std::string SpherePrj();

enum class Filter { None, Gzip, Bzip2, GzipStored };

struct Member {
    std::string name;
    std::string content;
    size_t size = 0;                // more than content: zeros follow
    mode_t type = 0100000;          // AE_IFREG
    std::string link{};             // a symbolic link's target
    std::string hardlink{};         // the member this one is a hard link to
};

// A tar archive (GNU format, names kept byte for byte) of `members`.
std::string Tar(const std::vector<Member>& members, Filter filter = Filter::None);
// `bytes`, compressed as one stream.
std::string Compress(const std::string& bytes, Filter filter);
// `head` followed by zeros up to `size` bytes, compressed, made block by block.
std::string Bomb(const std::string& head, size_t size, Filter filter);

// Runs the built regnolt-batch with `args` (standard input from
// options.input, like testkit::RunProgram).
testkit::Result Run(const std::vector<std::string>& args, testkit::Options options = {});

// Waits up to `ms` milliseconds until process `pid` catches SIGINT and
// SIGTERM (its handlers are installed, so the run has begun); whether it
// does. False at once once it has ended.
bool WaitUntilCatching(pid_t pid, int ms);

// Every path under `dir`, relative to it, hidden ones too, sorted.
std::vector<std::string> Tree(const std::string& dir);

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text);

}  // namespace batchkit
