// Whole tracks through the exported interface: synthetic frame pairs under a known homography with a
// gain and offset change and noise.
#include "track_test_util.h"

#include <algorithm>

#include "common/tworker_pool.h"


namespace tracktest {
namespace {

constexpr int kWidth = 320, kHeight = 240;
const cv::Rect kRegion(100, 70, 120, 100);

struct Motion {
    const char* name;
    int model;
    cv::Matx33d H;  // OpenCV pixels, source -> target
};

cv::Matx33d similarity(double angle, double scale, double tx, double ty)
{
    const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    const cv::Point2d ctr(kRegion.x + kRegion.width / 2.0, kRegion.y + kRegion.height / 2.0);
    const cv::Matx33d T1(1, 0, -ctr.x, 0, 1, -ctr.y, 0, 0, 1), T2(1, 0, ctr.x + tx, 0, 1, ctr.y + ty, 0, 0, 1);
    return T2 * cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1) * T1;
}

class EndToEnd : public ::testing::TestWithParam<Motion> {};

TEST_P(EndToEnd, RecoversKnownMotionWithinATenthOfAPixel)
{
    const Motion& m = GetParam();
    const cv::Mat src = texture(kHeight, kWidth, 1, 7);
    const cv::Mat dst = warpFrame(src, m.H, 0.9, 12.0, 1.0, 11);
    ImagePtr in = fromMat(src), out = fromMat(dst), mask = maskFromRect(kHeight, kWidth, kRegion);
    const TrackResult r = trackPair(in.get(), mask.get(), out.get(), nullptr, defaultParameters(m.model));
    ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    const cv::Matx33d found = imageHomography(r.homography, camera(kWidth, kHeight));
    const double error = cornerError(found, toTrackerPixels(m.H), kRegion);
    RecordProperty("cornerError", std::to_string(error));
    EXPECT_LT(error, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Models, EndToEnd,
    ::testing::Values(Motion{"translation", 2, cv::Matx33d(1, 0, 6.3, 0, 1, -4.7, 0, 0, 1)},
                      Motion{"transScale", 4, similarity(0.0, 1.03, 5.2, 3.1)},
                      Motion{"transRotScale", 3, similarity(0.04, 0.98, -4.4, 2.6)},
                      Motion{"affine", 0, cv::Matx33d(1.02, 0.03, -3, -0.02, 0.99, 4, 0, 0, 1) * similarity(0, 1, 0, 0)},
                      Motion{"projective", 1,
                             similarity(0.02, 1.01, 3.5, -2.5) *
                                 cv::Matx33d(1, 0, 0, 0, 1, 0, 0.00008, -0.00005, 1)}),
    [](const ::testing::TestParamInfo<Motion>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tracktest

namespace tracktest {
namespace {

struct Pair {
    ImagePtr in, out, mask;
    cv::Matx33d H;
};

Pair makePair(const cv::Matx33d& H, int channels = 1, unsigned seed = 7)
{
    const cv::Mat src = texture(kHeight, kWidth, channels, seed);
    const cv::Mat dst = warpFrame(src, H, 0.9, 12.0, 1.0, seed + 4);
    return Pair{fromMat(src), fromMat(dst), maskFromRect(kHeight, kWidth, kRegion), H};
}

double errorOf(const TrackResult& r, const Pair& p)
{
    return cornerError(imageHomography(r.homography, camera(kWidth, kHeight)), toTrackerPixels(p.H), kRegion);
}

bool isIdentity(const Gan_Matrix33& H)
{
    return H.xx == 1 && H.xy == 0 && H.xz == 0 && H.yx == 0 && H.yy == 1 && H.yz == 0 && H.zx == 0 && H.zy == 0 &&
           H.zz == 1;
}

TEST(EndToEndRoad, ColourFramesAreTrackedOnTheirActiveChannel)
{
    for (int model : {0, 1, 2, 3, 4}) {
        const double angle = model == 2 || model == 4 ? 0.0 : 0.02, scale = model == 2 ? 1.0 : 1.01;
        const Pair p = makePair(similarity(angle, scale, 4.0, -3.0), 3, 21);
        const TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, defaultParameters(model));
        ASSERT_EQ(r.result, VEXA_SUCCESS) << "model " << model << ": " << r.lastError;
        EXPECT_LT(errorOf(r, p), 0.1) << "model " << model;
    }
}

TEST(EndToEndRoad, MotionEstimateStartsTheFitWithoutASearch)
{
    const Pair p = makePair(similarity(0.03, 1.02, 35.0, -28.0));
    // A start within a few pixels of the truth, beyond the search range of the margins.
    const Gan_Matrix33 start = calibratedHomography(toTrackerPixels(similarity(0.03, 1.02, 33.0, -26.5)),
                                                    camera(kWidth, kHeight));
    VexaTrackerParameters prm = defaultParameters(0);
    prm.motionEstimate = &start;
    const TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, prm);
    ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    EXPECT_LT(errorOf(r, p), 0.1);
}

TEST(EndToEndRoad, SmoothedWindowsAndTemplatesStillTrack)
{
    const Pair p = makePair(similarity(0.01, 1.0, -5.0, 4.0));
    VexaTrackerParameters prm = defaultParameters(0);
    prm.smoothingLevel = 1.5;
    const TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, prm);
    ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    // The template is smoothed after it is cut from its frame, so its border pixels differ a little
    // from the window's: a looser bound than for unsmoothed frames.
    EXPECT_LT(errorOf(r, p), 0.25);
}

TEST(EndToEndRoad, OccludedTargetPixelsAreMaskedOut)
{
    Pair p = makePair(similarity(0.0, 1.0, 5.0, 2.0));
    // A quarter of the target region painted over and excluded by the output mask.
    ImagePtr outMask = maskFromRect(kHeight, kWidth, cv::Rect(0, 0, kWidth, kHeight));
    for (int y = 70; y < 130; ++y)
        for (int x = 100; x < 160; ++x) {
            p.out->row.uc[y][x] = 255;
            gan_image_set_bit(outMask.get(), y, x, GAN_FALSE);
        }
    const TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), outMask.get(), defaultParameters(0));
    ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    EXPECT_LT(errorOf(r, p), 0.1);
    EXPECT_NEAR(r.heuristic.x, 5.0, 0.2);
    EXPECT_NEAR(r.heuristic.y, 2.0, 0.2);
}

TEST(EndToEndRoad, UntrackableRequestsEndWithAFailureCode)
{
    // Beyond the search range: the margins are 20 pixels, the motion 60.
    const Pair far = makePair(cv::Matx33d(1, 0, 60, 0, 1, 0, 0, 0, 1));
    TrackResult r = trackPair(far.in.get(), far.mask.get(), far.out.get(), nullptr, defaultParameters(2));
    EXPECT_EQ(r.result, VEXA_TRACKER_ERROR);
    EXPECT_EQ(r.lastError, "Failed to track region");
    EXPECT_TRUE(isIdentity(r.homography));

    const Pair p = makePair(cv::Matx33d::eye());
    ImagePtr empty = maskFromRect(kHeight, kWidth, cv::Rect(0, 0, 0, 0));
    r = trackPair(p.in.get(), empty.get(), p.out.get(), nullptr, defaultParameters(2));
    EXPECT_EQ(r.result, VEXA_TRACKER_ERROR);
    EXPECT_EQ(r.lastError, "Input mask is empty");

    ImagePtr small = maskFromRect(kHeight / 2, kWidth, cv::Rect(10, 10, 20, 20));
    r = trackPair(p.in.get(), small.get(), p.out.get(), nullptr, defaultParameters(2));
    EXPECT_EQ(r.result, VEXA_TRACKER_ERROR);
    EXPECT_EQ(r.lastError, "Input mask size should match the input image size");

    r = trackPair(p.in.get(), p.mask.get(), p.out.get(), small.get(), defaultParameters(2));
    EXPECT_EQ(r.lastError, "Output mask size should match the output image size");

    ImagePtr colour = fromMat(texture(kHeight, kWidth, 3, 3));
    r = trackPair(p.in.get(), p.mask.get(), colour.get(), nullptr, defaultParameters(2));
    EXPECT_EQ(r.lastError, "Input and output images should have the same size, format and type");

    VexaTrackerParameters bad = defaultParameters(9);
    r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, bad);
    EXPECT_EQ(r.result, VEXA_TRACKER_ERROR);
}

