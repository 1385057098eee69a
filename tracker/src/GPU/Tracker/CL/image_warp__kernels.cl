// Warps of pyramid windows by a homography, the overlap a warp leaves of a mask, and the resampling of
// frames taken through non-linear cameras into the tracker's pinhole geometry (output scaled to 0..1).
#include "Common.cl"
#include "MatrixDefs.cl"

#define BASEVALUE_FLOAT 0.00392f

inline float3 mul33(__global const CL_Matrix33_f* A, float3 p)
{
    return (float3)(dot(A->rx, p), dot(A->ry, p), dot(A->rz, p));
}

inline int roundHalfAway(float v)
{
    return (int)round(v);
}

#define WARP_HOMOGRAPHY(NAME, T, STORE, OUTSIDE)                                                                   \
    __kernel void NAME(__global const T* pImage, __global const uchar* pMask, __global const CL_ImageWindow* subWin, \
                       __global const CL_ImageWindow* imageFrame, __global const CL_Matrix33_f* A,                  \
                       __global T* pImageOut, __global uchar* pMaskOut)                                            \
    {                                                                                                              \
        const int id = get_global_id(0);                                                                           \
        const int W = imageFrame->size.x, H = imageFrame->size.y;                                                  \
        const int xOut = subWin->lt.x + id % subWin->size.x, yOut = subWin->lt.y + id / subWin->size.x;            \
        const int o = yOut * W + xOut;                                                                             \
        const float3 s = mul33(A, (float3)((float)xOut, (float)yOut, 1.0f));                                       \
        const float x = s.x / s.z, y = s.y / s.z;                                                                  \
        const int x0 = (int)floor(x), y0 = (int)floor(y);                                                          \
        if (s.z != 0.0f && x0 >= 0 && x0 + 1 < W && y0 >= 0 && y0 + 1 < H) {                                      \
            const float fx = x - (float)x0, fy = y - (float)y0;                                                    \
            const float v = (1 - fx) * (1 - fy) * (float)pImage[y0 * W + x0] +                                     \
                            fx * (1 - fy) * (float)pImage[y0 * W + x0 + 1] +                                       \
                            (1 - fx) * fy * (float)pImage[(y0 + 1) * W + x0] + fx * fy * (float)pImage[(y0 + 1) * W + x0 + 1]; \
            pImageOut[o] = STORE;                                                                                  \
            pMaskOut[o] = pMask[roundHalfAway(y) * W + roundHalfAway(x)];                                          \
        } else {                                                                                                   \
            pImageOut[o] = OUTSIDE;                                                                                \
            pMaskOut[o] = 0;                                                                                       \
        }                                                                                                          \
    }

WARP_HOMOGRAPHY(warpImageMaskHomography, uchar, (uchar)clamp(round(v), 0.0f, 255.0f), 1)
WARP_HOMOGRAPHY(warpImageMaskHomographyFloat, float, v, 0.0f)

// Per group: the window pixels set in the mask whose warped position (about the window's centre) is set too.
__kernel void warpMaskHomographyOverlap(__global const uchar* pMask, __global const CL_ImageWindow* subWin,
                                        __global const CL_ImageWindow* imageFrame, __global const CL_Matrix33_f* A,
                                        __global uint* pSum, __local uint* pLocal, int length)
{
    const int id = get_global_id(0), l = get_local_id(0);
    uint v = 0;
    if (id < length) {
        const CL_ImageWindow w = *subWin;
        const int2 size = imageFrame->size;
        const int2 xSub = (int2)(id % w.size.x, id / w.size.x);
        const int2 xOut = xSub + w.lt;
        const int2 mid = w.size / 2;
        const float3 p = mul33(A, (float3)((float)(xSub.x - mid.x), (float)(xSub.y - mid.y), 1.0f));
        if (p.z != 0.0f) {
            const float2 q = (float2)(p.x, p.y) / p.z + (float2)((float)mid.x, (float)mid.y);
            const int2 xIn = (int2)(roundHalfAway(q.x), roundHalfAway(q.y)) + w.lt;
            if (xIn.x >= 0 && xIn.y >= 0 && xIn.x < size.x && xIn.y < size.y && pMask[flat(xOut, size.x)] &&
                pMask[flat(xIn, size.x)])
                v = 1;
        }
    }
    pLocal[l] = v;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int offset = get_local_size(0) / 2; offset > 0; offset /= 2) {
        if (l < offset) pLocal[l] += pLocal[l + offset];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0) pSum[get_group_id(0)] = pLocal[0];
}

