// The byte streams of one input: a file as it is, decompressed, or every
// member of a tar archive (compressed or not, nested too), read as a stream
// through the archive library without unpacking anything to disk.
//
// Compression and archive form are told by content. Each stream that is not
// itself an archive is a leaf; the handler sees its name first (and may
// skip it), then at most kMaxLeafBytes of its content. Every member of an
// archive is offered by its name before it is read (Wanted). Gzip streams have
// their CRC and length checked (not where only the opening of a leaf is
// read: its end is never reached); a leaf whose name (or member path) could
// lead a write astray fails.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "batch/input/kinds.h"

namespace batch {

// The largest composite (4800 x 4400 two-byte cells) with the longest header,
// and a little more to tell trailing bytes from a stream that never ends.
// DWD's ASCII grids (900 x 900 cells of at most five bytes) stay below it.
inline constexpr size_t kMaxLeafBytes = 2 * 4800 * 4400 + kMaxHeaderBytes + 65536;

// Archives inside archives deeper than this are refused.
inline constexpr int kMaxNesting = 4;

struct LeafName {
    std::string label;  // for messages: "path" or "path: member: member"
    std::string name;   // the file's name, or the member's base name
    bool member = false;
    struct timespec mtime {};  // of the input file on disk
    std::string problem;       // why a member's path may give no output, or ""
};

struct LeafData {
    std::unique_ptr<char[]> bytes;  // kMaxLeafBytes
    size_t size = 0;
    bool more = false;  // the stream went on past kMaxLeafBytes
};

// A compressed member of an archive that is itself read straight from the
// file (a plain tar of .tar.gz or of .gz), read whole, still compressed, so
// that another thread may inflate it: a month's tar of daily archives is
// read by all workers. `depth` is the member's nesting.
struct HandedMember {
    HandedMember() = default;
    HandedMember(HandedMember&&) = default;
    HandedMember& operator=(HandedMember&&) = default;
    // A buffer of `capacity` goes back to the spares for the next member.
    ~HandedMember();

    LeafName name;
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t capacity = 0;  // of `bytes` when it is one of the spares' kind; 0 otherwise
    int depth = 1;
};

// Members larger than this are read on where they are, as a stream: the
// most one handed member holds in memory (a RADKLIM day is tens of MB).
inline constexpr size_t kMaxHandedBytes = size_t{64} << 20;

class LeafHandler;

// Reads a handed member as if it were read on in its archive: its leaves and
// failures, labelled as members, go to `handler`.
void ReadMember(HandedMember& member, LeafHandler& handler);

class LeafHandler {
public:
    virtual ~LeafHandler() = default;
    // A member of an archive (a leaf or an archive in turn) by its name,
    // before a byte of it is inflated; false passes over it unread, and
    // nothing of it is told.
    virtual bool Wanted(const LeafName& member) {
        (void)member;
        return true;
    }
    // A leaf whose content is about to be read; false skips it.
    virtual bool Start(const LeafName& leaf) = 0;
    // Its content; `data.bytes` may be taken over.
    virtual void Content(const LeafName& leaf, LeafData& data) = 0;
    // An input or member that could not be read, in plain words.
    virtual void Failure(const std::string& label, const std::string& reason) = 0;
    // A member that is no composite nor archive is passed over silently;
    // this tells of an entry that is not a plain file but named like one.
    virtual void Refusal(const std::string& label, const std::string& reason) = 0;
    // Whether reading should stop now.
    virtual bool Stopped() = 0;
    // A buffer for the next leaf (of kMaxLeafBytes).
    virtual std::unique_ptr<char[]> Buffer() = 0;
    // Bytes read from disk, as they are read.
    virtual void BytesIn(size_t n) = 0;
    // How much of each leaf is wanted: all, or only its opening of
    // kMaxHeaderBytes (a look at the headers), of which no more is then
    // inflated. An HDF5 leaf is read whole all the same.
    virtual bool OpeningOnly() const { return false; }
    // In a look (OpeningOnly), before reading through what only a whole
    // reading shows: a member of a compressed or downloaded archive. False
    // leaves the input there (Stopped is then to be true from now on).
    virtual bool LooksThrough() { return true; }
    // Whether compressed members may be handed over (Hand) at all.
    virtual bool Hands() const { return false; }
    // A compressed member, read whole: the handler reads it (ReadMember),
    // here or in another thread, with a handler of its own.
    virtual void Hand(HandedMember& member) { ReadMember(member, *this); }
};

// Reads the input file `path` and hands each leaf to `handler`. Failures of
// the file or its members go to the handler; nothing is thrown.
void ReadInput(const std::string& path, LeafHandler& handler);

// Whether the input `path` can be read only once, as it comes (a pipe, a
// socket, a terminal): a look at its opening would take what its writer
// wrote, and it is not there to be read again.
bool ReadableOnce(const std::string& path);

// Reads `bytes` as the content of a file named `name`, like ReadInput.
void ReadMemory(const std::string& name, std::string_view bytes, LeafHandler& handler);

// Messages show names with control bytes and invalid UTF-8 escaped.
std::string Printable(std::string_view name);

}  // namespace batch
