/*
 * Works in two passes over the parts. JoinParts first reads each part's record and times into a
 * Part, and CheckSet then refuses a set that is not whole and sorts it by index. Only after that
 * is output made: JoinCsv opens the CSV files again and merges their rows, while a netCDF output
 * has its times compared here and is then written by JoinNetcdf. Errors travel up as text, with ""
 * for success, and JoinParts alone turns them into a message and an exit status.
 */
#include "batch/run/join.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "batch/decode/cells.h"
#include "batch/input/sources.h"
#include "batch/output/modules.h"
#include "batch/output/record.h"
#include "batch/run/signals.h"
#include "rtl/atomicfile.h"
#include "rtl/sys.h"

namespace batch {

namespace {

// The comparison of sizes is strict, so a name that is nothing but the ending does not match:
// "a.nc" ends with ".nc" here, a bare ".nc" does not.
bool EndsWith(const std::string& s, const char* end) {
    size_t n = std::strlen(end);
    return s.size() > n && s.compare(s.size() - n, n, end) == 0;
}

// One line of `f` without its end; false at the end of the file.
bool Line(std::FILE* f, std::string& line) {
    line.clear();
    int ch;
    while ((ch = std::getc(f)) != EOF && ch != '\n') line += static_cast<char>(ch);
    // A last line without its newline still counts, and so does an empty line in the middle; only
    // an end of file with nothing read before it gives false.
    return ch != EOF || !line.empty();
}

// The time of a row: its first field (the ISO form sorts as the time does).
std::string RowTime(const std::string& line) { return line.substr(0, line.find(',')); }

// What the check of the parts needs of each.
struct Part {
    std::string path, name;  // name: printable, for messages
    PartRecord record;
    std::string head;           // a CSV table's header line
    // CheckSet uses these only to word the gap around a missing part, and passes over parts where
    // they are empty.
    std::string first, last;    // times of its first and last row, ISO; empty: none
    std::vector<int64_t> times;  // a netCDF part's
};

// The last line of the CSV table at `f`, without reading all of it.
std::string LastLine(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return "";
    long end = std::ftell(f);
    std::string tail;
    // Reads a growing block from the end until it holds a whole line. With 10000 bytes the first
    // block starts at 5904; if no newline is in it, the next take of 16384 reaches back to 0.
    for (long take = 4096;; take *= 4) {
        long from = std::max(0L, end - take);
        tail.assign(static_cast<size_t>(end - from), '\0');
        if (std::fseek(f, from, SEEK_SET) != 0 || std::fread(tail.data(), 1, tail.size(), f) != tail.size()) return "";
        while (!tail.empty() && tail.back() == '\n') tail.pop_back();
        // The newlines at the end are gone by now, so a newline found here is the one before the
        // last line, which proves that the line is in the block from its start. Without one the
        // line is whole only if the block began at the start of the file.
        size_t nl = tail.rfind('\n');
        if (nl != std::string::npos) return tail.substr(nl + 1);
        if (from == 0) return tail;
    }
}

// Returns the refusal, or "" with the record, header and outer times filled in. The order of the
// reads is the layout of a part: the record line, the header line, then rows.
std::string ReadCsvPart(Part& p) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(p.path.c_str(), "rb"), std::fclose);
    if (!f) return std::strerror(errno);
    std::string line;
    if (!Line(f.get(), line) || line.compare(0, std::strlen(kPartLine), kPartLine) != 0 ||
        !ParsePart(line.substr(std::strlen(kPartLine)), p.record))
        return "no record of a shard's part (written without --shard?)";
    if (!Line(f.get(), p.head)) return "no header line";
    // A part without rows is valid: its times stay empty.
    if (Line(f.get(), line)) {
        p.first = RowTime(line);
        p.last = RowTime(LastLine(f.get()));
    }
    return "";
}

// A part's rows, line by line, for the merge.
struct Rows {
    std::FILE* f = nullptr;
    std::string line, time;
    // Tells whether `line` and `time` hold a row; the merge must look at it before either of them.
    bool more = false;
    bool Next() {
        more = Line(f, line);
        time = more ? RowTime(line) : "";
        return more;
    }
};

