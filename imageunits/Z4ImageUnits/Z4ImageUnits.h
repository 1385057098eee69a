// Z4ImageUnits: colour curves through three or five control points per channel, each curve a natural
// cubic spline in the point index, and pictures of the same curves.
#pragma once

#include "Z4Spline.h"

// The unit's principal class.
class Z4PlugInLoader : public CIPlugInRegistration {
 public:
  bool load(void* host) override { return true; }
};

// Shared behaviour of the four filters; N is the point count, Graph says whether it draws the curves.
template <int N, bool Graph>
class Z4CubicSplineFilter : public CIFilter {
 public:
  CIImageRef outputImage() override;
  CIDictionary customAttributes() const override;
  std::vector<std::string> declaredInputKeys() const override;
  CGRect regionOf(int samplerIndex, CGRect destRect, const CIValue& userInfo) override { return destRect; }
  // The kernel arguments after the kernel itself (sampler, vectors, and the graph size), or empty
  // without an input image.
  std::vector<CIValue> kernelArguments() const;

 protected:
  static const char* className();
  static CIKernelRef classKernel();
};

class Z4CubicSplineImageFilter3 : public Z4CubicSplineFilter<3, false> {
 public:
  static std::vector<CIVector> calculateCubicSplineWithP0(CGPoint p0, CGPoint p1, CGPoint p2) {
    return Z4CubicSplineVectors({p0, p1, p2});
  }
};
class Z4CubicSplineDrawGraph3 : public Z4CubicSplineFilter<3, true> {
 public:
  static std::vector<CIVector> calculateCubicSplineWithP0(CGPoint p0, CGPoint p1, CGPoint p2) {
    return Z4CubicSplineVectors({p0, p1, p2});
  }
};
class Z4CubicSplineImageFilter5 : public Z4CubicSplineFilter<5, false> {
 public:
  static std::vector<CIVector> calculateCubicSplineWithP0(CGPoint p0, CGPoint p1, CGPoint p2, CGPoint p3, CGPoint p4) {
    return Z4CubicSplineVectors({p0, p1, p2, p3, p4});
  }
};
class Z4CubicSplineDrawGraph5 : public Z4CubicSplineFilter<5, true> {
 public:
  static std::vector<CIVector> calculateCubicSplineWithP0(CGPoint p0, CGPoint p1, CGPoint p2, CGPoint p3, CGPoint p4) {
    return Z4CubicSplineVectors({p0, p1, p2, p3, p4});
  }
};
