// The pyramid: level frames and windows, the coarse level, buffer reuse, and a built pyramid whose
// levels are halvings and whose smoothed levels match a renormalised Gaussian of OpenCV scaled to 0..1.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "gpu_env.h"

namespace {

using GPU::Tracker;

std::vector<int> fields(const Gan_ImageWindow& w)
{
    return {w.c0, w.r0, w.width, w.height};
}

cv::Mat host(const GPU::CLBufferBase& b, int rows, int cols, int type)
{
    cv::Mat m(rows, cols, type);
    EXPECT_EQ(clEnqueueReadBuffer(gputest::tracker().context->queue(), b.mem(), CL_TRUE, 0, m.total() * m.elemSize(),
                                  m.data, 0, nullptr, nullptr),
              CL_SUCCESS);
    return m;
}

TEST(TrackerPyramid, WindowHalving)
{
    EXPECT_EQ(fields(Tracker::halveWindow({5, 7, 101, 51}, {0, 0, 500, 500})), (std::vector<int>{2, 3, 50, 25}));
    EXPECT_EQ(fields(Tracker::halveWindow({5, 0, 6, 2}, {0, 0, 4, 4})), (std::vector<int>{2, 0, 2, 1}));
    EXPECT_EQ(fields(Tracker::halveWindow({-3, -1, 7, 3}, {0, 0, 40, 40})), (std::vector<int>{-2, -1, 3, 1}));
}

TEST(TrackerPyramid, AllocationSetsLevelsOnceAndWindowsEveryTime)
{
    Tracker& t = gputest::tracker();
    t.frameWidth = 1920, t.frameHeight = 1080, t.levels = 3, t.topLevel = 2, t.buffersValid = false;
    t.workType = GPU::CL_TYPE_UCHAR;
    t.maxMotionX = t.maxMotionY = 64;
    t.minCoarseWindowSize = 100;
    t.startHomographySet = false;
    t.referenceWindow = {10, 100, 300, 300};
    t.allocatePyramid();
    ASSERT_EQ(t.levelFrames.size(), 4u);
    EXPECT_EQ(fields(t.levelFrames[3]), (std::vector<int>{0, 0, 240, 135}));
    EXPECT_EQ(t.referenceImages.size(), 4u);
    EXPECT_EQ(t.smoothedTargets[2]->width(), 480u);
    EXPECT_EQ(fields(t.levelSearchWindows[0]), (std::vector<int>{0, 36, 374, 428}));
    // Windows 300, 150 and 75 wide: the coarsest covering 100 x 100 is level 1.
    EXPECT_EQ(t.topLevel, 1);
    // Search window at level 1: min(search - window + 1, 2 * (64 >> 1) + 1) per axis.
    EXPECT_EQ(fields(t.searchWindow), (std::vector<int>{-19, -32, 38, 65}));
    EXPECT_EQ(t.correlationImage->width(), 38u);
    EXPECT_EQ(t.homography().xx, 1.0);
    EXPECT_EQ(t.illumination().x, 1.0);

    const auto first = t.referenceImages[0];
    t.referenceWindow = {400, 300, 200, 100};
    t.allocatePyramid();
    EXPECT_EQ(t.referenceImages[0], first);  // same frame size: no new buffers
    EXPECT_EQ(fields(t.levelWindows[2]), (std::vector<int>{100, 75, 50, 25}));
    t.buffersValid = false;  // leave nothing large behind for other tests
    t.frameWidth = t.frameHeight = 0;
    t.allocatePyramid();
}

TEST(TrackerPyramid, BuiltLevelsHalveSmoothAndMask)
{
    Tracker& t = gputest::tracker();
    const int W = 64, H = 48;
    t.frameWidth = W, t.frameHeight = H, t.levels = 2, t.topLevel = 1, t.buffersValid = false;
    t.workType = GPU::CL_TYPE_FLOAT;
    t.maxMotionX = t.maxMotionY = 6;
    t.minCoarseWindowSize = 4;
    t.referenceWindow = {16, 12, 30, 20};
    t.allocatePyramid();
    cv::Mat frame(H, W, CV_32F);
    cv::RNG(3).fill(frame, cv::RNG::UNIFORM, 0, 255);
    cv::Mat mask = cv::Mat::zeros(H, W, CV_8U);
    mask(cv::Rect(14, 10, 36, 26)) = 1;
    for (auto* b : {t.referenceImages[0].get(), t.targetImages[0].get()}) ASSERT_EQ(b->write(frame.data, frame.total() * 4), CL_SUCCESS);
    for (auto* b : {t.referenceMasks[0].get(), t.targetMasks[0].get()}) ASSERT_EQ(b->write(mask.data, mask.total()), CL_SUCCESS);
    t.buildPyramid(nullptr, true);

    cv::Mat half;
    cv::resize(frame, half, cv::Size(W / 2, H / 2), 0, 0, cv::INTER_AREA);
    EXPECT_LT(cv::norm(host(*t.referenceImages[1], H / 2, W / 2, CV_32F), half, cv::NORM_INF), 1e-3);

    // Level 0 smoothed over the window grown by 4, as normalised convolution with a zero border.
    const cv::Mat taps = cv::getGaussianKernel(7, 1.0, CV_32F);
    cv::Mat num, den;
    cv::filter2D(frame, num, CV_32F, taps * taps.t(), {-1, -1}, 0, cv::BORDER_CONSTANT);
    cv::filter2D(cv::Mat::ones(H, W, CV_32F), den, CV_32F, taps * taps.t(), {-1, -1}, 0, cv::BORDER_CONSTANT);
    const cv::Mat want = num / den / 255.0f;
    const cv::Mat smoothed = host(*t.smoothedReferences[0], H, W, CV_32F);
    const cv::Rect grown(12, 8, 38, 28);
    EXPECT_LT(cv::norm(smoothed(grown), want(grown), cv::NORM_INF), 1e-5);
    // The target is masked outside its matte; its patch covers the search window.
    const cv::Mat target = host(*t.smoothedTargets[0], H, W, CV_32F);
    EXPECT_FLOAT_EQ(target.at<float>(9, 20), -1.01f);
    EXPECT_NEAR(target.at<float>(20, 20), want.at<float>(20, 20), 1e-5);
    ASSERT_EQ(t.targetPatches.size(), 2u);
    ASSERT_TRUE(t.targetPatches[1]);
    size_t pw = 0;
    ASSERT_EQ(clGetImageInfo(t.targetPatches[0]->mem(), CL_IMAGE_WIDTH, sizeof pw, &pw, nullptr), CL_SUCCESS);
    EXPECT_EQ(int(pw), t.levelSearchWindows[0].width);
    t.buffersValid = false;
    t.frameWidth = t.frameHeight = 0;
    t.levels = 1;
    t.allocatePyramid();
}

}  // namespace
