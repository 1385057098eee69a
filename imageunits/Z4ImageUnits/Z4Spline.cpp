// The spline coefficients, computed with the float/double mix the curves have always used, so that
// stored looks keep their exact values.
#include "Z4Spline.h"

#include <cmath>

std::vector<CIVector> Z4CubicSplineVectors(const std::vector<CGPoint>& points) {
  const size_t n = points.size() - 1;  // segments
  std::vector<CIVector> out;
  if (points.size() < 2) return out;
  out.reserve(2 * n);
  std::vector<float> y(n + 1), g(n + 1), dl(n + 1), D(n + 1);
  for (size_t i = 0; i <= n; ++i) y[i] = float(points[i].y);
  // Tridiagonal system (2, 4, ..., 4, 2) with ones beside the diagonal, solved by one sweep.
  g[0] = 0.5f;
  for (size_t i = 1; i < n; ++i) g[i] = float(1.0 / (4.0 - double(g[i - 1])));
  g[n] = float(1.0 / (2.0 - double(g[n - 1])));
  dl[0] = float(3.0 * double(y[1] - y[0]) * double(g[0]));
  for (size_t i = 1; i < n; ++i) dl[i] = float((3.0 * double(y[i + 1] - y[i - 1]) - double(dl[i - 1])) * double(g[i]));
  dl[n] = float((3.0 * double(y[n] - y[n - 1]) - double(dl[n - 1])) * double(g[n]));
  D[n] = dl[n];
  for (size_t i = n; i-- > 0;) D[i] = dl[i] - g[i] * D[i + 1];
  for (size_t i = 0; i < n; ++i) {
    float a = y[i], b = D[i];
    float c = float(3.0 * double(y[i + 1] - y[i]) - 2.0 * double(D[i]) - double(D[i + 1]));
    float d = float(2.0 * double(y[i] - y[i + 1]) + double(D[i]) + double(D[i + 1]));
    out.emplace_back(points[i].x, points[i + 1].x - points[i].x);
    out.emplace_back(a, b, c, d);
  }
  return out;
}

float Z4EvaluateCurve(const Z4Segment* seg, int segments, float v) {
  // The segment whose span holds v; segments without width are skipped, so coincident points never
  // divide by zero. Values beyond the ends take the end values of the curve.
  int best = -1;
  float bestU = 0, bestDist = INFINITY;
  for (int i = 0; i < segments; ++i) {
    const Z4Segment& s = seg[i];
    if (!(std::fabs(s.width) > 0) || !std::isfinite(s.width)) continue;
    float u = (v - s.x) / s.width;
    float cu = u < 0 ? 0 : (u > 1 ? 1 : u);
    float dist = std::fabs(u - cu) * std::fabs(s.width);
    if (dist < bestDist) best = i, bestU = cu, bestDist = dist;
    if (dist == 0) break;
  }
  if (best < 0) return segments > 0 ? seg[0].a : v;
  const Z4Segment& s = seg[best];
  float u = bestU;
  return s.a + u * (s.b + u * (s.c + u * s.d));
}
