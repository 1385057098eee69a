// Homography state models: the parameterisations of a region's motion state, their
// initialisation, reset and reads, and the scale observation of the projective model.
#include "sumo/rotation_angles.h"
#include "sumo/sumo_internal.h"

#include <cmath>
#include <cstring>

// Converts between nine-value or six-value matrices, stored row by row, and the shorter parameter
// vectors a state holds. Each init goes through typedInit: the type is set, a reset turns the
// matrix into that type's parameters, and the state is initialised in the optimiser. The reads
// check type and dimension, then rebuild the matrix, so reset and read must agree on the order of
// the parameters. A projective state also gets an observation of its squared norm, with
// bSumoHomog33ScaleH supplying value and derivative. A failure found here starts a fresh error
// trace; one reported by a callee is added to the callee's trace.
#define SUMO_SOURCE "sumo/sumo_homog33"

using namespace sumo_detail;

namespace {

bool finite(const double *p, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

// Fails, leaving the state as it was, when cross blocks already hang on it and n differs from its
// dimension: their rows or columns were sized for the old one. The data pointer is fetched after
// vSize, since sizing may move the storage.
bool setValues(Sumo_StateVector *s, const double *v, unsigned n) {
  if ((s->row || s->col) && stateDim(s) != n) return false;  // blocks sized for another dimension
  if (!vSize(&s->x.values, n)) return false;
  double *x = vData(&s->x.values);
  for (unsigned i = 0; i < n; ++i) x[i] = v[i];
  return true;
}

// The number of values a model code holds.
unsigned modelSize(int code) {
  switch (code) {
    case SUMO_HOMOG33: return 9;
    case SUMO_HOMOG33_ROTATION: return 3;
    case SUMO_AFF_HOMOG33: return 6;
    case SUMO_AFF_HOMOG33_TRANSLATION: return 2;
    case SUMO_AFF_HOMOG33_TRANS_SCALE: return 3;
    case SUMO_AFF_HOMOG33_TRANS_ROT_SCALE: return 4;
    default: return 0;
  }
}

bool isAffineFamily(int code) {
  return code == SUMO_AFF_HOMOG33 || code == SUMO_AFF_HOMOG33_TRANSLATION ||
         code == SUMO_AFF_HOMOG33_TRANS_SCALE || code == SUMO_AFF_HOMOG33_TRANS_ROT_SCALE;
}

// Gives s the parameterisation code, sets its values through reset (keeping the old code when
// that fails) and initialises it in sumo.
Gan_Bool typedInit(Sumo *sumo, Sumo_StateVector *s, int code, Gan_Bool (*reset)(Sumo_StateVector *, const double *),
                   const double *M, const char *fn) {
  const int old = s->x.type;
  s->x.type = code;
  if (!reset(s, M)) {
    s->x.type = old;
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  if (!bSumoStateVectorInit(sumo, s, nullptr)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  return GAN_TRUE;
}

// The N values read in double precision, handed back as floats.
template <int N>
Gan_Bool readAsFloat(const Sumo_StateVector *s, float *out, Gan_Bool (*read)(const Sumo_StateVector *, double *),
                     const char *fn) {
  double d[N];
  if (!out || !read(s, d)) {
    if (!out) SUMO_FRESH(fn, 32); else SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  for (int i = 0; i < N; ++i) out[i] = (float)d[i];
  return GAN_TRUE;
}

// The last angles a thread turned into values (the homography's nine or its derivative's 27) and
// those values: the runs of a pass read one state again and again, and its sines and cosines are
// the costly part.
struct AngleMemo {
  bool valid = false;
  double x[3];
  double v[27];
};

template <class F>
const double *fromAngles(AngleMemo &m, const double x[3], F compute) {
  if (!(m.valid && std::memcmp(m.x, x, sizeof m.x) == 0)) {
    compute(m.v);
    std::memcpy(m.x, x, sizeof m.x);
    m.valid = true;
  }
  return m.v;
}

Gan_Bool affInit(Sumo *sumo, Sumo_StateVector *s, const double A[6], int code, const char *fn) {
  if (!sumo || !s || !A) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  return typedInit(sumo, s, code, bSumoAffHomog33Reset, A, fn);
}

}  // namespace

Gan_Bool bSumoHomog33Reset(Sumo_StateVector *s, const double H[9]) {
  static const char *fn = "bSumoHomog33Reset";
  if (!s || !H || !finite(H, 9)) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  if (s->x.type == SUMO_HOMOG33) {
    // Scales to unit norm, which is the value the scale observation asks for. The identity has r =
    // sqrt(3), so its diagonal is stored as about 0.577 each: the same homography, since a common
    // factor doesn't change the mapping.
    double r = 0.0;
    for (int i = 0; i < 9; ++i) r += H[i] * H[i];
    r = std::sqrt(r);
    if (r == 0.0) {
      SUMO_FRESH(fn, 1);  // cannot be normalised
      return GAN_FALSE;
    }
    double v[9];
    for (int i = 0; i < 9; ++i) v[i] = H[i] / r;
    if (!setValues(s, v, 9)) {
      SUMO_FRESH(fn, 7);
      return GAN_FALSE;
    }
    return GAN_TRUE;
  }
  if (s->x.type == SUMO_HOMOG33_ROTATION) {
    // The matrix is read row by row and reduced to three angles; bSumoHomog33Read rebuilds the
    // nine entries from them.
    Gan_Matrix33 R = {H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8]};
    double v[3] = {0.0, 0.0, 0.0};
    vEulerAnglesFromMatrix33(&R, &v[0], &v[1], &v[2]);
    if (!setValues(s, v, 3)) {
      SUMO_FRESH(fn, 7);
      return GAN_FALSE;
    }
    return GAN_TRUE;
  }
  // The affine types end here too, even the six-parameter one that bSumoHomog33Read accepts; they
  // are set through bSumoAffHomog33Reset.
  SUMO_FRESH(fn, 12);
  return GAN_FALSE;
}

Gan_Bool bSumoHomog33Init(Sumo *sumo, Sumo_Workspace *ws, Sumo_StateVector *s, const double H[9],
                          int kind) {
  static const char *fn = "bSumoHomog33Init";
  if (!sumo || !s || !H) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  int code;
  if (kind == 1) code = SUMO_HOMOG33;
  else if (kind == 5) code = SUMO_HOMOG33_ROTATION;
  else {
    SUMO_FRESH(fn, 12);
    return GAN_FALSE;
  }
  if (!typedInit(sumo, s, code, bSumoHomog33Reset, H, fn)) return GAN_FALSE;
  // Three angles can't change the matrix's norm, so the rotation model has no free scale to hold.
  if (code != SUMO_HOMOG33) return GAN_TRUE;
  // Scale observation: 1000 (|H|^2 - 1)^2 keeps the nine values from drifting in scale.
  Gan_Vector zl, *z;
  Gan_SquMatrix Nl, *N;
  // Without a workspace the one-element measurement and weight are formed here and freed below.
  // With one, its t and W are borrowed and their former contents overwritten.
  bool local = ws == nullptr;
  if (local) {
    if (!vForm(&zl, 1)) {
      SUMO_FRESH(fn, 5);
      return GAN_FALSE;
    }
    if (!sForm(&Nl, 1)) {
      vFree(&zl);
      SUMO_FRESH(fn, 5);
      return GAN_FALSE;
    }
    z = &zl;
    N = &Nl;
  } else {
    z = &ws->t;
    N = &ws->W;
  }
  bool ok = vSize(z, 1) && sSize(N, 1);
  if (ok) {
    // The measurement is the wanted |H|^2 and the weight is 1000: at |H|^2 = 1.1 the term is 1000
    // * 0.1^2 = 10. If making the observation fails, s stays initialised in sumo without it.
    vData(z)[0] = 1.0;
    sSet(N, 0, 0, 1000.0);
    ok = pSumoObsH_va(sumo, z, N, bSumoHomog33ScaleH, nullptr, s, (Sumo_StateVector *)nullptr) != nullptr;
  }
  if (local) {
    vFree(&zl);
    sFree(&Nl);
  }
  if (!ok) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  return GAN_TRUE;
}

Gan_Bool bSumoHomog33Init(Sumo *sumo, Sumo_Workspace *ws, Sumo_StateVector *s, const double H[9]) {
  return bSumoHomog33Init(sumo, ws, s, H, 1);
}

Gan_Bool bSumoHomog33Read(const Sumo_StateVector *s, double H[9]) {
  static const char *fn = "bSumoHomog33Read";
  if (!s || !H) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  const int code = s->x.type;
  // The affine models with two, three or four parameters are refused here; bSumoAffHomog33Read
  // expands those.
  if (code != SUMO_HOMOG33 && code != SUMO_HOMOG33_ROTATION && code != SUMO_AFF_HOMOG33) {
    SUMO_FRESH(fn, 12);
    return GAN_FALSE;
  }
  if (stateDim(s) != modelSize(code)) {
    SUMO_FRESH(fn, 7);
    return GAN_FALSE;
  }
  const double *x = vData(&s->x.values);
  if (code == SUMO_HOMOG33) {
    for (int i = 0; i < 9; ++i) H[i] = x[i];
  } else if (code == SUMO_HOMOG33_ROTATION) {
    // One memo per thread needs no lock. It is separate from the one in
    // bSumoHomog33RotationJacobian, whose 27 derivatives are kept under the same kind of key.
    thread_local AngleMemo memo;
    const double *v = fromAngles(memo, x, [&](double *out) {
      const Gan_Matrix33 R = Matrix33FromEulerAngles(x[0], x[1], x[2]);
      const double e[9] = {R.xx, R.xy, R.xz, R.yx, R.yy, R.yz, R.zx, R.zy, R.zz};
      std::memcpy(out, e, sizeof e);
    });
    std::memcpy(H, v, sizeof(double) * 9);
  } else {
    // The six parameters are the top two rows; the bottom row is fixed at 0 0 1.
    for (int i = 0; i < 6; ++i) H[i] = x[i];
    H[6] = 0.0; H[7] = 0.0; H[8] = 1.0;
  }
  return GAN_TRUE;
}

Gan_Bool bSumoHomog33FRead(const Sumo_StateVector *s, float H[9]) {
  return readAsFloat<9>(s, H, bSumoHomog33Read, "bSumoHomog33FRead");
}

// Fills a 9 x 3 table by rows: dH[3 * j + k] is the derivative of matrix entry j by angle k. Entry
// yz (j = 5) by the second angle (k = 1) is therefore dH[16].
Gan_Bool bSumoHomog33RotationJacobian(const Sumo_StateVector *s, double dH[27]) {
  static const char *fn = "bSumoHomog33RotationJacobian";
  if (!s || !dH) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  if (s->x.type != SUMO_HOMOG33_ROTATION) {
    SUMO_FRESH(fn, 12);
    return GAN_FALSE;
  }
  if (stateDim(s) != 3) {
    SUMO_FRESH(fn, 7);
    return GAN_FALSE;
  }
  const double *x = vData(&s->x.values);
  thread_local AngleMemo memo;
  const double *v = fromAngles(memo, x, [&](double *out) {
    Gan_Matrix33 d[3];
    vMatrix33EulerAngleDerivatives(x[0], x[1], x[2], d);
    for (int k = 0; k < 3; ++k) {
      const Gan_Matrix33 &m = d[k];
      const double e[9] = {m.xx, m.xy, m.xz, m.yx, m.yy, m.yz, m.zx, m.zy, m.zz};
      for (int j = 0; j < 9; ++j) out[3 * j + k] = e[j];
    }
  });
  std::memcpy(dH, v, sizeof(double) * 27);
  return GAN_TRUE;
}

// Reduces a full affine matrix to what the state's type can express and drops the rest. The order
// of v in each case is the order bSumoAffHomog33Read expects.
Gan_Bool bSumoAffHomog33Reset(Sumo_StateVector *s, const double A[6]) {
  static const char *fn = "bSumoAffHomog33Reset";
  if (!s || !A || !finite(A, 6)) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  double v[6];
  unsigned n;
  switch (s->x.type) {
    case SUMO_AFF_HOMOG33:
      for (int i = 0; i < 6; ++i) v[i] = A[i];
      n = 6;
      break;
    case SUMO_AFF_HOMOG33_TRANSLATION:
      // The 2 x 2 part is discarded and reads back as the identity.
      v[0] = A[2]; v[1] = A[5];
      n = 2;
      break;
    case SUMO_AFF_HOMOG33_TRANS_SCALE:
      // The mean of the two diagonal entries is the single scale closest to both in least squares:
      // 1.1 and 0.9 give 1.0.
      v[0] = (A[0] + A[4]) / 2.0; v[1] = A[2]; v[2] = A[5];
      n = 3;
      break;
    case SUMO_AFF_HOMOG33_TRANS_ROT_SCALE:
      // The matrix form is [a -b; b a], so a averages the diagonal and b averages A[3] and -A[1].
      // With A = {1.1, -0.2, 5, 0.2, 0.9, 7} the values become {1.0, 5, 0.2, 7}, the second
      // translation coming last.
      v[0] = (A[0] + A[4]) / 2.0; v[1] = A[2]; v[2] = (A[3] - A[1]) / 2.0; v[3] = A[5];
      n = 4;
      break;
    default:
      SUMO_FRESH(fn, 12);
      return GAN_FALSE;
  }
  if (!setValues(s, v, n)) {
    SUMO_FRESH(fn, 7);
    return GAN_FALSE;
  }
  return GAN_TRUE;
}

Gan_Bool bSumoAffHomog33Init(Sumo *sumo, Sumo_StateVector *s, const double A[6]) {
  return affInit(sumo, s, A, SUMO_AFF_HOMOG33, "bSumoAffHomog33Init");
}
Gan_Bool bSumoAffHomog33InitTranslation(Sumo *sumo, Sumo_StateVector *s, const double A[6]) {
  return affInit(sumo, s, A, SUMO_AFF_HOMOG33_TRANSLATION, "bSumoAffHomog33InitTranslation");
}
Gan_Bool bSumoAffHomog33InitTransScale(Sumo *sumo, Sumo_StateVector *s, const double A[6]) {
  return affInit(sumo, s, A, SUMO_AFF_HOMOG33_TRANS_SCALE, "bSumoAffHomog33InitTransScale");
}
Gan_Bool bSumoAffHomog33InitTransRotScale(Sumo *sumo, Sumo_StateVector *s, const double A[6]) {
  return affInit(sumo, s, A, SUMO_AFF_HOMOG33_TRANS_ROT_SCALE, "bSumoAffHomog33InitTransRotScale");
}

Gan_Bool bSumoAffHomog33Read(const Sumo_StateVector *s, double A[6]) {
  static const char *fn = "bSumoAffHomog33Read";
  if (!s || !A) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  const int code = s->x.type;
  if (!isAffineFamily(code)) {
    SUMO_FRESH(fn, 12);
    return GAN_FALSE;
  }
  if (stateDim(s) != modelSize(code)) {
    SUMO_FRESH(fn, 7);
    return GAN_FALSE;
  }
  const double *x = vData(&s->x.values);
  switch (code) {
    case SUMO_AFF_HOMOG33:
      for (int i = 0; i < 6; ++i) A[i] = x[i];
      break;
    case SUMO_AFF_HOMOG33_TRANSLATION:
      A[0] = 1.0; A[1] = 0.0; A[2] = x[0];
      A[3] = 0.0; A[4] = 1.0; A[5] = x[1];
      break;
    case SUMO_AFF_HOMOG33_TRANS_SCALE:
      A[0] = x[0]; A[1] = 0.0; A[2] = x[1];
      A[3] = 0.0; A[4] = x[0]; A[5] = x[2];
      break;
    // isAffineFamily has already turned other codes away, so this is the four-parameter model.
    // Values {0, 5, 1, 7} give a quarter turn plus a shift, taking the point (1, 0) to (5, 8).
    default:  // translation, rotation and scale
      A[0] = x[0]; A[1] = -x[2]; A[2] = x[1];
      A[3] = x[2]; A[4] = x[0]; A[5] = x[3];
      break;
  }
  return GAN_TRUE;
}

Gan_Bool bSumoAffHomog33FRead(const Sumo_StateVector *s, float A[6]) {
  return readAsFloat<6>(s, A, bSumoAffHomog33Read, "bSumoAffHomog33FRead");
}

// Writes the 1 x n derivative row of a norm term, factor * H[i] per parameter. For the affine
// model n is 6, because the constant bottom row has no parameters, and H[6] to H[8] aren't read.
Gan_Bool bSumoHomog33FillJacobian1(Gan_Matrix *J, const double H[9], int code, double factor) {
  static const char *fn = "bSumoHomog33FillJacobian1";
  if (!J || !H) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  unsigned n;
  switch (code) {
    case SUMO_HOMOG33: n = 9; break;
    case SUMO_HOMOG33_ROTATION: n = 3; break;  // a rotation keeps its norm: zero row
    case SUMO_AFF_HOMOG33: n = 6; break;
    default:
      SUMO_FRESH(fn, 12);
      return GAN_FALSE;
  }
  if (!mSize(J, 1, n)) {
    SUMO_FRESH(fn, 5);
    return GAN_FALSE;
  }
  double *j = mData(J);
  for (unsigned i = 0; i < n; ++i) j[i] = code == SUMO_HOMOG33_ROTATION ? 0.0 : factor * H[i];
  return GAN_TRUE;
}

// The observation function behind the scale term: the value is |H|^2, without a square root, so
// its derivative is simply 2 H[i]. The value and the Jacobian are each computed when their output
// is given, so a caller may ask for either alone.
Gan_Bool bSumoHomog33ScaleH(Sumo *sumo, Sumo_Workspace *ws, Sumo_StateVector **states, int count,
                            Sumo_Vector *z, Gan_Vector *out, Gan_Matrix **J, Gan_Matrix *Jz) {
  static const char *fn = "bSumoHomog33ScaleH";
  (void)sumo; (void)ws; (void)z; (void)Jz;
  if (!states || count < 1 || !states[0]) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  double H[9];
  if (!bSumoHomog33Read(states[0], H)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  if (out) {
    if (!vSize(out, 1)) {
      SUMO_FRESH(fn, 5);
      return GAN_FALSE;
    }
    double s = 0.0;
    for (int i = 0; i < 9; ++i) s += H[i] * H[i];
    vData(out)[0] = s;
  }
  // The factor 2.0 belongs to the squared norm: an entry of 0.5 gives a derivative of 1.0.
  if (J && J[0] && !bSumoHomog33FillJacobian1(J[0], H, states[0]->x.type, 2.0)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  return GAN_TRUE;
}
