// Camera models, their operation tables and the conversions between double and float cameras.
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "gan_image_core.h"

namespace {

// Projects points and lines into an image and back, with or without lens distortion, for cameras
// in double and single precision. A call enters through a public wrapper that looks up the
// operation in the camera's own funcs table; the built-in operations copy the camera into a Model,
// compute in double and round when storing. They share one table per precision and tell the models
// apart by type. Building a camera sets the common fields first, since that step clears the
// record; parameters, maps and funcs are filled afterwards. The mutex-guarded slots hold
// operations registered for the two corner warp types.
const char* const F = "gandalf/camera";

// Model parameters in double precision, taken from either camera form.
struct Model {
  int type;
  double fx, fy, x0, y0, zh;
  double par[GAN_CAMERA_NPARAMS];
  // A double camera fills st_img, a float camera fills st_tab with tw and th; the pair not used
  // stays null or zero. Index 0 is the map that adds distortion, index 1 the one that removes it.
  const Gan_Image* st_img[2];
  const float* st_tab[2];
  unsigned tw[2], th[2];
};

// Maps and tables are taken over as pointers, so a Model must not outlive the memory the camera
// refers to.
Model model_of(const Gan_Camera* c) {
  Model m{};
  m.type = c->type;
  m.fx = c->fx; m.fy = c->fy; m.x0 = c->x0; m.y0 = c->y0; m.zh = c->zh;
  for (int i = 0; i < GAN_CAMERA_NPARAMS; ++i) m.par[i] = c->nonlinear.par[i];
  m.st_img[0] = c->st_map[0];
  m.st_img[1] = c->st_map[1];
  return m;
}
Model model_of(const Gan_Camera_f* c) {
  Model m{};
  m.type = c->type;
  m.fx = c->fx; m.fy = c->fy; m.x0 = c->x0; m.y0 = c->y0; m.zh = c->zh;
  for (int i = 0; i < GAN_CAMERA_NPARAMS; ++i) m.par[i] = c->nonlinear.par[i];
  for (int k = 0; k < 2; ++k) {
    m.st_tab[k] = c->st_table[k];
    m.tw[k] = c->st_width[k];
    m.th[k] = c->st_height[k];
  }
  return m;
}

// Serves both as a homogeneous image point, read through to_pixel, and as a point or ray in camera
// space.
struct P3 { double x, y, z; };

// Image point -> pixel position; false for z = 0.
bool to_pixel(const Model& m, const P3& p, double& px, double& py) {
  // Non-finite input fails here as well; the second test at the end catches a division that
  // overflows for a tiny z. px and py may already have been written when that one fails, so use
  // them only after a true result.
  if (p.z == 0.0 || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
  // With zh = 2 the points (10, 4, 2) and (5, 2, 1) both give pixel (10, 4): the overall scale of
  // the vector drops out.
  px = p.x * m.zh / p.z;
  py = p.y * m.zh / p.z;
  if (m.zh == 0.0) {  // no homogeneous scale: the point is taken as a pixel position
    px = p.x / p.z;
    py = p.y / p.z;
  }
  return std::isfinite(px) && std::isfinite(py);
}

// Distortion of normalised coordinates (a, b) for models 1, 2, 9; code 27 past the fold.
int distort_ab(const Model& m, double a, double b, double& ad, double& bd) {
  if (m.type == GAN_RADIAL_DISTORTION_1 || m.type == GAN_RADIAL_DISTORTION_2) {
    double K1 = m.par[0], K2 = m.type == GAN_RADIAL_DISTORTION_2 ? m.par[1] : 0.0;
    double r2 = a * a + b * b;
    double d = 1.0 + r2 * (K1 + r2 * K2);
    double dd = K1 + 2.0 * K2 * r2;
    // The left side is the derivative of the distorted radius r * d, that is 1 + 3 K1 r^2 + 5 K2
    // r^4. Once it reaches 0 the distorted radius stops growing and two radii would share one
    // image position. With K1 = -0.5, K2 = 0 and (a, b) = (1, 0), d is 0.5 and the sum is 0.5 - 1
    // = -0.5, so the point is refused.
    if (d + 2.0 * r2 * dd <= 0.0) return GAN_ERROR_OUTSIDE_CAMERA;
    ad = d * a;
    bd = d * b;
    return 0;
  }
  if (m.type == GAN_XY_DISTORTION_4) {
    double cxx = m.par[0], cxy = m.par[1], cyx = m.par[2], cyy = m.par[3];
    double a2 = a * a, b2 = b * b;
    // Jacobian of (ad, bd) with respect to (a, b). A determinant of 0 or less marks the fold, as
    // the radial derivative does above. undistort_ab and op_project repeat these formulas, so a
    // change to the model has to be made in each of them.
    double j00 = 1 + 3 * cxx * a2 + cxy * b2, j01 = 2 * cxy * a * b;
    double j10 = 2 * cyx * a * b, j11 = 1 + cyx * a2 + 3 * cyy * b2;
    if (j00 * j11 - j01 * j10 <= 0.0) return GAN_ERROR_OUTSIDE_CAMERA;
    ad = a * (1 + cxx * a2 + cxy * b2);
    bd = b * (1 + cyx * a2 + cyy * b2);
    return 0;
  }
  ad = a;
  bd = b;
  return 0;
}

// Inverse of distort_ab by Newton's method from (a, b) (the start) towards target (ad, bd).
int undistort_ab(const Model& m, double ad, double bd, double& a, double& b) {
  if (m.type == GAN_RADIAL_DISTORTION_1 || m.type == GAN_RADIAL_DISTORTION_2) {
    double K1 = m.par[0], K2 = m.type == GAN_RADIAL_DISTORTION_2 ? m.par[1] : 0.0;
    double rd = std::hypot(ad, bd);
    // The centre maps to itself; returning here also keeps the final scaling by r / rd from
    // dividing 0 by 0.
    if (rd == 0.0) {
      a = b = 0.0;
      return 0;
    }
    // Radial distortion keeps the direction, so one unknown, the undistorted radius, is enough.
    // Just the length of the start is used; a zero or non-finite start falls back to the distorted
    // radius.
    double r = std::hypot(a, b);
    if (!(r > 0.0) || !std::isfinite(r)) r = rd;
    for (int it = 0; it < 100; ++it) {
      double r2 = r * r;
      // Example with K1 = 0.1, K2 = 0, rd = 1.1 and start r = 1.1: f = 0.1331, df = 1.363, so r
      // becomes about 1.0023 and then settles at 1, since 1 * (1 + 0.1) = 1.1.
      double f = r * (1.0 + r2 * (K1 + r2 * K2)) - rd;
      double df = 1.0 + 3.0 * K1 * r2 + 5.0 * K2 * r2 * r2;
      // Written as a negated comparison so that NaN fails too. A slope of 0 or less means the
      // iterate has passed the fold, where Newton steps would lead to the wrong branch.
      if (!(df > 0.0)) return GAN_ERROR_OUTSIDE_CAMERA;
      double step = f / df;
      r -= step;
      if (!(r >= 0.0) || !std::isfinite(r)) return GAN_ERROR_OUTSIDE_CAMERA;
      if (std::fabs(step) <= 1e-14 * (1.0 + r)) {
        double r2n = r * r;
        // The slope was tested before the last step moved r, so it is tested again at the accepted
        // radius.
        if (!(1.0 + 3.0 * K1 * r2n + 5.0 * K2 * r2n * r2n > 0.0)) return GAN_ERROR_OUTSIDE_CAMERA;
        a = ad * r / rd;
        b = bd * r / rd;
        return 0;
      }
    }
    return GAN_ERROR_NO_CONVERGENCE;
  }
  if (m.type == GAN_XY_DISTORTION_4) {
    double cxx = m.par[0], cxy = m.par[1], cyx = m.par[2], cyy = m.par[3];
    // A non-finite start would spoil each later iterate, so the distorted position replaces it.
    if (!std::isfinite(a) || !std::isfinite(b)) {
      a = ad;
      b = bd;
    }
    for (int it = 0; it < 100; ++it) {
      double a2 = a * a, b2 = b * b;
      double fa = a * (1 + cxx * a2 + cxy * b2) - ad, fb = b * (1 + cyx * a2 + cyy * b2) - bd;
      double j00 = 1 + 3 * cxx * a2 + cxy * b2, j01 = 2 * cxy * a * b;
      double j10 = 2 * cyx * a * b, j11 = 1 + cyx * a2 + 3 * cyy * b2;
      double det = j00 * j11 - j01 * j10;
      if (!(det > 0.0)) return GAN_ERROR_OUTSIDE_CAMERA;
      // Newton step J^-1 (fa, fb), with the 2x2 inverse written out; det is known to be positive
      // at this point.
      double sa = (j11 * fa - j01 * fb) / det, sb = (j00 * fb - j10 * fa) / det;
      a -= sa;
      b -= sb;
      if (!std::isfinite(a) || !std::isfinite(b)) return GAN_ERROR_OUTSIDE_CAMERA;
      // The tolerance is absolute near the centre and relative for large coordinates, through the
      // 1 + |a| + |b| factor.
      if (std::fabs(sa) + std::fabs(sb) <= 1e-14 * (1.0 + std::fabs(a) + std::fabs(b))) return 0;
    }
    return GAN_ERROR_NO_CONVERGENCE;
  }
  a = ad;
  b = bd;
  return 0;
}

// Bilinear S,T lookup in map k at map position (mx, my); false outside.
bool st_sample(const Model& m, int k, double mx, double my, double& S, double& T) {
  unsigned W, H;
  if (m.st_tab[k]) {
    W = m.tw[k];
    H = m.th[k];
  } else if (m.st_img[k]) {
    W = m.st_img[k]->width;
    H = m.st_img[k]->height;
  } else {
    return false;
  }
  // The negated tests also reject NaN before the casts to size_t below, which need a non-negative
  // value in range. The far edge is included: with W = 4, mx = 3 is accepted and 3.01 is not.
  if (W == 0 || H == 0 || !(mx >= 0.0) || !(my >= 0.0) || mx > W - 1.0 || my > H - 1.0) return false;
  size_t x0 = (size_t)mx, y0 = (size_t)my;
  // On the last column or row the neighbour is the sample itself. The fraction is 0 there, so its
  // weight is 0, but the read must still stay inside the map.
  size_t x1 = x0 + 1 < W ? x0 + 1 : x0, y1 = y0 + 1 < H ? y0 + 1 : y0;
  double fx = mx - x0, fy = my - y0;
  double v[4][2];
  size_t xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
  for (int i = 0; i < 4; ++i) {
    if (m.st_tab[k]) {
      // Tables hold S and T interleaved, row by row without padding, as gan_cameraf_from_camera_q
      // writes them.
      const float* t = m.st_tab[k] + 2 * (ys[i] * W + xs[i]);
      v[i][0] = t[0];
      v[i][1] = t[1];
    } else {
      // Room for four channels, because a map image may have more than the two that are read.
      double px[4] = {0, 0, 0, 0};
      gan::decode_row(m.st_img[k], ys[i], xs[i], 1, px);
      v[i][0] = px[0];
      v[i][1] = px[1];
    }
  }
  S = (1 - fx) * (1 - fy) * v[0][0] + fx * (1 - fy) * v[1][0] + (1 - fx) * fy * v[2][0] + fx * fy * v[3][0];
  T = (1 - fx) * (1 - fy) * v[0][1] + fx * (1 - fy) * v[1][1] + (1 - fx) * fy * v[2][1] + fx * fy * v[3][1];
  return std::isfinite(S) && std::isfinite(T);
}

// Looks a pixel up in map k and turns the stored S and T, fractions of the map's size, back into a
// pixel position. The distortion polynomials and the focal lengths play no part.
int st_map_point(const Model& m, int k, double px, double py, double& ox, double& oy) {
  unsigned W = m.st_tab[k] ? m.tw[k] : (m.st_img[k] ? m.st_img[k]->width : 0);
  unsigned H = m.st_tab[k] ? m.th[k] : (m.st_img[k] ? m.st_img[k]->height : 0);
  // The inverse map is optional when the camera is built, so its absence is reported as an
  // operation not available, whereas an absent forward map counts as a malformed camera.
  if (!m.st_tab[k] && !m.st_img[k]) return k == 1 ? GAN_ERROR_NOT_IMPLEMENTED : GAN_ERROR_INCOMPATIBLE;
  // Integer halves: W = 5 gives 2. The principal point falls on map position (W/2, H/2), and the
  // same offset is used on the way in and out. With W = 4 and x0 = 100, pixel 101 reads column 3;
  // a stored S of 0.5 there gives 0.5 * 4 - 2 + 100 = 100.
  double hw = W / 2, hh = H / 2;
  double S, T;
  if (!st_sample(m, k, px - m.x0 + hw, py - m.y0 + hh, S, T)) return GAN_ERROR_OUTSIDE_CAMERA;
  ox = S * W - hw + m.x0;
  oy = T * H - hh + m.y0;
  return 0;
}

// Rotation taking scene directions into the panorama's frame; op_project applies R and
// op_backproject its transpose. The first two parameters are the yaw and pitch in radians.
void equirect_R(const Model& m, double R[3][3]) {
  double ca = std::cos(m.par[0]), sa = std::sin(m.par[0]), cb = std::cos(m.par[1]), sb = std::sin(m.par[1]);
  // Ry(yaw) * Rx(pitch)
  double Ry[3][3] = {{ca, 0, sa}, {0, 1, 0}, {-sa, 0, ca}};
  // With these signs the scene's z axis (0, 0, 1) goes to (sa cb, sb, ca cb), so it appears at
  // longitude yaw and latitude pitch while |pitch| is below a quarter turn.
  double Rx[3][3] = {{1, 0, 0}, {0, cb, sb}, {0, -sb, cb}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      R[i][j] = 0;
      for (int k = 0; k < 3; ++k) R[i][j] += Ry[i][k] * Rx[k][j];
    }
}

// ---- the generic operations (codes returned, 0 on success) ----
int op_add_distortion(const Model& m, const P3& in, P3& out) {
  // These two types pass the point through with its scale untouched, even when z is 0. The
  // panorama mapping is done wholly in op_project and op_backproject.
  if (m.type == GAN_LINEAR_CAMERA || m.type == GAN_EQUIRECTANGULAR_CAMERA) {
    out = in;
    return 0;
  }
  double px, py;
  if (!to_pixel(m, in, px, py)) return GAN_ERROR_OUTSIDE_CAMERA;
  double ox, oy;
  if (m.type == GAN_ST_MAP_CAMERA) {
    int code = st_map_point(m, 0, px, py, ox, oy);
    if (code) return code;
  } else {
    double ad, bd;
    // Dividing by fx and fy relies on set_common_fields having refused zero focal lengths.
    int code = distort_ab(m, (px - m.x0) / m.fx, (py - m.y0) / m.fy, ad, bd);
    if (code) return code;
    ox = m.x0 + m.fx * ad;
    oy = m.y0 + m.fy * bd;
  }
  // The third coordinate is chosen so that to_pixel gives back exactly this pixel position: it
  // multiplies by zh and divides by z, or just divides by 1 when zh is 0.
  out = P3{ox, oy, m.zh == 0.0 ? 1.0 : m.zh};
  return 0;
}

// start is an earlier undistorted image point, used to begin Newton's method close to the answer;
// it may be null. ST maps are looked up directly and ignore it.
int op_remove_distortion(const Model& m, const P3& in, P3& out, const P3* start) {
  if (m.type == GAN_LINEAR_CAMERA || m.type == GAN_EQUIRECTANGULAR_CAMERA) {
    out = in;
    return 0;
  }
  double px, py;
  if (!to_pixel(m, in, px, py)) return GAN_ERROR_OUTSIDE_CAMERA;
  double ox, oy;
  if (m.type == GAN_ST_MAP_CAMERA) {
    int code = st_map_point(m, 1, px, py, ox, oy);
    if (code) return code;
  } else {
    double ad = (px - m.x0) / m.fx, bd = (py - m.y0) / m.fy;
    double a = ad, b = bd;
    double spx, spy;
    // A start that has no pixel position is dropped silently, and the iteration begins at the
    // distorted point.
    if (start && to_pixel(m, *start, spx, spy)) {
      a = (spx - m.x0) / m.fx;
      b = (spy - m.y0) / m.fy;
    }
    int code = undistort_ab(m, ad, bd, a, b);
    if (code) return code;
    ox = m.x0 + m.fx * a;
    oy = m.y0 + m.fy * b;
  }
  out = P3{ox, oy, m.zh == 0.0 ? 1.0 : m.zh};
  return 0;
}

// HX, when not null, receives the 2x2 Jacobian, row by row, of the pixel position with respect to
// the normalised coordinates (X/Z, Y/Z), not with respect to X itself.
int op_project(const Model& m, const P3& X, P3& p, double* HX) {
  double zh = m.zh == 0.0 ? 1.0 : m.zh;
  if (m.type == GAN_EQUIRECTANGULAR_CAMERA) {
    double R[3][3];
    equirect_R(m, R);
    double q[3];
    for (int i = 0; i < 3; ++i) q[i] = R[i][0] * X.x + R[i][1] * X.y + R[i][2] * X.z;
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    // The zero vector has no direction, and an overflowing length would make the latitude
    // meaningless.
    if (!(n > 0.0) || !std::isfinite(n)) return GAN_ERROR_OUTSIDE_CAMERA;
    double lon = std::atan2(q[0], q[2]);
    double s = q[1] / n;
    // Rounding can push the ratio just past 1 in size, where asin would return NaN, hence the
    // clamp.
    double lat = std::asin(s < -1.0 ? -1.0 : s > 1.0 ? 1.0 : s);
    // fx and fy act as pixels per radian here. With fx = 100 and x0 = 200, the rotated direction
    // (1, 0, 1) has longitude pi/4 and lands at about 278.5.
    p = P3{m.fx * lon + m.x0, m.fy * lat + m.y0, zh};
    // The point is set before this return, but finish stores nothing on an error code, so asking
    // for a Jacobian makes the whole call fail.
    if (HX) return GAN_ERROR_NOT_IMPLEMENTED;
    return 0;
  }
  // Points with negative z are accepted and projected through the centre: (1, 0, -1) lands where
  // (-1, 0, 1) does.
  if (X.z == 0.0 || !std::isfinite(X.x / X.z) || !std::isfinite(X.y / X.z)) return GAN_ERROR_OUTSIDE_CAMERA;
  double a = X.x / X.z, b = X.y / X.z;
  P3 lin{m.fx * a + m.x0, m.fy * b + m.y0, zh};
  if (HX) {
    double j00 = 1, j01 = 0, j10 = 0, j11 = 1;
    if (m.type == GAN_RADIAL_DISTORTION_1 || m.type == GAN_RADIAL_DISTORTION_2) {
      double K1 = m.par[0], K2 = m.type == GAN_RADIAL_DISTORTION_2 ? m.par[1] : 0.0;
      double r2 = a * a + b * b, d = 1 + r2 * (K1 + r2 * K2), dd = K1 + 2 * K2 * r2;
      // Derivative of a * d(r^2), using d(r^2)/da = 2a; dd is the derivative of d with respect to
      // r^2. The two off-diagonal terms are equal for radial distortion.
      j00 = d + 2 * a * a * dd;
      j01 = 2 * a * b * dd;
      j10 = 2 * a * b * dd;
      j11 = d + 2 * b * b * dd;
    } else if (m.type == GAN_XY_DISTORTION_4) {
      double cxx = m.par[0], cxy = m.par[1], cyx = m.par[2], cyy = m.par[3];
      j00 = 1 + 3 * cxx * a * a + cxy * b * b;
      j01 = 2 * cxy * a * b;
      j10 = 2 * cyx * a * b;
      j11 = 1 + cyx * a * a + 3 * cyy * b * b;
    } else if (m.type != GAN_LINEAR_CAMERA) {
      // ST maps have no analytic derivative here.
      return GAN_ERROR_NOT_IMPLEMENTED;
    }
    // The chain rule from distorted coordinates to pixels adds one focal length per row.
    HX[0] = m.fx * j00;
    HX[1] = m.fx * j01;
    HX[2] = m.fy * j10;
    HX[3] = m.fy * j11;
  }
  // The linear image point is distorted last; for a linear camera this returns it unchanged, with
  // z equal to the homogeneous scale.
  return op_add_distortion(m, lin, p);
}

// Yields a ray, not a position: a unit vector for the equirectangular model, and a vector with z =
// 1 for the others.
int op_backproject(const Model& m, const P3& p, P3& X, const P3* start) {
  double px, py;
  if (m.type == GAN_EQUIRECTANGULAR_CAMERA) {
    if (!to_pixel(m, p, px, py)) return GAN_ERROR_OUTSIDE_CAMERA;
    double lon = (px - m.x0) / m.fx, lat = (py - m.y0) / m.fy;
    // Latitude ends at the poles, so rows beyond them have no ray. Longitude is just required to
    // be finite, and columns more than a full turn apart repeat the same directions.
    if (!(std::fabs(lat) <= M_PI / 2) || !std::isfinite(lon)) return GAN_ERROR_OUTSIDE_CAMERA;
    double d[3] = {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
    double R[3][3];
    equirect_R(m, R);
    // Multiplies by the transpose of R, which is its inverse, hence the swapped indices compared
    // with op_project.
    X = P3{R[0][0] * d[0] + R[1][0] * d[1] + R[2][0] * d[2], R[0][1] * d[0] + R[1][1] * d[1] + R[2][1] * d[2],
           R[0][2] * d[0] + R[1][2] * d[1] + R[2][2] * d[2]};
    return 0;
  }
  P3 u;
  int code = op_remove_distortion(m, p, u, start);
  if (code) return code;
  // The scale has to be removed again, since a linear camera hands p back as given and its z need
  // not equal zh.
  if (!to_pixel(m, u, px, py)) return GAN_ERROR_OUTSIDE_CAMERA;
  X = P3{(px - m.x0) / m.fx, (py - m.y0) / m.fy, 1.0};
  return 0;
}

// ---- wrappers for the two camera forms ----
template <typename V>
P3 p3(const V* v) { return P3{(double)v->x, (double)v->y, (double)v->z}; }
inline void store(const P3& p, Gan_Vector3* v) { *v = Gan_Vector3{p.x, p.y, p.z}; }
inline void store(const P3& p, Gan_Vector3_f* v) { *v = Gan_Vector3_f{(float)p.x, (float)p.y, (float)p.z}; }

// Common end of the point operations. On an error code neither the output nor the position state
// is touched, so a state keeps its last good solution. On success *error_code is not written, so
// callers must test the return value. Cam cannot be deduced from the arguments and is named at
// each call.
template <typename Cam, typename V, typename Pos>
Gan_Bool finish(int code, const char* func, int* error_code, const P3& in, const P3& out, V* v, Pos* pos) {
  if (code) {
    // A caller that passes error_code gets just the number, with no trace record, which suits
    // loops where points outside the camera are expected.
    if (error_code)
      *error_code = code;
    else
      gan_err_register_fresh(func, code, F, __LINE__, "");
    return GAN_FALSE;
  }
  store(out, v);
  if (pos) {
    pos->valid = 1;
    // in is a copy made before the computation, so it is still the true input when the caller uses
    // one vector for both input and output.
    store(in, &pos->last_in);
    store(out, &pos->last_out);
  }
  return GAN_TRUE;
}

template <typename Cam, typename V, typename Pos, typename M22>
Gan_Bool t_project(const Cam* cam, const V* X, V* p, Pos* pos, M22* HX, void* HC, int* error_code) {
  if (!cam || !X || !p) {
    GAN_CAM_FAIL(F, error_code, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  // HC has no implementation in the built-in models; it must be null, or the call fails before any
  // projection.
  if (HC) {
    GAN_CAM_FAIL(F, error_code, GAN_ERROR_NOT_IMPLEMENTED);
    return GAN_FALSE;
  }
  Model m = model_of(cam);
  P3 in = p3(X), out{};
  double J[4];
  int code = op_project(m, in, out, HX ? J : nullptr);
  // J is filled in just when op_project succeeds, so HX is left alone on failure.
  if (!code && HX) *HX = M22{(decltype(HX->xx))J[0], (decltype(HX->xx))J[1], (decltype(HX->xx))J[2], (decltype(HX->xx))J[3]};
  return finish<Cam>(code, "point_project", error_code, in, out, p, pos);
}

template <typename Cam, typename V, typename Pos>
Gan_Bool t_backproject(const Cam* cam, const V* p, V* X, Pos* pos, int* error_code) {
  if (!cam || !p || !X) {
    GAN_CAM_FAIL(F, error_code, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  Model m = model_of(cam);
  P3 in = p3(p), out{}, start{};
  // last_out is read here as a ray, while t_remove reads it as an undistorted image point. Keep a
  // separate state for each operation, or Newton's method starts from coordinates of the wrong
  // kind.
  bool use_start = pos && pos->valid;
  if (use_start) start = p3(&pos->last_out);
  // The stored solution here is a ray; restart from it through projection without distortion.
  P3 s_img{};
  const P3* sp = nullptr;
  if (use_start && start.z != 0.0 && m.type != GAN_EQUIRECTANGULAR_CAMERA) {
    // With fx = 100 and x0 = 50, a stored ray (0.2, 0, 1) restarts at pixel column 70.
    s_img = P3{m.fx * start.x / start.z + m.x0, m.fy * start.y / start.z + m.y0, m.zh == 0.0 ? 1.0 : m.zh};
    sp = &s_img;
  }
  int code = op_backproject(m, in, out, sp);
  return finish<Cam>(code, "point_backproject", error_code, in, out, X, pos);
}

template <typename Cam, typename V, typename Pos>
Gan_Bool t_add(const Cam* cam, const V* pu, V* pd, Pos* pos, int* error_code) {
  if (!cam || !pu || !pd) {
    GAN_CAM_FAIL(F, error_code, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  Model m = model_of(cam);
  P3 in = p3(pu), out{};
  int code = op_add_distortion(m, in, out);
  return finish<Cam>(code, "point_add_distortion", error_code, in, out, pd, pos);
}

template <typename Cam, typename V, typename Pos>
Gan_Bool t_remove(const Cam* cam, const V* pd, V* pu, Pos* pos, int* error_code) {
  if (!cam || !pd || !pu) {
    GAN_CAM_FAIL(F, error_code, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  Model m = model_of(cam);
  P3 in = p3(pd), out{}, start{};
  bool use_start = pos && pos->valid;
  // The previous result is already an undistorted image point, so it needs no conversion, unlike
  // in t_backproject. Neighbouring points handled in sequence therefore start near their solution.
  if (use_start) start = p3(&pos->last_out);
  int code = op_remove_distortion(m, in, out, use_start ? &start : nullptr);
  return finish<Cam>(code, "point_remove_distortion", error_code, in, out, pu, pos);
}

template <typename Cam, typename V>
Gan_Bool t_line(const Cam* cam, const V* in, V* out, bool project) {
  if (!cam || !in || !out) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  // A straight line stays straight under the linear model alone; with distortion its image is a
  // curve that no 3-vector can describe.
  if (cam->type != GAN_LINEAR_CAMERA) {
    GAN_FRESH(F, GAN_ERROR_NOT_IMPLEMENTED);
    return GAN_FALSE;
  }
  double fx = cam->fx, fy = cam->fy, x0 = cam->x0, y0 = cam->y0, zh = cam->zh == 0 ? 1.0 : (double)cam->zh;
  P3 l = p3(in), r;
  if (project) {  // l_image = K'^-T L with K' = [fx 0 x0; 0 fy y0; 0 0 zh]
    // Solves K'^T r = l from the top down, so r.z needs r.x and r.y first. With fx = 2, x0 = 4, zh
    // = 1 and l = (2, 0, 1), r = (1, 0, -3): the line x = -0.5 becomes x = 3, and the point -0.5
    // itself projects to 2 * -0.5 + 4 = 3.
    r.x = l.x / fx;
    r.y = l.y / fy;
    r.z = (l.z - x0 * r.x - y0 * r.y) / zh;
  } else {  // L = K'^T l
    r.x = fx * l.x;
    r.y = fy * l.y;
    r.z = x0 * l.x + y0 * l.y + zh * l.z;
  }
  store(r, out);
  return GAN_TRUE;
}

// Installed operations.
Gan_Bool d_project(const Gan_Camera* c, const Gan_Vector3* X, Gan_Vector3* p, Gan_PositionState* s, Gan_Matrix22* HX,
                   void* HC, int* e) {
  return t_project(c, X, p, s, HX, HC, e);
}
// These plain functions pin the templates to one precision, so that their addresses fit the
// function pointers in the tables.
Gan_Bool d_backproject(const Gan_Camera* c, const Gan_Vector3* p, Gan_Vector3* X, Gan_PositionState* s, int* e) {
  return t_backproject(c, p, X, s, e);
}
Gan_Bool d_add(const Gan_Camera* c, const Gan_Vector3* a, Gan_Vector3* b, Gan_PositionState* s, int* e) {
  return t_add(c, a, b, s, e);
}
Gan_Bool d_remove(const Gan_Camera* c, const Gan_Vector3* a, Gan_Vector3* b, Gan_PositionState* s, int* e) {
  return t_remove(c, a, b, s, e);
}
Gan_Bool d_line_project(const Gan_Camera* c, const Gan_Vector3* a, Gan_Vector3* b) { return t_line(c, a, b, true); }
Gan_Bool d_line_backproject(const Gan_Camera* c, const Gan_Vector3* a, Gan_Vector3* b) { return t_line(c, a, b, false); }
Gan_Bool f_project(const Gan_Camera_f* c, const Gan_Vector3_f* X, Gan_Vector3_f* p, Gan_PositionState_f* s,
                   Gan_Matrix22_f* HX, void* HC, int* e) {
  return t_project(c, X, p, s, HX, HC, e);
}
Gan_Bool f_backproject(const Gan_Camera_f* c, const Gan_Vector3_f* p, Gan_Vector3_f* X, Gan_PositionState_f* s, int* e) {
  return t_backproject(c, p, X, s, e);
}
Gan_Bool f_add(const Gan_Camera_f* c, const Gan_Vector3_f* a, Gan_Vector3_f* b, Gan_PositionState_f* s, int* e) {
  return t_add(c, a, b, s, e);
}
Gan_Bool f_remove(const Gan_Camera_f* c, const Gan_Vector3_f* a, Gan_Vector3_f* b, Gan_PositionState_f* s, int* e) {
  return t_remove(c, a, b, s, e);
}
Gan_Bool f_line_project(const Gan_Camera_f* c, const Gan_Vector3_f* a, Gan_Vector3_f* b) { return t_line(c, a, b, true); }
Gan_Bool f_line_backproject(const Gan_Camera_f* c, const Gan_Vector3_f* a, Gan_Vector3_f* b) {
  return t_line(c, a, b, false);
}

// The initialisers are positional and must follow the order of the fields. Adding and removing
// distortion have the same signature, so swapping them would compile without complaint.
const Gan_CameraFuncs kBuiltin = {d_project, d_backproject, d_add, d_remove, d_line_project, d_line_backproject};
const Gan_CameraFuncs_f kBuiltinF = {f_project, f_backproject, f_add, f_remove, f_line_project, f_line_backproject};

// Guards the slot arrays below, which registration writes and internalize reads. Slot 0 belongs to
// GAN_FIXED_CORNER_WARP and slot 1 to its inverse; no slot is set at program start.
std::mutex slot_mutex;
Gan_CameraFuncs slot_funcs[2];
Gan_CameraFuncs_f slot_funcs_f[2];
bool slot_set[2], slot_set_f[2];

// A new built-in type has to be added here as well as in the op_ functions, or internalize will
// refuse it.
bool builtin_model(int type) {
  return type == GAN_LINEAR_CAMERA || type == GAN_RADIAL_DISTORTION_1 || type == GAN_RADIAL_DISTORTION_2 ||
         type == GAN_XY_DISTORTION_4 || type == GAN_ST_MAP_CAMERA || type == GAN_EQUIRECTANGULAR_CAMERA;
}

template <typename Cam>
Gan_Bool equirectangular_behind(const Cam* cam, double px, double py) {
  // A null camera or another model answers no, without registering an error.
  if (!cam || cam->type != GAN_EQUIRECTANGULAR_CAMERA) return GAN_FALSE;
  Model m = model_of(cam);
  P3 X{};
  // A pixel with no ray, such as one beyond a pole, counts as behind. Otherwise the sign of z
  // decides, in the scene's frame after undoing yaw and pitch. With both 0, fx = 100 and x0 = 200,
  // column 400 on row y0 has longitude 2, whose cosine is negative, so it is behind.
  if (op_backproject(m, P3{px, py, m.zh == 0.0 ? 1.0 : m.zh}, X, nullptr)) return GAN_TRUE;
  return X.z < 0.0 ? GAN_TRUE : GAN_FALSE;
}

// Both precisions check and store the common fields the same way.
template <typename Cam, typename T>
Gan_Bool set_common_fields(const char* func, Cam* cam, Gan_CameraType type, T zh, T fx, T fy, T x0, T y0) {
  if (!cam) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "");
    return GAN_FALSE;
  }
  // The operations divide by both focal lengths, and fy_over_fx below by fx. Negative values are
  // allowed, and zh may be 0.
  if (fx == T(0) || fy == T(0)) {
    gan_err_register_fresh(func, GAN_ERROR_DIVISION_BY_ZERO, F, __LINE__, "zero focal length");
    return GAN_FALSE;
  }
  if (!std::isfinite(zh) || !std::isfinite(fx) || !std::isfinite(fy) || !std::isfinite(x0) || !std::isfinite(y0)) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "non-finite camera field");
    return GAN_FALSE;
  }
  // Clears parameters, maps, the linked camera and the funcs table too, so this has to run before
  // any of them is set. The checks come first, which leaves the camera as it was on failure.
  std::memset(cam, 0, sizeof *cam);
  cam->type = type;
  cam->zh = zh;
  cam->fx = fx;
  cam->fy = fy;
  cam->fy_over_fx = fy / fx;
  cam->x0 = x0;
  cam->y0 = y0;
  return GAN_TRUE;
}

// Both precisions look up their operations the same way.
template <typename Cam, typename Funcs>
Gan_Bool internalize(const char* func, Cam* cam, const Funcs& builtin, const Funcs* slots, const bool* set) {
  if (!cam) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "");
    return GAN_FALSE;
  }
  // The table is copied into the camera by value, so a later registration does not reach cameras
  // that were internalized before it.
  if (builtin_model(cam->type)) {
    cam->funcs = builtin;
    return GAN_TRUE;
  }
  if (cam->type == GAN_FIXED_CORNER_WARP || cam->type == GAN_FIXED_CORNER_WARP_INV) {
    std::lock_guard<std::mutex> lock(slot_mutex);
    // Used as an array index: the inverse warp's enum value must directly follow that of the
    // forward warp.
    int k = cam->type - GAN_FIXED_CORNER_WARP;
    if (set[k]) {
      cam->funcs = slots[k];
      return GAN_TRUE;
    }
  }
  gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_TYPE, F, __LINE__, "camera model without operations");
  return GAN_FALSE;
}

}  // namespace

extern "C" {

Gan_Bool gan_camera_set_common_fields(Gan_Camera* cam, Gan_CameraType type, double zh, double fx, double fy,
                                      double x0, double y0) {
  return set_common_fields(__func__, cam, type, zh, fx, fy, x0, y0);
}

Gan_Bool gan_cameraf_set_common_fields(Gan_Camera_f* cam, Gan_CameraType type, float zh, float fx, float fy, float x0,
                                       float y0) {
  return set_common_fields(__func__, cam, type, zh, fx, fy, x0, y0);
}

Gan_Bool gan_camera_internalize(Gan_Camera* cam) { return internalize(__func__, cam, kBuiltin, slot_funcs, slot_set); }

Gan_Bool gan_cameraf_internalize(Gan_Camera_f* cam) {
  return internalize(__func__, cam, kBuiltinF, slot_funcs_f, slot_set_f);
}

// Installs the operations for a corner warp type; the built-in models cannot be replaced. A null
// table clears that precision's slot, after which internalizing such a camera fails, while cameras
// already internalized keep their copy.
Gan_Bool gan_camera_register_model(Gan_CameraType type, const Gan_CameraFuncs* funcs, const Gan_CameraFuncs_f* funcs_f) {
  if (type != GAN_FIXED_CORNER_WARP && type != GAN_FIXED_CORNER_WARP_INV) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_TYPE);
    return GAN_FALSE;
  }
  std::lock_guard<std::mutex> lock(slot_mutex);
  int k = type - GAN_FIXED_CORNER_WARP;
  // Double and float are recorded separately, so a type may be available in one precision and not
  // in the other.
  slot_set[k] = funcs != nullptr;
  slot_funcs[k] = funcs ? *funcs : Gan_CameraFuncs{};
  slot_set_f[k] = funcs_f != nullptr;
  slot_funcs_f[k] = funcs_f ? *funcs_f : Gan_CameraFuncs_f{};
  return GAN_TRUE;
}

Gan_Bool gan_camera_build_linear(Gan_Camera* cam, double zh, double fx, double fy, double x0, double y0) {
  if (!gan_camera_set_common_fields(cam, GAN_LINEAR_CAMERA, zh, fx, fy, x0, y0)) {
    GAN_ADDED(F);
    return GAN_FALSE;
  }
  return gan_camera_internalize(cam);
}

Gan_Bool gan_cameraf_build_linear(Gan_Camera_f* cam, float zh, float fx, float fy, float x0, float y0) {
  if (!gan_cameraf_set_common_fields(cam, GAN_LINEAR_CAMERA, zh, fx, fy, x0, y0)) {
    GAN_ADDED(F);
    return GAN_FALSE;
  }
  return gan_cameraf_internalize(cam);
}

// n must not exceed GAN_CAMERA_NPARAMS; par may be null when n is 0, as the ST map builder passes
// it.
static Gan_Bool build_params(Gan_Camera* cam, Gan_CameraType type, double zh, double fx, double fy, double x0,
                             double y0, const double* par, int n) {
  // Tested before the camera is touched, so a bad parameter leaves it unchanged.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(par[i])) {
      gan_err_register_fresh("gan_camera_build", GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "non-finite parameter");
      return GAN_FALSE;
    }
  if (!gan_camera_set_common_fields(cam, type, zh, fx, fy, x0, y0)) {
    gan_err_register("gan_camera_build", GAN_ERROR_FAILURE, F, __LINE__, "");
    return GAN_FALSE;
  }
  // Has to follow set_common_fields, which zeroes the parameter array.
  for (int i = 0; i < n; ++i) cam->nonlinear.par[i] = par[i];
  return gan_camera_internalize(cam);
}

Gan_Bool gan_camera_build_radial_distortion_1(Gan_Camera* cam, double zh, double fx, double fy, double x0, double y0,
                                              double K1) {
  double p[1] = {K1};
  return build_params(cam, GAN_RADIAL_DISTORTION_1, zh, fx, fy, x0, y0, p, 1);
}
Gan_Bool gan_camera_build_radial_distortion_2(Gan_Camera* cam, double zh, double fx, double fy, double x0, double y0,
                                              double K1, double K2) {
  double p[2] = {K1, K2};
  return build_params(cam, GAN_RADIAL_DISTORTION_2, zh, fx, fy, x0, y0, p, 2);
}
Gan_Bool gan_camera_build_xy_distortion_4(Gan_Camera* cam, double zh, double fx, double fy, double x0, double y0,
                                          double cxx, double cxy, double cyx, double cyy) {
  double p[4] = {cxx, cxy, cyx, cyy};
  return build_params(cam, GAN_XY_DISTORTION_4, zh, fx, fy, x0, y0, p, 4);
}
// The camera keeps the image pointers without copying pixels, so the caller must keep both maps
// alive as long as the camera is used. Without inverse_map, removing distortion and backprojecting
// fail with GAN_ERROR_NOT_IMPLEMENTED.
Gan_Bool gan_camera_build_ST_map(Gan_Camera* cam, double zh, double fx, double fy, double x0, double y0,
                                 Gan_Image* st_map, Gan_Image* inverse_map) {
  Gan_Image* maps[2] = {st_map, inverse_map};
  for (int k = 0; k < 2; ++k) {
    if (!maps[k]) {
      if (k == 0) {
        GAN_FRESH_MSG(F, GAN_ERROR_ILLEGAL_ARGUMENT, "ST map missing");
        return GAN_FALSE;
      }
      continue;
    }
    if (!gan::check_image(__func__, maps[k])) return GAN_FALSE;
    // The first two channels are read as S and T; further ones are ignored.
    if (maps[k]->type == GAN_BOOL || gan::channels(maps[k]->format) < 2) {
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "ST map needs two channels");
      return GAN_FALSE;
    }
  }
  if (!build_params(cam, GAN_ST_MAP_CAMERA, zh, fx, fy, x0, y0, nullptr, 0)) return GAN_FALSE;
  // Set after build_params, whose clearing of the record would erase them.
  cam->st_map[0] = st_map;
  cam->st_map[1] = inverse_map;
  return GAN_TRUE;
}
Gan_Bool gan_camera_build_equirectangular(Gan_Camera* cam, double zh, double fx, double fy, double x0, double y0,
                                          double yaw, double pitch, double fov, Gan_Camera* linked) {
  double p[3] = {yaw, pitch, fov};
  if (!build_params(cam, GAN_EQUIRECTANGULAR_CAMERA, zh, fx, fy, x0, y0, p, 3)) return GAN_FALSE;
  // Stored as a bare pointer, so the linked camera must outlive this one or not be followed.
  cam->linked = linked;
  return GAN_TRUE;
}

