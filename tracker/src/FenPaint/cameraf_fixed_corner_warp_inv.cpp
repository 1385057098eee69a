#include <cstring>
#include <mutex>

#include "FenPaint/fixed_corner_warp.h"

static const char* const kFile = "FenPaint/cameraf_fixed_corner_warp_inv";

namespace {

Gan_Bool fail(int* errorCode, const char* name, int code, int line)
{
    if (errorCode) *errorCode = code;
    else gan_err_register_fresh(name, code, kFile, line, "");
    return GAN_FALSE;
}

void normalise(const Gan_Camera_f* c, const Gan_Vector3_f* p, float* x, float* y)
{
    *x = (p->x * c->zh - c->x0 * p->z) / (c->fx * p->z);
    *y = (p->y * c->zh - c->y0 * p->z) / (c->fy * p->z);
}

void form(const Gan_Camera_f* c, float x, float y, Gan_Vector3_f* out)
{
    out->x = c->fx * x + c->x0;
    out->y = c->fy * y + c->y0;
    out->z = c->zh;
}

void storeState(Gan_PositionState_f* pos, const Gan_Vector3_f* in, float x, float y)
{
    if (!pos) return;
    pos->valid = 1;
    pos->last_in = *in;
    pos->last_out = Gan_Vector3_f{x, y, 1.0f};
}

// Inverse warp from the position state's solution, then from the default start.
Gan_Bool solveWithState(const Gan_Camera_f* c, const Gan_Vector3_f* in, float tx, float ty, float* x, float* y,
                        Gan_PositionState_f* pos, int* errorCode)
{
    if (pos && pos->valid) {
        const float start[2] = {pos->last_out.x, pos->last_out.y};
        int code = 0;
        if (fcw::solve(c->nonlinear.par, tx, ty, start, x, y, &code, kFile)) {
            storeState(pos, in, *x, *y);
            return GAN_TRUE;
        }
    }
    if (!fcw::solve(c->nonlinear.par, tx, ty, nullptr, x, y, errorCode, kFile)) return GAN_FALSE;
    storeState(pos, in, *x, *y);
    return GAN_TRUE;
}

Gan_Bool pointProject(const Gan_Camera_f* c, const Gan_Vector3_f* X, Gan_Vector3_f* p, Gan_PositionState_f* pos,
                      Gan_Matrix22_f*, void*, int* errorCode)
{
    static const char kName[] = "gbPointProject ";
    if (c->fx == 0.0f || c->fy == 0.0f || c->zh == 0.0f)
        return fail(errorCode, kName, GAN_ERROR_DIVISION_BY_ZERO, __LINE__);
    if (X->z == 0.0f) return fail(errorCode, kName, GAN_ERROR_DIVISION_BY_ZERO, __LINE__);
    float tx = X->x, ty = X->y, x, y;
    if (X->z != 1.0f) {
        tx /= X->z;
        ty /= X->z;
    }
    if (!solveWithState(c, X, tx, ty, &x, &y, pos, errorCode)) {
        if (!errorCode) gan_err_register(kName, GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    form(c, x, y, p);
    return GAN_TRUE;
}

Gan_Bool pointBackproject(const Gan_Camera_f* c, const Gan_Vector3_f* p, Gan_Vector3_f* X, Gan_PositionState_f*,
                          int* errorCode)
{
    if (p->z == 0.0f) return fail(errorCode, "gbPointBackproject", GAN_ERROR_DIVISION_BY_ZERO, __LINE__);
    float x, y;
    normalise(c, p, &x, &y);
    const fcw::Warp d = fcw::displacement(c->nonlinear.par, x, y);
    *X = Gan_Vector3_f{x + d.dx, y + d.dy, 1.0f};
    return GAN_TRUE;
}

Gan_Bool pointAddDistortion(const Gan_Camera_f* c, const Gan_Vector3_f* in, Gan_Vector3_f* out,
                            Gan_PositionState_f* pos, int* errorCode)
{
    static const char kName[] = "gbPointAddDistortion";
    if (in->z == 0.0f) {
        if (errorCode) *errorCode = GAN_ERROR_DIVISION_BY_ZERO;
        gan_err_register_fresh(kName, GAN_ERROR_DIVISION_BY_ZERO, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    float tx, ty, x, y;
    normalise(c, in, &tx, &ty);
    if (!solveWithState(c, in, tx, ty, &x, &y, pos, errorCode)) {
        gan_err_register(kName, GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    form(c, x, y, out);
    return GAN_TRUE;
}

Gan_Bool pointRemoveDistortion(const Gan_Camera_f* c, const Gan_Vector3_f* in, Gan_Vector3_f* out,
                               Gan_PositionState_f*, int* errorCode)
{
    if (in->z == 0.0f) return fail(errorCode, "gbPointRemoveDistortion", GAN_ERROR_DIVISION_BY_ZERO, __LINE__);
    const float X = in->x * c->zh / in->z, Y = in->y * c->zh / in->z;
    const float x = (X - c->x0) / c->fx, y = (Y - c->y0) / c->fy;
    const fcw::Warp d = fcw::displacement(c->nonlinear.par, x, y);
    form(c, x + d.dx, y + d.dy, out);
    return GAN_TRUE;
}

Gan_Bool lineProject(const Gan_Camera_f* c, const Gan_Vector3_f*, Gan_Vector3_f*)
{
    if (c->fx == 0.0f || c->fy == 0.0f || c->zh == 0.0f)
        gan_err_register_fresh("gbLineProject", GAN_ERROR_DIVISION_BY_ZERO, kFile, __LINE__, "");
    else
        gan_err_register_fresh("gbLineProject", GAN_ERROR_NOT_IMPLEMENTED, kFile, __LINE__, "");
    return GAN_FALSE;
}

Gan_Bool lineBackproject(const Gan_Camera_f*, const Gan_Vector3_f*, Gan_Vector3_f*)
{
    gan_err_register_fresh("gbLineBackproject", GAN_ERROR_NOT_IMPLEMENTED, kFile, __LINE__, "");
    return GAN_FALSE;
}

const Gan_CameraFuncs_f kFuncs = {pointProject, pointBackproject, pointAddDistortion, pointRemoveDistortion,
                                  lineProject, lineBackproject};

}  // namespace

Gan_Bool gbCameraBuildFixedCornerWarpInv_f(Gan_Camera_f* camera, float zh, float fx, float fy, float x0, float y0,
                                        const float k[12])
{
    static std::once_flag registered;
    std::call_once(registered, [] { gan_camera_register_model(GAN_FIXED_CORNER_WARP_INV, nullptr, &kFuncs); });
    if (!camera || !k || !gan_cameraf_set_common_fields(camera, GAN_FIXED_CORNER_WARP_INV, zh, fx, fy, x0, y0)) {
        gan_err_register("gbCameraBuildFixedCornerWarpInv_f", GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    for (int i = 0; i < 12; ++i) camera->nonlinear.par[i] = k[i];
    camera->linked = nullptr;
    camera->funcs = kFuncs;
    return GAN_TRUE;
}
