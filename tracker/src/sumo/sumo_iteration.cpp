// One damped Gauss-Newton (Levenberg-Marquardt) step over the sparse information model.
//
// Elimination in index order replaces each working block A' by its Cholesky factor L, each
// block of its row list by C = L^-1 Y' and b' by L^-1 b', and subtracts the Schur complement
// C^T C from the later states; back substitution from the last index down then leaves the
// increment in every b'. The normal matrix is never assembled.
#include "sumo/sumo_internal.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#define SUMO_SOURCE "sumo/sumo_iteration"

using namespace sumo_detail;

namespace {

inline bool inRange(int index, int first, int last) {
  return index >= first && (unsigned)index <= (unsigned)last;
}

struct SchurJob {
  std::vector<Sumo_Offdiag *> *blocks;  // the row list of the state being eliminated
  unsigned k;                            // block of this job
  Sumo *sumo;
  int status;
};

// A'_h -= C_B^T C_B, and D -= C_B^T C_B' for every later block B' of the same row list,
// where D is the block between h and h'.
Gan_Bool sbRecursiveEliminationState(void *arg) {
  auto *job = static_cast<SchurJob *>(arg);
  job->status = -1;
  std::vector<Sumo_Offdiag *> &blocks = *job->blocks;
  Sumo_Offdiag *B = blocks[job->k];
  if (mIsZero(&B->Ywork)) {
    job->status = 0;
    return GAN_TRUE;
  }
  Sumo_StateVector *h = B->higher;
  const unsigned nl = mRows(&B->Ywork), nh = mCols(&B->Ywork);
  const double *c = mData(&B->Ywork);
  if (!sIsSymmetric(&h->Awork) && !(sIsLowerFactor(&h->Awork) && sSizeOf(&h->Awork) == 1)) {
    SUMO_FRESH("sbRecursiveEliminationState", 7);
    return GAN_FALSE;
  }
  for (unsigned a = 0; a < nh; ++a)
    for (unsigned b = 0; b <= a; ++b) {
      double s = 0.0;
      for (unsigned q = 0; q < nl; ++q) s += c[(size_t)a * nl + q] * c[(size_t)b * nl + q];
      sSet(&h->Awork, a, b, sGet(&h->Awork, a, b) - s);
    }
  Sumo_Offdiag *hint = nullptr;
  for (size_t k2 = job->k + 1; k2 < blocks.size(); ++k2) {
    Sumo_Offdiag *B2 = blocks[k2];
    if (mIsZero(&B2->Ywork)) continue;
    Sumo_Offdiag *D = nullptr;
    if (!bSumoOffdiagSearchGen(job->sumo, h, B2->higher, 0, hint, &D) || !D) {
      SUMO_FRESH("sbRecursiveEliminationState", 7);  // fill-in block missing
      return GAN_FALSE;
    }
    hint = D;
    const unsigned nh2 = mCols(&B2->Ywork);
    const double *c2 = mData(&B2->Ywork);
    double *d = mData(&D->Ywork);
    for (unsigned col = 0; col < nh2; ++col)
      for (unsigned row = 0; row < nh; ++row) {
        double s = 0.0;
        for (unsigned q = 0; q < nl; ++q) s += c[(size_t)row * nl + q] * c2[(size_t)col * nl + q];
        d[(size_t)col * nh + row] -= s;
      }
  }
  job->status = 0;
  return GAN_TRUE;
}

// Eliminates one state. factor_error is set when its block is not positive definite.
bool eliminateState(Sumo *sumo, Sumo_StateVector *s, int update, int last, int *factor_error,
                    QuillonCallbackStruct *callbacks) {
  static const char *fn = "sbRecursiveEliminationStateRange";
  if (!sCholesky(&s->Awork)) {
    *factor_error = 1;
    return false;
  }
  const Gan_SquMatrix *L = &s->Awork;
  if (update) lSolve(L, vData(&s->bwork));
  // Kept by the calling thread from state to state and iteration to iteration (grown, not made).
  thread_local std::vector<Sumo_Offdiag *> blocks;
  thread_local std::vector<SchurJob> jobs;
  thread_local std::vector<void *> args;
  blocks.clear();
  for (Sumo_Offdiag *B = s->row; B; B = B->row_next) {
    if ((unsigned)B->higher->index > (unsigned)last) break;
    lSolveCols(L, mData(&B->Ywork), mCols(&B->Ywork));
    if (update) {
      // b'_h -= C^T b'_s
      const unsigned nl = mRows(&B->Ywork), nh = mCols(&B->Ywork);
      const double *c = mData(&B->Ywork), *bs = vData(&s->bwork);
      double *bh = vData(&B->higher->bwork);
      for (unsigned a = 0; a < nh; ++a) {
        double sum = 0.0;
        for (unsigned q = 0; q < nl; ++q) sum += c[(size_t)a * nl + q] * bs[q];
        bh[a] -= sum;
      }
    }
    try {
      blocks.push_back(B);
    } catch (const std::bad_alloc &) {
      SUMO_FRESH(fn, 5);
      return false;
    }
  }
  // Fill-in: the Schur complement couples every pair of later states that s touches.
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (mIsZero(&blocks[i]->Ywork)) continue;
    Sumo_Offdiag *hint = nullptr;
    for (size_t j = i + 1; j < blocks.size(); ++j) {
      if (mIsZero(&blocks[j]->Ywork)) continue;
      Sumo_Offdiag *D = nullptr;
      if (!bSumoOffdiagSearchGen(sumo, blocks[i]->higher, blocks[j]->higher, 1, hint, &D)) {
        SUMO_ADD(fn, 1);
        return false;
      }
      if (D) hint = D;
    }
  }
  const unsigned T = sumo->thread_count;
  try {
    jobs.resize(T);
    args.resize(T);
  } catch (const std::bad_alloc &) {
    SUMO_FRESH(fn, 5);
    return false;
  }
  for (size_t start = 0; start < blocks.size(); start += T) {
    const unsigned n = (unsigned)std::min<size_t>(T, blocks.size() - start);
    for (unsigned j = 0; j < n; ++j) {
      jobs[j] = SchurJob{&blocks, (unsigned)(start + j), sumo, -1};
      args[j] = &jobs[j];
    }
    if (!runJobs(callbacks, n, sbRecursiveEliminationState, args.data(), fn, SUMO_SOURCE))
      return false;
    for (unsigned j = 0; j < n; ++j)
      if (jobs[j].status < 0) {
        SUMO_FRESH(fn, 1);
        return false;
      }
  }
  return true;
}

