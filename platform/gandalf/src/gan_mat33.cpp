// Fixed-size vectors and matrices, SVD, vector normalisation and homography fitting.
// Eigen's fixed-size SVD trips a false maybe-uninitialized warning in optimised builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/Dense>
#pragma GCC diagnostic pop
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gan_internal.h"

namespace {

// Provides arithmetic on 3-vectors and on 3x3, 2x3 and 2x2 matrices in double and single
// precision, and fits plane homographies to point pairs. File-local helpers do the algebra on
// values, while the _q calls check their pointers, build the result in a temporary and then store
// it, so an output may be the same object as an input. Failures go on the trace under the tag held
// here and come back as null, GAN_FALSE or zeros. Homography fitting is the stateful part: a
// Gan_SymMatEigenStruct is formed, point pairs are added to its sum, and the solve reads that sum.
const char* const F = "gandalf/mat33";

using M3 = Eigen::Matrix3d;

// Eigen's comma initialiser fills row by row whatever the storage order of M3, so the elements are
// listed in row order here and read back by (row, column) in from_eigen.
M3 to_eigen(const Gan_Matrix33* A) {
  M3 m;
  m << A->xx, A->xy, A->xz, A->yx, A->yy, A->yz, A->zx, A->zy, A->zz;
  return m;
}
Gan_Matrix33 from_eigen(const M3& m) {
  return Gan_Matrix33{m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
}

// Expands along the first row. The result is a difference of products, so a matrix that is
// singular on paper can give a tiny non-zero value after rounding.
double det33(const Gan_Matrix33* A) {
  return A->xx * (A->yy * A->zz - A->yz * A->zy) - A->xy * (A->yx * A->zz - A->yz * A->zx) +
         A->xz * (A->yx * A->zy - A->yy * A->zx);
}

// Divides the adjugate, which is the transposed cofactor matrix, by the determinant. Returns false
// and leaves *B untouched when the determinant is exactly zero or not finite; a merely small
// determinant is accepted. The result is collected in r first because each element reads several
// of A's, which would already be overwritten if B is A.
bool invert33(const Gan_Matrix33* A, Gan_Matrix33* B) {
  double d = det33(A);
  if (d == 0.0 || !std::isfinite(d)) return false;
  Gan_Matrix33 r;
  r.xx = (A->yy * A->zz - A->yz * A->zy) / d;
  r.xy = (A->xz * A->zy - A->xy * A->zz) / d;
  r.xz = (A->xy * A->yz - A->xz * A->yy) / d;
  r.yx = (A->yz * A->zx - A->yx * A->zz) / d;
  r.yy = (A->xx * A->zz - A->xz * A->zx) / d;
  r.yz = (A->xz * A->yx - A->xx * A->yz) / d;
  r.zx = (A->yx * A->zy - A->yy * A->zx) / d;
  r.zy = (A->xy * A->zx - A->xx * A->zy) / d;
  r.zz = (A->xx * A->yy - A->xy * A->yx) / d;
  *B = r;
  return true;
}

// Returns the product A*B by value, so callers can store it over either operand.
Gan_Matrix33 mul33(const Gan_Matrix33& A, const Gan_Matrix33& B) {
  Gan_Matrix33 C;
  C.xx = A.xx * B.xx + A.xy * B.yx + A.xz * B.zx;
  C.xy = A.xx * B.xy + A.xy * B.yy + A.xz * B.zy;
  C.xz = A.xx * B.xz + A.xy * B.yz + A.xz * B.zz;
  C.yx = A.yx * B.xx + A.yy * B.yx + A.yz * B.zx;
  C.yy = A.yx * B.xy + A.yy * B.yy + A.yz * B.zy;
  C.yz = A.yx * B.xz + A.yy * B.yz + A.yz * B.zz;
  C.zx = A.zx * B.xx + A.zy * B.yx + A.zz * B.zx;
  C.zy = A.zx * B.xy + A.zy * B.yy + A.zz * B.zy;
  C.zz = A.zx * B.xz + A.zy * B.yz + A.zz * B.zz;
  return C;
}

Gan_Matrix33 tpose33(const Gan_Matrix33& A) {
  return Gan_Matrix33{A.xx, A.yx, A.zx, A.xy, A.yy, A.zy, A.xz, A.yz, A.zz};
}

// Expands the six stored elements to nine with zeros above the diagonal, which lets the triangular
// calls reuse mul33 and tpose33.
Gan_Matrix33 lt_full(const Gan_LTMatrix33& L) {
  return Gan_Matrix33{L.xx, 0, 0, L.yx, L.yy, 0, L.zx, L.zy, L.zz};
}

// Hands the condition back so that a caller can test and report in a single if. The recorded line
// number is the one in this helper, so the function name passed as func is what identifies the
// failing call.
bool null_args(const char* func, bool any_null) {
  if (any_null) gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "null argument");
  return any_null;
}

}  // namespace

