/*
 * Allocates, fills and reads OpenCL buffers and their host copies, and wraps an OpenGL texture for
 * OpenCL. A typed constructor runs the allocation, host side first and then device side;
 * afterwards data moves between the two by explicit calls. A content key remembers which keyed
 * image the device memory holds, so the same frame need not be sent twice. The homography keeps a
 * row-major matrix beside its column-major host copy, and the texture wrapper must be acquired
 * before kernels use it and released before OpenGL does.
 */
#include "GPU/CLBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include <CL/cl_gl.h>

#include "GPU/Exception.h"
#include "GPU/KeyedImage.h"
#include "common/QuillonTypes.h"

namespace GPU {

namespace testing {
BufferCalls& bufferCalls()
{
    // One table serves the whole program, so a replaced entry affects other buffers too until it
    // is put back. Map, copy and texture calls bypass it.
    static BufferCalls calls;
    return calls;
}
}  // namespace testing

bool isOutOfMemory(cl_int status)
{
    return status == CL_MEM_OBJECT_ALLOCATION_FAILURE || status == CL_OUT_OF_RESOURCES ||
           status == CL_OUT_OF_HOST_MEMORY;
}

cl_mem_flags toClMemFlags(int share, int mode)
{
    cl_mem_flags flags = 0;
    switch (mode) {
    case 0: flags = CL_MEM_READ_ONLY; break;
    case 1: flags = CL_MEM_WRITE_ONLY; break;
    case 2: flags = CL_MEM_READ_WRITE; break;
    default:
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("CLBuffer", "Buffer operation error"),
                        QStringLiteral("Invalid memory flags"), OperationError, QString());
    }
    // The access flags bind kernels, not the host, so a ReadOnly buffer can still be filled by
    // write. CL_MEM_ALLOC_HOST_PTR asks for memory that map can expose to the host.
    return share == 1 ? flags | CL_MEM_ALLOC_HOST_PTR : flags;
}

size_t clTypeSizeBytes(int type)
{
    // Indexed by type code, so the order is fixed by the codes, and the bound of 12 below goes
    // with these 13 entries.
    static const size_t kSizes[] = {1, 4, 1, 2, 2, 4, 4, 8, 4, 8, 16, 16, 8};
    if (type < 0 || type > 12)
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("CLBuffer", "Buffer operation error"),
                        QStringLiteral("Invalid buffer type"), OperationError, QString());
    return kSizes[type];
}

// Nothing can be allocated here: the size comes from elementSize, which is pure virtual until the
// derived part exists.
CLBufferBase::CLBufferBase(size_t count, int mode, int share, Context* context)
    : m_mode(mode), m_share(share), m_count(count), m_context(context)
{
}

CLBufferBase::~CLBufferBase()
{
    release();
}

void CLBufferBase::allocate()
{
    // Sizes are whole 64-bit byte counts: a count whose bytes do not fit is refused, not wrapped.
    if (elementSize() != 0 && m_count > std::numeric_limits<size_t>::max() / elementSize())
        throw CLException(GPU_FUNCTION, __LINE__, CL_INVALID_BUFFER_SIZE, GPU_TR("CLBufferBase", "Cannot create buffer"),
                          QStringLiteral("Cannot create buffer"));
    try {
        if (m_share == 0) allocateHost();
        if (m_context) createCL();
    } catch (...) {
        // Drops whichever half was made. release clears its pointers, so the destructor's later
        // call finds nothing to free.
        release();
        throw;
    }
}

void CLBufferBase::allocateHost()
{
    const size_t bytes = byteSize();
    // calloc may return null for zero bytes, which would look like a failure, so an empty buffer
    // gets one byte. The copy starts zeroed.
    m_host = std::calloc(bytes ? bytes : 1, 1);
    if (!m_host)
        throw CLException(GPU_FUNCTION, __LINE__, CL_OUT_OF_HOST_MEMORY, GPU_TR("Context", "Failed to allocate host buffer"),
                          QStringLiteral("Failed to allocate host buffer"));
    m_ownsHost = true;
}

void CLBufferBase::createCL()
{
    m_contentKey.reset();
    const cl_mem_flags flags = toClMemFlags(m_share, m_mode);
    const size_t bytes = byteSize();
    // OpenCL has no empty buffers: an empty one keeps no device object and transfers nothing.
    if (bytes == 0) return;
    cl_int status = retryOnMemory(m_context, bytes, [&] {
        cl_int s = CL_SUCCESS;
        m_mem = testing::bufferCalls().createBuffer(m_context->context(), flags, bytes, nullptr, &s);
        if (s != CL_SUCCESS) m_mem = nullptr;
        return s;
    });
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("CLBufferBase", "Cannot create buffer"),
                          QStringLiteral("Cannot create buffer"));
}

