// The polar stereographic plane of RADOLAN on either earth model, through
// PROJ: longitude and latitude to kilometres of the plane and back. One
// object for one thread at a time, as a PROJ context is; it needs neither
// PROJ's database nor the network.
#pragma once

#include <vector>

#include "batch/decode/composite.h"

struct pj_ctx;
struct PJconsts;

namespace batch {

class Planes {
public:
    Planes();
    ~Planes();
    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;

    // Degrees to the plane of `model` in km; false where PROJ cannot.
    bool Forward(EarthModel model, double lon, double lat, double& x_km, double& y_km) const;
    // The plane of `model` in km to degrees; false where PROJ cannot.
    bool Inverse(EarthModel model, double x_km, double y_km, double& lon, double& lat) const;
    // Points of the plane of `from` to that of `to` (km, in place) by their
    // longitude and latitude; a point PROJ cannot take becomes NaN. False
    // where PROJ has neither plane.
    bool Reproject(EarthModel from, EarthModel to, std::vector<double>& x_km, std::vector<double>& y_km) const;

private:
    pj_ctx* ctx_ = nullptr;
    PJconsts* p_[2] = {nullptr, nullptr};
};

}  // namespace batch
