// Linear observations for the optimiser's tests: h(x) = sum_i H_i x_i (explicit kinds) or
// F(x, z) = sum_i H_i x_i + K z (implicit kind), with exact Jacobians.
#pragma once

#include "harness.h"

#include <atomic>
#include <cmath>
#include <vector>

namespace optimiser_test {

struct LinearModel {
  unsigned r = 0;                         // output dimension
  std::vector<std::vector<double>> H;     // per state, r x n_i row-major
  std::vector<double> K;                  // implicit kind: r x dim z, row-major
  std::atomic<int> jacobianCalls{0};
  bool wrongSign = false;                 // hand back -J (a lying Jacobian)
  bool produceNaN = false;
  bool fail = false;                      // the function reports failure
  bool nanJacobian = false;
};

inline Gan_Bool linearFn(Sumo *, Sumo_Workspace *, Sumo_StateVector **states, int count,
                         Sumo_Vector *z, Gan_Vector *out, Gan_Matrix **J, Gan_Matrix *Jz) {
  auto *m = static_cast<LinearModel *>(z->user_data);
  if (m->fail) {
    gan_err_register_fresh("linearFn", GAN_ERROR_INCOMPATIBLE, "test", __LINE__, "");
    return GAN_FALSE;
  }
  if (out) {
    if (!gan_vec_set_size(out, m->r)) return GAN_FALSE;
    for (unsigned q = 0; q < m->r; ++q) {
      double s = 0.0;
      for (int i = 0; i < count; ++i) {
        const Gan_Vector &x = states[i]->x.values;
        for (size_t k = 0; k < x.rows; ++k) s += m->H[i][q * x.rows + k] * x.data[k];
      }
      if (!m->K.empty()) {
        const size_t mz = z->values.rows;
        for (size_t k = 0; k < mz; ++k) s += m->K[q * mz + k] * z->values.data[k];
      }
      out->data[q] = m->produceNaN ? NAN : s;
    }
  }
  if (J) {
    m->jacobianCalls++;
    for (int i = 0; i < count; ++i) {
      if (!J[i]) continue;
      const size_t n = states[i]->x.values.rows;
      if (!gan_mat_set_dims(J[i], m->r, n)) return GAN_FALSE;
      for (unsigned q = 0; q < m->r; ++q)
        for (size_t k = 0; k < n; ++k)
          J[i]->data[k * m->r + q] =
              m->nanJacobian ? NAN : (m->wrongSign ? -1.0 : 1.0) * m->H[i][q * n + k];
    }
  }
  if (Jz) {
    const size_t mz = z->values.rows;
    if (!gan_mat_set_dims(Jz, m->r, mz)) return GAN_FALSE;
    for (unsigned q = 0; q < m->r; ++q)
      for (size_t k = 0; k < mz; ++k) Jz->data[k * m->r + q] = m->K[q * mz + k];
  }
  return GAN_TRUE;
}

}  // namespace optimiser_test