inline float normalised(__global const void* p, int i, int pixelDataSize)
{
    if (pixelDataSize == 1) return (float)((__global const uchar*)p)[i] / 255.0f;
    if (pixelDataSize == 2) return (float)((__global const ushort*)p)[i] / 65535.0f;
    return ((__global const float*)p)[i];
}

// Bilinear sample at (x, y); x1 is the right neighbour's column (x0 + 1, or clamped at a seam).
inline void sampleInto(__global const void* pImage, __global const uchar* pMask, float x, float y, int x0, int x1,
                       int maskX, int width, int height, int pixelDataSize, __global float* pImageOut,
                       __global uchar* pMaskOut, int o)
{
    const int y0 = (int)floor(y);
    if (x0 < 0 || x1 >= width || y0 < 0 || y0 + 1 >= height) {
        pImageOut[o] = BASEVALUE_FLOAT;
        pMaskOut[o] = 0;
        return;
    }
    const float fx = x - (float)x0, fy = y - (float)y0;
    pImageOut[o] = (1 - fx) * (1 - fy) * normalised(pImage, y0 * width + x0, pixelDataSize) +
                   fx * (1 - fy) * normalised(pImage, y0 * width + x1, pixelDataSize) +
                   (1 - fx) * fy * normalised(pImage, (y0 + 1) * width + x0, pixelDataSize) +
                   fx * fy * normalised(pImage, (y0 + 1) * width + x1, pixelDataSize);
    pMaskOut[o] = pMask[roundHalfAway(y) * width + maskX];
}

inline void sampleAt(__global const void* pImage, __global const uchar* pMask, float x, float y,
                     __global float* pImageOut, __global uchar* pMaskOut, int pixelDataSize)
{
    const int width = get_global_size(0), height = get_global_size(1);
    const int o = get_global_id(1) * width + get_global_id(0);
    const int x0 = (int)floor(x);
    sampleInto(pImage, pMask, x, y, x0, x0 + 1, roundHalfAway(x), width, height, pixelDataSize, pImageOut, pMaskOut, o);
}

typedef struct {
    float m[9];
} Rotation33;

__kernel void warpImageMaskEquirectangularProjection(__global const void* pImage, __global const uchar* pMask,
                                                     Rotation33 R, float FoV, __global float* pImageOut,
                                                     __global uchar* pMaskOut, int pixelDataSize)
{
    const int width = get_global_size(0), height = get_global_size(1);
    const int xOut = get_global_id(0), yOut = get_global_id(1);
    const float3 ray = (float3)((float)xOut - (float)width / 2.0f, (float)yOut - (float)height / 2.0f,
                                (float)width / (2.0f * tan(FoV / 2.0f)));
    const float3 q = (float3)(R.m[0] * ray.x + R.m[1] * ray.y + R.m[2] * ray.z,
                              R.m[3] * ray.x + R.m[4] * ray.y + R.m[5] * ray.z,
                              R.m[6] * ray.x + R.m[7] * ray.y + R.m[8] * ray.z);
    const float pi = M_PI_F;
    float longitude = atan2(q.x, q.z);
    if (longitude < -pi || longitude >= pi) longitude -= 2.0f * pi * floor((longitude + pi) / (2.0f * pi));
    const float latitude = asin(clamp(q.y / length(q), -1.0f, 1.0f));
    float x = (float)width * longitude / (2.0f * pi) + (float)(width / 2);
    x -= (float)width * floor(x / (float)width);
    const float y = (float)height * latitude / pi + (float)(height / 2);
    const int x0 = (int)floor(x);
    sampleInto(pImage, pMask, x, y, x0, min(x0 + 1, width - 1), min(roundHalfAway(x), width - 1), width, height,
               pixelDataSize, pImageOut, pMaskOut, yOut * width + xOut);
}

