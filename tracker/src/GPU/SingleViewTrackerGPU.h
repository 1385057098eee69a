// The single-view tracker over the GPU engine: frames brought into a form the engine reads, the
// engine configured from the parameter record, its result copied out and its failures turned into
// the library's own exceptions.
#pragma once

#include <memory>

#include <gandalf/gan_mat33.h>

#include "GPU/KeyedImage.h"
#include "GPU/Tracker/Tracker.h"
#include "common/QuillonTypes.h"

namespace MVT {

struct SVTrackerParameters {
    bool imagesAreHalfHeightFields = false;
    bool useActiveColorChannel = false;
    double minPixelUsage = 1.0;
    double smoothingLevel = 0.0;
    double maxRotationAngle = 0.0;
    double maxZoom = 0.0;
    uint32_t maxMotionY = 0;
    uint32_t maxMotionX = 0;
    int trackingModel = 0;
    const Gan_Matrix33* motionEstimate = nullptr;
    bool retracking = false;
    int minCoarseWindowSize = 0;
    int levelHint = 4;
    bool applyMotionEstimate = false;
};

struct SVTrackerResult {
    Gan_Matrix33 homography{1, 0, 0, 0, 1, 0, 0, 0, 1};
    Quillon::GanVector2 illumination{1.0, 0.0};
    int errorCode = 1;
    int trackingModel = 0;
    double nextMaxMotion[2] = {0, 0};
};

class ISVTracker {
public:
    virtual ~ISVTracker() {}
    virtual bool track(ImageTrackingData& reference, ImageTrackingData& target, const SVTrackerParameters& parameters,
                       void* callback, SVTrackerResult& result) = 0;
    virtual int query() const = 0;
};

class SingleViewTrackerGPU : public ISVTracker {
public:
    explicit SingleViewTrackerGPU(const std::shared_ptr<GPU::ITracker>& engine) : m_engine(engine) {}
    ~SingleViewTrackerGPU() override = default;

    // Returns true whenever it returns; the result's errorCode tells whether the engine tracked.
    // Engine exceptions are logged; OpenCL ones leave unchanged (errorCode 1), others as ZR_OperationFailed.
    bool track(ImageTrackingData& reference, ImageTrackingData& target, const SVTrackerParameters& parameters,
               void* callback, SVTrackerResult& result) override;
    int query() const override { return 0; }

    // Frames of other pixel types or formats become 8-bit grey; the key then also covers the new pixels.
    static void prepareTrackingImage(ImageTrackingData& record);

private:
    std::shared_ptr<GPU::ITracker> m_engine;
};

}  // namespace MVT
