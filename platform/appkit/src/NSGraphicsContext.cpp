/*
 * Wraps a cairo surface as a drawing context with its own fill and stroke colours, and offers
 * rectangle helpers that draw into the calling thread's current context. A context made for a
 * bitmap copies the pixels in, draws on its own surface and copies them back on a flush. Saving
 * state works on two levels: a per-thread stack remembers which context was current, and each
 * context stacks its own settings alongside cairo's.
 */
#include "appkit/NSGraphicsContext.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>

#include "Internal.h"
#include "appkit/NSImage.h"

namespace appkit_internal {
cairo_operator_t cairoOperator(NSCompositingOperation op) {
  switch (op) {
    case NSCompositingOperationClear: return CAIRO_OPERATOR_CLEAR;
    case NSCompositingOperationCopy: return CAIRO_OPERATOR_SOURCE;
    case NSCompositingOperationSourceIn: return CAIRO_OPERATOR_IN;
    case NSCompositingOperationSourceOut: return CAIRO_OPERATOR_OUT;
    case NSCompositingOperationSourceAtop: return CAIRO_OPERATOR_ATOP;
    case NSCompositingOperationDestinationOver: return CAIRO_OPERATOR_DEST_OVER;
    case NSCompositingOperationDestinationIn: return CAIRO_OPERATOR_DEST_IN;
    case NSCompositingOperationDestinationOut: return CAIRO_OPERATOR_DEST_OUT;
    case NSCompositingOperationDestinationAtop: return CAIRO_OPERATOR_DEST_ATOP;
    case NSCompositingOperationXOR: return CAIRO_OPERATOR_XOR;
    case NSCompositingOperationPlusDarker: return CAIRO_OPERATOR_DARKEN;
    case NSCompositingOperationPlusLighter: return CAIRO_OPERATOR_ADD;
    case NSCompositingOperationMultiply: return CAIRO_OPERATOR_MULTIPLY;
    case NSCompositingOperationScreen: return CAIRO_OPERATOR_SCREEN;
    case NSCompositingOperationOverlay: return CAIRO_OPERATOR_OVERLAY;
    case NSCompositingOperationDifference: return CAIRO_OPERATOR_DIFFERENCE;
    // Source-over and operations not listed above are drawn as plain OVER.
    default: return CAIRO_OPERATOR_OVER;
  }
}
void logMessage(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }
}  // namespace appkit_internal

namespace {
// Both are per thread, so choosing a context on one thread doesn't redirect drawing on another.
thread_local NSGraphicsContext::Ref tCurrent;
thread_local std::vector<NSGraphicsContext::Ref> tStack;
}  // namespace

NSGraphicsContext::NSGraphicsContext(cairo_surface_t* surface, double height, bool flipped, bool ownsSurface)
    : surface_(surface), ownsSurface_(ownsSurface) {
  // Takes an extra reference to a borrowed surface, while an owned one hands over the caller's.
  // Either way the destructor releases exactly one.
  if (!ownsSurface_) cairo_surface_reference(surface_);
  cr_ = cairo_create(surface_);
  if (!flipped) {
    // Cairo's y runs downwards. Moving by the height and then mirroring puts the origin at the
    // bottom: with height 100, y = 0 maps to 100 and y = 100 to 0.
    cairo_translate(cr_, 0, height);
    cairo_scale(cr_, 1, -1);
  }
}

NSGraphicsContext::~NSGraphicsContext() {
  // Must come first, because copying pixels back to the bitmap needs the surface still alive.
  flushGraphics();
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

NSGraphicsContext::Ref NSGraphicsContext::graphicsContextWithBitmapImageRep(const std::shared_ptr<NSBitmapImageRep>& rep) {
  if (!rep || rep->pixelsWide() <= 0 || rep->pixelsHigh() <= 0) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(rep->pixelsWide()), int(rep->pixelsHigh()));
  // Cairo requires a flush before its pixel memory is touched directly and a dirty mark
  // afterwards, or it may work from stale contents.
  cairo_surface_flush(s);
  rep->readIntoARGB32(cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s));
  cairo_surface_mark_dirty(s);
  // The flip is set up with the height in pixels, before any scaling to points below.
  auto ctx = std::make_shared<NSGraphicsContext>(s, double(rep->pixelsHigh()), false, true);
  // Points map to pixels by the bitmap's size.
  const NSSize sz = rep->size();
  if (sz.width > 0 && sz.height > 0 && (sz.width != double(rep->pixelsWide()) || sz.height != double(rep->pixelsHigh())))
    cairo_scale(ctx->cr_, double(rep->pixelsWide()) / sz.width, double(rep->pixelsHigh()) / sz.height);
  ctx->bitmap_ = rep;
  return ctx;
}

NSGraphicsContext::Ref NSGraphicsContext::contextWithCairoSurface(cairo_surface_t* surface, double height, bool flipped) {
  return std::make_shared<NSGraphicsContext>(surface, height, flipped, false);
}

