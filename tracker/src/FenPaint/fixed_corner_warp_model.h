// Helpers shared by the two fixed-corner-warp camera models (forward and inverse); each model
// passes its own file name so the trace says which one failed.
#pragma once

#include "FenPaint/fixed_corner_warp.h"

namespace fcw {

inline Gan_Bool fail(int* errorCode, const char* name, int code, const char* file, int line)
{
    if (errorCode) *errorCode = code;
    else gan_err_register_fresh(name, code, file, line, "");
    return GAN_FALSE;
}

inline void normalise(const Gan_Camera_f* c, const Gan_Vector3_f* p, float* x, float* y)
{
    *x = (p->x * c->zh - c->x0 * p->z) / (c->fx * p->z);
    *y = (p->y * c->zh - c->y0 * p->z) / (c->fy * p->z);
}

inline void form(const Gan_Camera_f* c, float x, float y, Gan_Vector3_f* out)
{
    out->x = c->fx * x + c->x0;
    out->y = c->fy * y + c->y0;
    out->z = c->zh;
}

inline void storeState(Gan_PositionState_f* pos, const Gan_Vector3_f* in, float x, float y)
{
    if (!pos) return;
    pos->valid = 1;
    pos->last_in = *in;
    pos->last_out = Gan_Vector3_f{x, y, 1.0f};
}

// Inverse warp from the position state's solution, then from the default start.
inline Gan_Bool solveWithState(const Gan_Camera_f* c, const Gan_Vector3_f* in, float tx, float ty, float* x, float* y,
                               Gan_PositionState_f* pos, int* errorCode, const char* file)
{
    if (pos && pos->valid) {
        const float start[2] = {pos->last_out.x, pos->last_out.y};
        int code = 0;
        if (solve(c->nonlinear.par, tx, ty, start, x, y, &code, file)) {
            storeState(pos, in, *x, *y);
            return GAN_TRUE;
        }
    }
    if (!solve(c->nonlinear.par, tx, ty, nullptr, x, y, errorCode, file)) return GAN_FALSE;
    storeState(pos, in, *x, *y);
    return GAN_TRUE;
}

// Image point -> warped image point (the forward model's add, the inverse model's remove).
inline Gan_Bool warpImagePoint(const Gan_Camera_f* c, const Gan_Vector3_f* in, Gan_Vector3_f* out, int* errorCode,
                               const char* name, const char* file)
{
    if (in->z == 0.0f) return fail(errorCode, name, GAN_ERROR_DIVISION_BY_ZERO, file, __LINE__);
    const float X = in->x * c->zh / in->z, Y = in->y * c->zh / in->z;
    const float x = (X - c->x0) / c->fx, y = (Y - c->y0) / c->fy;
    const Warp d = displacement(c->nonlinear.par, x, y);
    form(c, x + d.dx, y + d.dy, out);
    return GAN_TRUE;
}

// Image point -> unwarped image point (the forward model's remove, the inverse model's add).
inline Gan_Bool unwarpImagePoint(const Gan_Camera_f* c, const Gan_Vector3_f* in, Gan_Vector3_f* out,
                                 Gan_PositionState_f* pos, int* errorCode, const char* name, const char* file)
{
    if (in->z == 0.0f) {
        if (errorCode) *errorCode = GAN_ERROR_DIVISION_BY_ZERO;
        gan_err_register_fresh(name, GAN_ERROR_DIVISION_BY_ZERO, file, __LINE__, "");
        return GAN_FALSE;
    }
    float tx, ty, x, y;
    normalise(c, in, &tx, &ty);
    if (!solveWithState(c, in, tx, ty, &x, &y, pos, errorCode, file)) {
        gan_err_register(name, GAN_ERROR_FAILURE, file, __LINE__, "");
        return GAN_FALSE;
    }
    form(c, x, y, out);
    return GAN_TRUE;
}

// Lines are not supported by either model.
inline Gan_Bool lineProjectUnsupported(const Gan_Camera_f* c, const char* file)
{
    if (c->fx == 0.0f || c->fy == 0.0f || c->zh == 0.0f)
        gan_err_register_fresh("gbLineProject", GAN_ERROR_DIVISION_BY_ZERO, file, __LINE__, "");
    else
        gan_err_register_fresh("gbLineProject", GAN_ERROR_NOT_IMPLEMENTED, file, __LINE__, "");
    return GAN_FALSE;
}

inline Gan_Bool lineBackprojectUnsupported(const char* file)
{
    gan_err_register_fresh("gbLineBackproject", GAN_ERROR_NOT_IMPLEMENTED, file, __LINE__, "");
    return GAN_FALSE;
}

// Fills the common fields, k0..k11 and the model's operations.
inline Gan_Bool buildCamera(Gan_Camera_f* camera, Gan_CameraType type, const Gan_CameraFuncs_f& funcs, float zh,
                            float fx, float fy, float x0, float y0, const float k[12])
{
    if (!camera || !k || !gan_cameraf_set_common_fields(camera, type, zh, fx, fy, x0, y0)) return GAN_FALSE;
    for (int i = 0; i < 12; ++i) camera->nonlinear.par[i] = k[i];
    camera->linked = nullptr;
    camera->funcs = funcs;
    return GAN_TRUE;
}

}  // namespace fcw