// Rounds the fields to float and, for an ST-map camera, decodes the map images into float tables.
// The tables belong to the caller, who releases them with gan_camera_table_free once the float
// camera, which points into them, is no longer used.
Gan_Bool gan_cameraf_from_camera_q(const Gan_Camera* cam, Gan_Camera_f* camf, void** table1, void** table2) {
  // Cleared before anything can fail, so the caller may free both outputs after a failure too.
  if (table1) *table1 = nullptr;
  if (table2) *table2 = nullptr;
  if (!cam || !camf) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  if (!builtin_model(cam->type) && cam->type != GAN_FIXED_CORNER_WARP && cam->type != GAN_FIXED_CORNER_WARP_INV) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_TYPE);
    return GAN_FALSE;
  }
  // Built in a local record and copied out at the very end, so *camf is unchanged on failure.
  Gan_Camera_f f;
  std::memset(&f, 0, sizeof f);
  f.type = cam->type;
  f.fx = (float)cam->fx;
  f.fy = (float)cam->fy;
  f.fy_over_fx = (float)cam->fy_over_fx;
  f.x0 = (float)cam->x0;
  f.y0 = (float)cam->y0;
  f.zh = (float)cam->zh;
  for (int i = 0; i < GAN_CAMERA_NPARAMS; ++i) f.nonlinear.par[i] = (float)cam->nonlinear.par[i];
  if (cam->type == GAN_ST_MAP_CAMERA) {
    if (!table1 || !table2) {
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "an ST-map camera needs table outputs");
      return GAN_FALSE;
    }
    void** outs[2] = {table1, table2};
    for (int k = 0; k < 2; ++k) {
      const Gan_Image* img = cam->st_map[k];
      // A camera without an inverse map simply leaves the second table null, and the float camera
      // then refuses to remove distortion just as the double one does.
      if (!img) continue;
      if (!gan::check_image(__func__, img) || img->type == GAN_BOOL || gan::channels(img->format) < 2) {
        GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "bad ST map");
        // Freeing the first table is enough: *outs[k] is set when a table is complete, so the
        // second is never set on this path, and for k = 0 this frees a null pointer, which is
        // harmless.
        gan_camera_table_free(*table1);
        *table1 = nullptr;
        return GAN_FALSE;
      }
      size_t n = (size_t)img->width * img->height;
      // An empty map still requests one element, since malloc(0) may return null and would look
      // like a lack of memory.
      float* t = (float*)std::malloc((n ? n : 1) * 2 * sizeof(float));
      if (!t) {
        GAN_NOMEM(F, n * 2 * sizeof(float));
        gan_camera_table_free(*table1);
        *table1 = nullptr;
        return GAN_FALSE;
      }
      unsigned ch = gan::channels(img->format);
      std::vector<double> row(img->width * ch);
      for (size_t r = 0; r < img->height; ++r) {
        gan::decode_row(img, r, 0, img->width, row.data());
        for (size_t x = 0; x < img->width; ++x) {
          // Keeps two values per pixel whatever the channel count. In a map of width 4, the pixel
          // at row 1, column 2 goes to elements 12 and 13.
          t[2 * (r * img->width + x)] = (float)row[x * ch];
          t[2 * (r * img->width + x) + 1] = (float)row[x * ch + 1];
        }
      }
      *outs[k] = t;
      f.st_table[k] = t;
      f.st_width[k] = img->width;
      f.st_height[k] = img->height;
    }
  }
  // Fails for a corner warp type with no float operations registered, even when the double ones
  // exist.
  if (!gan_cameraf_internalize(&f)) {
    if (table1) {
      gan_camera_table_free(*table1);
      *table1 = nullptr;
    }
    if (table2) {
      gan_camera_table_free(*table2);
      *table2 = nullptr;
    }
    GAN_ADDED(F);
    return GAN_FALSE;
  }
  *camf = f;
  return GAN_TRUE;
}

