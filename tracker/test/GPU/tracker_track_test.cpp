// The track entry on the engine: checks of frames and mattes, the density rule, keyed uploads and the
// swap of a reused frame, failures, and the single-view tracker's conversions and error mapping.
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "GPU/SingleViewTrackerGPU.h"
#include "gpu_env.h"
#include "parameters/ZR_Exception.h"
#include "track/track_test_util.h"

namespace {

using tracktest::ImagePtr;

constexpr int W = 160, H = 120;
// The region leaves 40 pixels free at the left and right and 30 above and below, more than the
// motion of 20 that configure allows, so the searched positions stay inside the frame.
const cv::Rect kRegion(40, 30, 80, 60);

// release passes ownership on, so exactly one owner frees the image.
Vnt::GanImageCPtr own(ImagePtr image)
{
    return Vnt::GanImageCPtr(image.release());
}

// Keys are made from a name and not from the pixels, which lets a test decide which frames count
// as equal. A null name leaves the key without data. One name must stand for one image, or the
// tracker would skip a needed upload.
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

// Sets every option these tests depend on, and clears the start homography and the refinement
// flag, because the tracker keeps its state between calls. Anything a test sets differently must
// come after this call.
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

// Three frames and the true pixel motions between them: A to B moves by (2.5, 1) and B to C by
// (-1.5, 2), so A to C moves by (1, 3).
struct Frames {
    cv::Mat a, b, c;
    cv::Matx33d ab, bc;
};

// The frames are made on the first call and then shared, so callers get a constant reference and
// must not draw into them.
const Frames& frames()
{
    static const Frames f = [] {
        Frames f;
        f.a = tracktest::texture(H, W, 1, 7);
        f.ab = cv::Matx33d(1, 0, 2.5, 0, 1, 1, 0, 0, 1);
        f.bc = cv::Matx33d(1, 0, -1.5, 0, 1, 2, 0, 0, 1);
        f.b = tracktest::warpFrame(f.a, f.ab, 1.0, 0.0, 0.0, 1);
        // C as a warp of A, so that B -> C is exact up to resampling.
        f.c = tracktest::warpFrame(f.a, f.bc * f.ab, 1.0, 0.0, 0.0, 1);
        return f;
    }();
    return f;
}

GPU::TrackMatte regionMatte(const cv::Rect& r = kRegion)
{
    return GPU::TrackMatte{own(tracktest::maskFromRect(H, W, r)), nullptr};
}

// Measures how far the corners of the region land from their true places, in pixels. The truth is
// first brought into the tracker's pixel convention, as the two would otherwise differ by a
// constant offset in some motions.
double errorAgainst(GPU::Tracker& t, const cv::Matx33d& truth, const cv::Rect& region = kRegion)
{
    return tracktest::cornerError(pixels(t), tracktest::toTrackerPixels(truth), region);
}

// Returns the detail text of a GPU exception. If nothing is thrown, the fixed text matches no
// expected message, so the comparison fails visibly; exceptions of other kinds pass through to the
// test framework.
std::string detailOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const GPU::Exception& e) {
        return e.detail().toStdString();
    }
    return "no exception";
}

