#include "batch/output/palette.h"

#include <cmath>
#include <cstdio>

#include "batch/decode/cells.h"

namespace batch {

namespace {

// viridis, from its light end to its dark end: ordered in lightness and
// readable with red-green colour blindness (deuteranopia, protanopia) and
// in grey; light for little rain on the white of no rain.
constexpr Rgb kViridis[] = {{253, 231, 37}, {189, 223, 38}, {122, 209, 81}, {68, 191, 112}, {34, 168, 132}, {33, 145, 140},
                            {42, 120, 142}, {53, 95, 141},  {65, 68, 135},  {72, 36, 117},  {68, 1, 84}};

// `n` colours along viridis, by linear interpolation in RGB.
std::vector<Rgb> Ramp(size_t n) {
    std::vector<Rgb> out;
    const size_t anchors = sizeof kViridis / sizeof kViridis[0];
    for (size_t i = 0; i < n; ++i) {
        double t = n == 1 ? 0 : static_cast<double>(i) * static_cast<double>(anchors - 1) / static_cast<double>(n - 1);
        size_t k = static_cast<size_t>(t);
        if (k >= anchors - 1) k = anchors - 2;
        double f = t - static_cast<double>(k);
        auto mix = [&](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * f)); };
        out.push_back({mix(kViridis[k].r, kViridis[k + 1].r), mix(kViridis[k].g, kViridis[k + 1].g),
                       mix(kViridis[k].b, kViridis[k + 1].b)});
    }
    return out;
}

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

ClassScale Continuous(std::string unit, std::vector<double> breaks) {
    ClassScale s;
    s.unit = std::move(unit);
    s.breaks = std::move(breaks);
    s.colours = Ramp(s.breaks.size());
    for (size_t k = 0; k < s.breaks.size(); ++k)
        s.labels.push_back(k + 1 < s.breaks.size() ? Number(s.breaks[k]) + " - " + Number(s.breaks[k + 1])
                                                   : ">= " + Number(s.breaks[k]));
    s.below_label = "< " + Number(s.breaks.front());
    return s;
}

// The minutes of the steps of a window of maxima (STEP), else of the interval.
int64_t AmountMinutes(const Header& h) {
    if (h.cell_methods == "time: maximum")
        for (const auto& [key, value] : h.items)
            if (key == "STEP" && value.size() > 3) return std::atoll(value.c_str() + 2);
    return IntervalMinutes(h);
}

}  // namespace

int ClassScale::ClassOf(double v) const {
    int k = -1;
    for (size_t i = 0; i < breaks.size(); ++i)
        if (v >= breaks[i] - 1e-9) k = static_cast<int>(i);
    return k;
}

Rgb ClassScale::ColourOf(double v) const {
    int k = ClassOf(v);
    return k < 0 ? below : colours[static_cast<size_t>(k)];
}

ClassScale ScaleFor(const Header& h) {
    std::string unit = PhysicalUnit(h.product);
    if (unit == "dBZ") {
        std::vector<double> breaks;
        for (int b = 5; b <= 70; b += 5) breaks.push_back(b);
        return Continuous(unit, breaks);
    }
    if (unit == "mm") {
        int64_t minutes = AmountMinutes(h);
        if (minutes > 0 && minutes <= 15) return Continuous(unit, {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20});
        if (minutes <= 180) return Continuous(unit, {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 20, 30, 50, 100});
        if (minutes <= 3 * 1440) return Continuous(unit, {0.5, 1, 2, 5, 10, 15, 20, 30, 50, 75, 100, 150});
        return Continuous(unit, {1, 5, 10, 20, 30, 50, 75, 100, 150, 200, 300, 500});
    }
    if (h.product == "PG" || h.product == "PC") {
        // DWD's legend of the run-length classes 0 to 7.
        ClassScale s;
        s.discrete = true;
        s.colours = {{211, 211, 211}, {255, 255, 0}, {173, 216, 230}, {255, 0, 255},
                     {0, 160, 0},     {255, 0, 0},   {0, 0, 139},     {139, 0, 0}};
        for (int k = 0; k < 8; ++k) {
            s.breaks.push_back(k);
            s.labels.push_back("class " + std::to_string(k));
        }
        return s;
    }
    // A product of no known unit: its counts on a scale of decades.
    return Continuous("", {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000});
}

}  // namespace batch
