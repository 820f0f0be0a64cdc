// Files of bytes, read front to back through a cache-sized buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtl {

struct ByteFile {
    int fd = -1;
    std::string name;
    size_t pos = 0;
    size_t end = 0;
    unsigned char buf[32768];
};

// Opens an existing file for reading only; never creates one. A FIFO
// waits for its writer, and a directory is refused (code 5).
// Pending code on failure: the open's own.
void ByteFileOpen(ByteFile& f, std::string name);

// The next byte. At the end of the file it returns 0 and leaves code 100.
unsigned char ByteFileRead(ByteFile& f);

// Copies the next n bytes to dst and returns how many it copied; fewer than
// n leave code 100 at the end of the file, or the read's own code.
size_t ByteFileReadBlock(ByteFile& f, void* dst, size_t n);

// For a regular file: sets `next` to the position of the byte ByteFileRead
// would return next and `size` to the file's size, and returns true. False
// for anything that can only be read in order (a FIFO, a terminal).
bool ByteFileSeekable(ByteFile& f, uint64_t& next, uint64_t& size);

// Tells the system that the n bytes from `offset` are to be read soon, in
// any order: what is not in memory yet is then read ahead front to back.
void ByteFileWillRead(ByteFile& f, uint64_t offset, uint64_t n);

// Reads the n bytes (at most sizeof f.buf) from `offset` into the file's
// buffer and returns them; ends reading in order, which must not follow.
// nullptr for fewer, with code 100 at the end of the file or the read's own.
const unsigned char* ByteFileReadAt(ByteFile& f, uint64_t offset, size_t n);

// Releases the file; pending code on failure.
void ByteFileClose(ByteFile& f);

}  // namespace rtl
