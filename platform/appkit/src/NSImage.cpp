/*
 * Keeps bitmaps as raw sample planes and converts them, pixel by pixel, to and from doubles that
 * hold the colour components followed by unpremultiplied alpha. That common form is the meeting
 * point for differing sample layouts, colour spaces, cairo's ARGB32 surfaces and OpenCV matrices.
 * Decoding fills a new rep through setPixelComponents; drawing copies a rep into a temporary cairo
 * surface and paints that into the current graphics context. An image is a size in points plus a
 * list of representations, of which drawing uses the first. The folder list and the cache of named
 * images are process-wide, each behind its own mutex.
 */
#include "appkit/NSImage.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Internal.h"
#include "foundation/bundle.h"

using appkit_internal::logMessage;

NSBitmapImageRep::~NSBitmapImageRep() = default;

// Checks the layout, fills in defaults and either adopts the caller's planes or allocates zeroed
// memory. Adopted planes are stored as plain pointers and not copied, so they must outlive the
// rep. A zero rowBytes or bpp asks for the tightest value; an unsupported or too small layout
// gives null.
NSBitmapImageRep::Ref NSBitmapImageRep::initWithBitmapDataPlanes(unsigned char** planes, NSInteger w, NSInteger h,
                                                                 NSInteger bps, NSInteger spp, bool hasAlpha,
                                                                 bool isPlanar, const std::string& spaceName,
                                                                 NSBitmapFormat format, NSInteger rowBytes,
                                                                 NSInteger bpp) {
  const bool isFloat = (format & NSBitmapFormatFloatingPointSamples) != 0;
  auto space = NSColorSpace::colorSpaceForName(spaceName);
  // The colour components plus alpha must account for exactly spp samples: three components with
  // alpha need 4, one component without alpha needs 1. The limit of four samples is also what lets
  // the pixel loops use fixed arrays of five doubles, at most four components and one alpha.
  if (w <= 0 || h <= 0 || spp < 1 || spp > 4 || !space || (isFloat ? bps != 32 : (bps != 8 && bps != 16)) ||
      (hasAlpha && spp < 2) || space->numberOfColorComponents() + (hasAlpha ? 1 : 0) != spp) {
    logMessage("NSBitmapImageRep: unsupported layout (" + std::to_string(w) + "x" + std::to_string(h) + ", " +
               std::to_string(bps) + " bits, " + std::to_string(spp) + " samples, " + spaceName + ")");
    return nullptr;
  }
  const NSInteger bytesPerSample = bps / 8;
  // A planar pixel holds one sample in each plane, an interleaved one holds them all: 8 bits and 4
  // samples make 8 or 32 bits. A larger bpp is accepted and leaves padding after the samples.
  const NSInteger pixelBits = isPlanar ? bps : bps * spp;
  if (bpp == 0) bpp = pixelBits;
  if (bpp < pixelBits) return nullptr;
  // Rounded up to whole bytes: 10 pixels of 24 bits are 240 bits, so a row needs at least 30
  // bytes.
  const NSInteger minRow = (w * bpp + 7) / 8;
  if (rowBytes == 0) rowBytes = minRow;
  if (rowBytes < minRow) {
    logMessage("NSBitmapImageRep: bytesPerRow " + std::to_string(rowBytes) + " below " + std::to_string(minRow));
    return nullptr;
  }
  (void)bytesPerSample;
  Ref rep(new NSBitmapImageRep());
  rep->w_ = w, rep->h_ = h, rep->bps_ = bps, rep->spp_ = spp, rep->alpha_ = hasAlpha, rep->planar_ = isPlanar;
  rep->format_ = format, rep->rowBytes_ = rowBytes, rep->bpp_ = bpp, rep->spaceName_ = spaceName;
  rep->space_ = space;
  // One point per pixel until setSize says otherwise.
  rep->size_ = {double(w), double(h)};
  const NSInteger nPlanes = isPlanar ? spp : 1;
  // The first pointer alone decides between adopting and allocating. Once it is set, a null among
  // the other needed planes rejects the whole request.
  if (planes && planes[0]) {
    for (NSInteger i = 0; i < nPlanes; ++i) {
      if (!planes[i]) return nullptr;
      rep->planes_.push_back(planes[i]);
    }
  } else {
    // All planes share one allocation, back to back. It gets its final size before the plane
    // pointers are taken, because growing it later would leave them dangling.
    rep->owned_.assign(std::size_t(rowBytes * h * nPlanes), 0);
    for (NSInteger i = 0; i < nPlanes; ++i) rep->planes_.push_back(rep->owned_.data() + i * rowBytes * h);
  }
  return rep;
}

