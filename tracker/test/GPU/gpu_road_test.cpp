// The GPU road through the exported interface: with a device enabled, the processor road's synthetic
// pairs (known homographies through OpenCV's warpPerspective) track on the device, close to the truth
// and to the processor road, and failures and cancels end with the processor road's result codes.
#include <cmath>

#include "gpu_env.h"
#include "testing/posix_callbacks.h"
#include "track/track_test_util.h"

namespace tracktest {
namespace {

constexpr int kWidth = 160, kHeight = 120;
const cv::Rect kRegion(40, 30, 80, 60);

// Rotates and scales about the centre of kRegion, (80, 60), so the centre itself moves by exactly
// (tx, ty). With angle 0, scale 1.03 and shift (2.2, 1.6), the region's corner (40, 30) goes to
// (41.0, 30.7). About the image origin, the same angle or scale would also drag the region
// sideways.
cv::Matx33d similarity(double angle, double scale, double tx, double ty)
{
    const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    const cv::Point2d ctr(kRegion.x + kRegion.width / 2.0, kRegion.y + kRegion.height / 2.0);
    const cv::Matx33d T1(1, 0, -ctr.x, 0, 1, -ctr.y, 0, 0, 1), T2(1, 0, ctr.x + tx, 0, 1, ctr.y + ty, 0, 0, 1);
    return T2 * cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1) * T1;
}

struct Case {
    const char* name;
    int model;
    cv::Matx33d H;
};

// The affine matrix acts about the image origin, so its shift of (-3, 4) is mostly taken up by the
// linear part: the region's centre (80, 60) lands on (80.4, 61.8). In the projective case the
// divisor at that centre is 1 + 0.016 - 0.006 = 1.01.
const Case kCases[] = {
    {"translation", 2, cv::Matx33d(1, 0, 3.3, 0, 1, -2.6, 0, 0, 1)},
    {"transScale", 4, similarity(0.0, 1.03, 2.2, 1.6)},
    {"transRotScale", 3, similarity(0.04, 0.98, -2.4, 1.3)},
    {"affine", 0, cv::Matx33d(1.02, 0.03, -3, -0.02, 0.99, 4, 0, 0, 1)},
    {"projective", 1, similarity(0.02, 1.01, 1.5, -1.5) * cv::Matx33d(1, 0, 0, 0, 1, 0, 0.0002, -0.0001, 1)},
};

struct Pair {
    ImagePtr in, out, mask;
    cv::Matx33d H;
};

// The noise gets a seed of its own, seed + 4, apart from the texture's. The mask marks kRegion in
// the first frame; where the region went in the second is for the tracker to find.
Pair makePair(const cv::Matx33d& H, int channels, double gain, double offset, double noise, unsigned seed = 7)
{
    const cv::Mat src = texture(kHeight, kWidth, channels, seed);
    const cv::Mat dst = warpFrame(src, H, gain, offset, noise, seed + 4);
    return Pair{fromMat(src), fromMat(dst), maskFromRect(kHeight, kWidth, kRegion), H};
}

// The tracked homography is relative to the camera and H is in OpenCV's pixels. Both are converted
// before their corners are compared, or the difference in conventions would count as tracking
// error.
double errorOf(const Gan_Matrix33& h, const cv::Matx33d& H)
{
    return cornerError(imageHomography(h, camera(kWidth, kHeight)), toTrackerPixels(H), kRegion);
}

double distance(const Gan_Matrix33& a, const Gan_Matrix33& b)
{
    const Gan_Camera c = camera(kWidth, kHeight);
    return cornerError(imageHomography(a, c), imageHomography(b, c), kRegion);
}

// Compares without a tolerance: a failed track must hand back the plain identity, not an estimate
// that happens to lie near it.
bool isIdentity(const Gan_Matrix33& H)
{
    return H.xx == 1 && H.xy == 0 && H.xz == 0 && H.yx == 0 && H.yy == 1 && H.yz == 0 && H.zx == 0 && H.zy == 0 &&
           H.zz == 1;
}

// Tracks with the device enabled, or on the processor road.
TrackResult track(bool onDevice, const Pair& p, const VexaTrackerParameters& prm, const Gan_Image* outMask = nullptr,
                  bool withStatus = false)
{
    gputest::allowUnsupportedDevices();
    // Each call of track initialises again, so from the second one on the library may answer that
    // it already is.
    const VexaResult init = vexaInitTracker(vexatest::posixCallbacks());
    EXPECT_TRUE(init == VEXA_SUCCESS || init == VEXA_ALREADY_INITIALISED);
    if (onDevice) {
        // These checks are EXPECT because GoogleTest's ASSERT macros return without a value and so
        // do not compile in a function that returns a result.
        EXPECT_EQ(vexaEnableGPUDevice(0), VEXA_SUCCESS) << (vexaLastError() ? vexaLastError() : "");
    }
    const TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), outMask, prm, withStatus);
    // The device is enabled for this one pair. Left enabled, it would take part in a later call
    // that asks for the processor road.
    if (onDevice) {
        EXPECT_EQ(vexaDisableGPUDevice(0), VEXA_SUCCESS);
    }
    return r;
}

