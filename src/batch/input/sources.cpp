#include "batch/input/sources.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "batch/input/kinds.h"
#include "batch/input/paths.h"
#include "batch/input/remote.h"
#include "rtl/sys.h"

namespace batch {

namespace {

constexpr size_t kReadBlock = 65536;

// A stream of blocks: a file, a member of an enclosing archive, or bytes
// in memory.
class Source {
public:
    virtual ~Source() = default;
    // The next block: its size, 0 at the end, or -1 with the reason set on `a`.
    virtual la_ssize_t Next(struct archive* a, const void** out) = 0;
    int error = 0;  // the errno of a failed read of the file below, if any
    int64_t size = -1;  // the bytes the stream holds, where known
    bool ended_empty = false;  // came to its end having given no byte
};

la_ssize_t ReadSource(struct archive* a, void* context, const void** out) {
    return static_cast<Source*>(context)->Next(a, out);
}

// The file on disk, read through the system-call seam, a whole block at a
// time so that the opening of a stream is seen at once.
class FileSource : public Source {
public:
    FileSource(int fd, LeafHandler& handler) : fd_(fd), handler_(handler) {}
    // Of a descriptor read without blocking (a pipe): its bytes are waited
    // for a while at a time, so that a stop ends the wait.
    bool waits = false;
    la_ssize_t Next(struct archive* a, const void** out) override {
        size_t got = 0;
        while (got < sizeof block_) {
            if (waits && !Ready()) {
                if (got > 0) break;
                archive_set_error(a, EINTR, "stopped");
                return -1;
            }
            ssize_t n = rtl::sys::Read(fd_, block_ + got, sizeof block_ - got);
            if (n < 0 && waits && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) {
                error = errno;
                archive_set_error(a, errno, "%s", std::strerror(errno));
                return -1;
            }
            if (n == 0) {
                ended_empty = !given_;
                break;
            }
            got += static_cast<size_t>(n);
            given_ = true;
        }
        handler_.BytesIn(got);
        *out = block_;
        return static_cast<la_ssize_t>(got);
    }

private:
    // Until the pipe has bytes or its writer has gone; false at a stop. A
    // pipe without a writer yet reads as at its end: it is not read before.
    bool Ready() {
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            int n = poll(&p, 1, 200);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return true;  // the read tells what is wrong
            if (handler_.Stopped()) return false;
        }
    }

    int fd_;
    LeafHandler& handler_;
    bool given_ = false;
    char block_[kReadBlock];
};

// A member of an enclosing archive, read as a stream of its own.
class MemberSource : public Source {
public:
    explicit MemberSource(struct archive* outer) : outer_(outer) {}
    la_ssize_t Next(struct archive* a, const void** out) override {
        la_ssize_t n = Block(out);
        if (n < 0) archive_set_error(a, archive_errno(outer_), "%s", archive_error_string(outer_));
        return n;
    }
    // The next bytes where the enclosing archive holds them, not copied;
    // the holes of a sparse member as zeros. -1 when the archive fails
    // (its error is the outer's). The one way its data is read: the
    // archive library's copying reads keep blocks of their own.
    la_ssize_t Block(const void** out) {
        if (held_ == 0) {
            const void* block;
            size_t size;
            la_int64_t offset;
            int r = archive_read_data_block(outer_, &block, &size, &offset);
            if (r == ARCHIVE_EOF) return 0;
            if (r < ARCHIVE_WARN) {
                outer_failed = true;
                return -1;
            }
            held_ = size;
            at_ = static_cast<const char*>(block);
            hole_ = offset > position_ ? static_cast<uint64_t>(offset - position_) : 0;
            if (held_ == 0 && hole_ == 0) return Block(out);
        }
        if (hole_ > 0) {
            static const char kZeros[kReadBlock] = {};
            size_t n = static_cast<size_t>(std::min<uint64_t>(hole_, sizeof kZeros));
            hole_ -= n;
            position_ += static_cast<la_int64_t>(n);
            *out = kZeros;
            return static_cast<la_ssize_t>(n);
        }
        size_t n = std::exchange(held_, 0);
        position_ += static_cast<la_int64_t>(n);
        *out = at_;
        return static_cast<la_ssize_t>(n);
    }