// The caller's array needs room for one pointer per plane: one when interleaved, one per sample
// when planar.
void NSBitmapImageRep::getBitmapDataPlanes(unsigned char** out) const {
  for (std::size_t i = 0; i < planes_.size(); ++i) out[i] = planes_[i];
}

// Gives the byte offset of a sample within its plane and names that plane. With interleaved 8-bit
// samples, 32 bits per pixel and 40 bytes per row, sample 3 of pixel (2, 1) lies at 40 + 8 + 3 =
// 51. Nothing is range-checked here, so callers must pass coordinates inside the bitmap.
std::size_t NSBitmapImageRep::offsetOf(NSInteger x, NSInteger y, NSInteger s, int* plane) const {
  const NSInteger bytes = bps_ / 8;
  // The sample number picks the plane, so it adds nothing to the offset.
  if (planar_) {
    *plane = int(s);
    return std::size_t(y * rowBytes_ + x * (bpp_ / 8));
  }
  *plane = 0;
  return std::size_t(y * rowBytes_ + x * (bpp_ / 8) + s * bytes);
}

// Integer samples come back scaled to 0...1; floating-point samples come back as stored and may
// lie outside that range.
double NSBitmapImageRep::readSample(NSInteger x, NSInteger y, NSInteger s) const {
  int plane;
  const std::size_t off = offsetOf(x, y, s, &plane);
  const unsigned char* p = planes_[std::size_t(plane)] + off;
  if (format_ & NSBitmapFormatFloatingPointSamples) {
    float f;
    // Copied rather than read through a cast pointer, since neither the caller's planes nor the
    // row length need be aligned for the sample type.
    std::memcpy(&f, p, 4);
    return f;
  }
  if (bps_ == 16) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v / 65535.0;
  }
  return *p / 255.0;
}

// Inverse of readSample. Floating-point samples are stored without clamping, while integer samples
// are limited to 0...1 and rounded, so 0.5 becomes 128 in 8 bits.
void NSBitmapImageRep::writeSample(NSInteger x, NSInteger y, NSInteger s, double v) {
  int plane;
  const std::size_t off = offsetOf(x, y, s, &plane);
  unsigned char* p = planes_[std::size_t(plane)] + off;
  if (format_ & NSBitmapFormatFloatingPointSamples) {
    const float f = float(v);
    std::memcpy(p, &f, 4);
    return;
  }
  // NaN has to be replaced first: clamp would pass it through, and rounding it to an integer has
  // no defined result.
  v = std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 1.0);
  if (bps_ == 16) {
    const std::uint16_t u = std::uint16_t(std::lround(v * 65535));
    std::memcpy(p, &u, 2);
    return;
  }
  *p = std::uint8_t(std::lround(v * 255));
}

// Writes the colour components and then alpha, with premultiplication undone, whatever the stored
// order. out needs one slot more than there are components; a bitmap without alpha reports 1
// there.
void NSBitmapImageRep::getPixelComponents(NSInteger x, NSInteger y, double* out) const {
  const NSInteger nc = spp_ - (alpha_ ? 1 : 0);
  // With alpha stored first, each colour sample moves up by one.
  const NSInteger first = (alpha_ && (format_ & NSBitmapFormatAlphaFirst)) ? 1 : 0;
  double a = 1;
  if (alpha_) a = readSample(x, y, first ? 0 : spp_ - 1);
  const bool premul = alpha_ && !(format_ & NSBitmapFormatAlphaNonpremultiplied);
  for (NSInteger c = 0; c < nc; ++c) {
    double v = readSample(x, y, c + first);
    // A stored 64 under an alpha of 128 gives 64 / 128 = 0.5. At zero alpha the colour cannot be
    // recovered, so it becomes 0 instead of a division by zero.
    if (premul) v = a > 0 ? v / a : 0;
    out[c] = v;
  }
  out[nc] = a;
}

// Takes the form getPixelComponents produces and multiplies by alpha when the layout is
// premultiplied. Without an alpha sample, in[nc] is not read and the colour is stored as given.
void NSBitmapImageRep::setPixelComponents(NSInteger x, NSInteger y, const double* in) {
  const NSInteger nc = spp_ - (alpha_ ? 1 : 0);
  const NSInteger first = (alpha_ && (format_ & NSBitmapFormatAlphaFirst)) ? 1 : 0;
  const double a = alpha_ ? in[nc] : 1;
  const bool premul = alpha_ && !(format_ & NSBitmapFormatAlphaNonpremultiplied);
  for (NSInteger c = 0; c < nc; ++c) writeSample(x, y, c + first, premul ? in[c] * a : in[c]);
  if (alpha_) writeSample(x, y, first ? 0 : spp_ - 1, a);
}

