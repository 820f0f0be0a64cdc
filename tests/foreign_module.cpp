// A module of another build of regnolt-batch: of another interface number
// (FOREIGN_ABI), or of the same number but another version. Loading it must
// be refused before anything of it is called.
#include "batch/output/module_abi.h"

extern "C" const batch::ModuleEntry* regnolt_batch_module(void) {
    static const batch::ModuleEntry entry{batch::kModuleAbi + FOREIGN_ABI, sizeof(batch::ModuleEntry), "0.9.0+0",
                                          "gdal", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &entry;
}
