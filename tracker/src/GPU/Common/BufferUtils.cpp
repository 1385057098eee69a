/*
 * Builds one OpenCL program per element type and uses its kernels for row sums, whole-buffer
 * reductions and a count of non-zero bytes. The constructor fills the program map, and later calls
 * look their kernel up there by name and type. A whole-buffer reduction repeats one pass, which
 * leaves one element per work group, until a single element remains; counting takes one such pass
 * for counts per group and then sums them. These operations run inside withDeviceMemoryRetry, so
 * their bodies look up the kernel and set its arguments within the retried part.
 */
#include "GPU/Common/BufferUtils.h"

#include <algorithm>
#include <vector>

namespace GPU {

namespace {

// One row of the build table: the element type that keys the program, its source file, and the
// kernels it has besides the two that the constructor adds for every program.
struct ReductionFile {
    int type;
    const char* file;
    std::vector<const char*> further;
};

const std::vector<ReductionFile>& reductionFiles()
{
    // Built on the first call and shared afterwards. A type without a row here gets no program, so
    // kernel() returns an empty pointer for it and reduce() an empty result.
    static const std::vector<ReductionFile> files = {
        {CL_TYPE_UCHAR, "ReduceBufferUC.cl", {}},
        {CL_TYPE_DOUBLE, "ReduceBufferD.cl", {}},
        {CL_TYPE_INT, "ReduceBufferI.cl", {"cumulativeSumPartial", "cumulativeSumPartialBlock"}},
        {CL_TYPE_INT2, "ReduceBufferI2.cl", {}},
        {CL_TYPE_FLOAT, "ReduceBufferF.cl", {"reduceBuffer"}},
        {CL_TYPE_FLOAT2, "ReduceBufferF2.cl", {"reduceBuffer"}},
    };
    return files;
}

// Callers pass their own function and line, so the exception points at the failed check and not at
// this helper. Being noreturn, it also ends the default branch of a switch.
[[noreturn]] void calculationError(const QString& function, int line, const char* detail)
{
    throw Exception(function, line, GPU_TR("UtilsBase", "Calculation error"), QString::fromLatin1(detail),
                    TrackingError, QString());
}

template <typename T>
void setArg(cl_kernel kernel, cl_uint index, const T& value, const QString& function, int line)
{
    // OpenCL copies the value during this call, so passing a local variable is fine. The size
    // comes from T, so T must match the kernel's parameter exactly; that is why counts are
    // converted to int before they are passed.
    const cl_int status = clSetKernelArg(kernel, index, sizeof(T), &value);
    if (status != CL_SUCCESS)
        throw CLException(function, line, status, GPU_TR("CLException", "OpenCL error"),
                          QStringLiteral("Failed to set kernel argument"));
}

void setLocalArg(cl_kernel kernel, cl_uint index, size_t bytes, const QString& function, int line)
{
    // A null value with a size reserves that many bytes of local memory for each work group
    // instead of passing data.
    const cl_int status = clSetKernelArg(kernel, index, bytes, nullptr);
    if (status != CL_SUCCESS)
        throw CLException(function, line, status, GPU_TR("CLException", "OpenCL error"),
                          QStringLiteral("Failed to set kernel argument"));
}

}  // namespace

BufferUtils::BufferUtils(GPUContextPtr ctx, const QString& folder) : UtilsBase(std::move(ctx))
{
    for (const ReductionFile& row : reductionFiles()) {
        auto program = std::make_shared<Program>(folder, QString::fromLatin1(row.file));
        program->build(*context);
        std::vector<const char*> names = {"reduceBufferOp", "buffer2DSumRow"};
        names.insert(names.end(), row.further.begin(), row.further.end());
        for (const char* name : names) {
            auto k = std::make_shared<Kernel>(name);
            program->addKernel(k);
            // The group size depends on kernel and device, so it is queried once here; the
            // launches below rely on workGroupSize().
            k->getWorkGroupSize(*context);
        }
        programs[row.type] = program;
    }
}

KernelPtr BufferUtils::kernel(const char* name, int type)
{
    // find() is used rather than operator[], which would insert an empty program for an unknown
    // type.
    const auto it = programs.find(type);
    return it == programs.end() ? KernelPtr() : it->second->kernel(name);
}

void BufferUtils::sumBuffer2DRow(CLBuffer2D* src, CLBuffer* dst)
{
    if (src->type() != dst->type()) calculationError(GPU_FUNCTION, __LINE__, "Buffer types are not compatible");
    size_t elementSize = 0;
    // CL_TYPE_INT2 has a program but no case here, so its row sums are refused like those of an
    // unknown type.
    switch (src->type()) {
    case CL_TYPE_UCHAR: elementSize = 1; break;
    case CL_TYPE_INT:
    case CL_TYPE_FLOAT: elementSize = 4; break;
    case CL_TYPE_FLOAT2:
    case CL_TYPE_DOUBLE: elementSize = 8; break;
    default: calculationError(GPU_FUNCTION, __LINE__, "Unsupported buffer type");
    }
    // One sum per row is written: a shorter destination would be written past its end on the device.
    if (dst->count() < src->height()) calculationError(GPU_FUNCTION, __LINE__, "Destination buffer is too small");
    // No rows would mean a global size of zero, and there is nothing to write.
    if (src->height() == 0) return;
    withDeviceMemoryRetry(*context, 0, [&] {
        const KernelPtr k = kernel("buffer2DSumRow", src->type());
        // The group is bounded by local memory, the kernel's limit and the row width, since more
        // items than columns would have no work. With 1920 columns, a kernel limit of 256 and
        // ample local memory it is 256. The lower bound of 1 keeps the launch valid when a limit
        // comes out as zero.
        const size_t local = std::max<size_t>(
            1, std::min<size_t>({size_t(floorPowerOfTwo(localMemSize, elementSize)), k->workGroupSize(), src->width()}));
        // One work group per row: 256 items by 1080 rows gives a global size of 276480, which is
        // 1080 groups and so 1080 sums.
        const size_t global = local * src->height();
        const cl_mem in = src->mem(), out = dst->mem();
        const int columns = int(src->width());
        setArg(k->kernel(), 0, in, GPU_FUNCTION, __LINE__);
        setArg(k->kernel(), 1, out, GPU_FUNCTION, __LINE__);
        setLocalArg(k->kernel(), 2, local * elementSize, GPU_FUNCTION, __LINE__);
        setArg(k->kernel(), 3, columns, GPU_FUNCTION, __LINE__);
        cl_int status = clEnqueueNDRangeKernel(context->queue(), k->kernel(), 1, nullptr, &global, &local, 0, nullptr,
                                               nullptr);
        if (status != CL_SUCCESS)
            throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("UtilsBase", "Calculation error"),
                              QStringLiteral("Enqueue kernel onto command queue failed"));
        // Waits for the kernel, so the sums are complete in dst when the method returns;
        // reductionStep() does not wait.
        status = clFinish(context->queue());
        if (status != CL_SUCCESS)
            throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("CLException", "OpenCL error"),
                              QStringLiteral("Failed to finish operations in the queue"));
    });
}