// The CSV parts merged by time: runs of rows of one part until another has
// an earlier time. A time in two parts is refused.
std::string JoinCsv(const std::string& out, std::vector<Part>& parts, const std::atomic<int>& stop, bool& stopped) {
    stopped = false;
    std::vector<Rows> rows(parts.size());
    // Closes the inputs on every way out of the function, also when a later part fails to open and
    // the rest are still null.
    struct Close {
        std::vector<Rows>& r;
        ~Close() {
            for (Rows& x : r)
                if (x.f != nullptr) std::fclose(x.f);
        }
    } close{rows};
    std::string line;
    for (size_t i = 0; i < parts.size(); ++i) {
        rows[i].f = std::fopen(parts[i].path.c_str(), "rb");
        if (rows[i].f == nullptr) return parts[i].name + ": " + std::strerror(errno);
        // Passes over the record line and the header line, so that Next() gives the first row. The
        // header is written once, from parts[0], and the record lines are not copied.
        Line(rows[i].f, line);
        Line(rows[i].f, line);
        rows[i].Next();
    }
    const bool to_stdout = out == "-";
    rtl::AtomicFile file;
    int fd = STDOUT_FILENO;
    if (!to_stdout) {
        if (int err = rtl::AtomicCreate(file, out)) return Printable(out) + ": " + std::strerror(err);
        fd = file.fd;
    }
    std::string buf = parts[0].head + '\n', error;
    // Keeps the first error only and empties the buffer even after a failure; the loops see
    // `error` and end.
    auto flush = [&]() {
        if (int err = rtl::sys::WriteAll(fd, buf.data(), buf.size()); err != 0 && error.empty())
            error = Printable(to_stdout ? std::string("standard output") : out) + ": " + std::strerror(err);
        buf.clear();
    };
    while (error.empty() && stop.load() == 0) {
        // `p` is the part with the earliest row, and rows.size() stands for none: if it is still
        // that after the search, all parts are used up.
        size_t p = rows.size();
        for (size_t q = 0; q < rows.size(); ++q)
            if (rows[q].more && (p == rows.size() || rows[q].time < rows[p].time)) p = q;
        if (p == rows.size()) break;
        for (size_t q = 0; q < rows.size(); ++q)
            if (q != p && rows[q].more && rows[q].time == rows[p].time)
                error = parts[p].name + " and " + parts[q].name + " both hold " + rows[p].time + ": the parts overlap";
        if (!error.empty()) break;
        // The rows of this time, then on while the part is before every other.
        std::string bound;
        bool bounded = false;
        // `bound` is the earliest time among the other parts. It is later than the row of `p`,
        // since an equal one was refused just above. With p at 00:00 and others at 00:30 and
        // 01:00, p is copied up to but not including 00:30.
        for (size_t q = 0; q < rows.size(); ++q)
            if (q != p && rows[q].more && (!bounded || rows[q].time < bound)) bound = rows[q].time, bounded = true;
        std::string previous = rows[p].time;
        do {
            // Equal times within one part are let through; only a step back is refused, as the
            // merge relies on each part being sorted.
            if (rows[p].time < previous) {
                error = parts[p].name + ": rows out of time order at " + rows[p].time;
                break;
            }
            previous = rows[p].time;
            buf += rows[p].line;
            buf += '\n';
            if (buf.size() >= (1 << 16)) flush();
        } while (rows[p].Next() && (!bounded || rows[p].time < bound) && error.empty());
    }
    // An error goes before a signal: `stopped` is set only if nothing failed.
    stopped = error.empty() && stop.load() != 0;
    if (!stopped && error.empty()) flush();
    if (to_stdout) return error;
    // The last flush may itself have set `error`, so it is looked at again before the file gets
    // its name.
    if (!stopped && error.empty()) {
        if (int err = rtl::AtomicCommit(file)) return Printable(out) + ": " + std::strerror(err);
        return "";
    }
    rtl::AtomicDiscard(file);
    return error;
}