// Nothing to match: a flat region (also with a flat step outside the mask) has no peak and no
// gradient, so no motion can be read from it, the identity included.
TEST(EndToEndRoad, ARegionWithoutTextureFailsToTrack)
{
    const cv::Rect region(16, 12, 32, 24);
    cv::Mat flat(64, 64, CV_8UC1, cv::Scalar(128)), stepped = flat.clone();
    stepped(cv::Rect(0, 0, 8, 64)).setTo(40);
    ImagePtr mask = maskFromRect(64, 64, region);
    for (const cv::Mat* frame : {&flat, &stepped})
        for (int model : {0, 1, 2, 3, 4, 5}) {
            ImagePtr in = fromMat(*frame), out = fromMat(*frame);
            const TrackResult r = trackPair(in.get(), mask.get(), out.get(), nullptr, defaultParameters(model));
            EXPECT_EQ(r.result, VEXA_TRACKER_ERROR) << "model " << model;
            EXPECT_EQ(r.lastError, "Failed to track region") << "model " << model;
            EXPECT_TRUE(isIdentity(r.homography)) << "model " << model;
        }
}

TEST(EndToEndRoad, ProgressRisesWithinZeroTo99AndCancelStopsTheTrack)
{
    const Pair p = makePair(similarity(0.01, 1.0, 3.0, 3.0));
    statusLog().reset();
    TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, defaultParameters(1), true);
    ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    EXPECT_GT(statusLog().calls.load(), 3);
    EXPECT_TRUE(statusLog().monotone.load());
    EXPECT_TRUE(statusLog().inRange.load());
    const int calls = statusLog().calls.load();

    for (int after : {0, 1, calls / 2, calls - 1}) {
        statusLog().reset();
        statusLog().cancelAfterCalls = after;
        r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, defaultParameters(1), true);
        EXPECT_EQ(r.result, VEXA_TRACKER_ERROR) << "cancel after " << after;
        EXPECT_EQ(r.lastError, "Tracking was cancelled");
        EXPECT_TRUE(isIdentity(r.homography));
    }
}

