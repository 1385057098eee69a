// OpenGL pixel formats, contexts and views over the CGL stand-in (Mesa, surfaceless EGL).
//
// Behaviour chosen where the platform leaves it open:
// - Pixel format attributes are the CGL attribute numbers of gl/CGL.h (boolean ones alone, valued ones
//   followed by their value, the list ending with 0).
// - A context has no window-system drawable. Attached to a view, it renders into a frame buffer object
//   of the view's size in backing pixels, owned by the context (frame buffers are not shared between
//   contexts); makeCurrentContext binds it. update() resizes it to the view.
// - An OpenGL view draws in the window's drawing pass: its context is made current, prepareOpenGL runs
//   once per context, drawRect draws with OpenGL into the drawable, and the drawable is read back and
//   painted at the view's bounds. Drawing through the graphics context (Cairo) inside that drawRect
//   is kept and painted over the OpenGL pixels. The thread's previous context is current again after.
// - The drawable is opaque, as the platform's OpenGL surfaces are by default: its alpha is not used when
//   it is painted (a transparent clear shows black).
// - A view without a usable context (no OpenGL on the machine) draws its drawRect through Cairo alone.
#pragma once

#include <memory>
#include <vector>

#include "appkit/NSView.h"
#include "gl/CGL.h"

namespace cgl {
class Framebuffer;
}

using NSOpenGLPixelFormatAttribute = int;

class APPKIT_EXPORT NSOpenGLPixelFormat : public NSObject {
 public:
  using Ref = std::shared_ptr<NSOpenGLPixelFormat>;
  // Null when no pixel format matches.
  static Ref initWithAttributes(const std::vector<NSOpenGLPixelFormatAttribute>& attributes);
  // Retains the CGL pixel format.
  static Ref initWithCGLPixelFormatObj(CGLPixelFormatObj pix);
  ~NSOpenGLPixelFormat() override;
  CGLPixelFormatObj cglPixelFormatObj() const { return pix_; }
  std::string className() const override { return "NSOpenGLPixelFormat"; }

 private:
  CGLPixelFormatObj pix_ = nullptr;
};

class APPKIT_EXPORT NSOpenGLContext : public NSObject {
 public:
  using Ref = std::shared_ptr<NSOpenGLContext>;
  // A new context of the format sharing objects with `share`; null on failure.
  static Ref initWithFormat(const NSOpenGLPixelFormat::Ref& format, const Ref& share);
  // Wraps (retains) a CGL context.
  static Ref initWithCGLContextObj(CGLContextObj ctx);
  ~NSOpenGLContext() override;

  CGLContextObj cglContextObj() const { return ctx_; }
  NSOpenGLPixelFormat::Ref pixelFormat() const;
  // Makes the context current on this thread and binds the drawable of its view when it has one.
  void makeCurrentContext();
  static void clearCurrentContext();
  // The context current on this thread when it was made current through an NSOpenGLContext.
  static NSOpenGLContext* currentContext();
  void flushBuffer();
  NSView* view() const { return view_; }
  void setView(NSView* v);
  void clearDrawable() { setView(nullptr); }
  // Follows the view's size in backing pixels; the drawable is rebuilt when it changed.
  void update();
  void setSwapInterval(GLint interval);
  // The drawable's pixels as 8-bit premultiplied RGBA, bottom row first (empty without a drawable).
  std::vector<std::uint8_t> readDrawable(int* width, int* height);
  int drawableWidth() const;
  int drawableHeight() const;
  std::string className() const override { return "NSOpenGLContext"; }

 private:
  CGLContextObj ctx_ = nullptr;
  NSView* view_ = nullptr;
  std::unique_ptr<cgl::Framebuffer> drawable_;
};

class APPKIT_EXPORT NSOpenGLView : public NSView {
 public:
  explicit NSOpenGLView(NSRect frame = {}, NSOpenGLPixelFormat::Ref format = nullptr);
  ~NSOpenGLView() override;

  static NSOpenGLPixelFormat::Ref defaultPixelFormat();
  const NSOpenGLPixelFormat::Ref& pixelFormat() const { return pixelFormat_; }
  void setPixelFormat(const NSOpenGLPixelFormat::Ref& f) { pixelFormat_ = f; }
  // Made on first request from the pixel format (the default one without); null without OpenGL.
  virtual NSOpenGLContext::Ref openGLContext();
  // Attaches the context to this view; prepareOpenGL runs again before its first drawing.
  virtual void setOpenGLContext(const NSOpenGLContext::Ref& ctx);
  void clearGLContext();
  virtual void prepareOpenGL() {}
  virtual void update();
  // The rectangle in backing pixels (the window's backing scale factor, 1 without a window).
  NSRect convertRectToBacking(const NSRect& r) const;
  double backingScaleFactor() const;

  void drawContents(const NSRect& dirty) override;
  std::string className() const override { return "NSOpenGLView"; }

 private:
  NSOpenGLPixelFormat::Ref pixelFormat_;
  NSOpenGLContext::Ref context_;
  bool prepared_ = false;
  bool contextFailed_ = false;
};
