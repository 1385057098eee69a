// Image-graph nodes and helpers shared by the sources of the layer.
#pragma once

#include "coreimage/CoreImage.h"

#include <vector>

namespace ciimpl {

// Working-space float pixels of an integer rectangle, row rect.y first.
struct Tile {
  CIIntRect rect;
  std::vector<float> px;
  explicit Tile(CIIntRect r) : rect(r), px(size_t(std::max(r.w, 0)) * size_t(std::max(r.h, 0)) * 4, 0.0f) {}
  float* data() { return px.data(); }
  ptrdiff_t stride() const { return ptrdiff_t(rect.w) * 4; }
};

// Zeroes every pixel of dst (rect r) that lies outside `inside`.
void clearOutside(const CIIntRect& r, float* dst, ptrdiff_t stride, const CIIntRect& inside);
void clearRect(const CIIntRect& r, float* dst, ptrdiff_t stride);

// Integer rectangle of the pixels that touch r (rounded outwards), clipped to a sane range.
CIIntRect roundOut(const CGRect& r);
CGRect toRect(const CIIntRect& r);

// Colour conversion of premultiplied pixels in place: from -> to (null means working space).
void convertPixels(float* px, size_t count, const CGColorSpaceRef& from, const CGColorSpaceRef& to);
bool needsConversion(const CGColorSpaceRef& from, const CGColorSpaceRef& to);

// A generic node: a kernel function over samplers with a region of interest.
struct KernelInput {
  CISamplerRef sampler;  // null for non-sampler arguments
  CIKernelArgument arg;
};

class KernelImage final : public CIImage {
 public:
  KernelImage(CGRect extent, CIKernelFunction fn, std::vector<KernelInput> inputs, CIKernelROICallback roi,
              CGColorSpaceRef outputSpace);
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override;

 private:
  CIKernelFunction fn_;
  std::vector<KernelInput> inputs_;
  CIKernelROICallback roi_;
  CGColorSpaceRef outputSpace_;
};

// Builds kernel inputs from filter-style argument values (images become linear black samplers).
std::vector<KernelInput> makeInputs(const std::vector<CIValue>& arguments, bool* ok);

// Convenience for stock filters: a per-pixel kernel over image arguments.
CIImageRef applyPixelKernel(CGRect extent, CIKernelFunction fn, const std::vector<CIValue>& arguments,
                            CIKernelROICallback roi = nullptr, CGColorSpaceRef outputSpace = nullptr);

// fn(i) for i in [0, count) on the layer's pool (one thread per processor, the caller included);
// returns when all are done. The pool runs one parallel job at a time: a second caller's job waits
// until the first one ends, so renders from several threads share the processors in turn rather
// than splitting them. A call from inside a job (a kernel that renders) runs inline on its thread.
// Exported for the layer's tests.
COREIMAGE_EXPORT void parallelFor(int count, const std::function<void(int)>& fn);
// Rows per strip of a parallel render: enough strips to keep every thread busy, but not so thin that
// filters with wide regions of interest (blurs, discs) redo much work at the strip edges.
int stripRows(const CIIntRect& r);

CIImageRef gaussianBlur(const CIImageRef& input, double sigma);
CIImageRef affineTransform(const CIImageRef& input, const CGAffineTransform& t);
CIImageRef perspective(const CIImageRef& input, const double H[9], CGRect extent);  // H maps dest -> source
CIImageRef colorMatch(const CIImageRef& input, const CGColorSpaceRef& from, const CGColorSpaceRef& to);

void registerStockFilters();

}  // namespace ciimpl