Gan_Bool gan_camera_from_cameraf_q(const Gan_Camera_f* camf, Gan_Camera* cam) {
  if (!cam || !camf) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  // The float form holds bare tables, while a double camera needs Gan_Image maps.
  if (camf->type == GAN_ST_MAP_CAMERA) {
    GAN_FRESH_MSG(F, GAN_ERROR_NOT_IMPLEMENTED, "ST-map float camera");
    return GAN_FALSE;
  }
  Gan_Camera c;
  // The linked pointer is not carried over and stays null in the result.
  std::memset(&c, 0, sizeof c);
  c.type = camf->type;
  c.fx = camf->fx;
  c.fy = camf->fy;
  c.fy_over_fx = camf->fy_over_fx;
  c.x0 = camf->x0;
  c.y0 = camf->y0;
  c.zh = camf->zh;
  for (int i = 0; i < GAN_CAMERA_NPARAMS; ++i) c.nonlinear.par[i] = camf->nonlinear.par[i];
  if (!gan_camera_internalize(&c)) {
    GAN_ADDED(F);
    return GAN_FALSE;
  }
  *cam = c;
  return GAN_TRUE;
}

void gan_camera_table_free(void* table) { std::free(table); }

// Gives the linear part alone, without distortion, scaled by 1 / zh so that the bottom row is (0,
// 0, 1). With zh = 2, fx = 100 and x0 = 50, xx is 50 and xz is 25. An equirectangular camera has
// no such matrix and gets the identity.
Gan_Bool gan_camera_get_K(const Gan_Camera* cam, Gan_Matrix33* K) {
  if (!cam || !K) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  if (cam->type == GAN_EQUIRECTANGULAR_CAMERA) {
    gan_mat33_ident_q(K);
    return GAN_TRUE;
  }
  double s = cam->zh != 0.0 ? 1.0 / cam->zh : 1.0;
  *K = Gan_Matrix33{cam->fx * s, 0, cam->x0 * s, 0, cam->fy * s, cam->y0 * s, 0, 0, cam->zh != 0.0 ? 1.0 : 0.0};
  return GAN_TRUE;
}

