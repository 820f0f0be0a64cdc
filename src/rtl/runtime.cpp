/*
 * Brackets a program's run; at the end any code still pending, from the flush or earlier, becomes
 * exit code 1.
 */
#include "rtl/runtime.h"

#include "rtl/console.h"
#include "rtl/ioresult.h"
#include "rtl/textfile.h"

namespace rtl {

void StartUp() { ConsoleStartUp(); }

int ShutDown(int exit_code) {
    TextFileDiscardUnfinished();
    ConsoleFlush();
    try {
        IOCheck();
    } catch (const EInOutError& e) {
        LastResortReport(e);
        exit_code = 1;
    }
    return exit_code;
}

}  // namespace rtl
