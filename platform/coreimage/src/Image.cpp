// Image sources, geometric nodes, the kernel node, samplers and the strip renderer.
#include "Internal.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <condition_variable>
#include <cstring>
#include <thread>

using namespace ciimpl;

namespace ciimpl {

// Pixel coordinates stay far inside int range so that sums of a coordinate and a size never overflow.
static constexpr double kCoordLimit = 1 << 28;

// Only NaN is rejected here. Infinite values pass, and both callers then cut them down by
// intersecting with the kCoordLimit square.
static bool finiteRect(const CGRect& r) {
  return !std::isnan(r.origin.x) && !std::isnan(r.origin.y) && !std::isnan(r.size.width) && !std::isnan(r.size.height);
}

// Gives the smallest whole-pixel rectangle that covers r0. A span from 0.2 to 1.7 becomes x = 0, w
// = 2, because the low edge is floored and the high edge is ceiled. NaN has to be turned away
// before the casts, since converting it to int is undefined. Null and NaN input both give the
// default rectangle.
CIIntRect roundOut(const CGRect& r0) {
  if (r0.isNull() || !finiteRect(r0)) return {};
  CGRect r = CGRectIntersection(r0, CGRectMake(-kCoordLimit, -kCoordLimit, 2 * kCoordLimit, 2 * kCoordLimit));
  if (r.isNull()) return {};
  double x0 = std::floor(r.minX()), y0 = std::floor(r.minY());
  double x1 = std::ceil(r.maxX()), y1 = std::ceil(r.maxY());
  return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}
CGRect toRect(const CIIntRect& r) { return CGRectMake(r.x, r.y, r.w, r.h); }

// stride counts floats, not bytes, as it does in the render methods. Rows are cleared one at a
// time so that memory between the end of a row and the next stride is left alone.
void clearRect(const CIIntRect& r, float* dst, ptrdiff_t stride) {
  for (int j = 0; j < r.h; ++j) std::memset(dst + j * stride, 0, size_t(r.w) * 4 * sizeof(float));
}

// Zeroes the part of r that lies outside inside and leaves the overlap untouched, so the caller
// must still write the overlap. With r covering columns 0 to 9 and inside covering 3 to 6, left is
// 3 and right is 3, and the right part starts at pixel 7.
void clearOutside(const CIIntRect& r, float* dst, ptrdiff_t stride, const CIIntRect& inside) {
  CIIntRect in = CIIntRectIntersect(r, inside);
  if (in.empty()) return clearRect(r, dst, stride);
  for (int j = 0; j < r.h; ++j) {
    float* row = dst + j * stride;
    int y = r.y + j;
    if (y < in.y || y >= in.y + in.h) {
      std::memset(row, 0, size_t(r.w) * 4 * sizeof(float));
      continue;
    }
    int left = in.x - r.x, right = (r.x + r.w) - (in.x + in.w);
    if (left > 0) std::memset(row, 0, size_t(left) * 4 * sizeof(float));
    if (right > 0) std::memset(row + size_t(in.x + in.w - r.x) * 4, 0, size_t(right) * 4 * sizeof(float));
  }
}

bool needsConversion(const CGColorSpaceRef& from, const CGColorSpaceRef& to) {
  return !CGColorSpaceEqualToColorSpace(from, to);
}

// A null space stands for the linear working space. Transfer curves are not linear, so they must
// see the colour without alpha: a stored 0.25 at alpha 0.5 is divided to 0.5, passed through the
// curves, then multiplied by 0.5 again. Going through linear in the middle lets any pair of curves
// combine.
void convertPixels(float* px, size_t count, const CGColorSpaceRef& from, const CGColorSpaceRef& to) {
  if (!needsConversion(from, to)) return;
  const CGColorSpace* f = from && !from->isLinear() ? from.get() : nullptr;
  const CGColorSpace* t = to && !to->isLinear() ? to.get() : nullptr;
  for (size_t i = 0; i < count; ++i, px += 4) {
    float a = px[3];
    if (a == 0) continue;  // premultiplied transparent pixels keep their (zero) colour
    float k = 1.0f / a;
    for (int c = 0; c < 3; ++c) {
      float v = px[c] * k;
      if (f) v = f->toLinear(v);
      if (t) v = t->fromLinear(v);
      px[c] = v * a;
    }
  }
}

// ---- thread pool ------------------------------------------------------------------------------------

namespace {
// The thread that calls run works on the job beside the workers and returns once every index has
// finished. Indices are handed out one at a time under m_, so uneven strips balance themselves.
class Pool {
 public:
  Pool() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    // One worker fewer than the hardware threads, because the caller of run takes a share. On a
    // single-threaded machine there are no workers and run falls back to a plain loop.
    for (unsigned i = 0; i + 1 < n; ++i) workers_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      // stop_ is set under the lock so that a worker between testing its wait condition and going
      // to sleep cannot miss the wake-up. The join that follows would otherwise hang.
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  void run(int count, const std::function<void(int)>& fn) {
    // A job started from inside another job runs inline. Queuing it would deadlock, because the
    // outer run still holds runMutex_ while it waits for this very call to end.
    if (count <= 1 || workers_.empty() || inPool()) {
      for (int i = 0; i < count; ++i) fn(i);
      return;
    }
    std::lock_guard<std::mutex> serial(runMutex_);  // one parallel job at a time; others queue here
    {
      std::lock_guard<std::mutex> l(m_);
      // All job state changes together under m_, so a worker sees either the old job or the
      // complete new one. Only the address of fn is kept, which is enough because run does not
      // return before the last call of fn has finished.
      job_ = &fn, count_ = count, next_ = 0, done_ = 0, ++generation_;
    }
    cv_.notify_all();
    work();
    std::unique_lock<std::mutex> l(m_);
    // The wait is on done_, not next_: once the last index is handed out, other threads may still
    // be executing theirs.
    doneCv_.wait(l, [&] { return done_ == count_; });
    // Clearing the pointer keeps a worker that wakes late from using fn after the caller has
    // destroyed it. Such a worker finds job_ null and goes back to waiting.
    job_ = nullptr;
  }
  static bool& inPool() {
    thread_local bool flag = false;
    return flag;
  }

