// Bytes through the whole per-input path of regnolt-batch: read from memory
// as a file or as a member of an archive, composites checked and their
// grids written to memory. The first byte picks the shape: bit 0 wraps the
// rest as a tar member, bit 1 compresses it with gzip, bit 2 repeats what
// follows the first byte 3 up to the size the header claims (so whole
// composites are common), bits 3 and 4 set --mask-nodata and --physical.
#include <archive.h>
#include <archive_entry.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <zlib.h>

#include "batch/decode/composite.h"
#include "batch/output/grid_writer.h"
#include "batch/input/sources.h"

namespace {

const char kMember[] = "day/raa01-rw_10000-1408031000-dwd---bin";

la_ssize_t Append(struct archive*, void* context, const void* data, size_t n) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

std::string Tar(const std::string& content) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open(a, &out, nullptr, Append, nullptr);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, kMember);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string Gzip(const std::string& bytes) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Whether the opening of `s` is a tar header with a true checksum, which the
// archive library would read as such.
bool TarHeader(const std::string& s) {
    if (s.size() < 512) return false;
    long sum = 0, signed_sum = 0;
    for (size_t i = 0; i < 512; ++i) {
        bool field = i >= 148 && i < 156;
        sum += field ? ' ' : static_cast<unsigned char>(s[i]);
        signed_sum += field ? ' ' : static_cast<signed char>(s[i]);
    }
    long stored = std::strtol(s.substr(148, 8).c_str(), nullptr, 8);
    return stored == sum || stored == signed_sum;
}

struct Sink {
    std::string text;
};

int Take(void* context, const char* data, size_t n) {
    if (n == 0 || n > batch::kGridBlock) std::abort();
    static_cast<Sink*>(context)->text.append(data, n);
    return 0;
}

class Handler : public batch::LeafHandler {
public:
    explicit Handler(batch::GridOptions options) : options_(options) {}

    bool Start(const batch::LeafName& leaf) override {
        if (leaf.name.empty() || leaf.name.find('/') != std::string::npos || !leaf.problem.empty()) std::abort();
        started_ = leaf.label;
        return true;
    }
    void Content(const batch::LeafName& leaf, batch::LeafData& data) override {
        if (leaf.label != started_ || data.size > batch::kMaxLeafBytes || (data.more && data.size != batch::kMaxLeafBytes))
            std::abort();
        contents.emplace_back(data.bytes.get(), data.size);
        more = data.more;
        std::string_view bytes(data.bytes.get(), data.size);
        batch::Composite c;
        if (data.more || batch::ReadComposite(bytes, c).verdict != batch::Verdict::Ok) return;
        Sink sink;
        auto buf = std::make_unique<char[]>(batch::kGridBlock);
        if (batch::WriteAsciiGrid(c, options_, buf.get(), Take, &sink) != 0) std::abort();
        // Six header lines, then one value and a blank for every cell.
        std::string head = "NCOLS " + std::to_string(c.geo->cols) + "\r\nNROWS " + std::to_string(c.geo->rows) + "\r\n";
        size_t cells = static_cast<size_t>(c.geo->rows) * static_cast<size_t>(c.geo->cols);
        size_t blanks = 0;
        for (char ch : sink.text) blanks += ch == ' ';
        if (sink.text.rfind(head, 0) != 0 || sink.text.back() != ' ' || blanks != cells + 6) std::abort();
    }
    void Failure(const std::string& label, const std::string& reason) override {
        if (label.empty() || reason.empty()) std::abort();
    }
    void Refusal(const std::string& label, const std::string& reason) override {
        if (label.empty() || reason.empty()) std::abort();
    }
    bool Stopped() override { return false; }
    std::unique_ptr<char[]> Buffer() override { return std::unique_ptr<char[]>(new char[batch::kMaxLeafBytes]); }
    void BytesIn(size_t) override {}

    std::vector<std::string> contents;
    bool more = false;

private:
    batch::GridOptions options_;
    std::string started_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t shape = data[0];
    std::string inner(reinterpret_cast<const char*>(data + 1), size - 1);
    batch::Header h;
    if ((shape & 4) != 0 && batch::ParseHeader(inner, h).empty() && h.size && static_cast<uint64_t>(*h.size) > inner.size()) {
        // A little past the largest stream a leaf takes, to meet that limit too.
        size_t want = std::min<uint64_t>(static_cast<uint64_t>(*h.size), batch::kMaxLeafBytes + 1000);
        std::string tail = inner.substr(h.length);
        if (tail.empty()) tail = "\x01";
        while (inner.size() < want) inner += tail;
        inner.resize(want);
    }
    std::string bytes = inner;
    if (shape & 1) bytes = Tar(bytes);
    if (shape & 2) bytes = Gzip(bytes);

    batch::GridOptions options;
    options.mask_nodata = (shape & 8) != 0;
    options.physical = (shape & 16) != 0;
    Handler handler(options);
    batch::ReadMemory("input", bytes, handler);

    // Wrapped by us, a composite comes back whole as the one leaf.
    if ((shape & 3) != 0 && batch::LooksLikeComposite(inner) && !TarHeader(inner)) {
        size_t kept = std::min(inner.size(), batch::kMaxLeafBytes);
        if (handler.contents.size() != 1 || handler.contents[0] != std::string_view(inner).substr(0, kept) ||
            handler.more != (inner.size() > batch::kMaxLeafBytes))
            std::abort();
    }
    return 0;
}