void CLBufferBase::release()
{
    if (m_mem) {
        clReleaseMemObject(m_mem);
        m_mem = nullptr;
    }
    // A mapped pointer belongs to OpenCL and must not reach free.
    if (m_ownsHost) std::free(m_host);
    m_ownsHost = false;
    m_host = nullptr;
    m_contentKey.reset();
}

cl_int CLBufferBase::write(const void* source, size_t bytes)
{
    // Cleared even when the call is then refused or empty, so the next keyed image is sent in
    // full.
    m_contentKey.reset();
    if (bytes == 0) return CL_SUCCESS;
    if (bytes > byteSize() || !m_mem || !m_context) return CL_INVALID_VALUE;
    return retryOnMemory(m_context, bytes, [&] {
        return testing::bufferCalls().writeBuffer(m_context->queue(), m_mem, CL_TRUE, 0, bytes, source, 0, nullptr,
                                                  nullptr);
    });
}

cl_int CLBufferBase::read(void* destination, size_t bytes)
{
    m_contentKey.reset();
    if (bytes == 0) return CL_SUCCESS;
    if (bytes > byteSize() || !m_mem || !m_context) return CL_INVALID_VALUE;
    return retryOnMemory(m_context, bytes, [&] {
        return testing::bufferCalls().readBuffer(m_context->queue(), m_mem, CL_TRUE, 0, bytes, destination, 0, nullptr,
                                                 nullptr);
    });
}

cl_int CLBufferBase::writeToDevice()
{
    // A HostAccessible buffer has no host pointer until map supplies one, so this fails before
    // then.
    if (!m_host) return CL_INVALID_HOST_PTR;
    return write(m_host, byteSize());
}

cl_int CLBufferBase::readFromDevice()
{
    if (!m_host) return CL_INVALID_HOST_PTR;
    return read(m_host, byteSize());
}

cl_int CLBufferBase::map()
{
    if (!m_mem || !m_context) return CL_INVALID_MEM_OBJECT;
    cl_int status = CL_SUCCESS;
    void* mapped = clEnqueueMapBuffer(m_context->queue(), m_mem, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0, byteSize(), 0,
                                      nullptr, nullptr, &status);
    if (status == CL_SUCCESS) {
        // The mapping replaces the private copy, contents and all, and unmap then leaves the
        // buffer with no host pointer.
        if (m_ownsHost) std::free(m_host);
        m_ownsHost = false;
        m_host = mapped;
    }
    return status;
}

cl_int CLBufferBase::unmap()
{
    if (m_ownsHost || !m_host || !m_mem) return CL_INVALID_VALUE;
    const cl_int status = clEnqueueUnmapMemObject(m_context->queue(), m_mem, m_host, 0, nullptr, nullptr);
    m_host = nullptr;
    return status;
}

void CLBufferBase::setHostData(const void* source)
{
    m_contentKey.reset();
    if (m_host && byteSize()) std::memcpy(m_host, source, byteSize());
}

cl_int CLBufferBase::copyFromGPUBuffer(CLBufferBase* source)
{
    // Bytes are compared, not elements, so 4 four-byte elements match 16 one-byte ones.
    if (!source || source->byteSize() != byteSize())
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("CLBufferBase", "Buffer copy operation error"),
                        QStringLiteral("Buffer sizes unequal"), OperationError, QString());
    if (!m_context || !m_mem || !source->m_mem) return CL_INVALID_MEM_OBJECT;
    return clEnqueueCopyBuffer(m_context->queue(), source->m_mem, m_mem, 0, 0, byteSize(), 0, nullptr, nullptr);
}

namespace {

// Whether the image's pixel block holds at least bytes.
bool holds(const Gan_Image* image, size_t bytes)
{
    return image && image->pix_data_ptr && image->pix_data_size >= bytes;
}

}  // namespace