// With zh = 0 the bottom row of K is zero, so the inversion fails and Kinv is left unchanged.
Gan_Bool gan_camera_get_Kinv(const Gan_Camera* cam, Gan_Matrix33* Kinv) {
  Gan_Matrix33 K;
  if (!gan_camera_get_K(cam, &K)) return GAN_FALSE;
  if (!gan_mat33_invert_q(&K, Kinv)) {
    GAN_ADDED(F);
    return GAN_FALSE;
  }
  return GAN_TRUE;
}

// K is upper triangular, so its transpose fits the lower-triangular form: K.xz and K.yz become zx
// and zy.
Gan_Bool gan_camera_get_KT(const Gan_Camera* cam, Gan_LTMatrix33* KT) {
  Gan_Matrix33 K;
  if (!KT || !gan_camera_get_K(cam, &K)) {
    // Registers an error just for a null KT, because gan_camera_get_K has already recorded its own
    // failure.
    if (!KT) GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  *KT = Gan_LTMatrix33{K.xx, K.xy, K.yy, K.xz, K.yz, K.zz};
  return GAN_TRUE;
}

Gan_Bool gan_cameraf_get_K(const Gan_Camera_f* cam, Gan_Matrix33_f* K) {
  if (!cam || !K) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return GAN_FALSE;
  }
  if (cam->type == GAN_EQUIRECTANGULAR_CAMERA) {
    gan_mat33f_ident_q(K);
    return GAN_TRUE;
  }
  // The scale is formed in double and each product is rounded once, when stored.
  double s = cam->zh != 0.0f ? 1.0 / cam->zh : 1.0;
  *K = Gan_Matrix33_f{(float)(cam->fx * s), 0, (float)(cam->x0 * s), 0, (float)(cam->fy * s), (float)(cam->y0 * s),
                      0, 0, cam->zh != 0.0f ? 1.0f : 0.0f};
  return GAN_TRUE;
}