bool sbRecursiveEliminationBranch(Sumo *sumo, Sumo_Branch *branch, int update, int first,
                                  int last, int *factor_error, QuillonCallbackStruct *callbacks) {
  return forEachStateForward(branch, [&](Sumo_StateVector *s) {
    if (!s->active || !inRange(s->index, first, last)) return true;
    return eliminateState(sumo, s, update, last, factor_error, callbacks);
  });
}

bool sbBackSubstitutionBranch(Sumo_Branch *branch, int first, int last) {
  return forEachStateBackward(branch, [&](Sumo_StateVector *s) {
    if (!s->active || !inRange(s->index, first, last)) return true;
    double *dx = vData(&s->bwork);
    ltSolve(&s->Awork, dx);
    for (Sumo_Offdiag *B = s->col; B; B = B->col_next) {
      if (B->lower->index < first) break;
      // b'_l -= C_B dx_s
      const unsigned nl = mRows(&B->Ywork), nh = mCols(&B->Ywork);
      const double *c = mData(&B->Ywork);
      double *bl = vData(&B->lower->bwork);
      for (unsigned col = 0; col < nh; ++col)
        for (unsigned q = 0; q < nl; ++q) bl[q] -= c[(size_t)col * nl + q] * dx[col];
    }
    return true;
  });
}

// b_s -= A_s dx_s + sum Y_B^T dx_l (column list) + sum Y_B dx_h (row list): re-centres the
// fixed information of eliminated observations on the new values.
bool sbAdjustInformationVectorBranch(Sumo_Branch *branch, int first, int last) {
  return forEachStateForward(branch, [&](Sumo_StateVector *s) {
    if (!s->active || !inRange(s->index, first, last)) return true;
    const unsigned n = stateDim(s);
    const double *dx = vData(&s->bwork);
    double *b = vData(&s->b);
    for (unsigned i = 0; i < n; ++i) {
      double sum = 0.0;
      for (unsigned k = 0; k < n; ++k) sum += sGet(&s->A, i, k) * dx[k];
      b[i] -= sum;
    }
    for (Sumo_Offdiag *B = s->col; B; B = B->col_next) {
      if (B->lower->index < first) break;
      const unsigned nl = mRows(&B->Y);
      const double *y = mData(&B->Y), *dxl = vData(&B->lower->bwork);
      for (unsigned i = 0; i < n; ++i) {
        double sum = 0.0;
        for (unsigned q = 0; q < nl; ++q) sum += y[(size_t)i * nl + q] * dxl[q];
        b[i] -= sum;
      }
    }
    for (Sumo_Offdiag *B = s->row; B; B = B->row_next) {
      if ((unsigned)B->higher->index > (unsigned)last) break;
      const unsigned nh = mCols(&B->Y);
      const double *y = mData(&B->Y), *dxh = vData(&B->higher->bwork);
      for (unsigned i = 0; i < n; ++i) {
        double sum = 0.0;
        for (unsigned c = 0; c < nh; ++c) sum += y[(size_t)c * n + i] * dxh[c];
        b[i] -= sum;
      }
    }
    return true;
  });
}