 private:
  // Takes indices until none are left. The lock is released while the job itself runs and taken
  // again to count it as done. The previous flag value is restored at the end, so the calling
  // thread can start parallel jobs again later.
  void work() {
    bool was = inPool();
    inPool() = true;
    for (;;) {
      int i;
      const std::function<void(int)>* job;
      {
        std::lock_guard<std::mutex> l(m_);
        if (!job_ || next_ >= count_) break;
        i = next_++;
        job = job_;
      }
      (*job)(i);
      std::lock_guard<std::mutex> l(m_);
      if (++done_ == count_) doneCv_.notify_all();
    }
    inPool() = was;
  }
  void loop() {
    unsigned long seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_);
        // Comparing generation_ with seen makes a worker join each job at most once. Without it, a
        // worker that ran out of indices would spin for as long as the others were still finishing
        // and job_ stayed set.
        cv_.wait(l, [&] { return stop_ || (generation_ != seen && job_); });
        if (stop_) return;
        seen = generation_;
      }
      work();
    }
  }
  std::vector<std::thread> workers_;
  // m_ guards the job fields and is held only briefly. runMutex_ is held for a whole job and is
  // taken before m_.
  std::mutex m_, runMutex_;
  std::condition_variable cv_, doneCv_;
  const std::function<void(int)>* job_ = nullptr;
  int count_ = 0, next_ = 0, done_ = 0;
  unsigned long generation_ = 0;
  bool stop_ = false;
};
}  // namespace

// Aims at about two strips per thread, but makes strips taller when the image is narrow so that
// each carries enough pixels to be worth handing out. For 1920 by 1080 on 8 threads, byThreads is
// 1095 / 16 = 68 and byWidth is 34, so strips get 68 rows. The result stays between 8 and 256.
int stripRows(const CIIntRect& r) {
  int threads = int(std::max(1u, std::thread::hardware_concurrency()));
  int byThreads = (r.h + 2 * threads - 1) / (2 * threads);
  int byWidth = int(65536 / std::max(r.w, 1));
  return std::clamp(std::max(byThreads, byWidth), 8, 256);
}

void parallelFor(int count, const std::function<void(int)>& fn) {
  // The pool is created by the first call and shared by all later ones, so its threads are started
  // once. Initialisation of a local static is itself synchronised between threads.
  static Pool pool;
  pool.run(count, fn);
}

}  // namespace ciimpl

// Selects the pixels whose centres lie in the rectangle, with the low edge included and the high
// edge excluded. A span from 0.5 to 2.5 gives pixels 0 and 1, since centre 2.5 is on the excluded
// edge. Two rectangles that share an edge therefore never both claim a pixel, nor leave one out.
// roundOut differs in that it takes every pixel touched.
CIIntRect CIIntRectFromRect(const CGRect& r) {
  if (r.isNull() || r.isEmpty() || !finiteRect(r)) return {};
  CGRect c = CGRectIntersection(r, CGRectMake(-kCoordLimit, -kCoordLimit, 2 * kCoordLimit, 2 * kCoordLimit));
  if (c.isNull()) return {};
  double x0 = std::ceil(c.minX() - 0.5), y0 = std::ceil(c.minY() - 0.5);
  double x1 = std::ceil(c.maxX() - 0.5), y1 = std::ceil(c.maxY() - 0.5);
  return {int(x0), int(y0), int(std::max(0.0, x1 - x0)), int(std::max(0.0, y1 - y0))};
}

