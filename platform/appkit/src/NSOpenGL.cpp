/*
 * Renders OpenGL views offscreen and composites the result through cairo. A context wraps a CGL
 * context and owns a framebuffer sized to its view in backing pixels. Drawing a view makes its
 * context current, runs drawRect, reads the framebuffer back and paints it beneath whatever the
 * view drew through the graphics context. The current context is tracked per thread, both in CGL
 * and in tCurrent, so the two have to be changed and restored together.
 */
#include "appkit/NSOpenGL.h"

#include <cairo.h>

#include <cmath>
#include <cstring>

#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "gl/Framebuffer.h"

namespace {
// A plain pointer that keeps nothing alive; the context's destructor clears it on the destroying
// thread.
thread_local NSOpenGLContext* tCurrent = nullptr;
}

// ---- pixel formats ----------------------------------------------------------------------------

NSOpenGLPixelFormat::Ref NSOpenGLPixelFormat::initWithAttributes(const std::vector<NSOpenGLPixelFormatAttribute>& attributes) {
  std::vector<CGLPixelFormatAttribute> list;
  for (int a : attributes) list.push_back(CGLPixelFormatAttribute(a));
  // CGL reads attributes up to the terminator, so one is added when the caller left it out.
  if (list.empty() || list.back() != kCGLPFAEnd) list.push_back(kCGLPFAEnd);
  CGLPixelFormatObj pix = nullptr;
  GLint n = 0;
  if (CGLChoosePixelFormat(list.data(), &pix, &n) != kCGLNoError || !pix) return nullptr;
  auto f = std::make_shared<NSOpenGLPixelFormat>();
  // CGLChoosePixelFormat hands over a reference, so it is stored without a retain.
  // initWithCGLPixelFormatObj has to retain, because the destructor releases in both cases.
  f->pix_ = pix;
  return f;
}

NSOpenGLPixelFormat::Ref NSOpenGLPixelFormat::initWithCGLPixelFormatObj(CGLPixelFormatObj pix) {
  if (!pix) return nullptr;
  auto f = std::make_shared<NSOpenGLPixelFormat>();
  f->pix_ = CGLRetainPixelFormat(pix);
  return f;
}

NSOpenGLPixelFormat::~NSOpenGLPixelFormat() {
  if (pix_) CGLReleasePixelFormat(pix_);
}

// ---- contexts ---------------------------------------------------------------------------------

NSOpenGLContext::Ref NSOpenGLContext::initWithFormat(const NSOpenGLPixelFormat::Ref& format, const Ref& share) {
  if (!format) return nullptr;
  CGLContextObj made = nullptr;
  if (CGLCreateContext(format->cglPixelFormatObj(), share ? share->ctx_ : nullptr, &made) != kCGLNoError || !made)
    return nullptr;
  auto c = std::make_shared<NSOpenGLContext>();
  c->ctx_ = made;
  return c;
}

NSOpenGLContext::Ref NSOpenGLContext::initWithCGLContextObj(CGLContextObj ctx) {
  if (!ctx) return nullptr;
  auto c = std::make_shared<NSOpenGLContext>();
  c->ctx_ = CGLRetainContext(ctx);
  return c;
}

NSOpenGLContext::~NSOpenGLContext() {
  if (tCurrent == this) tCurrent = nullptr;
  // The framebuffer's GL objects belong to this context, so they are released inside a scope on it
  // and before the context reference is dropped.
  if (drawable_) {
    cgl::ContextScope scope(ctx_);
    if (scope.ok()) drawable_->release();
  }
  drawable_.reset();
  if (ctx_) CGLReleaseContext(ctx_);
}

NSOpenGLPixelFormat::Ref NSOpenGLContext::pixelFormat() const {
  return NSOpenGLPixelFormat::initWithCGLPixelFormatObj(CGLGetPixelFormat(ctx_));
}

void NSOpenGLContext::makeCurrentContext() {
  if (CGLSetCurrentContext(ctx_) != kCGLNoError) return;
  tCurrent = this;
  // Tries again to build the framebuffer when a view is set but an earlier attempt left none.
  // Binding it afterwards sends the caller's GL drawing there.
  if (view_ && !drawable_) update();
  if (drawable_) drawable_->bind();
}