extern "C" {

Gan_Vector3* gan_vec3_fill_q(Gan_Vector3* p, double x, double y, double z) {
  if (null_args(__func__, !p)) return nullptr;
  *p = Gan_Vector3{x, y, z};
  return p;
}
Gan_Vector3 gan_vec3_fill_s(double x, double y, double z) { return Gan_Vector3{x, y, z}; }
double gan_vec3_dot(const Gan_Vector3* a, const Gan_Vector3* b) { return a->x * b->x + a->y * b->y + a->z * b->z; }
// The product is complete in r before *c is written, so c may be a or b.
Gan_Vector3* gan_vec3_cross_q(const Gan_Vector3* a, const Gan_Vector3* b, Gan_Vector3* c) {
  if (null_args(__func__, !a || !b || !c)) return nullptr;
  Gan_Vector3 r{a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
  *c = r;
  return c;
}
// Returns by value and makes no null check, unlike the _q form; both pointers must be valid.
Gan_Vector3 gan_vec3_cross_s(const Gan_Vector3* a, const Gan_Vector3* b) {
  return Gan_Vector3{a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
}
Gan_Vector3* gan_vec3_scale_q(const Gan_Vector3* a, double s, Gan_Vector3* b) {
  if (null_args(__func__, !a || !b)) return nullptr;
  *b = Gan_Vector3{a->x * s, a->y * s, a->z * s};
  return b;
}
double gan_vec3_norm(const Gan_Vector3* a) { return std::sqrt(gan_vec3_dot(a, a)); }
float gan_vec3f_dot(const Gan_Vector3_f* a, const Gan_Vector3_f* b) { return a->x * b->x + a->y * b->y + a->z * b->z; }
Gan_Vector3_f* gan_vec3f_cross_q(const Gan_Vector3_f* a, const Gan_Vector3_f* b, Gan_Vector3_f* c) {
  if (null_args(__func__, !a || !b || !c)) return nullptr;
  Gan_Vector3_f r{a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
  *c = r;
  return c;
}

// Finds a lower-triangular N and rewrites v so that the vectors are spread evenly over all
// directions. Each pass scales the vectors to unit length, measures their second moment C, factors
// it as L*L^T and applies L^-1 to each vector. The vectors end with second moment (3/n) *
// sum(q*q^T) equal to the identity, though their single lengths need not be 1. v is changed in
// place, also when a later step fails, and reaching the iteration limit before tol is met still
// returns GAN_TRUE.
Gan_Bool gan_vec3_normalize(Gan_Vector3* v, unsigned n, unsigned max_iterations, double tol, Gan_LTMatrix33* N) {
  if (null_args(__func__, !v || !N) ) return GAN_FALSE;
  // Fewer than three vectors cannot span 3-space, so C would be singular and have no Cholesky
  // factor.
  if (n < 3) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "at least three vectors are needed");
    return GAN_FALSE;
  }
  // All vectors are tested before the first one is modified, so this failure leaves v as it was
  // given.
  for (unsigned i = 0; i < n; ++i)
    if (!std::isfinite(v[i].x) || !std::isfinite(v[i].y) || !std::isfinite(v[i].z)) {
      GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "non-finite vector");
      return GAN_FALSE;
    }
  M3 Nacc = M3::Identity();
  // A limit of 0 is treated as 1, so N is always the product of at least one factor.
  for (unsigned it = 0; it < (max_iterations ? max_iterations : 1); ++it) {
    M3 C = M3::Zero();
    for (unsigned i = 0; i < n; ++i) {
      Eigen::Vector3d p(v[i].x, v[i].y, v[i].z);
      double len = p.norm();
      if (len == 0.0) {
        GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "zero vector");
        return GAN_FALSE;
      }
      p /= len;
      v[i] = Gan_Vector3{p.x(), p.y(), p.z()};
      C += p * p.transpose();
    }
    C *= 3.0 / n;
    Eigen::LLT<M3> llt(C);
    M3 L = llt.matrixL();
    // Vectors lying in one plane make C singular: if every z is 0, C(2,2) is 0 and the last pivot
    // fails. Writing the comparison as a negated greater-than also rejects a NaN on the diagonal.
    if (llt.info() != Eigen::Success || !(L.diagonal().minCoeff() > 1e-12)) {
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "vectors do not span 3-space");
      return GAN_FALSE;
    }
    // Forward substitution gives q = L^-1 * p without forming an inverse; the pivot test above
    // guarantees non-zero divisors.
    for (unsigned i = 0; i < n; ++i) {
      Eigen::Vector3d p(v[i].x, v[i].y, v[i].z);
      Eigen::Vector3d q = L.triangularView<Eigen::Lower>().solve(p);
      v[i] = Gan_Vector3{q.x(), q.y(), q.z()};
    }
    // The factor goes on the right. If the input was Nacc*p up to scale and p = L*q, then the
    // input is (Nacc*L)*q up to scale.
    Nacc = Nacc * L;
    // An L close to the identity means the last pass changed almost nothing. The test comes after
    // v and Nacc have been updated, so the two stay consistent on exit.
    if ((L - M3::Identity()).norm() <= tol) break;
  }
  // Each given vector is proportional to Nacc * its normalised form; Nacc stays lower-triangular.
  *N = Gan_LTMatrix33{Nacc(0, 0), Nacc(1, 0), Nacc(1, 1), Nacc(2, 0), Nacc(2, 1), Nacc(2, 2)};
  return GAN_TRUE;
}

