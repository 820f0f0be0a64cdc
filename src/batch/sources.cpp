/*
 * Turns one input path into the composites inside it, whether it is a plain file, a compressed
 * one, a tar or archives within archives, without unpacking to disk. ReadInput opens the file and
 * puts a libarchive reader on a source of blocks; the walker goes through its entries and opens a
 * further reader over each regular member, until a reader finds only raw data, which is a leaf.
 * Data is pulled, so each level asks the one outside it for the next block, and the outer reader
 * must stay on a member while that member is being read. Leaves, failures and refusals go to the
 * LeafHandler, which also supplies the buffer and can stop the walk between entries.
 */
#include "batch/sources.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "rtl/sys.h"

namespace batch {

namespace {

// A source holds two buffers of this size, 128 KiB together, and the sources of nested archives
// are alive at the same time, so they are made on the heap and not on the stack of the recursion.
constexpr size_t kReadBlock = 65536;

// A stream of blocks under a reader: the file on disk, or a member of an
// enclosing archive. A gzip stream is inflated here by zlib, which checks
// its CRC and length; the archive library's own gzip filter does not, and a
// damaged stream would pass as data.
class Source {
public:
    virtual ~Source() {
        if (inflating_) inflateEnd(&z_);
    }

    // The archive library's read callback.
    static la_ssize_t Read(struct archive* a, void* context, const void** out) {
        auto* s = static_cast<Source*>(context);
        la_ssize_t n = s->Next(out);
        // Faults of the data carry no system error; they are given EILSEQ so that the library
        // still sees a nonzero code beside the text.
        if (n < 0) archive_set_error(a, s->errno_ != 0 ? s->errno_ : EILSEQ, "%s", s->error_.c_str());
        return n;
    }

protected:
    // The next raw block; 0 at the end, -1 with error_ (and errno_) set.
    virtual la_ssize_t Pull(const void** out) = 0;
    std::string error_;
    int errno_ = 0;

private:
    la_ssize_t Next(const void** out) {
        // The first block settles for the whole stream whether it is inflated here or handed on
        // untouched.
        if (!decided_) {
            decided_ = true;
            la_ssize_t n = Pull(&in_);
            if (n <= 0) return n;
            in_size_ = static_cast<size_t>(n);
            auto* b = static_cast<const unsigned char*>(in_);
            if (in_size_ >= 2 && b[0] == 0x1f && b[1] == 0x8b) {
                // 15 is the largest window, 32 KiB; adding 16 makes zlib expect the gzip wrapper
                // and check its trailer.
                inflating_ = inflateInit2(&z_, 15 + 16) == Z_OK;
                if (!inflating_) return Fail("cannot start zlib");
            } else {
                *out = in_;
                in_size_ = 0;
                return n;
            }
        }
        if (!inflating_) return Pull(out);
        return Inflate(out);
    }

    // Loops until there is some output, because returning 0 would tell the library that the stream
    // has ended. A block that holds just a gzip header, for example, yields no data yet.
    la_ssize_t Inflate(const void** out) {
        for (;;) {
            if (in_size_ == 0) {
                la_ssize_t n = Pull(&in_);
                if (n < 0) return n;
                // The end of the input is good only after a finished gzip member. If the file
                // lacks its last bytes, the trailer, ended_ is still false and the stream fails
                // although all its data came out.
                if (n == 0) return ended_ ? 0 : Fail("cut short: the gzip stream ends early");
                in_size_ = static_cast<size_t>(n);
            }
            auto* b = static_cast<const unsigned char*>(in_);
            if (ended_) {
                // Another gzip member follows, or trailing bytes that gzip too ignores.
                if (in_size_ < 2 || b[0] != 0x1f || b[1] != 0x8b) return 0;
                // Keeps the window and the gzip mode but starts a new checksum; the output of the
                // members runs on as one stream.
                inflateReset(&z_);
                ended_ = false;
            }
            z_.next_in = const_cast<Bytef*>(b);
            z_.avail_in = static_cast<uInt>(in_size_);
            z_.next_out = out_;
            z_.avail_out = sizeof out_;
            int r = inflate(&z_, Z_NO_FLUSH);
            // What inflate did not take stays for the next call, as one raw block can fill out_
            // many times over. Pull is asked again only when in_size_ has fallen to 0.
            in_ = z_.next_in;
            in_size_ = z_.avail_in;
            if (r == Z_STREAM_END) ended_ = true;
            else if (r != Z_OK && r != Z_BUF_ERROR)
                return Fail(std::string("broken gzip stream: ") + (z_.msg != nullptr ? z_.msg : "bad data"));
            size_t made = sizeof out_ - z_.avail_out;
            if (made > 0) {
                *out = out_;
                return static_cast<la_ssize_t>(made);
            }
        }
    }

