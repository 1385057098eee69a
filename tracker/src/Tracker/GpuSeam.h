// Where the GPU tracking engine plugs into the tracker object: enabling a device makes the engine
// through gpuBackend().makeEngine, which the GPU engine provides (GPU/Engine.cpp).
#pragma once

#include <cstdint>
#include <memory>

namespace Vexa {
namespace detail {

// Makes the tracking engine for a device identifier (platform index low, device index high 32 bits);
// the engine chooses its OpenCL device itself. Exceptions reach the caller.
std::shared_ptr<void> makeGpuEngine(uint64_t deviceIdentifier);

struct GpuBackend {
    std::shared_ptr<void> (*makeEngine)(uint64_t deviceIdentifier) = &makeGpuEngine;
};

GpuBackend& gpuBackend();

}  // namespace detail
}  // namespace Vexa
