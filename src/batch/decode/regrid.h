// Composites of one grid placed onto another, so that sums and cubes run
// across DWD's format changes (the binary 900 x 900 on the sphere, the HDF5
// 1200 x 1100 on WGS 84). Each cell of the target grid takes the source cell
// under the ground position of its centre (the cell whose square holds it,
// so the nearest centre), NoData where that lies off the source grid.
//
// The mapping is worked out once per pair of grids in the process and
// kept; placing a composite is then a gather of its words. Grids of one
// earth model and one cell size are a pure offset of whole cells, exact;
// of one earth model and other cell sizes, arithmetic in the one plane;
// across earth models, PROJ takes each centre through its longitude and
// latitude (the same on both models, as DWD places them).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/decode/composite.h"

namespace batch {

// The grid of --grid NAME: ROWSxCOLS of the grid table ("1200x1100"), on
// WGS 84 unless suffixed ":sphere" (":wgs84" says the default). Null when
// there is no such grid.
const Georef* GridNamed(std::string_view name);

// The name GridNamed takes for `g`, with its earth model: "900x900:sphere".
std::string GridName(const Georef& g);

class Regridding {
public:
    // The mapping of `source` onto `target`, made on the first call for the
    // pair and shared after; null where PROJ cannot place the grids.
    static std::shared_ptr<const Regridding> Of(const Georef& source, const Georef& target);

    // The target's words (rows from the south) from the source's.
    void Apply(const unsigned char* source_words, unsigned char* target_words) const;

    // A pure offset: source row = target row + rows(), column likewise.
    bool offset() const { return index_.empty(); }
    int rows() const { return row_offset_; }
    int cols() const { return col_offset_; }
    // The source cell of target cell `k` (row from the south x cols + col), -1 for none.
    int32_t Source(size_t k) const;

private:
    Regridding(const Georef& source, const Georef& target) : source_(source), target_(target) {}
    bool Build();

    const Georef& source_;
    const Georef& target_;
    int row_offset_ = 0, col_offset_ = 0;
    std::vector<int32_t> index_;  // per target cell, unless an offset
};

// `c` (with words, not a field) on `target`: `out` is `c` with the
// target's grid and its words in `buffer`. False where the grids cannot be
// placed (PROJ).
bool Regrid(const Composite& c, const Georef& target, Composite& out, std::vector<unsigned char>& buffer);

}  // namespace batch
