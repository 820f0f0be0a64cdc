// The table of a series: rows of a value and a coverage per place, kept in
// memory up to a bound and beyond it in sorted runs in a temporary file
// without a name, merged into time order as the table is written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace batch {

// A value of none: every cell of the place is NoData, or off the grid.
inline constexpr int64_t kNoValue = INT64_MIN;

// One row, as kept: the time, the decimals, the interval in minutes, then
// per place the value in units of 10^-(decimals + the place's more
// decimals) (kNoValue for none) and the coverage in thousandths.
class RowFormat {
public:
    // `more`: per place the decimals beyond the product's (empty: none).
    explicit RowFormat(size_t places, std::vector<int> more = {}) : places_(places), more_(std::move(more)) {}
    size_t size() const { return 16 + places_ * 10; }
    size_t places() const { return places_; }
    static int64_t Time(const unsigned char* r) { return Get<int64_t>(r); }
    static int Decimals(const unsigned char* r) { return Get<int32_t>(r + 8); }
    static int Interval(const unsigned char* r) { return Get<int32_t>(r + 12); }
    // The decimals of place `i`'s value.
    int Decimals(const unsigned char* r, size_t i) const { return Decimals(r) + (more_.empty() ? 0 : more_[i]); }
    int64_t Value(const unsigned char* r, size_t i) const { return Get<int64_t>(r + 16 + 8 * i); }
    unsigned Coverage(const unsigned char* r, size_t i) const { return Get<uint16_t>(r + 16 + 8 * places_ + 2 * i); }

    static void SetHead(unsigned char* r, int64_t time, int32_t decimals, int32_t interval) {
        std::memcpy(r, &time, 8);
        std::memcpy(r + 8, &decimals, 4);
        std::memcpy(r + 12, &interval, 4);
    }
    void Set(unsigned char* r, size_t i, int64_t value, uint16_t coverage) const {
        std::memcpy(r + 16 + 8 * i, &value, 8);
        std::memcpy(r + 16 + 8 * places_ + 2 * i, &coverage, 2);
    }

private:
    template <typename T>
    static T Get(const unsigned char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    size_t places_;
    std::vector<int> more_;
};

// Rows in memory up to a bound, beyond it sorted runs in a file without a
// name; read back in time order by a merge of the runs.
class Rows {
public:
    Rows(RowFormat format, size_t bound) : f_(format), bound_(std::max(bound, format.size())) {}
    ~Rows();
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // Returns "" or the reason of a failure of the temporary file.
    std::string Append(const unsigned char* row);

    size_t count() const { return count_; }

    // Every row in time order to `take`, which returns 0 or an errno that ends it.
    std::string Merge(const std::function<int(const unsigned char*)>& take);

private:
    std::vector<size_t> SortedInMemory() const;
    std::string Spill();

    RowFormat f_;
    size_t bound_;
    std::vector<unsigned char> mem_;
    int fd_ = -1;
    off_t end_ = 0;
    std::vector<std::pair<off_t, size_t>> runs_;  // offset and rows of each sorted run
    size_t count_ = 0;
};

// A field of the table: quoted where it holds a comma, a quote or a line end.
std::string CsvField(const std::string& s);

// The table of `rows` as CSV to `fd`: long (time,id,value[,coverage]) or
// `wide` (a column per place), `ids` in the order of the places. Returns
// "" or the reason.
std::string WriteTable(int fd, Rows& rows, const RowFormat& f, const std::vector<std::string>& ids, bool wide,
                       bool with_coverage);

}  // namespace batch
