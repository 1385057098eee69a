// Squared gradients, feature candidates and their selection by a squared-gradient threshold.
// Self-contained: the program is built from its path alone, where includes would not resolve.

inline int at(int x, int y, int w)
{
    return y * w + x;
}

// 1 + dx^2 + dy^2 of central differences inside the image, 1 on its border; saturating, so strong
// edges of high-range float frames never wrap to small values.
#define GRAD2(NAME, T, DIFF)                                                                                       \
    __kernel void NAME(__global const T* pImage, __global const uchar* pMask, __global uint* pGrad2,               \
                       int imageWidth, int imageHeight, int c0, int r0, int subWidth)                               \
    {                                                                                                              \
        const int id = get_global_id(0);                                                                           \
        const int x = c0 + id % subWidth, y = r0 + id / subWidth;                                                  \
        uint g = 1;                                                                                                \
        if (x > 0 && y > 0 && x < imageWidth - 1 && y < imageHeight - 1) {                                         \
            DIFF                                                                                                   \
        }                                                                                                          \
        pGrad2[at(x, y, imageWidth)] = g;                                                                          \
    }

GRAD2(grad2ImageWithWindow, uchar,
      const long dx = (long)pImage[at(x + 1, y, imageWidth)] - (long)pImage[at(x - 1, y, imageWidth)];
      const long dy = (long)pImage[at(x, y + 1, imageWidth)] - (long)pImage[at(x, y - 1, imageWidth)];
      g = (uint)(1 + dx * dx + dy * dy);)

GRAD2(grad2ImageWithWindowFloat, float,
      const float dx = pImage[at(x + 1, y, imageWidth)] - pImage[at(x - 1, y, imageWidth)];
      const float dy = pImage[at(x, y + 1, imageWidth)] - pImage[at(x, y - 1, imageWidth)];
      g = convert_uint_sat(1.0f + floor(dx * dx + dy * dy));)

inline float diff(__global const float* p, int a, int b)
{
    return fabs(p[a] - p[b]);
}

// The pair of a block's opposite pixels that differ most: 0 (00, 22), 1 (02, 20), 2 (10, 12), 3 (01, 21)
// of a 3x3 block; ties keep the earlier pair, or follow tieBreak (0 to 3) when every pair ties.
inline int bestPair3x3(__global const float* p, int tl, int w, int tieBreak)
{
    const int o[4][2] = {{0, 2 * w + 2}, {2, 2 * w}, {w, w + 2}, {1, 2 * w + 1}};
    const float d0 = diff(p, tl + o[0][0], tl + o[0][1]), d1 = diff(p, tl + o[1][0], tl + o[1][1]);
    if (d0 > d1) return 0;
    if (d0 < d1) return 1;
    const float d2 = diff(p, tl + o[2][0], tl + o[2][1]), d3 = diff(p, tl + o[3][0], tl + o[3][1]);
    if (d2 > d3) return 2;
    if (d2 < d3) return 3;
    return tieBreak;
}

inline int pairOffset(int pair, int second, int w)
{
    const int o[4][2] = {{0, 2 * w + 2}, {2, 2 * w}, {w, w + 2}, {1, 2 * w + 1}};
    return o[pair][second];
}

inline void candidate(__global float2* pXY, __global float* pV, int slot, int flat, int w, __global const float* p)
{
    if (flat > 0) {
        pXY[slot] = (float2)((float)(flat % w), (float)(flat / w));
        pV[slot] = p[flat];
    } else {
        pXY[slot] = (float2)(0.0f, 0.0f);
        pV[slot] = -1.0f;
    }
}

__kernel void extractFeaturesXYVFromSmooth1x1(__global const float* pImage, __global const uchar* pMask,
                                              __global float2* pXY, __global float* pV, uint imageWidth, uint c0,
                                              uint r0, uint width)
{
    const uint id = get_global_id(0);
    const uint x = id % width + c0, y = id / width + r0;
    const uint flat = y * imageWidth + x;
    if (pMask[flat] > 0) {
        pXY[id] = (float2)((float)x, (float)y);
        pV[id] = pImage[flat];
    } else {
        pXY[id] = (float2)(0.0f, 0.0f);
        pV[id] = -1.0f;
    }
}