Gan_Matrix33* gan_mat33_ident_q(Gan_Matrix33* A) {
  if (null_args(__func__, !A)) return nullptr;
  *A = Gan_Matrix33{1, 0, 0, 0, 1, 0, 0, 0, 1};
  return A;
}
Gan_Matrix33 gan_mat33_ident_s(void) { return Gan_Matrix33{1, 0, 0, 0, 1, 0, 0, 0, 1}; }
Gan_Matrix33* gan_mat33_fill_q(Gan_Matrix33* A, double xx, double xy, double xz, double yx, double yy, double yz,
                               double zx, double zy, double zz) {
  if (null_args(__func__, !A)) return nullptr;
  *A = Gan_Matrix33{xx, xy, xz, yx, yy, yz, zx, zy, zz};
  return A;
}
Gan_Matrix33 gan_mat33_fill_s(double xx, double xy, double xz, double yx, double yy, double yz, double zx,
                              double zy, double zz) {
  return Gan_Matrix33{xx, xy, xz, yx, yy, yz, zx, zy, zz};
}
Gan_Matrix33* gan_mat33_zero_q(Gan_Matrix33* A) {
  if (null_args(__func__, !A)) return nullptr;
  *A = Gan_Matrix33{0, 0, 0, 0, 0, 0, 0, 0, 0};
  return A;
}
Gan_Matrix33* gan_mat33_rmultm33_q(const Gan_Matrix33* A, const Gan_Matrix33* B, Gan_Matrix33* C) {
  if (null_args(__func__, !A || !B || !C)) return nullptr;
  *C = mul33(*A, *B);
  return C;
}
// Dereferences both operands without a null check, as the other by-value calls on matrices do,
// apart from gan_mat33_invert_s.
Gan_Matrix33 gan_mat33_rmultm33_s(const Gan_Matrix33* A, const Gan_Matrix33* B) { return mul33(*A, *B); }
// Computes A * B^T.
Gan_Matrix33* gan_mat33_rmultm33T_q(const Gan_Matrix33* A, const Gan_Matrix33* B, Gan_Matrix33* C) {
  if (null_args(__func__, !A || !B || !C)) return nullptr;
  *C = mul33(*A, tpose33(*B));
  return C;
}
// Computes A^T * B. The transpose is a separate value, so C may be A.
Gan_Matrix33* gan_mat33T_rmultm33_q(const Gan_Matrix33* A, const Gan_Matrix33* B, Gan_Matrix33* C) {
  if (null_args(__func__, !A || !B || !C)) return nullptr;
  *C = mul33(tpose33(*A), *B);
  return C;
}
Gan_Matrix33* gan_mat33_tpose_q(const Gan_Matrix33* A, Gan_Matrix33* B) {
  if (null_args(__func__, !A || !B)) return nullptr;
  *B = tpose33(*A);
  return B;
}
Gan_Matrix33 gan_mat33_tpose_s(const Gan_Matrix33* A) { return tpose33(*A); }
Gan_Vector3* gan_mat33_multv3_q(const Gan_Matrix33* A, const Gan_Vector3* p, Gan_Vector3* q) {
  if (null_args(__func__, !A || !p || !q)) return nullptr;
  Gan_Vector3 r{A->xx * p->x + A->xy * p->y + A->xz * p->z, A->yx * p->x + A->yy * p->y + A->yz * p->z,
                A->zx * p->x + A->zy * p->y + A->zz * p->z};
  *q = r;
  return q;
}
Gan_Vector3 gan_mat33_multv3_s(const Gan_Matrix33* A, const Gan_Vector3* p) {
  return Gan_Vector3{A->xx * p->x + A->xy * p->y + A->xz * p->z, A->yx * p->x + A->yy * p->y + A->yz * p->z,
                     A->zx * p->x + A->zy * p->y + A->zz * p->z};
}
// Computes A^T * p by handing a local transpose to gan_mat33_multv3_q, whose own temporary allows
// q to be p.
Gan_Vector3* gan_mat33T_multv3_q(const Gan_Matrix33* A, const Gan_Vector3* p, Gan_Vector3* q) {
  if (null_args(__func__, !A || !p || !q)) return nullptr;
  Gan_Matrix33 T = tpose33(*A);
  return gan_mat33_multv3_q(&T, p, q);
}
Gan_Matrix33* gan_mat33_add_q(const Gan_Matrix33* A, const Gan_Matrix33* B, Gan_Matrix33* C) {
  if (null_args(__func__, !A || !B || !C)) return nullptr;
  *C = Gan_Matrix33{A->xx + B->xx, A->xy + B->xy, A->xz + B->xz, A->yx + B->yx, A->yy + B->yy,
                    A->yz + B->yz, A->zx + B->zx, A->zy + B->zy, A->zz + B->zz};
  return C;
}
Gan_Matrix33* gan_mat33_sub_q(const Gan_Matrix33* A, const Gan_Matrix33* B, Gan_Matrix33* C) {
  if (null_args(__func__, !A || !B || !C)) return nullptr;
  *C = Gan_Matrix33{A->xx - B->xx, A->xy - B->xy, A->xz - B->xz, A->yx - B->yx, A->yy - B->yy,
                    A->yz - B->yz, A->zx - B->zx, A->zy - B->zy, A->zz - B->zz};
  return C;
}
Gan_Matrix33* gan_mat33_scale_q(const Gan_Matrix33* A, double s, Gan_Matrix33* B) {
  if (null_args(__func__, !A || !B)) return nullptr;
  *B = Gan_Matrix33{A->xx * s, A->xy * s, A->xz * s, A->yx * s, A->yy * s,
                    A->yz * s, A->zx * s, A->zy * s, A->zz * s};
  return B;
}
double gan_mat33_det_s(const Gan_Matrix33* A) { return det33(A); }
double gan_mat33_trace_s(const Gan_Matrix33* A) { return A->xx + A->yy + A->zz; }
// Reads the nine elements as one run of doubles starting at xx, so Gan_Matrix33 has to keep them
// adjacent with nothing in between.
double gan_mat33_Fnorm_s(const Gan_Matrix33* A) {
  const double* d = &A->xx;
  double s = 0.0;
  for (int i = 0; i < 9; ++i) s += d[i] * d[i];
  return std::sqrt(s);
}
// A non-finite determinant is reported in the same way as a zero one, and B keeps its old value in
// both cases.
Gan_Matrix33* gan_mat33_invert_q(const Gan_Matrix33* A, Gan_Matrix33* B) {
  if (null_args(__func__, !A || !B)) return nullptr;
  if (!invert33(A, B)) {
    GAN_FRESH_MSG(F, GAN_ERROR_DIVISION_BY_ZERO, "singular matrix");
    return nullptr;
  }
  return B;
}
// With no pointer to return, failure shows as an all-zero matrix plus a record on the trace.
Gan_Matrix33 gan_mat33_invert_s(const Gan_Matrix33* A) {
  Gan_Matrix33 B{0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (null_args(__func__, !A)) return B;
  if (!invert33(A, &B)) {
    GAN_FRESH_MSG(F, GAN_ERROR_DIVISION_BY_ZERO, "singular matrix");
    return Gan_Matrix33{0, 0, 0, 0, 0, 0, 0, 0, 0};
  }
  return B;
}
Gan_Bool gan_mat33_invert(const Gan_Matrix33* A, Gan_Matrix33* B) {
  return gan_mat33_invert_q(A, B) ? GAN_TRUE : GAN_FALSE;
}
// Scales a homography so that zz is 1, which leaves the mapping unchanged because homographies are
// defined up to scale. A zero zz cannot be scaled that way and is refused with A unmodified.
Gan_Bool gan_mat33_normalize_homog(Gan_Matrix33* A) {
  if (null_args(__func__, !A)) return GAN_FALSE;
  if (A->zz == 0.0) {
    GAN_FRESH(F, GAN_ERROR_DIVISION_BY_ZERO);
    return GAN_FALSE;
  }
  gan_mat33_scale_q(A, 1.0 / A->zz, A);
  // Rounding can leave zz * (1 / zz) just off 1; for zz = 49 the product in double is slightly
  // below it. The assignment makes the element exact.
  A->zz = 1.0;
  return GAN_TRUE;
}
// Factors A as U * diag(S) * VT, with the singular values non-negative and in decreasing order. U,
// S and VT may each be null when not wanted. A is copied into m first, so U or VT may point to A
// itself.
Gan_Bool gan_mat33_svd(const Gan_Matrix33* A, Gan_Matrix33* U, Gan_Vector3* S, Gan_Matrix33* VT) {
  if (null_args(__func__, !A)) return GAN_FALSE;
  M3 m = to_eigen(A);
  if (!m.allFinite()) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "non-finite matrix");
    return GAN_FALSE;
  }
  Eigen::JacobiSVD<M3> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Vector3d s = svd.singularValues();
  if (U) *U = from_eigen(svd.matrixU());
  if (S) *S = Gan_Vector3{s(0), s(1), s(2)};
  // Eigen returns V, whereas callers receive its transpose, so the product can be formed without
  // another transposition.
  if (VT) *VT = from_eigen(svd.matrixV().transpose());
  return GAN_TRUE;
}

