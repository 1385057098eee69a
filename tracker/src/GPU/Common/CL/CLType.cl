// Enumerations shared by the host code and the kernels, and the vector-construction shorthands.
#ifndef GPU_COMMON_CL_CLTYPE_CL
#define GPU_COMMON_CL_CLTYPE_CL

typedef enum {
    CL_TYPE_UCHAR = 0,
    CL_TYPE_UCHAR4 = 1,
    CL_TYPE_CHAR = 2,
    CL_TYPE_USHORT = 3,
    CL_TYPE_SHORT = 4,
    CL_TYPE_UINT = 5,
    CL_TYPE_INT = 6,
    CL_TYPE_INT2 = 7,
    CL_TYPE_FLOAT = 8,
    CL_TYPE_FLOAT2 = 9,
    CL_TYPE_FLOAT3 = 10,
    CL_TYPE_FLOAT4 = 11,
    CL_TYPE_DOUBLE = 12
} CL_Type;

typedef enum {
    CL_LOGICAL_SUBTRACT = 0,
    CL_LOGICAL_OR = 1,
    CL_LOGICAL_AND = 2,
    CL_LOGICAL_NOT = 3
} CL_Logical_Operation;

typedef enum {
    CL_TRACK_AFFINE = 0,
    CL_TRACK_PROJECTIVE = 1,
    CL_TRACK_TRANSLATION = 2,
    CL_TRACK_TRANSROTSCALE = 3,
    CL_TRACK_TRANSSCALE = 4
} CL_TrackModel;

typedef enum {
    CL_ILLUMINATION_CONSTANT = 0,
    CL_ILLUMINATION_LINEAR = 1
} CL_IlluminationModel;

typedef enum {
    CL_REDUCE_MIN = 0,
    CL_REDUCE_MAX = 1,
    CL_REDUCE_SUM = 2,
    CL_REDUCE_NON_ZERO = 3
} CL_ReduceOperation;

#ifdef __OPENCL_VERSION__
#define float2from(v) ((float2)(v))
#define float3from(v) ((float3)(v))
#define float4from(v) ((float4)(v))
#define int2from(v) ((int2)(v))
#define int3from(v) ((int3)(v))
#endif

#endif