    bool outer_failed = false;  // the enclosing archive cannot be read on

private:
    struct archive* outer_;
    const char* at_ = nullptr;
    size_t held_ = 0;             // bytes at at_ not yet handed out
    uint64_t hole_ = 0;           // zeros to hand out before them
    la_int64_t position_ = 0;     // in the member
};

// A body arriving over the network, gathered into whole blocks as a file's
// are: the opening of a stream is told by its first block.
class RemoteSource : public Source {
public:
    RemoteSource(ByteStream& stream, LeafHandler& handler) : stream_(stream), handler_(handler) {}
    la_ssize_t Next(struct archive* a, const void** out) override {
        size_t got = 0;
        while (got < sizeof block_) {
            if (left_ == 0) {
                if (ended_) break;
                std::string why;
                long n = stream_.Next(&next_, why);
                if (n < 0) {
                    failed_ = true;
                    archive_set_error(a, EIO, "%s", why.c_str());
                    return -1;
                }
                if (n == 0) {
                    ended_ = true;
                    break;
                }
                left_ = static_cast<size_t>(n);
                handler_.BytesIn(left_);
            }
            size_t take = std::min(left_, sizeof block_ - got);
            std::memcpy(block_ + got, next_, take);
            next_ = static_cast<const char*>(next_) + take;
            left_ -= take;
            got += take;
        }
        *out = block_;
        return static_cast<la_ssize_t>(got);
    }

    // Where reading stopped before the body's end (the end of an archive, a
    // composite inflated whole): whether the rest arrives, or why not. A
    // transfer that fails is never taken for whole.
    std::string Rest(LeafHandler& handler) {
        if (failed_ || ended_) return "";
        for (;;) {
            if (handler.Stopped()) return "";
            std::string why;
            long n = stream_.Next(&next_, why);
            if (n < 0) return why;
            if (n == 0) return "";
            handler.BytesIn(static_cast<size_t>(n));
        }
    }

private:
    bool failed_ = false;
    ByteStream& stream_;
    LeafHandler& handler_;
    const void* next_ = nullptr;
    size_t left_ = 0;
    bool ended_ = false;
    char block_[kReadBlock];
};

class MemorySource : public Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    la_ssize_t Next(struct archive*, const void** out) override {
        *out = bytes_.data();
        auto n = static_cast<la_ssize_t>(bytes_.size());
        bytes_ = {};
        return n;
    }

private:
    std::string_view bytes_;
};

// Bytes in memory handed out a block at a time, as the member they were read
// from would be, then the rest of that member (`rest`, if any), or the
// failure that cut the reading of it short.
class PieceSource : public Source {
public:
    PieceSource(const char* bytes, size_t size, MemberSource* rest) : bytes_(bytes), size_(size), rest_(rest) {}
    la_ssize_t Next(struct archive* a, const void** out) override {
        if (at_ < size_) {
            size_t n = std::min(kReadBlock, size_ - at_);
            *out = bytes_ + at_;
            at_ += n;
            return static_cast<la_ssize_t>(n);
        }
        if (!reason_.empty()) {
            if (rest_ != nullptr) rest_->outer_failed = true;
            archive_set_error(a, errno_, "%s", reason_.c_str());
            return -1;
        }
        if (rest_ == nullptr) return 0;
        la_ssize_t n = rest_->Next(a, out);
        if (n < 0) error = rest_->error;
        return n;
    }
    // The reading of the member failed after the bytes held.
    void FailAfter(int err, std::string reason) {
        errno_ = err;
        reason_ = reason.empty() ? "unreadable" : std::move(reason);
    }

private:
    const char* bytes_;
    size_t size_, at_ = 0;
    MemberSource* rest_;
    int errno_ = 0;
    std::string reason_;
};

// Compressed gzip streams up to this size are tried whole (a composite's
// .gz is well below a megabyte).
constexpr size_t kMaxWholeGzip = size_t{8} << 20;

// The state of ISA-L's streaming inflate (some 87 kB): each thread keeps the
// ones it had, so that a directory of composites does not allocate one each.
class StreamState {
public:
    StreamState() {
        std::vector<std::unique_ptr<inflate_state>>& spare = Spare();
        if (spare.empty()) {
            state_ = std::make_unique<inflate_state>();
        } else {
            state_ = std::move(spare.back());
            spare.pop_back();
        }
        Reset();
    }
    ~StreamState() {
        std::vector<std::unique_ptr<inflate_state>>& spare = Spare();
        if (spare.size() < kMaxNesting + 1) spare.push_back(std::move(state_));
    }
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // A new gzip member: its header parsed, its CRC and length checked at its end.
    void Reset() {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_GZIP;
    }
    inflate_state* operator->() { return state_.get(); }
    inflate_state* get() { return state_.get(); }

private:
    static std::vector<std::unique_ptr<inflate_state>>& Spare() {
        thread_local std::vector<std::unique_ptr<inflate_state>> spare;
        return spare;
    }
    std::unique_ptr<inflate_state> state_;
};