// The six values follow the storage order xx, yx, yy, zx, zy, zz, which puts the ones in places 0,
// 2 and 5.
Gan_LTMatrix33* gan_ltmat33_ident_q(Gan_LTMatrix33* L) {
  if (null_args(__func__, !L)) return nullptr;
  *L = Gan_LTMatrix33{1, 0, 1, 0, 0, 1};
  return L;
}
Gan_LTMatrix33* gan_ltmat33_invert_q(const Gan_LTMatrix33* L, Gan_LTMatrix33* B) {
  if (null_args(__func__, !L || !B)) return nullptr;
  if (L->xx == 0.0 || L->yy == 0.0 || L->zz == 0.0) {
    GAN_FRESH_MSG(F, GAN_ERROR_DIVISION_BY_ZERO, "singular triangular matrix");
    return nullptr;
  }
  double a = 1.0 / L->xx, d = 1.0 / L->yy, f = 1.0 / L->zz;
  double b = -L->yx * a * d;
  // Uses b, the yx element of the inverse, so b has to be computed first.
  double c = -(L->zx * a + L->zy * b) * f;
  double e = -L->zy * d * f;
  *B = Gan_LTMatrix33{a, b, d, c, e, f};
  return B;
}
Gan_Bool gan_ltmat33_invert(const Gan_LTMatrix33* L, Gan_LTMatrix33* B) {
  return gan_ltmat33_invert_q(L, B) ? GAN_TRUE : GAN_FALSE;
}
Gan_Matrix33* gan_ltmat33_to_mat33_q(const Gan_LTMatrix33* L, Gan_Matrix33* A) {
  if (null_args(__func__, !L || !A)) return nullptr;
  *A = lt_full(*L);
  return A;
}
// Writes L^T as a full, upper-triangular matrix.
Gan_Matrix33* gan_ltmat33T_to_mat33_q(const Gan_LTMatrix33* L, Gan_Matrix33* A) {
  if (null_args(__func__, !L || !A)) return nullptr;
  *A = tpose33(lt_full(*L));
  return A;
}
Gan_Matrix33* gan_ltmat33_rmultm33_q(const Gan_LTMatrix33* L, const Gan_Matrix33* B, Gan_Matrix33* C) {
  if (null_args(__func__, !L || !B || !C)) return nullptr;
  *C = mul33(lt_full(*L), *B);
  return C;
}
// Computes B * L; the argument order follows the order of the product.
Gan_Matrix33* gan_mat33_rmultlt33_q(const Gan_Matrix33* B, const Gan_LTMatrix33* L, Gan_Matrix33* C) {
  if (null_args(__func__, !L || !B || !C)) return nullptr;
  *C = mul33(*B, lt_full(*L));
  return C;
}
Gan_Vector3* gan_ltmat33_multv3_q(const Gan_LTMatrix33* L, const Gan_Vector3* p, Gan_Vector3* q) {
  if (null_args(__func__, !L || !p || !q)) return nullptr;
  Gan_Matrix33 A = lt_full(*L);
  return gan_mat33_multv3_q(&A, p, q);
}

