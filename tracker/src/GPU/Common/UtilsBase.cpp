/*
 * Keeps the shared context and queries its current device once; a null context passes on a null
 * device, which OpenCL rejects, so construction throws instead of dereferencing null.
 */
#include "GPU/Common/UtilsBase.h"

namespace GPU {

UtilsBase::UtilsBase(GPUContextPtr ctx) : context(std::move(ctx))
{
    const cl_int status = clGetDeviceInfo(context ? context->device() : nullptr, CL_DEVICE_LOCAL_MEM_SIZE,
                                          sizeof localMemSize, &localMemSize, nullptr);
    if (status != CL_SUCCESS)
        throw CLException(QStringLiteral("GPU::UtilsBase::UtilsBase(GPU::GPUContextPtr)"), __LINE__, status,
                          GPU_TR("UtilsBase", "GPU initialization error"), QStringLiteral("No local memory available"));
}

}  // namespace GPU