TEST(EndToEndRoad, OneAndFifteenThreadsGiveTheSameHomography)
{
    const Pair p = makePair(cv::Matx33d(1.01, 0.02, -3, -0.01, 0.99, 4, 0.00002, 0, 1));
    const unsigned keep = vexatest::posixCounters().threadCount.load();
    vexatest::posixCounters().threadCount = 1;
    const TrackResult one = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, defaultParameters(1));
    vexatest::posixCounters().threadCount = 15;
    const TrackResult fifteen = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, defaultParameters(1));
    vexatest::posixCounters().threadCount = keep;
    ASSERT_EQ(one.result, VEXA_SUCCESS) << one.lastError;
    ASSERT_EQ(fifteen.result, VEXA_SUCCESS) << fifteen.lastError;
    const double* a = &one.homography.xx;
    const double* b = &fifteen.homography.xx;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << i;
    EXPECT_LT(errorOf(one, p), 0.1);
}

// Every model, in grey and in colour, on one thread and on eight: the same homography (to the
// rounding of the threads' partial sums), with the pixel samples found in bands on the pool and
// the eliminated runs' rows evaluated on it.
TEST(EndToEndRoad, EveryModelGivesTheSameHomographyOnOneAndEightThreads)
{
    struct Restore {
        unsigned n = vexatest::posixCounters().threadCount.load();
        ~Restore() { vexatest::posixCounters().threadCount = n; }
    } restore;
    for (int channels : {1, 3}) {
        const Pair p = makePair(cv::Matx33d(1.01, 0.02, -3, -0.01, 0.99, 4, 0.00002, 0, 1), channels);
        for (int model = 0; model <= 5; ++model) {
            TrackResult r[2];
            for (int k = 0; k < 2; ++k) {
                vexatest::posixCounters().threadCount = k ? 8 : 1;
                r[k] = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, defaultParameters(model));
            }
            ASSERT_EQ(r[0].result, VEXA_SUCCESS) << r[0].lastError;
            ASSERT_EQ(r[1].result, VEXA_SUCCESS) << r[1].lastError;
            const double* a = &r[0].homography.xx;
            const double* b = &r[1].homography.xx;
            for (int i = 0; i < 9; ++i)
                EXPECT_NEAR(a[i], b[i], 1e-12) << "model " << model << ", " << channels << " channels, entry " << i;
        }
    }
}

