// Halving and masking of pyramid images. The including file defines data_type (float or uchar).
#include "Common.cl"

// Pixels outside the mask become -1.01, the mark the patches and correlations test for.
__kernel void maskImage(__global data_type* pImage, __global const uchar* pMask)
{
    const int id = get_global_id(0);
    if (!(pMask[id] > 0)) pImage[id] = (data_type)(-1.01f);
}

// The mean of the 2x2 block at 2p, its second column and row repeating the first at the source's edge.
inline float halfSizeMean(__global const data_type* src, int2 srcSize, int2 p)
{
    const int2 s = 2 * p;
    const int2 o = clamp(srcSize - s - (int2)(1, 1), (int2)(0, 0), (int2)(1, 1));
    const float sum = (float)src[flat(s, srcSize.x)] + (float)src[flat(s + (int2)(o.x, 0), srcSize.x)] +
                      (float)src[flat(s + (int2)(0, o.y), srcSize.x)] + (float)src[flat(s + o, srcSize.x)];
    return sum / 4.0f;
}

__kernel void halveImage(__global const data_type* src, int2 srcSize, __global data_type* dest)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    dest[flat(p, get_global_size(0))] = (data_type)halfSizeMean(src, srcSize, p);
}

__kernel void halveMask(__global const uchar* src, int2 srcSize, __global uchar* dest)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    const int2 s = 2 * p;
    const int2 o = clamp(srcSize - s - (int2)(1, 1), (int2)(0, 0), (int2)(1, 1));
    const bool any = src[flat(s, srcSize.x)] || src[flat(s + (int2)(o.x, 0), srcSize.x)] ||
                     src[flat(s + (int2)(0, o.y), srcSize.x)] || src[flat(s + o, srcSize.x)];
    dest[flat(p, get_global_size(0))] = any ? 1 : 0;
}