cl_int CLBufferBase::writeKeyedImage(const MVT::KeyedImage& image)
{
    // hasData rules out a match between two empty keys, so a buffer whose key was cleared does not
    // skip the upload.
    if (m_contentKey.hasData() && m_contentKey == image.key) return CL_SUCCESS;
    const size_t bytes = byteSize();
    cl_int status = CL_INVALID_VALUE;
    if (holds(image.image.get(), bytes) && m_mem && m_context)
        status = testing::bufferCalls().writeBuffer(m_context->queue(), m_mem, CL_TRUE, 0, bytes,
                                                    image.image->pix_data_ptr, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) {
        m_contentKey.reset();
        return status;
    }
    // Set only after the transfer has succeeded; set earlier, it would let the same image be
    // skipped after a failed upload.
    m_contentKey = image.key;
    return CL_SUCCESS;
}

cl_int CLBufferBase::writeImage(const Gan_Image* image)
{
    if (!holds(image, byteSize())) {
        m_contentKey.reset();
        return CL_INVALID_VALUE;
    }
    return write(image->pix_data_ptr, byteSize());
}

cl_int CLBufferBase::readImage(Gan_Image* image)
{
    if (!holds(image, byteSize())) {
        m_contentKey.reset();
        return CL_INVALID_VALUE;
    }
    return read(image->pix_data_ptr, byteSize());
}

cl_int CLBufferBase::writeImageRows(const Gan_Image* image)
{
    if (!image) return CL_INVALID_VALUE;
    // Rows travel as stored, padding included. With stride 640 and height 480, 307200 bytes go to
    // the start of the buffer, and the rest of a larger one keeps its contents.
    const size_t bytes = image->stride * image->height;
    if (!holds(image, bytes)) {
        m_contentKey.reset();
        return CL_INVALID_VALUE;
    }
    return write(image->pix_data_ptr, bytes);
}

CLBuffer::CLBuffer(size_t count, int type, int mode, Context* context) : CLBuffer(count, type, mode, 0, context) {}

// The element size is set before allocate, which needs it, and an invalid type throws before
// anything is allocated. Derived classes need no allocation call of their own.
CLBuffer::CLBuffer(size_t count, int type, int mode, int share, Context* context)
    : CLBufferBase(count, mode, share, context), m_type(type), m_elementSize(clTypeSizeBytes(type))
{
    allocate();
}

CLBuffer2D::CLBuffer2D(size_t rows, size_t columns, int type, int mode, Context* context)
    : CLBuffer(rows * columns, type, mode, context), m_width(columns), m_height(rows)
{
}

CLBuffer2DMask::CLBuffer2DMask(size_t rows, size_t columns, Context* context)
    : CLBuffer2D(rows, columns, CL_TYPE_UCHAR, ReadWrite, context)
{
}

// The identity goes to the host copy alone; the device object has no defined contents until
// writeToDevice.
BufferHomography::BufferHomography(int motionModel, Context* context)
    : CLBuffer(9, CL_TYPE_FLOAT, ReadOnly, 0, context), m_matrix{1, 0, 0, 0, 1, 0, 0, 0, 1}, m_motionModel(motionModel)
{
    writeColumns();
}

int BufferHomography::parameterCount(int motionModel)
{
    static const int kCounts[] = {6, 9, 2, 3, 4};
    return motionModel >= 0 && motionModel <= 4 ? kCounts[motionModel] : 0;
}

void BufferHomography::writeColumns()
{
    float* h = static_cast<float*>(m_host);
    if (!h) return;
    // The x translation, at row 0 and column 2, moves from m_matrix[2] to h[6].
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h[3 * c + r] = m_matrix[3 * r + c];
}

void BufferHomography::setMatrix(const float matrix[9])
{
    std::memcpy(m_matrix, matrix, sizeof m_matrix);
    writeColumns();
}

bool BufferHomography::applyUpdate(const CLBuffer& increment)
{
    const int n = parameterCount(m_motionModel);
    // The increment's host copy is what gets added, so one computed on the device must be read
    // back first.
    if (n == 0 || increment.type() != CL_TYPE_FLOAT || increment.count() != size_t(n) || !increment.host())
        return false;
    const float* d = static_cast<const float*>(increment.host());
    float (&h)[9] = m_matrix;  // h[3 * row + column]
    switch (m_motionModel) {
    case 0:
        // The parameters run down the columns of the upper two rows: d[1] goes to row 1, column 0.
        // toParameters uses the same order.
        h[0] += d[0]; h[3] += d[1]; h[1] += d[2]; h[4] += d[3]; h[2] += d[4]; h[5] += d[5];
        break;
    case 1:
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) h[3 * r + c] += d[3 * c + r];
        break;
    case 2:
        h[2] += d[0]; h[5] += d[1];
        break;
    case 3:
        h[0] += d[0]; h[4] += d[0]; h[2] += d[1]; h[5] += d[2];
        break;
    case 4:
        // The upper left block keeps the form (a, -b; b, a). From the identity, the increment
        // (0.1, 0.2, 3, 4) gives the rows (1.1, -0.2, 3) and (0.2, 1.1, 4).
        h[0] += d[0]; h[4] += d[0]; h[1] -= d[1]; h[3] += d[1]; h[2] += d[2]; h[5] += d[3];
        break;
    }
    writeColumns();
    // The host copy keeps the sum; the matrix is brought to h22 = 1, which a zero h22 cannot be.
    if (m_motionModel == 1 && h[8] != 0.0f) {
        const float s = h[8];
        for (float& v : h) v /= s;
    }
    return true;
}