// Checks that unusable mattes and frames are refused with their own messages, then that both
// accepted matte kinds lead to the same known motion.
TEST(TrackerTrack, MattesAndFramesAreChecked)
{
    gputest::allowUnsupportedDevices();
    GPU::Tracker& t = gputest::tracker();
    configure(t, 2);
    const Frames& f = frames();
    // Builds a call to be run later by detailOf. The mattes and the target are captured by value
    // because they are parameters of this outer lambda and would be gone when the inner one runs.
    const auto run = [&](const GPU::TrackMatte& refMatte, const cv::Mat& target, const GPU::TrackMatte& targetMatte) {
        return [&, refMatte, target, targetMatte] {
            t.track(keyed(f.a, nullptr), refMatte, keyed(target, nullptr), targetMatte, trackingCamera());
        };
    };
    const std::string matteType = "Track matte must be GAN_UCHAR/GAN_BOOL";
    cv::Mat wide(H, W, CV_16U, cv::Scalar(1));
    EXPECT_EQ(detailOf(run(GPU::TrackMatte{own(tracktest::fromMat(wide)), nullptr}, f.b, {})), matteType);
    // A reference matte is required, and a missing one gives the same message as a wrong type. The
    // target matte may be left empty.
    EXPECT_EQ(detailOf(run(GPU::TrackMatte{}, f.b, {})), matteType);
    EXPECT_EQ(detailOf(run(GPU::TrackMatte{own(tracktest::maskFromRect(H / 2, W, kRegion)), nullptr}, f.b, {})),
              "Track matte must be grey and of the frame's size");
    EXPECT_EQ(detailOf(run(regionMatte(), f.b, GPU::TrackMatte{own(tracktest::fromMat(wide)), nullptr})),
              "Target matte must be GAN_UCHAR/GAN_BOOL, grey and of the frame's size");
    cv::Mat smaller;
    cv::resize(f.b, smaller, cv::Size(W / 2, H / 2));
    // Only part of the message is compared. The fallback text of detailOf does not contain it, so
    // a call that throws nothing fails too.
    EXPECT_NE(detailOf(run(regionMatte(), smaller, {})).find("of one size"), std::string::npos);

    // One-bit and 8-bit mattes, and a target matte of either kind.
    cv::Mat bytes = cv::Mat::zeros(H, W, CV_8U);
    // The 8-bit matte marks the region with 255 where the one-bit matte has set bits, and both
    // must select the same pixels.
    bytes(kRegion) = 255;
    for (const GPU::TrackMatte& m : {regionMatte(), GPU::TrackMatte{own(tracktest::fromMat(bytes)), nullptr}}) {
        EXPECT_TRUE(t.track(keyed(f.a, nullptr), m, keyed(f.b, nullptr), m, trackingCamera()));
        EXPECT_LT(errorAgainst(t, f.ab), 0.1);
    }
}

// The densities sit on either side of the limits: 4 is refused and 5 gives one level, 49 still
// gives one and 50 gives two, and 100 gives three.
TEST(TrackerTrack, DensityChoosesTheLevelsAndATooSparseRegionIsRefused)
{
    gputest::allowUnsupportedDevices();
    GPU::Tracker& t = gputest::tracker();
    const Frames& f = frames();
    // Regions d pixels wide and 100 high have density d.
    for (const auto& [d, levels] : std::vector<std::pair<int, int>>{{4, 0}, {5, 1}, {49, 1}, {50, 2}, {100, 3}}) {
        configure(t, 2);
        const cv::Rect r(10, 10, d, 100);
        // The cache belongs to the caller and must outlive the call. It starts with values that no
        // region here produces, so the comparison at the end shows that track filled it.
        int cache[5] = {-1, 0, 0, -1, -1};
        const bool ok = t.track(keyed(f.a, nullptr), GPU::TrackMatte{own(tracktest::maskFromRect(H, W, r)), cache},
                                keyed(f.b, nullptr), {}, trackingCamera());
        if (levels == 0) {
            EXPECT_FALSE(ok);
            // A refused region is an ordinary negative answer with an error code, not an
            // exception.
            EXPECT_EQ(t.errorCode(), 5);
        } else {
            EXPECT_EQ(int(t.levels), levels) << d;
        }
        // The matte's cache holds the region's window and count.
        EXPECT_EQ(std::vector<int>(cache, cache + 5), (std::vector<int>{10, 10, d, 100, d * 100}));
    }
}

