// The coarse motion search on a two-level pyramid: a known shift found by the features alone and by the
// rotation and zoom grid, a known zoom found by the grid, and the caller's start kept when nothing
// correlates or the coarsest level has no features.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "gpu_env.h"

namespace {

using GPU::Tracker;

constexpr int W = 96, H = 72;

cv::Mat texture()
{
    cv::Mat noise(H, W, CV_32F);
    cv::RNG(11).fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.0);
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

// Sets up the pyramid for reference and target frames (the whole frame inside both mattes) and runs the
// search from the identity start.
struct Search {
    Gan_Matrix33_f h = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Quillon::GanVector2 illumination{1, 0};
};

Search run(const cv::Mat& reference, const cv::Mat& target, double maxZoom, double maxRotation, bool withFeatures)
{
    Tracker& t = gputest::tracker();
    const unsigned motionX = t.maxMotionX, motionY = t.maxMotionY;
    const int coarseSize = t.minCoarseWindowSize, topLevel = t.topLevel, workType = t.workType, constant = t.constantIllumination;
    t.frameWidth = W, t.frameHeight = H, t.levels = 2, t.topLevel = 1, t.buffersValid = false;
    t.workType = GPU::CL_TYPE_FLOAT;
    t.maxMotionX = t.maxMotionY = 12;
    t.minCoarseWindowSize = 4;
    t.referenceWindow = {28, 20, 40, 32};
    t.allocatePyramid();
    t.setSearchWindow(1);
    const cv::Mat ones(H, W, CV_8U, cv::Scalar(1));
    EXPECT_EQ(t.referenceImages[0]->write(reference.data, reference.total() * 4), CL_SUCCESS);
    EXPECT_EQ(t.targetImages[0]->write(target.data, target.total() * 4), CL_SUCCESS);
    for (auto* b : {t.referenceMasks[0].get(), t.targetMasks[0].get()}) EXPECT_EQ(b->write(ones.data, ones.total()), CL_SUCCESS);
    t.buildPyramid(nullptr, false);
    Gan_Camera c0{}, c1{};
    c0.zh = 1.0, c1.zh = 0.5;
    t.levelCameras = {c0, c1};
    t.featurePositions.assign(2, nullptr);
    if (withFeatures) {
        const Gan_ImageWindow& w = t.levelWindows[1];
        std::vector<cl_float2> xy;
        for (int y = w.r0; y < w.r0 + w.height; ++y)
            for (int x = w.c0; x < w.c0 + w.width; ++x) xy.push_back({{float(x), float(y)}});
        t.featurePositions[1] = std::make_shared<GPU::CLBuffer>(xy.size(), GPU::CL_TYPE_FLOAT2, GPU::CLBufferModes::ReadOnly,
                                                               t.context.get());
        EXPECT_EQ(t.featurePositions[1]->write(xy.data(), xy.size() * sizeof(cl_float2)), CL_SUCCESS);
    }
    t.maxZoom = maxZoom;
    t.maxRotationAngle = maxRotation;
    t.constantIllumination = 1;
    Search s;
    EXPECT_TRUE(t.initialMotionSearch(s.h, s.illumination));
    t.maxZoom = 0, t.maxRotationAngle = 0;
    t.maxMotionX = motionX, t.maxMotionY = motionY, t.minCoarseWindowSize = coarseSize, t.workType = workType;
    t.constantIllumination = constant;
    t.featurePositions.clear();
    t.levelCameras.clear();
    t.buffersValid = false;
    t.frameWidth = t.frameHeight = 0;
    t.levels = 1;
    t.allocatePyramid();
    t.topLevel = topLevel;
    return s;
}

cv::Mat warped(const cv::Mat& src, double zoom, double dx, double dy, double angle = 0)
{
    // The source zoomed and rotated about the region centre c, then shifted by d.
    const double cx = 48, cy = 36, c = zoom * std::cos(angle), s = zoom * std::sin(angle);
    const cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, cx - c * cx + s * cy + dx, s, c, cy - s * cx - c * cy + dy);
    cv::Mat out;
    cv::warpAffine(src, out, m, src.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

TEST(TrackerCoarseSearch, FindsAShiftFromTheFeaturesAndFromTheGrid)
{
    const cv::Mat ref = texture();
    const cv::Mat tgt = warped(ref, 1.0, 4, -6);
    for (const bool grid : {false, true}) {
        SCOPED_TRACE(grid ? "grid" : "features");
        const Search s = run(ref, tgt, grid ? 10 : 0, 0, !grid);
        // In units of the level-0 zh (1): the level-0 shift, and no zoom.
        EXPECT_NEAR(s.h.xz, 4.0, 0.6);
        EXPECT_NEAR(s.h.yz, -6.0, 0.6);
        EXPECT_NEAR(s.h.xx, 1.0, 1e-6);
        EXPECT_NEAR(s.h.yy, 1.0, 1e-6);
        EXPECT_EQ(s.h.zz, 1.0f);
    }
}

TEST(TrackerCoarseSearch, FindsAZoomAndARotationOnTheGrid)
{
    // Zoom steps of 2 % up to 10 %; the 40 x 32 region's half diagonal of 25.6 gives one rotation step
    // of 0.2 each way.
    const cv::Mat ref = texture();
    struct Case {
        double zoom, angle, maxZoom, maxRotation;
    };
    for (const Case& c : {Case{1.06, 0, 10, 0}, Case{1 / 1.04, 0, 10, 0}, Case{1, 0.2, 0, 0.2}, Case{1, -0.2, 0, 0.2}}) {
        SCOPED_TRACE(testing::Message() << "zoom " << c.zoom << " angle " << c.angle);
        const Search s = run(ref, warped(ref, c.zoom, 0, 0, c.angle), c.maxZoom, c.maxRotation, false);
        EXPECT_NEAR(s.h.xx, c.zoom * std::cos(c.angle), 0.011);
        EXPECT_NEAR(s.h.yy, c.zoom * std::cos(c.angle), 0.011);
        EXPECT_NEAR(s.h.yx, c.zoom * std::sin(c.angle), 0.011);
        EXPECT_NEAR(s.h.xy, -c.zoom * std::sin(c.angle), 0.011);
    }
}

TEST(TrackerCoarseSearch, KeepsTheCallersStartWhenNothingCorrelates)
{
    const cv::Mat ref = texture();
    const cv::Mat flat(H, W, CV_32F, cv::Scalar(90));
    struct Case {
        const char* name;
        cv::Mat target;
        double maxZoom;
        bool features;
    };
    const Case cases[] = {{"flat target, features", flat, 0, true},
                          {"flat target, grid", flat, 10, false},
                          {"no features", warped(ref, 1.0, 4, 2), 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Search s = run(ref, c.target, c.maxZoom, 0, c.features);
        EXPECT_EQ(s.h.xx, 1.0f);
        EXPECT_EQ(s.h.xz, 0.0f);
        EXPECT_EQ(s.h.yz, 0.0f);
        EXPECT_EQ(s.illumination.x, 1.0);
    }
}

}  // namespace
