// EdgeFeatherUnit: the mask-feathering filter and its loader.
#pragma once

#include "coreimage/CoreImage.h"

class ComQuenlarEdgeFeatherUnitPlugInLoader : public CIPlugInRegistration {
 public:
  bool load(void* host) override { return true; }
};

class ComQuenlarEdgeFeatherUnit : public CIFilter {
 public:
  CIImageRef outputImage() override;
  CIDictionary customAttributes() const override;
  std::vector<std::string> declaredInputKeys() const override;

  CIImageRef computeMaskWithInputMaskImage(const CIImageRef& image) const;
  static CIImageRef shrinkGrowMaskImage(const CIImageRef& image, float r);
  static CIImageRef featherWidthImage(const CIImageRef& image, float r);
  static CIImageRef featherTypeImage(const CIImageRef& image, unsigned type, float strength);

  // Builds the class's kernels once; false (logged) when one is missing, and then no filter is made.
  static bool classReady();

  // Quality tables: index 0..3, then "any other quality".
  static const double kShrinkGrowDivisor[5];
  static const float kFeatherWidthDivisor[5];
};
