// Normalised cross-correlation without mean removal, one work group per shift, and the per-group
// maximum of the scores. A score is t12 / sqrt(t11 t22), 0 when the target sums to 0.
#include "Common.cl"

inline float score(float t11, float t12, float t22)
{
    return t22 == 0.0f || t11 == 0.0f ? 0.0f : t12 / sqrt(t11 * t22);
}

// Sums the three local arrays into entry 0 and writes the group's score.
inline void reduceScore(__local float* t11, __local float* t12, __local float* t22, __global float* pCorr)
{
    const int l = get_local_id(0);
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int offset = get_local_size(0) / 2; offset > 0; offset /= 2) {
        if (l < offset) {
            t11[l] += t11[l + offset];
            t12[l] += t12[l + offset];
            t22[l] += t22[l + offset];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0) pCorr[get_group_id(0)] = score(t11[0], t12[0], t22[0]);
}

inline bool insideImage(int2 p, int2 size)
{
    return p.x >= 0 && p.y >= 0 && p.x < size.x && p.y < size.y;
}

#define XCORR_XY(NAME, T)                                                                                            \
    __kernel void NAME(__global const T* pRefFrame, __global const float2* pRefXY, int numPixels,                  \
                       __local float* pTotal12, __local float* pTotal22, __global const T* pNewFrame,              \
                       __global const uchar* pNewMask, __global float* pCorr, CL_ImageWindow refFrameDimension,     \
                       CL_ImageWindow newFrameDimension, CL_ImageWindow searchWindow, __local float* pTotal11)     \
    {                                                                                                              \
        const int l = get_local_id(0), L = get_local_size(0), g = get_group_id(0);                                 \
        const int2 out = (int2)(g % searchWindow.size.x, g / searchWindow.size.x);                                 \
        float t11 = 0.0f, t12 = 0.0f, t22 = 0.0f;                                                                  \
        for (int i = l; i < numPixels; i += L) {                                                                   \
            const float2 f = pRefXY[i];                                                                            \
            if (f.x < 1.0f || f.y < 1.0f) continue; /* also the dummies at (0, 0) */                               \
            const int2 r = (int2)((int)f.x, (int)f.y);                                                             \
            const int2 n = r + out + searchWindow.lt;                                                              \
            if (!insideImage(n, newFrameDimension.size) || r.x >= refFrameDimension.size.x ||                      \
                r.y >= refFrameDimension.size.y)                                                                   \
                continue;                                                                                          \
            if (pNewMask[flat(n, newFrameDimension.size.x)] < 1) continue;                                         \
            const float rv = (float)pRefFrame[flat(r, refFrameDimension.size.x)];                                  \
            const float nv = (float)pNewFrame[flat(n, newFrameDimension.size.x)];                                  \
            t11 += rv * rv;                                                                                        \
            t12 += rv * nv;                                                                                        \
            t22 += nv * nv;                                                                                        \
        }                                                                                                          \
        pTotal11[l] = t11;                                                                                         \
        pTotal12[l] = t12;                                                                                         \
        pTotal22[l] = t22;                                                                                         \
        reduceScore(pTotal11, pTotal12, pTotal22, pCorr);                                                          \
    }

XCORR_XY(xCorrelateImageXY_uc_WG_1D, uchar)
XCORR_XY(xCorrelateImageXY_f_WG_1D, float)

#define XCORR_WINDOW(NAME, T)                                                                                      \
    __kernel void NAME(__global const T* pRefFrame, __global const uchar* pRefMask, __local float* pTotal11,       \
                       __local float* pTotal12, __local float* pTotal22, __global const T* pNewFrame,              \
                       __global const uchar* pNewMask, __global float* pCorr,                                      \
                       __global const CL_ImageWindow* newFrameDimension, __global const CL_ImageWindow* refSubWindow, \
                       __global const CL_ImageWindow* searchWindow)                                                \
    {                                                                                                              \
        const int l = get_local_id(0), L = get_local_size(0), g = get_group_id(0);                                 \
        const CL_ImageWindow R = *refSubWindow, W = *searchWindow;                                                 \
        const int2 size = newFrameDimension->size;                                                                 \
        const int2 out = (int2)(g % W.size.x, g / W.size.x);                                                       \
        float t11 = 0.0f, t12 = 0.0f, t22 = 0.0f;                                                                  \
        for (int i = l; i < R.size.x * R.size.y; i += L) {                                                         \
            const int2 r = (int2)(i % R.size.x, i / R.size.x) + R.lt;                                              \
            const int2 n = r + out + W.lt;                                                                         \
            if (!insideImage(n, size) || !insideImage(r, size) || r.x == 0 || r.y == 0) continue;                  \
            if (pRefMask[flat(r, size.x)] < 1 || pNewMask[flat(n, size.x)] < 1) continue;                          \
            const float rv = (float)pRefFrame[flat(r, size.x)];                                                    \
            const float nv = (float)pNewFrame[flat(n, size.x)];                                                    \
            t11 += rv * rv;                                                                                        \
            t12 += rv * nv;                                                                                        \
            t22 += nv * nv;                                                                                        \
        }                                                                                                          \
        pTotal11[l] = t11;                                                                                         \
        pTotal12[l] = t12;                                                                                         \
        pTotal22[l] = t22;                                                                                         \
        reduceScore(pTotal11, pTotal12, pTotal22, pCorr);                                                          \
    }

XCORR_WINDOW(xCorrelate2DImageWithMaskWindow_uc_WG_1D, uchar)
XCORR_WINDOW(xCorrelate2DImageWithMaskWindow_f_WG_1D, float)

// Per group: the largest score and its index; equal scores take the higher index's partner, so the
// earliest index wins within the group.
__kernel void computeMaximumCorrWG(__global const float* pCorrImageBuf, uint lengthCorrImage,
                                   __local float* pLocalCorrValue, __local uint* pLocalCorrIndex,
                                   __global float* pMaxCorrValue, __global uint* pMaxCorrIndex)
{
    const uint id = get_global_id(0);
    const int l = get_local_id(0);
    pLocalCorrValue[l] = id < lengthCorrImage ? pCorrImageBuf[id] : 0.0f;
    pLocalCorrIndex[l] = id;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int offset = get_local_size(0) / 2; offset > 0; offset /= 2) {
        if (l < offset) {
            const float partner = pLocalCorrValue[l + offset];
            if (partner > pLocalCorrValue[l]) {
                pLocalCorrValue[l] = partner;
                pLocalCorrIndex[l] = pLocalCorrIndex[l + offset];
            }
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0) {
        pMaxCorrValue[get_group_id(0)] = pLocalCorrValue[0];
        pMaxCorrIndex[get_group_id(0)] = pLocalCorrIndex[0];
    }
}
