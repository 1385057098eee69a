// Decomposition of a homography into rotation, translation, scale, shear, aspect and perspective.
#pragma once

#include "image/core_common.h"

#ifndef VEXA_HOMOGRAPHY_COMPONENTS_DEFINED
#define VEXA_HOMOGRAPHY_COMPONENTS_DEFINED
// Field order is part of the exported interface.
struct HomographyComponents {
    double phi;  // rotation angle
    double tx;
    double ty;
    double r;    // scale
    double k;    // shear
    double m;    // aspect
    double p1;   // perspective
    double p2;
};
#endif

// Splits H relative to the reference angle theta so that, with C = R(theta)^T A R(theta),
// C = r R(phi) [1 k; 0 m].
Gan_Bool bDecomposeHomography(const Gan_Matrix33* H, HomographyComponents* out, double theta);