// Refusals of the set of parts as a whole, "" where they are one run's, every part once.
std::string CheckSet(std::vector<Part>& parts) {
    const Part& a = parts[0];
    for (const Part& p : parts) {
        if (p.record.run != a.record.run)
            return p.name + ": another run than " + a.name + " (other options or inputs)";
        if (p.record.count != a.record.count)
            return p.name + ": part " + std::to_string(p.record.index) + " of " + std::to_string(p.record.count) +
                   ", not of " + std::to_string(a.record.count) + " like " + a.name;
        if (p.head != a.head) return p.name + ": another table than " + a.name + " (its header line differs)";
    }
    // The sort puts equal indexes side by side for the next check and lets the search for a gap
    // compare position with index. The caller's vector stays in this order.
    std::sort(parts.begin(), parts.end(), [](const Part& x, const Part& y) { return x.record.index < y.record.index; });
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i].record.index == parts[i - 1].record.index)
            return parts[i].name + " and " + parts[i - 1].name + " are both part " + std::to_string(parts[i].record.index) +
                   "/" + std::to_string(parts[i].record.count);
    const unsigned n = a.record.count;
    // With one count for all and no index twice, the number of parts tells whether the set is
    // whole.
    if (parts.size() == n) return "";
    // The first part missing, and the times around it that the parts hold.
    unsigned k = 0;
    while (k < parts.size() && parts[k].record.index == k) ++k;
    // Indexes count from 0. With parts 0, 1 and 3 of 4, k stops at 2: "part 2/4 is missing (1 of 4
    // missing", then the last time of part 1 and the first time of part 3.
    std::string text = "part " + std::to_string(k) + "/" + std::to_string(n) + " is missing (" +
                       std::to_string(n - parts.size()) + " of " + std::to_string(n) + " missing; a failed task?)";
    std::string before, after;
    for (size_t i = k; i-- > 0;)
        if (!parts[i].last.empty()) {
            before = parts[i].last;
            break;
        }
    for (size_t i = k; i < parts.size(); ++i)
        if (!parts[i].first.empty()) {
            after = parts[i].first;
            break;
        }
    if (!before.empty() && !after.empty()) text += ": nothing after " + before + " until " + after;
    else if (!before.empty()) text += ": nothing after " + before;
    else if (!after.empty()) text += ": nothing before " + after;
    return text;
}

}  // namespace

int JoinParts(const std::string& out, const std::vector<std::string>& names, int err_fd) {
    auto fail = [&](const std::string& text) {
        std::string line = "regnolt-batch: --join: " + text + "\n";
        rtl::sys::WriteAll(err_fd, line.data(), line.size());
        return 1;
    };
    std::atomic<int> stop{0};
    SignalWatch watch([&](int sig) {
        // Only the first signal is kept, as the exchange succeeds only from 0; the exit status is
        // made from it.
        int expected = 0;
        stop.compare_exchange_strong(expected, sig);
    });
    const bool netcdf = EndsWith(out, ".nc");
    std::vector<Part> parts;
    for (const std::string& name : names) {
        Part p;
        p.path = name;
        p.name = Printable(name);
        std::string error;
        if (netcdf) {
            std::string text;
            error = ReadNetcdfPart(name, text, p.times);
            if (error.empty() && !ParsePart(text, p.record)) error = "no record of a shard's part (written without --shard?)";
            if (!p.times.empty()) {
                // The smallest and largest are searched for, so the times need not be in order
                // within the part.
                p.first = IsoMinutes(*std::min_element(p.times.begin(), p.times.end()));
                p.last = IsoMinutes(*std::max_element(p.times.begin(), p.times.end()));
            }
        } else {
            error = ReadCsvPart(p);
        }
        if (!error.empty()) return fail(p.name + ": " + error);
        if (Printable(out) == p.name) return fail(p.name + ": the join would write over its own part");
        parts.push_back(std::move(p));
    }
    std::string error = CheckSet(parts);
    bool stopped = false;
    if (!error.empty()) return fail(error);
    if (netcdf) {
        // A time in two parts, before anything is written.
        std::vector<std::pair<int64_t, size_t>> all;
        for (size_t i = 0; i < parts.size(); ++i)
            for (int64_t t : parts[i].times) all.emplace_back(t, i);
        // Sorted by time and then by part, equal times become neighbours: {10, 20} and {20, 30}
        // give (20, 0) next to (20, 1), and the join is refused.
        std::sort(all.begin(), all.end());
        for (size_t j = 1; j < all.size(); ++j)
            if (all[j].first == all[j - 1].first)
                return fail(parts[all[j].second].name + " and " + parts[all[j - 1].second].name + " both hold " +
                            IsoMinutes(all[j].first) + ": the parts overlap");
        std::vector<std::string> paths;
        std::vector<std::vector<int64_t>> times;
        for (Part& p : parts) {
            paths.push_back(p.path);
            // `paths` and `times` are filled in the same order, so entry i of both belongs to one
            // part; the times are moved out and parts[i].times is not to be used afterwards.
            times.push_back(std::move(p.times));
        }
        error = JoinNetcdf(out, paths, times, stop, stopped);
    } else {
        error = JoinCsv(out, parts, stop, stopped);
    }
    // A signal after OUT got its name stops nothing: the join is complete.
    if (stopped) return 128 + stop.load();
    return error.empty() ? 0 : fail(error);
}

}  // namespace batch