// A macro rather than a function, so that slot can name a field and the return leaves the calling
// function. A camera that was never internalized has null pointers after set_common_fields and is
// reported as GAN_ERROR_ILLEGAL_TYPE; a null camera as GAN_ERROR_ILLEGAL_ARGUMENT.
#define GAN_CHECK_SLOT(cam, slot, error_code)                      \
  do {                                                             \
    if (!(cam) || !(cam)->funcs.slot) {                            \
      GAN_CAM_FAIL(F, error_code, (cam) ? GAN_ERROR_ILLEGAL_TYPE   \
                                        : GAN_ERROR_ILLEGAL_ARGUMENT); \
      return GAN_FALSE;                                            \
    }                                                              \
  } while (0)

Gan_Bool gan_camera_project_point_gen(const Gan_Camera* cam, const Gan_Vector3* X, Gan_Vector3* p, Gan_PositionState* pos,
                                      Gan_Matrix22* HX, void* HC, int* error_code) {
  GAN_CHECK_SLOT(cam, point_project, error_code);
  return cam->funcs.point_project(cam, X, p, pos, HX, HC, error_code);
}
Gan_Bool gan_camera_backproject_point_gen(const Gan_Camera* cam, const Gan_Vector3* p, Gan_Vector3* X,
                                          Gan_PositionState* pos, int* error_code) {
  GAN_CHECK_SLOT(cam, point_backproject, error_code);
  return cam->funcs.point_backproject(cam, p, X, pos, error_code);
}
Gan_Bool gan_camera_add_distortion_gen(const Gan_Camera* cam, const Gan_Vector3* pu, Gan_Vector3* pd,
                                       Gan_PositionState* pos, int* error_code) {
  GAN_CHECK_SLOT(cam, point_add_distortion, error_code);
  return cam->funcs.point_add_distortion(cam, pu, pd, pos, error_code);
}
Gan_Bool gan_camera_remove_distortion_gen(const Gan_Camera* cam, const Gan_Vector3* pd, Gan_Vector3* pu,
                                          Gan_PositionState* pos, int* error_code) {
  GAN_CHECK_SLOT(cam, point_remove_distortion, error_code);
  return cam->funcs.point_remove_distortion(cam, pd, pu, pos, error_code);
}
Gan_Bool gan_camera_project_point_q(const Gan_Camera* cam, const Gan_Vector3* X, Gan_Vector3* p) {
  return gan_camera_project_point_gen(cam, X, p, nullptr, nullptr, nullptr, nullptr);
}
// No state is passed, so each call starts Newton's method from the distorted point; for long runs
// of nearby points the _gen form with a state gives a closer start.
Gan_Bool gan_camera_backproject_point_q(const Gan_Camera* cam, const Gan_Vector3* p, Gan_Vector3* X) {
  return gan_camera_backproject_point_gen(cam, p, X, nullptr, nullptr);
}
Gan_Bool gan_camera_project_line_q(const Gan_Camera* cam, const Gan_Vector3* L, Gan_Vector3* l) {
  // Line operations have no error_code parameter, so a typed null pointer stands in for it in the
  // macro.
  GAN_CHECK_SLOT(cam, line_project, (int*)nullptr);
  return cam->funcs.line_project(cam, L, l);
}
Gan_Bool gan_camera_backproject_line_q(const Gan_Camera* cam, const Gan_Vector3* l, Gan_Vector3* L) {
  GAN_CHECK_SLOT(cam, line_backproject, (int*)nullptr);
  return cam->funcs.line_backproject(cam, l, L);
}
Gan_Bool gan_cameraf_project_point_gen(const Gan_Camera_f* cam, const Gan_Vector3_f* X, Gan_Vector3_f* p,
                                       Gan_PositionState_f* pos, Gan_Matrix22_f* HX, void* HC, int* error_code) {
  GAN_CHECK_SLOT(cam, point_project, error_code);
  return cam->funcs.point_project(cam, X, p, pos, HX, HC, error_code);
}
Gan_Bool gan_cameraf_backproject_point_gen(const Gan_Camera_f* cam, const Gan_Vector3_f* p, Gan_Vector3_f* X,
                                           Gan_PositionState_f* pos, int* error_code) {
  GAN_CHECK_SLOT(cam, point_backproject, error_code);
  return cam->funcs.point_backproject(cam, p, X, pos, error_code);
}
Gan_Bool gan_cameraf_add_distortion_gen(const Gan_Camera_f* cam, const Gan_Vector3_f* pu, Gan_Vector3_f* pd,
                                        Gan_PositionState_f* pos, int* error_code) {
  GAN_CHECK_SLOT(cam, point_add_distortion, error_code);
  return cam->funcs.point_add_distortion(cam, pu, pd, pos, error_code);
}
Gan_Bool gan_cameraf_remove_distortion_gen(const Gan_Camera_f* cam, const Gan_Vector3_f* pd, Gan_Vector3_f* pu,
                                           Gan_PositionState_f* pos, int* error_code) {
  GAN_CHECK_SLOT(cam, point_remove_distortion, error_code);
  return cam->funcs.point_remove_distortion(cam, pd, pu, pos, error_code);
}

Gan_Bool gan_camera_equirectangular_behind(const Gan_Camera* cam, double px, double py) {
  return equirectangular_behind(cam, px, py);
}

Gan_Bool gan_cameraf_equirectangular_behind(const Gan_Camera_f* cam, float px, float py) {
  return equirectangular_behind(cam, px, py);
}

}  // extern "C"
