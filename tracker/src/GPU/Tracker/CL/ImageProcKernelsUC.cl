// Pyramid image kernels over 8-bit images and byte masks.
#define data_type uchar
#include "ImageProcKernels.cl"
