// Dense float matrix products; self-contained, since the program is built from its path alone.
__kernel void floatMatrixMultRightTranspose(__global const float* A, __global const float* B, __global const float* W,
                                            __global float* C, int wA)
{
    const int tx = get_global_id(0), ty = get_global_id(1), wC = get_global_size(0);
    float sum = 0.0f;
    for (int k = 0; k < wA; ++k) sum += A[ty * wA + k] * B[tx * wA + k] * W[k];
    C[ty * wC + tx] = sum;
}

__kernel void floatMatrixRowVectorMult(__global float* A, __global const float* B)
{
    const int x = get_global_id(0), y = get_global_id(1), wA = get_global_size(0);
    A[y * wA + x] *= B[x];
}