bool incrementRange(Sumo_Branch *branch, int first, int last) {
  return forEachStateForward(branch, [&](Sumo_StateVector *s) {
    if (!s->active || !inRange(s->index, first, last)) return true;
    double *x = vData(&s->x.values);
    const double *dx = vData(&s->bwork);
    for (unsigned i = 0, n = stateDim(s); i < n; ++i) x[i] += dx[i];
    return true;
  });
}

}  // namespace

Gan_Bool bDampInformationMatrixBranch(Sumo_Branch *branch, int additive, double lambda) {
  forEachStateForward(branch, [&](Sumo_StateVector *s) {
    if (!s->active) return true;
    for (unsigned i = sSizeOf(&s->Awork); i-- > 0;) {
      const double d = sGet(&s->Awork, i, i);
      sSet(&s->Awork, i, i, additive ? d + lambda : d * (1.0 + lambda));
    }
    return true;
  });
  return GAN_TRUE;
}

Gan_Bool bIncrementParametersBranch(Sumo *sumo, Sumo_Branch *branch) {
  (void)sumo;
  incrementRange(branch, 0, -1);
  return GAN_TRUE;
}

// On the calling thread: a copy of a few values per state costs less than one hand-off to the pool.
Gan_Bool bSumoStoreParametersBranch(Sumo_Branch *branch, QuillonCallbackStruct *callbacks) {
  (void)callbacks;
  if (!branch) {
    SUMO_FRESH("bSumoStoreParametersBranch", 32);
    return GAN_FALSE;
  }
  const bool ok = forEachStateForward(branch, [&](Sumo_StateVector *s) { return !s->active || vCopy(&s->x.values, &s->x_old); });
  if (!ok) SUMO_FRESH("bSumoStoreParametersBranch", 5);
  return ok ? GAN_TRUE : GAN_FALSE;
}

Gan_Bool bSumoReinstateOldParametersBranch(Sumo *sumo, Sumo_Branch *branch) {
  (void)sumo;
  forEachStateForward(branch, [&](Sumo_StateVector *s) {
    if (s->active) vCopy(&s->x_old, &s->x.values);
    return true;
  });
  return GAN_TRUE;
}

// What an information build leaves for the elimination: every active state's working block and
// vector and its working cross blocks up to `last`, with the state values they were built at. A
// refused step puts the values back bit for bit, so the next build (same states, observations and
// thread count) would add the same terms in the same order: the kept copy replaces it.
struct Sumo_InfoSnapshot {
  bool valid = false;
  Sumo_Branch *root = nullptr;
  int update = 0, first = 0, last = 0;
  unsigned threads = 0;
  unsigned long long layout = 0;
  std::vector<const void *> owners;  // each state, then each of its kept cross blocks
  std::vector<unsigned> shapes;      // per state: n, Awork type and size; per block: rows, cols
  std::vector<double> values, info;
};

void sumo_detail::freeInfoSnapshot(Sumo_InfoSnapshot *snapshot) { delete snapshot; }

