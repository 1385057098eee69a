// The base of the GPU utilities: the shared context and its current device's local memory size, which
// sizes the work groups of kernels with local memory; and the device-memory retry around utility work.
#pragma once

#include <cstdint>

#include <CL/cl.h>

#include "GPU/Context.h"
#include "GPU/Exception.h"

namespace GPU {

class UtilsBase {
public:
    // Reads CL_DEVICE_LOCAL_MEM_SIZE of the context's current device; throws when it cannot.
    explicit UtilsBase(GPUContextPtr context);

    GPUContextPtr context;
    cl_ulong localMemSize = 0;
};

// Runs body again after an out-of-memory CLException (-4, -5, -6) while attempts remain (3 when
// sizeSource is not 0, else 2) and the context has a handler, which frees sizeSource bytes first and
// everything after that. Every other exception, and the last one, propagate unchanged.
template <typename Body>
auto withDeviceMemoryRetry(const Context& context, uint64_t sizeSource, Body&& body) -> decltype(body())
{
    const int attempts = sizeSource ? 3 : 2;
    for (int attempt = 1;; ++attempt) {
        try {
            return body();
        } catch (const CLException& e) {
            const cl_int s = e.status();
            const bool memory = s == CL_OUT_OF_HOST_MEMORY || s == CL_OUT_OF_RESOURCES ||
                                s == CL_MEM_OBJECT_ALLOCATION_FAILURE;
            const OutOfMemoryHandlerPtr& handler = context.memoryHandler();
            if (!memory || attempt >= attempts || !handler) throw;
            handler->freeMemory(attempt == 1 ? int64_t(sizeSource) : 0);
        }
    }
}

}  // namespace GPU
