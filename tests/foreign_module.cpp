// A module of another build of regnolt-batch: its interface number is not
// the program's. Loading it must be refused before anything of it is called.
#include "batch/module_abi.h"

extern "C" const batch::ModuleEntry* regnolt_batch_module(void) {
    static const batch::ModuleEntry entry{batch::kModuleAbi + 1, sizeof(batch::ModuleEntry), "0.9.0", "gdal",
                                          nullptr, nullptr, nullptr};
    return &entry;
}