// Only enqueues the pass: the returned buffer may still be being written when the caller gets it.
// outType sets the element size of both the partial results and the local scratch memory.
CLBufferPtr BufferUtils::reductionStep(CLBuffer& in, const KernelPtr& k, int op, int outType)
{
    const size_t n = in.count();
    const size_t e = clTypeSizeBytes(outType);
    size_t local = 0, global = 0;
    const size_t localBytes = computeLaunchSizes(*k, n, int64_t(e), localMemSize, local, global);
    if (local == 0) calculationError(GPU_FUNCTION, __LINE__, "Unsupported buffer size");
    // Each group writes one partial result, so this is also the length of the output: a global
    // size of 4096 with groups of 256 gives 16 elements.
    const size_t groups = global / local;
    auto result = std::make_shared<CLBuffer>(groups, outType, CLBufferModes::ReadWrite, CLBufferModes::HostAccessible,
                                             context.get());
    const cl_mem source = in.mem(), target = result->mem();
    const int size = int(n);
    // Arguments stay in the kernel object, which all calls for this type share, so setting them
    // and enqueueing must not interleave with another thread's use of the same kernel.
    setArg(k->kernel(), 0, source, GPU_FUNCTION, __LINE__);
    setArg(k->kernel(), 1, size, GPU_FUNCTION, __LINE__);
    setArg(k->kernel(), 2, op, GPU_FUNCTION, __LINE__);
    setArg(k->kernel(), 3, target, GPU_FUNCTION, __LINE__);
    setLocalArg(k->kernel(), 4, localBytes, GPU_FUNCTION, __LINE__);
    const cl_int status =
        clEnqueueNDRangeKernel(context->queue(), k->kernel(), 1, nullptr, &global, &local, 0, nullptr, nullptr);
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("CLException", "OpenCL error"),
                          QStringLiteral("Failed to enqueue kernel to command queue"));
    return result;
}

