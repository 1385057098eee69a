// One track request after its checks. The tracker object checks the request's images, pools and
// temporary images in a fixed order and then hands the request to the installed track road, which
// doubles fields, builds the camera and the mask window and runs the GPU engine or the processor
// core. Without an installed road the request fails with a Vexa::TrackerError (result 3).
//
// The processor road installs itself with setTrackRoad (a function of the road's own translation
// unit, called from the library's start-up); the road runs under the tracker's lifetime lock, so
// it may use the pools and the GPU engine for the whole call.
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
