// Graphics contexts over Cairo. A context draws into a window's backing store or into a bitmap
// representation; the current context is per thread with a save/restore stack. Drawing of a bitmap
// context goes to an 8-bit premultiplied Cairo surface that is read from the bitmap when the context
// is made and written back on flushGraphics and when the context goes away, so bitmaps of any layout
// (16-bit, float, alpha first, planar) can be drawn into; float bitmaps keep 8 bits of what is drawn.
#pragma once

#include <memory>
#include <vector>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
class NSBitmapImageRep;

enum NSCompositingOperation : NSUInteger {
  NSCompositingOperationClear = 0,
  NSCompositingOperationCopy = 1,
  NSCompositingOperationSourceOver = 2,
  NSCompositingOperationSourceIn = 3,
  NSCompositingOperationSourceOut = 4,
  NSCompositingOperationSourceAtop = 5,
  NSCompositingOperationDestinationOver = 6,
  NSCompositingOperationDestinationIn = 7,
  NSCompositingOperationDestinationOut = 8,
  NSCompositingOperationDestinationAtop = 9,
  NSCompositingOperationXOR = 10,
  NSCompositingOperationPlusDarker = 11,
  NSCompositingOperationPlusLighter = 13,
  NSCompositingOperationMultiply = 14,
  NSCompositingOperationScreen = 15,
  NSCompositingOperationOverlay = 16,
  NSCompositingOperationDifference = 22,
};

enum NSImageInterpolation : NSUInteger {
  NSImageInterpolationDefault = 0,
  NSImageInterpolationNone = 1,
  NSImageInterpolationLow = 2,
  NSImageInterpolationMedium = 4,
  NSImageInterpolationHigh = 3,
};

class APPKIT_EXPORT NSGraphicsContext : public NSObject {
 public:
  using Ref = std::shared_ptr<NSGraphicsContext>;
  // A context drawing into the bitmap (its origin at the bottom left, y up, 1 point per pixel);
  // null for a bitmap without pixels.
  static Ref graphicsContextWithBitmapImageRep(const std::shared_ptr<NSBitmapImageRep>& rep);
  // A context over a Cairo surface (window backing stores). flipped: y grows downwards.
  static Ref contextWithCairoSurface(cairo_surface_t* surface, double height, bool flipped);

  static NSGraphicsContext* currentContext();
  static void setCurrentContext(const Ref& ctx);
  // Pushes the current context and its drawing state; restore pops both.
  static void saveGraphicsState();
  static void restoreGraphicsState();

  // Drawing state of this context (Cairo save/restore).
  void saveGraphicsStateOfContext();
  void restoreGraphicsStateOfContext();
  // The Cairo context (the platform's graphics port).
  cairo_t* cairoContext() const { return cr_; }
  // Whether y grows downwards in the current user space.
  bool isFlipped() const;
  NSCompositingOperation compositingOperation() const { return op_; }
  void setCompositingOperation(NSCompositingOperation op);
  NSImageInterpolation imageInterpolation() const { return interp_; }
  void setImageInterpolation(NSImageInterpolation i) { interp_ = i; }
  bool shouldAntialias() const { return antialias_; }
  void setShouldAntialias(bool on);
  // Writes what was drawn back into the bitmap (bitmap contexts).
  void flushGraphics();
  std::shared_ptr<NSBitmapImageRep> bitmap() const { return bitmap_.lock(); }
  // Fill and stroke colours as sRGB with alpha (NSColor::setFill / setStroke); apply makes one the
  // Cairo source.
  void setFillRGBA(const double rgba[4]);
  void setStrokeRGBA(const double rgba[4]);
  void applyFill() const;
  void applyStroke() const;
  std::string className() const override { return "NSGraphicsContext"; }

  NSGraphicsContext(cairo_surface_t* surface, double height, bool flipped, bool ownsSurface);
  ~NSGraphicsContext() override;

 private:
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  bool ownsSurface_ = false;
  std::weak_ptr<NSBitmapImageRep> bitmap_;
  NSCompositingOperation op_ = NSCompositingOperationSourceOver;
  NSImageInterpolation interp_ = NSImageInterpolationDefault;
  bool antialias_ = true;
  struct Saved {
    NSCompositingOperation op;
    NSImageInterpolation interp;
    bool antialias;
    double fill[4], stroke[4];
  };
  double fill_[4] = {0, 0, 0, 1}, stroke_[4] = {0, 0, 0, 1};
  std::vector<Saved> saved_;
};

// Fills rect with the current fill colour, source-over or with op.
APPKIT_EXPORT void NSRectFill(const NSRect& rect);
APPKIT_EXPORT void NSRectFillUsingOperation(const NSRect& rect, NSCompositingOperation op);
// A one-point frame inside rect in the current colour.
APPKIT_EXPORT void NSFrameRect(const NSRect& rect);
APPKIT_EXPORT void NSFrameRectWithWidth(const NSRect& rect, double width);
// Intersects the clip with rect.
APPKIT_EXPORT void NSRectClip(const NSRect& rect);
