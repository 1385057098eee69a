// Matrix-vector products over the shared matrix layouts.
#ifndef GPU_COMMON_CL_MATRIX_CL
#define GPU_COMMON_CL_MATRIX_CL

#include "MatrixDefs.cl"
#include "Common.cl"

inline float3 cl_mat33f_multv3_s(const __global CL_Matrix33_f* A, float3 p)
{
    return (float3)(dot(A->rx, p), dot(A->ry, p), dot(A->rz, p));
}

inline float3 cl_mat33Tf_multv3_s(const __global CL_Matrix33_f* A, float3 p)
{
    return A->rx * p.x + A->ry * p.y + A->rz * p.z;
}

inline float4 cl_mat44f_multv4_s(const CL_Matrix44_f* A, float4 p)
{
    return (float4)(dot(A->r[0], p), dot(A->r[1], p), dot(A->r[2], p), dot(A->r[3], p));
}

inline float2 cl_mat23f_multv3_s(const __global CL_Matrix23_f* A, float3 p)
{
    return (float2)(dot(A->rx, p), dot(A->ry, p));
}

#endif