// Follows one tracker through four calls and counts the frames sent in each: 2, 0, 1 and 1. The
// order matters, because each count depends on the frames the previous call left on the device.
TEST(TrackerTrack, KeysSkipUploadsAndAReusedFrameIsSwappedInWithCurrentKeys)
{
    gputest::allowUnsupportedDevices();
    GPU::Tracker& t = gputest::tracker();
    const Frames& f = frames();
    const MVT::KeyedImage A = keyed(f.a, "A"), B = keyed(f.b, "B"), C = keyed(f.c, "C");
    configure(t, 2);
    ASSERT_TRUE(t.track(A, regionMatte(), B, {}, trackingCamera()));
    EXPECT_EQ(t.framesUploaded(), 2);
    const Gan_Matrix33 first = t.homography();
    // Starts the second run from the same state as the first. Without the reset it could begin
    // from the first result, and the comparison bit for bit would no longer be a fair one.
    configure(t, 2);
    ASSERT_TRUE(t.track(A, regionMatte(), B, {}, trackingCamera()));
    EXPECT_EQ(t.framesUploaded(), 0);
    const Gan_Matrix33 second = t.homography();
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
    EXPECT_LT(errorAgainst(t, f.ab), 0.1);

    // (A, B) then (B, C): B moves into the reference level instead of being sent again.
    const cv::Rect moved(43, 31, 76, 56);
    configure(t, 2);
    ASSERT_TRUE(t.track(B, regionMatte(moved), C, {}, trackingCamera()));
    EXPECT_EQ(t.framesUploaded(), 1);
    EXPECT_LT(errorAgainst(t, f.bc, moved), 0.1);
    // (C, C) after (B, C): C is swapped in as the reference and the target level, which then holds B,
    // is filled again, so the frame is tracked against itself.
    configure(t, 2);
    ASSERT_TRUE(t.track(C, regionMatte(moved), C, {}, trackingCamera()));
    EXPECT_EQ(t.framesUploaded(), 1);
    // The bound is tighter than elsewhere because a frame against itself involves no resampling
    // error.
    EXPECT_LT(errorAgainst(t, cv::Matx33d::eye(), moved), 0.02);
}

// Makes the frame uploads fail once, then repeats the same keyed track. If a key were kept
// although its pixels never arrived, the second run would skip the upload and work on undefined
// contents.
TEST(TrackerTrack, AFailedUploadIsAnErrorAndLeavesNothingToSkip)
{
    gputest::allowUnsupportedDevices();
    GPU::Tracker& t = gputest::tracker();
    const Frames& f = frames();
    const MVT::KeyedImage A = keyed(f.a, "fa"), B = keyed(f.b, "fb");
    configure(t, 2);
    auto& calls = GPU::testing::bufferCalls();
    // A copy of the real entry point, put back after the failing call. That call is checked with
    // EXPECT, so the restoring line is reached even if the check fails.
    const auto real = calls.writeBuffer;
    // Frame-sized writes fail; the one-bit matte and the small records still go through.
    calls.writeBuffer = [](cl_command_queue q, cl_mem m, cl_bool b, size_t o, size_t n, const void* p, cl_uint k,
                           const cl_event* w, cl_event* e) -> cl_int {
        // Frames hold one byte per pixel, so their size is 160 * 120 = 19200 bytes, which tells
        // them apart from the smaller writes.
        if (n == size_t(W) * H) return CL_INVALID_VALUE;
        return clEnqueueWriteBuffer(q, m, b, o, n, p, k, w, e);
    };
    EXPECT_THROW(t.track(A, regionMatte(), B, {}, trackingCamera()), GPU::CLException);
    calls.writeBuffer = real;
    configure(t, 2);
    ASSERT_TRUE(t.track(A, regionMatte(), B, {}, trackingCamera()));
    // Both frames have to be sent again, including one that may have been in place before the
    // failure.
    EXPECT_EQ(t.framesUploaded(), 2);
    EXPECT_LT(errorAgainst(t, f.ab), 0.1);
}

