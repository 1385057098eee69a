/*
 * Turns the GPU engine's device list into linked C-style records for platforms and devices. The
 * list comes through a table of function pointers, and one pass over the devices creates each
 * platform record when its first device appears, then links the two in both directions. Records
 * hold bare pointers to one another and to heap-allocated text, so the vectors must not reallocate
 * after filling starts. The finished tables sit behind a function-local static that the lookups by
 * index read.
 */
#include "Tracker/GpuRecords.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "Tracker/GpuSeam.h"
#include "support/Settings.h"

namespace Vexa {
namespace detail {

// Returned by mutable reference, so the entries can be replaced; a replacement for listDevices
// matters only before the tables are built.
GpuBackend& gpuBackend()
{
    static GpuBackend backend;
    return backend;
}

}  // namespace detail

namespace {

// Owns the strings that a platform record points into, together with the array behind its device
// list. It lives on the heap so that these addresses hold after the local record is copied into
// the table.
struct PlatformTexts {
    std::string name, profile, version, vendor, extensions;
    std::vector<const VexaGPUDeviceRecord*> devices;
};

struct DeviceTexts {
    std::string name, driverVersion, version, vendor;
};

GpuRecordTables* buildTables()
{
    auto tables = std::make_unique<GpuRecordTables>();
    std::vector<detail::GpuPlatformDescription> platforms;
    std::vector<detail::GpuDeviceDescription> devices;
    if (auto list = detail::gpuBackend().listDevices) {
        // Unsupported devices are listed too, for the rest of the process, without touching the store.
        Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
        try {
            list(platforms, devices);
        } catch (const std::bad_alloc&) {
            // Running out of memory abandons the build, so a later query starts over, whereas
            // other errors keep the partial list for good.
            throw;
        } catch (...) {
            // Enumeration errors are not reported; what was found stands.
        }
    }
    // Reserved up front: records refer to one another by address and must never move.
    tables->devices.reserve(devices.size());
    tables->platforms.reserve(platforms.size());
    for (const auto& d : devices) {
        auto* texts = new DeviceTexts{d.name, d.driverVersion, d.version, d.vendor};
        VexaGPUDeviceRecord rec{};
        rec.name = texts->name.c_str();
        rec.driverVersion = texts->driverVersion.c_str();
        rec.version = texts->version.c_str();
        rec.vendor = texts->vendor.c_str();
        rec.globalMemSize = d.globalMemSize;
        rec.localMemSize = d.localMemSize;
        rec.maxComputeUnits = d.maxComputeUnits;
        rec.maxWorkGroupSize = d.maxWorkGroupSize;
        rec.workItemDimensions = d.workItemDimensions;
        rec.maxClockFrequency = d.maxClockFrequency;
        rec.availability = d.availability;
        rec.textStorage = texts;
        rec.platformIndex = d.platformIndex;
        rec.deviceIndex = d.deviceIndex;
        tables->devices.push_back(rec);
        // This address goes into the platform's list, which is valid only because of the reserve
        // above.
        VexaGPUDeviceRecord& stored = tables->devices.back();

        VexaGPUPlatformRecord* platform = nullptr;
        for (auto& p : tables->platforms)
            if (p.platformIndex == d.platformIndex) platform = &p;
        // A platform gets its record from its first device, so one without listed devices has
        // none. If only platform 1 has devices, its record sits at table index 0 with
        // platformIndex 1.
        if (!platform) {
            const detail::GpuPlatformDescription* desc = nullptr;
            for (const auto& p : platforms)
                if (p.platformIndex == d.platformIndex) desc = &p;
            if (tables->platforms.size() == tables->platforms.capacity()) continue;  // a device of no platform
            // Without a description the texts are empty strings, so the record's pointers are
            // still not null.
            auto* ptexts = desc ? new PlatformTexts{desc->name, desc->profile, desc->version, desc->vendor,
                                                    desc->extensions, {}}
                                : new PlatformTexts{};
            VexaGPUPlatformRecord prec{};
            prec.name = ptexts->name.c_str();
            prec.profile = ptexts->profile.c_str();
            prec.version = ptexts->version.c_str();
            prec.vendor = ptexts->vendor.c_str();
            prec.extensions = ptexts->extensions.c_str();
            prec.textStorage = ptexts;
            prec.deviceList = ptexts;
            prec.platformIndex = d.platformIndex;
            tables->platforms.push_back(prec);
            platform = &tables->platforms.back();
        }
        auto* ptexts = static_cast<PlatformTexts*>(platform->deviceList);
        stored.platform = platform;
        ptexts->devices.push_back(&stored);
        platform->deviceCount = ptexts->devices.size();
        // The push may have moved the array, so the pointer and count are refreshed after every
        // device.
        platform->devices = ptexts->devices.data();
    }
    return tables.release();
}

}  // namespace

const GpuRecordTables& gpuRecordTables()
{
    // Concurrent first callers wait here until one build is done. The tables are held by pointer
    // and never deleted, so no exit-time destructor invalidates the records.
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
    // Going through uint32_t first stops a negative index from spreading sign bits into the other
    // half. Platform 1 with device 2 gives 0x0000000200000001.
    return uint64_t(uint32_t(record.platformIndex)) | (uint64_t(uint32_t(record.deviceIndex)) << 32);
}

}  // namespace Vexa
