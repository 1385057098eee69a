// Device buffers: a base that owns the cl_mem, an optional host copy and a content key, typed variants,
// 2-D buffers and masks, one homography, and an OpenGL texture wrapped as an OpenCL image. Creation
// and transfers try again after OpenCL reports exhausted memory, once the context's out-of-memory
// handler has freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <CL/cl.h>

#include <gandalf/gan_image.h>

#include "GPU/Common/CLTypes.h"
#include "support/Hash.h"

namespace Quillon {
class GanVector;
}
namespace MVT {
struct KeyedImage;
}

namespace GPU {

class Context;

struct CLBufferModes {
    // The kernels' access.
    enum BufMode : int { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };
    // 0: a private host copy allocated with the buffer; 1: device memory the host can map, no copy.
    enum BufShare : int { Separate = 0, HostAccessible = 1 };
};

// BufMode and BufShare to cl_mem_flags; throws for a mode of 3 or more.
cl_mem_flags toClMemFlags(int share, int mode);
// Element size of a type code; throws for codes outside 0 to 12.
size_t clTypeSizeBytes(int type);

// Whether a status says device or host memory ran out (-4, -5, -6).
bool isOutOfMemory(cl_int status);

// Runs op until it returns a status other than out-of-memory: up to 3 attempts (2 when bytes is 0),
// asking the context's handler, when there is one, to free bytes and then everything in between.
template <typename Op>
cl_int retryOnMemory(const Context* context, size_t bytes, Op&& op);

class CLBufferBase : public CLBufferModes {
public:
    CLBufferBase(size_t count, int mode, int share, Context* context);
    virtual size_t elementSize() const = 0;
    virtual cl_int writeToDevice();
    virtual cl_int readFromDevice();
    virtual ~CLBufferBase();
    CLBufferBase(const CLBufferBase&) = delete;
    CLBufferBase& operator=(const CLBufferBase&) = delete;

    // The host copy when share is 0, the device object when there is a context. Every typed buffer
    // runs this at the end of its construction.
    void allocate();
    void allocateHost();
    void createCL();
    void release();

    // Blocking transfers of bytes at offset 0; both empty the content key. More bytes than the buffer
    // holds is refused with CL_INVALID_VALUE.
    cl_int write(const void* source, size_t bytes);
    cl_int read(void* destination, size_t bytes);
    cl_int map();
    cl_int unmap();
    // Copies the buffer's whole byte size from source into the host copy; empties the key.
    void setHostData(const void* source);
    // Enqueues a device copy of the whole source (not waited for); throws when the byte sizes differ.
    cl_int copyFromGPUBuffer(CLBufferBase* source);
    // Skips the transfer when the buffer already holds the image's key; a failure empties the key.
    cl_int writeKeyedImage(const MVT::KeyedImage& image);
    // The image's pixel block must hold the buffer's bytes (count * element size); refused otherwise.
    cl_int writeImage(const Gan_Image* image);
    cl_int readImage(Gan_Image* image);
    // stride * height bytes of the image's pixel block; refused when that exceeds the buffer.
    cl_int writeImageRows(const Gan_Image* image);

