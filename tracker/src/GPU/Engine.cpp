// The engine's side of the tracker's GPU seam: the device list behind the exported GPU records, and the
// engine behind vexaEnableGPUDevice. The engine holds its OpenCL context, made as the GPU tracker makes
// its own (mode 0, no out-of-memory handler, device from the settings or by ranking); the GPU tracker
// itself builds on it.
#include "GPU/Context.h"
#include "GPU/DeviceInfo.h"
#include "GPU/TrackingChecker.h"
#include "Tracker/GpuSeam.h"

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
    return std::make_shared<GPU::Context>(0);
}

}  // namespace detail
}  // namespace Vexa
