// Start and end of a program on the run-time layer.
#pragma once

namespace rtl {

// Prepares the console streams; the first call of a program.
void StartUp();

// The exit processing: hands on what standard output still holds (a failure
// there gets the last-resort report and exit code 1), drops an output file
// that was never closed, and returns the exit code to end with.
int ShutDown(int exit_code);

}  // namespace rtl
