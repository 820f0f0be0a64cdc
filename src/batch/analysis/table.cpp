/*
 * Rows collects fixed-size binary records and hands them back sorted by time, and WriteTable turns
 * each into CSV text. Append gathers rows in mem_ and calls Spill when the next one would pass the
 * bound; Spill sorts them and adds them to the temporary file as one run. Merge either walks the
 * sorted memory directly or spills the rest and merges the runs, calling back for each row.
 * WriteTable supplies that callback, so text is made row by row and the table is never held whole.
 */
#include "batch/analysis/table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <queue>
#include <unistd.h>

#include "batch/decode/cells.h"
#include "batch/output/grid_writer.h"
#include "rtl/sys.h"

namespace batch {

// The descriptor exists only once something was spilled, so rows that stayed in memory have
// nothing to close.
Rows::~Rows() {
    if (fd_ >= 0) rtl::sys::calls.close(fd_);
}

// The constructor raises the bound to at least one row, so mem_ never grows past it. When the
// spill fails the new row is neither kept nor counted.
std::string Rows::Append(const unsigned char* row) {
    if (mem_.size() + f_.size() > bound_ && !mem_.empty()) {
        std::string error = Spill();
        if (!error.empty()) return error;
    }
    mem_.insert(mem_.end(), row, row + f_.size());
    ++count_;
    return "";
}

// Errors from `take` come back as the bare system text, those of the temporary file with a prefix,
// so the caller can tell a failed output from failed scratch space. Rows of equal time have no
// promised order among themselves within a run.
std::string Rows::Merge(const std::function<int(const unsigned char*)>& take) {
    if (runs_.empty()) {
        for (size_t i : SortedInMemory())
            if (int err = take(mem_.data() + i * f_.size())) return std::strerror(err);
        return "";
    }
    // Once one run exists the rows still in memory must become a run too, since the merge below
    // reads from the file alone.
    if (!mem_.empty()) {
        std::string error = Spill();
        if (!error.empty()) return error;
    }
    // clear() alone would keep the capacity, and the read blocks allocated next take up to about
    // the bound again.
    mem_.clear();
    mem_.shrink_to_fit();
    // Each run read in blocks of a share of the bound.
    const size_t r = f_.size();
    // With a bound of 1048576 bytes, 4 runs and rows of 46 bytes (3 places), each block holds 5698
    // rows. The minimum of one row keeps the merge going when there are more runs than the bound
    // has room for, at the price of exceeding it.
    const size_t per = std::max<size_t>(1, bound_ / runs_.size() / r);
    struct Cursor {
        off_t at;
        size_t left;  // rows of the run not yet read into the block
        std::vector<unsigned char> block;
        size_t pos = 0, held = 0;
    };
    std::vector<Cursor> cursors;
    for (auto [offset, count] : runs_) cursors.push_back({offset, count, std::vector<unsigned char>(per * r)});
    // Loads the next block of a run and moves its offset on. pread may return less than asked,
    // hence the loop; an end of file before the block is full means rows are lost and becomes EIO.
    // It leaves the file's own position alone.
    auto fill = [&](Cursor& c) -> int {
        size_t n = std::min(per, c.left);
        size_t bytes = n * r, done = 0;
        while (done < bytes) {
            ssize_t got = pread(fd_, c.block.data() + done, bytes - done, c.at + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got < 0 ? errno : EIO;
            done += static_cast<size_t>(got);
        }
        c.at += static_cast<off_t>(bytes);
        c.left -= n;
        c.pos = 0;
        c.held = n;
        return 0;
    };
    using Head = std::pair<int64_t, size_t>;  // time, cursor
    // std::greater puts the earliest time on top; at equal times the lower cursor, which is the
    // run spilled first, goes first. Each run has at most one entry here, its next row.
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (size_t i = 0; i < cursors.size(); ++i) {
        if (int err = fill(cursors[i])) return std::string("temporary file: ") + std::strerror(err);
        if (cursors[i].held > 0) heads.emplace(RowFormat::Time(cursors[i].block.data()), i);
    }
    while (!heads.empty()) {
        Cursor& c = cursors[heads.top().second];
        size_t i = heads.top().second;
        heads.pop();
        if (int err = take(c.block.data() + c.pos * r)) return std::strerror(err);
        // The row must have been taken before this point, because fill overwrites the block it
        // lies in. A run with nothing left is not pushed again and so drops out of the merge.
        if (++c.pos == c.held) {
            if (c.left == 0) continue;
            if (int err = fill(c)) return std::string("temporary file: ") + std::strerror(err);
        }
        heads.emplace(RowFormat::Time(c.block.data() + c.pos * r), i);
    }
    return "";
}

// Sorts row numbers instead of the rows, so no row bytes are moved and the extra cost is one index
// per row.
std::vector<size_t> Rows::SortedInMemory() const {
    std::vector<size_t> order(mem_.size() / f_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return RowFormat::Time(mem_.data() + a * f_.size()) < RowFormat::Time(mem_.data() + b * f_.size());
    });
    return order;
}

// Writes mem_ as one sorted run and empties it. The file is opened at the first spill and shared
// by all later runs.
std::string Rows::Spill() {
    if (fd_ < 0) {
        std::string d = rtl::sys::TemporaryDirectory();
        fd_ = rtl::sys::OpenTemporary(d.c_str());
        if (fd_ < 0) return "temporary file in " + d + ": " + std::strerror(errno);
    }
    // In blocks, so that the sorted run is never a second copy of the rows.
    std::vector<unsigned char> block;
    block.reserve(std::max<size_t>(f_.size(), 1 << 16));
    auto write = [&]() { return rtl::sys::WriteAll(fd_, block.data(), block.size()); };
    for (size_t i : SortedInMemory()) {
        const unsigned char* r = mem_.data() + i * f_.size();
        // The block has room for at least one row, so flushing before it would overflow means the
        // insert never reallocates.
        if (block.size() + f_.size() > block.capacity()) {
            if (int err = write()) return std::string("temporary file: ") + std::strerror(err);
            block.clear();
        }
        block.insert(block.end(), r, r + f_.size());
    }
    if (int err = write()) return std::string("temporary file: ") + std::strerror(err);
    // The run is recorded only after all its bytes are written. Its offset is the old end_, so
    // end_ may move on only afterwards.
    runs_.emplace_back(end_, mem_.size() / f_.size());
    end_ += static_cast<off_t>(mem_.size());
    mem_.clear();
    return "";
}

// A quote inside is doubled and the whole wrapped in quotes: a"b becomes "a""b".
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) {
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + "\"";
}

