// Buffer kernels of the tracker: one-bit mattes to byte masks, mask bounds, fills, conversions of
// frames to one float or byte channel, ST-map channels, patches and feature transforms.
#include "Common.cl"
#include "CLType.cl"
#include "MatrixDefs.cl"

// Bit b of little-endian word k of a row is pixel 32k + b; a set pixel keeps its bit's value in its byte.
__kernel void bufferGanMaskToUcharLittleEndian(__global const uchar* pGanMask, __global uchar* pCL2DMask, int width,
                                               int strideInWord)
{
    const int id = get_global_id(0);
    const int k = id % strideInWord, y = id / strideInWord;
    __global const uchar* word = pGanMask + 4 * (size_t)id;
    for (int b = 0; b < 32; ++b) {
        const int x = 32 * k + b;
        if (x >= width) break;
        pCL2DMask[y * width + x] = word[b / 8] & (uchar)(1 << (b % 8));
    }
}

// The same with the bytes of each word in the opposite order, over (words, rows).
__kernel void bufferGanMaskToUcharBigEndian(__global const uchar* pGanMask, __global uchar* pCL2DMask, int width)
{
    const int k = get_global_id(0), y = get_global_id(1), words = get_global_size(0);
    __global const uchar* word = pGanMask + 4 * (size_t)(y * words + k);
    for (int b = 0; b < 32; ++b) {
        const int x = 32 * k + b;
        if (x >= width) break;
        pCL2DMask[y * width + x] = word[3 - b / 8] & (uchar)(1 << (b % 8));
    }
}

// ltrbN: count, greatest x, least x, greatest y, least y of the set pixels.
__kernel void getSubWindowMask(__global const uchar* mask, __global int* ltrbN)
{
    const int x = get_global_id(0), y = get_global_id(1);
    if (!mask[y * get_global_size(0) + x]) return;
    atomic_inc(&ltrbN[0]);
    atomic_max(&ltrbN[1], x);
    atomic_min(&ltrbN[2], x);
    atomic_max(&ltrbN[3], y);
    atomic_min(&ltrbN[4], y);
}

__kernel void fillBuffer_uc(__global uchar* pBuf, uchar val)
{
    pBuf[get_global_id(0)] = val;
}

// RGB pixels of three floats: the S and T channels.
__kernel void extractSTmapXYfromRGB(__global const float* pBufRGB, __global float* pBufX, __global float* pBufY)
{
    const int id = get_global_id(0) + get_global_id(1) * get_global_size(0);
    pBufX[id] = pBufRGB[3 * id];
    pBufY[id] = pBufRGB[3 * id + 1];
}

__kernel void bufferIntensityFrom16Bit(__global const ushort* pBufShort, __global uchar* pBufI)
{
    const int id = get_global_id(0);
    pBufI[id] = (uchar)(pBufShort[id] / 256);
}

inline float elementAt(__global const void* p, int i, int pixelDataSize)
{
    if (pixelDataSize == 1) return (float)((__global const uchar*)p)[i];
    if (pixelDataSize == 2) return (float)((__global const ushort*)p)[i];
    return ((__global const float*)p)[i];
}

#define SELECT_CHANNEL(NAME, T)                                                                                    \
    __kernel void NAME(__global const T* pBufRGB, __global T* pBufI, int iChannel, int nChannel)                   \
    {                                                                                                              \
        const int id = get_global_id(0);                                                                           \
        pBufI[id] = pBufRGB[nChannel * id + iChannel];                                                             \
    }

SELECT_CHANNEL(selectChannelFromRGB8Bit, uchar)
SELECT_CHANNEL(selectChannelFromRGB16Bit, ushort)
SELECT_CHANNEL(selectChannelFromRGB32BitF, float)

// Per group: r, r^2, g, g^2, b, b^2 summed into column (group) of rows 0 to 5 of pSum. pLocal holds six
// arrays of the local size.
__kernel void computeVarianceFromRGBWG(__global const void* pBufRGB, __local float* pLocal, __global float* pSum,
                                       int numPixels, int nChannel, int pixelDataSize)
{
    const int id = get_global_id(0), l = get_local_id(0), L = get_local_size(0);
    float v[3] = {0.0f, 0.0f, 0.0f};
    if (id < numPixels)
        for (int c = 0; c < 3; ++c) v[c] = elementAt(pBufRGB, nChannel * id + c, pixelDataSize);
    for (int c = 0; c < 3; ++c) {
        pLocal[(2 * c) * L + l] = v[c];
        pLocal[(2 * c + 1) * L + l] = v[c] * v[c];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int s = 2; s <= L; s *= 2) {
        if (l % s == 0)
            for (int a = 0; a < 6; ++a) pLocal[a * L + l] += pLocal[a * L + l + s / 2];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0)
        for (int a = 0; a < 6; ++a) pSum[a * get_num_groups(0) + get_group_id(0)] = pLocal[a * L];
}