__kernel void extractFeaturesXYVFromSmooth2x2(__global const float* pImage, __global const uchar* pMask,
                                              __global float2* pXY, __global float* pV, uint imageWidth, uint c0,
                                              uint r0, uint width)
{
    const uint id = get_global_id(0), length = get_global_size(0);
    const int w = (int)imageWidth;
    const int tl = (int)((2 * (id / width) + r0) * imageWidth + 2 * (id % width) + c0);
    const bool inside = pMask[tl] > 0 && pMask[tl + 1] > 0 && pMask[tl + w] > 0 && pMask[tl + w + 1] > 0;
    int a = 0, b = 0;
    if (inside) {
        const float dMain = diff(pImage, tl, tl + w + 1), dAnti = diff(pImage, tl + 1, tl + w);
        const bool main = dMain > dAnti || (dMain == dAnti && (id & 1));
        a = main ? tl : tl + 1;
        b = main ? tl + w + 1 : tl + w;
    }
    candidate(pXY, pV, id, a, w, pImage);
    candidate(pXY, pV, id + length, b, w, pImage);
}

__kernel void extractFeaturesXYVFromSmooth3x3(__global const float* pImage, __global const uchar* pMask,
                                              __global float2* pXY, __global float* pV, uint imageWidth, uint c0,
                                              uint r0, uint width)
{
    const uint id = get_global_id(0), length = get_global_size(0);
    const int w = (int)imageWidth;
    const int tl = (int)((3 * (id / width) + r0) * imageWidth + 3 * (id % width) + c0);
    bool inside = true;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) inside = inside && pMask[tl + r * w + c] > 0;
    int a = 0, b = 0, centre = 0;
    if (inside) {
        const int pair = bestPair3x3(pImage, tl, w, (int)(id % 4));
        a = tl + pairOffset(pair, 0, w);
        b = tl + pairOffset(pair, 1, w);
        centre = tl + w + 1;
    }
    candidate(pXY, pV, id, a, w, pImage);
    candidate(pXY, pV, id + length, b, w, pImage);
    candidate(pXY, pV, id + 2 * length, centre, w, pImage);
}

__kernel void extractFeaturesXYFromSmooth2x2(__global const float* pImage, __global const uchar* pMask,
                                             __global uint* pSelectionMask, uint imageWidth, uint c0, uint r0,
                                             uint width)
{
    const uint id = get_global_id(0), length = get_global_size(0);
    const int w = (int)imageWidth;
    const int tl = (int)((2 * (id / width) + r0) * imageWidth + 2 * (id % width) + c0);
    const bool any = pMask[tl] > 0 || pMask[tl + 1] > 0 || pMask[tl + w] > 0 || pMask[tl + w + 1] > 0;
    uint a = 0, b = 0;
    if (any) {
        const bool main = diff(pImage, tl, tl + w + 1) > diff(pImage, tl + 1, tl + w);
        a = (uint)(main ? tl : tl + 1);
        b = (uint)(main ? tl + w + 1 : tl + w);
    }
    pSelectionMask[id] = a;
    pSelectionMask[length + id] = b;
}

