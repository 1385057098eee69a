// Photometric normal equations of the fit: per pixel the robust residual and Jacobian row, the products
// of an index list of pairs reduced per work group; and the sums of the illumination regression. The
// including file defines real_type (float or double) and its 3-, 4- and 8-wide forms.
#include "Common.cl"
#include "CLType.cl"
#include "MatrixDefs.cl"

#define SIGMA 0.02f
#define SIGMASCALE 100.0f
#define CHI2THRESHOLD 5.0f

__constant sampler_t kPatchSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;

inline int motionCount(int model)
{
    switch (model) {
    case CL_TRACK_AFFINE: return 6;
    case CL_TRACK_PROJECTIVE: return 9;
    case CL_TRACK_TRANSLATION: return 2;
    case CL_TRACK_TRANSROTSCALE: return 4;
    case CL_TRACK_TRANSSCALE: return 3;
    default: return 0;
    }
}

// The patch at p (window coordinates + 0.5); false unless every texel of the sample is inside the matte.
// The filtered mask of an inside sample is 1 up to the rounding of the filter's weights, which an exact
// comparison would turn into rejected pixels.
inline bool samplePatch(__read_only image2d_t patch, float2 p, int2 size, float4* I)
{
    if (p.x < 0.5f || p.y < 0.5f || p.x >= (float)size.x - 0.5f || p.y >= (float)size.y - 0.5f) return false;
    *I = read_imagef(patch, kPatchSampler, p);
    return (*I).w > 0.9999f;
}

