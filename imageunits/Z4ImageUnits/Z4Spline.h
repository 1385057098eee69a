// Spline coefficients and curve evaluation of the curve filters.
#pragma once

#include "coreimage/CoreImage.h"

#include <vector>

// Natural cubic spline through the y values of n + 1 points at the point indices: for each segment the
// span (x_i, x_{i+1} - x_i) and the cubic (a, b, c, d) of y = a + b u + c u^2 + d u^3, u in [0, 1].
std::vector<CIVector> Z4CubicSplineVectors(const std::vector<CGPoint>& points);

struct Z4Segment {
  float x, width, a, b, c, d;
};
// The curve's value at v.
float Z4EvaluateCurve(const Z4Segment* segments, int count, float v);
