// One track request after its checks. The tracker object checks the request's images, pools and
// temporary images in a fixed order and then hands the request to the installed track road, which
// doubles fields, builds the camera and the mask window and runs the GPU engine or the processor
// core. Without an installed road the request fails with a Vexa::TrackerError (result 3).
//
// The seam: trackRoad() starts out null, so a build without the processor road answers every checked
// request with "Planar tracking is not available in this build" (result 3). The road is plugged in
// by making it the initial value of the road pointer in TrackRequest.cpp (or by setTrackRoad, which
// tests use to run stand-in roads). The road runs under the tracker's shared lifetime lock, so the
// pools and the GPU engine stay alive for the whole call; it must not call vexaReleaseTracker or
// vexaInitTracker (also not from the caller's status callbacks).
#pragma once

#include <memory>

#include <vexacore/vexacore.h>

namespace Vexa {

struct TrackRequest {
    const Gan_Image* inputImage;
    const Gan_Image* inputMask;
    const Gan_Image* outputImage;
    const Gan_Image* outputMask;  // may be null
    const VexaTrackerParameters& parameters;
    TrackerSupport& support;
    Gan_Matrix33& homography;
    MotionHeuristic* motionHeuristic;  // may be null
    ThreadPool* threadPool;
    SemaphorePool* semaphorePool;
    std::shared_ptr<void> gpuEngine;  // set while a GPU device is enabled
};

using TrackRoad = bool (*)(const TrackRequest& request);
void setTrackRoad(TrackRoad road);
TrackRoad trackRoad();

// The request checks, in order; each failure throws Vexa::TrackerError (file "ConcreteTracker").
void checkTrackRequest(const TrackRequest& request);

}  // namespace Vexa