// ---- single precision ----
Gan_Matrix33_f* gan_mat33f_ident_q(Gan_Matrix33_f* A) {
  if (null_args(__func__, !A)) return nullptr;
  *A = Gan_Matrix33_f{1, 0, 0, 0, 1, 0, 0, 0, 1};
  return A;
}
Gan_Matrix33_f* gan_mat33f_rmultm33f_q(const Gan_Matrix33_f* A, const Gan_Matrix33_f* B, Gan_Matrix33_f* C) {
  if (null_args(__func__, !A || !B || !C)) return nullptr;
  Gan_Matrix33_f R;
  R.xx = A->xx * B->xx + A->xy * B->yx + A->xz * B->zx;
  R.xy = A->xx * B->xy + A->xy * B->yy + A->xz * B->zy;
  R.xz = A->xx * B->xz + A->xy * B->yz + A->xz * B->zz;
  R.yx = A->yx * B->xx + A->yy * B->yx + A->yz * B->zx;
  R.yy = A->yx * B->xy + A->yy * B->yy + A->yz * B->zy;
  R.yz = A->yx * B->xz + A->yy * B->yz + A->yz * B->zz;
  R.zx = A->zx * B->xx + A->zy * B->yx + A->zz * B->zx;
  R.zy = A->zx * B->xy + A->zy * B->yy + A->zz * B->zy;
  R.zz = A->zx * B->xz + A->zy * B->yz + A->zz * B->zz;
  *C = R;
  return C;
}
Gan_Vector3_f* gan_mat33f_multv3f_q(const Gan_Matrix33_f* A, const Gan_Vector3_f* p, Gan_Vector3_f* q) {
  if (null_args(__func__, !A || !p || !q)) return nullptr;
  Gan_Vector3_f r{A->xx * p->x + A->xy * p->y + A->xz * p->z, A->yx * p->x + A->yy * p->y + A->yz * p->z,
                  A->zx * p->x + A->zy * p->y + A->zz * p->z};
  *q = r;
  return q;
}
Gan_Matrix33_f* gan_mat33f_tpose_q(const Gan_Matrix33_f* A, Gan_Matrix33_f* B) {
  if (null_args(__func__, !A || !B)) return nullptr;
  *B = Gan_Matrix33_f{A->xx, A->yx, A->zx, A->xy, A->yy, A->zy, A->xz, A->yz, A->zz};
  return B;
}
// Widens to double before expanding, so cancellation between the products costs less precision,
// and rounds to float once at the end.
float gan_mat33f_det_s(const Gan_Matrix33_f* A) {
  Gan_Matrix33 D;
  gan_mat33_from_mat33f_q(A, &D);
  return (float)det33(&D);
}
Gan_Matrix33_f* gan_mat33f_invert_q(const Gan_Matrix33_f* A, Gan_Matrix33_f* B) {
  if (null_args(__func__, !A || !B)) return nullptr;
  Gan_Matrix33 D, I;
  gan_mat33_from_mat33f_q(A, &D);
  if (!invert33(&D, &I)) {
    GAN_FRESH_MSG(F, GAN_ERROR_DIVISION_BY_ZERO, "singular matrix");
    return nullptr;
  }
  return gan_mat33f_from_mat33_q(&I, B);
}
Gan_Matrix33_f* gan_mat33f_from_mat33_q(const Gan_Matrix33* A, Gan_Matrix33_f* B) {
  if (null_args(__func__, !A || !B)) return nullptr;
  *B = Gan_Matrix33_f{(float)A->xx, (float)A->xy, (float)A->xz, (float)A->yx, (float)A->yy,
                      (float)A->yz, (float)A->zx, (float)A->zy, (float)A->zz};
  return B;
}
Gan_Matrix33* gan_mat33_from_mat33f_q(const Gan_Matrix33_f* A, Gan_Matrix33* B) {
  if (null_args(__func__, !A || !B)) return nullptr;
  *B = Gan_Matrix33{A->xx, A->xy, A->xz, A->yx, A->yy, A->yz, A->zx, A->zy, A->zz};
  return B;
}
Gan_Matrix23_f* gan_mat23f_ident_q(Gan_Matrix23_f* A) {
  if (null_args(__func__, !A)) return nullptr;
  *A = Gan_Matrix23_f{1, 0, 0, 0, 1, 0};
  return A;
}
// Treats each 2x3 matrix as an affine map with an implied last row 0 0 1. That row is why A's
// translation, xz and yz, is added to the third column alone. The result applies B first and then
// A.
Gan_Matrix23_f* gan_mat23f_rmultm23f_q(const Gan_Matrix23_f* A, const Gan_Matrix23_f* B, Gan_Matrix23_f* C) {
  if (null_args(__func__, !A || !B || !C)) return nullptr;
  Gan_Matrix23_f R{A->xx * B->xx + A->xy * B->yx, A->xx * B->xy + A->xy * B->yy, A->xx * B->xz + A->xy * B->yz + A->xz,
                   A->yx * B->xx + A->yy * B->yx, A->yx * B->xy + A->yy * B->yy, A->yx * B->xz + A->yy * B->yz + A->yz};
  *C = R;
  return C;
}
// Maps a point rather than a direction: the translation column is added in full.
Gan_Vector2_f* gan_mat23f_multv2f_q(const Gan_Matrix23_f* A, const Gan_Vector2_f* p, Gan_Vector2_f* q) {
  if (null_args(__func__, !A || !p || !q)) return nullptr;
  Gan_Vector2_f r{A->xx * p->x + A->xy * p->y + A->xz, A->yx * p->x + A->yy * p->y + A->yz};
  *q = r;
  return q;
}
// Inverts the 2x2 part and sets the new translation to minus that inverse times the old one. A
// scale of 2 with translation (4, 6) has d = 4 and becomes a scale of 0.5 with translation (-2,
// -3), which sends (4, 6) back to the origin.
Gan_Matrix23_f* gan_mat23f_invert_q(const Gan_Matrix23_f* A, Gan_Matrix23_f* B) {
  if (null_args(__func__, !A || !B)) return nullptr;
  // The casts make each product a double one; without them both products would be rounded to float
  // before the subtraction.
  double d = (double)A->xx * A->yy - (double)A->xy * A->yx;
  if (d == 0.0 || !std::isfinite(d)) {
    GAN_FRESH_MSG(F, GAN_ERROR_DIVISION_BY_ZERO, "singular affine map");
    return nullptr;
  }
  double ixx = A->yy / d, ixy = -A->xy / d, iyx = -A->yx / d, iyy = A->xx / d;
  Gan_Matrix23_f R{(float)ixx, (float)ixy, (float)(-(ixx * A->xz + ixy * A->yz)),
                   (float)iyx, (float)iyy, (float)(-(iyx * A->xz + iyy * A->yz))};
  *B = R;
  return B;
}
// Works on the three stored elements xx, yx, yy. The inverse swaps the diagonal, negates yx and
// divides by the determinant xx*yy - yx*yx, formed in double.
Gan_Bool gan_symmat22f_invert(const Gan_SymMatrix22_f* A, Gan_SymMatrix22_f* B) {
  if (null_args(__func__, !A || !B)) return GAN_FALSE;
  double d = (double)A->xx * A->yy - (double)A->yx * A->yx;
  if (d == 0.0 || !std::isfinite(d)) {
    GAN_FRESH(F, GAN_ERROR_DIVISION_BY_ZERO);
    return GAN_FALSE;
  }
  Gan_SymMatrix22_f R{(float)(A->yy / d), (float)(-A->yx / d), (float)(A->xx / d)};
  *B = R;
  return GAN_TRUE;
}
Gan_Bool gan_symmat22_invert(const Gan_SymMatrix22* A, Gan_SymMatrix22* B) {
  if (null_args(__func__, !A || !B)) return GAN_FALSE;
  double d = A->xx * A->yy - A->yx * A->yx;
  if (d == 0.0 || !std::isfinite(d)) {
    GAN_FRESH(F, GAN_ERROR_DIVISION_BY_ZERO);
    return GAN_FALSE;
  }
  *B = Gan_SymMatrix22{A->yy / d, -A->yx / d, A->xx / d};
  return GAN_TRUE;
}
// The values are stored in the order xx, xy, yx, yy; the inverse exchanges the diagonal elements
// and negates the other two in place.
Gan_Bool gan_mat22f_invert(const Gan_Matrix22_f* A, Gan_Matrix22_f* B) {
  if (null_args(__func__, !A || !B)) return GAN_FALSE;
  double d = (double)A->xx * A->yy - (double)A->xy * A->yx;
  if (d == 0.0 || !std::isfinite(d)) {
    GAN_FRESH(F, GAN_ERROR_DIVISION_BY_ZERO);
    return GAN_FALSE;
  }
  *B = Gan_Matrix22_f{(float)(A->yy / d), (float)(-A->xy / d), (float)(-A->yx / d), (float)(A->xx / d)};
  return GAN_TRUE;
}
Gan_Bool gan_mat22_invert(const Gan_Matrix22* A, Gan_Matrix22* B) {
  if (null_args(__func__, !A || !B)) return GAN_FALSE;
  double d = A->xx * A->yy - A->xy * A->yx;
  if (d == 0.0 || !std::isfinite(d)) {
    GAN_FRESH(F, GAN_ERROR_DIVISION_BY_ZERO);
    return GAN_FALSE;
  }
  *B = Gan_Matrix22{A->yy / d, -A->xy / d, -A->yx / d, A->xx / d};
  return GAN_TRUE;
}

