/*
 * Creates the utilities that share one context and kernel folder, and releases them in a fixed
 * order. Without a context nothing is created and the getters return null.
 */
#include "GPU/Common/CommonBackend.h"

#include "GPU/Callbacks.h"
#include "GPU/DeviceInfo.h"

namespace GPU {

CLBackendBase::CLBackendBase(GPUContextPtr ctx, QString kernelFolder) : context(std::move(ctx)), folder(std::move(kernelFolder))
{
    if (context) {
        platformIndex = context->platformIndex();
        deviceIndex = context->deviceIndex();
    }
}

CommonBackendCL::CommonBackendCL(GPUContextPtr ctx) : CLBackendBase(std::move(ctx), QStringLiteral(":/GPU/Common/CL"))
{
    if (!context) return;
    m_bufferUtils = std::make_shared<BufferUtils>(context, folder);
    // Read once and used for both utilities. The matte utilities get the value as it is, while the
    // image utilities get at least 1.
    const int bands = ZR::Callbacks::instance().utilityMode();
    m_matteUtils = std::make_shared<MatteUtils>(context, folder, bufferUtils(), bands);
    m_imageUtils = std::make_shared<ImageUtils>(context, folder, unsigned(bands > 0 ? bands : 1));
    m_imageProc = std::make_shared<ImageProcCL>(context, folder);
}

CommonBackendCL::~CommonBackendCL()
{
    // The matte utilities were given the buffer utilities, so they go first; the context goes
    // last.
    m_matteUtils.reset();
    m_imageUtils.reset();
    m_bufferUtils.reset();
    m_imageProc.reset();
    context.reset();
}

QString CommonBackendCL::deviceName() const
{
    return context ? DeviceInfo(context->device()).name() : QString();
}

}  // namespace GPU
