// The fit's host algebra: damping of the normal matrix, the Cholesky solve against OpenCV's, and the
// corner measures of drift and displacement.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "gpu_env.h"

namespace {

using GPU::CLBuffer;
using GPU::CLBuffer2D;
using GPU::Tracker;
using Modes = GPU::CLBufferModes;

GPU::Context* ctx() { return gputest::tracker().context.get(); }

template <typename T>
void fill(CLBuffer& b, const std::vector<T>& v)
{
    ASSERT_EQ(b.count(), v.size());
    std::copy(v.begin(), v.end(), static_cast<T*>(b.host()));
}

TEST(TrackerFitAlgebra, DampingCopiesAndDampsTheDiagonal)
{
    for (const int type : {GPU::CL_TYPE_FLOAT, GPU::CL_TYPE_DOUBLE}) {
        CLBuffer2D s(2, 2, type, Modes::ReadWrite, ctx());
        if (type == GPU::CL_TYPE_FLOAT) fill<float>(s, {4, 2, 2, 3});
        else fill<double>(s, {4, 2, 2, 3});
        CLBuffer2D d(2, 2, GPU::CL_TYPE_DOUBLE, Modes::ReadWrite, ctx());
        ASSERT_TRUE(Tracker::dampNormalMatrix(s, true, d, 1.0));
        const double* out = static_cast<const double*>(d.host());
        EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{8, 2, 2, 6}));
        ASSERT_TRUE(Tracker::dampNormalMatrix(s, false, d, 1e9));
        EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{4 + 1e9, 2, 2, 3 + 1e9}));
    }
    CLBuffer2D s(2, 3, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx());
    CLBuffer2D d(2, 3, GPU::CL_TYPE_DOUBLE, Modes::ReadWrite, ctx());
    EXPECT_FALSE(Tracker::dampNormalMatrix(s, true, d, 1.0));  // not square
    CLBuffer2D square(2, 2, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx());
    CLBuffer2D floatOut(2, 2, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx());
    EXPECT_FALSE(Tracker::dampNormalMatrix(square, true, floatOut, 1.0));  // destination not double
}

TEST(TrackerFitAlgebra, CholeskySolveMatchesOpenCV)
{
    int error = -1;
    {
        CLBuffer2D d(2, 2, GPU::CL_TYPE_DOUBLE, Modes::ReadWrite, ctx());
        fill<double>(d, {4, 2, 2, 3});
        CLBuffer r(2, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx()), x(2, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx());
        fill<float>(r, {2, 1});
        ASSERT_TRUE(Tracker::symmetric_matrix_cholesky(d, r, x, error));
        EXPECT_NEAR(static_cast<const float*>(x.host())[0], 0.5f, 1e-6);
        EXPECT_NEAR(static_cast<const float*>(x.host())[1], 0.0f, 1e-6);
    }
    // A well-conditioned 7 x 7 system A^T A + I against OpenCV's Cholesky solve.
    const int n = 7;
    cv::Mat a(n, n, CV_64F);
    cv::RNG(5).fill(a, cv::RNG::UNIFORM, -1, 1);
    const cv::Mat spd = a.t() * a + cv::Mat::eye(n, n, CV_64F);
    cv::Mat rhs(n, 1, CV_64F);
    cv::RNG(6).fill(rhs, cv::RNG::UNIFORM, -2, 2);
    cv::Mat rf;
    rhs.convertTo(rf, CV_32F);
    rf.convertTo(rhs, CV_64F);  // the solve reads the right side in single precision
    cv::Mat want;
    ASSERT_TRUE(cv::solve(spd, rhs, want, cv::DECOMP_CHOLESKY));
    CLBuffer2D d(n, n, GPU::CL_TYPE_DOUBLE, Modes::ReadWrite, ctx());
    std::copy(spd.begin<double>(), spd.end<double>(), static_cast<double*>(d.host()));
    CLBuffer r(n, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx()), x(n, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx());
    std::copy(rf.begin<float>(), rf.end<float>(), static_cast<float*>(r.host()));
    ASSERT_TRUE(Tracker::symmetric_matrix_cholesky(d, r, x, error));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(static_cast<const float*>(x.host())[i], want.at<double>(i), 1e-5) << i;

    // Not positive definite: no solution, error 17; mismatched sizes: no solution.
    fill<double>(d, std::vector<double>(size_t(n * n), 0.0));
    static_cast<double*>(d.host())[0] = -1;
    EXPECT_FALSE(Tracker::symmetric_matrix_cholesky(d, r, x, error));
    EXPECT_EQ(error, 17);
    CLBuffer shortX(n - 1, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, ctx());
    EXPECT_FALSE(Tracker::symmetric_matrix_cholesky(d, r, shortX, error));
}

TEST(TrackerFitAlgebra, CornerMeasures)
{
    const double zh = 0.5;
    const Gan_ImageWindow window{30, 40, 10, 20}, frame{0, 0, 101, 80};
    const Gan_Matrix33 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A shift of (3, -4) pixels: translation entries in units of zh.
    const Gan_Matrix33 shift = {1, 0, 3 / zh, 0, 1, -4 / zh, 0, 0, 1};
    EXPECT_NEAR(Tracker::driftMeasure(zh, identity, shift, window, frame), 5.0 / 20.0, 1e-12);
    Quillon::GanVector2 d = Tracker::maxCornerDisplacement(zh, identity, shift, window, frame);
    EXPECT_NEAR(d.x, 3.0, 1e-12);
    EXPECT_NEAR(d.y, 4.0, 1e-12);
    // A zoom by 2 about the frame centre (50, 40): the corner farthest from it moves most.
    const Gan_Matrix33 zoom = {2, 0, 0, 0, 2, 0, 0, 0, 1};
    d = Tracker::maxCornerDisplacement(zh, identity, zoom, window, frame);
    EXPECT_NEAR(d.x, 20.0, 1e-12);
    EXPECT_NEAR(d.y, 20.0, 1e-12);
    EXPECT_EQ(Tracker::driftMeasure(zh, identity, identity, window, frame), 0.0);
    // A window without height that moved has drifted without bound rather than by 0 / 0.
    EXPECT_EQ(Tracker::driftMeasure(zh, identity, shift, {30, 40, 10, 0}, frame), std::numeric_limits<double>::infinity());
}

}  // namespace