// What ISA-L's failures mean, in the words zlib gave them (the messages of
// earlier runs, and the tests', read alike). A failed check of the trailer
// (`trailer`, its eight bytes) is told as zlib tells it: the CRC first.
std::string InflateFailure(int r, uint32_t crc, const unsigned char* trailer) {
    switch (r) {
    case ISAL_INCORRECT_CHECKSUM: {
        uint32_t stored = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
                          static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
        return stored != crc ? "incorrect data check" : "incorrect length check";
    }
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "unreadable";
    }
}

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The buffers of inflating whole, kept by each thread from one stream to the
// next (fresh megabytes would be faulted in for every composite); a stream
// within a stream that holds them takes buffers of its own.
struct WholeBuffers {
    std::vector<unsigned char> kept;  // the compressed stream
    std::unique_ptr<char[]> out;      // what it inflates to
    size_t out_size = 0;
    bool taken = false;
};

// The output block of a streaming inflate, from the thread's spares. ISA-L
// keeps the last 32 KiB of output as the history of the next call: the
// larger the block, the less of it is copied (half of a 64 KiB block).
class OutBlock {
public:
    static constexpr size_t kSize = size_t{1} << 20;
    OutBlock() = default;
    ~OutBlock() {
        if (block_ && Spare().size() < kMaxNesting + 1) Spare().push_back(std::move(block_));
    }
    OutBlock(const OutBlock&) = delete;
    OutBlock& operator=(const OutBlock&) = delete;
    char* get() {
        if (!block_) {
            if (Spare().empty()) {
                block_ = std::make_unique<char[]>(kSize);
            } else {
                block_ = std::move(Spare().back());
                Spare().pop_back();
            }
        }
        return block_.get();
    }

private:
    static std::vector<std::unique_ptr<char[]>>& Spare() {
        thread_local std::vector<std::unique_ptr<char[]>> spare;
        return spare;
    }
    std::unique_ptr<char[]> block_;
};

// Gzip streams are inflated here rather than by the archive library, which
// checks neither their CRC nor their length: a corrupt stream must fail,
// not give a wrong grid. Anything else passes through.
//
// A stream of one member that inflates to at most kMaxLeafBytes (every
// composite) is inflated whole by libdeflate, some three times faster than
// zlib; its output is sized by the member's length field, which may lie,
// so it is only trusted up to that bound and checked by libdeflate with the
// CRC. Every other stream (several members, damaged, larger, or lying) is
// read on by ISA-L's streaming inflate (some four times faster than zlib's on
// a month's .tar.gz, whose one stream sets the pace of a run), which holds
// the bound whatever the stream says, checks each member's CRC and length
// and reports the damage in zlib's words.
//
// The first block is always the streaming inflate's, and small: a leaf
// passed over on its opening (another shard's, or up to date) is not
// inflated further. Where only openings are wanted (`opening_only`) nothing
// is inflated whole and nothing more is inflated than the reader above reads.
class Gunzip : public Source {
public:
    Gunzip(Source& in, bool opening_only) : in_(in), opening_only_(opening_only) {}
    ~Gunzip() override {
        if (buffers_ == &Shared()) buffers_->taken = false;
    }

    la_ssize_t Next(struct archive* a, const void** out) override {
        if (!sniffed_) {
            sniffed_ = true;
            if (!More(a)) return failed_ ? -1 : 0;
            auto p = static_cast<const unsigned char*>(next_);
            gzip_ = left_ >= 2 && p[0] == 0x1F && p[1] == 0x8B;
            if (!gzip_) {
                *out = next_;
                return static_cast<la_ssize_t>(std::exchange(left_, 0));
            }
            state_ = std::make_unique<StreamState>();
            // A stream known to be too large to be inflated whole is not kept.
            if (!opening_only_ && (in_.size < 0 || static_cast<uint64_t>(in_.size) <= kMaxWholeGzip)) Keep(a);
        }
        if (!gzip_) {
            la_ssize_t n = in_.Next(a, out);
            if (n < 0) error = in_.error;
            return n;
        }
        return Inflate(a, out);
    }

    bool Gzip() const { return gzip_; }
    // The stream holds an archive, read on to its end even for a look:
    // inflated in whole blocks.
    void Archive() { archive_ = true; }
    // Whether the stream was gzip that held no byte.
    bool InflatedNothing() const { return gzip_ && inflated_ == 0; }

    // Reads what is left of a gzip stream, up to `limit` inflated bytes, so
    // that its check is made where the reader above stopped at its end.
    // False on a failed check, with the reason set on `a`.
    bool Finish(struct archive* a, size_t limit) {
        const void* block;
        for (size_t seen = 0; gzip_ && seen < limit;) {
            la_ssize_t n = Inflate(a, &block);
            if (n < 0) return false;
            if (n == 0) return true;
            seen += static_cast<size_t>(n);
        }
        return true;
    }

    static constexpr size_t kFirstBlock = 4096;

private:
    static la_ssize_t Fail(struct archive* a, const std::string& reason) {
        archive_set_error(a, EILSEQ, "%s", reason.c_str());
        return -1;
    }