void NSOpenGLContext::clearCurrentContext() {
  CGLSetCurrentContext(nullptr);
  tCurrent = nullptr;
}

NSOpenGLContext* NSOpenGLContext::currentContext() {
  // Code may switch contexts through CGL directly, so tCurrent counts only while CGL still agrees
  // with it.
  return tCurrent && CGLGetCurrentContext() == tCurrent->ctx_ ? tCurrent : nullptr;
}

void NSOpenGLContext::flushBuffer() {
  cgl::ContextScope scope(ctx_);
  if (scope.ok()) glFlush();
}

void NSOpenGLContext::setView(NSView* v) {
  if (v == view_) return;
  view_ = v;
  update();
}

// Matches the framebuffer to the view's size. An unchanged size keeps the existing one with its
// contents; a new size starts with a fresh one, and having no view drops it.
void NSOpenGLContext::update() {
  cgl::ContextScope scope(ctx_);
  if (!scope.ok()) return;
  if (!view_) {
    if (drawable_) drawable_->release();
    drawable_.reset();
    return;
  }
  NSRect px = view_->bounds();
  if (auto* gl = dynamic_cast<NSOpenGLView*>(view_)) px = gl->convertRectToBacking(px);
  // Sizes round up and are at least 1, so an empty view still gets a valid framebuffer. A width of
  // 33.3 points at scale 2 gives 66.6, hence 67 pixels.
  const int w = std::max(1, int(std::ceil(px.size.width))), h = std::max(1, int(std::ceil(px.size.height)));
  if (drawable_ && drawable_->width() == w && drawable_->height() == h) return;
  if (drawable_) drawable_->release();
  drawable_ = std::make_unique<cgl::Framebuffer>();
  if (!drawable_->create(w, h, GL_RGBA8)) drawable_.reset();
  // The caller's binding stays what it was when the context was current for it.
  if (drawable_ && CGLGetCurrentContext() == ctx_) drawable_->bind();
}

void NSOpenGLContext::setSwapInterval(GLint interval) { CGLSetParameter(ctx_, kCGLCPSwapInterval, &interval); }

int NSOpenGLContext::drawableWidth() const { return drawable_ ? drawable_->width() : 0; }
int NSOpenGLContext::drawableHeight() const { return drawable_ ? drawable_->height() : 0; }

// Both pointers must be non-null. A size of 0 by 0 with an empty vector means there was no
// framebuffer or the context could not be entered.
std::vector<std::uint8_t> NSOpenGLContext::readDrawable(int* width, int* height) {
  *width = *height = 0;
  if (!drawable_) return {};
  cgl::ContextScope scope(ctx_);
  if (!scope.ok()) return {};
  glFinish();
  std::vector<std::uint8_t> px = drawable_->readRGBA8();
  *width = drawable_->width(), *height = drawable_->height();
  return px;
}

// ---- views ------------------------------------------------------------------------------------

NSOpenGLView::NSOpenGLView(NSRect frame, NSOpenGLPixelFormat::Ref format) : NSView(frame), pixelFormat_(std::move(format)) {}

NSOpenGLView::~NSOpenGLView() {
  // The context may outlive the view through other references, so it is detached here, which also
  // drops its framebuffer.
  if (context_ && context_->view() == this) context_->setView(nullptr);
}

NSOpenGLPixelFormat::Ref NSOpenGLView::defaultPixelFormat() {
  static const NSOpenGLPixelFormat::Ref f = NSOpenGLPixelFormat::initWithAttributes({kCGLPFAColorSize, 32, kCGLPFAEnd});
  return f;
}

NSOpenGLContext::Ref NSOpenGLView::openGLContext() {
  if (!context_ && !contextFailed_) {
    NSOpenGLPixelFormat::Ref f = pixelFormat_ ? pixelFormat_ : defaultPixelFormat();
    context_ = NSOpenGLContext::initWithFormat(f, nullptr);
    // Remembers the failure so that later calls, including one per draw, do not attempt creation
    // again. A context can still be supplied through setOpenGLContext.
    contextFailed_ = context_ == nullptr;
    if (context_) context_->setView(this);
    prepared_ = false;
  }
  return context_;
}

