// HDF5, under the netCDF library, prints its error stacks on standard
// error, and after a failed write it crashes in its exit handler closing
// that file once more. The modules that reach it through netCDF keep it
// quiet and close every file themselves instead.
#pragma once

#include <H5Epublic.h>
#include <H5public.h>
#include <mutex>

namespace batch {

// Before HDF5's first use: no clean-up at exit.
inline void KeepHdf5FromExit() {
    static std::once_flag once;
    std::call_once(once, [] { H5dont_atexit(); });
}

// The library is built thread-safe: its error stack, and the printing, are per thread.
inline void QuietHdf5() {
    thread_local bool quiet = false;
    if (!quiet) H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
}

}  // namespace batch
