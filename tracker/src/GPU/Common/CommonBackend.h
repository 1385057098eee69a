// The per-context holder of the engine's utilities: matte, image and buffer utilities and the device
// image processing, all built over the shared kernels of ":/GPU/Common/CL".
#pragma once

#include <memory>

#include <QString>

#include "GPU/Common/BufferUtils.h"
#include "GPU/Common/ImageProcCL.h"
#include "GPU/Common/ImageUtils.h"
#include "GPU/Common/MatteUtils.h"
#include "GPU/Context.h"

namespace GPU {

// The part of a backend that does not depend on its utilities: which graphics interface it uses
// and what its device is called.
class IBackendGPU {
public:
    virtual ~IBackendGPU() = default;
    virtual bool isGLBackend() const = 0;
    virtual bool isMetalBackend() const = 0;
    virtual QString deviceName() const = 0;
};

// Getters share ownership, so a caller's pointer keeps a utility alive after the backend has gone.
// Check for null before use, since a backend may have no utilities.
class ICommonBackend : public IBackendGPU {
public:
    virtual std::shared_ptr<IMatteUtils> matteUtils() const = 0;
    virtual std::shared_ptr<IImageUtils> imageUtils() const = 0;
    virtual std::shared_ptr<IBufferUtils> bufferUtils() const = 0;
    virtual std::shared_ptr<IImageProc> imageProc() const = 0;
};

// State common to OpenCL backends: the context, the kernel folder, and the context's position
// among platforms and devices.
class CLBackendBase {
public:
    CLBackendBase(GPUContextPtr context, QString folder);

    GPUContextPtr context;
    QString folder;
    // Both indices stay -1 when there is no context.
    int platformIndex = -1;
    int deviceIndex = -1;
};

class CommonBackendCL : public ICommonBackend, public CLBackendBase {
public:
    // A null context makes a backend without utilities.
    explicit CommonBackendCL(GPUContextPtr context);
    ~CommonBackendCL() override;

    bool isGLBackend() const override { return false; }
    bool isMetalBackend() const override { return false; }
    QString deviceName() const override;
    std::shared_ptr<IMatteUtils> matteUtils() const override { return m_matteUtils; }
    std::shared_ptr<IImageUtils> imageUtils() const override { return m_imageUtils; }
    std::shared_ptr<IBufferUtils> bufferUtils() const override { return m_bufferUtils; }
    std::shared_ptr<IImageProc> imageProc() const override { return m_imageProc; }

private:
    // Default destruction would run from the last member up and release the buffer utilities
    // before the matte utilities; the destructor resets them explicitly to get the opposite order.
    std::shared_ptr<MatteUtils> m_matteUtils;
    std::shared_ptr<ImageUtils> m_imageUtils;
    std::shared_ptr<BufferUtils> m_bufferUtils;
    std::shared_ptr<ImageProcCL> m_imageProc;
};

}  // namespace GPU