__kernel void warpImageMaskRadialOneProjection(__global const void* pImage, __global const uchar* pMask, float K1,
                                               float Fx, float Fy, float X0, float Y0, __global float* pImageOut,
                                               __global uchar* pMaskOut, int pixelDataSize)
{
    const float x = (float)get_global_id(0) - X0, y = (float)get_global_id(1) - Y0;
    const float d = 1.0f + K1 * (x * x / (Fx * Fx) + y * y / (Fy * Fy));
    sampleAt(pImage, pMask, X0 + d * x, Y0 + d * y, pImageOut, pMaskOut, pixelDataSize);
}

__kernel void warpImageMaskRadialTwoProjection(__global const void* pImage, __global const uchar* pMask, float K1,
                                               float K2, float Fx, float Fy, float X0, float Y0,
                                               __global float* pImageOut, __global uchar* pMaskOut, int pixelDataSize)
{
    const float x = (float)get_global_id(0) - X0, y = (float)get_global_id(1) - Y0;
    const float R2 = x * x / (Fx * Fx) + y * y / (Fy * Fy);
    const float d = 1.0f + R2 * (K1 + R2 * K2);
    sampleAt(pImage, pMask, X0 + d * x, Y0 + d * y, pImageOut, pMaskOut, pixelDataSize);
}

__kernel void warpImageMaskAnamorphicProjection(__global const void* pImage, __global const uchar* pMask, float Cxx,
                                                float Cxy, float Cyx, float Cyy, float Fx, float Fy, float X0,
                                                float Y0, __global float* pImageOut, __global uchar* pMaskOut,
                                                int pixelDataSize)
{
    const float x = (float)get_global_id(0) - X0, y = (float)get_global_id(1) - Y0;
    const float X2 = x * x / (Fx * Fx), Y2 = y * y / (Fy * Fy);
    sampleAt(pImage, pMask, X0 + (1.0f + Cxx * X2 + Cxy * Y2) * x, Y0 + (1.0f + Cyx * X2 + Cyy * Y2) * y, pImageOut,
             pMaskOut, pixelDataSize);
}

__kernel void warpImageMaskSTmapProjection(__global const void* pImage, __global const uchar* pMask,
                                           __global const float* pSTmapX, __global const float* pSTmapY, int stWidth,
                                           int stHeight, __global float* pImageOut, __global uchar* pMaskOut,
                                           int pixelDataSize)
{
    const int width = get_global_size(0), height = get_global_size(1);
    const int xOut = get_global_id(0), yOut = get_global_id(1);
    const int mx = xOut + stWidth / 2 - width / 2, my = yOut + stHeight / 2 - height / 2;
    if (mx < 0 || my < 0 || mx >= stWidth || my >= stHeight) return;
    const int xIn = (int)(pSTmapX[my * stWidth + mx] * (float)stWidth);
    const int yIn = (int)(pSTmapY[my * stWidth + mx] * (float)stHeight);
    const int o = yOut * width + xOut;
    if (xIn >= 0 && yIn >= 0 && xIn < width && yIn < height) {
        pImageOut[o] = normalised(pImage, yIn * width + xIn, pixelDataSize);
        pMaskOut[o] = pMask[yIn * width + xIn];
    } else {
        pImageOut[o] = BASEVALUE_FLOAT;
        pMaskOut[o] = 0;
    }
}
