// Reductions, prefix sums, gathers and row sums over one element type. The including file defines
// data_type (the elements) and reduced_type (the partial results), and VECTOR_DATA_TYPE for vector
// elements whose non-zero test looks at every component.
#include "CLType.cl"

inline reduced_type combine(reduced_type a, reduced_type b, int reduceOp)
{
    if (reduceOp == CL_REDUCE_MIN) return min(a, b);
    if (reduceOp == CL_REDUCE_MAX) return max(a, b);
    if (reduceOp == CL_REDUCE_SUM || reduceOp == CL_REDUCE_NON_ZERO) return a + b;
    return a;
}

// One partial result per work group; the tree needs a power-of-two local size.
__kernel void reduceBufferOp(__global const data_type* array, int size, int reduceOp,
                             __global reduced_type* reduced, __local reduced_type* pLocal)
{
    const int lid = get_local_id(0);
    const int gid = get_global_id(0);
    const int localSize = get_local_size(0);
    const int first = get_group_id(0) * localSize;
    const int count = min(localSize, size - first);
    if (gid < size) {
        if (reduceOp == CL_REDUCE_NON_ZERO) {
#ifdef VECTOR_DATA_TYPE
            pLocal[lid] = (reduced_type)(any(array[gid] != (data_type)(0)) ? 1 : 0);
#else
            pLocal[lid] = array[gid] != (data_type)(0) ? (reduced_type)(1) : (reduced_type)(0);
#endif
        } else {
            pLocal[lid] = (reduced_type)(array[gid]);
        }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int offset = 2; offset <= localSize; offset *= 2) {
        if (lid % offset == 0 && lid + offset / 2 < count)
            pLocal[lid] = combine(pLocal[lid], pLocal[lid + offset / 2], reduceOp);
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (lid == 0) reduced[get_group_id(0)] = pLocal[0];
}

// Gather: reduced[i] = src[reduceIndex[i]], one work item per output element.
__kernel void reduceBuffer(__global const int* reduceIndex, __global const data_type* src,
                           __global data_type* reduced)
{
    const int i = get_global_id(0);
    reduced[i] = src[reduceIndex[i]];
}

// Inclusive prefix sum of each block of local-size elements, in place; last gets the final sum.
__kernel void cumulativeSumPartial(__global data_type* a, int size, __local data_type* pLocal,
                                   __global data_type* last)
{
    const int lid = get_local_id(0);
    const int gid = get_global_id(0);
    const int localSize = get_local_size(0);
    pLocal[lid] = gid < size ? a[gid] : (data_type)(0);
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int block = 2; block <= localSize; block *= 2) {
        const int position = lid % block;
        // The upper half reads the last entry of the lower half, which no item writes in this pass.
        if (position >= block / 2) pLocal[lid] += pLocal[lid - position + block / 2 - 1];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (gid < size) a[gid] = pLocal[lid];
    if (last && gid == size - 1) last[0] = pLocal[lid];
}

// Joins blocks of blockSize elements that already hold their own prefix sums into the prefix sum of the
// group's span of local size * blockSize elements.
__kernel void cumulativeSumPartialBlock(__global data_type* a, int size, int blockSize, __global data_type* last)
{
    const int lid = get_local_id(0);
    const int localSize = get_local_size(0);
    const int groupStart = get_group_id(0) * localSize * blockSize;
    const int runStart = groupStart + lid * blockSize;
    const int runLength = min(blockSize, size - runStart);
    for (int block = 2; block <= localSize; block *= 2) {
        const int position = lid % block;
        if (position >= block / 2 && runLength > 0) {
            const data_type add = a[groupStart + (lid - position + block / 2) * blockSize - 1];
            for (int k = 0; k < runLength; ++k) a[runStart + k] += add;
        }
        barrier(CLK_GLOBAL_MEM_FENCE);
    }
    if (last && lid == 0 && get_group_id(0) == get_num_groups(0) - 1) last[0] = a[size - 1];
}

// Row sums: one work group per row; each item first adds its run of consecutive elements.
__kernel void buffer2DSumRow(__global const data_type* pBuf2D, __global data_type* pSum, __local data_type* pLocal,
                             int numColumns)
{
    const int lid = get_local_id(0);
    const int localSize = get_local_size(0);
    const int row = get_group_id(0);
    const int per = (numColumns + localSize - 1) / localSize;
    const int begin = min(lid * per, numColumns);
    const int end = min(begin + per, numColumns);
    data_type sum = (data_type)(0);
    for (int c = begin; c < end; ++c) sum += pBuf2D[row * numColumns + c];
    pLocal[lid] = sum;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int s = 1; s < localSize; s *= 2) {
        if (lid % (2 * s) == 0 && lid + s < localSize) pLocal[lid] += pLocal[lid + s];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (lid == 0) pSum[row] = pLocal[0];
}
