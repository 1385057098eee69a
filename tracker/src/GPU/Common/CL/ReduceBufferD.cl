// The reductions over double elements.
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#define data_type double
#define reduced_type double
#include "ReduceBuffer.cl"
