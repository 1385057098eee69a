// The colour-cube filter and the region-of-interest filters the LUT kernels are applied through.
#pragma once

#include "coreimage/CoreImage.h"

// Applies an RGBA float cube (edge N, red fastest) with an input range and trilinear interpolation.
class ComQuenlarBCGRColorFilter : public CIFilter {
 public:
  // Null (logged "No filter kernel found") when the class holds no kernel.
  static std::shared_ptr<ComQuenlarBCGRColorFilter> create();
  CIImageRef outputImage() override;
  CIDictionary customAttributes() const override;
  std::vector<std::string> declaredInputKeys() const override;

  // Width and height of the table image of a cube of edge n: n^2 x n, halved/doubled up to three times.
  static CGSize tableImageSize(int n);
  // 1.0 on the systems whose Core Image addresses bitmap rows from the other end (minor version 11,
  // or 13/14 with a wide-gamut working space), else 0.0.
  static float verticalFlipFlag(int osMinorVersion, bool wideGamutLookupAvailable, bool isWideGamut);

  // For tests: how often the table image was built.
  int tableBuilds() const { return tableBuilds_; }
  const CIImageRef& tableImage() const { return tableImage_; }

 private:
  std::shared_ptr<CIFilter> roiFilter_;
  CIDataRef tableData_;
  CIImageRef tableImage_;
  CGColorSpaceRef tableSpace_;
  bool hasTableSpace_ = false;
  int tableBuilds_ = 0;
};

// Region of interest: sampler 0 the destination, sampler 1 the rectangle in the user info, else zero.
class ComQuenlarBColorCubeCIFilter : public CIFilter {
 public:
  CIImageRef outputImage() override { return nullptr; }
  CGRect regionOf(int samplerIndex, CGRect destRect, const CIValue& userInfo) override;
};
class ComQuenlarCILut1DFilter : public CIFilter {
 public:
  CIImageRef outputImage() override { return nullptr; }
  CGRect regionOf(int samplerIndex, CGRect destRect, const CIValue& userInfo) override;
};

// Kernel sources of the two LUT kernels ("lutKernel", "lut1DKernel").
extern const char* const kCLUTCubeKernelSource;
extern const char* const kCLUT1DKernelSource;
// The 1D kernel, compiled from its source (null, logged, when that yields no kernel).
CIKernelRef CLUTLut1DKernel();
// Makes the kernel functions known to Core Image (idempotent).
void CLUTRegisterKernels();
