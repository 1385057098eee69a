// The four curve filters, their kernels and their registration with Core Image.
#include "Z4ImageUnits.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// Applies per-channel cubic spline curves to an image, or draws those curves as a graph, with
// three or five control points per channel. outputImage obtains the kernel that classKernel loads
// once per filter class, then kernelArguments turns the point inputs into a flat list of sampler,
// red, green and blue segments, plus the image size for graphs. The row kernels read that list
// back by fixed position, so both sides must agree on its layout.
void logFailure(const std::string& message, const char* function, int line) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " line %d", line);
  CILog("'" + message + "' in " + function + buf);
}

// Segments of one channel from the kernel arguments starting at `first` (span, cubic, span, cubic...).
template <int Segs>
void readCurve(const CIKernelRow& row, size_t first, Z4Segment (&out)[Segs]) {
  // Argument 0 is the sampler and each segment takes two vectors. With two segments, red fills 1
  // to 4, green 5 to 8 and blue 9 to 12, so green's spans are at 5 and 7 and its cubics at 6 and
  // 8.
  for (int i = 0; i < Segs; ++i) {
    CIVec4 span = row.vector(first + 2 * size_t(i)), cubic = row.vector(first + 2 * size_t(i) + 1);
    out[i] = {span.r, span.g, cubic.r, cubic.g, cubic.b, cubic.a};
  }
}

// Maps each colour channel through its curve; alpha is kept and colour is graded unpremultiplied.
template <int Segs>
void curvesKernel(const CIKernelRow& row) {
  Z4Segment curve[3][Segs];
  for (int c = 0; c < 3; ++c) readCurve(row, 1 + size_t(c) * 2 * Segs, curve[c]);
  const CIKernelSampler& src = row.sampler(0);
  for (int i = 0; i < row.width; ++i) {
    CIVec4 p = unpremultiply(src.sample(src.transform(row.destCoord(i))));
    for (int c = 0; c < 3; ++c) p[c] = Z4EvaluateCurve(curve[c], Segs, p[c]);
    row.out[i] = premultiply(p);
  }
}

// Draws the three curves over [0, 1] x [0, 1] mapped onto the image size: a dark background with a
// quarter grid, each channel's curve as a line of its colour about 1.5 pixels wide.
template <int Segs>
void graphKernel(const CIKernelRow& row) {
  Z4Segment curve[3][Segs];
  for (int c = 0; c < 3; ++c) readCurve(row, 1 + size_t(c) * 2 * Segs, curve[c]);
  // The size follows the three curves of 2 * Segs vectors each: index 13 for two segments and 25
  // for four.
  CIVec4 size = row.vector(1 + 6 * Segs);
  float w = size.r, h = size.g;
  for (int i = 0; i < row.width; ++i) {
    CIVec2 d = row.destCoord(i);
    CIVec4 o{0.1f, 0.1f, 0.1f, 1};
    // kernelArguments sends a zero size for an infinite or null image; this test then leaves the
    // plain background and avoids dividing by zero.
    if (w > 1 && h > 1) {
      // fx and fy count quarters of the image, so grid lines fall on whole numbers. Multiplying
      // the distance by w / 4 turns it back into pixels: at w = 400, x = 100.3 gives 1.003, which
      // is 0.3 pixels from a line and is drawn.
      float fx = d.x / w * 4, fy = d.y / h * 4;
      if (std::fabs(fx - std::round(fx)) * w / 4 < 0.5f || std::fabs(fy - std::round(fy)) * h / 4 < 0.5f)
        o = {0.25f, 0.25f, 0.25f, 1};
      float v = d.x / w;
      for (int c = 0; c < 3; ++c) {
        float y = Z4EvaluateCurve(curve[c], Segs, v) * h;
        // Each curve raises only its own component, so overlapping curves mix their colours. With
        // inputRGB off all three coincide and appear as one white line.
        if (std::fabs(y - d.y) < 1.5f) o[c] = 1;
      }
    }
    row.out[i] = o;
  }
}

// The number in the name counts control points, while the template argument counts the segments
// between them, one fewer.
CIKernelRegistration kCurves3("cubicSplineCurves3", curvesKernel<2>);
CIKernelRegistration kCurves5("cubicSplineCurves5", curvesKernel<4>);
CIKernelRegistration kGraph3("cubicSplineGraph3", graphKernel<2>);
CIKernelRegistration kGraph5("cubicSplineGraph5", graphKernel<4>);

// Yields inputP0R, inputP1R and so on, then the G and B sets. kernelArguments builds the same
// names itself, so a change of spelling must be made in both.
std::vector<std::string> pointKeys(int n) {
  std::vector<std::string> keys;
  for (const char* ch : {"R", "G", "B"})
    for (int i = 0; i < n; ++i) keys.push_back("inputP" + std::to_string(i) + ch);
  return keys;
}

CIKernelRef loadKernel(const char* cls) {
  std::string err;
  std::filesystem::path path = CIPlugIn::pathForResource(cls, cls, "cikernel");
  std::string text;
  bool read = false;
  if (path.empty()) {
    err = "resource " + std::string(cls) + ".cikernel not found";
  } else {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad() || !in.is_open()) err = "cannot read " + path.string();
    else text = ss.str(), read = true;
  }
  if (read) {
    auto kernels = CIKernel::kernelsWithString(text);
    if (!kernels.empty()) return kernels.front();
  }
  std::string msg = std::string("Error initializing ") + cls;
  // An empty err here means the resource was read but gave no kernel, so the message carries no
  // further reason.
  logFailure(err.empty() ? msg : msg + ": " + err, "+[initialize]", __LINE__);
  return nullptr;
}

}  // namespace

