/*
 * Runs one planar track through the exported interface and gathers its outcome, homography and
 * error text. The first track in the process also initialises the library. With status requested,
 * the callbacks write to one process-wide log, whose counts and flags carry over into later tracks
 * until it is reset.
 */
#include "track_test_util.h"

#include "Tracker/TrackRequest.h"
#include "track/track_road.h"

namespace tracktest {

StatusLog& statusLog()
{
    static StatusLog log;
    return log;
}

namespace {

// A repeated percentage still counts as monotone, but 100 is out of range. A cleared flag stays
// cleared until reset.
void onProgress(unsigned percent)
{
    StatusLog& s = statusLog();
    if (percent > 99) s.inRange = false;
    if (percent < s.last.load()) s.monotone = false;
    s.last = percent;
    ++s.calls;
}

// A negative limit never cancels, 0 cancels before any progress, and 3 cancels from the third
// progress call on.
bool onIsCancelled()
{
    StatusLog& s = statusLog();
    const int after = s.cancelAfterCalls.load();
    return after >= 0 && s.calls.load() >= after;
}

}  // namespace

const VexaStatusCallbacks* statusCallbacks()
{
    static const VexaStatusCallbacks callbacks{onProgress, onIsCancelled};
    return &callbacks;
}

TrackResult trackPair(const Gan_Image* input, const Gan_Image* inputMask, const Gan_Image* output,
                      const Gan_Image* outputMask, const VexaTrackerParameters& parameters, bool withStatus)
{
    // Runs once per process; a failure is remembered and fails the expectation in every later
    // call.
    static bool initialised = [] {
        Vexa::setTrackRoad(Vexa::processorTrackRoad);
        const VexaResult init = vexaInitTracker(vexatest::posixCallbacks());
        return init == VEXA_SUCCESS || init == VEXA_ALREADY_INITIALISED;
    }();
    EXPECT_TRUE(initialised);
    Temporaries temps;
    VexaTrackerImages images{input, inputMask, output, outputMask};
    // The count must match the images Temporaries allocates.
    VexaTrackerSupportInfo support{17, temps.raw.data(), withStatus ? statusCallbacks() : nullptr};
    TrackResult r{};
    r.homography = Gan_Matrix33{1, 0, 0, 0, 1, 0, 0, 0, 1};
    r.result = vexaTrackUsingPlanarModel(&images, &parameters, &support, &r.homography, &r.heuristic);
    const char* e = vexaLastError();
    r.lastError = e ? e : "";
    return r;
}

VexaTrackerParameters defaultParameters(int model)
{
    VexaTrackerParameters p{};
    p.imagesAreHalfHeightFields = false;
    p.useActiveColorChannel = false;
    p.minPixelUsage = 0.5;
    p.smoothingLevel = 0.0;
    p.maxRotationAngle = 0.0;
    p.maxZoom = 0.0;
    p.maxMotion = VexaMaxMotion{20, 20};
    p.trackingModel = model;
    p.motionEstimate = nullptr;
    p.retracking = false;
    return p;
}

}  // namespace tracktest
