/*
 * Holds the geometry helpers behind the tracker: pixel usage and motion limits, the tracking
 * camera, homography decomposition, drift correction and the offset of a layer from its plane.
 * Drift correction takes fractional powers of one correction matrix and applies them across a
 * range of frames. The offset rebuilds the layer's plane in 3D from its four corners, shifts it
 * along its normal, projects it back and fits a homography to the corner pairs. Those two throw
 * TrackerError on failure, while the decomposition and camera helpers return false.
 */
#include "Tracker/OffsetHomography.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <vexacore/TrackerError.h>

#include "FenPaint/bTex2Scene.h"
#include "common/core_common.h"
#include "stabilise/matrix_square_root.h"

namespace Vexa {

double suggestPixelUsageForCount(int32_t pixelCount)
{
    // Larger areas get a smaller share, and each limit belongs to the step it closes: 50000 gives
    // 0.9 and 50001 gives 0.5. A count of zero or less gives -1.
    if (pixelCount <= 0) return -1.0;
    if (pixelCount <= 50000) return 0.9;
    if (pixelCount <= 80000) return 0.5;
    if (pixelCount <= 300000) return 0.3;
    return 0.2;
}

bool buildTrackingCamera(int32_t width, int32_t height, Gan_Camera* camera)
{
    if (!camera || width <= 0 || height <= 0) return false;
    // Half sizes, which also serve as the image centre: 1920 by 1080 gives 960 and 540.
    const double w = 0.5 * double(width), h = 0.5 * double(height);
    if (!vexa::cameraBuildLinear(camera, w, 25.0, 25.0, w, h)) return false;
    vexa::cameraInternalize(camera);
    return true;
}

static uint32_t maxMotionAxis(double v)
{
    // A value that is not finite gets the same limit as no motion at all, 15.
    if (!std::isfinite(v)) return 15u;
    // Twice the magnitude, rounded to nearest, plus 15. For -3.3 that is floor(6.6 + 0.5) + 15 =
    // 22.
    const double r = std::floor(2.0 * std::fabs(v) + 0.5) + 15.0;
    // Converting a double beyond the range of uint32_t is undefined, so large values are capped
    // before the cast.
    if (r >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return uint32_t(r);
}

void motionHeuristicToMaxMotion(double heuristicX, double heuristicY, uint32_t* maxX, uint32_t* maxY)
{
    // Either output may be null when only one axis is wanted.
    if (maxX) *maxX = maxMotionAxis(heuristicX);
    if (maxY) *maxY = maxMotionAxis(heuristicY);
}

bool decomposeHomographyComponents(const Gan_Matrix33* homography, HomographyComponents* components, double angle)
{
    if (!homography || !components) return false;
    return bDecomposeHomography(homography, components, angle) == GAN_TRUE;
}

namespace {

// Singular up to scale: |det H| against the cube of its size (the Frobenius norm over sqrt 3, which
// is 1 for the identity), so a homography's free scale does not decide.
bool singularHomography(const Gan_Matrix33& H)
{
    // Scaling H by 10 multiplies this size by 10 and both the determinant and the cube by 1000, so
    // the comparison below does not change.
    const double size = gan_mat33_Fnorm_s(&H) / std::sqrt(3.0);
    return size == 0.0 || std::fabs(gan_mat33_det_s(&H)) <= 1e-12 * size * size * size;
}

}  // namespace

bool compensateDrift(Gan_Matrix33* homographies, unsigned fromIndex, unsigned toIndex,
                     const Gan_Matrix33* driftHomography)
{
    static const char kMessage[] = "Motion adjustment failed";
    if (!homographies || !driftHomography) throw TrackerError(kMessage, "ConcreteTracker", __LINE__);
    // A singular drift has no fractional powers that are homographies: spreading it would collapse
    // the frames it reaches.
    if (vexa::mat33Finite(*driftHomography) && singularHomography(*driftHomography))
        throw TrackerError("The drift homography is singular", "ConcreteTracker", __LINE__);
    // With equal indices there is no range to spread over, so no frame is read or changed.
    if (fromIndex == toIndex) return true;
    const Gan_Matrix33 A = homographies[fromIndex];
    const Gan_Matrix33 B = homographies[toIndex];
    Gan_Matrix33 Bi;
    // A singular end frame has no correction to spread.
    if (!vexa::mat33Finite(A) || !vexa::mat33Finite(*driftHomography) || !vexa::mat33Invert(B, &Bi))
        throw TrackerError(kMessage, "ConcreteTracker", __LINE__);
    // M carries the end frame B onto drift times A, since M * B = drift * A. Its fractional powers
    // are the partial corrections.
    const Gan_Matrix33 M = vexa::mat33Mul(vexa::mat33Mul(*driftHomography, A), Bi);
    Matrix33RootTable table{};
    if (!bMatrix33GeneralRootInit(&M, 8, &table)) throw TrackerError(kMessage, "ConcreteTracker", __LINE__);
    const unsigned lo = std::min(fromIndex, toIndex), hi = std::max(fromIndex, toIndex);
    const double span = double(toIndex) - double(fromIndex);
    for (unsigned j = lo + 1; j <= hi; ++j) {
        // The share of the correction for frame j. From 2 to 6, frames 3, 4, 5 and 6 get 0.25,
        // 0.5, 0.75 and 1, so frame 6 takes the whole of M and frame 2 is untouched.
        const double t = (double(j) - double(fromIndex)) / span;
        Gan_Matrix33 R;
        if (!bMatrix33GeneralRoot(&table, &R, t)) {
            // The throw skips the release after the loop, so the table is freed here too.
            vMatrix33GeneralRootFree(&table);
            throw TrackerError(kMessage, "ConcreteTracker", __LINE__);
        }
        // The correction multiplies from the left, matching how M was formed.
        homographies[j] = vexa::mat33Mul(R, homographies[j]);
    }
    vMatrix33GeneralRootFree(&table);
    return true;
}

bool computeOffsetHomography(const Gan_Camera* camera, const Gan_Vector2* p0, const Gan_Vector2* p1,
                             const Gan_Vector2* p2, const Gan_Vector2* p3, Gan_Matrix33* homography,
                             double offset, double aspect)
{
    static const char kLayer[] = "Failed to compute the layer homography.";
    static const char kAxis[] = "Unable to get surface position: Couldn't build third axis.";
    static const char kCorner[] = "Failed to compute the offset corner.";
    if (!camera || !p0 || !p1 || !p2 || !p3 || !homography) throw TrackerError(kLayer, "Offset3D", __LINE__);
    const Gan_Vector2* p[4] = {p0, p1, p2, p3};
    const double zh = vexa::cameraZh(camera);
    Gan_Vector3 scene[4];
    for (int i = 0; i < 4; ++i) {
        // The plane's corner is a homogeneous image point whose third coordinate is the camera's
        // own zh, not 1.
        Gan_Vector3 ip{p[i]->x, p[i]->y, zh};
        if (!vexa::cameraBackproject(camera, ip, &scene[i])) throw TrackerError(kLayer, "Offset3D", __LINE__);
    }
    const double a = aspect;
    // The layer's own coordinates, centred on 0, one unit high and aspect wide: an aspect of 2
    // gives corners at x = -1 and 1, y = -0.5 and 0.5. The order must match p0 to p3.
    const double tex[4][2] = {{-a / 2, -0.5}, {a / 2, -0.5}, {a / 2, 0.5}, {-a / 2, 0.5}};
    Gan_Vector3 texture[4];
    for (int i = 0; i < 4; ++i) texture[i] = Gan_Vector3{tex[i][0], tex[i][1], 1.0};
    Gan_Matrix33 S;
    if (!bTex2SceneCamera(scene, texture, nullptr, nullptr, &S)) throw TrackerError(kLayer, "Offset3D", __LINE__);
    // The root mean square length of S's first two columns. Dividing by it brings those axes to
    // about unit length, so offset is measured in layer heights. Zero means that the plane has no
    // extent to build a normal from.
    const double n = std::sqrt((S.xx * S.xx + S.yx * S.yx + S.zx * S.zx + S.xy * S.xy + S.yy * S.yy + S.zy * S.zy) / 2);
    if (n == 0.0 || !std::isfinite(n)) throw TrackerError(kAxis, "Offset3D", __LINE__);
    const double c0[3] = {S.xx / n, S.yx / n, S.zx / n};
    const double c1[3] = {S.xy / n, S.yy / n, S.zy / n};
    const double c2[3] = {S.xz / n, S.yz / n, S.zz / n};
    // The cross product of the two in-plane axes gives the normal; swapping them would reverse the
    // direction of a positive offset.
    const double c3[3] = {c0[1] * c1[2] - c0[2] * c1[1], c0[2] * c1[0] - c0[0] * c1[2], c0[0] * c1[1] - c0[1] * c1[0]};
    Gan_Vector3 from[4], to[4];
    const double x0 = vexa::cameraX0(camera), y0 = vexa::cameraY0(camera);
    for (int i = 0; i < 4; ++i) {
        const double u = tex[i][0], v = tex[i][1];
        Gan_Vector3 Y;
        // A point on the plane plus offset along the normal. With offset 0 this is S applied to
        // (u, v, 1) and divided by n, which projects to the original corner.
        Y.x = c0[0] * u + c1[0] * v + c3[0] * offset + c2[0];
        Y.y = c0[1] * u + c1[1] * v + c3[1] * offset + c2[1];
        Y.z = c0[2] * u + c1[2] * v + c3[2] * offset + c2[2];
        Gan_Vector3 q;
        if (!vexa::cameraProject(camera, Y, &q)) throw TrackerError(kCorner, "Offset3D", __LINE__);
        // Both sides are taken relative to the camera centre with zh as third coordinate, so the
        // fitted homography acts on centred coordinates and not on raw pixels.
        from[i] = Gan_Vector3{p[i]->x - x0, p[i]->y - y0, zh};
        to[i] = Gan_Vector3{q.x - x0, q.y - y0, zh};
    }
    // A fit that fails must not hand back an undefined matrix as a success.
    if (!vexa::homog33FitPairs(from, to, 4, homography) || !vexa::mat33Finite(*homography))
        throw TrackerError(kLayer, "Offset3D", __LINE__);
    return true;
}

}  // namespace Vexa
