// The one tracker object of the process: the caller's pools, kept from init until release, and the
// GPU engine while a device is enabled.
#pragma once

#include <memory>

#include <boost/core/noncopyable.hpp>

#include <vexacore/vexacore.h>

#include "Tracker/LifetimeLock.h"

namespace Vexa {

class ConcreteTracker : private boost::noncopyable, public Tracker, public TrackerPrivate {
public:
    ConcreteTracker();
    ~ConcreteTracker() override;

    bool init(const Pools& pools) override;
    double suggestPixelUsage(int32_t pixelCount) override;
    bool trackUsingPlanarModel(const Gan_Image* inputImage, const Gan_Image* inputMask, const Gan_Image* outputImage,
                               const Gan_Image* outputMask, const VexaTrackerParameters& parameters,
                               TrackerSupport& support, Gan_Matrix33& homography,
                               MotionHeuristic* motionHeuristic) override;
    bool decomposeHomography(const Gan_Matrix33& homography, HomographyComponents& components,
                             double angle) override;
    bool getCamera(int32_t width, int32_t height, Gan_Camera& camera) override;
    bool compensateForDrift(Gan_Matrix33* homographies, unsigned fromIndex, unsigned toIndex,
                            const Gan_Matrix33& driftHomography) override;

    bool enableGPUDevice(uint64_t deviceIdentifier) override;
    void disableGPUDevice(uint64_t deviceIdentifier) override;

    const ThreadPoolPtr& threadPool() const { return m_threadPool; }
    const SemaphorePoolPtr& semaphorePool() const { return m_semaphorePool; }
    bool hasGpuEngine() const { return static_cast<bool>(m_gpuTracker); }

private:
    ThreadPoolPtr m_threadPool;
    SemaphorePoolPtr m_semaphorePool;
    std::shared_ptr<void> m_gpuTracker;
};

// Calls that use the tracker hold this shared; making it ready (init, GPU device choice) and
// releasing it hold it exclusively, so a release waits for the tracks in flight instead of pulling
// the pools from under them, and a waiting release goes before calls that arrive after it.
LifetimeLock& trackerLifetimeMutex();

// Thread identifiers of the core: entries 5 and 6 of the core's callback table.
Gan_Bool quillonCreateThread(void* threadPool, int* identifier, VexaThreadFunction function, void* argument);
Gan_Bool quillonDestroyThread(void* threadPool, int identifier);

}  // namespace Vexa
