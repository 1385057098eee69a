// The enumerations and structures that the kernels and the host share, compiled from the same files as
// the kernels, so both sides agree on values and layouts.
#pragma once

#include <CL/cl_platform.h>

namespace GPU {
#include "GPU/Common/CL/CLType.cl"

namespace CL {
using int2 = cl_int2;
using float3 = cl_float3;
using float4 = cl_float4;
#include "GPU/Common/CL/Window.cl"
#include "GPU/Common/CL/MatrixDefs.cl"
#include "GPU/Common/CL/Mask.cl"
}  // namespace CL

static_assert(sizeof(CL::CL_ImageWindow) == 16, "a window is two int2");
static_assert(sizeof(CL::CL_Matrix33_f) == 48, "a float3 row takes four floats");
}  // namespace GPU
