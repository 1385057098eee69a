// The flat interface: result codes, messages, the per-thread last error and the tracker's life.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vexacore/vexacore.h>

#include "Tracker/ConcreteTracker.h"
#include "Tracker/HostCallbacks.h"
#include "Tracker/TrackRequest.h"
#include "common/tworker_pool.h"
#include "testing/posix_callbacks.h"

namespace {

using vexatest::posixCallbacks;
using vexatest::posixCounters;

// Gives a null message a text of its own, so that tests can compare strings throughout and still
// tell no message from an empty one.
std::string lastError()
{
    const char* e = vexaLastError();
    return e ? e : "<null>";
}

// Image records as the request checks see them: only the pixel type is read before the road.
Gan_Image makeImage(Gan_Type type)
{
    Gan_Image image;
    std::memset(static_cast<void*>(&image), 0, sizeof image);
    image.format = GAN_GREY_LEVEL_IMAGE;
    image.type = type;
    image.width = image.height = 8;
    return image;
}

// Holds a complete request that passes the checks once the tracker is initialised; a test then
// spoils or replaces one part at a time. The records point at each other's members, so they live
// as long as the fixture.
struct TrackFixture : ::testing::Test {
    Gan_Image frame = makeImage(GAN_UCHAR);
    Gan_Image mask = makeImage(GAN_BOOL);
    Gan_Image scratch[20] = {};
    Gan_Image* temporaries[20] = {};
    // Input image, input mask, output image and output mask, in that order. The input also serves
    // as the output, and the output mask is optional.
    VexaTrackerImages images{&frame, &mask, &frame, nullptr};
    VexaTrackerParameters parameters{};
    // 17 is the smallest count of temporary images that the checks accept; the array has 20 so
    // that a larger count can be tried too.
    VexaTrackerSupportInfo support{17, temporaries, nullptr};
    Gan_Matrix33 homography{};

