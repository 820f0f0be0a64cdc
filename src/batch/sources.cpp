#include "batch/sources.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "rtl/sys.h"

namespace batch {

namespace {

constexpr size_t kReadBlock = 65536;

// The file on disk, read through the system-call seam.
struct FileSource {
    int fd = -1;
    LeafHandler* handler = nullptr;
    int error = 0;
    char block[kReadBlock];
};

la_ssize_t ReadFile(struct archive* a, void* context, const void** out) {
    auto* s = static_cast<FileSource*>(context);
    ssize_t n = rtl::sys::Read(s->fd, s->block, sizeof s->block);
    if (n < 0) {
        s->error = errno;
        archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
    }
    s->handler->BytesIn(static_cast<size_t>(n));
    *out = s->block;
    return n;
}

// A member of an enclosing archive, read as a stream of its own.
struct MemberSource {
    struct archive* outer;
    char block[kReadBlock];
};

la_ssize_t ReadMember(struct archive* a, void* context, const void** out) {
    auto* s = static_cast<MemberSource*>(context);
    la_ssize_t n = archive_read_data(s->outer, s->block, sizeof s->block);
    if (n < 0) archive_set_error(a, archive_errno(s->outer), "%s", archive_error_string(s->outer));
    *out = s->block;
    return n;
}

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
        for (;;) {
            if (handler_.Stopped()) return;
            int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF) {
                if (first && archive_format(a) == 0) handler_.Failure(where.label, "empty file");
                return;
            }
            if (r < ARCHIVE_WARN) {
                handler_.Failure(where.label, first && !where.member && archive_format(a) == 0 ? "empty file" : ErrorOf(a));
                return;
            }
            first = false;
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
        leaf.mtime = where.mtime;
        mode_t type = archive_entry_filetype(entry);
        bool named_like_one = leaf.name.find("-dwd---bin") != std::string::npos;
        if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            // Directories and the like pass silently; a link posing as a composite is told.
            if (type != AE_IFDIR && named_like_one) handler_.Refusal(leaf.label, "not a plain file: not converted");
            return;
        }
        if (depth >= kMaxNesting) return handler_.Failure(leaf.label, "archives nested too deep");

        MemberSource source{a, {}};
        struct archive* inner = NewReader();
        if (archive_read_open(inner, &source, nullptr, ReadMember, nullptr) != ARCHIVE_OK) {
            if (archive_entry_size(entry) != 0) handler_.Failure(leaf.label, ErrorOf(inner));
        } else {
            Entries(inner, leaf, depth + 1);
        }
        archive_read_free(inner);
    }

    void Leaf(struct archive* a, const LeafName& where) {
        LeafName leaf = where;
        if (leaf.name.empty() || leaf.name == "." || leaf.name == "..")
            return handler_.Failure(leaf.label, "no usable file name");
        for (unsigned char c : leaf.name)
            if (c < 0x20 || c == 0x7F) return handler_.Failure(leaf.label, "control characters in the name: not converted");

        LeafData data;
        data.bytes = handler_.Buffer();
        // The opening tells whether it is a composite at all.
        if (!Fill(a, data, 17)) return handler_.Failure(leaf.label, ErrorOf(a));
        if (!LooksLikeComposite({data.bytes.get(), data.size})) {
            if (!leaf.member) handler_.Refusal(leaf.label, "not a composite");
            return;
        }
        if (!handler_.Start(leaf)) return;
        if (!Fill(a, data, kMaxLeafBytes)) return handler_.Failure(leaf.label, ErrorOf(a));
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
            if (n == 0) break;
            data.size += static_cast<size_t>(n);
        }
        return true;
    }

    LeafHandler& handler_;
};

}  // namespace

std::string Printable(std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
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
    auto source = std::make_unique<FileSource>();
    source->handler = &handler;
    source->fd = rtl::sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (source->fd < 0) return handler.Failure(where.label, std::strerror(errno));
    struct stat st;
    if (fstat(source->fd, &st) == 0) {
        where.mtime = st.st_mtim;
        if (S_ISDIR(st.st_mode)) {
            close(source->fd);
            return handler.Failure(where.label, "is a directory (use -r to descend)");
        }
    }
    struct archive* a = NewReader();
    if (archive_read_open(a, source.get(), nullptr, ReadFile, nullptr) != ARCHIVE_OK) {
        std::string reason = source->error != 0 ? std::strerror(source->error) : ErrorOf(a);
        if (st.st_size == 0 && source->error == 0) reason = "empty file";
        handler.Failure(where.label, reason);
    } else {
        Walker(handler).Entries(a, where, 0);
    }
    archive_read_free(a);
    rtl::sys::calls.close(source->fd);
}

}  // namespace batch
