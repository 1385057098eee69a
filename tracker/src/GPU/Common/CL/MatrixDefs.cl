// Small row-major matrices; a float3 row takes four floats, so a CL_Matrix33_f is 48 bytes.
#ifndef GPU_COMMON_CL_MATRIXDEFS_CL
#define GPU_COMMON_CL_MATRIXDEFS_CL

typedef struct {
    float3 rx;
    float3 ry;
} CL_Matrix23_f;

typedef struct {
    float3 rx;
    float3 ry;
    float3 rz;
} CL_Matrix33_f;

typedef struct {
    float4 r[4];
} CL_Matrix44_f;

#endif
