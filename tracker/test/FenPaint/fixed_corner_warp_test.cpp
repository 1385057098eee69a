// The fixed-corner warp and its two camera models.
#include <cmath>
#include <limits>

#include "FenPaint/fixed_corner_warp.h"
#include "testing/processor_test_util.h"

using namespace proctest;

namespace {

// Checks the warp's analytic derivative, its fixed points, and the two camera models built on it,
// each against values found another way: finite differences, single coefficients, or a round trip
// back to the input. One coefficient set, kK, serves the warp and both cameras; its twelve values
// are distinct and non-zero, so a swapped index or sign changes a result. The solver checks at the
// end bring their own coefficients.
const float kK[12] = {0.02f, -0.015f, 0.01f, 0.025f, -0.02f, 0.012f, 0.018f, -0.01f, 0.05f, -0.04f, 0.03f, 0.06f};

}  // namespace

TEST(FixedCornerWarp, DerivativeMatchesFiniteDifferences)
{
    const double h = 1e-3;
    for (float x : {-0.4f, -0.1f, 0.0f, 0.23f, 0.45f})
        for (float y : {-0.35f, 0.05f, 0.3f}) {
            float J[4];
            fcw::jacobian(kK, x, y, J);
            const fcw::Warp xp = fcw::displacement(kK, float(x + h), y), xm = fcw::displacement(kK, float(x - h), y);
            const fcw::Warp yp = fcw::displacement(kK, x, float(y + h)), ym = fcw::displacement(kK, x, float(y - h));
            // J is row-major and belongs to the warped position, not the displacement: x + dx
            // differentiates to 1 + d(dx)/dx. That is why the two diagonal entries add 1 and the
            // mixed ones do not.
            EXPECT_NEAR(J[0], 1.0 + (xp.dx - xm.dx) / (2 * h), 2e-3);
            EXPECT_NEAR(J[1], (yp.dx - ym.dx) / (2 * h), 2e-3);
            EXPECT_NEAR(J[2], (xp.dy - xm.dy) / (2 * h), 2e-3);
            EXPECT_NEAR(J[3], 1.0 + (yp.dy - ym.dy) / (2 * h), 2e-3);
        }
}

TEST(FixedCornerWarp, CornersFixedAndMidpointsMove)
{
    for (float x : {-0.5f, 0.5f})
        for (float y : {-0.5f, 0.5f}) {
            const fcw::Warp d = fcw::displacement(kK, x, y);
            EXPECT_FLOAT_EQ(d.dx, 0.0f);
            EXPECT_FLOAT_EQ(d.dy, 0.0f);
        }
    // At an edge midpoint a single coefficient remains per axis. The top gives (kK[4], kK[5]) =
    // (-0.02, 0.012); the left edge takes its pair in reverse order, dx = kK[1] = -0.015 and dy =
    // kK[0] = 0.02.
    const fcw::Warp top = fcw::displacement(kK, 0.0f, -0.5f);
    EXPECT_NEAR(top.dx, kK[4], 1e-7);
    EXPECT_NEAR(top.dy, kK[5], 1e-7);
    const fcw::Warp left = fcw::displacement(kK, -0.5f, 0.0f);
    EXPECT_NEAR(left.dx, kK[1], 1e-7);
    EXPECT_NEAR(left.dy, kK[0], 1e-7);
}