// Coordinates outside the bitmap give null. The count passed on includes the alpha that
// getPixelComponents puts after the components.
std::shared_ptr<NSColor> NSBitmapImageRep::colorAtX(NSInteger x, NSInteger y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return nullptr;
  double c[5];
  getPixelComponents(x, y, c);
  return NSColor::colorWithColorSpace(space_, c, space_->numberOfColorComponents() + 1);
}

// The colour is brought into the bitmap's own space first, because setPixelComponents stores
// numbers without converting them. Coordinates outside the bitmap are ignored.
void NSBitmapImageRep::setColor(const NSColor& color, NSInteger x, NSInteger y) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  auto c = color.colorUsingColorSpace(space_);
  setPixelComponents(x, y, c->components().data());
}

// Fills dst with premultiplied sRGB pixels, alpha in the top byte of each native 32-bit word, as
// cairo's ARGB32 format lays them out. dst must hold pixelsHigh rows of stride bytes. Colour
// conversion runs a row at a time on unpremultiplied values, since premultiplied ones would
// convert to wrong colours.
void NSBitmapImageRep::readIntoARGB32(std::uint8_t* dst, int stride) const {
  const auto srgb = NSColorSpace::sRGBColorSpace();
  const NSInteger nc = space_->numberOfColorComponents();
  std::vector<double> row(std::size_t(w_ * 4)), conv(std::size_t(w_ * 3)), colour(std::size_t(w_ * nc));
  for (NSInteger y = 0; y < h_; ++y) {
    for (NSInteger x = 0; x < w_; ++x) {
      double c[5];
      getPixelComponents(x, y, c);
      // Floating-point bitmaps can hold values beyond 0...1, which an 8-bit target cannot show.
      for (NSInteger k = 0; k < nc; ++k) colour[std::size_t(x * nc + k)] = std::clamp(c[k], 0.0, 1.0);
      row[std::size_t(x * 4 + 3)] = std::clamp(c[nc], 0.0, 1.0);
    }
    space_->convert(colour.data(), conv.data(), std::size_t(w_), *srgb);
    auto* out = reinterpret_cast<std::uint32_t*>(dst + y * stride);
    for (NSInteger x = 0; x < w_; ++x) {
      const double a = row[std::size_t(x * 4 + 3)];
      // Multiplies by alpha again after the conversion. As v is at most 1, no channel can round to
      // more than the alpha byte: v = 1 with a = 0.5 gives 128 for both.
      auto q = [&](double v) { return std::uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * a * 255)); };
      out[x] = (std::uint32_t(std::lround(a * 255)) << 24) | (q(conv[std::size_t(x * 3)]) << 16) |
               (q(conv[std::size_t(x * 3 + 1)]) << 8) | q(conv[std::size_t(x * 3 + 2)]);
    }
  }
}

// Reverse of readIntoARGB32: undoes the premultiplication, converts each row from sRGB to the
// bitmap's space and leaves sample order, depth and any new premultiplication to
// setPixelComponents.
void NSBitmapImageRep::writeFromARGB32(const std::uint8_t* src, int stride) {
  const auto srgb = NSColorSpace::sRGBColorSpace();
  const NSInteger nc = space_->numberOfColorComponents();
  std::vector<double> rgb(std::size_t(w_ * 3)), conv(std::size_t(w_ * nc)), alpha(static_cast<std::size_t>(w_));
  for (NSInteger y = 0; y < h_; ++y) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(src + y * stride);
    for (NSInteger x = 0; x < w_; ++x) {
      const std::uint32_t p = in[x];
      const double a = (p >> 24) / 255.0;
      alpha[std::size_t(x)] = a;
      for (int k = 0; k < 3; ++k) {
        // The shift runs 16, 8, 0 and so picks red, green and blue in turn.
        const double v = ((p >> (16 - 8 * k)) & 0xff) / 255.0;
        // A channel slightly above its alpha would exceed 1 after the division, as 130 / 128 does,
        // so it is capped; zero alpha yields black.
        rgb[std::size_t(x * 3 + k)] = a > 0 ? std::min(1.0, v / a) : 0;
      }
    }
    srgb->convert(rgb.data(), conv.data(), std::size_t(w_), *space_);
    for (NSInteger x = 0; x < w_; ++x) {
      double c[5];
      for (NSInteger k = 0; k < nc; ++k) c[k] = conv[std::size_t(x * nc + k)];
      c[nc] = alpha[std::size_t(x)];
      setPixelComponents(x, y, c);
    }
  }
}

