/*
 * Wraps Gandalf's numeric, image and camera calls for the processor core, turning its results into
 * plain bools and pointers. New boolean images go through the same form-or-reshape function as
 * other images, so they share its size checks. Projection adds its own step after the library
 * call, so that accepted points come back at the camera's homogeneous coordinate.
 */
#include "common/core_common.h"

namespace vexa {

bool vec3NormalizeSet(Gan_Vector3* v, unsigned n, Gan_Matrix33* N)
{
    // The normalisation yields a lower triangular matrix, which is expanded to full form only on
    // success; N is not written on failure.
    Gan_LTMatrix33 L;
    if (!gan_vec3_normalize(v, n, 1000, 1e-15, &L)) return false;
    gan_ltmat33_to_mat33_q(&L, N);
    return true;
}

bool homog33FitPairs(const Gan_Vector3* from, const Gan_Vector3* to, unsigned n, Gan_Matrix33* H)
{
    Gan_SymMatEigenStruct sys;
    if (!gan_homog33_form(&sys)) return false;
    bool ok = true;
    // The first pair that is refused ends the loop and skips the solve, but the system is still
    // freed below.
    for (unsigned i = 0; i < n && ok; ++i) ok = gan_homog33_increment_p(&sys, &from[i], &to[i], 1.0) != GAN_FALSE;
    if (ok) ok = gan_homog33_solve(&sys, nullptr, H) != GAN_FALSE;
    gan_homog33_free(&sys);
    return ok;
}

Gan_Image* imageFormOrReshape(Gan_Image* img, int format, int type, int height, int width)
{
    // Negative sizes must be refused before the casts, where -1 would become a huge unsigned
    // number.
    if (height < 0 || width < 0) return nullptr;
    const size_t stride = gan_image_min_stride(Gan_ImageFormat(format), Gan_Type(type), unsigned(width), 0);
    // A zero stride is an error only when there are pixels to store; an image of zero width
    // passes.
    if (stride == 0 && width > 0) return nullptr;
    if (img)
        return gan_image_set_format_type_dims(img, Gan_ImageFormat(format), Gan_Type(type), unsigned(height),
                                              unsigned(width), stride, GAN_TRUE);
    return gan_image_form_gen(nullptr, Gan_ImageFormat(format), Gan_Type(type), unsigned(height), unsigned(width),
                              stride, GAN_TRUE);
}

Gan_Image* imageCopy(const Gan_Image* img) { return gan_image_copy_q(img, nullptr); }

Gan_Image* imageNewBool(int height, int width, bool value)
{
    Gan_Image* img = imageFormOrReshape(nullptr, kFormatGrey, kTypeBool, height, width);
    if (!img) return nullptr;
    gan_image_fill_zero(img);
    // With zero width there are no bits to fill, so the image is returned as it is.
    for (int r = 0; r < height; ++r)
        if (width > 0) gan_image_bit_fill_row(img, unsigned(r), 0, unsigned(width), value ? GAN_TRUE : GAN_FALSE);
    return img;
}

Gan_Image* imageToBool(const Gan_Image* img)
{
    return gan_image_extract_q(img, 0, 0, img->height, img->width, GAN_GREY_LEVEL_IMAGE, GAN_BOOL, GAN_TRUE,
                               nullptr);
}

}  // namespace vexa

namespace vexa {

bool cameraBuildLinear(Gan_Camera* camera, double zh, double fx, double fy, double x0, double y0)
{
    return gan_camera_build_linear(camera, zh, fx, fy, x0, y0) != GAN_FALSE;
}

void cameraInternalize(Gan_Camera* camera) { gan_camera_internalize(camera); }
int cameraModelCode(const Gan_Camera* camera) { return int(camera->type); }
double cameraZh(const Gan_Camera* camera) { return camera->zh; }
double cameraX0(const Gan_Camera* camera) { return camera->x0; }
double cameraY0(const Gan_Camera* camera) { return camera->y0; }

bool cameraBackproject(const Gan_Camera* camera, const Gan_Vector3& imagePoint, Gan_Vector3* ray)
{
    return gan_camera_backproject_point_q(camera, &imagePoint, ray) != GAN_FALSE;
}

bool cameraProject(const Gan_Camera* camera, const Gan_Vector3& point, Gan_Vector3* imagePoint)
{
    // Projects into a local, so the caller's point stays untouched when a check fails.
    Gan_Vector3 p;
    if (!gan_camera_project_point_q(camera, &point, &p)) return false;
    if (p.z == 0.0 || !std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    // Bring the image point to the camera's homogeneous coordinate.
    if (p.z != camera->zh) {
        // With zh = 1, the point (4, 6, 2) gets s = 0.5 and becomes (2, 3, 1).
        const double s = camera->zh / p.z;
        p.x *= s;
        p.y *= s;
        // Assigned rather than scaled, so that it equals zh exactly, without rounding.
        p.z = camera->zh;
    }
    *imagePoint = p;
    return true;
}

}  // namespace vexa
