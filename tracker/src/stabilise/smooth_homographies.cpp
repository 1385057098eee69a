/*
 * Splits a homography by dividing out zz, reading off translation and perspective, and expressing
 * the remaining 2x2 block in axes turned by theta. Fields are written as they are found, so out is
 * complete only when GAN_TRUE comes back.
 */
#include "stabilise/smooth_homographies.h"

#include <cmath>

static const char* const kFile = "stabilise/smooth_homographies";

Gan_Bool bDecomposeHomography(const Gan_Matrix33* H, HomographyComponents* out, double theta)
{
    if (!H || !out || !vexa::mat33Finite(*H) || !std::isfinite(theta)) {
        VEXA_TRACE_NEW("bDecomposeHomography", GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    const double c = std::cos(theta), s = std::sin(theta);
    if (H->zz == 0.0) {
        VEXA_TRACE_NEW("bDecomposeHomography", GAN_ERROR_DIVISION_BY_ZERO, kFile);
        return GAN_FALSE;
    }
    const double tx = H->xz / H->zz, ty = H->yz / H->zz;
    const double p1 = H->zx / H->zz, p2 = H->zy / H->zz;
    out->tx = tx;
    out->ty = ty;
    out->p1 = p1;
    out->p2 = p2;
    // H / zz has A + t p^T as its upper block, so taking t p^T away leaves A.
    const double a00 = H->xx / H->zz - tx * p1, a01 = H->xy / H->zz - tx * p2;
    const double a10 = H->yx / H->zz - ty * p1, a11 = H->yy / H->zz - ty * p2;
    if (a00 == 0.0 && a10 == 0.0) {
        VEXA_TRACE_NEW("bDecomposeHomography", GAN_ERROR_DIVISION_BY_ZERO, kFile);
        return GAN_FALSE;
    }
    // C = R^T A R with R = [c -s; s c].
    const double b00 = a00 * c + a01 * s, b01 = -a00 * s + a01 * c;
    const double b10 = a10 * c + a11 * s, b11 = -a10 * s + a11 * c;
    const double u = c * b00 + s * b10, w = c * b01 + s * b11;
    const double v = -s * b00 + c * b10, z = -s * b01 + c * b11;
    const double r = std::sqrt(u * u + v * v);
    out->phi = std::atan2(v, u);
    out->r = r;
    if (r == 0.0) {
        VEXA_TRACE_NEW("bDecomposeHomography", GAN_ERROR_DIVISION_BY_ZERO, kFile);
        return GAN_FALSE;
    }
    // The second column (w, z) is r R(phi) (k, m), so its dot and cross products with (u, v), over
    // r^2, give k and m. For (u, v) = (0, 2) and (w, z) = (-3, 1), k = 0.5 and m = 1.5.
    out->k = (u * w + v * z) / (r * r);
    out->m = (u * z - v * w) / (r * r);
    return GAN_TRUE;
}
