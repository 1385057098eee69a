// Setting kernel arguments, enqueuing and finishing with the engine's error texts: every utility that runs
// kernels goes through these, so a failed OpenCL call always raises the same CLException.
#pragma once

#include <cstddef>

#include <CL/cl.h>
#include <QString>

#include "GPU/Exception.h"
#include "GPU/Program.h"

namespace GPU {

class Context;
class CLBufferBase;

// A named step of an operation: the function text and line that its exceptions carry.
struct CallSite {
    QString function;
    int line;
};

[[noreturn]] void throwOpenCLError(const CallSite& site, cl_int status, const char* detail);
// An operation error (type 4) for input a kernel would read or write out of bounds.
[[noreturn]] void throwInvalidInput(const CallSite& site, const char* context, const char* detail);

void setKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value, const CallSite& site);

template <typename T>
void setArg(cl_kernel kernel, cl_uint index, const T& value, const CallSite& site)
{
    setKernelArg(kernel, index, sizeof(T), &value, site);
}

// Local memory of the given bytes.
void setLocalArg(cl_kernel kernel, cl_uint index, size_t bytes, const CallSite& site);
// The buffer's memory object (null for an empty buffer).
void setBufferArg(cl_kernel kernel, cl_uint index, const CLBufferBase& buffer, const CallSite& site);

// Enqueues over dims global sizes (local may be null: the implementation's choice); nothing for an empty
// range, which OpenCL refuses.
void enqueueKernel(const Context& context, cl_kernel kernel, cl_uint dims, const size_t* global, const size_t* local,
                   const CallSite& site);
// The same, raising the tracker's ("Tracker", "Calculation error") / "Enqueue kernel onto command queue
// failed" on failure.
void enqueueCalculation(const Context& context, cl_command_queue queue, cl_kernel kernel, cl_uint dims,
                        const size_t* global, const size_t* local, const CallSite& site);
void finishQueue(const Context& context, const CallSite& site);

// The kernel filed under name in the program; an operation error when there is none (or no program).
cl_kernel kernelOf(const Program& program, const char* name, const CallSite& site);
cl_kernel kernelOf(const CLProgramPtr& program, const char* name, const CallSite& site);
const Kernel& kernelObject(const CLProgramPtr& program, const char* name, const CallSite& site);

}  // namespace GPU
