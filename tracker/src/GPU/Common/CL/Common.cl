// Small helpers of every kernel: the linear sampler and window arithmetic.
#ifndef GPU_COMMON_CL_COMMON_CL
#define GPU_COMMON_CL_COMMON_CL

#include "Window.cl"
#include "CLType.cl"

__constant sampler_t kSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;

inline int flat(int2 i, int w)
{
    return i.y * w + i.x;
}

inline float3 int2fv3(int2 i, float z)
{
    return (float3)((float)i.x, (float)i.y, z);
}

inline bool insideWindow(int2 p, const __global CL_ImageWindow* win)
{
    const int2 d = p - win->lt;
    return d.x >= 0 && d.y >= 0 && d.x < win->size.x && d.y < win->size.y;
}

inline int getPixelIndex(int2 p, const __global CL_ImageWindow* win)
{
    return flat(p - win->lt, win->size.x);
}

inline float2 strip(float3 p)
{
    return (float2)(p.x, p.y);
}

#endif