TEST(TrackerTrack, RefinementKeepsStartsThatOverlapAndRefusesOthers)
{
    gputest::allowUnsupportedDevices();
    GPU::Tracker& t = gputest::tracker();
    const Frames& f = frames();
    const Gan_Camera cam = trackingCamera();
    // configure has to come first, since it clears the start and the refinement flag that are set
    // here. The start is given in image pixels and converted with the same camera that track
    // receives.
    const auto refine = [&](const cv::Matx33d& start) {
        configure(t, 2);
        t.setMotionMode(GPU::ITracker::MotionFromStart);
        t.setStartHomography(tracktest::calibratedHomography(tracktest::toTrackerPixels(start), cam), cam);
        t.setRefineFromStart(true);
        return t.track(keyed(f.a, nullptr), regionMatte(), keyed(f.b, nullptr), {}, cam);
    };
    // The start is half a pixel off the true (2.5, 1) on each axis, and the fit has to remove that
    // error.
    EXPECT_TRUE(refine(cv::Matx33d(1, 0, 2.0, 0, 1, 1.5, 0, 0, 1)));
    EXPECT_LT(errorAgainst(t, f.ab), 0.1);
    // An identity start overlaps the region fully.
    EXPECT_TRUE(refine(cv::Matx33d::eye()));
    // Moved by 30 of its 80 pixels, less than 80 % of the region stays on itself.
    EXPECT_FALSE(refine(cv::Matx33d(1, 0, 30, 0, 1, 0, 0, 0, 1)));
    // After the shift 50 of 80 columns still overlap, or 62.5 %, which is below the limit and is
    // reported with a code of its own.
    EXPECT_EQ(t.errorCode(), 6);
    Gan_Camera equirect = cam;
    equirect.type = GAN_EQUIRECTANGULAR_CAMERA;
    // configure clears the refinement flag, so the flag is set again after it. With this camera
    // type refinement is refused through the error code, not by an exception.
    configure(t, 2);
    t.setRefineFromStart(true);
    EXPECT_FALSE(t.track(keyed(f.a, nullptr), regionMatte(), keyed(f.b, nullptr), {}, equirect));
    EXPECT_EQ(t.errorCode(), 1);
    t.setRefineFromStart(false);
}

TEST(TrackerTrack, NonLinearCameraFramesAreResampledAtTheLinearScale)
{
    gputest::allowUnsupportedDevices();
    GPU::Tracker& t = gputest::tracker();
    const Frames& f = frames();
    // A radial camera without distortion resamples the frames onto themselves: its track must agree
    // with the linear one, which it only can when its pyramid holds intensities of the same scale.
    Gan_Camera radial = trackingCamera();
    radial.type = GAN_RADIAL_DISTORTION_1;
    // With a zero coefficient the distortion is the identity, so any difference from the linear
    // result comes from the resampling path itself.
    radial.nonlinear.radial1.K1 = 0.0;
    for (const int model : {2, 0}) {
        configure(t, model);
        ASSERT_TRUE(t.track(keyed(f.a, nullptr), regionMatte(), keyed(f.b, nullptr), {}, trackingCamera()));
        // Stored by value before the next run, which replaces the tracker's homography.
        const cv::Matx33d linear = pixels(t);
        configure(t, model);
        ASSERT_TRUE(t.track(keyed(f.a, nullptr), regionMatte(), keyed(f.b, nullptr), {}, radial));
        EXPECT_LT(tracktest::cornerError(pixels(t), linear, kRegion), 0.05) << model;
        EXPECT_LT(errorAgainst(t, f.ab), 0.1) << model;
    }
}

