#include "Tracker/GpuRecords.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "GPU/DeviceInfo.h"
#include "GPU/TrackingChecker.h"
#include "Tracker/GpuSeam.h"
#include "support/Settings.h"

namespace Vexa {
namespace detail {

GpuBackend& gpuBackend()
{
    static GpuBackend backend;
    return backend;
}

}  // namespace detail

namespace {

struct PlatformTexts {
    std::string name, profile, version, vendor, extensions;
    std::vector<const VexaGPUDeviceRecord*> devices;
};

struct DeviceTexts {
    std::string name, driverVersion, version, vendor;
};

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

GpuRecordTables* buildTables()
{
    auto tables = std::make_unique<GpuRecordTables>();
    GPU::DeviceRegistry registry;
    // Enumeration errors are not reported; what was found stands.
    registry.refresh(true);
    // Unsupported devices are listed too, for the rest of the process, without touching the store.
    Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
    const GPU::TrackingChecker checker;
    const QVector<GPU::DeviceEntry> entries = GPU::listDevices(checker, registry);
    const QVector<GPU::PlatformInfo>& platforms = registry.platforms();
    // Reserved up front: records refer to one another by address and must never move.
    tables->devices.reserve(size_t(entries.size()));
    tables->platforms.reserve(size_t(platforms.size()));
    for (const GPU::DeviceEntry& entry : entries) {
        const GPU::DeviceInfo* d = registry.device(entry.platformIndex, entry.deviceIndex);
        if (!d) continue;
        auto* texts = new DeviceTexts{utf8(d->name()), utf8(d->driverVersion()), utf8(d->version()), utf8(d->vendor())};
        VexaGPUDeviceRecord rec{};
        rec.name = texts->name.c_str();
        rec.driverVersion = texts->driverVersion.c_str();
        rec.version = texts->version.c_str();
        rec.vendor = texts->vendor.c_str();
        rec.globalMemSize = d->globalMemSize();
        rec.localMemSize = d->localMemSize();
        rec.maxComputeUnits = d->maxComputeUnits();
        rec.maxWorkGroupSize = d->maxWorkGroupSize();
        rec.workItemDimensions = uint32_t(d->workItemDimensions());
        rec.maxClockFrequency = d->maxClockFrequency();
        rec.availability = d->check(checker, nullptr);
        rec.textStorage = texts;
        rec.platformIndex = entry.platformIndex;
        rec.deviceIndex = entry.deviceIndex;
        tables->devices.push_back(rec);
        VexaGPUDeviceRecord& stored = tables->devices.back();

        VexaGPUPlatformRecord* platform = nullptr;
        for (auto& p : tables->platforms)
            if (p.platformIndex == entry.platformIndex) platform = &p;
        if (!platform) {
            const GPU::PlatformInfo& desc = platforms[entry.platformIndex];
            auto* ptexts = new PlatformTexts{utf8(desc.name()), utf8(desc.profile()), utf8(desc.version()),
                                             utf8(desc.vendor()), utf8(desc.extensions()), {}};
            VexaGPUPlatformRecord prec{};
            prec.name = ptexts->name.c_str();
            prec.profile = ptexts->profile.c_str();
            prec.version = ptexts->version.c_str();
            prec.vendor = ptexts->vendor.c_str();
            prec.extensions = ptexts->extensions.c_str();
            prec.textStorage = ptexts;
            prec.deviceList = ptexts;
            prec.platformIndex = entry.platformIndex;
            tables->platforms.push_back(prec);
            platform = &tables->platforms.back();
        }
        auto* ptexts = static_cast<PlatformTexts*>(platform->deviceList);
        stored.platform = platform;
        ptexts->devices.push_back(&stored);
        platform->deviceCount = ptexts->devices.size();
        platform->devices = ptexts->devices.data();
    }
    return tables.release();
}

}  // namespace

const GpuRecordTables& gpuRecordTables()
{
    static const GpuRecordTables* tables = buildTables();
    return *tables;
}

const VexaGPUPlatformRecord& gpuPlatformRecord(std::size_t index)
{
    return gpuRecordTables().platforms.at(index);
}

const VexaGPUDeviceRecord& gpuDeviceRecord(std::size_t index)
{
    return gpuRecordTables().devices.at(index);
}

uint64_t gpuDeviceIdentifier(const VexaGPUDeviceRecord& record)
{
    return uint64_t(uint32_t(record.platformIndex)) | (uint64_t(uint32_t(record.deviceIndex)) << 32);
}

}  // namespace Vexa
