// The reductions over float2 elements.
#define data_type float2
#define reduced_type float2
#define VECTOR_DATA_TYPE
#include "ReduceBuffer.cl"