void NSOpenGLView::setOpenGLContext(const NSOpenGLContext::Ref& ctx) {
  if (ctx == context_) return;
  if (context_ && context_->view() == this) context_->setView(nullptr);
  context_ = ctx;
  if (context_) context_->setView(this);
  // A different context has none of the view's GL state, so prepareOpenGL runs again at the next
  // draw.
  prepared_ = false;
}

void NSOpenGLView::clearGLContext() { setOpenGLContext(nullptr); }

void NSOpenGLView::update() {
  if (context_) context_->update();
}

double NSOpenGLView::backingScaleFactor() const { return window() && window()->screen() ? window()->screen()->backingScaleFactor() : 1.0; }

NSRect NSOpenGLView::convertRectToBacking(const NSRect& r) const {
  const double s = backingScaleFactor();
  return NSMakeRect(r.origin.x * s, r.origin.y * s, r.size.width * s, r.size.height * s);
}

void NSOpenGLView::drawContents(const NSRect& dirty) {
  NSGraphicsContext* gc = NSGraphicsContext::currentContext();
  NSOpenGLContext::Ref ctx = openGLContext();
  // With no graphics context or no GL context there is nothing to composite, so drawRect runs
  // directly.
  if (!gc || !ctx) {
    drawRect(dirty);
    return;
  }
  CGLContextObj cgl = ctx->cglContextObj();
  const CGLContextObj previous = CGLGetCurrentContext();
  // Saved along with the CGL context so that drawing leaves the caller's current context as it
  // was, even when this draw is nested in another.
  NSOpenGLContext* previousNS = tCurrent;
  CGLLockContext(cgl);
  // A context given to several views points at the last one set, so the view being drawn claims it
  // back. The update that follows picks up size or scale changes before any drawing.
  if (ctx->view() != this) ctx->setView(this);
  ctx->update();
  ctx->makeCurrentContext();
  if (!prepared_) {
    // Set before the call so that a draw triggered from inside prepareOpenGL does not run it a
    // second time.
    prepared_ = true;
    prepareOpenGL();
  }
  // What the view draws through the graphics context lands in a group painted over the GL pixels.
  cairo_t* cr = gc->cairoContext();
  cairo_push_group(cr);
  drawRect(dirty);
  cairo_pattern_t* drawnOver = cairo_pop_group(cr);
  int w = 0, h = 0;
  std::vector<std::uint8_t> px = ctx->readDrawable(&w, &h);
  CGLSetCurrentContext(previous);
  tCurrent = previousNS;
  CGLUnlockContext(cgl);
  if (w > 0 && h > 0) {
    auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, NSDeviceRGBColorSpace);
    if (rep) {
      // GL rows run bottom first, bitmap rows top first; both premultiplied RGBA.
      // The surface is opaque, as the platform's OpenGL surfaces are by default: alpha is not used.
      for (int y = 0; y < h; ++y) {
        // Rows are copied one at a time because the bitmap's row stride may exceed w * 4. With h =
        // 3, bitmap row 0 takes GL row 2 and row 2 takes GL row 0.
        std::uint8_t* row = rep->bitmapData() + std::size_t(y) * std::size_t(rep->bytesPerRow());
        std::memcpy(row, px.data() + std::size_t(h - 1 - y) * std::size_t(w) * 4, std::size_t(w) * 4);
        for (int x = 0; x < w; ++x) row[x * 4 + 3] = 255;
      }
      NSGraphicsContext::saveGraphicsState();
      // Keeps pixels unsmoothed when the backing-size bitmap is drawn into bounds; the surrounding
      // save and restore confine the setting to this image.
      gc->setImageInterpolation(NSImageInterpolationNone);
      NSImage::imageWithBitmap(rep)->drawInRect(bounds(), NSZeroRect, NSCompositingOperationSourceOver, 1.0);
      NSGraphicsContext::restoreGraphicsState();
    }
  }
  // Painted after the GL image so it ends up on top, and also when no pixels were read. The popped
  // group is owned here and must be destroyed.
  cairo_set_source(cr, drawnOver);
  cairo_paint(cr);
  cairo_pattern_destroy(drawnOver);
}
