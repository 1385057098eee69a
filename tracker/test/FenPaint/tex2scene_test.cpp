// Texture-to-scene homographies against OpenCV's perspective transform.
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "FenPaint/bTex2Scene.h"
#include "testing/processor_test_util.h"

using namespace proctest;

namespace {

void expectProportional(const Gan_Matrix33& H, const cv::Mat& P, double tol)
{
    const double s = H.zz / P.at<double>(2, 2);
    ASSERT_GT(s, 0.0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((&H.xx)[i] / s, P.at<double>(i / 3, i % 3), tol) << i;
}

}  // namespace

TEST(TextureToScene, MatchesGetPerspectiveTransform)
{
    const cv::Point2f tex[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const cv::Point2f scene[4] = {{10, 20}, {110, 25}, {5, 130}, {120, 140}};
    Gan_Vector3 t[4], s[4];
    for (int i = 0; i < 4; ++i) {
        t[i] = Gan_Vector3{tex[i].x, tex[i].y, 1.0};
        s[i] = Gan_Vector3{scene[i].x, scene[i].y, 1.0};
    }
    Gan_Matrix33 H;
    ASSERT_TRUE(bTex2SceneCamera(s, t, nullptr, nullptr, &H));
    expectProportional(H, cv::getPerspectiveTransform(tex, scene), 1e-4);
    // With M given every scene vector is first multiplied by M^-1.
    const Gan_Matrix33 M = mat(2, 0, 1, 0, 2, 3, 0, 0, 1);
    Gan_Matrix33 Mi, HM;
    gan_mat33_invert_q(&M, &Mi);
    cv::Point2f moved[4];
    for (int i = 0; i < 4; ++i) {
        const Gan_Vector3 q = gan_mat33_multv3_s(&Mi, &s[i]);
        moved[i] = cv::Point2f(float(q.x / q.z), float(q.y / q.z));
    }
    ASSERT_TRUE(bTex2Scene(s, t, &M, nullptr, &HM, GAN_FALSE));
    expectProportional(HM, cv::getPerspectiveTransform(tex, moved), 1e-4);
}

TEST(TextureToScene, OrientationAndDegenerateCases)
{
    Gan_Vector3 t[4] = {{0, 0, 1}, {2, 0, 1}, {0, 3, 1}, {2.5, 3.5, 1}}, s[4];
    Gan_Matrix33 H;
    ASSERT_TRUE(bTex2Scene(t, t, nullptr, nullptr, &H, GAN_FALSE));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((&H.xx)[i] / H.zz, (i % 4 == 0) ? 1.0 : 0.0, 1e-9);
    for (int i = 0; i < 4; ++i) s[i] = Gan_Vector3{-t[i].x, -t[i].y, -1.0};
    ASSERT_TRUE(bTex2Scene(s, t, nullptr, nullptr, &H, GAN_FALSE));
    EXPECT_LT(H.zz, 0.0);  // H = -I up to a positive scale
    EXPECT_NEAR(H.xx / H.zz, 1.0, 1e-9);
    // One point on the other side fails unless the camera is wide-field.
    for (int i = 0; i < 4; ++i) s[i] = t[i];
    s[3] = Gan_Vector3{-t[3].x, -t[3].y, -1.0};
    EXPECT_FALSE(bTex2Scene(s, t, nullptr, nullptr, &H, GAN_FALSE));
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
    // A point at infinity fails the canonical transformation.
    Gan_Vector3 inf[4] = {{0, 0, 1}, {1, 0, 1e-7}, {0, 1, 1}, {1, 1, 1}};
    Gan_Matrix33 K;
    gan_err_flush_trace();
    EXPECT_FALSE(bComputeCanonicalTransformation(inf, &K));
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
    // Three collinear texture points: the least-squares fallback answers, the four-point failure stays
    // on the trace.
    Gan_Vector3 col[4] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {1, 1, 1}};
    gan_err_flush_trace();
    bTex2Scene(col, col, nullptr, nullptr, &H, GAN_FALSE);
    bool sawFourPoint = false;
    for (const auto& r : traceRecords()) sawFourPoint |= std::string(r.func_name) == "bComputeFourPointTransformation";
    EXPECT_TRUE(sawFourPoint);
}
