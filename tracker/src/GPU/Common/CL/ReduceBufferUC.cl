// The reductions over uchar elements.
#define data_type uchar
#define reduced_type int
#include "ReduceBuffer.cl"