    static WholeBuffers& Shared() {
        thread_local WholeBuffers buffers;
        return buffers;
    }

    // Reads the compressed stream into memory (up to kMaxWholeGzip), for
    // the streaming inflate to start on and for InflateWhole; `wholeable_` when it may be.
    void Keep(struct archive* a) {
        if (!Shared().taken) {
            buffers_ = &Shared();
            buffers_->taken = true;
        } else {
            own_ = std::make_unique<WholeBuffers>();
            buffers_ = own_.get();
        }
        std::vector<unsigned char>& kept = buffers_->kept;
        if (in_.size > 0) kept.reserve(static_cast<size_t>(in_.size));
        auto at = static_cast<const unsigned char*>(next_);
        kept.assign(at, at + left_);
        left_ = 0;
        while (kept.size() <= kMaxWholeGzip) {
            const void* block;
            la_ssize_t n = in_.Next(a, &block);
            if (n < 0) {
                // Told after what came before it, as the streaming inflate reads it.
                read_failed_ = true;
                read_error_ = in_.error;
                const char* why = archive_error_string(a);
                read_reason_ = why != nullptr ? why : std::strerror(in_.error);
                replay_ = true;
                return;
            }
            if (n == 0) break;
            kept.insert(kept.end(), static_cast<const unsigned char*>(block),
                         static_cast<const unsigned char*>(block) + n);
        }
        replay_ = true;
        wholeable_ = kept.size() <= kMaxWholeGzip && kept.size() >= 18;
    }

