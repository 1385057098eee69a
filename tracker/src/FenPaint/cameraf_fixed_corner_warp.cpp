/*
 * Supplies the camera model that warps a normalised point on its way into the image, and the
 * builder that installs it. Projection divides by depth, adds the warp's displacement, then
 * applies the camera's scale and offset; back-projection undoes these in reverse, using the Newton
 * solver for the warp. Callers reach the operations through a function table, which the builder
 * registers and stores in the camera. Line operations always fail.
 */
#include <cstring>
#include <mutex>

#include "FenPaint/fixed_corner_warp_model.h"

static const char* const kFile = "FenPaint/cameraf_fixed_corner_warp";

namespace {

Gan_Bool pointProject(const Gan_Camera_f* c, const Gan_Vector3_f* X, Gan_Vector3_f* p, Gan_PositionState_f*,
                      Gan_Matrix22_f* HX, void* HC, int* errorCode)
{
    if (X->z == 0.0f) return fcw::fail(errorCode, "gbPointProject", GAN_ERROR_DIVISION_BY_ZERO, kFile, __LINE__);
    float x = X->x, y = X->y;
    if (X->z != 1.0f) {
        x /= X->z;
        y /= X->z;
    }
    const float* k = c->nonlinear.par;
    const fcw::Warp d = fcw::displacement(k, x, y);
    fcw::form(c, x + d.dx, y + d.dy, p);
    // HX is the derivative by the normalised point (X/Z, Y/Z), not by X itself: the warp's
    // Jacobian with its rows scaled by fx and fy.
    if (HX) {
        float J[4];
        fcw::jacobian(k, x, y, J);
        HX->xx = c->fx * J[0];
        HX->xy = c->fx * J[1];
        HX->yx = c->fy * J[2];
        HX->yy = c->fy * J[3];
    }
    if (HC) {
        Gan_Camera_f* H = static_cast<Gan_Camera_f*>(HC);
        // HC must point to two cameras: the first takes the derivatives of image x by the camera's
        // parameters, the second those of image y. Clearing both leaves zero where a parameter has
        // no influence, such as fy on x.
        std::memset(H, 0, 2 * sizeof(Gan_Camera_f));
        H[0].type = H[1].type = GAN_FIXED_CORNER_WARP;
        const float ax = 0.25f - x * x, ay = 0.25f - y * y;
        float* u = H[0].nonlinear.par;
        H[0].fx = x + d.dx;
        H[0].x0 = 1.0f;
        // Each coefficient's derivative is its factor in the displacement times fx. At x = y = 0,
        // ay is 0.25 and u[1] is 4 * fx * 0.25 * 0.5 = 0.5 * fx.
        u[1] = 4.0f * c->fx * ay * (0.5f - x);
        u[3] = 4.0f * c->fx * ay * (0.5f + x);
        u[4] = 4.0f * c->fx * ax * (0.5f - y);
        u[6] = 4.0f * c->fx * ax * (0.5f + y);
        u[8] = c->fx * x * ax;
        u[9] = c->fx * y * ay;
        float* v = H[1].nonlinear.par;
        H[1].fy = y + d.dy;
        H[1].y0 = 1.0f;
        v[0] = 4.0f * c->fy * ay * (0.5f - x);
        v[2] = 4.0f * c->fy * ay * (0.5f + x);
        v[5] = 4.0f * c->fy * ax * (0.5f - y);
        v[7] = 4.0f * c->fy * ax * (0.5f + y);
        v[10] = c->fy * x * ax;
        v[11] = c->fy * y * ay;
    }
    return GAN_TRUE;
}

Gan_Bool pointBackproject(const Gan_Camera_f* c, const Gan_Vector3_f* p, Gan_Vector3_f* X, Gan_PositionState_f* pos,
                          int* errorCode)
{
    static const char kName[] = "gbPointBackproject";
    if (c->fx == 0.0f || c->fy == 0.0f || c->zh == 0.0f)
        return fcw::fail(errorCode, kName, GAN_ERROR_DIVISION_BY_ZERO, kFile, __LINE__);
    if (p->z == 0.0f) return fcw::fail(errorCode, kName, GAN_ERROR_DIVISION_BY_ZERO, kFile, __LINE__);
    float tx, ty, x, y;
    fcw::normalise(c, p, &tx, &ty);
    if (!fcw::solveWithState(c, p, tx, ty, &x, &y, pos, errorCode, kFile)) {
        // Without an error code the solver has already traced the cause, and this adds the
        // operation's name; with one, the code alone carries the failure.
        if (!errorCode) gan_err_register(kName, GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    *X = Gan_Vector3_f{x, y, 1.0f};
    return GAN_TRUE;
}

Gan_Bool pointAddDistortion(const Gan_Camera_f* c, const Gan_Vector3_f* in, Gan_Vector3_f* out, Gan_PositionState_f*,
                            int* errorCode)
{
    return fcw::warpImagePoint(c, in, out, errorCode, "gbPointAddDistortion", kFile);
}

Gan_Bool pointRemoveDistortion(const Gan_Camera_f* c, const Gan_Vector3_f* in, Gan_Vector3_f* out,
                               Gan_PositionState_f* pos, int* errorCode)
{
    return fcw::unwarpImagePoint(c, in, out, pos, errorCode, "gbPointRemoveDistortion", kFile);
}

Gan_Bool lineProject(const Gan_Camera_f* c, const Gan_Vector3_f*, Gan_Vector3_f*)
{
    return fcw::lineProjectUnsupported(c, kFile);
}

Gan_Bool lineBackproject(const Gan_Camera_f*, const Gan_Vector3_f*, Gan_Vector3_f*)
{
    return fcw::lineBackprojectUnsupported(kFile);
}

// The entries are positional, and back-projection and the two distortion functions share one
// signature, so a swap among them would still compile.
const Gan_CameraFuncs_f kFuncs = {pointProject, pointBackproject, pointAddDistortion, pointRemoveDistortion,
                                  lineProject, lineBackproject};

}  // namespace

Gan_Bool gbCameraBuildFixedCornerWarp_f(Gan_Camera_f* camera, float zh, float fx, float fy, float x0, float y0,
                                        const float k[12])
{
    static std::once_flag registered;
    // Registration happens on the first build, even a failing one, and concurrent builders wait
    // for it.
    std::call_once(registered, [] { gan_camera_register_model(GAN_FIXED_CORNER_WARP, nullptr, &kFuncs); });
    if (!fcw::buildCamera(camera, GAN_FIXED_CORNER_WARP, kFuncs, zh, fx, fy, x0, y0, k)) {
        gan_err_register("gbCameraBuildFixedCornerWarp_f", GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    return GAN_TRUE;
}
