// Files that appear under their name only when complete.
//
// The new content goes to a file without a name (or, where the file system
// cannot do that, to a hidden `.name.XXXXXX` beside the target) in the
// target's directory and is renamed over the target by the commit. Until
// then an older file of that name stays as it was. Nothing here keeps
// global state, so separate threads may each hold their own.
#pragma once

#include <string>

namespace rtl {

struct AtomicFile {
    std::string name;  // the target
    int fd = -1;       // the new content, open for writing
    std::string temp;  // its hidden name, once it has one
};

// Whether `name` may not be replaced: EISDIR for a directory of that name,
// EACCES (or the errno of the access check) for an existing file that may
// not be written, also by root; the errno when it cannot be looked at; else 0.
int TargetRefuses(const std::string& name);

// Starts the replacement of `name`: refuses what TargetRefuses refuses, then creates the new, empty content with mode 0666 less the umask.
// Returns 0, or the errno of the refusal or failure; `a` then holds nothing.
int AtomicCreate(AtomicFile& a, std::string name);

// Closes the new content and renames it over the target. Returns 0, or the
// errno of the failure; the content is then dropped and the target untouched.
int AtomicCommit(AtomicFile& a);

// Drops the new content, if any; the target stays as it was.
void AtomicDiscard(AtomicFile& a);

}  // namespace rtl