namespace {

template <class F>
bool forEachKept(Sumo_Branch *root, int last, F &&f) {
  return forEachStateForward(root, [&](Sumo_StateVector *s) {
    if (!s->active) return true;
    if (!f(s, static_cast<Sumo_Offdiag *>(nullptr))) return false;
    for (Sumo_Offdiag *B = s->row; B; B = B->row_next) {
      if ((unsigned)B->higher->index > (unsigned)last) break;
      if (!f(s, B)) return false;
    }
    return true;
  });
}

bool snapshotApplies(const Sumo *sumo, const Sumo_InfoSnapshot *k, Sumo_Branch *root, int update,
                     int first, int last) {
  return k && k->valid && k->root == root && k->update == update && k->first == first &&
         k->last == last && k->threads == sumo->thread_count && k->layout == sumo->layout_version &&
         sumo->indices_valid;
}

void keepInformation(Sumo *sumo, Sumo_Branch *root, int update, int first, int last) {
  Sumo_InfoSnapshot *k = sumo->info_snapshot;
  if (!k) {
    k = new (std::nothrow) Sumo_InfoSnapshot;
    if (!k) return;
    sumo->info_snapshot = k;
  }
  k->valid = false;
  try {
    k->owners.clear();
    k->shapes.clear();
    k->values.clear();
    k->info.clear();
    forEachKept(root, last, [&](Sumo_StateVector *s, Sumo_Offdiag *B) {
      if (B) {
        k->owners.push_back(B);
        k->shapes.insert(k->shapes.end(), {mRows(&B->Ywork), mCols(&B->Ywork)});
        k->info.insert(k->info.end(), mData(&B->Ywork), mData(&B->Ywork) + mRows(&B->Ywork) * mCols(&B->Ywork));
        return true;
      }
      const unsigned n = stateDim(s);
      k->owners.push_back(s);
      k->shapes.insert(k->shapes.end(), {n, unsigned(s->Awork.type), unsigned(s->Awork.size), vRows(&s->bwork)});
      k->values.insert(k->values.end(), vData(&s->x.values), vData(&s->x.values) + n);
      k->info.insert(k->info.end(), s->Awork.data, s->Awork.data + gan_squmat_data_size(s->Awork.type, s->Awork.size));
      k->info.insert(k->info.end(), vData(&s->bwork), vData(&s->bwork) + vRows(&s->bwork));
      return true;
    });
  } catch (const std::bad_alloc &) {
    return;  // nothing kept: the next iteration builds
  }
  k->root = root;
  k->update = update;
  k->first = first;
  k->last = last;
  k->threads = sumo->thread_count;
  k->layout = sumo->layout_version;
  k->valid = true;
}

// The kept information back into the working blocks when the problem and the values are those it
// was built for; false (nothing changed) otherwise.
bool restoreInformation(Sumo *sumo, Sumo_Branch *root, int update, int first, int last) {
  Sumo_InfoSnapshot *k = sumo->info_snapshot;
  if (!snapshotApplies(sumo, k, root, update, first, last)) return false;
  size_t o = 0, sh = 0, v = 0;
  const bool same = forEachKept(root, last, [&](Sumo_StateVector *s, Sumo_Offdiag *B) {
    if (o >= k->owners.size() || k->owners[o++] != (B ? static_cast<const void *>(B) : s)) return false;
    if (B) {
      const bool fits = k->shapes[sh] == mRows(&B->Ywork) && k->shapes[sh + 1] == mCols(&B->Ywork);
      sh += 2;
      return fits;
    }
    const unsigned n = stateDim(s);
    if (k->shapes[sh] != n || v + n > k->values.size() ||
        std::memcmp(vData(&s->x.values), k->values.data() + v, sizeof(double) * n) != 0)
      return false;
    sh += 4;
    v += n;
    return true;
  });
  if (!same || o != k->owners.size() || v != k->values.size()) return false;
  size_t i = 0;
  sh = 0;
  return forEachKept(root, last, [&](Sumo_StateVector *s, Sumo_Offdiag *B) {
    if (B) {
      const size_t e = size_t(k->shapes[sh]) * k->shapes[sh + 1];
      sh += 2;
      std::memcpy(mData(&B->Ywork), k->info.data() + i, sizeof(double) * e);
      i += e;
      return true;
    }
    const auto type = Gan_SquMatrixType(k->shapes[sh + 1]);
    const unsigned size = k->shapes[sh + 2], nb = k->shapes[sh + 3];
    sh += 4;
    if (gan_squmat_set_type_size(&s->Awork, type, size) != GAN_TRUE || !vSize(&s->bwork, nb)) return false;
    const size_t e = gan_squmat_data_size(type, size);
    std::memcpy(s->Awork.data, k->info.data() + i, sizeof(double) * e);
    i += e;
    std::memcpy(vData(&s->bwork), k->info.data() + i, sizeof(double) * nb);
    i += nb;
    return true;
  });
}

}  // namespace

