// Files that appear under their name only when complete.
//
// The new content goes to a file without a name (or, where the file system
// cannot do that, to a hidden `.name.XXXXXX` beside the target) in the
// target's directory and is renamed over the target by the commit. Until
// then an older file of that name stays as it was. Nothing here keeps
// global state, so separate threads may each hold their own.
//
// Libraries that open their files by name (GDAL, netCDF) get the same
// through a hidden name of their own: a hidden empty file to write over, or
// a hidden directory for a file and the sidecars a driver writes beside it.
#pragma once

#include <string>

namespace rtl {

struct AtomicFile {
    std::string name;  // the target
    int fd = -1;       // the new content, open for writing
    std::string temp;  // its hidden name, once it has one
    bool directory = false;  // temp is a hidden directory (AtomicCreateDirectory)
};

// Whether `name` may not be replaced: EISDIR for a directory of that name,
// EACCES (or the errno of the access check) for an existing file that may
// not be written, also by root; the errno when it cannot be looked at; else 0.
int TargetRefuses(const std::string& name);

// Starts the replacement of `name`: refuses what TargetRefuses refuses, then creates the new, empty content with mode 0666 less the umask.
// Returns 0, or the errno of the refusal or failure; `a` then holds nothing.
int AtomicCreate(AtomicFile& a, std::string name);

// For a library that writes by name: refuses what TargetRefuses refuses,
// then creates the hidden file `temp` beside `name`, empty, with mode 0666
// less the umask, and closes it. Returns 0 or the errno; `a` then holds nothing.
int AtomicCreateNamed(AtomicFile& a, std::string name);

// For a library that may write sidecars too: refuses what TargetRefuses
// refuses, then creates the hidden directory `temp` (mode 0700) beside
// `name`. The library writes AtomicContent(a), named like the target, and
// any sidecars beside it. Returns 0 or the errno; `a` then holds nothing.
int AtomicCreateDirectory(AtomicFile& a, std::string name);

// Where a library writes the new content: the hidden file, or the target's
// name inside the hidden directory.
std::string AtomicContent(const AtomicFile& a);

// Closes the new content and renames it over the target. For a hidden
// directory, every other entry is first moved beside the target (the
// sidecars), the one named like the target last, so that once it is there
// all of it is; ENOENT when it is missing. Returns 0, or the
// errno of the failure; the content is then dropped and the target untouched.
int AtomicCommit(AtomicFile& a);

// Drops the new content, if any (a hidden directory with all it holds);
// the target stays as it was.
void AtomicDiscard(AtomicFile& a);

}  // namespace rtl
