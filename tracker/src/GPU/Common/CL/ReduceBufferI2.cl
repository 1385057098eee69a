// The reductions over int2 elements.
#define data_type int2
#define reduced_type int2
#include "ReduceBuffer.cl"