    // Inflates the kept stream whole, from its start; true when it did.
    // What the streaming inflate gave before is the same prefix of it.
    bool InflateWhole() {
        std::vector<unsigned char>& kept = buffers_->kept;
        // The length field of the last member: a hint, bounded here.
        const unsigned char* tail = kept.data() + kept.size() - 4;
        size_t hint = static_cast<size_t>(tail[0]) | static_cast<size_t>(tail[1]) << 8 |
                      static_cast<size_t>(tail[2]) << 16 | static_cast<size_t>(tail[3]) << 24;
        if (hint > kMaxLeafBytes) return false;
        thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
            libdeflate_alloc_decompressor());
        if (decompressor == nullptr) return false;
        if (buffers_->out_size < std::max<size_t>(hint, 1)) {
            buffers_->out.reset();
            buffers_->out.reset(new char[std::max<size_t>(hint, 1)]);
            buffers_->out_size = std::max<size_t>(hint, 1);
        }
        size_t used = 0, made = 0;
        if (libdeflate_gzip_decompress_ex(decompressor.get(), kept.data(), kept.size(), buffers_->out.get(), hint,
                                          &used, &made) != LIBDEFLATE_SUCCESS)
            return false;
        // Another member after this one: the streaming inflate reads them all.
        if (kept.size() - used >= 2 && kept[used] == 0x1F && kept[used + 1] == 0x8B) return false;
        if (made < inflated_) return false;
        whole_ = true;
        whole_size_ = made;
        return true;
    }

    la_ssize_t Inflate(struct archive* a, const void** out) {
        if (!whole_ && wholeable_ && inflated_ > 0) {
            wholeable_ = false;
            InflateWhole();
        }
        if (whole_) {
            if (done_) return 0;
            done_ = true;
            size_t from = std::exchange(inflated_, whole_size_);
            *out = buffers_->out.get() + from;
            return static_cast<la_ssize_t>(whole_size_ - from);
        }
        if (!corrupt_.empty()) return Fail(a, corrupt_);
        while (!done_) {
            if (left_ == 0 && !More(a)) {
                if (failed_) return -1;
                return between_ ? 0 : Fail(a, "truncated gzip input");
            }
            StreamState& z = *state_;
            if (ended_) z.Reset();  // another member, or trailing bytes
            ended_ = false;
            // ISA-L takes at most 4 GiB at a time; the blocks below are far smaller.
            const auto given = static_cast<uint32_t>(std::min<size_t>(left_, UINT32_MAX));
            z->next_in = static_cast<uint8_t*>(const_cast<void*>(next_));
            z->avail_in = given;
            const bool first = (inflated_ == 0 && wholeable_) || (opening_only_ && !archive_);
            char* into = first ? first_ : block_.get();
            const auto room = static_cast<uint32_t>(first ? kFirstBlock : OutBlock::kSize);
            z->next_out = reinterpret_cast<uint8_t*>(into);
            z->avail_out = room;
            int r = isal_inflate(z.get());
            const size_t used = given - z->avail_in;
            Consumed(static_cast<const unsigned char*>(next_), used);
            next_ = z->next_in;
            left_ -= used;
            size_t made = room - z->avail_out;
            if (r == ISAL_DECOMP_OK && z->block_state == ISAL_BLOCK_FINISH) {
                ended_ = between_ = true;
            } else if (r < 0 || (used == 0 && made == 0 && left_ > 0)) {
                // Bytes after the last member that start no other are ignored, as gzip does.
                if (between_ && made == 0) break;
                // The bytes before the failed check go up first, the failure with the next call.
                corrupt_ = "corrupt gzip stream: " + InflateFailure(r, z->crc, last_);
                if (made == 0) return Fail(a, corrupt_);
            } else if (made > 0) {
                between_ = false;
            }
            if (made > 0) {
                inflated_ += made;
                *out = into;
                return static_cast<la_ssize_t>(made);
            }
        }
        done_ = true;
        return 0;
    }

    // Keeps the last eight bytes inflated from: at a failed check, the
    // trailer of the member.
    void Consumed(const unsigned char* from, size_t n) {
        if (n >= sizeof last_) {
            std::memcpy(last_, from + n - sizeof last_, sizeof last_);
        } else if (n > 0) {
            std::memmove(last_, last_ + n, sizeof last_ - n);
            std::memcpy(last_ + sizeof last_ - n, from, n);
        }
    }

    // The next block of the stream below (first the bytes kept by Whole);
    // false at its end or on failure.
    bool More(struct archive* a) {
        if (replay_) {
            replay_ = false;
            next_ = buffers_->kept.data();
            left_ = buffers_->kept.size();
            if (left_ > 0) return true;
        }
        if (read_failed_) {
            failed_ = true;
            error = read_error_;
            archive_set_error(a, read_error_ != 0 ? read_error_ : EIO, "%s", read_reason_.c_str());
            return false;
        }
        la_ssize_t n = in_.Next(a, &next_);
        if (n < 0) {
            failed_ = true;
            error = in_.error;
        }
        left_ = n > 0 ? static_cast<size_t>(n) : 0;
        return n > 0;
    }

    Source& in_;
    std::string corrupt_;
    bool sniffed_ = false, gzip_ = false, failed_ = false;
    bool ended_ = false;    // the streaming inflate is at the end of a member
    bool between_ = false;  // no byte since a member ended: what follows may be trailing
    bool done_ = false;     // past the last member
    bool opening_only_;
    bool archive_ = false;  // an archive's stream: read through whatever is wanted of its members
    bool wholeable_ = false;  // kept whole and not yet tried whole
    bool whole_ = false;    // inflated whole, in buffers_->out
    bool replay_ = false;   // the kept bytes go to the streaming inflate before the rest of the stream
    bool read_failed_ = false;  // reading the stream failed after the kept bytes
    int read_error_ = 0;
    std::string read_reason_;
    WholeBuffers* buffers_ = nullptr;  // the thread's, or own_
    std::unique_ptr<WholeBuffers> own_;
    size_t whole_size_ = 0;
    std::unique_ptr<StreamState> state_;  // of a gzip stream
    unsigned char last_[8] = {};
    const void* next_ = nullptr;
    size_t left_ = 0, inflated_ = 0;
    char first_[kFirstBlock];  // the output of the first block, and of a look's
    OutBlock block_;           // of the rest: large, so that the history is seldom copied
};

// The buffers of handed members, kept for the next ones: a member of a
// RADKLIM month is tens of MB, beyond what malloc keeps, and a new buffer
// each time faults in every page of it again (ten thousand faults a member).
// At most kMaxSpareMembers are kept, each up to kMaxHandedBytes and an
// eighth: no more than the members the workers held at once.
constexpr size_t kMaxSpareMembers = 4;

std::mutex& SpareMembersMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::pair<std::unique_ptr<char[]>, size_t>>& SpareMembers() {
    static std::vector<std::pair<std::unique_ptr<char[]>, size_t>> spare;
    return spare;
}

// A buffer of at least `size` bytes; its capacity in `capacity`.
std::unique_ptr<char[]> MemberBuffer(size_t size, size_t& capacity) {
    {
        std::lock_guard lock(SpareMembersMutex());
        auto& spare = SpareMembers();
        auto best = spare.end();
        for (auto it = spare.begin(); it != spare.end(); ++it)
            if (it->second >= size && (best == spare.end() || it->second < best->second)) best = it;
        if (best != spare.end()) {
            capacity = best->second;
            std::unique_ptr<char[]> bytes = std::move(best->first);
            spare.erase(best);
            return bytes;
        }
    }
    // Room to spare, so that the next member, a little larger, fits too.
    capacity = size + size / 8;
    return std::unique_ptr<char[]>(new char[capacity]);
}