    la_ssize_t Fail(std::string text) {
        error_ = std::move(text);
        errno_ = 0;
        return -1;
    }

    bool decided_ = false, inflating_ = false, ended_ = false;
    const void* in_ = nullptr;
    size_t in_size_ = 0;
    z_stream z_{};
    unsigned char out_[kReadBlock];
};

// The file on disk, read through the system-call seam.
class FileSource : public Source {
public:
    FileSource(int fd, LeafHandler& handler) : fd_(fd), handler_(handler) {}
    int SystemError() const { return errno_; }

private:
    la_ssize_t Pull(const void** out) override {
        ssize_t n = rtl::sys::Read(fd_, block_, sizeof block_);
        // errno is saved at once, before another call can change it.
        if (n < 0) {
            errno_ = errno;
            error_ = std::strerror(errno_);
            return -1;
        }
        // Counts the bytes as they lie on disk, still compressed. Members do not report theirs, so
        // nothing is counted twice.
        handler_.BytesIn(static_cast<size_t>(n));
        *out = block_;
        return n;
    }

    int fd_;
    LeafHandler& handler_;
    char block_[kReadBlock];
};

// A member of an enclosing archive, read as a stream of its own.
class MemberSource : public Source {
public:
    // Reads whatever entry `outer` stands on and does not own it.
    explicit MemberSource(struct archive* outer) : outer_(outer) {}

private:
    la_ssize_t Pull(const void** out) override {
        la_ssize_t n = archive_read_data(outer_, block_, sizeof block_);
        if (n < 0) {
            errno_ = archive_errno(outer_);
            const char* e = archive_error_string(outer_);
            error_ = e != nullptr ? e : "unreadable";
        }
        *out = block_;
        return n;
    }

    struct archive* outer_;
    char block_[kReadBlock];
};

struct archive* NewReader() {
    struct archive* a = archive_read_new();
    // Only the filters built into the library: none that starts a program.
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_filter_compress(a);
    archive_read_support_format_tar(a);
    // Raw takes what no other format claims, as a single entry; that is how a lone file, and the
    // innermost level of every nesting, comes out as a leaf.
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

// "a/b/" gives "b"; "/" gives an empty name, which Leaf turns down.
std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class Walker {
public:
    explicit Walker(LeafHandler& handler) : handler_(handler) {}

    // Reads every entry of the opened reader `a`, whose label is `label`.
    void Entries(struct archive* a, const LeafName& where, int depth) {
        struct archive_entry* entry;
        bool first = true;
        long failures_before = failures_;
        for (;;) {
            if (handler_.Stopped()) return;
            // This also skips what the last member left unread, so Leaf may give up a file after
            // its opening bytes.
            int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF) {
                if (first && archive_format(a) == 0) Failure(where.label, "empty file");
                return;
            }
            // A warning still comes with a usable entry; only codes below it end the walk.
            if (r < ARCHIVE_WARN) {
                // A member that failed on the same break has told it already.
                if (failures_ == failures_before)
                    Failure(where.label, first && !where.member && archive_format(a) == 0 ? "empty file" : ErrorOf(a));
                return;
            }
            first = false;
            failures_before = failures_;
            // The library has no real name for a raw entry, so the leaf takes that of the file or
            // member around it.
            if (archive_format(a) == ARCHIVE_FORMAT_RAW) {
                Leaf(a, where);
                return;
            }
            Member(a, entry, where, depth);
        }
    }

private:
    void Member(struct archive* a, struct archive_entry* entry, const LeafName& where, int depth) {
        const char* raw_name = archive_entry_pathname(entry);
        std::string path = raw_name != nullptr ? raw_name : "";
        LeafName leaf;
        leaf.label = where.label + ": " + Printable(path);
        leaf.name = BaseName(path);
        leaf.member = true;
        // At every depth the time is that of the file on disk, not the one in the entry's header.
        leaf.mtime = where.mtime;
        mode_t type = archive_entry_filetype(entry);
        bool named_like_one = leaf.name.find("-dwd---bin") != std::string::npos;
        if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            // Directories and the like pass silently; a link posing as a composite is told.
            if (type != AE_IFDIR && named_like_one) handler_.Refusal(leaf.label, "not a plain file: not converted");
            return;
        }
        // Bounds the recursion, as each level holds a reader and its buffers. At the bound even a
        // plain composite fails, since it has not been opened to see what it is.
        if (depth >= kMaxNesting) return Failure(leaf.label, "archives nested too deep");

