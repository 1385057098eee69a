// The reductions over float elements.
#define data_type float
#define reduced_type float
#include "ReduceBuffer.cl"
