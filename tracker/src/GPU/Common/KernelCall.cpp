/*
 * Wraps the OpenCL calls that bind arguments, launch a kernel and wait for the queue, turning a
 * status other than CL_SUCCESS into an exception that carries the caller's function text and line.
 * The caller looks a kernel up by name, binds its arguments by index, enqueues it and then
 * finishes the queue. Launching does not wait, so the buffers bound to a kernel have to stay alive
 * until the finish returns.
 */
#include "GPU/Common/KernelCall.h"

#include "GPU/CLBuffer.h"
#include "GPU/Context.h"

namespace GPU {

void throwOpenCLError(const CallSite& site, cl_int status, const char* detail)
{
    throw CLException(site.function, site.line, status, GPU_TR("CLException", "OpenCL error"),
                      QString::fromLatin1(detail));
}

void throwInvalidInput(const CallSite& site, const char* context, const char* detail)
{
    throw Exception(site.function, site.line, QCoreApplication::translate(context, "Invalid argument"),
                    QString::fromLatin1(detail), OperationError, QString());
}

void setKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value, const CallSite& site)
{
    const cl_int status = clSetKernelArg(kernel, index, size, value);
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to set kernel argument");
}

void setLocalArg(cl_kernel kernel, cl_uint index, size_t bytes, const CallSite& site)
{
    // A size with a null value is how OpenCL asks for local memory: the device reserves the bytes
    // per work-group and nothing is copied from the host.
    setKernelArg(kernel, index, bytes, nullptr, site);
}

void setBufferArg(cl_kernel kernel, cl_uint index, const CLBufferBase& buffer, const CallSite& site)
{
    const cl_mem mem = buffer.mem();
    setArg(kernel, index, mem, site);
}

void enqueueKernel(const Context& context, cl_kernel kernel, cl_uint dims, const size_t* global, const size_t* local,
                   const CallSite& site)
{
    // Returning here is not an error: a global size of 640 by 0 launches nothing, raises nothing
    // and leaves the kernel's output as it was.
    for (cl_uint d = 0; d < dims; ++d)
        if (global[d] == 0) return;
    const cl_int status =
        clEnqueueNDRangeKernel(context.queue(), kernel, dims, nullptr, global, local, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to enqueue kernel to command queue");
}

void enqueueCalculation(const Context& context, cl_command_queue queue, cl_kernel kernel, cl_uint dims,
                        const size_t* global, const size_t* local, const CallSite& site)
{
    for (cl_uint d = 0; d < dims; ++d)
        if (global[d] == 0) return;
    // A null queue means the context's own. finishQueue waits for that one alone, so a caller that
    // passes another queue has to wait on it itself.
    const cl_int status =
        clEnqueueNDRangeKernel(queue ? queue : context.queue(), kernel, dims, nullptr, global, local, 0, nullptr, nullptr);
    if (status != CL_SUCCESS)
        throw CLException(site.function, site.line, status, GPU_TR("Tracker", "Calculation error"),
                          QStringLiteral("Enqueue kernel onto command queue failed"));
}

void finishQueue(const Context& context, const CallSite& site)
{
    const cl_int status = clFinish(context.queue());
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to finish operations in the queue");
}

const Kernel& kernelObject(const CLProgramPtr& program, const char* name, const CallSite& site)
{
    const KernelPtr k = program ? program->kernel(name) : KernelPtr();
    if (!k || !k->kernel())
        throw Exception(site.function, site.line, GPU_TR("Program", "Creating program failed"),
                        QStringLiteral("No kernel ") + QString::fromLatin1(name), OperationError, QString());
    // The reference does not own the kernel; once k is gone, it stays valid just as long as the
    // program keeps the kernel.
    return *k;
}

cl_kernel kernelOf(const CLProgramPtr& program, const char* name, const CallSite& site)
{
    return kernelObject(program, name, site).kernel();
}

cl_kernel kernelOf(const Program& program, const char* name, const CallSite& site)
{
    const KernelPtr k = program.kernel(name);
    if (!k || !k->kernel())
        throw Exception(site.function, site.line, GPU_TR("Program", "Creating program failed"),
                        QStringLiteral("No kernel ") + QString::fromLatin1(name), OperationError, QString());
    return k->kernel();
}

}  // namespace GPU
