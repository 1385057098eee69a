// The fixed-corner warp of the unit square and the two camera models built on it: model 10
// applies the warp when projecting, model 11 (its inverse) undoes it.
//
// In normalised coordinates (the image spans -1/2..1/2) W(x, y) = (x + dx, y + dy): the four
// corners stay, the midpoints of the edges x = -1/2, x = +1/2, y = -1/2, y = +1/2 move by
// (k1, k0), (k3, k2), (k4, k5), (k6, k7), and k8..k11 add cubic bending.
#pragma once

#include "common/core_common.h"

namespace fcw {

struct Warp {
    float dx, dy;
};

inline Warp displacement(const float* k, float x, float y)
{
    const float ax = 0.25f - x * x, ay = 0.25f - y * y;
    Warp d;
    d.dx = 4.0f * (ax * (k[4] * (0.5f - y) + k[6] * (0.5f + y)) + ay * (k[1] * (0.5f - x) + k[3] * (0.5f + x))) +
           k[8] * x * ax + k[9] * y * ay;
    d.dy = 4.0f * (ax * (k[5] * (0.5f - y) + k[7] * (0.5f + y)) + ay * (k[0] * (0.5f - x) + k[2] * (0.5f + x))) +
           k[10] * x * ax + k[11] * y * ay;
    return d;
}

// J = I + dD/d(x, y), row-major (j00 j01; j10 j11).
inline void jacobian(const float* k, float x, float y, float J[4])
{
    const float ax = 0.25f - x * x, ay = 0.25f - y * y;
    J[0] = 1.0f + 4.0f * (ay * (k[3] - k[1]) - 2.0f * x * (k[4] * (0.5f - y) + k[6] * (0.5f + y))) +
           k[8] * (0.25f - 3.0f * x * x);
    J[1] = 4.0f * (ax * (k[6] - k[4]) - 2.0f * y * (k[1] * (0.5f - x) + k[3] * (0.5f + x))) +
           k[9] * (0.25f - 3.0f * y * y);
    J[2] = 4.0f * (ay * (k[2] - k[0]) - 2.0f * x * (k[5] * (0.5f - y) + k[7] * (0.5f + y))) +
           k[10] * (0.25f - 3.0f * x * x);
    J[3] = 1.0f + 4.0f * (ax * (k[7] - k[5]) - 2.0f * y * (k[0] * (0.5f - x) + k[2] * (0.5f + x))) +
           k[11] * (0.25f - 3.0f * y * y);
}

// Newton solve of W(x, y) = target; the failure goes to errorCode when given, else to the trace.
Gan_Bool solve(const float* k, float tx, float ty, const float* start, float* rx, float* ry, int* errorCode,
               const char* file);

}  // namespace fcw

// (x, y) with W(x, y) = target (x', y'), from start (or the target less the warp's displacement).
Gan_Bool gbComputeUndistortedCoordinates(const Gan_Vector2_f* target, Gan_Vector2_f* result, const Gan_Vector2_f* start,
                                         int* errorCode, const float k[12]);

// Builders: common fields, k0..k11 in par[0..11] and the model's six operations.
Gan_Bool gbCameraBuildFixedCornerWarp_f(Gan_Camera_f* camera, float zh, float fx, float fy, float x0, float y0,
                                        const float k[12]);
Gan_Bool gbCameraBuildFixedCornerWarpInv_f(Gan_Camera_f* camera, float zh, float fx, float fy, float x0, float y0,
                                           const float k[12]);

// Float form of a double camera; models 10 and 11 are built here, the others by Gandalf, whose
// lookup tables come back through table1/table2 for the caller to release.
Gan_Bool gbCamerafFromCamera(const Gan_Camera* camera, Gan_Camera_f* cameraf, void** table1, void** table2);