struct archive* NewReader() {
    struct archive* a = archive_read_new();
    // Only the filters built into the library: none that starts a program.
    // Gzip is not among them: Gunzip reads it.
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_filter_compress(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_raw(a);
    return a;
}

std::string ErrorOf(struct archive* a) {
    const char* e = archive_error_string(a);
    std::string text = e != nullptr ? e : "unreadable";
    // libarchive's words for the usual cases, said plainly.
    if (text.find("Truncated") != std::string::npos || text.find("truncated") != std::string::npos ||
        text.find("Premature end") != std::string::npos)
        return "cut short: " + text;
    return text;
}

// The length of the valid UTF-8 character, or printable ASCII byte, at
// `i`; 0 for a control byte or a byte that starts no character.
size_t CharAt(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
    size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    return n;
}

// Why a member's path may not give an output, or "".
std::string PathProblem(std::string_view path) {
    if (!path.empty() && path.front() == '/') return "absolute member name: not converted";
    for (size_t start = 0; start <= path.size();) {
        size_t slash = std::min(path.find('/', start), path.size());
        if (path.substr(start, slash - start) == "..") return "member name with ..: not converted";
        start = slash + 1;
    }
    return {};
}

// Why the name of a leaf may not give an output, or "".
std::string NameProblem(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return "no usable file name";
    for (size_t i = 0; i < name.size();) {
        size_t n = CharAt(name, i);
        if (n == 0)
            return static_cast<unsigned char>(name[i]) < 0x80 ? "control characters in the name: not converted"
                                                               : "name is not valid UTF-8: not converted";
        i += n;
    }
    return {};
}

// The composites' own naming, as in raa01-rw_10000-1408030950-dwd---bin.gz.
bool NamedLikeComposite(const std::string& name) { return name.find("-dwd---bin") != std::string::npos; }

class Walker {
public:
    // `remote`: the input is a download, whose every byte costs a transfer.
    explicit Walker(LeafHandler& handler, bool remote = false) : handler_(handler), remote_(remote) {}

    // Reads the stream of `source`, whose label is `where`. `empty`: it is
    // known to hold no byte; `plain_below`: the archives it is a member of
    // are read straight from the file, with no inflating.
    void Stream(Source& source, const LeafName& where, int depth, bool empty, bool plain_below = true) {
        // On the heap: one of these for each level of nesting.
        auto gunzip = std::make_unique<Gunzip>(source, handler_.OpeningOnly());
        struct archive* a = NewReader();
        if (archive_read_open(a, gunzip.get(), nullptr, ReadSource, nullptr) != ARCHIVE_OK) {
            // An empty member passes silently, unless its name says it should be a composite.
            empty = empty || gunzip->InflatedNothing() || source.ended_empty;
            if (!(empty && where.member && !NamedLikeComposite(where.name)))
                handler_.Failure(where.label, gunzip->error != 0 ? std::strerror(gunzip->error) : empty ? "empty file" : ErrorOf(a));
        } else if (Entries(a, *gunzip, where, depth,
                           plain_below && !gunzip->Gzip() && archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE) &&
                   !gunzip->Finish(a, kMaxLeafBytes)) {
            handler_.Failure(where.label, ErrorOf(a));
        }
        archive_read_free(a);
    }

private:
    // Reads every entry of the opened reader `a`; `plain`: its stream, and
    // those it is in, are not compressed. True when an archive was read to
    // its end marker.
    bool Entries(struct archive* a, Gunzip& gunzip, const LeafName& where, int depth, bool plain) {
        struct archive_entry* entry;
        bool first = true;
        for (;;) {
            if (handler_.Stopped()) return false;
            int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF) {
                if (!first || archive_format(a) != 0) return true;
                handler_.Failure(where.label, "empty file");
                return false;
            }
            if (r < ARCHIVE_WARN) {
                handler_.Failure(where.label, first && !where.member && archive_format(a) == 0 ? "empty file" : ErrorOf(a));
                return false;
            }
            first = false;
            if (archive_format(a) == ARCHIVE_FORMAT_RAW) {
                Leaf(a, where);
                return false;
            }
            // A broken enclosing archive is told once, by the member it broke in.
            gunzip.Archive();
            if (!Member(a, entry, where, depth, plain)) return false;
        }
    }

