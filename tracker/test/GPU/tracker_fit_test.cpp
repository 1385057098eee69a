// The fit on one level: a known sub-pixel shift (and a gain and offset change) of a smooth texture is
// recovered from the identity start, also where the target's matte cuts the moved region; a trial
// does not win by losing features over a matte edge; an unknown model is refused before any device work.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "GPU/Exception.h"
#include "gpu_env.h"

namespace {

using GPU::Tracker;
using Modes = GPU::CLBufferModes;

constexpr int W = 80, H = 64;

struct Result {
    Gan_Matrix33 h;
    Quillon::GanVector2 illumination;
};

// The target's matte: pixels outside valid are masked out.
struct Target {
    cv::Rect valid{0, 0, W, H};
};

Result fit(GPU::TrackModel model, double dx, double dy, double gain, double offset, bool illumination,
           const Target& change = {})
{
    Tracker& t = gputest::tracker();
    cv::Mat noise(H, W, CV_32F);
    cv::RNG(21).fill(noise, cv::RNG::UNIFORM, 0, 1);
    cv::Mat ref;
    cv::GaussianBlur(noise, ref, cv::Size(0, 0), 2.5);
    cv::normalize(ref, ref, 0.1, 0.9, cv::NORM_MINMAX);
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat tgt;
    cv::warpAffine(ref, tgt, m, ref.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    // The target's intensities: reference = gain * target + offset.
    tgt = (tgt - offset) / gain;
    // Masked-out pixels hold -2, below the matte's -1.
    cv::Mat masked(H, W, CV_32F, cv::Scalar(-2));
    tgt(change.valid).copyTo(masked(change.valid));
    tgt = masked;

    auto target = std::make_shared<GPU::CLBuffer2D>(H, W, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, t.context.get());
    EXPECT_EQ(target->write(tgt.data, tgt.total() * 4), CL_SUCCESS);
    std::vector<cl_float2> xy;
    std::vector<float> values;
    for (int y = 16; y < H - 16; ++y)
        for (int x = 16; x < W - 16; ++x) {
            xy.push_back({{float(x), float(y)}});
            values.push_back(ref.at<float>(y, x));
        }
    const size_t n = xy.size();
    auto positions = std::make_shared<GPU::CLBuffer>(n, GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, t.context.get());
    EXPECT_EQ(positions->write(xy.data(), n * sizeof(cl_float2)), CL_SUCCESS);
    auto vals = std::make_shared<GPU::CLBuffer>(n, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, t.context.get());
    EXPECT_EQ(vals->write(values.data(), n * 4), CL_SUCCESS);

    const unsigned levels = t.levels;
    t.levels = 1;
    t.smoothedTargets = {target};
    t.featurePositions = {positions};
    t.featureValues = {vals};
    t.transformedPositions = {std::make_shared<GPU::CLBuffer>(n, GPU::CL_TYPE_FLOAT2, Modes::ReadWrite, t.context.get())};
    t.homogeneousPositions = {std::make_shared<GPU::CLBuffer>(n, GPU::CL_TYPE_FLOAT3, Modes::ReadWrite, t.context.get())};
    t.targetPatches.clear();
    t.patchWindowBuffers.clear();
    t.levelFrames = {{0, 0, W, H}};
    t.levelWindows = {{16, 16, W - 32, H - 32}};
    Gan_Camera camera{};
    camera.zh = 0.5;
    t.levelCameras = {camera};
    t.startHomographySet = false;
    t.skipHomographyObservations = 0;
    t.skipImageObservations = 0;
    t.constantIllumination = illumination ? 0 : 1;
    t.trackCommon(1, model, GPU::ITracker::MotionFromStart);
    Result r{t.homography(), t.illumination()};
    t.levels = levels;
    t.constantIllumination = 1;
    t.skipHomographyObservations = t.skipImageObservations = 1;
    for (auto* v : {&t.featurePositions, &t.featureValues, &t.transformedPositions, &t.homogeneousPositions}) v->clear();
    t.smoothedTargets.clear();
    t.targetPatches.clear();
    t.patchWindowBuffers.clear();
    t.levelFrames.clear();
    t.levelWindows.clear();
    t.levelCameras.clear();
    return r;
}

TEST(TrackerFit, RecoversAShiftAndAnIlluminationChange)
{
    const double zh = 0.5;
    struct Case {
        GPU::TrackModel model;
        double dx, dy, gain, offset;
        bool illumination;
        Target change;
    };
    // The target's matte ending where the moved region's last columns fall: the fit follows the region
    // even though a tenth of its features leave the valid area on the way.
    const Target edge{{0, 0, 62, H}};
    for (const Case& c : {Case{GPU::TrackTranslation, 1.4, -0.8, 1, 0, false, {}},
                          Case{GPU::TrackAffine, -0.6, 1.1, 1, 0, false, {}},
                          Case{GPU::TrackTranslation, 0.9, 0.7, 1.2, 0.05, true, {}},
                          Case{GPU::TrackTranslation, 3, 0.5, 1, 0, false, edge},
                          Case{GPU::TrackAffine, 3, 0.5, 1, 0, false, edge}}) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " illumination " << c.illumination << " valid width "
                                        << c.change.valid.width);
        const Result r = fit(c.model, c.dx, c.dy, c.gain, c.offset, c.illumination, c.change);
        // Translation entries are in units of zh: a pixel shift d is d / zh.
        EXPECT_NEAR(r.h.xz * zh, c.dx, 0.1);
        EXPECT_NEAR(r.h.yz * zh, c.dy, 0.1);
        EXPECT_NEAR(r.h.xx, 1.0, 0.01);
        EXPECT_NEAR(r.h.yy, 1.0, 0.01);
        if (c.illumination) {
            EXPECT_NEAR(r.illumination.x, c.gain, 0.02);
            EXPECT_NEAR(r.illumination.y, c.offset, 0.02);
        }
    }
}

TEST(TrackerFit, UnknownModelsAreRefused)
{
    for (const int model : {5, -1}) {
        try {
            gputest::tracker().trackCommon(1, GPU::TrackModel(model), GPU::ITracker::MotionFromStart);
            ADD_FAILURE() << "no exception for model " << model;
        } catch (const GPU::Exception& e) {
            EXPECT_EQ(e.detail(), "Invalid TrackModel value");
        }
    }
}

TEST(TrackerFit, ATrialThatShedsFeaturesIsNoBetterFit)
{
    // The lighting changed and the illumination is not fitted: every feature is an outlier of almost the
    // same cost, so the cost falls mostly by losing features. The target's matte ends a pixel outside the
    // unmoved region; a fit that took fewer features for a better one would slide over that edge.
    const double zh = 0.5;
    for (const double offset : {0.1, 0.2}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        Target change;
        change.valid = {15, 15, W - 30, H - 30};
        const Result r = fit(GPU::TrackTranslation, 0, 0, 1, offset, false, change);
        EXPECT_NEAR(r.h.xz * zh, 0, 0.05);
        EXPECT_NEAR(r.h.yz * zh, 0, 0.05);
    }
}

}  // namespace
