// The engine behind vexaEnableGPUDevice. It holds the engine's OpenCL context, made as the GPU tracker
// makes its own (mode 0, no out-of-memory handler, device from the settings or by ranking); the GPU
// tracker itself builds on it.
#include "GPU/Context.h"
#include "Tracker/GpuSeam.h"

namespace Vexa {
namespace detail {

std::shared_ptr<void> makeGpuEngine(uint64_t)
{
    return std::make_shared<GPU::Context>(0);
}

}  // namespace detail
}  // namespace Vexa
