// The track entry on the engine: checks of frames and mattes, the density rule, keyed uploads and the
// swap of a reused frame, failures, and the single-view tracker's conversions and error mapping.
#include <cmath>

#include <gtest/gtest.h>

#include "GPU/SingleViewTrackerGPU.h"
#include "gpu_env.h"
#include "track/track_test_util.h"

namespace {

using tracktest::ImagePtr;

constexpr int W = 160, H = 120;
const cv::Rect kRegion(40, 30, 80, 60);

Vnt::GanImageCPtr own(ImagePtr image)
{
    return Vnt::GanImageCPtr(image.release());
}

MVT::KeyedImage keyed(const cv::Mat& m, const char* name)
{
    MVT::KeyedImage k(own(tracktest::fromMat(m)));
    k.key.reset();
    if (name) k.key.addData(name, int64_t(std::strlen(name)));
    return k;
}

Gan_Camera trackingCamera()
{
    return tracktest::camera(W, H);
}

// The engine's result as a pixel homography.
cv::Matx33d pixels(GPU::Tracker& t)
{
    return tracktest::imageHomography(t.homography(trackingCamera()), trackingCamera());
}

void configure(GPU::Tracker& t, int model)
{
    t.setTrackModel(GPU::TrackModel(model));
    t.setMaxMotion(20, 20);
    t.setMotionMode(GPU::ITracker::MotionSearch);
    t.setConstantIllumination(0);
    t.setSkipHomographyObservations(0);
    t.setSkipImageObservations(0);
    t.setMinPixelUsage(0.5);
    t.setMinCoarseWindowSize(0);
    t.resetHomography();
    t.setRefineFromStart(false);
}

TEST(TrackerTrackProbe, TargetMatte)
{
    gputest::allowUnsupportedDevices();
    GPU::Tracker& t = gputest::tracker();
    const cv::Matx33d Hm(1, 0, 2.5, 0, 1, 1, 0, 0, 1);
    const cv::Mat src = tracktest::texture(H, W, 1, 7);
    const cv::Mat dst = tracktest::warpFrame(src, Hm, 1.0, 0.0, 0.0, 11);
    ImagePtr m = tracktest::maskFromRect(H, W, kRegion);
    cv::Mat hole(H, W, CV_8U, cv::Scalar(1));
    hole(cv::Rect(kRegion.x, kRegion.y, kRegion.width / 2, kRegion.height / 2)) = 0;
    for (int variant = 0; variant < 3; ++variant) {
        configure(t, 0);
        t.setMaxMotion(0, 0);
        t.setMotionMode(GPU::ITracker::MotionFromStart);
        GPU::TrackMatte tm;
        if (variant == 1) tm.image = own(tracktest::fromMat(hole));
        if (variant == 2) tm.image = own(tracktest::fromMat(cv::Mat(H, W, CV_8U, cv::Scalar(1))));
        const bool ok = t.track(keyed(src, nullptr), GPU::TrackMatte{own(tracktest::maskFromRect(H, W, kRegion)), nullptr},
                                keyed(dst, nullptr), tm, trackingCamera());
        printf("variant %d ok %d err %d drift %g error %g\n", variant, ok, t.errorCode(), t.drift,
               tracktest::cornerError(pixels(t), tracktest::toTrackerPixels(Hm), kRegion));
    }
}

}  // namespace