inline real_type8 batchProducts(const real_type* J, __global const int2* idx, int first, int count)
{
    real_type v[8];
    for (int k = 0; k < 8; ++k) {
        const int2 pair = k < count ? idx[first + k] : (int2)(0, 0);
        v[k] = k < count ? J[pair.x] * J[pair.y] : (real_type)0;
    }
    return (real_type8)(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

__kernel void buildJacobian(__global const float* pRefPixelValues, __global const float2* pRefPixelCoorXY,
                            __global const float2* pTgtPixelCoorXY, __global const float3* pTgtPixelCoorT,
                            __read_only image2d_t tgtImageGradMask, CL_ImageWindow tgtWindow, int2 size, float zh,
                            __global real_type* pSum, __local real_type8* pLocal, uint numPixels, float2 illum,
                            int trackModel, int illumModel, __global const int2* idx, int idxSize)
{
    const uint id = get_global_id(0);
    const int l = get_local_id(0), L = get_local_size(0);
    const int groups = get_global_size(0) / L;
    const int nm = motionCount(trackModel), ni = illumModel == CL_ILLUMINATION_LINEAR ? 2 : 0;
    // Motion and illumination derivatives, weighted residual, sqrt(chi2) and, last, 1 for an inlier:
    // its square summed over the pixels is the count of features that took part.
    real_type J[14];
    for (int k = 0; k < 14; ++k) J[k] = 0;
    bool inlier = false;
    float4 I = (float4)(0.0f);
    if (id < numPixels) {
        const float2 p = pTgtPixelCoorXY[id] - (float2)((float)tgtWindow.lt.x, (float)tgtWindow.lt.y) + 0.5f;
        inlier = samplePatch(tgtImageGradMask, p, tgtWindow.size, &I);
    }
    if (inlier) {
        const float residual = illum.x * I.z + illum.y - pRefPixelValues[id];
        float variance = SIGMA * SIGMA;
        float chi2 = residual * residual / variance;
        if (chi2 > CHI2THRESHOLD) {
            variance *= SIGMASCALE * SIGMASCALE;
            chi2 = chi2 / (SIGMASCALE * SIGMASCALE) + (1.0f - 1.0f / (SIGMASCALE * SIGMASCALE)) * CHI2THRESHOLD;
        }
        const float s = sqrt(1.0f / variance);
        const float2 pIn = pRefPixelCoorXY[id] - (float2)((float)(size.x / 2), (float)(size.y / 2));
        float3 g = (float3)(I.x, I.y, 0.0f);
        float projFactor = 1.0f;
        if (trackModel == CL_TRACK_PROJECTIVE) {
            const float3 pT = pTgtPixelCoorT[id];
            projFactor = zh / pT.z;
            g.z = -(pT.x * I.x + pT.y * I.y) / pT.z;
        }
        const float3 q = (float3)(pIn.x, pIn.y, zh) * (s * illum.x * projFactor);
        switch (trackModel) {
        case CL_TRACK_TRANSLATION:
            J[0] = q.z * g.x, J[1] = q.z * g.y;
            break;
        case CL_TRACK_TRANSSCALE:
            J[0] = q.x * g.x + q.y * g.y, J[1] = q.z * g.x, J[2] = q.z * g.y;
            break;
        case CL_TRACK_TRANSROTSCALE:
            J[0] = q.x * g.x + q.y * g.y, J[1] = q.x * g.y - q.y * g.x, J[2] = q.z * g.x, J[3] = q.z * g.y;
            break;
        case CL_TRACK_AFFINE:
            J[0] = q.x * g.x, J[1] = q.x * g.y, J[2] = q.y * g.x, J[3] = q.y * g.y, J[4] = q.z * g.x, J[5] = q.z * g.y;
            break;
        case CL_TRACK_PROJECTIVE:
            J[0] = q.x * g.x, J[1] = q.x * g.y, J[2] = q.x * g.z, J[3] = q.y * g.x, J[4] = q.y * g.y;
            J[5] = q.y * g.z, J[6] = q.z * g.x, J[7] = q.z * g.y, J[8] = q.z * g.z;
            break;
        default: break;
        }
        if (ni) {
            J[nm] = I.z * s;
            J[nm + 1] = s;
        }
        J[nm + ni] = residual * s;
        J[nm + ni + 1] = sqrt(chi2);
        J[nm + ni + 2] = 1;
    }
    for (int first = 0, remaining = idxSize; remaining > 0; first += 8, remaining -= 8) {
        pLocal[l] = inlier ? batchProducts(J, idx, first, min(remaining, 8)) : (real_type8)(0);
        barrier(CLK_LOCAL_MEM_FENCE);
        for (int offset = 2; offset <= L; offset *= 2) {
            if (l % offset == 0) pLocal[l] += pLocal[l + offset / 2];
            barrier(CLK_LOCAL_MEM_FENCE);
        }
        if (l == 0) {
            const real_type8 v = pLocal[0];
            const real_type out[8] = {v.s0, v.s1, v.s2, v.s3, v.s4, v.s5, v.s6, v.s7};
            for (int k = 0; k < 8; ++k) pSum[(first + k) * groups + get_group_id(0)] = out[k];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
}

__kernel void computeLinearRegressionForIllumWG(__global const float* pRefPixelValues,
                                                __global const float2* pRefPixelCoorXY,
                                                __read_only image2d_t tgtImageGradMask, CL_ImageWindow tgtWindow,
                                                CL_Matrix33_f H, int2 size, float zh, __local real_type4* pLocal,
                                                __local int* inliers, __global real_type* pSum, uint numPixels)
{
    const uint id = get_global_id(0);
    const int l = get_local_id(0), L = get_local_size(0);
    const int groups = get_global_size(0) / L;
    real_type4 v = (real_type4)(0);
    int inlier = 0;
    if (id < numPixels) {
        const float2 half2 = (float2)((float)(size.x / 2), (float)(size.y / 2));
        const float2 pIn = pRefPixelCoorXY[id] - half2;
        const float3 q = (float3)(pIn.x, pIn.y, zh);
        const float3 pT = (float3)(dot(H.rx, q), dot(H.ry, q), dot(H.rz, q));
        const float2 p = (float2)(pT.x, pT.y) * zh / pT.z + half2 -
                         (float2)((float)tgtWindow.lt.x, (float)tgtWindow.lt.y) + 0.5f;
        float4 I;
        if (pT.z != 0.0f && samplePatch(tgtImageGradMask, p, tgtWindow.size, &I)) {
            const real_type x = I.z, y = pRefPixelValues[id];
            v = (real_type4)(x, y, x * y, x * x);
            inlier = 1;
        }
    }
    pLocal[l] = v;
    inliers[l] = inlier;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int offset = 2; offset <= L; offset *= 2) {
        if (l % offset == 0) {
            pLocal[l] += pLocal[l + offset / 2];
            inliers[l] += inliers[l + offset / 2];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0) {
        const int g = get_group_id(0);
        pSum[g] = pLocal[0].x;
        pSum[groups + g] = pLocal[0].y;
        pSum[2 * groups + g] = pLocal[0].z;
        pSum[3 * groups + g] = pLocal[0].w;
        pSum[4 * groups + g] = (real_type)inliers[0];
    }
}
