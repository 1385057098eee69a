// The layout of a two-dimensional mask: its centre tap and its size.
#ifndef GPU_COMMON_CL_MASK_CL
#define GPU_COMMON_CL_MASK_CL

typedef struct {
    int2 centre;
    int2 size;
} Mask2DLayout;

#endif
