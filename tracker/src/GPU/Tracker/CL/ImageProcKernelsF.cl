// Pyramid image kernels over float images.
#define data_type float
#include "ImageProcKernels.cl"
