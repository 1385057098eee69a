// Device RGBA images and RGBA mattes (four floats per pixel): clearing, alpha in and out, alpha-weighted
// accumulation and one step of an alpha-aware pyramid.
#include "Common.cl"

inline float2 centre(int2 p)
{
    return (float2)((float)p.x + 0.5f, (float)p.y + 0.5f);
}

__kernel void zeroI(__write_only image2d_t image)
{
    write_imagef(image, (int2)(get_global_id(0), get_global_id(1)), (float4)(0.0f));
}

inline float alphaOf(uchar a, uchar invertAlpha)
{
    const float v = (float)a / 255.0f;
    return invertAlpha ? 1.0f - v : v;
}

__kernel void setAlphaI(__read_only image2d_t image0, __write_only image2d_t image, __global const uchar* alpha,
                        uchar invertAlpha)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    float4 v = read_imagef(image0, kSampler, centre(p));
    v.w = alphaOf(alpha[flat(p, get_global_size(0))], invertAlpha);
    write_imagef(image, p, v);
}

__kernel void setAlphaB(__global float4* image, __global const uchar* alpha, uchar invertAlpha)
{
    const int i = flat((int2)(get_global_id(0), get_global_id(1)), get_global_size(0));
    image[i].w = alphaOf(alpha[i], invertAlpha);
}

__kernel void getAlphaI(__read_only image2d_t image, __global uchar* alpha)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    alpha[flat(p, get_global_size(0))] = convert_uchar_sat(read_imagef(image, kSampler, centre(p)).w * 255.0f);
}

__kernel void getAlphaB(__global const float4* image, __global uchar* alpha)
{
    const int i = flat((int2)(get_global_id(0), get_global_id(1)), get_global_size(0));
    alpha[i] = convert_uchar_sat(image[i].w * 255.0f);
}

inline float4 blended(float4 s, float4 d)
{
    float4 r = d * d.w + s * s.w;
    r.w = s.w + d.w;
    return r;
}

__kernel void blendI(__read_only image2d_t src, __read_only image2d_t dest0, __write_only image2d_t dest)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    write_imagef(dest, p, blended(read_imagef(src, kSampler, centre(p)), read_imagef(dest0, kSampler, centre(p))));
}

__kernel void blendB(__global const float4* src, __global float4* dest)
{
    const int i = flat((int2)(get_global_id(0), get_global_id(1)), get_global_size(0));
    dest[i] = blended(src[i], dest[i]);
}

__kernel void downsampleAlphaB(__global const float4* src, __global float4* dest, int2 srcDim)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    float alpha = 0.0f;
    float3 colour = (float3)(0.0f);
    int samples = 0, opaque = 0;
    for (int r = 2 * p.y; r < min(2 * p.y + 2, srcDim.y); ++r)
        for (int c = 2 * p.x; c < min(2 * p.x + 2, srcDim.x); ++c) {
            const float4 s = src[r * srcDim.x + c];
            alpha += s.w;
            ++samples;
            if (s.w > 0.0f) {
                colour += s.xyz;
                ++opaque;
            }
        }
    float4 out = (float4)(0.0f);
    if (opaque) out.xyz = colour / (float)opaque;
    out.w = samples ? alpha / (float)samples : 0.0f;
    dest[flat(p, get_global_size(0))] = out;
}

__kernel void upsampleAlphaB(__global const float4* src, __global float4* dest, int2 srcDim)
{
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    const float2 f = (float2)((float)p.x * 0.5f, (float)p.y * 0.5f);
    const int2 s = p / 2;
    float alpha = 0.0f, weights = 0.0f, opaqueWeights = 0.0f;
    float3 colour = (float3)(0.0f);
    for (int r = s.y; r <= s.y + 1 && r < srcDim.y; ++r)
        for (int c = s.x; c <= s.x + 1 && c < srcDim.x; ++c) {
            const float w = (1.0f - fabs((float)r - f.y)) * (1.0f - fabs((float)c - f.x));
            const float4 J = src[r * srcDim.x + c];
            alpha += J.w * w;
            weights += w;
            if (J.w > 0.0f) {
                colour += J.xyz * w;
                opaqueWeights += w;
            }
        }
    float4 out = (float4)(0.0f);
    out.w = weights > 0.0f ? alpha / weights : 0.0f;
    if (opaqueWeights > 0.0f) out.xyz = colour / opaqueWeights;
    const int i = flat(p, get_global_size(0));
    if (dest[i].w > 0.0f && out.w > 0.0f) dest[i] = out;
}
