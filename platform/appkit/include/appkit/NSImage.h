// Images and bitmap representations.
//
// NSBitmapImageRep holds 1–4 samples per pixel of 8 or 16-bit integers or 32-bit floats, interleaved
// or planar, alpha last (default) or first, premultiplied unless NSBitmapFormatAlphaNonpremultiplied,
// with any row stride at least as wide as a row. Row 0 of the data is the top row, as in the platform;
// colorAtX:y: counts y from the top too. It owns its pixels unless made over outside memory, which
// must then outlive it. Files (PNG, JPEG, TIFF) are read and written through OpenCV's codecs.
//
// NSImage holds representations and a size in points; drawing picks the first representation.
// lockFocus draws into a new RGBA bitmap of the image's size (one pixel per point) that becomes its
// representation. Images by name come from the main bundle's resources, then from the folders added
// with addResourceFolder, trying the name as given and then with ".png", ".tiff", ".jpg"; a ".pdf"
// name also tries the ".png" beside it. A missing resource answers null and logs the name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSGraphicsContext.h"

enum NSBitmapFormat : NSUInteger {
  NSBitmapFormatAlphaFirst = 1 << 0,
  NSBitmapFormatAlphaNonpremultiplied = 1 << 1,
  NSBitmapFormatFloatingPointSamples = 1 << 2,
};
enum NSBitmapImageFileType : NSUInteger {
  NSBitmapImageFileTypeTIFF = 0,
  NSBitmapImageFileTypeBMP = 1,
  NSBitmapImageFileTypeGIF = 2,
  NSBitmapImageFileTypeJPEG = 3,
  NSBitmapImageFileTypePNG = 4,
};

class APPKIT_EXPORT NSImageRep : public NSObject {
 public:
  NSSize size() const { return size_; }
  void setSize(NSSize s) { size_ = s; }
  virtual NSInteger pixelsWide() const = 0;
  virtual NSInteger pixelsHigh() const = 0;
  // Draws the representation into rect of the current context.
  virtual bool drawInRect(const NSRect& rect) const = 0;

 protected:
  NSSize size_{};
};

class APPKIT_EXPORT NSBitmapImageRep : public NSImageRep {
 public:
  using Ref = std::shared_ptr<NSBitmapImageRep>;
  // planes: null to allocate (zeroed), else the caller's memory (one pointer per plane; a single
  // pointer for interleaved data). bytesPerRow and bitsPerPixel of 0 are computed. Null when the
  // layout is impossible (bad sample size, stride too small, alpha without room for it, unknown
  // colour-space name).
  static Ref initWithBitmapDataPlanes(unsigned char** planes, NSInteger pixelsWide, NSInteger pixelsHigh,
                                      NSInteger bitsPerSample, NSInteger samplesPerPixel, bool hasAlpha,
                                      bool isPlanar, const std::string& colorSpaceName,
                                      NSBitmapFormat bitmapFormat = NSBitmapFormat(0), NSInteger bytesPerRow = 0,
                                      NSInteger bitsPerPixel = 0);
  // Decodes PNG, JPEG or TIFF data; null for anything else.
  static Ref imageRepWithData(const fnd::Data& data);
  static Ref imageRepWithContentsOfFile(const std::filesystem::path& path);

  NSInteger pixelsWide() const override { return w_; }
  NSInteger pixelsHigh() const override { return h_; }
  NSInteger bitsPerSample() const { return bps_; }
  NSInteger samplesPerPixel() const { return spp_; }
  bool hasAlpha() const { return alpha_; }
  bool isPlanar() const { return planar_; }
  NSInteger numberOfPlanes() const { return planar_ ? spp_ : 1; }
  NSBitmapFormat bitmapFormat() const { return format_; }
  NSInteger bytesPerRow() const { return rowBytes_; }
  NSInteger bitsPerPixel() const { return bpp_; }
  NSInteger bytesPerPlane() const { return rowBytes_ * h_; }
  const std::string& colorSpaceName() const { return spaceName_; }
  const std::shared_ptr<NSColorSpace>& colorSpace() const { return space_; }
  unsigned char* bitmapData() const { return planes_[0]; }
  void getBitmapDataPlanes(unsigned char** out) const;

  // The pixel's colour in the bitmap's space (unpremultiplied); null outside the bitmap.
  std::shared_ptr<NSColor> colorAtX(NSInteger x, NSInteger y) const;
  // Converts color into the bitmap's space; ignored outside the bitmap.
  void setColor(const NSColor& color, NSInteger x, NSInteger y);
  // Unpremultiplied colour components then alpha (1 when absent), each in [0, 1] (floats unclamped).
  void getPixelComponents(NSInteger x, NSInteger y, double* out) const;
  void setPixelComponents(NSInteger x, NSInteger y, const double* in);