bool BufferHomography::toParameters(Quillon::GanVector& v) const
{
    const int n = parameterCount(m_motionModel);
    if (n == 0 || v.size() != size_t(n)) return false;
    const float* h = m_matrix;
    switch (m_motionModel) {
    case 0:
        v[0] = h[0]; v[1] = h[3]; v[2] = h[1]; v[3] = h[4]; v[4] = h[2]; v[5] = h[5];
        break;
    case 1:
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) v[size_t(3 * c + r)] = h[3 * r + c];
        break;
    case 2:
        v[0] = h[2]; v[1] = h[5];
        break;
    case 3:
        // A matrix from setMatrix may have unequal diagonal entries, so their mean is taken: 1.2
        // and 1.0 give 1.1.
        v[0] = (double(h[0]) + h[4]) / 2; v[1] = h[2]; v[2] = h[5];
        break;
    case 4:
        // Half the difference recovers the rotation term: h[3] = 0.2 and h[1] = -0.2 give 0.2.
        v[0] = (double(h[0]) + h[4]) / 2; v[1] = (double(h[3]) - h[1]) / 2; v[2] = h[2]; v[3] = h[5];
        break;
    }
    return true;
}

CLBuffer_GL::CLBuffer_GL(int mode, int texture, Context* context) : m_texture(texture), m_context(context), m_mode(mode)
{
    if (!m_context)
        throw CLException(GPU_FUNCTION, __LINE__, CL_INVALID_CONTEXT, GPU_TR("CLBuffer_GL", "Cannot create buffer"),
                          QStringLiteral("Cannot create buffer"));
    create();
}

CLBuffer_GL::~CLBuffer_GL()
{
    // The texture goes back to OpenGL before the image object is dropped. When create throws from
    // the constructor, this destructor does not run, and create has left no handle behind.
    release();
    if (m_mem) clReleaseMemObject(m_mem);
}

void CLBuffer_GL::create()
{
    constexpr cl_GLenum kTexture2D = 0x0DE1;
    // Share is 0 because OpenCL does not accept CL_MEM_ALLOC_HOST_PTR for an OpenGL texture.
    const cl_mem_flags flags = toClMemFlags(0, m_mode);
    cl_int status = CL_INVALID_OPERATION;
    m_mem = clCreateFromGLTexture(m_context->context(), flags, kTexture2D, 0, cl_GLuint(m_texture), &status);
    if (isOutOfMemory(status) && m_context->memoryHandler()) {
        // The texture's size is not known here, so the handler is asked to free everything, and
        // creation is tried once more.
        m_context->memoryHandler()->freeMemory(0);
        m_mem = clCreateFromGLTexture(m_context->context(), flags, kTexture2D, 0, cl_GLuint(m_texture), &status);
    }
    if (status != CL_SUCCESS) {
        m_mem = nullptr;
        throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("CLBuffer_GL", "Cannot create buffer"),
                          QStringLiteral("Cannot create buffer"));
    }
}

cl_int CLBuffer_GL::acquire()
{
    // Releasing first keeps acquires and releases paired. OpenGL must have finished with the
    // texture before this call.
    if (m_status == CL_SUCCESS) release();
    m_status = clEnqueueAcquireGLObjects(m_context->queue(), 1, &m_mem, 0, nullptr, nullptr);
    return m_status;
}

void CLBuffer_GL::release()
{
    if (m_status == CL_SUCCESS) {
        clEnqueueReleaseGLObjects(m_context->queue(), 1, &m_mem, 0, nullptr, nullptr);
        // Waits until OpenCL is done, so OpenGL may use the texture on return. The status set
        // below makes a second release do nothing.
        clFinish(m_context->queue());
    }
    m_status = CL_INVALID_GL_OBJECT;
}

}  // namespace GPU