namespace {
// 8 or 16-bit BGR(A) / grey in OpenCV order from a bitmap.
cv::Mat toMat(const NSBitmapImageRep& rep, bool sixteen) {
  // getPixelComponents hands over straight alpha, so the matrix holds unpremultiplied colour even
  // when the bitmap is premultiplied.
  const NSInteger nc = rep.colorSpace()->numberOfColorComponents();
  const bool alpha = rep.hasAlpha();
  const int ch = int(nc + (alpha ? 1 : 0));
  cv::Mat m(int(rep.pixelsHigh()), int(rep.pixelsWide()), CV_MAKETYPE(sixteen ? CV_16U : CV_8U, ch));
  const double scale = sixteen ? 65535.0 : 255.0;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      double c[5];
      rep.getPixelComponents(x, y, c);
      double o[4];
      if (nc == 1) {
        o[0] = c[0];
        o[1] = c[1];
      } else {
        // Swaps red and blue, because OpenCV keeps blue first. For three components without alpha
        // the fourth value is set too, but the loop below stops at ch.
        o[0] = c[2], o[1] = c[1], o[2] = c[0], o[3] = c[3];
      }
      for (int k = 0; k < ch; ++k) {
        const double v = std::lround(std::clamp(o[k], 0.0, 1.0) * scale);
        if (sixteen)
          m.ptr<std::uint16_t>(y)[x * ch + k] = std::uint16_t(v);
        else
          m.ptr<std::uint8_t>(y)[x * ch + k] = std::uint8_t(v);
      }
    }
  return m;
}
}  // namespace

// Encodes through OpenCV. A file type other than PNG, TIFF or JPEG, or a failure in the encoder,
// gives no value.
std::optional<fnd::Data> NSBitmapImageRep::representationUsingType(NSBitmapImageFileType type) const {
  const char* ext = type == NSBitmapImageFileTypePNG    ? ".png"
                    : type == NSBitmapImageFileTypeTIFF ? ".tiff"
                    : type == NSBitmapImageFileTypeJPEG ? ".jpg"
                                                        : nullptr;
  if (!ext) return std::nullopt;
  // JPEG is written with 8 bits per sample. For the other types anything deeper than 8 bits,
  // 32-bit floating point included, goes out as 16-bit integers.
  const bool sixteen = type != NSBitmapImageFileTypeJPEG && bps_ > 8;
  cv::Mat m = toMat(*this, sixteen);
  // JPEG has no alpha channel, so it is dropped without blending against a background: a
  // half-transparent red pixel comes out as full red.
  if (type == NSBitmapImageFileTypeJPEG && m.channels() == 4) {
    std::vector<cv::Mat> ch;
    cv::split(m, ch);
    ch.pop_back();
    cv::merge(ch, m);
  }
  // Grey with alpha keeps just the grey channel.
  if (type == NSBitmapImageFileTypeJPEG && m.channels() == 2) {
    std::vector<cv::Mat> ch;
    cv::split(m, ch);
    m = ch[0];
  }
  std::vector<std::uint8_t> buf;
  // The encoder can fail by returning false or by throwing; both end as an empty optional.
  try {
    if (!cv::imencode(ext, m, buf)) return std::nullopt;
  } catch (const cv::Exception& e) {
    logMessage(std::string("NSBitmapImageRep: encoding failed: ") + e.what());
    return std::nullopt;
  }
  return fnd::Data(buf.begin(), buf.end());
}

// A failed encoding becomes empty data, which callers have to test for.
fnd::Data NSBitmapImageRep::TIFFRepresentation() const {
  auto d = representationUsingType(NSBitmapImageFileTypeTIFF);
  return d ? *d : fnd::Data{};
}

// Encodes before opening the file, so a failed encoding leaves an existing file untouched. A
// failed write, however, can leave a partial file behind.
bool NSBitmapImageRep::writePNGToFile(const std::filesystem::path& path) const {
  auto d = representationUsingType(NSBitmapImageFileTypePNG);
  if (!d) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(d->data(), 1, d->size(), f) == d->size();
  // Closing comes first in the expression so that it happens even after a short write. Its result
  // counts because buffered bytes may not reach the file until then.
  return std::fclose(f) == 0 && ok;
}

