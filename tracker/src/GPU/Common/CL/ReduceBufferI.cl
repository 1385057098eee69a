// The reductions over int elements.
#define data_type int
#define reduced_type int
#include "ReduceBuffer.cl"
