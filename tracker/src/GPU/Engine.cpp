// The engine's side of the tracker's GPU seam: the device list behind the exported GPU records, the
// GPU tracker behind vexaEnableGPUDevice (its context made with mode 0, no out-of-memory handler, the
// device from the settings or by ranking) and the GPU road of a track request.
#include "GPU/Context.h"
#include "GPU/DeviceInfo.h"
#include "GPU/SingleViewTrackerGPU.h"
#include "GPU/TrackingChecker.h"
#include "GPU/Tracker/Tracker.h"
#include "Tracker/GpuSeam.h"
#include "Tracker/TrackerError.h"
#include "parameters/ZR_Exception.h"

namespace Vexa {
namespace detail {

namespace {

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

}  // namespace

void listGpuDevices(std::vector<GpuPlatformDescription>& platforms, std::vector<GpuDeviceDescription>& devices)
{
    GPU::DeviceRegistry registry;
    registry.refresh(true);
    const QVector<GPU::PlatformInfo>& found = registry.platforms();
    for (int i = 0; i < found.size(); ++i) {
        const GPU::PlatformInfo& p = found[i];
        platforms.push_back({utf8(p.name()), utf8(p.profile()), utf8(p.version()), utf8(p.vendor()),
                             utf8(p.extensions()), i});
    }
    const GPU::TrackingChecker checker;
    for (const GPU::DeviceEntry& entry : GPU::listDevices(checker, registry)) {
        const GPU::DeviceInfo* d = registry.device(entry.platformIndex, entry.deviceIndex);
        if (!d) continue;
        GpuDeviceDescription desc;
        desc.name = utf8(d->name());
        desc.driverVersion = utf8(d->driverVersion());
        desc.version = utf8(d->version());
        desc.vendor = utf8(d->vendor());
        desc.globalMemSize = d->globalMemSize();
        desc.localMemSize = d->localMemSize();
        desc.maxComputeUnits = d->maxComputeUnits();
        desc.maxWorkGroupSize = d->maxWorkGroupSize();
        desc.workItemDimensions = uint32_t(d->workItemDimensions());
        desc.maxClockFrequency = d->maxClockFrequency();
        desc.availability = d->check(checker, nullptr);
        desc.platformIndex = entry.platformIndex;
        desc.deviceIndex = entry.deviceIndex;
        devices.push_back(desc);
    }
}

std::shared_ptr<void> makeGpuEngine(uint64_t)
{
    std::shared_ptr<GPU::ITracker> engine =
        std::make_shared<GPU::Tracker>(QStringLiteral(":/GPU/Tracker/CL"), 0, 0, 0, 1, 0, 1);
    return engine;
}

void trackOnGpuEngine(const std::shared_ptr<void>& handle, const GpuTrackFrames& f, Gan_Matrix33& homography)
{
    const Gan_Matrix33 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    homography = identity;
    // The handle holds what makeGpuEngine made: an ITracker.
    const std::shared_ptr<GPU::ITracker> engine = std::static_pointer_cast<GPU::ITracker>(handle);
    const auto keep = [](const Gan_Image* image) {
        return Vnt::GanImageCPtr(image, [](const Gan_Image*) {});
    };
    auto record = [&](const Gan_Image* image, const Gan_Image* mask) {
        auto data = std::make_shared<MVT::ImageTrackingData>(keep(image));
        // The caller's frames carry no identity across calls: every frame is uploaded.
        data->image.key.reset();
        if (mask) data->mask = keep(mask);
        for (int& v : data->window) v = -1;
        data->camera = f.camera;
        return data;
    };
    const MVT::ImageTrackingDataPtr in = record(f.input, f.inputMask), out = record(f.output, f.outputMask);
    const VexaTrackerParameters& p = f.parameters;
    MVT::SVTrackerParameters prm;
    prm.imagesAreHalfHeightFields = false;
    prm.useActiveColorChannel = p.useActiveColorChannel;
    prm.minPixelUsage = p.minPixelUsage;
    prm.smoothingLevel = p.smoothingLevel;
    prm.maxRotationAngle = p.maxRotationAngle;
    prm.maxZoom = p.maxZoom;
    prm.maxMotionY = p.maxMotion.y;
    prm.maxMotionX = p.maxMotion.x;
    prm.trackingModel = p.trackingModel;
    prm.motionEstimate = p.motionEstimate;
    prm.retracking = false;
    prm.minCoarseWindowSize = 0;
    prm.levelHint = 4;
    // A given estimate starts the fit, as on the processor road (the refinement mode only takes starts
    // that keep most of the region on itself).
    prm.applyMotionEstimate = false;
    MVT::SVTrackerResult result;
    result.errorCode = 1;
    MVT::SingleViewTrackerGPU tracker(engine);
    try {
        tracker.track(*in, *out, prm, nullptr, result);
    } catch (const ZR_Exception& e) {
        throw TrackerError(e.what(), "ConcreteTracker", __LINE__);
    }
    // An engine that did not track has no homography to report, the identity included.
    if (result.errorCode != 0) throw TrackerError("Failed to track region", "ConcreteTracker", __LINE__);
    homography = result.homography;
}

}  // namespace detail
}  // namespace Vexa