// Decodes an image file held in memory into an interleaved bitmap that owns its pixels. Empty or
// undecodable data gives null.
NSBitmapImageRep::Ref NSBitmapImageRep::imageRepWithData(const fnd::Data& data) {
  if (data.empty()) return nullptr;
  cv::Mat m;
  try {
    // The matrix merely wraps the caller's bytes as one row, without a copy; the cast satisfies
    // its constructor and decoding just reads them. The unchanged flag keeps alpha and 16-bit
    // depth, which the default mode would discard.
    m = cv::imdecode(cv::Mat(1, int(data.size()), CV_8U, const_cast<std::uint8_t*>(data.data())), cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return nullptr;
  }
  if (m.empty()) return nullptr;
  const bool sixteen = m.depth() == CV_16U;
  if (m.depth() != CV_8U && !sixteen) m.convertTo(m, CV_8U);
  const int ch = m.channels();
  // The channel count decides the layout: 1 is grey, 2 grey with alpha, 3 colour, 4 colour with
  // alpha.
  const bool grey = ch <= 2, alpha = ch == 2 || ch == 4;
  // Marked as not premultiplied, so setPixelComponents stores the decoded colours without
  // multiplying them by alpha and losing precision where alpha is low.
  auto rep = initWithBitmapDataPlanes(nullptr, m.cols, m.rows, sixteen ? 16 : 8, ch, alpha, false,
                                      grey ? NSCalibratedWhiteColorSpace : NSCalibratedRGBColorSpace,
                                      NSBitmapFormatAlphaNonpremultiplied);
  if (!rep) return nullptr;
  const double scale = sixteen ? 65535.0 : 255.0;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      double s[4];
      for (int k = 0; k < ch; ++k)
        s[k] = (sixteen ? m.ptr<std::uint16_t>(y)[x * ch + k] : m.ptr<std::uint8_t>(y)[x * ch + k]) / scale;
      double c[4];
      if (grey) {
        c[0] = s[0];
        c[1] = alpha ? s[1] : 1;
      } else {
        // Blue comes first in the matrix, so the order is turned round. The alpha of 1 for three
        // channels is ignored by a bitmap without alpha.
        c[0] = s[2], c[1] = s[1], c[2] = s[0], c[3] = alpha ? s[3] : 1;
      }
      rep->setPixelComponents(x, y, c);
    }
  return rep;
}

// Reads the whole file into memory and decodes it. A file that cannot be opened and one that
// cannot be decoded both give null.
NSBitmapImageRep::Ref NSBitmapImageRep::imageRepWithContentsOfFile(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  fnd::Data d;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  std::fclose(f);
  return imageRepWithData(d);
}

// The copy owns its pixels even when this bitmap refers to the caller's planes. Both have the same
// row length, so each plane can be copied whole, padding included.
NSBitmapImageRep::Ref NSBitmapImageRep::copyRep() const {
  auto r = initWithBitmapDataPlanes(nullptr, w_, h_, bps_, spp_, alpha_, planar_, spaceName_, format_, rowBytes_, bpp_);
  if (!r) return nullptr;
  for (std::size_t i = 0; i < planes_.size(); ++i)
    std::memcpy(r->planes_[i], planes_[i], std::size_t(rowBytes_ * h_));
  r->size_ = size_;
  // The space has to be carried over by hand: after retagging or converting, space_ no longer
  // matches the spaceName_ from which the initialiser looked it up.
  r->space_ = space_;
  return r;
}

// Keeps the stored numbers and changes what they mean, so the visible colours may shift. The
// models must match, or the components would no longer fit the new space.
NSBitmapImageRep::Ref NSBitmapImageRep::bitmapImageRepByRetaggingWithColorSpace(
    const std::shared_ptr<NSColorSpace>& space) const {
  if (!space || space->colorSpaceModel() != space_->colorSpaceModel()) return nullptr;
  auto r = copyRep();
  r->space_ = space;
  return r;
}

