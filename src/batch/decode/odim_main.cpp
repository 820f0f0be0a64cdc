// regnolt-batch-odim: reads HDF5 composites that regnolt-batch hands over
// in the memory of file descriptor 3, asked and answered on standard input
// and output (see odim.h, ReadApart). The HDF5 library runs here, away from
// the converter's own process.
#include <sys/resource.h>

#include "batch/decode/odim.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REGNOLT_ODIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REGNOLT_ODIM_SANITIZED 1
#endif
#endif

int main() {
#ifndef REGNOLT_ODIM_SANITIZED
    // Whatever size a damaged file's metadata asks the library for, the
    // process stays within this (the largest grid needs some 100 MB).
    // The sanitizers reserve far more address space for themselves.
    rlimit limit{size_t{1} << 30, size_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
    return batch::odim::ServeApart(0, 1, 3);
}
