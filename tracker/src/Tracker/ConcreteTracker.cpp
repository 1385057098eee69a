/*
 * Owns the process's single tracker object and turns its interface calls into work done elsewhere.
 * The instance is created on demand and detached under one mutex, while a separate lifetime lock
 * orders use against release. A caller hands over its pools once through init, and each track call
 * then bundles these pools, the GPU engine if one is enabled, and the arguments into a request
 * that is checked before it is run. The homography, camera and drift calls forward to free
 * functions and use no tracker state.
 */
#include "Tracker/ConcreteTracker.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Tracker/GpuSeam.h"
#include "Tracker/HostCallbacks.h"
#include "Tracker/OffsetHomography.h"
#include "Tracker/TrackRequest.h"
#include "common/tworker_pool.h"
#include "support/ProductId.h"

// The compiled resource tree of the GPU engine's OpenCL sources ("vexacore_gpu.qrc"); absent until the
// engine is built, in which case nothing is registered.
int qInitResources_vexacore_gpu() __attribute__((weak));
int qCleanupResources_vexacore_gpu() __attribute__((weak));

namespace Vexa {

Tracker* Tracker::s_instance = nullptr;

namespace {

// A function-local static is built on first use, so the mutex is ready even for a call made during
// static initialisation.
std::mutex& instanceMutex()
{
    static std::mutex m;
    return m;
}

}  // namespace

LifetimeLock& trackerLifetimeMutex()
{
    static LifetimeLock m;
    return m;
}

// ---- the tracker object ----

Tracker* Tracker::getInstance()
{
    std::lock_guard<std::mutex> lock(instanceMutex());
    // Creation happens under the mutex, so two first callers cannot build two trackers. If the
    // constructor throws, the pointer stays null and the next call tries again.
    if (!s_instance) s_instance = new ConcreteTracker;
    return s_instance;
}

bool Tracker::destroyInstance()
{
    // The pointer is detached under the mutex but deleted outside it, so the teardown does not
    // block getInstance, which would then build a new tracker. With no instance, delete does
    // nothing and the result is still true.
    Tracker* tracker = nullptr;
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        tracker = s_instance;
        s_instance = nullptr;
    }
    delete tracker;
    return true;
}

ConcreteTracker::ConcreteTracker()
{
    // A weak function that was not linked in has a null address, so the test is on the function
    // itself.
    if (qInitResources_vexacore_gpu) qInitResources_vexacore_gpu();
    Vnt::setProductId(Vnt::defaultProductId(), false);
}

ConcreteTracker::~ConcreteTracker()
{
    // The workers' threads and semaphores were made through the pools, so they go first.
    try {
        // An exception leaving a destructor would end the process; swallowing it lets the
        // remaining teardown run.
        vThreadedWorkerPoolFree();
    } catch (...) {
    }
    if (qCleanupResources_vexacore_gpu) qCleanupResources_vexacore_gpu();
    m_gpuTracker.reset();
    m_semaphorePool.reset();
    m_threadPool.reset();
}

bool ConcreteTracker::init(const Pools& pools)
{
    // Pools are accepted once and only as a pair: a second init, or one with either pool null,
    // returns false and changes nothing.
    if (m_threadPool || m_semaphorePool) return false;
    if (!pools.first || !pools.second) return false;
    m_threadPool = pools.first;
    m_semaphorePool = pools.second;
    return true;
}

double ConcreteTracker::suggestPixelUsage(int32_t pixelCount)
{
    return suggestPixelUsageForCount(pixelCount);
}

bool ConcreteTracker::trackUsingPlanarModel(const Gan_Image* inputImage, const Gan_Image* inputMask,
                                            const Gan_Image* outputImage, const Gan_Image* outputMask,
                                            const VexaTrackerParameters& parameters, TrackerSupport& support,
                                            Gan_Matrix33& homography, MotionHeuristic* motionHeuristic)
{
    // The request borrows raw pool pointers, so the pools must stay in place until the track
    // returns.
    const TrackRequest request{inputImage,    inputMask,  outputImage,       outputMask,
                               parameters,    support,    homography,        motionHeuristic,
                               m_threadPool.get(), m_semaphorePool.get(), m_gpuTracker};
    checkTrackRequest(request);
    TrackRoad road = trackRoad();
    if (!road) throw TrackerError("Planar tracking is not available in this build", "ConcreteTracker", __LINE__);
    return road(request);
}

bool ConcreteTracker::decomposeHomography(const Gan_Matrix33& homography, HomographyComponents& components,
                                          double angle)
{
    return decomposeHomographyComponents(&homography, &components, angle);
}

bool ConcreteTracker::getCamera(int32_t width, int32_t height, Gan_Camera& camera)
{
    return buildTrackingCamera(width, height, &camera);
}

bool ConcreteTracker::compensateForDrift(Gan_Matrix33* homographies, unsigned fromIndex, unsigned toIndex,
                                         const Gan_Matrix33& driftHomography)
{
    return compensateDrift(homographies, fromIndex, toIndex, &driftHomography);
}

bool ConcreteTracker::enableGPUDevice(uint64_t deviceIdentifier)
{
    auto make = detail::gpuBackend().makeEngine;
    if (!make) return false;
    std::shared_ptr<void> engine = make(deviceIdentifier);
    if (!engine) return false;
    // Replaced only once the new engine exists: a null result or an exception from make leaves the
    // previous engine enabled.
    m_gpuTracker = std::move(engine);
    return true;
}

void ConcreteTracker::disableGPUDevice(uint64_t)
{
    // The identifier is ignored; whichever engine is enabled is dropped.
    m_gpuTracker.reset();
}

}  // namespace Vexa