TEST(FixedCornerWarp, CamerasRoundTrip)
{
    for (bool inverse : {false, true}) {
        Gan_Camera_f cam{};
        ASSERT_TRUE(inverse ? gbCameraBuildFixedCornerWarpInv_f(&cam, 100.0f, 200.0f, 180.0f, 100.0f, 90.0f, kK)
                            : gbCameraBuildFixedCornerWarp_f(&cam, 100.0f, 200.0f, 180.0f, 100.0f, 90.0f, kK));
        EXPECT_EQ(cam.type, inverse ? GAN_FIXED_CORNER_WARP_INV : GAN_FIXED_CORNER_WARP);
        // The same state goes through every call for all six points, so the round trips must hold
        // whatever an earlier point left in it.
        Gan_PositionState_f state{};
        for (float x : {-0.3f, 0.0f, 0.4f})
            for (float y : {-0.45f, 0.2f}) {
                const Gan_Vector3_f X{x, y, 1.0f};
                Gan_Vector3_f p, back;
                ASSERT_TRUE(cam.funcs.point_project(&cam, &X, &p, &state, nullptr, nullptr, nullptr));
                ASSERT_TRUE(cam.funcs.point_backproject(&cam, &p, &back, &state, nullptr));
                EXPECT_NEAR(back.x / back.z, x, 1e-4);
                EXPECT_NEAR(back.y / back.z, y, 1e-4);
                Gan_Vector3_f d, u;
                ASSERT_TRUE(cam.funcs.point_add_distortion(&cam, &p, &d, &state, nullptr));
                ASSERT_TRUE(cam.funcs.point_remove_distortion(&cam, &d, &u, &state, nullptr));
                // This tolerance is in units of the projected point, unlike the 1e-4 above, which
                // applies to the input coordinates after division by z.
                EXPECT_NEAR(u.x, p.x, 2e-2);
                EXPECT_NEAR(u.y, p.y, 2e-2);
            }
        // Projection derivative of model 10 against finite differences.
        if (!inverse) {
            const Gan_Vector3_f X{0.1f, -0.2f, 1.0f};
            Gan_Vector3_f p, px, py;
            Gan_Matrix22_f HX;
            Gan_Camera_f HC[2];
            ASSERT_TRUE(cam.funcs.point_project(&cam, &X, &p, nullptr, &HX, HC, nullptr));
            const float h = 1e-3f;
            const Gan_Vector3_f Xx{0.1f + h, -0.2f, 1.0f}, Xy{0.1f, -0.2f + h, 1.0f};
            cam.funcs.point_project(&cam, &Xx, &px, nullptr, nullptr, nullptr, nullptr);
            cam.funcs.point_project(&cam, &Xy, &py, nullptr, nullptr, nullptr, nullptr);
            // Dividing by h = 1e-3 magnifies the float rounding of px.x and p.x a thousandfold,
            // and a one-sided difference adds its own error, hence the wide 0.5.
            EXPECT_NEAR(HX.xx, (px.x - p.x) / h, 0.5);
            EXPECT_NEAR(HX.yy, (py.y - p.y) / h, 0.5);
            // HC[0] holds the derivatives of the projected x by the camera parameters and HC[1]
            // those of y; moving the centre by one moves the point by one.
            EXPECT_EQ(HC[0].x0, 1.0f);
            EXPECT_EQ(HC[1].y0, 1.0f);
        }
        // Line operations are not supported; a zero homogeneous coordinate is a division by zero.
        Gan_Vector3_f l{1, 0, 0}, out;
        EXPECT_FALSE(cam.funcs.line_project(&cam, &l, &out));
        EXPECT_EQ(topRecord().code, GAN_ERROR_NOT_IMPLEMENTED);
        const Gan_Vector3_f zero{1, 1, 0};
        int code = 0;
        EXPECT_FALSE(cam.funcs.point_backproject(&cam, &zero, &out, nullptr, &code));
        EXPECT_EQ(code, GAN_ERROR_DIVISION_BY_ZERO);
    }
    // All parameters zero: the solver returns its target at once.
    const float none[12] = {};
    Gan_Vector2_f t{0.2f, -0.1f}, r;
    ASSERT_TRUE(gbComputeUndistortedCoordinates(&t, &r, nullptr, nullptr, none));
    EXPECT_EQ(r.x, t.x);
    // A fold of the warp (singular derivative) fails with code 18.
    const float fold[12] = {0, 0, 0, 0, 0, 0, 0, 0, -4.0f / 0.25f * 0.25f, 0, 0, 0};
    // The start decides the outcome: at the origin the derivative is 1 - 4/4 = 0, while at the
    // target's x = 0.2 the same formula gives 1 - 4(0.25 - 0.12) = 0.48.
    Gan_Vector2_f start{0.0f, 0.0f};
    int code = 0;
    float k2[12];
    for (int i = 0; i < 12; ++i) k2[i] = fold[i];
    k2[8] = -4.0f;  // dX/dx = 1 + k8 (1/4 - 3x^2) = 0 at x = 0
    EXPECT_FALSE(gbComputeUndistortedCoordinates(&t, &r, &start, &code, k2));
    EXPECT_EQ(code, GAN_ERROR_DIVISION_BY_ZERO);
}
