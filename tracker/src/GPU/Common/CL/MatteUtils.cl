// Byte mattes: one byte per pixel, 0 outside, 255 full coverage. Two-matte kernels get both windows as
// a pair of records, the matte written (or copied from) first.
#include "Common.cl"
#include "CLType.cl"

__kernel void convertImageRGBA2RED(__global const uchar4* rgba, __global uchar* r)
{
    const int i = get_global_id(0);
    r[i] = rgba[i].x;
}

inline void matteLogicalOp(__global uchar* A, __global const uchar* B, __global const CL_ImageWindow* ABwins,
                           int2 ia, CL_Logical_Operation op)
{
    const CL_ImageWindow aw = ABwins[0];
    const CL_ImageWindow bw = ABwins[1];
    const int2 ib = ia + aw.lt - bw.lt;
    const bool inB = ib.x >= 0 && ib.y >= 0 && ib.x < bw.size.x && ib.y < bw.size.y;
    const int a = flat(ia, aw.size.x);
    if (op == CL_LOGICAL_SUBTRACT) {
        if (inB) {
            const uchar b = B[flat(ib, bw.size.x)];
            A[a] = A[a] > b ? (uchar)(A[a] - b) : (uchar)0;
        }
    } else if (op == CL_LOGICAL_OR) {
        if (inB) A[a] = max(A[a], B[flat(ib, bw.size.x)]);
    } else if (op == CL_LOGICAL_AND) {
        A[a] = inB ? min(A[a], B[flat(ib, bw.size.x)]) : (uchar)0;
    }
}

__kernel void subtractMattes(__global uchar* A, __global const uchar* B, __global const CL_ImageWindow* ABwins)
{
    matteLogicalOp(A, B, ABwins, (int2)(get_global_id(0), get_global_id(1)), CL_LOGICAL_SUBTRACT);
}

__kernel void logicalOR(__global uchar* A, __global const uchar* B, __global const CL_ImageWindow* ABwins)
{
    matteLogicalOp(A, B, ABwins, (int2)(get_global_id(0), get_global_id(1)), CL_LOGICAL_OR);
}

__kernel void logicalAND(__global uchar* A, __global const uchar* B, __global const CL_ImageWindow* ABwins)
{
    matteLogicalOp(A, B, ABwins, (int2)(get_global_id(0), get_global_id(1)), CL_LOGICAL_AND);
}

__kernel void logicalNOT(__global uchar* A)
{
    const int i = flat((int2)(get_global_id(0), get_global_id(1)), get_global_size(0));
    A[i] = (uchar)(255 - A[i]);
}

__kernel void fillMatte(__global uchar* dest, uchar c)
{
    dest[flat((int2)(get_global_id(0), get_global_id(1)), get_global_size(0))] = c;
}

__kernel void copyMatte(__global const uchar* src, __global uchar* dest, __global const CL_ImageWindow* srcDestWins)
{
    const CL_ImageWindow sw = srcDestWins[0];
    const CL_ImageWindow dw = srcDestWins[1];
    const int2 i = (int2)(get_global_id(0), get_global_id(1));
    const int2 id = i + sw.lt - dw.lt;
    if (id.x >= 0 && id.y >= 0 && id.x < dw.size.x && id.y < dw.size.y)
        dest[flat(id, dw.size.x)] = src[flat(i, sw.size.x)];
}

__kernel void dilateMatte(__global const uchar* src, __global uchar* dest, int2 dilateSize)
{
    const int2 i = (int2)(get_global_id(0), get_global_id(1));
    const int2 dim = (int2)(get_global_size(0), get_global_size(1));
    const int2 from = max(i - dilateSize, (int2)(0, 0));
    const int2 to = min(i + dilateSize, dim - (int2)(1, 1));
    uchar out = 0;
    for (int y = from.y; y <= to.y && !out; ++y)
        for (int x = from.x; x <= to.x; ++x)
            if (src[flat((int2)(x, y), dim.x)]) {
                out = 255;
                break;
            }
    dest[flat(i, dim.x)] = out;
}

// Per work group: the top-left and bottom-right of the set pixels, at entries 2l and 2l + 1 of pLocal.
__kernel void activeSubwindow(__global const uchar* src, int2 size, __local int2* pLocal, __global int2* lt,
                              __global int2* rb)
{
    const int l = get_local_id(0);
    const int g = get_global_id(0);
    const int L = get_local_size(0);
    if (g < size.x * size.y && src[g]) {
        const int2 p = (int2)(g % size.x, g / size.x);
        pLocal[2 * l] = p;
        pLocal[2 * l + 1] = p;
    } else {
        pLocal[2 * l] = (int2)(2147483647, 2147483647);
        pLocal[2 * l + 1] = (int2)(-2147483647 - 1, -2147483647 - 1);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int offset = 2; offset <= L; offset *= 2) {
        if (l % offset == 0) {
            pLocal[2 * l] = min(pLocal[2 * l], pLocal[2 * l + offset]);
            pLocal[2 * l + 1] = max(pLocal[2 * l + 1], pLocal[2 * l + offset + 1]);
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (l == 0) {
        lt[get_group_id(0)] = pLocal[0];
        rb[get_group_id(0)] = pLocal[1];
    }
}
