// Where the GPU tracking engine plugs into the tracker. The engine (GPU/Engine.cpp) provides the two
// entries below; the tracker folder never includes the engine's headers. The device tables are built
// once per process from listGpuDevices, and enabling a device makes the engine through makeGpuEngine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gandalf/gan_camera.h>
#include <gandalf/gan_image.h>
#include <gandalf/gan_mat33.h>
#include <vexacore/vexacore.h>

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

// Every platform of the engine's device registry, and the devices its tracking check accepts (under the
// current /AllowUnsupportedGPUDevices), in registry order. Enumeration errors leave what was found.
void listGpuDevices(std::vector<GpuPlatformDescription>& platforms, std::vector<GpuDeviceDescription>& devices);
// Makes the tracking engine for a device identifier (platform index low, device index high 32 bits);
// the engine chooses its OpenCL device itself. Exceptions reach the caller.
std::shared_ptr<void> makeGpuEngine(uint64_t deviceIdentifier);

// One prepared track request for the engine: fields already doubled, the camera built, masks one-bit.
struct GpuTrackFrames {
    const Gan_Image* input;
    const Gan_Image* inputMask;
    const Gan_Image* output;
    const Gan_Image* outputMask;  // may be null
    const Gan_Camera& camera;
    const VexaTrackerParameters& parameters;
};
// Tracks on the engine made by makeGpuEngine and writes the homography; an engine that did not track
// (or failed) throws Vexa::TrackerError with the homography left at the identity.
void trackOnGpuEngine(const std::shared_ptr<void>& engine, const GpuTrackFrames& frames, Gan_Matrix33& homography);

struct GpuBackend {
    void (*listDevices)(std::vector<GpuPlatformDescription>& platforms,
                        std::vector<GpuDeviceDescription>& devices) = &listGpuDevices;
    std::shared_ptr<void> (*makeEngine)(uint64_t deviceIdentifier) = &makeGpuEngine;
    void (*track)(const std::shared_ptr<void>& engine, const GpuTrackFrames& frames, Gan_Matrix33& homography) =
        &trackOnGpuEngine;
};

GpuBackend& gpuBackend();

}  // namespace detail
}  // namespace Vexa