TEST(GpuRoad, KnownMotionsOfEveryModelTrackCloseToTheTruthAndToTheProcessorRoad)
{
    for (const Case& c : kCases)
        for (const double noise : {0.0, 1.0}) {
            SCOPED_TRACE(testing::Message() << c.name << " noise " << noise);
            const Pair p = makePair(c.H, 1, 0.9, 12.0, noise);
            const TrackResult gpu = track(true, p, defaultParameters(c.model));
            ASSERT_EQ(gpu.result, VEXA_SUCCESS) << gpu.lastError;
            const double error = errorOf(gpu.homography, c.H);
            // The key carries both model and noise, for example affineNoisy, since recording a key
            // twice keeps just the last value.
            RecordProperty(std::string(c.name) + (noise > 0 ? "Noisy" : "Clean"), std::to_string(error));
            EXPECT_LT(error, noise > 0 ? 0.5 : 0.1);
            const TrackResult cpu = track(false, p, defaultParameters(c.model));
            ASSERT_EQ(cpu.result, VEXA_SUCCESS) << cpu.lastError;
            // The two roads are compared directly as well, with 0.5 as the limit even without
            // noise, because each may err in its own direction.
            EXPECT_LT(distance(gpu.homography, cpu.homography), 0.5);
        }
}

TEST(GpuRoad, ColourFramesOcclusionAndAMotionEstimateBeyondTheMargins)
{
    for (const int model : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "colour, model " << model);
        // The true motion has to be one the model can express: models 2 and 4 have no rotation,
        // and model 2 has no scale either. With an angle of 0.02 they could not reach the limit
        // however well they tracked.
        const double angle = model == 2 || model == 4 ? 0.0 : 0.02, scale = model == 2 ? 1.0 : 1.01;
        const Pair p = makePair(similarity(angle, scale, 2.0, -1.5), 3, 1.1, -8.0, 1.0, 21);
        const TrackResult r = track(true, p, defaultParameters(model));
        ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
        EXPECT_LT(errorOf(r.homography, p.H), 0.5);
    }
    {
        // A quarter of the target region painted over and excluded by the output mask.
        Pair p = makePair(similarity(0.0, 1.0, 2.5, 1.0), 1, 1.0, 0.0, 0.0);
        // The mask starts with the whole frame set. The loop then clears x 40 to 79 and y 30 to
        // 59, the upper left quarter of the region, and paints the same pixels white in the second
        // frame only.
        ImagePtr outMask = maskFromRect(kHeight, kWidth, cv::Rect(0, 0, kWidth, kHeight));
        for (int y = kRegion.y; y < kRegion.y + kRegion.height / 2; ++y)
            for (int x = kRegion.x; x < kRegion.x + kRegion.width / 2; ++x) {
                p.out->row.uc[y][x] = 255;
                gan_image_set_bit(outMask.get(), y, x, GAN_FALSE);
            }
        const TrackResult r = track(true, p, defaultParameters(0), outMask.get());
        ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
        EXPECT_LT(errorOf(r.homography, p.H), 0.1);
        EXPECT_NEAR(r.heuristic.x, 2.5, 0.2);
        EXPECT_NEAR(r.heuristic.y, 1.0, 0.2);
    }
    {
        // The search reaches 20 pixels; the motion is 30, the estimate within two of it.
        const Pair p = makePair(similarity(0.02, 1.01, 30.0, -12.0), 1, 0.9, 12.0, 0.0);
        // The estimate has the true angle and scale, and its shift is off by 1.5 and 1 pixels,
        // about 1.8 together. It is converted to the camera's coordinates, the form in which the
        // tracker takes and returns homographies.
        const Gan_Matrix33 start =
            calibratedHomography(toTrackerPixels(similarity(0.02, 1.01, 28.5, -11.0)), camera(kWidth, kHeight));
        VexaTrackerParameters prm = defaultParameters(0);
        // The parameters hold a pointer, so start must outlive the call to track.
        prm.motionEstimate = &start;
        const TrackResult r = track(true, p, prm);
        ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
        EXPECT_LT(errorOf(r.homography, p.H), 0.1);
    }
}