// ---- homography eigen system ----
Gan_SymMatEigenStruct* gan_homog33_form(Gan_SymMatEigenStruct* sys) {
  if (!sys) return gan_homog33_alloc();
  std::memset(sys, 0, sizeof *sys);
  return sys;
}
Gan_SymMatEigenStruct* gan_homog33_alloc(void) {
  auto* s = (Gan_SymMatEigenStruct*)std::calloc(1, sizeof(Gan_SymMatEigenStruct));
  if (!s) {
    GAN_NOMEM(F, sizeof(Gan_SymMatEigenStruct));
    return nullptr;
  }
  s->struct_alloc = GAN_TRUE;
  return s;
}
void gan_homog33_reset(Gan_SymMatEigenStruct* sys) {
  if (!sys) return;
  std::memset(sys->sum, 0, sizeof sys->sum);
  sys->no_eqs = 0;
}
// Adds the two linear equations that the pair X -> x puts on the nine elements of H, taken row by
// row. What is stored is the running sum of weighted outer products, so memory use does not depend
// on the number of pairs. The weight multiplies the squared residual. A pair of weight 0 changes
// no sum but still counts as two equations.
Gan_Bool gan_homog33_increment_p(Gan_SymMatEigenStruct* sys, const Gan_Vector3* X, const Gan_Vector3* x,
                                 double weight) {
  if (null_args(__func__, !sys || !X || !x)) return GAN_FALSE;
  // A single NaN or infinity would spoil the whole accumulated sum, so bad values are refused
  // before anything is added. The negated comparison also catches a NaN weight.
  if (!(weight >= 0.0) || !std::isfinite(weight) || !std::isfinite(X->x) || !std::isfinite(X->y) ||
      !std::isfinite(X->z) || !std::isfinite(x->x) || !std::isfinite(x->y) || !std::isfinite(x->z)) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "non-finite point or bad weight");
    return GAN_FALSE;
  }
  // Rows of x cross (H X) = 0: [0, -w X, y X] and [w X, 0, -x X].
  double a[9] = {0, 0, 0, -x->z * X->x, -x->z * X->y, -x->z * X->z, x->y * X->x, x->y * X->y, x->y * X->z};
  double b[9] = {x->z * X->x, x->z * X->y, x->z * X->z, 0, 0, 0, -x->x * X->x, -x->x * X->y, -x->x * X->z};
  // Just the lower triangle is kept, packed by rows: element (i, j) sits at i*(i+1)/2 + j, so (8,
  // 8) is the 45th and last.
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j <= i; ++j) sys->sum[i * (i + 1) / 2 + j] += weight * (a[i] * a[j] + b[i] * b[j]);
  sys->no_eqs += 2;
  return GAN_TRUE;
}
// Finds the unit 9-vector h that minimises the weighted squared residual h^T * A * h, which is the
// eigenvector of the smallest eigenvalue, and unpacks it row by row into H. H therefore has unit
// Frobenius norm. The optional eigenvalue is that minimum, so near 0 means a close fit. sys is not
// modified, and more pairs can be added and solved again.
Gan_Bool gan_homog33_solve(const Gan_SymMatEigenStruct* sys, double* eigenvalue, Gan_Matrix33* H) {
  if (null_args(__func__, !sys || !H)) return GAN_FALSE;
  // H has nine elements but is defined up to scale, leaving eight unknowns; at two equations a
  // pair that takes four pairs.
  if (sys->no_eqs < 8) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "at least four point pairs are needed");
    return GAN_FALSE;
  }
  Eigen::Matrix<double, 9, 9> A;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j <= i; ++j) A(i, j) = A(j, i) = sys->sum[i * (i + 1) / 2 + j];
  // Finite inputs can still overflow to infinity when multiplied and summed.
  if (!A.allFinite()) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>> es(A);
  if (es.info() != Eigen::Success) {
    GAN_FRESH(F, GAN_ERROR_NO_CONVERGENCE);
    return GAN_FALSE;
  }
  // The solver sorts eigenvalues in increasing order, so column 0 belongs to the smallest.
  Eigen::Matrix<double, 9, 1> h = es.eigenvectors().col(0);
  h.normalize();
  int imax = 0;
  for (int i = 1; i < 9; ++i)
    if (std::fabs(h(i)) > std::fabs(h(imax))) imax = i;
  // An eigenvector's sign is arbitrary. Making the element of largest magnitude positive gives the
  // same H for the same system whichever sign the solver picks.
  if (h(imax) < 0) h = -h;
  *H = Gan_Matrix33{h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), h(8)};
  if (eigenvalue) *eigenvalue = es.eigenvalues()(0);
  return GAN_TRUE;
}
// Frees the record if it came from gan_homog33_alloc; a record on the stack or inside another
// object is left alone.
void gan_homog33_free(Gan_SymMatEigenStruct* sys) {
  if (sys && sys->struct_alloc) std::free(sys);
}

