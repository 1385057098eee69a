// The fit kernels in single precision.
#define real_type float
#define real_type3 float3
#define real_type4 float4
#define real_type8 float8
#include "optimize__kernels.cl"
