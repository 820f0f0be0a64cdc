#include "batch_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace batchkit {

namespace {

la_ssize_t Append(struct archive*, void* context, const void* data, size_t n) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

void Check(int r, struct archive* a) {
    if (r < ARCHIVE_WARN) throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
}

struct archive* Writer(Filter filter, std::string& out, bool tar) {
    struct archive* a = archive_write_new();
    Check(tar ? archive_write_set_format_gnutar(a) : archive_write_set_format_raw(a), a);
    if (filter == Filter::Gzip || filter == Filter::GzipStored) Check(archive_write_add_filter_gzip(a), a);
    if (filter == Filter::GzipStored) Check(archive_write_set_filter_option(a, "gzip", "compression-level", "0"), a);
    if (filter == Filter::Bzip2) Check(archive_write_add_filter_bzip2(a), a);
    // No padding of the compressed stream to whole blocks.
    if (filter != Filter::None) archive_write_set_bytes_in_last_block(a, 1);
    Check(archive_write_open(a, &out, nullptr, Append, nullptr), a);
    return a;
}

// Writes `content` and then zeros up to `size` bytes.
void Data(struct archive* a, const std::string& content, size_t size) {
    if (!content.empty() && archive_write_data(a, content.data(), content.size()) < 0) Check(ARCHIVE_FATAL, a);
    static const std::string zeros(1 << 20, '\0');
    for (size_t done = content.size(); done < size;) {
        size_t n = std::min(zeros.size(), size - done);
        if (archive_write_data(a, zeros.data(), n) < 0) Check(ARCHIVE_FATAL, a);
        done += n;
    }
}

void Finish(struct archive* a) {
    Check(archive_write_close(a), a);
    archive_write_free(a);
}

}  // namespace

std::string InputName(const std::string& time) { return "raa01-rw_10000-" + time + "-dwd---bin"; }
std::string GridName(const std::string& time) { return "raa01-rw_10000-" + time + "-dwd---asc.asc"; }
std::string PrjName(const std::string& time) { return "raa01-rw_10000-" + time + "-dwd---asc.prj"; }

std::string Header(const std::string& time, const std::string& by, const std::string& gp) {
    // YYMMDDHHMM in the name; DDHHMM, radar id, MMYY in the header.
    std::string opening = "RW" + time.substr(4, 6) + "10000" + time.substr(2, 2) + time.substr(0, 2);
    std::string rest = "VS 3SW   2.13.1PR E-01INT  60GP" + gp + "MS 58<boo,ros,emd,hnr,pro,ess,asd,neu,nhb,oft,tur,isn,fbg,mem>";
    if (!by.empty()) return opening + "BY" + by + rest;
    // BY counts the whole composite: this header, the byte 3 and the words.
    std::string header = opening + "BY1620000" + rest;
    return opening + "BY" + std::to_string(header.size() + 1 + 1620000) + rest;
}

std::string Composite(const std::string& time, uint16_t word) {
    std::string c = Header(time) + '\x03';
    c.reserve(c.size() + 1620000);
    for (int k = 0; k < 810000; ++k) {
        c += static_cast<char>(word & 0xFF);
        c += static_cast<char>(word >> 8);
    }
    return c;
}

std::string UniformGrid(uint16_t word) {
    std::string cell = std::to_string(word) + " ";
    std::string grid = testkit::kGridHeader;
    grid.reserve(grid.size() + 810000 * cell.size());
    for (int k = 0; k < 810000; ++k) grid += cell;
    return grid;
}

std::string SpherePrj() { return testkit::ReadFile(std::string(REGNOLT_TEST_DATA) + "/radolan/sphere.prj"); }

std::string Tar(const std::vector<Member>& members, Filter filter) {
    std::string out;
    struct archive* a = Writer(filter, out, true);
    for (const Member& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, 1407700000, 0);
        if (!m.link.empty()) archive_entry_set_symlink(e, m.link.c_str());
        if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
        bool data = m.type == 0100000 && m.hardlink.empty();
        size_t size = std::max(m.size, m.content.size());
        archive_entry_set_size(e, data ? static_cast<la_int64_t>(size) : 0);
        Check(archive_write_header(a, e), a);
        if (data) Data(a, m.content, size);
        archive_entry_free(e);
    }
    Finish(a);
    return out;
}

std::string Compress(const std::string& bytes, Filter filter) { return Bomb(bytes, bytes.size(), filter); }

std::string Bomb(const std::string& head, size_t size, Filter filter) {
    std::string out;
    struct archive* a = Writer(filter, out, false);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    Check(archive_write_header(a, e), a);
    Data(a, head, size);
    archive_entry_free(e);
    Finish(a);
    return out;
}

testkit::Result Run(const std::vector<std::string>& args, testkit::Options options) {
    return testkit::RunInChild(options, [&] {
        std::vector<char*> argv{const_cast<char*>(REGNOLT_BATCH_EXE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(REGNOLT_BATCH_EXE, argv.data());
        return 127;
    });
}

bool WaitUntilCatching(pid_t pid, int ms) {
    const unsigned long long both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        std::string status = testkit::ReadFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("SigCgt:");
        if (at == std::string::npos || status.find("State:\tZ") != std::string::npos) return false;  // ended
        if ((std::stoull(status.substr(at + 7), nullptr, 16) & both) == both) return true;
        usleep(1000);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        names.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace batchkit