    size_t count() const { return m_count; }
    size_t byteSize() const { return m_count * elementSize(); }
    void* host() const { return m_host; }
    cl_mem mem() const { return m_mem; }
    int mode() const { return m_mode; }
    int share() const { return m_share; }
    Context* context() const { return m_context; }
    const Vnt::HashSHA1& contentKey() const { return m_contentKey; }
    // For conversions on the device, whose result holds the same frame as their source.
    void setContentKey(const Vnt::HashSHA1& key) { m_contentKey = key; }

protected:
    int m_mode;
    int m_share;
    size_t m_count;
    void* m_host = nullptr;
    Vnt::HashSHA1 m_contentKey;
    Context* m_context;
    cl_mem m_mem = nullptr;
    bool m_ownsHost = false;
};

class CLBuffer : public CLBufferBase {
public:
    CLBuffer(size_t count, int type, int mode, Context* context);
    CLBuffer(size_t count, int type, int mode, int share, Context* context);
    size_t elementSize() const override { return m_elementSize; }
    int type() const { return m_type; }

private:
    int m_type;
    size_t m_elementSize;
};
using CLBufferPtr = std::shared_ptr<CLBuffer>;

class CLBuffer2D : public CLBuffer {
public:
    CLBuffer2D(size_t rows, size_t columns, int type, int mode, Context* context);
    size_t width() const { return m_width; }
    size_t height() const { return m_height; }

private:
    size_t m_width;
    size_t m_height;
};

class CLBuffer2DMask : public CLBuffer2D {
public:
    CLBuffer2DMask(size_t rows, size_t columns, Context* context);
};

template <typename T>
class CLBufferT : public CLBufferBase {
public:
    using Ptr = std::shared_ptr<CLBufferT<T>>;
    CLBufferT(size_t count, int mode, int share, Context* context) : CLBufferBase(count, mode, share, context)
    {
        allocate();
    }
    size_t elementSize() const override { return sizeof(T); }
    T* data() const { return static_cast<T*>(m_host); }
};
using CLMat33Buf = CLBufferT<CL::CL_Matrix33_f>;
using CLWindowBuf = CLBufferT<CL::CL_ImageWindow>;

// One 3x3 homography of a motion model: 0 affine, 1 projective, 2 translation, 3 translation and scale,
// 4 translation, rotation and scale. The host copy holds the matrix column by column.
class BufferHomography : public CLBuffer {
public:
    BufferHomography(int motionModel, Context* context);

    static int parameterCount(int motionModel);  // 0 outside 0 to 4
    // Row-major; fills the column-major host copy. The device copy changes with writeToDevice only.
    void setMatrix(const float matrix[9]);
    // Adds a float increment of the model's parameter count; false, changing nothing, otherwise. A
    // projective sum is divided by its h22 unless that is 0.
    bool applyUpdate(const CLBuffer& increment);
    // The model's parameters of the matrix; false, writing nothing, for a wrong size or model.
    bool toParameters(Quillon::GanVector& parameters) const;

    const float* matrix() const { return m_matrix; }
    int motionModel() const { return m_motionModel; }

private:
    void writeColumns();

    float m_matrix[9];
    int m_motionModel;
};

// An OpenGL 2-D texture as an OpenCL image; status is 0 exactly while it is acquired for OpenCL.
class CLBuffer_GL {
public:
    CLBuffer_GL(int mode, int texture, Context* context);
    virtual ~CLBuffer_GL();
    CLBuffer_GL(const CLBuffer_GL&) = delete;
    CLBuffer_GL& operator=(const CLBuffer_GL&) = delete;

    void create();
    cl_int acquire();
    void release();
    cl_mem mem() const { return m_mem; }
    cl_int status() const { return m_status; }

private:
    cl_mem m_mem = nullptr;
    int m_texture;
    Context* m_context;
    int m_mode;
    cl_int m_status = CL_INVALID_GL_OBJECT;
};

namespace testing {
// The OpenCL entry points that buffers allocate and transfer through, so tests can make them fail.
struct BufferCalls {
    decltype(&clCreateBuffer) createBuffer = &clCreateBuffer;
    decltype(&clEnqueueWriteBuffer) writeBuffer = &clEnqueueWriteBuffer;
    decltype(&clEnqueueReadBuffer) readBuffer = &clEnqueueReadBuffer;
};
BufferCalls& bufferCalls();
}  // namespace testing

}  // namespace GPU

#include "GPU/Context.h"

template <typename Op>
cl_int GPU::retryOnMemory(const Context* context, size_t bytes, Op&& op)
{
    const int attempts = bytes ? 3 : 2;
    const int handlerCalls = bytes ? 2 : 1;
    int calls = 0;
    for (int attempt = 1;; ++attempt) {
        const cl_int status = op();
        if (!isOutOfMemory(status)) return status;
        const OutOfMemoryHandlerPtr handler = context ? context->memoryHandler() : OutOfMemoryHandlerPtr();
        if (!handler || calls >= handlerCalls || attempt >= attempts) return status;
        handler->freeMemory(calls == 0 ? int64_t(bytes) : 0);
        ++calls;
    }
}