NSGraphicsContext* NSGraphicsContext::currentContext() { return tCurrent.get(); }
void NSGraphicsContext::setCurrentContext(const Ref& ctx) { tCurrent = ctx; }
void NSGraphicsContext::saveGraphicsState() {
  // A null current context is pushed as well, which keeps saves and restores paired.
  tStack.push_back(tCurrent);
  if (tCurrent) tCurrent->saveGraphicsStateOfContext();
}
void NSGraphicsContext::restoreGraphicsState() {
  if (tStack.empty()) return;
  Ref prev = tStack.back();
  tStack.pop_back();
  // Restores the context that was current at the save, even if another has been made current
  // since.
  if (prev) prev->restoreGraphicsStateOfContext();
  tCurrent = prev;
}

void NSGraphicsContext::saveGraphicsStateOfContext() {
  // Cairo's state and the saved_ entry must be pushed and popped together. The colours need their
  // own copy because cairo holds a single source, not separate fill and stroke colours.
  cairo_save(cr_);
  Saved s{op_, interp_, antialias_, {}, {}};
  std::copy(fill_, fill_ + 4, s.fill);
  std::copy(stroke_, stroke_ + 4, s.stroke);
  saved_.push_back(s);
}
void NSGraphicsContext::restoreGraphicsStateOfContext() {
  // An unmatched cairo_restore would put the cairo context into a lasting error state.
  if (saved_.empty()) return;
  cairo_restore(cr_);
  const Saved& s = saved_.back();
  op_ = s.op;
  interp_ = s.interp;
  antialias_ = s.antialias;
  std::copy(s.fill, s.fill + 4, fill_);
  std::copy(s.stroke, s.stroke + 4, stroke_);
  // Popped last, since s refers to this entry.
  saved_.pop_back();
}

bool NSGraphicsContext::isFlipped() const {
  // Reads the direction from the current transform, so later mirroring counts too. Device y runs
  // down, so a user y that also maps downwards means flipped.
  double dx = 0, dy = 1;
  cairo_user_to_device_distance(cr_, &dx, &dy);
  return dy > 0;
}
void NSGraphicsContext::setCompositingOperation(NSCompositingOperation op) {
  op_ = op;
  cairo_set_operator(cr_, appkit_internal::cairoOperator(op));
}
void NSGraphicsContext::setShouldAntialias(bool on) {
  antialias_ = on;
  cairo_set_antialias(cr_, on ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}
// Only stores the colour; it reaches cairo when applyFill is called just before drawing.
void NSGraphicsContext::setFillRGBA(const double v[4]) { std::copy(v, v + 4, fill_); }
void NSGraphicsContext::setStrokeRGBA(const double v[4]) { std::copy(v, v + 4, stroke_); }
void NSGraphicsContext::applyFill() const { cairo_set_source_rgba(cr_, fill_[0], fill_[1], fill_[2], fill_[3]); }
void NSGraphicsContext::applyStroke() const {
  cairo_set_source_rgba(cr_, stroke_[0], stroke_[1], stroke_[2], stroke_[3]);
}

void NSGraphicsContext::flushGraphics() {
  cairo_surface_flush(surface_);
  // The bitmap is held weakly, so pixels are written back only while someone else keeps it alive.
  // Contexts without a bitmap stop after the cairo flush.
  auto rep = bitmap_.lock();
  if (rep) rep->writeFromARGB32(cairo_image_surface_get_data(surface_), cairo_image_surface_get_stride(surface_));
}

void NSRectFill(const NSRect& r) {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  NSRectFillUsingOperation(r, ctx->compositingOperation());
}
void NSRectFillUsingOperation(const NSRect& r, NSCompositingOperation op) {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairoContext();
  // Keeps the operator and source colour set here from leaking into later drawing.
  cairo_save(cr);
  cairo_set_operator(cr, appkit_internal::cairoOperator(op));
  ctx->applyFill();
  cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
  cairo_fill(cr);
  cairo_restore(cr);
}
void NSFrameRect(const NSRect& r) { NSFrameRectWithWidth(r, 1); }
void NSFrameRectWithWidth(const NSRect& r, double w) {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx || r.isEmpty()) return;
  cairo_t* cr = ctx->cairoContext();
  cairo_save(cr);
  // The frame is painted as a filled ring in the fill colour and lies wholly inside r.
  ctx->applyFill();
  cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
  const NSRect in = r.insetBy(w, w);
  // A 10 by 10 frame of width 1 leaves an 8 by 8 hole. When the width leaves no inner rectangle,
  // the whole of r is filled.
  if (!in.isEmpty()) {
    cairo_new_sub_path(cr);
    // The inner rectangle runs the other way so the even-odd and winding fills agree.
    cairo_move_to(cr, in.minX(), in.minY());
    cairo_line_to(cr, in.minX(), in.maxY());
    cairo_line_to(cr, in.maxX(), in.maxY());
    cairo_line_to(cr, in.maxX(), in.minY());
    cairo_close_path(cr);
  }
  cairo_fill(cr);
  cairo_restore(cr);
}
void NSRectClip(const NSRect& r) {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  cairo_rectangle(ctx->cairoContext(), r.origin.x, r.origin.y, r.size.width, r.size.height);
  // The clip is intersected with the one in force, so it can only shrink until a saved state is
  // restored.
  cairo_clip(ctx->cairoContext());
}