// Fits H mapping each X[i] to x[i] by least squares. Both sets are normalised, the pairs are
// accumulated with weight 1, the system is checked for a unique solution and solved, and the
// normalisation is then undone. Without normalisation, large pixel coordinates would mix products
// of very different size in the system and cost accuracy.
Gan_Matrix33* gan_homog33_fit_points(const Gan_Vector3* X, const Gan_Vector3* x, unsigned n, Gan_Matrix33* H) {
  if (null_args(__func__, !X || !x || !H)) return nullptr;
  if (n < 4) {
    GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "at least four point pairs are needed");
    return nullptr;
  }
  // Similarity normalisation of each set: centroid to the origin, mean distance sqrt(2).
  auto normaliser = [&](const Gan_Vector3* p, M3& T) -> bool {
    double cx = 0, cy = 0;
    for (unsigned i = 0; i < n; ++i) {
      // The points are homogeneous, so z = 0 has no finite position. Testing the quotients also
      // catches a tiny z that overflows the division.
      if (p[i].z == 0.0 || !std::isfinite(p[i].x / p[i].z) || !std::isfinite(p[i].y / p[i].z)) return false;
      cx += p[i].x / p[i].z;
      cy += p[i].y / p[i].z;
    }
    cx /= n;
    cy /= n;
    double d = 0;
    for (unsigned i = 0; i < n; ++i) d += std::hypot(p[i].x / p[i].z - cx, p[i].y / p[i].z - cy);
    d /= n;
    // For the corners (0,0), (4,0), (0,4), (4,4) the centroid is (2,2) and the mean distance
    // 2*sqrt(2), so s = 0.5 and (4,4) maps to (1,1). If all points coincide d is 0, and a scale of
    // 1 avoids the division; the degeneracy test below then rejects the set.
    double s = d > 0 ? std::sqrt(2.0) / d : 1.0;
    T << s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1;
    return true;
  };
  M3 T1, T2;
  if (!normaliser(X, T1) || !normaliser(x, T2)) {
    GAN_FRESH_MSG(F, GAN_ERROR_DIVISION_BY_ZERO, "point at infinity");
    return nullptr;
  }
  // The system lives on the stack, and gan_homog33_form leaves struct_alloc clear, so none of the
  // returns needs to free it.
  Gan_SymMatEigenStruct sys;
  gan_homog33_form(&sys);
  for (unsigned i = 0; i < n; ++i) {
    Eigen::Vector3d a = T1 * Eigen::Vector3d(X[i].x / X[i].z, X[i].y / X[i].z, 1.0);
    Eigen::Vector3d b = T2 * Eigen::Vector3d(x[i].x / x[i].z, x[i].y / x[i].z, 1.0);
    Gan_Vector3 pa{a.x(), a.y(), a.z()}, pb{b.x(), b.y(), b.z()};
    gan_homog33_increment_p(&sys, &pa, &pb, 1.0);
  }
  Eigen::Matrix<double, 9, 9> A;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j <= i; ++j) A(i, j) = A(j, i) = sys.sum[i * (i + 1) / 2 + j];
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>> es(A);
  // The smallest eigenvalue belongs to the solution itself. The second smallest has to be clearly
  // above zero as well, otherwise a whole family of matrices fits equally well. Source points on
  // one line are such a case, since any matrix that maps that line to zero can be added to H. The
  // limit is relative to the largest eigenvalue.
  double ev = es.eigenvalues()(1);
  if (es.info() != Eigen::Success || !(ev > 1e-10 * std::max(1.0, es.eigenvalues()(8)))) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "degenerate point configuration");
    return nullptr;
  }
  Gan_Matrix33 Hn;
  if (!gan_homog33_solve(&sys, nullptr, &Hn)) {
    GAN_ADDED(F);
    return nullptr;
  }
  // Undo the normalisations on pixel positions, then account for the third coordinates:
  // X = (u*zX, v*zX, zX) scales nothing (homogeneous), so H maps X to x up to scale.
  M3 Hp = T2.inverse() * to_eigen(&Hn) * T1;
  double maxabs = Hp.cwiseAbs().maxCoeff();
  // Normally scales H so that zz is 1. When zz is negligible beside the largest element, H sends
  // the origin to infinity and dividing by it would blow up the rest, so unit Frobenius norm is
  // used instead.
  if (std::fabs(Hp(2, 2)) > 1e-12 * maxabs)
    Hp /= Hp(2, 2);
  else
    Hp /= Hp.norm();
  *H = from_eigen(Hp);
  return H;
}

}  // extern "C"