CIIntRect CIIntRectIntersect(const CIIntRect& a, const CIIntRect& b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  // Disjoint or merely touching rectangles give zero width and height, never negative ones, so
  // loops over the result simply do not run.
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

size_t CIFormatBytesPerPixel(CIFormat f) {
  switch (f) {
    case kCIFormatARGB8:
    case kCIFormatBGRA8:
    case kCIFormatRGBA8: return 4;
    case kCIFormatRGBA16:
    case kCIFormatRGBAh: return 8;
    case kCIFormatRGBAf: return 16;
  }
  // Reached for a value outside the enumeration. imageWithBitmapData treats the zero as an
  // unsupported format.
  return 0;
}

// ---- sources ----------------------------------------------------------------------------------------

namespace {

class EmptyImage final : public CIImage {
 public:
  EmptyImage() : CIImage(CGRectNull) {}
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override { clearRect(r, dst, stride); }
};

// The colour is stored already premultiplied and in the working space, so rendering is a plain
// copy with no conversion.
class ColorImage final : public CIImage {
 public:
  explicit ColorImage(CIVec4 c) : CIImage(CGRectInfinite), c_(c) {}
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override {
    for (int j = 0; j < r.h; ++j)
      for (int i = 0; i < r.w; ++i) std::memcpy(dst + j * stride + i * 4, &c_, sizeof(float) * 4);
  }

 private:
  CIVec4 c_;
};

// Stored pixels: float RGBA premultiplied, in the colour space they were given in.
class BitmapImage final : public CIImage {
 public:
  BitmapImage(int w, int h, std::vector<float> px, CGColorSpaceRef cs)
      : CIImage(CGRectMake(0, 0, w, h), cs), w_(w), h_(h), px_(std::move(px)), cs_(std::move(cs)) {}
  // Output is in the linear working space, while px_ keeps its own. Each row is copied first and
  // converted in dst, so the stored pixels never change and several strips can render from them at
  // once.
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override {
    CIIntRect in = CIIntRectIntersect(r, {0, 0, w_, h_});
    clearOutside(r, dst, stride, in);
    if (in.empty()) return;
    for (int y = in.y; y < in.y + in.h; ++y) {
      float* d = dst + (y - r.y) * stride + (in.x - r.x) * 4;
      std::memcpy(d, px_.data() + (size_t(y) * w_ + in.x) * 4, size_t(in.w) * 16);
      convertPixels(d, size_t(in.w), cs_, nullptr);
    }
  }
  // Lets a caller read px_ without a copy, which works only when the stored space already equals
  // the requested one. The pointer belongs to this image and is valid only while the image lives.
  // On false the output parameters are not written.
  bool directPixels(const CGColorSpaceRef& space, const float** base, ptrdiff_t* stride, CIIntRect* rect) const override {
    if (needsConversion(cs_, space)) return false;
    *base = px_.data(), *stride = ptrdiff_t(w_) * 4, *rect = {0, 0, w_, h_};
    return true;
  }

 private:
  int w_, h_;
  std::vector<float> px_;
  CGColorSpaceRef cs_;
};

// Exponent 0 covers zero and subnormals, worth m times 2^-24. Normal values get the implicit
// leading bit through m | 1024, which explains the bias of 25: for 0x3C00, e is 15 and m is 0,
// giving 1024 * 2^-10 = 1. Exponent 31 is infinity, or NaN when m is not zero.
float halfToFloat(uint16_t h) {
  uint32_t s = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  float v;
  if (e == 0) v = std::ldexp(float(m), -24);
  else if (e == 31) v = m ? NAN : INFINITY;
  else v = std::ldexp(float(m | 1024), int(e) - 25);
  return s ? -v : v;
}

}  // namespace

CIImageRef CIImage::emptyImage() {
  static CIImageRef e = std::make_shared<EmptyImage>();
  return e;
}

CIImageRef CIImage::imageWithColor(const CIColor& color) {
  return std::make_shared<ColorImage>(color.premultipliedWorking());
}

CIImageRef CIImage::imageWithBitmapData(const void* data, size_t length, size_t bytesPerRow, CGSize size,
                                        CIFormat format, CGColorSpaceRef colorSpace) {
  size_t bpp = CIFormatBytesPerPixel(format);
  // The comparisons are written as negated >= so that a NaN size fails too. Fractional sizes are
  // truncated below, and the upper bound keeps w and h small enough for int.
  if (!data || bpp == 0 || !(size.width >= 1) || !(size.height >= 1) || size.width > 65536 || size.height > 65536)
    return nullptr;
  size_t w = size_t(size.width), h = size_t(size.height);
  if (bytesPerRow < w * bpp) return nullptr;
  // The last row needs no padding. Three RGBA8 pixels per row with 16 bytes per row and two rows
  // need 16 + 12 = 28 bytes, not 32.
  if (length < bytesPerRow * (h - 1) + w * bpp) return nullptr;
  std::vector<float> px(w * h * 4);
  const uint8_t* base = static_cast<const uint8_t*>(data);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* s = base + y * bytesPerRow;
    float* d = px.data() + y * w * 4;
    for (size_t x = 0; x < w; ++x, d += 4) {
      // Each format is rearranged to float RGBA, with integer formats scaled to 0..1. Colour
      // values are neither premultiplied nor converted here; the space is only passed on to
      // BitmapImage.
      switch (format) {
        case kCIFormatRGBAf: std::memcpy(d, s + x * 16, 16); break;
        case kCIFormatRGBA8:
          for (int c = 0; c < 4; ++c) d[c] = s[x * 4 + c] / 255.0f;
          break;
        case kCIFormatARGB8:
          d[3] = s[x * 4] / 255.0f;
          for (int c = 0; c < 3; ++c) d[c] = s[x * 4 + 1 + c] / 255.0f;
          break;
        case kCIFormatBGRA8:
          d[0] = s[x * 4 + 2] / 255.0f, d[1] = s[x * 4 + 1] / 255.0f, d[2] = s[x * 4] / 255.0f, d[3] = s[x * 4 + 3] / 255.0f;
          break;
        case kCIFormatRGBA16:
          for (int c = 0; c < 4; ++c) {
            uint16_t v;
            // memcpy is used because the source bytes need not be aligned for a 16-bit read. The
            // value is taken in the machine's byte order.
            std::memcpy(&v, s + x * 8 + c * 2, 2);
            d[c] = v / 65535.0f;
          }
          break;
        case kCIFormatRGBAh:
          for (int c = 0; c < 4; ++c) {
            uint16_t v;
            std::memcpy(&v, s + x * 8 + c * 2, 2);
            d[c] = halfToFloat(v);
          }
          break;
      }
    }
  }
  return std::make_shared<BitmapImage>(int(w), int(h), std::move(px), std::move(colorSpace));
}

CIImageRef CIImage::imageWithBitmapData(const CIDataRef& data, size_t bytesPerRow, CGSize size, CIFormat format,
                                        CGColorSpaceRef colorSpace) {
  if (!data) return nullptr;
  return imageWithBitmapData(data->data(), data->size(), bytesPerRow, size, format, std::move(colorSpace));
}