    // False when `a` cannot be read on.
    bool Member(struct archive* a, struct archive_entry* entry, const LeafName& where, int depth, bool plain) {
        const char* raw_name = archive_entry_pathname(entry);
        std::string path = raw_name != nullptr ? raw_name : "";
        LeafName leaf;
        leaf.label = where.label + ": " + Printable(path);
        leaf.name = BaseName(path);
        leaf.member = true;
        leaf.mtime = where.mtime;
        leaf.problem = PathProblem(path);
        mode_t type = archive_entry_filetype(entry);
        bool named_like_one = NamedLikeComposite(leaf.name);
        if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            // Directories and the like pass silently; a link posing as a composite is told.
            if (type != AE_IFDIR && named_like_one) handler_.Refusal(leaf.label, "not a plain file: not converted");
            return true;
        }
        if (!handler_.Wanted(leaf)) return true;
        // A look that would inflate or download the whole archive for its headers.
        if (handler_.OpeningOnly() && (!plain || remote_) && !handler_.LooksThrough()) return false;
        if (depth >= kMaxNesting) {
            handler_.Failure(leaf.label, "archives nested too deep");
            return true;
        }
        auto source = std::make_unique<MemberSource>(a);
        const bool sized = archive_entry_size_is_set(entry) != 0;
        const la_int64_t size = sized ? archive_entry_size(entry) : -1;
        source->size = size;
        // Of an archive on disk, a compressed member goes to the handler whole:
        // reading it costs no inflating, and it may be inflated elsewhere.
        if (plain && handler_.Hands() && size > 0 && static_cast<uint64_t>(size) <= kMaxHandedBytes)
            return Handed(a, *source, std::move(leaf), depth, static_cast<size_t>(size));
        Stream(*source, leaf, depth + 1, sized && size == 0, plain);
        return !source->outer_failed;
    }

    // Reads the member of `a` whole and hands it over when it is gzip;
    // anything else, or a member whose reading fails, is read on here from
    // what was read, as it would have been. False when `a` cannot be read on.
    bool Handed(struct archive* a, MemberSource& source, LeafName leaf, int depth, size_t size) {
        HandedMember member;
        // The first block alone until it shows gzip: most members of a plain
        // tar are plain composites, read on as they were.
        size_t got = 0;
        bool failed = false, gzip = true;
        while (got < size) {
            const void* block;
            la_ssize_t n = source.Block(&block);
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            size_t take = std::min(static_cast<size_t>(n), size - got);
            if (got == 0) {
                gzip = n >= 2 && static_cast<const unsigned char*>(block)[0] == 0x1F &&
                       static_cast<const unsigned char*>(block)[1] == 0x8B;
                // Not gzip: the bytes of its first block, the rest read where they are.
                if (gzip) member.bytes = MemberBuffer(size, member.capacity);
                else member.bytes.reset(new char[take]);
            }
            std::memcpy(member.bytes.get() + got, block, take);
            got += take;
            if (!gzip) break;
        }
        if (!gzip || failed || got < size) {
            PieceSource pieces(member.bytes.get(), got, &source);
            pieces.size = static_cast<int64_t>(size);
            if (failed) pieces.FailAfter(archive_errno(a), archive_error_string(a) != nullptr ? archive_error_string(a) : "");
            // A plain member (a tar of .gz in the tar) may hand its own compressed members on.
            Stream(pieces, leaf, depth + 1, false, !gzip);
            return !source.outer_failed && !failed;
        }
        member.name = std::move(leaf);
        member.size = size;
        member.depth = depth + 1;
        handler_.Hand(member);
        return true;
    }

    void Leaf(struct archive* a, const LeafName& where) {
        LeafName leaf = where;
        LeafData data;
        data.bytes = handler_.Buffer();
        // The opening tells whether it is a composite at all.
        if (!Fill(a, data, 17)) return handler_.Failure(leaf.label, ErrorOf(a));
        // ASCII grids only under DWD's names: not the grids of earlier runs beside their inputs.
        bool dwd_ascii = LooksLikeDwdAscii({data.bytes.get(), data.size}) && NamedLikeDwdAscii(leaf.name);
        if (!LooksLikeComposite({data.bytes.get(), data.size}) && !dwd_ascii &&
            !LooksLikeOdim({data.bytes.get(), data.size})) {
            if (!leaf.member) handler_.Refusal(leaf.label, "not a composite");
            return;
        }
        if (leaf.problem.empty()) leaf.problem = NameProblem(leaf.name);
        if (!leaf.problem.empty()) return handler_.Failure(leaf.label, leaf.problem);
        // HDF5 keeps its header anywhere: it is read whole even for a look.
        bool whole = !handler_.OpeningOnly() || LooksLikeOdim({data.bytes.get(), data.size});
        if (!handler_.Start(leaf)) return;
        if (!whole) {
            // Up to the end of the header (its ETX), a block at a time: DWD's
            // ASCII grids have theirs in the name.
            bool ascii = LooksLikeDwdAscii({data.bytes.get(), data.size});
            for (size_t want = 17; !ascii && want < kMaxHeaderBytes && data.size == want &&
                                   std::memchr(data.bytes.get(), '\x03', data.size) == nullptr;) {
                want = std::min(want + Gunzip::kFirstBlock, kMaxHeaderBytes);
                if (!Fill(a, data, want)) return handler_.Failure(leaf.label, ErrorOf(a));
            }
            return handler_.Content(leaf, data);
        }
        if (!Fill(a, data, kMaxLeafBytes)) return handler_.Failure(leaf.label, ErrorOf(a));
        if (data.size == kMaxLeafBytes) {
            char probe;
            la_ssize_t n = archive_read_data(a, &probe, 1);
            if (n < 0) return handler_.Failure(leaf.label, ErrorOf(a));
            data.more = n > 0;
        }
        handler_.Content(leaf, data);
    }

    // Reads until `data` holds `want` bytes or the stream ends; false on error.
    static bool Fill(struct archive* a, LeafData& data, size_t want) {
        while (data.size < want) {
            la_ssize_t n = archive_read_data(a, data.bytes.get() + data.size, want - data.size);
            if (n < 0) return false;
            if (n == 0) break;
            data.size += static_cast<size_t>(n);
        }
        return true;
    }

    LeafHandler& handler_;
    bool remote_;
};

}  // namespace

