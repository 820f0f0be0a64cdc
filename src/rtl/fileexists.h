// The existence test of a file name in the current directory.
#pragma once

#include <string_view>

namespace rtl {

// True when `name` names a file that is not a directory. A symbolic link
// counts when its target is no directory and can be opened for reading. A
// name with '/' or a NUL byte never counts: names stay in the current
// directory. Leaves no pending code.
bool FileExists(std::string_view name);

}  // namespace rtl