// Copies the texture into main memory, so later changes to the texture do not affect the image. It
// needs a current GL context on the calling thread. The previous binding of the target is put back
// on success and on failure.
CIImageRef CIImage::imageWithTexture(unsigned textureName, CGSize size, bool flipped, CGColorSpaceRef colorSpace,
                                     unsigned target) {
  if (!(size.width >= 1) || !(size.height >= 1) || size.width > 65536 || size.height > 65536) return nullptr;
  size_t w = size_t(size.width), h = size_t(size.height);
  std::vector<float> px(w * h * 4);
  GLint prevBinding = 0;
  GLenum bindingQuery = target == GL_TEXTURE_RECTANGLE ? GL_TEXTURE_BINDING_RECTANGLE : GL_TEXTURE_BINDING_2D;
  // Errors left by earlier GL calls are drained first; otherwise the checks below would blame them
  // on this texture.
  while (glGetError() != GL_NO_ERROR) {
  }
  glGetIntegerv(bindingQuery, &prevBinding);
  glBindTexture(target, textureName);
  GLint tw = 0, th = 0;
  glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &tw);
  glGetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &th);
  // The size must match exactly, because glGetTexImage writes the whole level and px was allocated
  // from the caller's size.
  bool ok = glGetError() == GL_NO_ERROR && size_t(tw) == w && size_t(th) == h;
  if (ok) {
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glGetTexImage(target, 0, GL_RGBA, GL_FLOAT, px.data());
    ok = glGetError() == GL_NO_ERROR;
  }
  glBindTexture(target, GLuint(prevBinding));
  if (!ok) {
    CILog("imageWithTexture: texture " + std::to_string(textureName) + " cannot be read at the given size");
    return nullptr;
  }
  // Rows are swapped in pairs from the outside in. With an odd height the middle row is its own
  // partner and stays where it is.
  if (flipped)
    for (size_t y = 0; y < h / 2; ++y)
      std::swap_ranges(px.begin() + y * w * 4, px.begin() + (y + 1) * w * 4, px.begin() + (h - 1 - y) * w * 4);
  return std::make_shared<BitmapImage>(int(w), int(h), std::move(px), std::move(colorSpace));
}

// ---- geometric nodes --------------------------------------------------------------------------------

namespace {

class CropImage final : public CIImage {
 public:
  // The base class is initialised before in_, so in is still valid when its extent is read, and
  // only then moved from. The other nodes that take their extent from in rely on the same order.
  CropImage(CIImageRef in, CGRect r) : CIImage(CGRectIntersection(in->extent(), r)), in_(std::move(in)) {}
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override {
    CIIntRect keep = CIIntRectIntersect(r, CIIntRectFromRect(extent()));
    clearOutside(r, dst, stride, keep);
    if (keep.empty()) return;
    // The input draws straight into the caller's buffer at the offset of keep, so cropping needs
    // no temporary tile and reduces the work of everything upstream.
    in_->render(keep, dst + (keep.y - r.y) * stride + (keep.x - r.x) * 4, stride);
  }

 private:
  CIImageRef in_;
};

class ClampImage final : public CIImage {
 public:
  // ext_ is computed from in_, not from the moved-out parameter, so in_ has to stay declared
  // before ext_.
  explicit ClampImage(CIImageRef in) : CIImage(CGRectInfinite), in_(std::move(in)), ext_(CIIntRectFromRect(in_->extent())) {}
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override {
    if (ext_.empty() || in_->extent().isInfinite()) {
      if (ext_.empty()) return clearRect(r, dst, stride);
      return in_->render(r, dst, stride);
    }
    // The source rows and columns the clamped rectangle reaches.
    int x0 = std::clamp(r.x, ext_.x, ext_.x + ext_.w - 1), x1 = std::clamp(r.x + r.w - 1, ext_.x, ext_.x + ext_.w - 1);
    int y0 = std::clamp(r.y, ext_.y, ext_.y + ext_.h - 1), y1 = std::clamp(r.y + r.h - 1, ext_.y, ext_.y + ext_.h - 1);
    // Only the pixels that clamping can reach are rendered. For an extent of columns 0 to 9 and a
    // request for columns 12 to 15, x0 and x1 are both 9, so the tile is one column wide and is
    // repeated across the row.
    Tile t({x0, y0, x1 - x0 + 1, y1 - y0 + 1});
    in_->render(t.rect, t.data(), t.stride());
    for (int j = 0; j < r.h; ++j) {
      int sy = std::clamp(r.y + j, y0, y1) - y0;
      for (int i = 0; i < r.w; ++i) {
        int sx = std::clamp(r.x + i, x0, x1) - x0;
        std::memcpy(dst + j * stride + i * 4, t.data() + sy * t.stride() + sx * 4, 16);
      }
    }
  }

