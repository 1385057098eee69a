// General and packed matrices, Cholesky and factor solves (against cv::solve), memory stack, lists.
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>

#include "gan_test_util.h"

namespace {

// Clears the shared error trace around each test. A record still there at the end fails the test,
// so expected errors have to be checked and cleared where they occur.
struct MatrixTest : ::testing::Test {
  void SetUp() override { gan_err_flush_trace(); }
  void TearDown() override { EXPECT_EQ(gan_err_get_error_count(), 0); gan_err_flush_trace(); }
};

// Reads through the element getter, so each packed kind is expanded to its full square, with the
// unstored elements filled in by the getter.
cv::Mat dense(const Gan_SquMatrix* A) {
  cv::Mat m((int)A->size, (int)A->size, CV_64F);
  for (size_t i = 0; i < A->size; ++i)
    for (size_t j = 0; j < A->size; ++j) m.at<double>((int)i, (int)j) = gan_squmat_get_el(A, i, j);
  return m;
}
// Indexes the raw data as j * rows + i instead of using a getter, so the comparisons also check
// the column-major layout. In a 3x2 matrix element (0, 1) is data[3].
cv::Mat dense(const Gan_Matrix* A) {
  cv::Mat m((int)A->rows, (int)A->cols, CV_64F);
  for (size_t i = 0; i < A->rows; ++i)
    for (size_t j = 0; j < A->cols; ++j) m.at<double>((int)i, (int)j) = A->data[j * A->rows + i];
  return m;
}
// The Mat built on v->data only borrows that memory. The clone keeps the values after the vector
// is overwritten or freed.
cv::Mat dense(const Gan_Vector* v) { return cv::Mat((int)v->rows, 1, CV_64F, v->data).clone(); }

// A random symmetric positive definite matrix M M^T + n I.
Gan_SquMatrix* spd(size_t n, unsigned seed) {
  cv::Mat M((int)n, (int)n, CV_64F);
  // The same n and seed give the same matrix again, which the Cholesky test relies on after its
  // first copy has been factored in place.
  cv::RNG rng(seed);
  rng.fill(M, cv::RNG::UNIFORM, -1.0, 1.0);
  cv::Mat S = M * M.t() + cv::Mat::eye((int)n, (int)n, CV_64F) * (double)n;
  Gan_SquMatrix* A = gan_squmat_alloc(GAN_SYMMETRIC_MATRIX, n);
  // Only the lower triangle is set; the symmetric kind stores one triangle and mirrors it on
  // reading.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) gan_squmat_set_el(A, i, j, S.at<double>((int)i, (int)j));
  return A;
}

TEST_F(MatrixTest, ColumnMajorLayoutAndProducts) {
  Gan_Matrix* A = gan_mat_alloc(3, 2);
  double v = 1;
  for (size_t j = 0; j < 2; ++j)
    for (size_t i = 0; i < 3; ++i) gan_mat_set_el(A, i, j, v++);
  EXPECT_EQ(A->data[1], 2.0);  // element (1, 0)
  EXPECT_EQ(A->data[3], 4.0);  // element (0, 1)
  Gan_Matrix* B = gan_mat_alloc(3, 4);
  cv::RNG rng(1);
  for (size_t i = 0; i < 12; ++i) B->data[i] = rng.uniform(-2.0, 2.0);
  // A^T is 2x3 and B is 3x4, so C is 2x4. A null result asks for a new matrix, which the test then
  // owns and frees.
  Gan_Matrix* C = gan_mat_rmult_gen(A, GAN_TRANSPOSE, B, GAN_NOTRANSPOSE, nullptr);
  ASSERT_TRUE(C);
  EXPECT_LT(cv::norm(dense(C), dense(A).t() * dense(B), cv::NORM_INF), 1e-14);
  // B^T B is symmetric, so it can go into a packed square matrix instead of a general one.
  Gan_SquMatrix* S = gan_mat_rmult_sym_gen(B, GAN_TRANSPOSE, B, GAN_NOTRANSPOSE, nullptr);
  ASSERT_TRUE(S);
  EXPECT_LT(cv::norm(dense(S), dense(B).t() * dense(B), cv::NORM_INF), 1e-14);
  Gan_Vector* x = gan_vec_fill_const_q(nullptr, 3, 0.5);
  // The columns of A sum to 6 and 15, so with every x at 0.5 the result is (3, 7.5).
  Gan_Vector* y = gan_mat_multv_gen(A, GAN_TRANSPOSE, x, nullptr);
  ASSERT_TRUE(y);
  EXPECT_LT(cv::norm(dense(y), dense(A).t() * dense(x), cv::NORM_INF), 1e-14);
  // Without the transpose A needs a vector of length 2, but x has 3.
  EXPECT_EQ(gan_mat_multv_gen(A, GAN_NOTRANSPOSE, x, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // The inner sizes are 2 and 3, so the product does not exist.
  EXPECT_EQ(gan_mat_rmult_gen(A, GAN_NOTRANSPOSE, B, GAN_NOTRANSPOSE, nullptr), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // Congruence S' = B^T S B.
  Gan_SquMatrix* S3 = spd(3, 4);
  // With GAN_NOTRANSPOSE the transposed factor stands on the left: 4x3 times 3x3 times 3x4 gives a
  // 4x4 result.
  Gan_SquMatrix* T = gan_symmat_lrmult_q(S3, B, GAN_NOTRANSPOSE, nullptr);
  ASSERT_TRUE(T);
  EXPECT_LT(cv::norm(dense(T), dense(B).t() * dense(S3) * dense(B), cv::NORM_INF), 1e-12);
  for (auto* m : {A, B, C}) gan_mat_free(m);
  for (auto* m : {S, S3, T}) gan_squmat_free(m);
  gan_vec_free(x);
  gan_vec_free(y);
}

TEST_F(MatrixTest, CholeskyAndFactorSolvesMatchCvSolve) {
  const size_t n = 9;
  Gan_SquMatrix* A = spd(n, 2);
  // Taken before the factorisation, which replaces the contents of A by its factor.
  cv::Mat Ad = dense(A);
  Gan_Vector* b = gan_vec_alloc(n);
  for (size_t i = 0; i < n; ++i) b->data[i] = std::sin((double)i) * 3;
  cv::Mat ref;
  // The reference comes from LU, a different method from the Cholesky factor under test.
  ASSERT_TRUE(cv::solve(Ad, dense(b), ref, cv::DECOMP_LU));

  // Solve through the symmetric inverse flag.
  Gan_Vector* x = gan_squmat_multv_q(A, GAN_NOTRANSPOSE, GAN_INVERT, b, nullptr);
  ASSERT_TRUE(x);
  EXPECT_LT(cv::norm(dense(x), ref, cv::NORM_INF), 1e-12);

  // In place factor: then L^-1 and L^-T give the same solution; L L^T reproduces A.
  int err = 0;
  ASSERT_TRUE(gan_squmat_cholesky_i(A, &err));
  EXPECT_EQ(A->type, GAN_LOWER_TRI_MATRIX);
  // Reading above the diagonal of a triangular matrix gives zero and is not an error, unlike
  // writing there.
  EXPECT_EQ(gan_squmat_get_el(A, 0, 5), 0.0);
  cv::Mat L = dense(A);
  EXPECT_LT(cv::norm(L * L.t(), Ad, cv::NORM_INF), 1e-12);
  Gan_Vector* y = gan_vec_copy_q(b, nullptr);
  // Since A = L L^T, x = L^-T (L^-1 b): the plain solve must come first and the transposed one
  // second. y is both source and result, so each solve has to work in place.
  ASSERT_TRUE(gan_squmat_multv_q(A, GAN_NOTRANSPOSE, GAN_INVERT, y, y));
  ASSERT_TRUE(gan_squmat_multv_q(A, GAN_TRANSPOSE, GAN_INVERT, y, y));
  EXPECT_LT(cv::norm(dense(y), ref, cv::NORM_INF), 1e-12);
  // Plain and transposed products by L.
  Gan_Vector* z = gan_squmat_multv_q(A, GAN_TRANSPOSE, GAN_NOINVERT, b, nullptr);
  EXPECT_LT(cv::norm(dense(z), L.t() * dense(b), cv::NORM_INF), 1e-12);
  // Matrix forms: L^-1 Y and Y L^-T.
  Gan_Matrix* Y = gan_mat_alloc(n, 3);
  for (size_t i = 0; i < n * 3; ++i) Y->data[i] = std::cos((double)i);
  Gan_Matrix* LY = gan_squmat_lmultm_q(A, GAN_NOTRANSPOSE, GAN_INVERT, Y, nullptr);
  // Multiplying back by L checks the solve without needing an inverse of L.
  EXPECT_LT(cv::norm(L * dense(LY), dense(Y), cv::NORM_INF), 1e-12);
  Gan_Matrix* Yt = gan_mat_tpose_q(Y, nullptr);
  // Yt is 3x9, so the factor acts from the right, and the result times L^T must give Yt again.
  Gan_Matrix* YL = gan_mat_rmultsqu_q(Yt, A, GAN_TRANSPOSE, GAN_INVERT, nullptr);
  EXPECT_LT(cv::norm(dense(YL) * L.t(), dense(Yt), cv::NORM_INF), 1e-12);

  // The symmetric inverse.
  Gan_SquMatrix* S = spd(n, 2);
  // S is rebuilt from the same seed as A, so its inverse can be compared with that of Ad.
  Gan_SquMatrix* Si = gan_squmat_invert_q(S, nullptr);
  ASSERT_TRUE(Si);
  EXPECT_EQ(Si->type, GAN_SYMMETRIC_MATRIX);
  EXPECT_LT(cv::norm(dense(Si), Ad.inv(), cv::NORM_INF), 1e-12);

  gan_squmat_free(A);
  gan_squmat_free(S);
  gan_squmat_free(Si);
  for (auto* v : {b, x, y, z}) gan_vec_free(v);
  for (auto* m : {Y, LY, Yt, YL}) gan_mat_free(m);
}

TEST_F(MatrixTest, NotPositiveDefinite) {
  Gan_SquMatrix* A = gan_squmat_alloc(GAN_SYMMETRIC_MATRIX, 2);
  gan_squmat_set_el(A, 0, 0, 1);
  // The matrix is [1 2; 2 1]. The first column of the factor is (1, 2), which leaves 1 - 2 * 2 =
  // -3 under the second square root.
  gan_squmat_set_el(A, 1, 0, 2);
  gan_squmat_set_el(A, 1, 1, 1);
  int err = 0;
  EXPECT_FALSE(gan_squmat_cholesky_q(A, nullptr, &err) != nullptr);
  EXPECT_EQ(err, GAN_ERROR_NOT_POSITIVE_DEFINITE);
  EXPECT_EQ(gan_err_get_error_count(), 0);  // reported silently through the error integer
  // Without an error integer the same failure goes to the trace instead.
  EXPECT_FALSE(gan_squmat_cholesky_i(A, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_NOT_POSITIVE_DEFINITE);
  gan_squmat_free(A);
  // Triangular and diagonal kinds refuse writes outside their shape.
  Gan_SquMatrix* L = gan_squmat_alloc(GAN_LOWER_TRI_MATRIX, 3);
  // (0, 2) lies inside the 3x3 square but above the diagonal, which counts as incompatible. Row 3
  // below is outside the matrix and counts as an illegal argument.
  EXPECT_FALSE(gan_squmat_set_el(L, 0, 2, 1.0));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  EXPECT_FALSE(gan_squmat_set_el(L, 3, 0, 1.0));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_FALSE(gan_squmat_cholesky_i(L, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  gan_squmat_free(L);
}

TEST_F(MatrixTest, PackedSizesAndDiagonalKinds) {
  // Symmetric and triangular kinds store n(n + 1)/2 values, so 9 * 10 / 2 = 45 and 4 * 5 / 2 = 10.
  // A diagonal stores n and a scaled identity a single one.
  EXPECT_EQ(gan_squmat_data_size(GAN_SYMMETRIC_MATRIX, 9), 45u);
  EXPECT_EQ(gan_squmat_data_size(GAN_LOWER_TRI_MATRIX, 4), 10u);
  EXPECT_EQ(gan_squmat_data_size(GAN_DIAGONAL_MATRIX, 4), 4u);
  EXPECT_EQ(gan_squmat_data_size(GAN_SCALED_IDENT_MATRIX, 4), 1u);
  Gan_SquMatrix* D = gan_squmat_fill_const_q(nullptr, GAN_DIAGONAL_MATRIX, 3, 4.0);
  Gan_Vector* v = gan_vec_fill_const_q(nullptr, 3, 2.0);
  // Dividing by the diagonal gives 2 / 4 = 0.5, written over the input.
  ASSERT_TRUE(gan_squmat_multv_q(D, GAN_NOTRANSPOSE, GAN_INVERT, v, v));
  EXPECT_EQ(v->data[2], 0.5);
  Gan_SquMatrix* I = gan_squmat_fill_const_q(nullptr, GAN_SCALED_IDENT_MATRIX, 3, 0.25);
  // The factor of a scaled identity is the square root of its one stored value, 0.25 to 0.5.
  ASSERT_TRUE(gan_squmat_cholesky_i(I, nullptr));
  EXPECT_EQ(I->data[0], 0.5);
  // Size 0 is legal (an empty information matrix).
  Gan_SquMatrix S0;
  ASSERT_TRUE(gan_symmat_form_gen(&S0, 0, nullptr, 0));
  ASSERT_TRUE(gan_squmat_set_size(&S0, 4));
  EXPECT_EQ(S0.size, 4u);
  gan_squmat_free(&S0);
  // Caller memory cannot grow.
  double mem[3];
  Gan_SquMatrix ext;
  // A symmetric 2x2 matrix needs exactly the 3 doubles supplied; size 3 would need 6.
  ASSERT_TRUE(gan_symmat_form_gen(&ext, 2, mem, 3));
  EXPECT_FALSE(gan_squmat_set_size(&ext, 3));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  gan_squmat_free(D);
  gan_squmat_free(I);
  gan_vec_free(v);
}

TEST_F(MatrixTest, VectorsOverCallerMemory) {
  double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Gan_Vector v;
  ASSERT_TRUE(gan_vec_form_gen(&v, 9, h, 9));
  // Writing through the vector shows up in h, so the vector uses the array itself and not a copy.
  v.data[4] = 7;
  EXPECT_EQ(h[4], 7);
  ASSERT_TRUE(gan_vec_set_size(&v, 6));  // shrinking keeps the caller's memory
  EXPECT_EQ(v.data, h);
  // The limit is the 9 elements supplied at the start, not the current size of 6.
  EXPECT_FALSE(gan_vec_set_size(&v, 10));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // Both the struct and its data live on the test's stack, so freeing must release neither.
  gan_vec_free(&v);
  EXPECT_EQ(gan_vec_form_gen(nullptr, 10, h, 9), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  Gan_Vector* big = gan_vec_alloc(2);
  ASSERT_TRUE(gan_vec_set_size(big, 1000));  // owned memory grows, keeping values
  big->data[999] = 1;
  gan_vec_free(big);
  // 2^40 * 2^40 is 2^80, which wraps to 0 in a 64-bit size_t. An unchecked product would look like
  // a tiny request.
  EXPECT_EQ(gan_mat_alloc((size_t)1 << 40, (size_t)1 << 40), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // A getter returning a double has no null to give back, so it returns 0.0 and leaves a trace
  // record.
  EXPECT_EQ(gan_vec_get_el(nullptr, 0), 0.0);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
}

TEST_F(MatrixTest, FloatMatrixTransposeInPlace) {
  Gan_Matrix_f* M = gan_matf_alloc(2, 3);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 3; ++j) gan_matf_set_el(M, i, j, (float)(10 * i + j));
  // The matrix is not square, so the shape changes along with the element order. Element (1, 2),
  // set to 10 * 1 + 2 = 12, has to end up at (2, 1).
  ASSERT_TRUE(gan_matf_tpose_i(M));
  EXPECT_EQ(M->rows, 3u);
  EXPECT_EQ(gan_matf_get_el(M, 2, 1), 12.0f);
  gan_matf_free(M);
  Gan_Matrix_f* E = gan_matf_alloc(0, 0);
  ASSERT_TRUE(E);
  gan_matf_free(E);
}

TEST_F(MatrixTest, MemoryStack) {
  Gan_MemoryStack ms;
  // Three blocks of 100 bytes; the requests below are sized to use them up one after another.
  ASSERT_TRUE(gan_memory_stack_form(&ms, 3, 100));
  void* a = gan_ms_malloc(&ms, 10);
  void* b = gan_ms_malloc(&ms, 10);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((uintptr_t)a % 16, 0u);
  // The 10 bytes are rounded up to 16, so the next piece starts aligned as well.
  EXPECT_EQ((char*)b - (char*)a, 16);
  void* big = gan_ms_malloc(&ms, 1000);  // larger than a block: its own block
  ASSERT_TRUE(big);
  std::memset(big, 1, 1000);
  // The first block already holds 32 bytes and the large request took the second, so this one
  // needs the third.
  EXPECT_TRUE(gan_ms_malloc(&ms, 100));
  EXPECT_EQ(gan_ms_malloc(&ms, 100), nullptr);  // all three blocks used
  EXPECT_TRACE_CODE(GAN_ERROR_MALLOC_FAILED);
  gan_memory_stack_clean(&ms);
  EXPECT_EQ(gan_ms_malloc(&ms, 10), a);  // blocks are reused after a clean
  // Records formed on the stack are never freed one by one.
  Gan_Vector* v = gan_vec_form_ms(&ms, 4);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->struct_alloc);
  // The vector's struct lies on the memory stack, so this must come before the stack itself is
  // freed.
  gan_vec_free(v);
  gan_memory_stack_free(&ms);
  EXPECT_EQ(gan_memory_stack_form(nullptr, 0, 10), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
}

TEST_F(MatrixTest, Lists) {
  Gan_List* l = gan_list_new();
  // Static, so that the lambda can use it without a capture; only a lambda without captures
  // converts to a plain function pointer.
  static int freed = 0;
  int* a = new int(1);
  int* b = new int(2);
  int* c = new int(3);
  ASSERT_TRUE(gan_list_insert_first(l, a));
  ASSERT_TRUE(gan_list_insert_first(l, b));
  ASSERT_TRUE(gan_list_insert_last(l, c));
  EXPECT_EQ(gan_list_get_size(l), 3);
  int order[3], k = 0;
  // b went in front of a and c behind both, so the list reads 2, 1, 3.
  for (Gan_List_Node* n = l->head; n; n = n->next) order[k++] = *(int*)n->data;
  EXPECT_EQ(order[0], 2);
  EXPECT_EQ(order[1], 1);
  EXPECT_EQ(order[2], 3);
  // Positions count from 0, so 2 is the last of three and 3 is past the end.
  EXPECT_EQ(gan_list_get_nth(l, 2), c);
  EXPECT_EQ(gan_list_get_nth(l, 3), nullptr);
  // Removing an item only unlinks it; the caller still owns the data and deletes it.
  EXPECT_TRUE(gan_list_remove_item(l, a));
  delete a;
  EXPECT_EQ(gan_list_get_size(l), 2);
  gan_list_free(l, [](void* p) {
    ++freed;
    delete (int*)p;
  });
  // Only b and c were left in the list, so the callback runs twice and a is not deleted again.
  EXPECT_EQ(freed, 2);
  EXPECT_FALSE(gan_list_insert_first(nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
}

}  // namespace