// An engine that answers as told, for the single-view tracker's own behaviour.
class ScriptedEngine : public GPU::ITracker {
public:
    // Selects what track does next and can be changed between calls, so one engine goes through
    // success, failure and each kind of exception.
    enum Answer { Track, Fail, ThrowCL, ThrowGPU, ThrowStd, ThrowOther } answer = Track;
    // The setters record the last value they were given. The initial -1 is not a value the tests
    // expect, so a setter that was never called shows up.
    int model = -1, mode = -1;
    bool refine = false, startSet = false;
    unsigned mx = 0, my = 0;
    std::vector<Vnt::HashSHA1> keys;
    void setTrackModel(GPU::TrackModel m) override { model = m; }
    void setMaxMotion(unsigned x, unsigned y) override { mx = x, my = y; }
    void setMotionMode(MotionMode m) override { mode = m; }
    void setMaxRotationAngle(double) override {}
    void setMaxZoom(double) override {}
    void setConstantIllumination(int) override {}
    void setSkipHomographyObservations(int) override {}
    void setSkipImageObservations(int) override {}
    void setMinPixelUsage(double) override {}
    void setMinCoarseWindowSize(int) override {}
    // Clearing the mark here makes the call order visible: a start set before the reset would be
    // lost, and a start left from an earlier track is noticed if no reset is made.
    void resetHomography() override { startSet = false; }
    void setRefineFromStart(bool v) override { refine = v; }
    void setStartHomography(const Gan_Matrix33&) override { startSet = true; }
    void setStartHomography(const Gan_Matrix33&, const Gan_Camera&) override { startSet = true; }
    // Differs from the identity on purpose, so a result taken from the engine can be told from the
    // one reported after a failure.
    Gan_Matrix33 homography() const override { return {2, 0, 0, 0, 2, 0, 0, 0, 1}; }
    Gan_Matrix33 homography(const Gan_Camera&) const override { return homography(); }
    Quillon::GanVector2 illumination() const override { return {1.5, 0.25}; }
    std::array<double, 2> nextMaxMotion() const override { return {6, 8}; }
    int errorCode() const override { return answer == Fail ? 5 : 0; }
    bool track(const MVT::KeyedImage& r, const GPU::TrackMatte&, const MVT::KeyedImage& t, const GPU::TrackMatte&,
               const Gan_Camera&) override
    {
        keys = {r.key, t.key};
        switch (answer) {
        case Fail: return false;
        case ThrowCL: throw GPU::CLException(QStringLiteral("f"), 1, CL_OUT_OF_RESOURCES, QStringLiteral("Device lost"),
                                             QStringLiteral("detail"));
        case ThrowGPU: throw GPU::Exception(QStringLiteral("f"), 1, QStringLiteral("Calculation error"),
                                            QStringLiteral("detail"), GPU::TrackingError, QString());
        case ThrowStd: throw std::runtime_error("bad thing");
        // Throws a plain int, which no handler for exception classes catches, to reach the last
        // fallback.
        case ThrowOther: throw 7;
        default: return true;
        }
    }
};

// The key is cleared so that a test can see whether the tracker under test adds one.
MVT::ImageTrackingData record(const cv::Mat& m)
{
    MVT::ImageTrackingData d(own(tracktest::fromMat(m)));
    d.image.key.reset();
    d.camera = trackingCamera();
    return d;
}

// Frames that need conversion get new pixels and a new key, while frames already readable keep
// both their image and their empty key.
TEST(SingleViewTrackerGPU, ConvertsFramesWithKeysOfTheirOwnPixels)
{
    // One-bit frames become 8-bit grey, each with a key of its own.
    std::vector<Vnt::HashSHA1> keys;
    // The two masks have the same size and the same number of set pixels and differ only in
    // position, so a key made from anything less than the pixel contents could coincide.
    for (const cv::Rect& r : {cv::Rect(0, 0, 10, 10), cv::Rect(5, 5, 10, 10)}) {
        MVT::ImageTrackingData d(own(tracktest::maskFromRect(H, W, r)));
        d.image.key.reset();
        MVT::SingleViewTrackerGPU::prepareTrackingImage(d);
        ASSERT_TRUE(d.image.image);
        EXPECT_EQ(d.image.image->type, GAN_UCHAR);
        EXPECT_EQ(d.image.image->format, GAN_GREY_LEVEL_IMAGE);
        EXPECT_TRUE(d.image.key.hasData());
        keys.push_back(d.image.key);
    }
    // Equal keys would let the engine take the second frame for the first and skip its upload.
    EXPECT_NE(keys[0], keys[1]);
    // Frames the engine reads are left alone.
    MVT::ImageTrackingData grey = record(frames().a);
    const Gan_Image* before = grey.image.image.get();
    MVT::SingleViewTrackerGPU::prepareTrackingImage(grey);
    // Comparing the pointers shows that the image was not even copied.
    EXPECT_EQ(grey.image.image.get(), before);
    EXPECT_FALSE(grey.image.key.hasData());
}

