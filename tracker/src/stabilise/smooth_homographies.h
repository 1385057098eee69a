// Decomposition of a homography into rotation, translation, scale, shear, aspect and perspective.
#pragma once

#include "common/core_common.h"

#include <vexacore/vexacore.h>  // HomographyComponents


// Splits H relative to the reference angle theta so that, with C = R(theta)^T A R(theta),
// C = r R(phi) [1 k; 0 m].
Gan_Bool bDecomposeHomography(const Gan_Matrix33* H, HomographyComponents* out, double theta);
