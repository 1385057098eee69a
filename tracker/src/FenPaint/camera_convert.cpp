/*
 * Inverts the fixed-corner warp by Newton iteration and turns double-precision cameras into float
 * ones. The public wrapper and the camera models share one solver, which takes twelve
 * coefficients, a target and perhaps a starting point. The conversion narrows the coefficients to
 * float and hands the two warp types to their own builders; other types go to Gandalf.
 */
#include <cmath>

#include "FenPaint/fixed_corner_warp.h"

static const char* const kFile = "FenPaint/camera_convert";

namespace fcw {

Gan_Bool solve(const float* k, float tx, float ty, const float* start, float* rx, float* ry, int* errorCode,
               const char* file)
{
    static const char kName[] = "gbComputeUndistortedCoordinates";
    auto fail = [&](int code) {
        if (errorCode) *errorCode = code;
        else VEXA_TRACE_NEW(kName, code, file);
        return GAN_FALSE;
    };
    bool allZero = true;
    for (int i = 0; i < 12; ++i)
        if (k[i] != 0.0f) allZero = false;
    if (allZero) {
        *rx = tx;
        *ry = ty;
        return GAN_TRUE;
    }
    float x, y;
    if (start) {
        x = start[0];
        y = start[1];
    } else {
        const Warp d = displacement(k, tx, ty);
        x = tx - d.dx;
        y = ty - d.dy;
    }
    for (int it = 0; it < 101; ++it) {
        float J[4];
        jacobian(k, x, y, J);
        const float det = J[0] * J[3] - J[1] * J[2];
        if (det == 0.0f || !std::isfinite(det)) return fail(GAN_ERROR_DIVISION_BY_ZERO);
        const Warp d = displacement(k, x, y);
        const float resx = tx - (x + d.dx), resy = ty - (y + d.dy);
        // The step is the inverse of J times the residual. With k[3] = 0.1 as the one nonzero
        // coefficient and target (0.6, 0), the default start is (0.49, 0), W gives 0.589 there,
        // and 0.011 / 1.1 moves x to 0.5.
        const float sx = (J[3] * resx - J[1] * resy) / det;
        const float sy = (-J[2] * resx + J[0] * resy) / det;
        x += sx;
        y += sy;
        *rx = x;
        *ry = y;
        // At least six steps run, and the last must total less than 1e-4. The outputs follow the
        // latest iterate, so a failed call may leave them changed.
        if (it >= 5 && std::fabs(double(sx)) + std::fabs(double(sy)) < 1e-4) return GAN_TRUE;
    }
    return fail(GAN_ERROR_OUTSIDE_CAMERA);
}

}  // namespace fcw

Gan_Bool gbComputeUndistortedCoordinates(const Gan_Vector2_f* target, Gan_Vector2_f* result, const Gan_Vector2_f* start,
                                         int* errorCode, const float k[12])
{
    const float s[2] = {start ? start->x : 0.0f, start ? start->y : 0.0f};
    return fcw::solve(k, target->x, target->y, start ? s : nullptr, &result->x, &result->y, errorCode,
                      "FenPaint/cameraf_fixed_corner_warp");
}

Gan_Bool gbCamerafFromCamera(const Gan_Camera* camera, Gan_Camera_f* cameraf, void** table1, void** table2)
{
    static const char kName[] = "gbCamerafFromCamera";
    // Cleared before the checks, so bad arguments or a warp model leave null rather than stale
    // pointers for the caller to release.
    if (table1) *table1 = nullptr;
    if (table2) *table2 = nullptr;
    if (!camera || !cameraf) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    Gan_Bool ok;
    if (camera->type == GAN_FIXED_CORNER_WARP || camera->type == GAN_FIXED_CORNER_WARP_INV) {
        float k[12];
        for (int i = 0; i < 12; ++i) k[i] = float(camera->nonlinear.par[i]);
        const auto build = camera->type == GAN_FIXED_CORNER_WARP_INV ? gbCameraBuildFixedCornerWarpInv_f
                                                                     : gbCameraBuildFixedCornerWarp_f;
        ok = build(cameraf, float(camera->zh), float(camera->fx), float(camera->fy), float(camera->x0),
                   float(camera->y0), k);
    } else {
        ok = gan_cameraf_from_camera_q(camera, cameraf, table1, table2);
    }
    if (!ok) VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
    return ok;
}
