#include "sumo/rotation_angles.h"

#include <cmath>

namespace {

struct M3 {
  double m[3][3];
};

M3 mul(const M3 &a, const M3 &b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += a.m[i][k] * b.m[k][j];
      r.m[i][j] = s;
    }
  return r;
}

M3 rx(double u) {
  const double c = std::cos(u), s = std::sin(u);
  return M3{{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
}
M3 ry(double v) {
  const double c = std::cos(v), s = std::sin(v);
  return M3{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}
M3 rz(double w) {
  const double c = std::cos(w), s = std::sin(w);
  return M3{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

// The derivatives of rx, ry and rz with respect to their angles.
M3 drx(double u) {
  const double c = std::cos(u), s = std::sin(u);
  return M3{{{0, 0, 0}, {0, -s, c}, {0, -c, -s}}};
}
M3 dry(double v) {
  const double c = std::cos(v), s = std::sin(v);
  return M3{{{-s, 0, c}, {0, 0, 0}, {-c, 0, -s}}};
}
M3 drz(double w) {
  const double c = std::cos(w), s = std::sin(w);
  return M3{{{-s, -c, 0}, {c, -s, 0}, {0, 0, 0}}};
}

Gan_Matrix33 toGan(const M3 &r) {
  Gan_Matrix33 g;
  g.xx = r.m[0][0]; g.xy = r.m[0][1]; g.xz = r.m[0][2];
  g.yx = r.m[1][0]; g.yy = r.m[1][1]; g.yz = r.m[1][2];
  g.zx = r.m[2][0]; g.zy = r.m[2][1]; g.zz = r.m[2][2];
  return g;
}

M3 fromGan(const Gan_Matrix33 &g) {
  return M3{{{g.xx, g.xy, g.xz}, {g.yx, g.yy, g.yz}, {g.zx, g.zy, g.zz}}};
}

// M = R * Ry(v)^T: what is left of R once the rotation about y has been taken off.
M3 withoutY(const M3 &R, double v) {
  const double c = std::cos(v), s = std::sin(v);
  const M3 ryT{{{c, 0, -s}, {0, 1, 0}, {s, 0, c}}};
  return mul(R, ryT);
}

double wrapAbovePi(double a) { return a > M_PI ? a - 2.0 * M_PI : a; }

}  // namespace

Gan_Matrix33 Matrix33FromEulerAngles(double u, double v, double w) {
  return toGan(mul(mul(rx(u), rz(w)), ry(v)));
}

void vMatrix33EulerAngleDerivatives(double u, double v, double w, Gan_Matrix33 d[3]) {
  const M3 X = rx(u), Y = ry(v), Z = rz(w);
  d[0] = toGan(mul(mul(drx(u), Z), Y));
  d[1] = toGan(mul(mul(X, Z), dry(v)));
  d[2] = toGan(mul(mul(X, drz(w)), Y));
}

void vEulerAnglesFromMatrix33(const Gan_Matrix33 *Rg, double *u, double *v, double *w) {
  const M3 R = fromGan(*Rg);
  // Gimbal lock: the first row is (0, -sin w, 0), so w = +-pi/2 and only u + v (w > 0) or
  // u - v (w < 0) is determined; take v = 0.
  if (std::fabs(R.m[0][2]) + std::fabs(R.m[0][0]) < 1e-12) {
    if (R.m[0][1] <= 0.0) {
      *w = M_PI / 2.0;
      *v = 0.0;
      *u = std::atan2(R.m[1][2], R.m[1][0]);
    } else {
      *w = -M_PI / 2.0;
      *v = 0.0;
      *u = std::atan2(R.m[1][2], -R.m[1][0]);
    }
    return;
  }
  // The first row is (cw cv, -sw, cw sv): v is atan2(R02, R00) or that plus pi, whichever
  // leaves cos w positive. Any v of the two gives M = R Ry(v)^T of the form Rx(u) Rz(w).
  double vv = wrapAbovePi(std::atan2(R.m[0][2], R.m[0][0]) + M_PI);
  M3 M = withoutY(R, vv);
  double ww = std::atan2(-M.m[0][1], M.m[0][0]);
  if (std::fabs(ww) <= M_PI / 2.0) {
    const double uu = std::atan2(M.m[1][2], M.m[2][2]);
    if (std::fabs(uu) <= M_PI / 2.0) {
      *u = uu;
      *v = vv;
      *w = ww;
      return;
    }
  }
  vv = wrapAbovePi(vv + M_PI);
  M = withoutY(R, vv);
  ww = std::atan2(-M.m[0][1], M.m[0][0]);
  // u always from this attempt's M, so the three angles stay one consistent decomposition
  // even when w ends outside [-pi/2, pi/2].
  *u = std::atan2(M.m[1][2], M.m[2][2]);
  *v = vv;
  *w = ww;
}