// 16-bit values / 255 and floats * 255, the scale of 8-bit frames; bytes as they are.
__kernel void bufferToFloat(__global const void* pBuf, __global float* pBufFloat, int pixelDataSize)
{
    const int id = get_global_id(0);
    if (pixelDataSize == 1)
        pBufFloat[id] = (float)((__global const uchar*)pBuf)[id];
    else if (pixelDataSize == 2)
        pBufFloat[id] = (float)((__global const ushort*)pBuf)[id] / 255.0f;
    else if (pixelDataSize == 4)
        pBufFloat[id] = ((__global const float*)pBuf)[id] * 255.0f;
}

// A patch pixel: (x-gradient, y-gradient, intensity, mask) of the buffer at the window's pixel; the mask is
// 1 where the value is -1 or more (-1.01 marks pixels outside the region).
__kernel void imageGradientMaskFromBuffer(__global const float* buffer, __write_only image2d_t image,
                                          __global const CL_ImageWindow* win, int2 bufSize)
{
    const int2 pI = (int2)(get_global_id(0), get_global_id(1));
    const int2 size = win->size;
    const int2 pB = pI + win->lt;
    const int i = flat(pB, bufSize.x);
    float gx = 0.0f, gy = 0.0f;
    // A gradient taken across the edge of the region (a neighbour marked -1.01) is not the image's:
    // such pixels are left out like the marked ones.
    bool inside = buffer[i] >= -1.0f;
    if (pI.x > 0 && pI.y > 0 && pI.x < size.x - 1 && pI.y < size.y - 1) {
        const float l = buffer[i - 1], r = buffer[i + 1], u = buffer[i - bufSize.x], d = buffer[i + bufSize.x];
        inside = inside && l >= -1.0f && r >= -1.0f && u >= -1.0f && d >= -1.0f;
        gx = (r - l) / 2.0f;
        gy = (d - u) / 2.0f;
    } else {
        int ip = flat((int2)(max(0, pB.x - 1), pB.y), bufSize.x);
        int in = flat((int2)(min(bufSize.x - 1, pB.x + 1), pB.y), bufSize.x);
        inside = inside && buffer[ip] >= -1.0f && buffer[in] >= -1.0f;
        if (in > ip) gx = (buffer[in] - buffer[ip]) / (float)(in - ip);
        ip = flat((int2)(pB.x, max(0, pB.y - 1)), bufSize.x);
        in = flat((int2)(pB.x, min(bufSize.y - 1, pB.y + 1)), bufSize.x);
        inside = inside && buffer[ip] >= -1.0f && buffer[in] >= -1.0f;
        if (in > ip) gy = (buffer[in] - buffer[ip]) / (float)(in - ip) * (float)bufSize.x;
    }
    const float v = buffer[i];
    write_imagef(image, pI, (float4)(gx, gy, v, inside ? 1.0f : 0.0f));
}

// Positions relative to the level's centre at homogeneous scale zh, moved by H, back to pixels.
__kernel void transformFeatures(__global const float2* srcFeatures, int2 size, float zh,
                                __global const CL_Matrix33_f* H, __global float2* transFeatures,
                                __global float3* transFeaturesT)
{
    const int i = get_global_id(0);
    const float2 mid = (float2)((float)(size.x / 2), (float)(size.y / 2));
    const float2 p = srcFeatures[i] - mid;
    const float3 q = (float3)(p.x, p.y, zh);
    const float3 t = (float3)(dot(H->rx, q), dot(H->ry, q), dot(H->rz, q));
    transFeaturesT[i] = t;
    transFeatures[i] = (float2)(t.x, t.y) * (zh / t.z) + mid;
}

__kernel void computeReduceIndex(__global const int* inliers, __global const int* inliersSum, __global int* reduceIndex)
{
    const int k = get_global_id(0);
    if (inliers[k]) reduceIndex[inliersSum[k] - 1] = k;
}