// Recomputes the numbers so that the colours stay as close as the target space allows, in contrast
// to retagging. Pixels are read from this bitmap and written to the copy, which keeps layout and
// alpha. Equal colour models mean equal component counts, so one row size fits both input and
// output.
NSBitmapImageRep::Ref NSBitmapImageRep::bitmapImageRepByConvertingToColorSpace(
    const std::shared_ptr<NSColorSpace>& space, NSColorRenderingIntent intent) const {
  if (!space || space->colorSpaceModel() != space_->colorSpaceModel()) return nullptr;
  auto r = copyRep();
  r->space_ = space;
  const NSInteger nc = space_->numberOfColorComponents();
  std::vector<double> in(std::size_t(w_ * nc)), out(in.size()), alpha(static_cast<std::size_t>(w_));
  for (NSInteger y = 0; y < h_; ++y) {
    for (NSInteger x = 0; x < w_; ++x) {
      double c[5];
      getPixelComponents(x, y, c);
      for (NSInteger k = 0; k < nc; ++k) in[std::size_t(x * nc + k)] = c[k];
      alpha[std::size_t(x)] = c[nc];
    }
    // Components are not clamped beforehand, unlike in readIntoARGB32; integer layouts are limited
    // later, in writeSample.
    space_->convert(in.data(), out.data(), std::size_t(w_), *space, intent);
    for (NSInteger x = 0; x < w_; ++x) {
      double c[5];
      for (NSInteger k = 0; k < nc; ++k) c[k] = out[std::size_t(x * nc + k)];
      c[nc] = alpha[std::size_t(x)];
      r->setPixelComponents(x, y, c);
    }
  }
  return r;
}

namespace {
// Paints the part of rep given by from into rect of the current context. An empty from means the
// whole bitmap, and fraction is an extra opacity. Returns false when there is no current context
// or rect is empty.
bool drawBitmap(const NSBitmapImageRep& rep, const NSRect& rect, const NSRect& from, NSCompositingOperation op,
                double fraction, bool imageFlipped) {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx || rect.isEmpty()) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(rep.pixelsWide()), int(rep.pixelsHigh()));
  // Cairo requires a flush before its pixels are touched directly and a dirty mark afterwards, or
  // it may work with stale contents.
  cairo_surface_flush(s);
  rep.readIntoARGB32(cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s));
  cairo_surface_mark_dirty(s);
  cairo_t* cr = ctx->cairoContext();
  // from is in image points with y up; pixels have y down.
  const NSSize sz = rep.size();
  // Pixels per point: 200 pixels shown at a width of 100 points give 2. A zero size is replaced by
  // 1 to avoid dividing by zero.
  const double px = rep.pixelsWide() / (sz.width > 0 ? sz.width : 1), py = rep.pixelsHigh() / (sz.height > 0 ? sz.height : 1);
  const NSRect f = from.isEmpty() ? NSRect{{0, 0}, sz} : from;
  const double fx = f.origin.x * px, fw = f.width() * px, fh = f.height() * py;
  // With a height of 100 points, 2 pixels per point and from covering y 10 to 40, the top edge is
  // (100 - 40) * 2 = 120 pixels down.
  const double fy = (sz.height - f.maxY()) * py;  // top of from, in pixels
  cairo_save(cr);
  cairo_rectangle(cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  // The paint call below has no bounds of its own, so this clip is what confines it to rect.
  cairo_clip(cr);
  // The flag is true when exactly one of context and image is flipped.
  appkit_internal::drawTopDown(cr, rect, ctx->isFlipped() != imageFlipped, [&] {
    // Makes the fw by fh source pixels span rect exactly: 200 pixels into a width of 50 scale by
    // 0.25.
    cairo_scale(cr, rect.width() / fw, rect.height() / fh);
    cairo_set_source_surface(cr, s, -fx, -fy);
    cairo_pattern_set_filter(cairo_get_source(cr), ctx->imageInterpolation() == NSImageInterpolationNone
                                                       ? CAIRO_FILTER_NEAREST
                                                       : CAIRO_FILTER_BILINEAR);
    cairo_set_operator(cr, appkit_internal::cairoOperator(op));
    if (op == NSCompositingOperationCopy) {
      cairo_rectangle(cr, fx, fy, fw, fh);
      cairo_clip(cr);
    }
    cairo_paint_with_alpha(cr, std::clamp(fraction, 0.0, 1.0));
  });
  cairo_restore(cr);
  cairo_surface_destroy(s);
  return true;
}
}  // namespace

// Uses the current context's compositing operation. Source-over is a mere placeholder when there
// is no context, since drawBitmap then returns at once.
bool NSBitmapImageRep::drawInRect(const NSRect& rect) const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  return drawBitmap(*this, rect, {}, ctx ? ctx->compositingOperation() : NSCompositingOperationSourceOver, 1, false);
}

// ---------------------------------------------------------------------------------------------------