        auto source = std::make_unique<MemberSource>(a);
        struct archive* inner = NewReader();
        if (archive_read_open(inner, source.get(), nullptr, Source::Read, nullptr) != ARCHIVE_OK) {
            if (archive_entry_size(entry) != 0) Failure(leaf.label, ErrorOf(inner));
        } else {
            Entries(inner, leaf, depth + 1);
        }
        // The reader is freed while its source still exists; `source` goes at the end of the
        // function.
        archive_read_free(inner);
    }

    void Leaf(struct archive* a, const LeafName& where) {
        LeafName leaf = where;
        if (leaf.name.empty() || leaf.name == "." || leaf.name == "..")
            return Failure(leaf.label, "no usable file name");
        for (unsigned char c : leaf.name)
            if (c < 0x20 || c == 0x7F) return Failure(leaf.label, "control characters in the name: not converted");

        LeafData data;
        // On a return before Content the buffer is freed with `data`, so the handler must be able
        // to supply a new one for the next leaf.
        data.bytes = handler_.Buffer();
        // The opening tells whether it is a composite at all.
        if (!Fill(a, data, 17)) return Failure(leaf.label, ErrorOf(a));
        // Other files inside an archive are passed over silently; only one that is an input by
        // itself is refused.
        if (!LooksLikeComposite({data.bytes.get(), data.size})) {
            if (!leaf.member) handler_.Refusal(leaf.label, "not a composite");
            return;
        }
        if (!handler_.Start(leaf)) return;
        if (!Fill(a, data, kMaxLeafBytes)) return Failure(leaf.label, ErrorOf(a));
        // A full buffer may be the whole leaf or a part. At exactly kMaxLeafBytes the probe reads
        // nothing and `more` stays false; one byte further sets it.
        if (data.size == kMaxLeafBytes) {
            char probe;
            la_ssize_t n = archive_read_data(a, &probe, 1);
            data.more = n > 0;
        }
        handler_.Content(leaf, data);
    }

    // Reads until `data` holds `want` bytes or the stream ends; false on error.
    static bool Fill(struct archive* a, LeafData& data, size_t want) {
        while (data.size < want) {
            la_ssize_t n = archive_read_data(a, data.bytes.get() + data.size, want - data.size);
            if (n < 0) return false;
            // A stream that ends early is no error here: a leaf of 10 bytes leaves data.size at 10
            // and returns true.
            if (n == 0) break;
            data.size += static_cast<size_t>(n);
        }
        return true;
    }

    // Failures of the walk go through here, as Entries compares the count to avoid telling one
    // break twice.
    void Failure(const std::string& label, const std::string& reason) {
        ++failures_;
        handler_.Failure(label, reason);
    }

    LeafHandler& handler_;
    long failures_ = 0;
};

}  // namespace

std::string Printable(std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A backslash is escaped too, so that an escape in the output cannot be mistaken for the
        // name's own text: a name with a backslash shows \x5c. A Latin-1 byte such as 0xFC gets n
        // = 0 and becomes \xfc.
        bool ok = n == 1 ? (c >= 0x20 && c != 0x7F && c != '\\') : n > 1 && i + n <= name.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(name[i + k]) >> 6) == 2;
        if (ok) {
            out.append(name.substr(i, n));
            i += n - 1;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void ReadInput(const std::string& path, LeafHandler& handler) {
    LeafName where;
    where.label = Printable(path);
    where.name = BaseName(path);
    int fd = rtl::sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return handler.Failure(where.label, std::strerror(errno));
    struct stat st {};
    if (rtl::sys::calls.fstat(fd, &st) == 0) {
        where.mtime = st.st_mtim;
        if (S_ISDIR(st.st_mode)) {
            rtl::sys::calls.close(fd);
            return handler.Failure(where.label, "is a directory (use -r to descend)");
        }
    }
    auto source = std::make_unique<FileSource>(fd, handler);
    struct archive* a = NewReader();
    if (archive_read_open(a, source.get(), nullptr, Source::Read, nullptr) != ARCHIVE_OK) {
        std::string reason = ErrorOf(a);
        // An open that failed with no bytes and no system error means an empty file, told in
        // plainer words than the library's.
        if (st.st_size == 0 && source->SystemError() == 0) reason = "empty file";
        handler.Failure(where.label, reason);
    } else {
        Walker(handler).Entries(a, where, 0);
    }
    archive_read_free(a);
    rtl::sys::calls.close(fd);
}

}  // namespace batch