 private:
  CIImageRef in_;
  CIIntRect ext_;
};

// Resampling through a mapping of destination pixel centres to source positions (bilinear, black outside).
class WarpImage final : public CIImage {
 public:
  // H maps homogeneous destination points to source points (row-major 3x3).
  WarpImage(CIImageRef in, const double H[9], CGRect extent) : CIImage(extent), in_(std::move(in)) {
    std::copy(H, H + 9, h_);
  }
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override {
    CIIntRect keep = CIIntRectIntersect(r, roundOut(extent()));
    clearOutside(r, dst, stride, keep);
    if (keep.empty()) return;
    // Source region: the mapped corners of the destination rectangle, one pixel wider for the filter.
    double x0 = DBL_MAX, y0 = DBL_MAX, x1 = -DBL_MAX, y1 = -DBL_MAX;
    bool finite = true;
    for (int k = 0; k < 4; ++k) {
      // These are the outer edges of the destination area rather than pixel centres, so every
      // centre lies within the mapped region.
      double px = keep.x + ((k & 1) ? keep.w : 0), py = keep.y + ((k & 2) ? keep.h : 0);
      double w = h_[6] * px + h_[7] * py + h_[8];
      // A divisor near zero means the corner maps towards infinity and gives no usable bound. The
      // whole input extent is then taken as the source region.
      if (!(std::fabs(w) > 1e-12)) { finite = false; break; }
      double sx = (h_[0] * px + h_[1] * py + h_[2]) / w, sy = (h_[3] * px + h_[4] * py + h_[5]) / w;
      x0 = std::min(x0, sx), y0 = std::min(y0, sy), x1 = std::max(x1, sx), y1 = std::max(y1, sy);
    }
    CIIntRect src = roundOut(in_->extent());
    if (finite) src = CIIntRectIntersect(src, roundOut(CGRectMake(x0 - 1, y0 - 1, x1 - x0 + 2, y1 - y0 + 2)));
    // Also covers requests whose source is over 1.0e8 pixels: the area becomes transparent instead
    // of allocating a huge tile.
    if (src.empty() || double(src.w) * src.h > 1.0e8) {
      clearRect(keep, dst + (keep.y - r.y) * stride + (keep.x - r.x) * 4, stride);
      return;
    }
    Tile t(src);
    in_->render(src, t.data(), t.stride());
    CIKernelSampler s;
    s.bind(t.data(), t.stride(), src, in_->extent(), CISampler::Filter::Linear, CISampler::Wrap::Black, src);
    for (int j = 0; j < keep.h; ++j) {
      float* row = dst + (keep.y - r.y + j) * stride + (keep.x - r.x) * 4;
      double py = keep.y + j + 0.5;
      for (int i = 0; i < keep.w; ++i) {
        // Sampling happens at the pixel centre, hence the 0.5. Under an identity mapping the
        // centre lands on the source pixel's centre.
        double px = keep.x + i + 0.5;
        double w = h_[6] * px + h_[7] * py + h_[8];
        CIVec4 v{0, 0, 0, 0};
        if (std::fabs(w) > 1e-12) {
          double sx = (h_[0] * px + h_[1] * py + h_[2]) / w, sy = (h_[3] * px + h_[4] * py + h_[5]) / w;
          // Very distant positions, and NaN, fail these comparisons and leave v transparent.
          if (std::fabs(sx) < 1e9 && std::fabs(sy) < 1e9) v = s.linear({float(sx), float(sy)});
        }
        std::memcpy(row + i * 4, &v, 16);
      }
    }
  }

 private:
  CIImageRef in_;
  double h_[9];
};

class TranslateImage final : public CIImage {
 public:
  TranslateImage(CIImageRef in, int dx, int dy)
      : CIImage(CGRectApplyAffineTransform(in->extent(), CGAffineTransformMakeTranslation(dx, dy))),
        in_(std::move(in)), dx_(dx), dy_(dy) {}
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override {
    // Destination pixel x comes from source pixel x - dx_. With dx_ = 5, column 5 shows source
    // column 0. Whole-pixel shifts need no filtering, so the pixels stay exact.
    in_->render({r.x - dx_, r.y - dy_, r.w, r.h}, dst, stride);
  }