// Runs one tracker and one scripted engine through a series of parameter changes. Each step
// changes only some settings and inherits the rest, so the steps cannot be reordered freely.
TEST(SingleViewTrackerGPU, ConfiguresTheEngineAndMapsItsAnswers)
{
    auto engine = std::make_shared<ScriptedEngine>();
    MVT::SingleViewTrackerGPU tracker(engine);
    MVT::ImageTrackingData ref = record(frames().a), tgt = record(frames().b);
    MVT::SVTrackerParameters p;
    p.trackingModel = 3;
    MVT::SVTrackerResult result;
    EXPECT_TRUE(tracker.track(ref, tgt, p, nullptr, result));
    EXPECT_EQ(engine->mode, 0);  // no motion allowed: no search
    EXPECT_EQ(engine->model, 3);
    EXPECT_EQ(result.errorCode, 0);
    EXPECT_EQ(result.homography.xx, 2.0);
    EXPECT_EQ(result.illumination.x, 1.5);
    EXPECT_EQ(result.nextMaxMotion[1], 8.0);
    EXPECT_EQ(result.trackingModel, 3);

    // From here on motion is allowed, so a mode of 0 below is due to the estimate and no longer to
    // the missing range.
    p.maxMotionX = 4;
    const Gan_Matrix33 estimate{1, 0, 0.1, 0, 1, 0, 0, 0, 1};
    // Only the address is stored in the parameters, so the estimate has to live until the pointer
    // is cleared below.
    p.motionEstimate = &estimate;
    p.applyMotionEstimate = true;
    tracker.track(ref, tgt, p, nullptr, result);
    EXPECT_EQ(engine->mode, 0);
    EXPECT_TRUE(engine->refine);
    EXPECT_TRUE(engine->startSet);
    // An estimate without refinement still starts the fit, without the search.
    p.applyMotionEstimate = false;
    tracker.track(ref, tgt, p, nullptr, result);
    EXPECT_FALSE(engine->refine);
    EXPECT_TRUE(engine->startSet);
    EXPECT_EQ(engine->mode, 0);
    p.motionEstimate = nullptr;
    tracker.track(ref, tgt, p, nullptr, result);
    // With motion allowed and no estimate the search is on again. The start mark has gone from
    // true to false, which needs the tracker to reset the engine before each track.
    EXPECT_EQ(engine->mode, 1);
    EXPECT_FALSE(engine->startSet);

    engine->answer = ScriptedEngine::Fail;
    // A failed track still counts as a completed call and returns true. Callers have to read
    // errorCode, and they get an identity homography and unit gain instead of the engine's values.
    EXPECT_TRUE(tracker.track(ref, tgt, p, nullptr, result));
    EXPECT_EQ(result.errorCode, 5);
    EXPECT_EQ(result.homography.xx, 1.0);
    EXPECT_EQ(result.illumination.x, 1.0);

    // Empties the log first, so the single entry counted afterwards belongs to the exception.
    gputest::takeLog();
    engine->answer = ScriptedEngine::ThrowCL;
    // The previous step left a 5 here. Clearing it shows that the 1 is written by the call that
    // throws.
    result.errorCode = 0;
    // An OpenCL exception passes through with its type unchanged, whereas the other kinds below
    // are turned into ZR_OperationFailed.
    EXPECT_THROW(tracker.track(ref, tgt, p, nullptr, result), GPU::CLException);
    EXPECT_EQ(result.errorCode, 1);
    EXPECT_EQ(gputest::takeLog().size(), 1u);
    for (const auto answer : {ScriptedEngine::ThrowGPU, ScriptedEngine::ThrowStd, ScriptedEngine::ThrowOther}) {
        engine->answer = answer;
        try {
            tracker.track(ref, tgt, p, nullptr, result);
            ADD_FAILURE() << "no exception for answer " << answer;
        } catch (const ZR_OperationFailed& e) {
            // The user sees one fixed text whatever the cause, and the cause itself goes into the
            // context.
            EXPECT_STREQ(e.what(), "GPU Tracking error.\nPlease send the error log to the product support.");
            const char* expected = answer == ScriptedEngine::ThrowGPU ? "GPU Tracking error: Calculation error."
                                   : answer == ScriptedEngine::ThrowStd ? "GPU Tracking error: bad thing."
                                                                        : "GPU Tracking error: unhandled exception.";
            // rfind with position 0 only tests for a prefix, so more text may follow the expected
            // start of the context.
            EXPECT_EQ(e.context().rfind(expected, 0), 0u) << e.context();
            EXPECT_EQ(e.file(), "SingleViewTrackerGPU");
        }
        // Taking the log also empties it, so each round counts only its own entry and would reveal
        // an exception logged twice.
        EXPECT_EQ(gputest::takeLog().size(), 1u);
    }
}

}  // namespace
