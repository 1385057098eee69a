// Where the GPU tracking engine plugs into the tracker. Until an engine is installed the seam answers
// "no device": the device tables are empty, so every GPU query sees zero platforms and devices, and
// enabling a device fails. The engine installs itself by filling gpuBackend() before the first GPU
// query (the tables are built once per process). The engine's OpenCL sources, compiled by rcc from
// "vexacore_gpu.qrc", are registered by the tracker object when their init function is linked in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vexa {
namespace detail {

struct GpuPlatformDescription {
    std::string name, profile, version, vendor, extensions;
    int32_t platformIndex = 0;
};

struct GpuDeviceDescription {
    std::string name, driverVersion, version, vendor;
    uint64_t globalMemSize = 0, localMemSize = 0;
    uint32_t maxComputeUnits = 0;
    uint64_t maxWorkGroupSize = 0;
    uint32_t workItemDimensions = 0, maxClockFrequency = 0;
    int32_t availability = 0;  // 0 unusable, 1 unsupported, 2 supported
    int32_t platformIndex = 0, deviceIndex = 0;
};

struct GpuBackend {
    // Enumerates the platforms and the devices usable for tracking; null: no OpenCL engine built.
    void (*listDevices)(std::vector<GpuPlatformDescription>& platforms, std::vector<GpuDeviceDescription>& devices) =
        nullptr;
    // Makes the tracking engine for a device identifier (platform index low, device index high 32 bits);
    // exceptions reach the caller. Null: no engine can be made.
    std::shared_ptr<void> (*makeEngine)(uint64_t deviceIdentifier) = nullptr;
};

GpuBackend& gpuBackend();

}  // namespace detail
}  // namespace Vexa
