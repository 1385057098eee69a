// 2-3 chamfer distance map of a boolean mask, grown in waves from the mask's boundary.
#pragma once

#include "common/core_common.h"

// Distances (2 per straight step, 3 per diagonal) of every mask pixel to the nearest pixel outside
// the mask (inside) or of every outside pixel to the nearest mask pixel (!inside), in an unsigned
// 16-bit image of the mask's size (65535: not reached). A null map computes only the maximum.
// cap 0 means no cap. The tie-break draws come from a generator seeded identically at every call,
// so the map is reproducible.
Gan_Bool bImageChamferMap(Gan_Image* mask, Gan_Image* map, Gan_Bool inside, unsigned cap, int* maximum);

// Seed of the tie-break generator (std::mt19937), fixed so that tracks are reproducible.
constexpr uint32_t kChamferRandomSeed = 5489u;
