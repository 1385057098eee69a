// The fit kernels in double precision, for devices with cl_khr_fp64.
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#define real_type double
#define real_type3 double3
#define real_type4 double4
#define real_type8 double8
#include "optimize__kernels.cl"
