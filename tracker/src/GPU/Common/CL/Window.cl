// An image window: its offset from the image's top-left corner and its size, x before y.
#ifndef GPU_COMMON_CL_WINDOW_CL
#define GPU_COMMON_CL_WINDOW_CL

typedef struct {
    int2 lt;
    int2 size;
} CL_ImageWindow;

#endif