 private:
  CIImageRef in_;
  int dx_, dy_;
};

// Separable Gaussian with transparent black outside the input.
class BlurImage final : public CIImage {
 public:
  // The extent grows by radius on each side, since the blur spreads colour that far past the
  // input.
  BlurImage(CIImageRef in, double sigma, int radius)
      : CIImage(CGRectInset(in->extent(), -radius, -radius)), in_(std::move(in)), radius_(radius) {
    w_.resize(size_t(2 * radius + 1));
    double sum = 0;
    // The sum is taken over the weights as stored in float. Dividing by it makes them add up to 1,
    // so evenly coloured areas keep their brightness.
    for (int k = -radius; k <= radius; ++k) sum += w_[size_t(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
    for (auto& v : w_) v = float(v / sum);
  }
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override {
    CIIntRect keep = CIIntRectIntersect(r, roundOut(extent()));
    clearOutside(r, dst, stride, keep);
    if (keep.empty()) return;
    int R = radius_;
    // The horizontal pass needs R extra columns on each side, and its result must keep R extra
    // rows above and below for the vertical pass. For keep of 100 by 50 with R = 6, src is 112 by
    // 62 and h is 100 by 62. Two passes cost 2 * (2R + 1) weights per pixel instead of the square
    // of 2R + 1.
    Tile src({keep.x - R, keep.y - R, keep.w + 2 * R, keep.h + 2 * R});
    in_->render(src.rect, src.data(), src.stride());
    Tile h({keep.x, keep.y - R, keep.w, keep.h + 2 * R});
    for (int j = 0; j < h.rect.h; ++j) {
      const float* s = src.data() + j * src.stride();
      float* d = h.data() + j * h.stride();
      for (int i = 0; i < keep.w; ++i) {
        float acc[4] = {0, 0, 0, 0};
        const float* p = s + i * 4;
        for (int k = 0; k <= 2 * R; ++k, p += 4) {
          float wk = w_[size_t(k)];
          acc[0] += p[0] * wk, acc[1] += p[1] * wk, acc[2] += p[2] * wk, acc[3] += p[3] * wk;
        }
        std::memcpy(d + i * 4, acc, 16);
      }
    }
    for (int j = 0; j < keep.h; ++j) {
      float* d = dst + (keep.y - r.y + j) * stride + (keep.x - r.x) * 4;
      for (int i = 0; i < keep.w * 4; ++i) {
        float acc = 0;
        // Row j + k of h is image row keep.y + j + k - R, so k = R is the row being written.
        // Channels need no separate handling, as i runs over floats rather than pixels.
        for (int k = 0; k <= 2 * R; ++k) acc += h.px[size_t(j + k) * size_t(h.stride()) + size_t(i)] * w_[size_t(k)];
        d[i] = acc;
      }
    }
  }

 private:
  CIImageRef in_;
  int radius_;
  std::vector<float> w_;
};

class ColorMatchImage final : public CIImage {
 public:
  ColorMatchImage(CIImageRef in, CGColorSpaceRef from, CGColorSpaceRef to)
      : CIImage(in->extent()), in_(std::move(in)), from_(std::move(from)), to_(std::move(to)) {}
  void render(const CIIntRect& r, float* dst, ptrdiff_t stride) const override {
    in_->render(r, dst, stride);
    for (int j = 0; j < r.h; ++j) convertPixels(dst + j * stride, size_t(r.w), from_, to_);
  }

 private:
  CIImageRef in_;
  CGColorSpaceRef from_, to_;
};

}  // namespace

namespace ciimpl {

CIImageRef gaussianBlur(const CIImageRef& input, double sigma) {
  if (!input) return nullptr;
  // The negated comparison also catches a NaN sigma. Zero, negative and NaN values mean no blur
  // and return the input itself.
  if (!(sigma > 0) || input->extent().isNull()) return input;
  sigma = std::min(sigma, 2000.0);
  // Three sigmas hold nearly all of the Gaussian's weight. Sigma 2.1 gives radius 7 and 15
  // weights; the cap of 2000 limits the radius to 6000.
  return std::make_shared<BlurImage>(input, sigma, int(std::ceil(3 * sigma)));
}

CIImageRef affineTransform(const CIImageRef& input, const CGAffineTransform& t) {
  if (!input) return nullptr;
  if (CGAffineTransformIsIdentity(t)) return input;
  double det = t.a * t.d - t.b * t.c;
  // A transform that flattens the plane has no inverse, so WarpImage could not map back to the
  // source. The result is the empty image, not null.
  if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) return CIImage::emptyImage();
  // Whole-pixel translations skip resampling. The range test keeps the casts of tx and ty to int
  // within bounds.
  if (t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == std::floor(t.tx) && t.ty == std::floor(t.ty) &&
      std::fabs(t.tx) < kCoordLimit && std::fabs(t.ty) < kCoordLimit)
    return std::make_shared<TranslateImage>(input, int(t.tx), int(t.ty));
  CGAffineTransform inv = CGAffineTransformInvert(t);
  // WarpImage wants the mapping from destination to source, hence the inverse. CGAffineTransform
  // computes x as a * x + c * y + tx, so a, c, tx form the first row, and the last row keeps the
  // divisor at 1.
  double H[9] = {inv.a, inv.c, inv.tx, inv.b, inv.d, inv.ty, 0, 0, 1};
  return std::make_shared<WarpImage>(input, H, CGRectApplyAffineTransform(input->extent(), t));
}

// H is used as given and must already map destination to source, unlike the forward transform that
// affineTransform takes. The extent is likewise the caller's choice and is not derived from H.
CIImageRef perspective(const CIImageRef& input, const double H[9], CGRect extent) {
  return std::make_shared<WarpImage>(input, H, extent);
}

CIImageRef colorMatch(const CIImageRef& input, const CGColorSpaceRef& from, const CGColorSpaceRef& to) {
  if (!input) return nullptr;
  if (!needsConversion(from, to)) return input;
  return std::make_shared<ColorMatchImage>(input, from, to);
}

}  // namespace ciimpl

CIImageRef CIImage::imageByCroppingToRect(const CGRect& r) const {
  return std::make_shared<CropImage>(shared_from_this(), r);
}
CIImageRef CIImage::imageByApplyingTransform(const CGAffineTransform& t) const {
  return affineTransform(shared_from_this(), t);
}
CIImageRef CIImage::imageByApplyingGaussianBlurWithSigma(double sigma) const {
  return gaussianBlur(shared_from_this(), sigma);
}
CIImageRef CIImage::imageByClampingToExtent() const {
  if (extent().isInfinite()) return shared_from_this();
  return std::make_shared<ClampImage>(shared_from_this());
}
CIImageRef CIImage::imageByCompositingOverImage(const CIImageRef& background) const {
  auto f = CIFilter::filterWithName("CISourceOverCompositing");
  f->setValue(shared_from_this(), kCIInputImageKey);
  f->setValue(background, kCIInputBackgroundImageKey);
  return f->outputImage();
}
CIImageRef CIImage::imageBySettingAlphaOneInExtent(const CGRect& r) const {
  CIImageRef self = shared_from_this();
  CIKernelFunction fn = [](const CIKernelRow& row) {
    const CIKernelSampler& s = row.sampler(0);
    for (int i = 0; i < row.width; ++i) {
      // The stored (premultiplied) colour stays; only alpha becomes 1.
      CIVec4 c = s.nearest(row.destCoord(i));
      c.a = 1;
      row.out[i] = c;
    }
  };
  // Each output pixel depends only on the input pixel at the same place, so reading the
  // destination rectangle is enough. Pixels outside the intersection come out transparent, while
  // transparent ones inside it become opaque black.
  CIImageRef inside = applyPixelKernel(CGRectIntersection(extent(), r), fn, {self});
  return inside;
}
CIImageRef CIImage::imageByColorMatchingColorSpaceToWorkingSpace(const CGColorSpaceRef& space) const {
  return colorMatch(shared_from_this(), space, nullptr);
}
CIImageRef CIImage::imageByColorMatchingWorkingSpaceToColorSpace(const CGColorSpaceRef& space) const {
  return colorMatch(shared_from_this(), nullptr, space);
}
CIImageRef CIImage::imageByApplyingFilter(const std::string& filterName, const CIDictionary& parameters) const {
  auto f = CIFilter::filterWithName(filterName, parameters);
  if (!f) return nullptr;
  f->setValue(shared_from_this(), kCIInputImageKey);
  return f->outputImage();
}

// ---- samplers ---------------------------------------------------------------------------------------

CISamplerRef CISampler::samplerWithImage(const CIImageRef& image, const CIDictionary& options) {
  if (!image) return nullptr;
  // Linear filtering and black wrapping are the fallbacks: a missing or unrecognised option
  // selects them.
  Filter f = options(kCISamplerFilterMode).string() == kCISamplerFilterNearest ? Filter::Nearest : Filter::Linear;
  Wrap w = options(kCISamplerWrapMode).string() == kCISamplerWrapClamp ? Wrap::Clamp : Wrap::Black;
  return std::make_shared<CISampler>(image, f, w, options(kCISamplerColorSpace).colorSpace());
}

CGRect CISampler::extent() const {
  // A clamped sampler has a value everywhere, because reads past the edge repeat the edge pixels.
  if (wrap_ == Wrap::Clamp) return CGRectInfinite;
  return image_ ? image_->extent() : CGRectNull;
}

// The pixels are borrowed, not copied, so whatever owns base must outlive the use of this sampler.
void CIKernelSampler::bind(const float* base, ptrdiff_t stride, CIIntRect tile, CGRect extent, CISampler::Filter f,
                           CISampler::Wrap w, CIIntRect clampRect) {
  base_ = base, stride_ = stride, tile_ = tile, extent_ = extent, filter_ = f, wrap_ = w;
  cx0_ = clampRect.x, cy0_ = clampRect.y;
  // cx1_ and cy1_ are the last valid column and row, inclusive. Counting an empty rectangle as one
  // pixel keeps the upper bound from falling below the lower one.
  cx1_ = clampRect.x + std::max(clampRect.w, 1) - 1, cy1_ = clampRect.y + std::max(clampRect.h, 1) - 1;
}

// An index past the end yields a shared default argument, so a kernel function can always use the
// returned reference.
const CIKernelArgument& CIKernelRow::arg(size_t i) const {
  static const CIKernelArgument none;
  return args && i < args->size() ? (*args)[i] : none;
}
const CIKernelSampler& CIKernelRow::sampler(size_t i) const {
  static const CIKernelSampler none;
  const CIKernelArgument& a = arg(i);
  return a.sampler ? *a.sampler : none;
}

// ---- kernel node ------------------------------------------------------------------------------------

namespace ciimpl {

KernelImage::KernelImage(CGRect extent, CIKernelFunction fn, std::vector<KernelInput> inputs, CIKernelROICallback roi,
                         CGColorSpaceRef outputSpace)
    : CIImage(extent), fn_(std::move(fn)), inputs_(std::move(inputs)), roi_(std::move(roi)), outputSpace_(std::move(outputSpace)) {}

// Prepares a source view for each sampler argument and then calls the kernel once per row.
// Everything it builds is local to the call and inputs_ is only read, so strips rendered on
// different threads do not share views or tiles.
void KernelImage::render(const CIIntRect& r, float* dst, ptrdiff_t stride) const {
  CIIntRect keep = CIIntRectIntersect(r, roundOut(extent()));
  clearOutside(r, dst, stride, keep);
  if (keep.empty() || !fn_) return;
  CGRect destRect = toRect(keep);
  std::vector<std::unique_ptr<Tile>> tiles;
  // Both vectors get their full size up front. args holds pointers into views, and growing views
  // would move its elements and leave those pointers dangling.
  std::vector<CIKernelSampler> views(inputs_.size());
  std::vector<CIKernelArgument> args(inputs_.size());
  int samplerIndex = 0;
  for (size_t k = 0; k < inputs_.size(); ++k) {
    args[k] = inputs_[k].arg;
    const CISamplerRef& s = inputs_[k].sampler;
    if (!s) continue;
    const CIImage& img = *s->image();
    // The index passed to the callback counts samplers only. For the arguments image, number,
    // image the callback sees 0 and 1, not 0 and 2.
    CGRect roi = roi_ ? roi_(samplerIndex, destRect) : destRect;
    ++samplerIndex;
    CIIntRect want = roundOut(roi.isInfinite() ? destRect : roi);
    // A bilinear read near the border of the region also touches the neighbouring pixel, so one
    // more pixel is loaded on each side.
    if (s->filterMode() == CISampler::Filter::Linear) want = {want.x - 1, want.y - 1, want.w + 2, want.h + 2};
    CIIntRect ext = roundOut(img.extent());
    CIIntRect tileRect;
    if (s->wrapMode() == CISampler::Wrap::Clamp && !ext.empty() && !want.empty()) {
      // Clamped reads reach the extent's edge pixels even when the region lies outside the extent.
      int x0 = std::clamp(want.x, ext.x, ext.x + ext.w - 1), x1 = std::clamp(want.x + want.w, ext.x + 1, ext.x + ext.w);
      int y0 = std::clamp(want.y, ext.y, ext.y + ext.h - 1), y1 = std::clamp(want.y + want.h, ext.y + 1, ext.y + ext.h);
      tileRect = {x0, y0, x1 - x0, y1 - y0};
    } else {
      tileRect = CIIntRectIntersect(want, ext);
    }
    const float* base = nullptr;
    ptrdiff_t tstride = 0;
    CIIntRect directRect;
    // Stored pixels are used in place when they are already in the sampler's colour space and
    // cover the tile, which saves a render and a copy. Otherwise the region is rendered into a
    // tile and converted from the working space.
    if (!tileRect.empty() && img.directPixels(s->colorSpace(), &base, &tstride, &directRect) &&
        CIIntRectIntersect(tileRect, directRect) == tileRect) {
      views[k].bind(base, tstride, directRect, img.extent(), s->filterMode(), s->wrapMode(), ext);
    } else {
      if (double(tileRect.w) * double(tileRect.h) > 2.0e8) tileRect = {};  // refuse absurd regions
      auto t = std::make_unique<Tile>(tileRect);
      if (!tileRect.empty()) {
        img.render(tileRect, t->data(), t->stride());
        convertPixels(t->data(), size_t(tileRect.w) * size_t(tileRect.h), nullptr, s->colorSpace());
      }
      // An empty tile is bound as well, so the argument still has a sampler for the kernel to
      // call.
      views[k].bind(t->data(), t->stride(), tileRect, img.extent(), s->filterMode(), s->wrapMode(), ext);
      tiles.push_back(std::move(t));
    }
    args[k].kind = CIKernelArgument::Kind::Sampler;
    args[k].sampler = &views[k];
  }
  CIKernelRow row;
  row.args = &args;
  row.x0 = keep.x, row.width = keep.w;
  for (int j = 0; j < keep.h; ++j) {
    row.y = keep.y + j;
    float* d = dst + (keep.y - r.y + j) * stride + (keep.x - r.x) * 4;
    row.out = reinterpret_cast<CIVec4*>(d);
    fn_(row);
    // The kernel wrote its colours in outputSpace_, while render promises the working space.
    // Converting right after each row touches only that row's keep.w pixels.
    if (outputSpace_) convertPixels(d, size_t(keep.w), outputSpace_, nullptr);
  }
}

// Entries keep the order and count of the arguments, so a kernel's argument index matches the
// caller's list. An unusable value clears *ok but does not stop the loop; the returned list must
// then be discarded, as applyPixelKernel does.
std::vector<KernelInput> makeInputs(const std::vector<CIValue>& arguments, bool* ok) {
  std::vector<KernelInput> in;
  *ok = true;
  for (const CIValue& v : arguments) {
    KernelInput k;
    if (auto s = v.sampler()) {
      k.sampler = s;
      k.arg.kind = CIKernelArgument::Kind::Sampler;
    } else if (auto img = v.image()) {
      k.sampler = std::make_shared<CISampler>(img, CISampler::Filter::Linear, CISampler::Wrap::Black, nullptr);
      k.arg.kind = CIKernelArgument::Kind::Sampler;
    } else if (v.isNumber()) {
      k.arg.kind = CIKernelArgument::Kind::Number;
      k.arg.number = float(v.number());
      // The number is stored in vec too, so a kernel that reads a scalar through the vector finds
      // it in the first component.
      k.arg.vec = {k.arg.number, 0, 0, 0};
      k.arg.count = 1;
    } else if (auto vec = v.vector()) {
      k.arg.kind = CIKernelArgument::Kind::Vector;
      // Four components are read whatever the vector's length; count tells the kernel how many
      // belong to it.
      k.arg.count = vec->count();
      k.arg.vec = {float(vec->valueAtIndex(0)), float(vec->valueAtIndex(1)), float(vec->valueAtIndex(2)),
                   float(vec->valueAtIndex(3))};
      k.arg.number = k.arg.vec.r;
    } else if (auto c = v.color()) {
      k.arg.kind = CIKernelArgument::Kind::Color;
      k.arg.vec = c->premultipliedWorking();
      k.arg.count = 4;
    } else {
      *ok = false;  // null images and unsupported kinds
    }
    in.push_back(std::move(k));
  }
  return in;
}

CIImageRef applyPixelKernel(CGRect extent, CIKernelFunction fn, const std::vector<CIValue>& arguments,
                            CIKernelROICallback roi, CGColorSpaceRef outputSpace) {
  bool ok;
  auto in = makeInputs(arguments, &ok);
  if (!ok) return nullptr;
  return std::make_shared<KernelImage>(extent, std::move(fn), std::move(in), std::move(roi), std::move(outputSpace));
}

}  // namespace ciimpl

// ---- parallel rendering -----------------------------------------------------------------------------

void CIRenderParallel(const CIImage& image, const CIIntRect& r, float* dst, ptrdiff_t stride) {
  if (r.empty()) return;
  int strip = ciimpl::stripRows(r);
  int count = (r.h + strip - 1) / strip;
  // Strips cover separate rows of dst, so the threads write without locking. This relies on
  // image.render being callable from several threads at once.
  parallelFor(count, [&](int k) {
    // The last strip takes what is left. With 100 rows and strips of 68, count is 2 and the second
    // strip has 32 rows.
    int y0 = r.y + k * strip, h = std::min(strip, r.y + r.h - y0);
    image.render({r.x, y0, r.w, h}, dst + ptrdiff_t(k) * strip * stride, stride);
  });
}