Gan_Bool bSumoLevMarqIterationBranchGen(Sumo *sumo, Sumo_Branch *root, Sumo_StateVector *state,
                                        int update, int additive, int first, double lambda,
                                        int last, int *accepted, double *decrease,
                                        QuillonCallbackStruct *callbacks) {
  static const char *fn = "bSumoLevMarqIterationBranchGen";
  // Both outputs are always written, so a caller never reads an unset value.
  if (accepted) *accepted = 0;
  if (decrease) *decrease = 0.0;
  if (!sumo || !root || !accepted || !decrease) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  if (state || !update) {
    SUMO_FRESH(fn, 2);  // only the full update over a branch is supported
    return GAN_FALSE;
  }
  if (!std::isfinite(lambda) || lambda < 0.0) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  if (first < 0) first = 0;
  if (!sumo->indices_valid && !bSumoSetStateIndices(sumo)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  if (!bSumoStoreParametersBranch(root, callbacks)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  if (sumo->residual_invalid || sumo->residual_branch != root) {
    sumo->residual = dSumoComputeResidualBranch(sumo, root, callbacks);
    sumo->residual_invalid = 0;
    sumo->residual_branch = root;
    if (sumo->info_snapshot) sumo->info_snapshot->valid = false;
  }
  if (!restoreInformation(sumo, root, update, first, last)) {
    if (sumo->info_snapshot) sumo->info_snapshot->valid = false;
    if (!bSumoBuildInformationBlocksBranch(sumo, root, update, first, last, callbacks)) {
      SUMO_ADD(fn, 1);
      return GAN_FALSE;
    }
    keepInformation(sumo, root, update, first, last);
  }
  if (lambda != 0.0) bDampInformationMatrixBranch(root, additive, lambda);
  int factor_error = 0;
  sumo->not_positive_definite = 0;
  if (!sbRecursiveEliminationBranch(sumo, root, update, first, last, &factor_error, callbacks)) {
    if (factor_error) {
      sumo->not_positive_definite = 1;  // the client raises lambda
      return GAN_TRUE;
    }
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  sbBackSubstitutionBranch(root, first, last);
  incrementRange(root, first, last);
  const double e = dSumoComputeResidualBranch(sumo, root, callbacks);
  if (!(e < sumo->residual)) {
    bSumoReinstateOldParametersBranch(sumo, root);
    return GAN_TRUE;
  }
  if (sumo->info_snapshot) sumo->info_snapshot->valid = false;  // the values moved
  sbAdjustInformationVectorBranch(root, first, last);
  *decrease = sumo->residual - e;
  sumo->residual = e;
  *accepted = 1;
  return GAN_TRUE;
}

Gan_Bool bSumoLevMarqOptimise(Sumo *sumo, Sumo_Branch *root, int first, int last, double lambda,
                              double factor, unsigned max_iterations, double tolerance,
                              unsigned *iterations, QuillonCallbackStruct *callbacks) {
  static const char *fn = "bSumoLevMarqOptimise";
  if (iterations) *iterations = 0;
  if (!sumo || !root || !(factor > 0.0 && factor < 1.0) || !(tolerance >= 0.0) ||
      !std::isfinite(lambda) || lambda < 0.0) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  for (unsigned i = 0; i < max_iterations; ++i) {
    int accepted = 0;
    double decrease = 0.0;
    if (!bSumoLevMarqIterationBranchGen(sumo, root, nullptr, 1, 1, first, lambda, last, &accepted,
                                        &decrease, callbacks)) {
      if (iterations) *iterations = i + 1;
      SUMO_ADD(fn, 1);
      return GAN_FALSE;
    }
    if (iterations) *iterations = i + 1;
    if (accepted) {
      if (sumo->residual == 0.0 || decrease <= tolerance * sumo->residual) return GAN_TRUE;
      lambda *= factor;
    } else {
      // Refusals with a damping this strong mean no step can lower the residual any more:
      // the values sit at a minimum (to rounding), unless the residual itself is unknown.
      if (sumo->residual == 0.0) return GAN_TRUE;
      if (lambda > 1e10) {
        if (sumo->not_positive_definite) {
          SUMO_FRESH(fn, 17);
          return GAN_FALSE;
        }
        if (sumo->residual < kLargest) return GAN_TRUE;
        break;
      }
      lambda = lambda == 0.0 ? 1e-6 : lambda / factor;
    }
  }
  SUMO_FRESH_N(fn, 20, max_iterations);
  return GAN_FALSE;
}
