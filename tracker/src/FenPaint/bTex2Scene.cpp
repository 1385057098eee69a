/*
 * Computes the homography that carries four texture corners onto four scene corners, after
 * optional back-projection through a camera and removal of a transformation M. Each quadrilateral
 * gets a matrix taking the unit square onto it, and the exact solution chains the scene's matrix
 * with the inverse of the texture's. If that fails, a least-squares fit takes over. The result's
 * sign is then settled against the scene vectors, and the output is written only on success.
 */
#include "FenPaint/bTex2Scene.h"

#include <cmath>

static const char* const kFile = "FenPaint/bTex2Scene";

// K takes (0,0), (1,0), (0,1) and (1,1) to points 0, 1, 2 and 3, so corner 3 is opposite corner 0,
// not next in a walk round the outline.
Gan_Bool bComputeCanonicalTransformation(const Gan_Vector3 points[4], Gan_Matrix33* K)
{
    double px[4], py[4];
    for (int i = 3; i >= 0; --i) {
        const double w = points[i].z;
        if (w == 1.0) {
            px[i] = points[i].x;
            py[i] = points[i].y;
            continue;
        }
        // The negated comparison also rejects a NaN weight.
        if (!(std::fabs(w) >= 1e-6)) {
            VEXA_TRACE_NEW("bComputeCanonicalTransformation", GAN_ERROR_INCOMPATIBLE, kFile);
            return GAN_FALSE;
        }
        px[i] = points[i].x / w;
        py[i] = points[i].y / w;
    }
    const double dx = px[1] - px[3], dy = py[1] - py[3];
    const double ex = px[2] - px[3], ey = py[2] - py[3];
    const double D = dy * ex - dx * ey;
    // D vanishes when corners 1, 2 and 3 are collinear: (2,0), (0,2), (1,1) give 1 - 1 = 0.
    // Passing also means dx and dy are not both zero, which the division for e needs.
    if (!(std::fabs(D) >= 1e-9)) {
        VEXA_TRACE_NEW("bComputeCanonicalTransformation", GAN_ERROR_INCOMPATIBLE, kFile);
        return GAN_FALSE;
    }
    // Corners (0,0), (4,0), (1,2), (3,2) give r = -2, t = 0, D = 4, so g = 1 and e = 0; K then
    // sends (1,1) to (6,4,2), which is (3,2).
    const double r = px[0] - px[1] - px[2] + px[3];
    const double t = py[0] - py[1] - py[2] + py[3];
    const double g = (r * dy - dx * t) / D;
    const double e = std::fabs(dx) > std::fabs(dy) ? (r - ex * g) / dx : (t - ey * g) / dy;
    K->xx = px[1] * (e + 1) - px[0];
    K->xy = px[2] * (g + 1) - px[0];
    K->xz = px[0];
    K->yx = py[1] * (e + 1) - py[0];
    K->yy = py[2] * (g + 1) - py[0];
    K->yz = py[0];
    K->zx = e;
    K->zy = g;
    K->zz = 1.0;
    return GAN_TRUE;
}

static Gan_Bool bComputeFourPointTransformation(const Gan_Vector3 t[4], const Gan_Vector3 s[4], Gan_Matrix33* H)
{
    Gan_Matrix33 Kt, Ks, Kti;
    if (!bComputeCanonicalTransformation(t, &Kt) || !bComputeCanonicalTransformation(s, &Ks) ||
        !vexa::mat33Invert(Kt, &Kti)) {
        VEXA_TRACE_ADD("bComputeFourPointTransformation", GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    *H = vexa::mat33Mul(Ks, Kti);
    return GAN_TRUE;
}

Gan_Bool bTex2Scene(const Gan_Vector3 scene[4], const Gan_Vector3 texture[4], const Gan_Matrix33* M,
                    const Gan_Camera* camera, Gan_Matrix33* H, Gan_Bool wideField)
{
    if (!scene || !texture || !H) {
        VEXA_TRACE_NEW("bTex2Scene", GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    Gan_Matrix33 Mi;
    if (M && !vexa::mat33Invert(*M, &Mi)) {
        VEXA_TRACE_ADD("bTex2Scene", GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    Gan_Vector3 s[4], t[4];
    for (int i = 0; i < 4; ++i) {
        if (camera) {
            if (!vexa::cameraBackproject(camera, scene[i], &s[i])) {
                VEXA_TRACE_ADD("bTex2Scene", GAN_ERROR_FAILURE, kFile);
                return GAN_FALSE;
            }
        } else {
            s[i] = scene[i];
        }
        if (M) s[i] = vexa::mat33MulVec(Mi, s[i]);
        t[i] = texture[i];
    }
    Gan_Matrix33 Hp;
    // These stay identity on the exact path, so the final product serves both paths.
    Gan_Matrix33 Nt = vexa::mat33Identity(), Ns = vexa::mat33Identity();
    if (!bComputeFourPointTransformation(t, s, &Hp)) {
        // Least-squares fallback on normalised points; the trace entry above stays.
        if (!vexa::vec3NormalizeSet(t, 4, &Nt) || !vexa::vec3NormalizeSet(s, 4, &Ns) ||
            !vexa::homog33FitPairs(t, s, 4, &Hp)) {
            VEXA_TRACE_ADD("bTex2Scene", GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
    }
    // A homography's overall sign is arbitrary, so each dot product tells whether a mapped corner
    // points along its scene vector or against it.
    double d[4], sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        const Gan_Vector3 p = vexa::mat33MulVec(Hp, t[i]);
        d[i] = p.x * s[i].x + p.y * s[i].y + p.z * s[i].z;
        sum += d[i];
    }
    // Outside wide-field mode every corner must lie on the side the sum picks.
    const bool flip = sum < 0.0;
    if (!wideField)
        for (int i = 0; i < 4; ++i)
            if (!(flip ? d[i] < 0.0 : d[i] > 0.0)) {
                VEXA_TRACE_NEW("bTex2Scene", GAN_ERROR_INCOMPATIBLE, kFile);
                return GAN_FALSE;
            }
    if (flip) {
        double* h = vexa::mat33Data(Hp);
        for (int i = 0; i < 9; ++i) h[i] = -h[i];
    }
    Gan_Matrix33 Nti;
    if (!vexa::mat33Invert(Nt, &Nti)) {
        VEXA_TRACE_ADD("bTex2Scene", GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    *H = vexa::mat33Mul(vexa::mat33Mul(Ns, Hp), Nti);
    return GAN_TRUE;
}

Gan_Bool bTex2SceneCamera(const Gan_Vector3 scene[4], const Gan_Vector3 texture[4], const Gan_Matrix33* M,
                          const Gan_Camera* camera, Gan_Matrix33* H)
{
    // With no camera the strict corner test applies.
    const Gan_Bool wide = (camera && vexa::cameraModelCode(camera) == 16) ? GAN_TRUE : GAN_FALSE;
    return bTex2Scene(scene, texture, M, camera, H, wide);
}