std::string Printable(std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size();) {
        size_t n = name[i] == '\\' ? 0 : CharAt(name, i);
        if (n > 0) {
            out.append(name.substr(i, n));
            i += n;
        } else {
            auto c = static_cast<unsigned char>(name[i++]);
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace {

// The file `path` read as the input told by `where`.
void ReadFile(const std::string& path, LeafName where, LeafHandler& handler) {
    // Not blocking: a pipe's open would wait for a writer beyond any stop.
    int fd = rtl::sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return handler.Failure(where.label, std::strerror(errno));
    struct stat st {};
    // Unknown size and kind: nothing read from it would be sure.
    if (rtl::sys::calls.fstat(fd, &st) != 0) {
        int error = errno;
        rtl::sys::calls.close(fd);
        return handler.Failure(where.label, std::strerror(error));
    }
    if (where.mtime.tv_sec == 0 && where.mtime.tv_nsec == 0) where.mtime = st.st_mtim;
    if (S_ISDIR(st.st_mode)) {
        rtl::sys::calls.close(fd);
        return handler.Failure(where.label, "is a directory (use -r to descend)");
    }
    auto source = std::make_unique<FileSource>(fd, handler);
    if (S_ISREG(st.st_mode)) source->size = st.st_size;
    source->waits = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    if (!source->waits) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Walker(handler).Stream(*source, where, 0, S_ISREG(st.st_mode) && st.st_size == 0);
    rtl::sys::calls.close(fd);
}

void ReadUrl(const std::string& url, LeafHandler& handler) {
    LeafName where;
    where.label = Printable(url);
    where.name = UrlBaseName(url);
    const RemoteEntry* module;
    std::string error = RemoteModule(module);
    if (!error.empty()) return handler.Failure(where.label, error);
    std::unique_ptr<ByteStream> stream;
    std::string cached;
    error = module->open(url, Remote(), stream, cached, where.mtime);
    if (!error.empty()) return handler.Failure(where.label, error);
    if (!cached.empty()) return ReadFile(cached, where, handler);
    auto source = std::make_unique<RemoteSource>(*stream, handler);
    Walker(handler, true).Stream(*source, where, 0, false);
    // A look at the openings only wants no more of the body; the run proper reads it to its end.
    if (!handler.OpeningOnly()) error = source->Rest(handler);
    if (!error.empty()) handler.Failure(where.label, error);
}

}  // namespace

bool ReadableOnce(const std::string& path) {
    struct stat st {};
    return !IsUrl(path) && rtl::sys::calls.stat(path.c_str(), &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

void ReadInput(const std::string& path, LeafHandler& handler) {
    if (IsUrl(path)) return ReadUrl(path, handler);
    LeafName where;
    where.label = Printable(path);
    where.name = BaseName(path);
    ReadFile(path, where, handler);
}

HandedMember::~HandedMember() {
    if (!bytes || capacity == 0) return;
    std::lock_guard lock(SpareMembersMutex());
    auto& spare = SpareMembers();
    if (spare.size() < kMaxSpareMembers) spare.emplace_back(std::move(bytes), capacity);
}

void ReadMember(HandedMember& member, LeafHandler& handler) {
    PieceSource source(member.bytes.get(), member.size, nullptr);
    source.size = static_cast<int64_t>(member.size);
    Walker(handler).Stream(source, member.name, member.depth, false);
}

void ReadMemory(const std::string& name, std::string_view bytes, LeafHandler& handler) {
    LeafName where;
    where.label = Printable(name);
    where.name = BaseName(name);
    MemorySource source(bytes);
    source.size = static_cast<int64_t>(bytes.size());
    Walker(handler).Stream(source, where, 0, bytes.empty());
}

}  // namespace batch