CLBufferPtr BufferUtils::reduce(CLBuffer* buffer, int op)
{
    if (buffer->count() == 0) calculationError(GPU_FUNCTION, __LINE__, "Buffer is empty");
    return withDeviceMemoryRetry(*context, 0, [&]() -> CLBufferPtr {
        // Byte partial results are ints (the kernel's reduced type), and later passes reduce ints.
        int type = buffer->type();
        KernelPtr k = kernel("reduceBufferOp", type);
        // Groups of one item would give as many results as inputs, and the loop below would never
        // get down to one element.
        if (!k || k->workGroupSize() <= 1) return {};
        const int outType = type == CL_TYPE_UCHAR ? CL_TYPE_INT : type;
        CLBufferPtr result = reductionStep(*buffer, k, op, outType);
        // The first pass read bytes and wrote ints, so the remaining passes need the int program's
        // kernel, whose group size has to be checked again.
        if (outType != type) {
            type = outType;
            k = kernel("reduceBufferOp", type);
            if (!k || k->workGroupSize() <= 1) return {};
        }
        while (result->count() > 1) result = reductionStep(*result, k, op, type);
        return result;
    });
}

int64_t BufferUtils::countNonZero(CLBuffer* buffer)
{
    if (buffer->count() == 0) return 0;
    return withDeviceMemoryRetry(*context, 0, [&]() -> int64_t {
        const KernelPtr k = kernel("reduceBufferOp", buffer->type());
        // With no kernel, or groups under 64 items, the bytes are read back and counted on the
        // host.
        if (!k || k->workGroupSize() < 64) {
            std::vector<unsigned char> bytes(buffer->byteSize());
            const cl_int status = buffer->read(bytes.data(), bytes.size());
            if (status != CL_SUCCESS)
                throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("CLException", "OpenCL error"),
                                  QStringLiteral("Failed to read buffer object"));
            const size_t n = std::min(buffer->count(), bytes.size());
            return int64_t(std::count_if(bytes.begin(), bytes.begin() + ptrdiff_t(n), [](unsigned char b) { return b != 0; }));
        }
        // Gives one int count per work group; adding these up is an ordinary int reduction.
        CLBufferPtr counts = reductionStep(*buffer, k, CL_REDUCE_NON_ZERO, CL_TYPE_INT);
        CLBufferPtr total = reduce(counts.get(), CL_REDUCE_SUM);
        if (!total) total = counts;
        const cl_int status = total->map();
        if (status != CL_SUCCESS)
            throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("CLException", "OpenCL error"),
                              QStringLiteral("Failed to read buffer object"));
        // The value is copied out before unmap(), after which the host pointer must not be used.
        const int64_t result = *static_cast<const int*>(total->host());
        total->unmap();
        return result;
    });
}

}  // namespace GPU