// `f` must describe the layout the rows were appended with, and `ids` must have an entry for each
// of its places, as both are indexed by place.
std::string WriteTable(int fd, Rows& rows, const RowFormat& f, const std::vector<std::string>& ids, bool wide,
                       bool with_coverage) {
    std::vector<std::string> fields;
    for (const std::string& id : ids) fields.push_back(CsvField(id));
    std::string buf;
    buf.reserve(1 << 16);
    auto flush = [&]() -> int {
        int err = rtl::sys::WriteAll(fd, buf.data(), buf.size());
        buf.clear();
        return err;
    };
    if (wide) {
        buf = "time";
        for (size_t i = 0; i < fields.size(); ++i) {
            buf += ',' + fields[i];
            // The suffix is added before quoting, since text after a closing quote would break the
            // field.
            if (with_coverage) buf += ',' + CsvField(ids[i] + "_coverage");
        }
    } else {
        buf = with_coverage ? "time,id,value,coverage" : "time,id,value";
    }
    buf += '\n';
    std::string error = rows.Merge([&](const unsigned char* r) -> int {
        char text[64];
        std::string time = IsoMinutes(RowFormat::Time(r));
        // A missing value leaves the field empty, which keeps it distinct from a measured 0; its
        // coverage is still written.
        auto value = [&](size_t i) {
            char* p = text;
            int64_t v = f.Value(r, i);
            if (v != kNoValue) p = FormatUnits(p, v, f.Decimals(r, i));
            buf.append(text, p);
        };
        auto coverage = [&](size_t i) {
            unsigned k = f.Coverage(r, i);
            // Thousandths are split by whole-number arithmetic: 875 gives 0.875 and 1000 gives
            // 1.000.
            std::snprintf(text, sizeof text, "%u.%03u", k / 1000, k % 1000);
            buf += text;
        };
        auto place = [&](size_t i) {
            value(i);
            if (with_coverage) {
                buf += ',';
                coverage(i);
            }
        };
        if (wide) {
            buf += time;
            for (size_t i = 0; i < f.places(); ++i) {
                buf += ',';
                place(i);
            }
            buf += '\n';
        } else {
            for (size_t i = 0; i < f.places(); ++i) {
                buf += time;
                buf += ',';
                buf += fields[i];
                buf += ',';
                place(i);
                buf += '\n';
            }
        }
        // Flushing happens between rows, so the buffer can pass 64 KiB by one row. A write error
        // returned here ends the merge.
        return buf.size() >= (1 << 16) ? flush() : 0;
    });
    if (!error.empty()) return error;
    if (int err = flush()) return std::strerror(err);
    return "";
}

}  // namespace batch