namespace {
std::mutex gFoldersMutex;
// Built on first use, so a folder can be added even while other static objects are still being set
// up. Access it with gFoldersMutex held.
std::vector<std::filesystem::path>& resourceFolders() {
  static std::vector<std::filesystem::path> f;
  return f;
}
std::mutex gNamedMutex;
// Weak references let an image go once its last user drops it. An expired entry stays until
// imageNamed loads that name again and overwrites it. Guarded by gNamedMutex.
std::map<std::string, std::weak_ptr<NSImage>>& namedCache() {
  static std::map<std::string, std::weak_ptr<NSImage>> c;
  return c;
}
}  // namespace

// The image starts without representations and draws nothing until one is added or lockFocus
// supplies one.
NSImage::Ref NSImage::imageWithSize(NSSize size) {
  auto i = std::make_shared<NSImage>();
  i->size_ = size;
  return i;
}
NSImage::Ref NSImage::imageWithBitmap(const NSBitmapImageRep::Ref& rep) {
  if (!rep) return nullptr;
  auto i = imageWithSize(rep->size());
  i->reps_.push_back(rep);
  return i;
}
NSImage::Ref NSImage::imageWithData(const fnd::Data& data) { return imageWithBitmap(NSBitmapImageRep::imageRepWithData(data)); }
NSImage::Ref NSImage::imageWithContentsOfFile(const std::filesystem::path& path) {
  auto img = imageWithBitmap(NSBitmapImageRep::imageRepWithContentsOfFile(path));
  if (!img) logMessage("NSImage: cannot read image file " + path.string());
  return img;
}
// Folders are searched in the order they were added, after the main bundle's resources.
void NSImage::addResourceFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(gFoldersMutex);
  resourceFolders().push_back(folder);
}
// Tries the name as given, then likely variants: "icon" goes on to "icon.png", "icon.tiff" and so
// on, while "logo.pdf" falls back to "logo.png". A file that exists but cannot be decoded does not
// end the search.
NSImage::Ref NSImage::imageForResource(const std::filesystem::path& folder, const std::string& name) {
  std::vector<std::string> candidates{name};
  const std::filesystem::path p(name);
  if (p.extension() == ".pdf") candidates.push_back(p.stem().string() + ".png");
  if (!p.has_extension())
    for (const char* ext : {".png", ".tiff", ".tif", ".jpg", ".jpeg"}) candidates.push_back(name + ext);
  for (const auto& c : candidates) {
    std::error_code ec;
    const auto file = folder / c;
    // The overload with an error code reports a missing or unreadable path as false instead of
    // throwing.
    if (std::filesystem::is_regular_file(file, ec)) {
      auto img = imageWithBitmap(NSBitmapImageRep::imageRepWithContentsOfFile(file));
      if (img) {
        // Stores the name asked for, not that of the file found.
        img->name_ = name;
        return img;
      }
    }
  }
  return nullptr;
}
// Callers share one instance for as long as somebody holds it, so changing the result changes it
// for all of them; copyImage gives an independent one.
NSImage::Ref NSImage::imageNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  {
    std::lock_guard lock(gNamedMutex);
    auto it = namedCache().find(name);
    if (it != namedCache().end())
      if (auto img = it->second.lock()) return img;
  }
  std::vector<std::filesystem::path> folders;
  if (auto main = fnd::Bundle::mainBundle()) folders.push_back(main->resourcePath());
  {
    // Copies the list so that the lock is not held while files are read.
    std::lock_guard lock(gFoldersMutex);
    folders.insert(folders.end(), resourceFolders().begin(), resourceFolders().end());
  }
  for (const auto& f : folders) {
    if (auto img = imageForResource(f, name)) {
      std::lock_guard lock(gNamedMutex);
      // Loading ran outside the lock, so two threads may both load the same name; the later one
      // then replaces the cache entry.
      namedCache()[name] = img;
      return img;
    }
  }
  logMessage("NSImage: no image resource named \"" + name + "\"");
  return nullptr;
}

void NSImage::addRepresentation(const std::shared_ptr<NSImageRep>& rep) {
  if (!rep) return;
  // An image without a size takes that of its first representation.
  if (reps_.empty() && size_.width <= 0 && size_.height <= 0) size_ = rep->size();
  reps_.push_back(rep);
}
void NSImage::removeRepresentation(const std::shared_ptr<NSImageRep>& rep) {
  reps_.erase(std::remove(reps_.begin(), reps_.end(), rep), reps_.end());
}