    void SetUp() override
    {
        // The tracker and the road outlive a single test, so whatever an earlier test left is
        // released before the counters are reset; otherwise its destroyed threads would be counted
        // here.
        vexaReleaseTracker();
        posixCounters().reset();
        for (int i = 0; i < 20; ++i) temporaries[i] = &scratch[i];
        Vexa::setTrackRoad(nullptr);
    }
    void TearDown() override
    {
        Vexa::setTrackRoad(nullptr);
        vexaReleaseTracker();
    }
    VexaResult track(Vexa::MotionHeuristic* heuristic = nullptr)
    {
        return vexaTrackUsingPlanarModel(&images, &parameters, &support, &homography, heuristic);
    }
};

TEST(FlatInterface, ArgumentChecksGiveCodeOneWithTheirMessagesWordForWord)
{
    Gan_Matrix33 m{};
    HomographyComponents hc{};
    Gan_Camera camera{};
    Gan_Vector2 v{};
    Vexa::MotionHeuristic h{};
    VexaMaxMotion mm{};
    // A copy of the working callbacks with one of them missing, to show that a single gap is
    // enough for a refusal.
    VexaThreadingCallbacks partial = *posixCallbacks();
    partial.unlockSemaphore = nullptr;

    // The call under test is evaluated as an argument, before the body runs, so the message read
    // here is the one that call left.
    auto check = [](const char* what, VexaResult r, const char* message) {
        SCOPED_TRACE(what);
        EXPECT_EQ(r, VEXA_INVALID_ARGUMENT);
        EXPECT_EQ(lastError(), message);
    };
    check("init null", vexaInitTracker(nullptr), "All callbacks should be initialised");
    check("init partial", vexaInitTracker(&partial), "All callbacks should be initialised");
    check("track null", vexaTrackUsingPlanarModel(nullptr, nullptr, nullptr, nullptr, nullptr),
          "All parameters should be specified");
    check("decompose", vexaDecomposeHomography(&m, nullptr, 0.0), "homography and components should be specified");
    check("decompose H", vexaDecomposeHomography(nullptr, &hc, 0.0), "homography and components should be specified");
    check("camera", vexaGetCamera(10, 10, nullptr), "Camera shouldn't be NULL");
    check("drift", vexaCompensateForDrift(&m, 0, 1, nullptr), "driftHomography should be specified");
    check("heuristic", vexaMotionHeuristicToMaxMotion(&h, nullptr), "motionHeuristic and maxMotion cannot be NULL.");
    check("heuristic in", vexaMotionHeuristicToMaxMotion(nullptr, &mm), "motionHeuristic and maxMotion cannot be NULL.");
    check("offset", vexaComputeOffsetHomography(&camera, &v, &v, nullptr, &v, &m, 0.0, 1.0),
          "Camera, corners, and homography cannot be NULL");
    check("offset camera", vexaComputeOffsetHomography(nullptr, &v, &v, &v, &v, &m, 0.0, 1.0),
          "Camera, corners, and homography cannot be NULL");
    check("platforms", vexaGPUPlatformsCount(nullptr), "Pointer to output variable must not be NULL");
    check("platform", vexaGPUPlatformInfo(0, nullptr), "Pointer to output variable must not be NULL");
    check("devices", vexaGPUDevicesCount(nullptr), "Pointer to output variable must not be NULL");
    check("device", vexaGPUDeviceInfo(0, nullptr), "Pointer to output variable must not be NULL");
    vexaReleaseTracker();
}

TEST(FlatInterface, LastErrorIsNullAfterSuccessAndBelongsToItsThread)
{
    EXPECT_EQ(vexaInitTracker(nullptr), VEXA_INVALID_ARGUMENT);
    ASSERT_NE(vexaLastError(), nullptr);
    // Compares the pointers, not the texts: two reads in a row must return the same address.
    EXPECT_EQ(vexaLastError(), vexaLastError());  // reading does not clear it

    std::string other;
    // Starts as a non-null value, so that the null expected later must have come from the thread.
    const char* otherPointer = reinterpret_cast<const char*>(1);
    std::thread t([&] {
        otherPointer = vexaLastError();  // this thread has made no call yet
        Vexa::MotionHeuristic h{};
        vexaMotionHeuristicToMaxMotion(&h, nullptr);
        other = lastError();
    });
    t.join();
    EXPECT_EQ(otherPointer, nullptr);
    EXPECT_EQ(other, "motionHeuristic and maxMotion cannot be NULL.");
    // The failure in the other thread has not replaced this thread's message.
    EXPECT_EQ(lastError(), "All callbacks should be initialised");

    Vexa::MotionHeuristic h{0.0, 0.0};
    VexaMaxMotion mm{};
    EXPECT_EQ(vexaMotionHeuristicToMaxMotion(&h, &mm), VEXA_SUCCESS);
    EXPECT_EQ(vexaLastError(), nullptr);
    EXPECT_EQ(mm.x, 15u);
    EXPECT_EQ(mm.y, 15u);
}

TEST(FlatInterface, InitTwiceGivesSixAndReleaseThenInitGivesZero)
{
    EXPECT_EQ(vexaReleaseTracker(), VEXA_SUCCESS);  // also with no tracker made
    EXPECT_EQ(vexaInitTracker(posixCallbacks()), VEXA_SUCCESS);
    EXPECT_EQ(vexaLastError(), nullptr);
    EXPECT_EQ(vexaInitTracker(posixCallbacks()), VEXA_ALREADY_INITIALISED);
    EXPECT_EQ(lastError(), "The tracker is already initialised");
    EXPECT_EQ(vexaReleaseTracker(), VEXA_SUCCESS);
    EXPECT_EQ(vexaInitTracker(posixCallbacks()), VEXA_SUCCESS);
    EXPECT_EQ(vexaReleaseTracker(), VEXA_SUCCESS);
}

TEST(FlatInterface, PixelUsageAndMotionHeuristicTables)
{
    const std::pair<int32_t, double> usage[] = {{50000, 0.9},  {50001, 0.5},  {80000, 0.5},  {80001, 0.3},
                                                {300000, 0.3}, {300001, 0.2}, {1, 0.9}};
    for (auto [count, expected] : usage) {
        double f = 0;
        EXPECT_EQ(vexaSuggestPixelUsage(count, &f), VEXA_SUCCESS) << count;
        EXPECT_EQ(f, expected) << count;
    }
    double f = 0;
    // A count of zero is refused by its code alone: the output still receives -1 and no message is
    // set, unlike the argument checks elsewhere.
    EXPECT_EQ(vexaSuggestPixelUsage(0, &f), VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(f, -1.0);
    EXPECT_EQ(vexaLastError(), nullptr);

    const struct {
        Vexa::MotionHeuristic h;
        uint32_t x, y;
    } motion[] = {{{0.2, -0.3}, 15, 16}, {{2.25, 0}, 20, 15}, {{-3.2, 10.0}, 21, 35}, {{NAN, 1e300}, 15, 0xFFFFFFFFu}};
    for (const auto& c : motion) {
        VexaMaxMotion mm{};
        EXPECT_EQ(vexaMotionHeuristicToMaxMotion(&c.h, &mm), VEXA_SUCCESS);
        EXPECT_EQ(mm.x, c.x);
        EXPECT_EQ(mm.y, c.y);
    }
    Vexa::MotionHeuristic sum{1, 2};
    // Adds component by component: 1 + 0.5 = 1.5 and 2 - 4 = -2.
    sum += Vexa::MotionHeuristic{0.5, -4};
    EXPECT_EQ(sum.x, 1.5);
    EXPECT_EQ(sum.y, -2);
    vexaReleaseTracker();
}

TEST(FlatInterface, CameraServicesReachTheTracker)
{
    Gan_Camera camera{};
    // No init comes before these calls: the camera and drift services work without the caller's
    // threading callbacks.
    EXPECT_EQ(vexaGetCamera(1920, 1080, &camera), VEXA_SUCCESS);
    EXPECT_EQ(camera.zh, 960);
    EXPECT_EQ(camera.fx, 25);
    EXPECT_EQ(camera.fy, 25);
    EXPECT_EQ(camera.x0, 960);
    EXPECT_EQ(camera.y0, 540);

    Gan_Matrix33 h[4];
    for (auto& m : h) m = Gan_Matrix33{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const Gan_Matrix33 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(vexaCompensateForDrift(h, 0, 3, &identity), VEXA_SUCCESS);
    EXPECT_EQ(vexaLastError(), nullptr);
    vexaReleaseTracker();
}

TEST_F(TrackFixture, RequestChecksRunInOrderAndFailWithCodeThree)
{
    Vexa::MotionHeuristic heuristic{7, 8};
    // Before init the pools are missing.
    EXPECT_EQ(track(&heuristic), VEXA_TRACKER_ERROR);
    EXPECT_EQ(lastError(), "Invalid semaphore pool/suite");
    ASSERT_EQ(vexaInitTracker(posixCallbacks()), VEXA_SUCCESS);

    Gan_Image floatMask = makeImage(GAN_FLOAT);
    // Each case breaks one record and leaves the others valid, so the message identifies the check
    // that failed.
    struct Case {
        VexaTrackerImages images;
        const char* message;
    } cases[] = {
        {{nullptr, &mask, &frame, nullptr}, "Invalid input image"},
        {{&frame, &mask, nullptr, nullptr}, "Invalid output image"},
        {{&frame, nullptr, &frame, nullptr}, "Invalid input mask"},
        {{&frame, &floatMask, &frame, nullptr}, "Input mask type should be GAN_BOOL"},
        {{&frame, &mask, &frame, &floatMask}, "Invalid output mask. Mask should be NULL or mask type should be GAN_BOOL"},
    };
    for (const auto& c : cases) {
        images = c.images;
        EXPECT_EQ(track(&heuristic), VEXA_TRACKER_ERROR) << c.message;
        EXPECT_EQ(lastError(), c.message);
    }
    // Restores a valid set, this time with a GAN_BOOL output mask, so the failures that follow
    // come from the temporary images.
    images = {&frame, &mask, &frame, &mask};

    support.count = 16;  // one temporary image short
    EXPECT_EQ(track(&heuristic), VEXA_TRACKER_ERROR);
    EXPECT_EQ(lastError(), "All temporary buffers should be initialized");
    support.count = 17;
    // The count is sufficient again but the last of the 17 pointers is null, which shows that the
    // entries are checked and not just their number.
    temporaries[16] = nullptr;
    EXPECT_EQ(track(&heuristic), VEXA_TRACKER_ERROR);
    EXPECT_EQ(lastError(), "All temporary buffers should be initialized");
    temporaries[16] = &scratch[16];
    support.images = nullptr;
    // A missing array counts as a missing parameter and gives the argument code, whereas a short
    // or incomplete array gives the tracker's.
    EXPECT_EQ(track(&heuristic), VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "All parameters should be specified");
    support.images = temporaries;

    // Past the checks, a build without a track road fails cleanly; the heuristic is untouched.
    support.count = 20;
    EXPECT_EQ(track(&heuristic), VEXA_TRACKER_ERROR);
    EXPECT_NE(vexaLastError(), nullptr);
    EXPECT_EQ(heuristic.x, 7);
    EXPECT_EQ(heuristic.y, 8);
}

// A stand-in road: runs one job per thread on the pool, reports progress and writes a result.
struct RoadLog {
    // Atomic because the jobs run on pool threads. The fixture does not reset this record, so the
    // exact job count expected below assumes that no earlier test in the process has run roadJob.
    std::atomic<int> jobs{0};
    std::atomic<unsigned> lastProgress{0};
    bool sawReporter = false;
    Gan_Image* temporary0 = nullptr;
};
RoadLog g_road;

// As long as a real piece of a track: the pool runs jobs shorter than a hand-off on the calling
// thread instead.
Gan_Bool roadJob(void*)
{
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++g_road.jobs;
    return GAN_TRUE;
}

// Drives the pool as a track would: it starts one job for each thread reported, waits for them
// all, then reports progress and writes the results through the request into the caller's
// variables.
bool poolRoad(const Vexa::TrackRequest& r)
{
    g_road.sawReporter = r.support.statusReporter() != nullptr;
    g_road.temporary0 = r.support.temporaryImages()[0];
    QuillonCallbackStruct cb = Vexa::buildQuillonCallbackStruct(r.support.statusReporter(), r.threadPool,
                                                                r.semaphorePool);
    const unsigned n = cb.numThreads(cb.numThreadsPool);
    std::vector<ThreadedWorkerHandle> handles;
    for (unsigned i = 0; i < n; ++i) handles.push_back(pThreadedWorkerPoolStart(roadJob, nullptr, &cb));
    bool ok = true;
    // The wait stands before ok in the condition. The other way round, one failed job would
    // short-circuit the rest and leave their handles without a wait.
    for (auto h : handles) ok = gbThreadedWorkerPoolWaitUntilCompleted(h) && ok;
    // Runs also when the caller gave no status callbacks and the reporter is null, as in the
    // second track of the test below.
    cb.progress(cb.reporter, 42);
    r.homography = Gan_Matrix33{2, 0, 0, 0, 2, 0, 0, 0, 1};
    // The pointer is null when the caller asked for no heuristic.
    if (r.motionHeuristic) *r.motionHeuristic = Vexa::MotionHeuristic{1.5, -2.5};
    return ok;
}

void recordProgress(unsigned p)
{
    g_road.lastProgress = p;
}
bool notCancelled()
{
    return false;
}

TEST_F(TrackFixture, TheRoadRunsOnTheCallersThreadsWhichTheReleaseDestroys)
{
    ASSERT_EQ(vexaInitTracker(posixCallbacks()), VEXA_SUCCESS);
    Vexa::setTrackRoad(poolRoad);
    posixCounters().threadCount = 0;  // a caller's zero still gives one piece of work
    const VexaStatusCallbacks status{recordProgress, notCancelled};
    support.status = &status;
    Vexa::MotionHeuristic heuristic{0, 0};
    EXPECT_EQ(track(&heuristic), VEXA_SUCCESS);
    EXPECT_EQ(vexaLastError(), nullptr);
    EXPECT_EQ(g_road.jobs.load(), 1);
    EXPECT_TRUE(g_road.sawReporter);
    EXPECT_EQ(g_road.lastProgress.load(), 42u);
    EXPECT_EQ(g_road.temporary0, &scratch[0]);
    EXPECT_EQ(homography.xx, 2);
    EXPECT_EQ(heuristic.x, 1.5);
    EXPECT_EQ(heuristic.y, -2.5);

    // With three threads reported the road starts three jobs, and the pool must have created at
    // least that many threads through the callbacks.
    posixCounters().threadCount = 3;
    support.status = nullptr;
    EXPECT_EQ(track(nullptr), VEXA_SUCCESS);  // no heuristic asked for
    EXPECT_FALSE(g_road.sawReporter);
    EXPECT_GE(posixCounters().threadsCreated.load(), 3);

    EXPECT_EQ(vexaReleaseTracker(), VEXA_SUCCESS);
    // The release must give back every thread and semaphore it took from the caller; afterwards
    // the global pool is empty as well.
    EXPECT_EQ(posixCounters().threadsDestroyed.load(), posixCounters().threadsCreated.load());
    EXPECT_EQ(posixCounters().semaphoresDestroyed.load(), posixCounters().semaphoresCreated.load());
    EXPECT_EQ(stThreadedWorkerPoolState().length, 0u);
}

bool falseRoad(const Vexa::TrackRequest&)
{
    return false;
}
bool badAllocRoad(const Vexa::TrackRequest&)
{
    throw std::bad_alloc();
}
bool intRoad(const Vexa::TrackRequest&)
{
    throw 17;
}
// Writes a homography before it throws, so the failure comes after part of the output has been
// set.
bool trackerErrorRoad(const Vexa::TrackRequest& r)
{
    r.homography = Gan_Matrix33{1, 0, 0, 0, 1, 0, 0, 0, 1};
    throw Vexa::TrackerError("Failed to track region", "ConcreteTracker", 1);
}

TEST_F(TrackFixture, ExceptionsBecomeResultCodes)
{
    ASSERT_EQ(vexaInitTracker(posixCallbacks()), VEXA_SUCCESS);
    Vexa::MotionHeuristic heuristic{3, 4};
    // A road that returns false gives the tracker's code with no message. A standard exception
    // passes on its what(), anything else thrown becomes a fixed text, and a TrackerError keeps
    // its own message.
    const struct {
        Vexa::TrackRoad road;
        VexaResult result;
        const char* message;
    } cases[] = {
        {falseRoad, VEXA_TRACKER_ERROR, "<null>"},
        {badAllocRoad, VEXA_STANDARD_EXCEPTION, std::bad_alloc().what()},
        {intRoad, VEXA_UNKNOWN_ERROR, "Unknown error"},
        {trackerErrorRoad, VEXA_TRACKER_ERROR, "Failed to track region"},
    };
    for (const auto& c : cases) {
        Vexa::setTrackRoad(c.road);
        EXPECT_EQ(track(&heuristic), c.result) << c.message;
        EXPECT_EQ(lastError(), c.message);
        EXPECT_EQ(heuristic.x, 3);  // written only on success
    }
}

// A handshake between the test and the road: 1 means that the road has been entered, 2 that it may
// go on.
std::atomic<int> g_phase{0};
bool slowRoad(const Vexa::TrackRequest& r)
{
    g_phase = 1;
    while (g_phase.load() != 2) {
    }
    return poolRoad(r);  // the pools must still be there
}

TEST_F(TrackFixture, ReleaseWaitsForATrackInFlight)
{
    ASSERT_EQ(vexaInitTracker(posixCallbacks()), VEXA_SUCCESS);
    Vexa::setTrackRoad(slowRoad);
    // 99 is a placeholder that the call must overwrite.
    VexaResult trackResult = 99;
    std::thread tracker([&] { trackResult = track(); });
    // Waits until the track is inside the road, so the release that follows finds it in flight.
    while (g_phase.load() != 1) {
    }
    std::thread releaser([] { vexaReleaseTracker(); });
    // The road may go on before or after the releaser reaches its lock. Both orders must pass,
    // because the road uses the pools only after this point and they have to outlast it.
    g_phase = 2;
    tracker.join();
    releaser.join();
    EXPECT_EQ(trackResult, VEXA_SUCCESS);
    EXPECT_EQ(posixCounters().threadsDestroyed.load(), posixCounters().threadsCreated.load());
}

// A road that stays until let go, then calls back into the library as a status callback may.
std::atomic<int> g_held{0};
std::atomic<bool> g_letGo{false};
std::atomic<VexaResult> g_callBack{99};
bool heldRoad(const Vexa::TrackRequest&)
{
    ++g_held;
    while (!g_letGo.load()) std::this_thread::yield();
    double fraction = 0;
    // Called while the track is still running, so the library is entered a second time from the
    // same thread. The result is stored and checked by the test once the threads have ended.
    g_callBack = vexaSuggestPixelUsage(100, &fraction);
    return true;
}

// Fixes the order of three threads: one track held inside the road, a release waiting for it, then
// a second track. The release must go first, or a steady stream of tracks could hold it off
// indefinitely.
TEST_F(TrackFixture, AWaitingReleaseGoesBeforeTracksThatArriveAfterIt)
{
    ASSERT_EQ(vexaInitTracker(posixCallbacks()), VEXA_SUCCESS);
    Vexa::setTrackRoad(heldRoad);
    VexaResult first = 99, later = 99;
    std::string laterError;
    std::thread inFlight([&] { first = track(); });
    while (g_held.load() != 1) std::this_thread::yield();
    std::thread releaser([] { vexaReleaseTracker(); });
    while (Vexa::trackerLifetimeMutex().waitingWriters() != 1) std::this_thread::yield();
    std::thread arriving([&] {
        later = track();
        // The last error belongs to its thread, so the message has to be copied here, before this
        // thread ends.
        laterError = lastError();
    });
    // A track let in beside the one in flight would reach the road now.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (g_held.load() == 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(g_held.load(), 1);
    // Lets the road finish. That ends the track in flight, then the release can proceed, and after
    // it the second track.
    g_letGo = true;
    inFlight.join();
    releaser.join();
    arriving.join();
    EXPECT_EQ(first, VEXA_SUCCESS);
    EXPECT_EQ(g_callBack.load(), VEXA_SUCCESS);  // the shared lock taken again while the release waited
    // The later track ran against the released tracker: no pools.
    EXPECT_EQ(later, VEXA_TRACKER_ERROR);
    EXPECT_EQ(laterError, "Invalid semaphore pool/suite");
    // The count has not moved, so the second track was turned away by the request checks without
    // entering the road.
    EXPECT_EQ(g_held.load(), 1);
}

}  // namespace