// With one thread every job runs on the calling thread: a hand-off to a worker would only add its
// wake-up. The pool starts empty, so any worker the track used would have been made for it.
TEST(EndToEndRoad, OneThreadTracksOnTheCallingThread)
{
    const Pair p = makePair(cv::Matx33d(1.01, 0.02, -3, -0.01, 0.99, 4, 0.00002, 0, 1));
    const unsigned keep = vexatest::posixCounters().threadCount.load();
    vexatest::posixCounters().threadCount = 1;
    vThreadedWorkerPoolFree();
    const int before = vexatest::posixCounters().threadsCreated.load();
    for (int model : {0, 1, 5}) {
        const TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, defaultParameters(model));
        EXPECT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    }
    EXPECT_EQ(vexatest::posixCounters().threadsCreated.load(), before);
    vexatest::posixCounters().threadCount = keep;
}

TEST(EndToEndRoad, RotationAndZoomSearchFindsALargeRoll)
{
    // 0.12 rad turns the region's corners by about 9 pixels: beyond what the translation search
    // and the fit alone recover, within the grid of rotations and zooms.
    const Pair p = makePair(similarity(0.12, 1.04, 6.0, -5.0));
    VexaTrackerParameters prm = defaultParameters(3);
    prm.maxRotationAngle = 0.15;
    prm.maxZoom = 0.06;
    const TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, prm);
    ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    EXPECT_LT(errorOf(r, p), 0.1);
}

TEST(EndToEndRoad, HalfHeightFieldsAreDoubledAndLeftUnchanged)
{
    const Pair p = makePair(cv::Matx33d(1, 0, 4.0, 0, 1, 0, 0, 0, 1));
    // Every second row of each frame as a field.
    auto field = [](const Gan_Image* img) {
        ImagePtr f(gan_image_alloc(img->format, img->type, img->height / 2, img->width));
        for (unsigned y = 0; y < f->height; ++y)
            std::memcpy(f->row.v[y], img->row.v[2 * y], gan_image_row_bytes(img));
        return f;
    };
    ImagePtr inField = field(p.in.get()), outField = field(p.out.get());
    ImagePtr maskField = maskFromRect(kHeight / 2, kWidth, cv::Rect(kRegion.x, kRegion.y / 2, kRegion.width,
                                                                     kRegion.height / 2));
    const std::vector<uint8_t> before(inField->row.uc[0], inField->row.uc[0] + kWidth);
    VexaTrackerParameters prm = defaultParameters(2);
    prm.imagesAreHalfHeightFields = true;
    const TrackResult r = trackPair(inField.get(), maskField.get(), outField.get(), nullptr, prm);
    ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    EXPECT_NEAR(r.heuristic.x, 4.0, 0.2);
    EXPECT_NEAR(r.heuristic.y, 0.0, 0.2);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), inField->row.uc[0]));
}

