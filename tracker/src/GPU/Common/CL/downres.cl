// Convolution with renormalisation at the border, decimation by integer factors and scaling, over
// buffers of any of the byte, 16-bit and float element types with one to four channels.
#include "CLType.cl"
#include "Window.cl"
#include "Mask.cl"

inline float readElement(__global const void* p, int type, int i)
{
    switch (type) {
    case CL_TYPE_UCHAR: return (float)((__global const uchar*)p)[i];
    case CL_TYPE_CHAR: return (float)((__global const char*)p)[i];
    case CL_TYPE_USHORT: return (float)((__global const ushort*)p)[i];
    case CL_TYPE_SHORT: return (float)((__global const short*)p)[i];
    case CL_TYPE_FLOAT: return ((__global const float*)p)[i];
    default: return 0.0f;
    }
}

inline float4 readPixel(__global const void* p, int type, int2 at, int width, int channels)
{
    const int first = channels * (at.x + width * at.y);
    float4 v = (float4)(0.0f);
    if (channels > 0) v.x = readElement(p, type, first);
    if (channels > 1) v.y = readElement(p, type, first + 1);
    if (channels > 2) v.z = readElement(p, type, first + 2);
    if (channels > 3) v.w = readElement(p, type, first + 3);
    return v;
}

inline void writeElement(__global void* p, int type, int i, float v)
{
    switch (type) {
    case CL_TYPE_UCHAR: ((__global uchar*)p)[i] = (uchar)clamp(v, 0.0f, 255.0f); break;
    case CL_TYPE_CHAR: ((__global char*)p)[i] = (char)clamp(v, -128.0f, 127.0f); break;
    case CL_TYPE_USHORT: ((__global ushort*)p)[i] = (ushort)clamp(v, 0.0f, 65535.0f); break;
    case CL_TYPE_SHORT: ((__global short*)p)[i] = (short)clamp(v, -32768.0f, 32767.0f); break;
    case CL_TYPE_FLOAT: ((__global float*)p)[i] = v; break;
    default: break;
    }
}

inline void writePixel(__global void* p, int type, int2 at, int width, int channels, float4 v)
{
    const int first = channels * (at.x + width * at.y);
    if (channels > 0) writeElement(p, type, first, v.x);
    if (channels > 1) writeElement(p, type, first + 1, v.y);
    if (channels > 2) writeElement(p, type, first + 2, v.z);
    if (channels > 3) writeElement(p, type, first + 3, v.w);
}

// The mask's first weight sits over pos; samples outside [0, dim) are left out and the weights of the
// rest renormalised.
inline float4 convolvePixel(__global const void* src, int type, int2 dim, int channels, int2 pos,
                            __global const float* mask, Mask2DLayout layout)
{
    const int2 from = max(pos, (int2)(0, 0));
    const int2 to = min(pos + layout.size, dim);
    float4 sum = (float4)(0.0f);
    float weights = 0.0f;
    for (int y = from.y; y < to.y; ++y)
        for (int x = from.x; x < to.x; ++x) {
            const float w = mask[(y - pos.y) * layout.size.x + (x - pos.x)];
            sum += w * readPixel(src, type, (int2)(x, y), dim.x, channels);
            weights += w;
        }
    return weights > 0.0f ? sum / weights : sum;
}

__kernel void downresAndConvolve2D(__global const void* src, __global const float* mask,
                                   __global const Mask2DLayout* maskLayout, __global void* dest, int dataType,
                                   int2 factor, int2 srcDim, int numChannels)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    const Mask2DLayout layout = *maskLayout;
    const float4 v = convolvePixel(src, dataType, srcDim, numChannels, p * factor - layout.centre, mask, layout);
    writePixel(dest, dataType, p, get_global_size(0), numChannels, v);
}

__kernel void convolve2D(__global const void* src, int srcType, __global const CL_ImageWindow* srcWin,
                         __global void* dest, int destType, __global const CL_ImageWindow* destWin,
                         __global const CL_ImageWindow* fillWin, int numChannels, __global const float* mask,
                         __global const Mask2DLayout* maskLayout)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1)) + fillWin->lt;
    const Mask2DLayout layout = *maskLayout;
    const float4 v =
        convolvePixel(src, srcType, srcWin->size, numChannels, p - srcWin->lt - layout.centre, mask, layout);
    writePixel(dest, destType, p - destWin->lt, destWin->size.x, numChannels, v);
}

__kernel void scale(__global const void* src, int srcType, __global const CL_ImageWindow* srcWin,
                    __global void* dest, int destType, __global const CL_ImageWindow* destWin,
                    __global const CL_ImageWindow* fillWin, int numChannels, float factor)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1)) + fillWin->lt;
    const float4 v = readPixel(src, srcType, p - srcWin->lt, srcWin->size.x, numChannels) * factor;
    writePixel(dest, destType, p - destWin->lt, destWin->size.x, numChannels, v);
}
