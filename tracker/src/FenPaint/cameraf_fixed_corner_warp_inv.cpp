/*
 * Supplies the mirror-image camera model: projection solves for the point that the warp carries to
 * the given one, while back-projection applies the warp directly. The iterative step therefore
 * sits in projection and in adding distortion, and those two use the position state to begin from
 * the last solution. The builder registers the function table once and stores it in each camera it
 * fills.
 */
#include <mutex>

#include "FenPaint/fixed_corner_warp_model.h"

static const char* const kFile = "FenPaint/cameraf_fixed_corner_warp_inv";

namespace {

Gan_Bool pointProject(const Gan_Camera_f* c, const Gan_Vector3_f* X, Gan_Vector3_f* p, Gan_PositionState_f* pos,
                      Gan_Matrix22_f*, void*, int* errorCode)
{
    static const char kName[] = "gbPointProject ";
    if (c->fx == 0.0f || c->fy == 0.0f || c->zh == 0.0f)
        return fcw::fail(errorCode, kName, GAN_ERROR_DIVISION_BY_ZERO, kFile, __LINE__);
    if (X->z == 0.0f) return fcw::fail(errorCode, kName, GAN_ERROR_DIVISION_BY_ZERO, kFile, __LINE__);
    float tx = X->x, ty = X->y, x, y;
    if (X->z != 1.0f) {
        tx /= X->z;
        ty /= X->z;
    }
    // Solves W(x, y) = (X/Z, Y/Z). If the start from a valid state fails, the solve is repeated
    // from the default start; p is written only after success.
    if (!fcw::solveWithState(c, X, tx, ty, &x, &y, pos, errorCode, kFile)) {
        if (!errorCode) gan_err_register(kName, GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    fcw::form(c, x, y, p);
    return GAN_TRUE;
}

Gan_Bool pointBackproject(const Gan_Camera_f* c, const Gan_Vector3_f* p, Gan_Vector3_f* X, Gan_PositionState_f*,
                          int* errorCode)
{
    if (p->z == 0.0f) return fcw::fail(errorCode, "gbPointBackproject", GAN_ERROR_DIVISION_BY_ZERO, kFile, __LINE__);
    float x, y;
    // The normalised image point is what pointProject solved for, so warping it gives X/Z and Y/Z
    // back. With k[3] = 0.1 alone, (0.5, 0) becomes (0.6, 0).
    fcw::normalise(c, p, &x, &y);
    const fcw::Warp d = fcw::displacement(c->nonlinear.par, x, y);
    *X = Gan_Vector3_f{x + d.dx, y + d.dy, 1.0f};
    return GAN_TRUE;
}

Gan_Bool pointAddDistortion(const Gan_Camera_f* c, const Gan_Vector3_f* in, Gan_Vector3_f* out,
                            Gan_PositionState_f* pos, int* errorCode)
{
    // Adding and removing distortion use the opposite helpers to the forward model, since
    // projection here is the inverse warp.
    return fcw::unwarpImagePoint(c, in, out, pos, errorCode, "gbPointAddDistortion", kFile);
}

Gan_Bool pointRemoveDistortion(const Gan_Camera_f* c, const Gan_Vector3_f* in, Gan_Vector3_f* out,
                               Gan_PositionState_f*, int* errorCode)
{
    return fcw::warpImagePoint(c, in, out, errorCode, "gbPointRemoveDistortion", kFile);
}

Gan_Bool lineProject(const Gan_Camera_f* c, const Gan_Vector3_f*, Gan_Vector3_f*)
{
    return fcw::lineProjectUnsupported(c, kFile);
}

Gan_Bool lineBackproject(const Gan_Camera_f*, const Gan_Vector3_f*, Gan_Vector3_f*)
{
    return fcw::lineBackprojectUnsupported(kFile);
}

const Gan_CameraFuncs_f kFuncs = {pointProject, pointBackproject, pointAddDistortion, pointRemoveDistortion,
                                  lineProject, lineBackproject};

}  // namespace

Gan_Bool gbCameraBuildFixedCornerWarpInv_f(Gan_Camera_f* camera, float zh, float fx, float fy, float x0, float y0,
                                        const float k[12])
{
    static std::once_flag registered;
    std::call_once(registered, [] { gan_camera_register_model(GAN_FIXED_CORNER_WARP_INV, nullptr, &kFuncs); });
    // A null camera, a null coefficient array or rejected common fields end here, and this entry
    // names the builder in the trace.
    if (!fcw::buildCamera(camera, GAN_FIXED_CORNER_WARP_INV, kFuncs, zh, fx, fy, x0, y0, k)) {
        gan_err_register("gbCameraBuildFixedCornerWarpInv_f", GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    return GAN_TRUE;
}
