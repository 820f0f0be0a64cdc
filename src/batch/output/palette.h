// The classes a picture draws a composite's values in (picture.h): amounts
// in mm on a scale of the interval they are summed over, reflectivities in
// 5 dBZ classes, the run-length class products in DWD's own legend colours.
// Classes, not a stretch: each colour stands for the values between two
// breaks, and the legend says which.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/decode/header.h"

namespace batch {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// The colours outside the classes.
inline constexpr Rgb kNodataColour{140, 140, 140};
inline constexpr Rgb kBorderColour{0, 0, 0};
inline constexpr Rgb kOverlayColour{200, 0, 120};
inline constexpr Rgb kPaperColour{255, 255, 255};
inline constexpr Rgb kInkColour{0, 0, 0};

struct ClassScale {
    std::string unit;             // "mm", "dBZ", "" for the class products
    std::vector<double> breaks;   // class k holds [breaks[k], breaks[k+1]); the last is open
    std::vector<Rgb> colours;     // one per class; values below breaks[0] take `below`
    std::vector<std::string> labels;  // one per class, as the legend writes it
    Rgb below = kPaperColour;
    std::string below_label;      // "< 0.1", "" where no value is below
    bool discrete = false;        // classes are whole values (PG, PC)

    // The index of the class of `v`, -1 below the first break.
    int ClassOf(double v) const;
    Rgb ColourOf(double v) const;
};

// The scale of the values of a composite with header `h` (a window's too).
ClassScale ScaleFor(const Header& h);

}  // namespace batch