  fnd::Data TIFFRepresentation() const;
  // PNG, TIFF or JPEG (float samples are written as 16-bit for PNG and TIFF, 8-bit for JPEG).
  std::optional<fnd::Data> representationUsingType(NSBitmapImageFileType type) const;
  bool writePNGToFile(const std::filesystem::path& path) const;

  // The same pixels converted into space (alpha kept, the layout kept); null for a space of another
  // model than the bitmap's.
  Ref bitmapImageRepByConvertingToColorSpace(const std::shared_ptr<NSColorSpace>& space,
                                             NSColorRenderingIntent intent) const;
  // The same pixels tagged with space.
  Ref bitmapImageRepByRetaggingWithColorSpace(const std::shared_ptr<NSColorSpace>& space) const;
  Ref copyRep() const;

  bool drawInRect(const NSRect& rect) const override;
  bool draw() const { return drawInRect({{0, 0}, size_}); }
  std::string className() const override { return "NSBitmapImageRep"; }
  ~NSBitmapImageRep() override;

  // Cairo interchange: premultiplied native ARGB32, row 0 at the top.
  void readIntoARGB32(std::uint8_t* dst, int stride) const;
  void writeFromARGB32(const std::uint8_t* src, int stride);

 private:
  NSBitmapImageRep() = default;
  std::size_t offsetOf(NSInteger x, NSInteger y, NSInteger sample, int* plane) const;
  double readSample(NSInteger x, NSInteger y, NSInteger s) const;
  void writeSample(NSInteger x, NSInteger y, NSInteger s, double v);
  NSInteger w_ = 0, h_ = 0, bps_ = 8, spp_ = 4, rowBytes_ = 0, bpp_ = 32;
  bool alpha_ = true, planar_ = false;
  NSBitmapFormat format_ = NSBitmapFormat(0);
  std::string spaceName_;
  std::shared_ptr<NSColorSpace> space_;
  std::vector<unsigned char*> planes_;
  std::vector<std::uint8_t> owned_;
};

class APPKIT_EXPORT NSImage : public NSObject {
 public:
  using Ref = std::shared_ptr<NSImage>;
  // An empty image of the size (no representation until drawn into).
  static Ref imageWithSize(NSSize size);
  static Ref imageNamed(const std::string& name);
  static Ref imageWithContentsOfFile(const std::filesystem::path& path);
  static Ref imageWithData(const fnd::Data& data);
  static Ref imageWithBitmap(const NSBitmapImageRep::Ref& rep);
  // Extra folders searched by imageNamed after the main bundle's resources.
  static void addResourceFolder(const std::filesystem::path& folder);
  // The bundle resource (name plus extension) of the folder's resources; null when missing.
  static Ref imageForResource(const std::filesystem::path& resourcesFolder, const std::string& name);

  NSSize size() const { return size_; }
  void setSize(NSSize s) { size_ = s; }
  const std::string& name() const { return name_; }
  void addRepresentation(const std::shared_ptr<NSImageRep>& rep);
  void removeRepresentation(const std::shared_ptr<NSImageRep>& rep);
  const std::vector<std::shared_ptr<NSImageRep>>& representations() const { return reps_; }
  // The first bitmap representation, made by drawing the image when it has none.
  NSBitmapImageRep::Ref bitmapRepresentation() const;
  bool isFlipped() const { return flipped_; }
  void setFlipped(bool f) { flipped_ = f; }
  bool isValid() const { return !reps_.empty(); }
  fnd::Data TIFFRepresentation() const;

  // Makes a context over a new bitmap of the image's size current (replacing the representations).
  void lockFocus();
  void unlockFocus();
  // fromRect in image points (the zero rect: the whole image); fraction is the opacity.
  void drawInRect(const NSRect& rect, const NSRect& fromRect, NSCompositingOperation op, double fraction) const;
  void drawInRect(const NSRect& rect) const;
  void drawAtPoint(NSPoint p, const NSRect& fromRect, NSCompositingOperation op, double fraction) const;
  Ref copyImage() const;
  std::string className() const override { return "NSImage"; }

 private:
  NSSize size_{};
  std::string name_;
  bool flipped_ = false;
  std::vector<std::shared_ptr<NSImageRep>> reps_;
  NSBitmapImageRep::Ref focusRep_;
  NSGraphicsContext::Ref focusContext_;
};