TEST(GpuRoad, FailuresAndCancelsEndWithTheProcessorRoadsCodes)
{
    // A flat region: nothing to match, on either road.
    cv::Mat flat(kHeight, kWidth, CV_8UC1, cv::Scalar(128));
    Pair p{fromMat(flat), fromMat(flat), maskFromRect(kHeight, kWidth, kRegion), cv::Matx33d::eye()};
    for (const bool onDevice : {true, false}) {
        const TrackResult r = track(onDevice, p, defaultParameters(0));
        EXPECT_EQ(r.result, VEXA_TRACKER_ERROR) << onDevice;
        EXPECT_EQ(r.lastError, "Failed to track region") << onDevice;
        EXPECT_TRUE(isIdentity(r.homography)) << onDevice;
    }
    const Pair textured = makePair(similarity(0.0, 1.0, 2.0, 1.0), 1, 1.0, 0.0, 0.0);
    // A region too thin for the engine (density 4) is no result either.
    Pair thin = makePair(similarity(0.0, 1.0, 2.0, 1.0), 1, 1.0, 0.0, 0.0);
    // Just the mask is replaced; the frames still carry texture and a small shift. The failure
    // therefore comes from the region's shape: 100 rows high but 4 columns wide.
    thin.mask = maskFromRect(kHeight, kWidth, cv::Rect(20, 20, 4, 100));
    TrackResult r = track(true, thin, defaultParameters(2));
    EXPECT_EQ(r.result, VEXA_TRACKER_ERROR);
    EXPECT_EQ(r.lastError, "Failed to track region");
    EXPECT_TRUE(isIdentity(r.homography));
    // The camera-rotation model is the processor's alone; unknown models fail on both roads.
    for (const int model : {5, 9}) {
        r = track(true, textured, defaultParameters(model));
        EXPECT_EQ(r.result, VEXA_TRACKER_ERROR) << model;
        EXPECT_TRUE(isIdentity(r.homography)) << model;
    }
    // A cancel before or after the engine's work.
    for (const int after : {0, 1}) {
        // The status log is shared between calls, so counts from an earlier track would shift the
        // moment of the cancel.
        statusLog().reset();
        statusLog().cancelAfterCalls = after;
        // The GPU road reports no progress: a cancel asked for after one call never comes.
        r = track(true, textured, defaultParameters(0), nullptr, true);
        if (after == 0) {
            EXPECT_EQ(r.result, VEXA_TRACKER_ERROR);
            EXPECT_EQ(r.lastError, "Tracking was cancelled");
            EXPECT_TRUE(isIdentity(r.homography));
        } else {
            EXPECT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
        }
    }
    // Clears the cancel request so that it cannot reach a later test.
    statusLog().reset();
}

}  // namespace
}  // namespace tracktest