TEST(EndToEndRoad, CameraRotationModelFollowsARollAboutThePrincipalPoint)
{
    // The region is centred on the camera's principal point (160, 120), so a roll is a camera rotation.
    for (double angle : {0.0, 0.03}) {
        // The principal point in OpenCV's pixel convention.
        const cv::Matx33d T1(1, 0, -159.5, 0, 1, -119.5, 0, 0, 1), T2(1, 0, 159.5, 0, 1, 119.5, 0, 0, 1);
        const cv::Matx33d R(std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1);
        const Pair p = makePair(T2 * R * T1);
        const TrackResult r = trackPair(p.in.get(), p.mask.get(), p.out.get(), nullptr, defaultParameters(5));
        ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
        EXPECT_LT(errorOf(r, p), 0.1) << angle;
    }
}

}  // namespace
}  // namespace tracktest

namespace tracktest {
namespace {

// A projective track of a large region under a small similarity step, at frame sizes where the
// coarsest pyramid level keeps only a score of high-gradient pixels: fitted there, the nine free
// parameters follow those few pixels into a tilted homography that the finer levels cannot undo,
// and the track fails its outlier verdict. The texture and motion are those of a real clip.
TEST(EndToEndRoad, ProjectiveTrackOfALargeRegionSurvivesAThinCoarseLevel)
{
    constexpr int W = 640, H = 360;
    cv::RNG rng(7);
    cv::Mat coarse(2 * H, 2 * W, CV_32F), fine(2 * H, 2 * W, CV_32F), picture;
    rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 255.0);
    rng.fill(fine, cv::RNG::UNIFORM, 0.0, 255.0);
    cv::GaussianBlur(coarse, coarse, cv::Size(0, 0), 5.0);
    cv::GaussianBlur(fine, fine, cv::Size(0, 0), 1.6);
    cv::normalize(cv::Mat(coarse * 0.6 + fine * 0.4), picture, 16, 240, cv::NORM_MINMAX);
    // Frame n shows the picture point M(n)·C⁻¹·x at pixel x: turning, zooming and moving about the
    // picture's centre, cropped to its middle.
    const cv::Matx33d C(1, 0, -W / 2.0, 0, 1, -H / 2.0, 0, 0, 1);
    const auto M = [&](double n) {
        const double s = 1 + 0.0012 * n, a = 0.0015 * n;
        const cv::Matx33d T(1, 0, W, 0, 1, H, 0, 0, 1), Ti(1, 0, -W, 0, 1, -H, 0, 0, 1);
        return T * cv::Matx33d(s * std::cos(a), -s * std::sin(a), 1.1 * n, s * std::sin(a), s * std::cos(a), -0.6 * n, 0, 0, 1) * Ti;
    };
    const auto frame = [&](double n) {
        cv::Mat warped, out;
        cv::warpPerspective(picture, warped, cv::Mat(C * M(n).inv()), cv::Size(W, H), cv::INTER_CUBIC);
        warped.convertTo(out, CV_8U);
        return out;
    };
    constexpr int n = 32;
    const cv::Rect region(int(W * 0.3) + 35, int(H * 0.3) - 19, int(W * 0.4), int(H * 0.4));
    ImagePtr in = fromMat(frame(n)), out = fromMat(frame(n + 1)), mask = maskFromRect(H, W, region);
    VexaTrackerParameters prm = defaultParameters(1);  // as the shape tracker asks for these frames
    prm.minPixelUsage = 0.3;
    prm.maxRotationAngle = 0.15;
    prm.maxMotion = VexaMaxMotion{17, 17};
    const TrackResult r = trackPair(in.get(), mask.get(), out.get(), nullptr, prm);
    ASSERT_EQ(r.result, VEXA_SUCCESS) << r.lastError;
    const cv::Matx33d truth = C * M(n + 1).inv() * M(n) * C.inv();
    const double error = cornerError(imageHomography(r.homography, camera(W, H)), toTrackerPixels(truth), region);
    RecordProperty("cornerError", std::to_string(error));
    EXPECT_LT(error, 0.25);
}

}  // namespace
}  // namespace tracktest