template <int N, bool Graph>
const char* Z4CubicSplineFilter<N, Graph>::className() {
  // These names also locate the .cikernel resource in loadKernel and match the registration
  // strings at the end of the file.
  if constexpr (N == 3) return Graph ? "Z4CubicSplineDrawGraph3" : "Z4CubicSplineImageFilter3";
  else return Graph ? "Z4CubicSplineDrawGraph5" : "Z4CubicSplineImageFilter5";
}

template <int N, bool Graph>
CIKernelRef Z4CubicSplineFilter<N, Graph>::classKernel() {
  // Loaded once, when the class is first used, and kept for the life of the process.
  static std::once_flag once;
  // Every template instantiation has its own flag and handle, so the four filters do not share a
  // kernel. A failed load stays null and is not repeated.
  static CIKernelRef kernel;
  std::call_once(once, [] { kernel = loadKernel(className()); });
  return kernel;
}

template <int N, bool Graph>
std::vector<std::string> Z4CubicSplineFilter<N, Graph>::declaredInputKeys() const {
  std::vector<std::string> keys{kCIInputImageKey, "inputRGB"};
  for (auto& k : pointKeys(N)) keys.push_back(k);
  return keys;
}

template <int N, bool Graph>
CIDictionary Z4CubicSplineFilter<N, Graph>::customAttributes() const {
  CIDictionary d;
  d["inputRGB"] = CIDictionary{{kCIAttributeDefault, CIValue(false)}, {kCIAttributeType, CIValue(kCIAttributeTypeBoolean)}};
  for (auto& k : pointKeys(N))
    d[k] = CIDictionary{{kCIAttributeDefault, CIValue(CIVector(0, 0))}, {kCIAttributeType, CIValue(kCIAttributeTypePosition)}};
  return d;
}

template <int N, bool Graph>
std::vector<CIValue> Z4CubicSplineFilter<N, Graph>::kernelArguments() const {
  CIImageRef image = values_(kCIInputImageKey).image();
  if (!image) return {};
  // An input that holds no vector counts as (0, 0), so the spline always receives exactly N
  // points.
  auto points = [&](const char* ch) {
    std::vector<CGPoint> p;
    for (int i = 0; i < N; ++i) {
      const CIVector* v = values_("inputP" + std::to_string(i) + ch).vector();
      p.push_back(v ? CGPoint{v->X(), v->Y()} : CGPoint{0, 0});
    }
    return p;
  };
  bool rgb = values_("inputRGB").boolean(false);
  std::vector<CIVector> red = Z4CubicSplineVectors(points("R"));
  // With inputRGB off, red's segments are repeated for green and blue, because the kernel expects
  // three curves at fixed positions. The G and B points are then ignored.
  std::vector<CIVector> green = rgb ? Z4CubicSplineVectors(points("G")) : red;
  std::vector<CIVector> blue = rgb ? Z4CubicSplineVectors(points("B")) : red;
  std::vector<CIValue> args{CISampler::samplerWithImage(image)};
  for (auto* curve : {&red, &green, &blue})
    for (auto& v : *curve) args.emplace_back(v);
  if constexpr (Graph) {
    CGRect e = image->extent();
    args.emplace_back(e.isInfinite() || e.isNull() ? CIVector(0, 0) : CIVector(e.width(), e.height()));
  }
  return args;
}

template <int N, bool Graph>
CIImageRef Z4CubicSplineFilter<N, Graph>::outputImage() {
  // Both checks come before kernelArguments, which would return an empty list for a missing image
  // and leave the kernel without a sampler.
  CIKernelRef kernel = classKernel();
  if (!kernel) return nullptr;
  CIImageRef image = values_(kCIInputImageKey).image();
  if (!image) return nullptr;  // nothing to sample
  kernel->setROISelector("regionOf:destRect:userInfo:");
  return apply(kernel, kernelArguments(), {{kCIApplyOptionDefinition, CIValue(image->definition())}});
}

// The member bodies live in this file, so these instantiations supply the code other files link
// to. A new point count also needs a name in className, kernels and a registration.
template class Z4CubicSplineFilter<3, false>;
template class Z4CubicSplineFilter<3, true>;
template class Z4CubicSplineFilter<5, false>;
template class Z4CubicSplineFilter<5, true>;

namespace {
CIPlugInLoaderRegistration<Z4PlugInLoader> rLoader("Z4PlugInLoader");
CIFilterClassRegistration<Z4CubicSplineImageFilter3> rImage3("Z4CubicSplineImageFilter3");
CIFilterClassRegistration<Z4CubicSplineDrawGraph3> rGraph3("Z4CubicSplineDrawGraph3");
CIFilterClassRegistration<Z4CubicSplineImageFilter5> rImage5("Z4CubicSplineImageFilter5");
CIFilterClassRegistration<Z4CubicSplineDrawGraph5> rGraph5("Z4CubicSplineDrawGraph5");
}  // namespace