// Returns the first bitmap representation itself, not a copy, so writing to it alters the image.
// If there is none, the image is drawn into a new bitmap, which is not added to the image. An
// image of zero size without a bitmap gives null.
NSBitmapImageRep::Ref NSImage::bitmapRepresentation() const {
  for (auto& r : reps_)
    if (auto b = std::dynamic_pointer_cast<NSBitmapImageRep>(r)) return b;
  // Rounded up so that a fractional size is fully covered: 10.5 points need 11 pixels.
  const int w = int(std::ceil(size_.width)), h = int(std::ceil(size_.height));
  auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, NSCalibratedRGBColorSpace);
  if (!rep) return nullptr;
  auto ctx = NSGraphicsContext::graphicsContextWithBitmapImageRep(rep);
  // Saving and restoring gives the caller back its own current context.
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(ctx);
  drawInRect({{0, 0}, size_});
  NSGraphicsContext::restoreGraphicsState();
  ctx->flushGraphics();
  return rep;
}
fnd::Data NSImage::TIFFRepresentation() const {
  auto b = bitmapRepresentation();
  return b ? b->TIFFRepresentation() : fnd::Data{};
}

// Redirects drawing into a fresh bitmap until unlockFocus, which must follow. The old
// representations stay in place until then. Calls cannot nest on one image, as there is just one
// focusRep_ and one focusContext_.
void NSImage::lockFocus() {
  // At least one pixel each way, because the initialiser rejects a zero size and focusRep_ is used
  // below without a null test.
  const int w = std::max(1, int(std::ceil(size_.width))), h = std::max(1, int(std::ceil(size_.height)));
  // Drawing starts from what the image shows now.
  auto old = reps_.empty() ? nullptr : bitmapRepresentation();
  focusRep_ = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, NSDeviceRGBColorSpace);
  // The pixel size was rounded up, so the exact size in points is set again.
  focusRep_->setSize(size_);
  focusContext_ = NSGraphicsContext::graphicsContextWithBitmapImageRep(focusRep_);
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(focusContext_);
  if (old) old->drawInRect({{0, 0}, size_});
}
// Puts back the previous context and makes the drawn bitmap the sole representation, replacing all
// earlier ones. Does nothing without a preceding lockFocus.
void NSImage::unlockFocus() {
  if (!focusContext_) return;
  NSGraphicsContext::restoreGraphicsState();
  focusContext_->flushGraphics();
  focusContext_.reset();
  reps_.clear();
  reps_.push_back(focusRep_);
  focusRep_.reset();
}

// Draws the front representation. One that is not a bitmap draws itself into rect, and from, op
// and fraction do not reach it.
void NSImage::drawInRect(const NSRect& rect, const NSRect& from, NSCompositingOperation op, double fraction) const {
  if (reps_.empty()) return;
  auto b = std::dynamic_pointer_cast<NSBitmapImageRep>(reps_.front());
  if (!b) {
    reps_.front()->drawInRect(rect);
    return;
  }
  // from is in image points; scale to the representation's own size.
  NSRect f = from;
  if (!from.isEmpty() && size_.width > 0 && size_.height > 0) {
    // An image 50 points wide whose bitmap claims 100 gives a factor of 2, so x = 10 becomes 20.
    // drawBitmap then goes from these points to pixels.
    const double sx = b->size().width / size_.width, sy = b->size().height / size_.height;
    f = {{from.origin.x * sx, from.origin.y * sy}, {from.size.width * sx, from.size.height * sy}};
  }
  drawBitmap(*b, rect, f, op, fraction, flipped_);
}
void NSImage::drawInRect(const NSRect& rect) const { drawInRect(rect, {}, NSCompositingOperationSourceOver, 1); }
// Draws unscaled: the target takes the size of from, or of the whole image when from is empty.
void NSImage::drawAtPoint(NSPoint p, const NSRect& from, NSCompositingOperation op, double fraction) const {
  const NSSize s = from.isEmpty() ? size_ : from.size;
  drawInRect({p, s}, from, op, fraction);
}
// Bitmap representations are duplicated, other kinds are shared with the original. The focus state
// is dropped so that unlockFocus on the copy cannot end a drawing session begun on the original.
NSImage::Ref NSImage::copyImage() const {
  auto i = std::make_shared<NSImage>(*this);
  i->reps_.clear();
  for (auto& r : reps_) {
    if (auto b = std::dynamic_pointer_cast<NSBitmapImageRep>(r))
      i->reps_.push_back(b->copyRep());
    else
      i->reps_.push_back(r);
  }
  i->focusContext_.reset();
  i->focusRep_.reset();
  return i;
}