__kernel void extractFeaturesXYFromSmooth3x3(__global const float* pImage, __global const uchar* pMask,
                                             __global uint* pSelectionMask, uint imageWidth, uint c0, uint r0,
                                             uint width)
{
    const uint id = get_global_id(0), length = get_global_size(0);
    const int w = (int)imageWidth;
    const int tl = (int)((3 * (id / width) + r0) * imageWidth + 3 * (id % width) + c0);
    int outer = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if ((r != 1 || c != 1) && pMask[tl + r * w + c] > 0) ++outer;
    uint a = 0, b = 0;
    if (outer > 2) {
        int best = 0;
        float d = -1.0f;
        for (int pair = 0; pair < 4; ++pair) {
            const float dp = diff(pImage, tl + pairOffset(pair, 0, w), tl + pairOffset(pair, 1, w));
            if (dp > d) {
                d = dp;
                best = pair;
            }
        }
        a = (uint)(tl + pairOffset(best, 0, w));
        b = (uint)(tl + pairOffset(best, 1, w));
    }
    pSelectionMask[id] = a;
    pSelectionMask[length + id] = b;
    pSelectionMask[2 * length + id] = pMask[tl + w + 1] > 0 ? (uint)(tl + w + 1) : 0u;
}

// Per group: count, max x, max y, min x, min y and the sum of the squared gradients of the pixels that
// pass the threshold, in six slices of pLocal.
__kernel void computeGrad2Threshold(__global const uint* pGrad2Image, __global const uchar* pMask,
                                    __global float* pSum, __local float* pLocal, uint threshold, int numPixels,
                                    int subWidth, int imageWidth, int c0, int r0)
{
    const int id = get_global_id(0), l = get_local_id(0), L = get_local_size(0);
    float v[6] = {0.0f, 0.0f, 0.0f, 1000000.0f, 1000000.0f, 0.0f};
    if (id < numPixels) {
        const int x = id % subWidth + c0, y = id / subWidth + r0;
        const uint g = pGrad2Image[at(x, y, imageWidth)];
        if (pMask[at(x, y, imageWidth)] > 0 && g >= threshold) {
            v[0] = 1.0f;
            v[1] = v[3] = (float)x;
            v[2] = v[4] = (float)y;
            v[5] = (float)g;
        }
    }
    for (int k = 0; k < 6; ++k) pLocal[k * L + l] = v[k];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int offset = 2; offset <= L; offset *= 2) {
        if (l % offset == 0) {
            const int p = l + offset / 2;
            pLocal[l] += pLocal[p];
            pLocal[L + l] = max(pLocal[L + l], pLocal[L + p]);
            pLocal[2 * L + l] = max(pLocal[2 * L + l], pLocal[2 * L + p]);
            pLocal[3 * L + l] = min(pLocal[3 * L + l], pLocal[3 * L + p]);
            pLocal[4 * L + l] = min(pLocal[4 * L + l], pLocal[4 * L + p]);
            pLocal[5 * L + l] += pLocal[5 * L + p];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0)
        for (int k = 0; k < 6; ++k) pSum[k * get_num_groups(0) + get_group_id(0)] = pLocal[k * L];
}

__kernel void selectFeaturesXYVFromSmoothThreshold(__global const uint* pGrad2Image, __global const float* pSmoothImage,
                                                   __global const uchar* pMask, __global float2* pXY,
                                                   __global float* pV, int imageWidth, int c0, int r0, uint threshold)
{
    const int xs = get_global_id(0), ys = get_global_id(1);
    const int x = xs + c0, y = ys + r0, id = ys * get_global_size(0) + xs;
    const int i = at(x, y, imageWidth);
    if (pMask[i] > 0 && pGrad2Image[i] >= threshold) {
        pXY[id] = (float2)((float)x, (float)y);
        pV[id] = pSmoothImage[i];
    } else {
        pXY[id] = (float2)(0.0f, 0.0f);
        pV[id] = -1.0f;
    }
}

__kernel void getFeatureValueFromXY(__global const float* pImage, __global const float2* pCoorXY, __global float* pValue,
                                    int width)
{
    const int id = get_global_id(0);
    const float2 p = pCoorXY[id];
    pValue[id] = pImage[width * (int)p.y + (int)p.x];
}

__kernel void computeBinaryInlierFlags(__global const float* pV, __global int* inliers)
{
    const int k = get_global_id(0);
    inliers[k] = pV[k] > -1.0f ? 1 : 0;
}
