/*
 * Holds one process-wide switch, initially set from processor support, which the row-kernel
 * dispatchers read on each call.
 */
#include "track/row_kernels.h"

#include <atomic>

namespace vexa {
namespace {

bool processorHasAvx2()
{
#if VEXA_ROW_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

std::atomic<bool>& useAvx2()
{
    static std::atomic<bool> use{processorHasAvx2()};
    return use;
}

}  // namespace

bool rowKernelsUseAvx2() { return useAvx2().load(std::memory_order_relaxed); }

// Asking for AVX2 where the processor or build lacks it leaves the switch false.
void setRowKernelsUseAvx2(bool use) { useAvx2().store(use && processorHasAvx2(), std::memory_order_relaxed); }

}  // namespace vexa
