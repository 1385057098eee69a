// OpenGL contexts in the shape of CGL, backed by Mesa's surfaceless EGL platform.
//
// Behaviour chosen where the platform leaves it open:
// - Every context is a desktop GL compatibility-profile context (immediate mode, selection mode,
//   rectangle textures and ARB fragment programs are available).
// - There is no default frame buffer: bind a frame buffer object (see gl/Framebuffer.h) before drawing,
//   clearing, reading back or running a selection pass. The pixel format only records the colour depth
//   the context is meant to render at; `CGLPixelFormatColorInternalFormat` gives the matching texture
//   format for the frame buffer.
// - Contexts are reference counted (create = 1, retain/release), pixel formats too.
// - The current context is per thread. A context may be current on one thread at a time; making it
//   current on a second thread while it is current elsewhere fails with kCGLBadContext.
// - `CGLLockContext` is a recursive per-context lock; it does not make the context current.
// - Contexts created with a share context join that context's share group; the share group object
//   stays valid while any of its contexts lives.
// - Engine switches (multithreaded engine), swap intervals and Apple-only hints are accepted and ignored.
#pragma once

#include "dorvixgl_export.h"
#include <GL/gl.h>
#include <GL/glext.h>

#include <string>

extern "C" {

typedef struct _CGLPixelFormatObject* CGLPixelFormatObj;
typedef struct _CGLContextObject* CGLContextObj;
typedef struct _CGLShareGroupObject* CGLShareGroupObj;

// Attribute list entries: boolean attributes stand alone, valued ones are followed by their value; the
// list ends with 0.
typedef enum CGLPixelFormatAttribute : int {
  kCGLPFAEnd = 0,
  kCGLPFAAccelerated = 1,            // boolean
  kCGLPFANoRecovery = 2,             // boolean
  kCGLPFAClosestPolicy = 3,          // boolean
  kCGLPFAPBuffer = 4,                // boolean
  kCGLPFAColorFloat = 5,             // boolean: colour components are floating point
  kCGLPFAAllowOfflineRenderers = 6,  // boolean
  kCGLPFADoubleBuffer = 7,           // boolean
  kCGLPFAMinimumPolicy = 8,          // boolean
  kCGLPFAColorSize = 20,             // valued: bits of colour per pixel, 32, 64 or 128 (alpha included)
  kCGLPFAAlphaSize = 21,             // valued
  kCGLPFADepthSize = 22,             // valued: 0, 16, 24 or 32
  kCGLPFAStencilSize = 23,           // valued
  kCGLPFARendererID = 24,            // valued, ignored
  kCGLPFADisplayMask = 25,           // valued, ignored
} CGLPixelFormatAttribute;

typedef enum CGLError : int {
  kCGLNoError = 0,
  kCGLBadAttribute = 10000,
  kCGLBadProperty = 10001,
  kCGLBadPixelFormat = 10002,
  kCGLBadContext = 10004,
  kCGLBadValue = 10008,
  kCGLBadMatch = 10013,
  kCGLBadAlloc = 10016,
  kCGLBadConnection = 10017,  // no EGL display or no OpenGL API on this machine
} CGLError;

typedef enum CGLContextEnable : int {
  kCGLCEMPEngine = 313,
} CGLContextEnable;

typedef enum CGLContextParameter : int {
  kCGLCPSwapInterval = 222,
} CGLContextParameter;

DORVIXGL_EXPORT CGLError CGLChoosePixelFormat(const CGLPixelFormatAttribute* attribs, CGLPixelFormatObj* pix,
                                              GLint* npix);
DORVIXGL_EXPORT CGLError CGLDescribePixelFormat(CGLPixelFormatObj pix, GLint pixNum, CGLPixelFormatAttribute attrib,
                                                GLint* value);
DORVIXGL_EXPORT CGLPixelFormatObj CGLRetainPixelFormat(CGLPixelFormatObj pix);
DORVIXGL_EXPORT void CGLReleasePixelFormat(CGLPixelFormatObj pix);
DORVIXGL_EXPORT CGLError CGLDestroyPixelFormat(CGLPixelFormatObj pix);

DORVIXGL_EXPORT CGLError CGLCreateContext(CGLPixelFormatObj pix, CGLContextObj share, CGLContextObj* ctx);
DORVIXGL_EXPORT CGLContextObj CGLRetainContext(CGLContextObj ctx);
DORVIXGL_EXPORT void CGLReleaseContext(CGLContextObj ctx);
DORVIXGL_EXPORT CGLError CGLDestroyContext(CGLContextObj ctx);
DORVIXGL_EXPORT GLuint CGLGetContextRetainCount(CGLContextObj ctx);
DORVIXGL_EXPORT CGLPixelFormatObj CGLGetPixelFormat(CGLContextObj ctx);

DORVIXGL_EXPORT CGLError CGLSetCurrentContext(CGLContextObj ctx);  // null clears the thread's current context
DORVIXGL_EXPORT CGLContextObj CGLGetCurrentContext(void);

DORVIXGL_EXPORT CGLError CGLLockContext(CGLContextObj ctx);
DORVIXGL_EXPORT CGLError CGLUnlockContext(CGLContextObj ctx);

DORVIXGL_EXPORT CGLShareGroupObj CGLGetShareGroup(CGLContextObj ctx);

DORVIXGL_EXPORT CGLError CGLEnable(CGLContextObj ctx, CGLContextEnable pname);
DORVIXGL_EXPORT CGLError CGLDisable(CGLContextObj ctx, CGLContextEnable pname);
DORVIXGL_EXPORT CGLError CGLSetParameter(CGLContextObj ctx, CGLContextParameter pname, const GLint* params);
DORVIXGL_EXPORT CGLError CGLFlushDrawable(CGLContextObj ctx);

DORVIXGL_EXPORT const char* CGLErrorString(CGLError error);

// The sized texture format (GL_RGBA8, GL_RGBA16, GL_RGBA16F or GL_RGBA32F) of a frame buffer that
// renders at this pixel format's colour depth.
DORVIXGL_EXPORT GLenum CGLPixelFormatColorInternalFormat(CGLPixelFormatObj pix);
// Whether the context's pixel format asks for floating-point colour.
DORVIXGL_EXPORT bool CGLContextIsFloat(CGLContextObj ctx);

}  // extern "C"

namespace cgl {

// Makes a context current on this thread for the scope and restores the thread's previous context after,
// which is how code addresses a context explicitly without leaving it current.
class DORVIXGL_EXPORT ContextScope {
 public:
  explicit ContextScope(CGLContextObj ctx, bool lock = true);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  bool ok() const { return ok_; }

 private:
  CGLContextObj ctx_;
  CGLContextObj previous_;
  bool locked_ = false;
  bool ok_ = false;
};

// Overlay drawing's state for the scope: blending by source alpha and smoothed lines (the depth test off
// when asked), with the caller's blending, line smoothing, depth test and line width given back after.
class OverlayStateScope {
 public:
  explicit OverlayStateScope(bool noDepthTest = false)
      : blend_(glIsEnabled(GL_BLEND)), smooth_(glIsEnabled(GL_LINE_SMOOTH)), depth_(glIsEnabled(GL_DEPTH_TEST)) {
    glGetIntegerv(GL_BLEND_SRC, &src_);
    glGetIntegerv(GL_BLEND_DST, &dst_);
    glGetFloatv(GL_LINE_WIDTH, &width_);
    if (noDepthTest) glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_LINE_SMOOTH);
  }
  ~OverlayStateScope() {
    glBlendFunc(GLenum(src_), GLenum(dst_));
    glLineWidth(width_);
    restore(GL_BLEND, blend_);
    restore(GL_LINE_SMOOTH, smooth_);
    restore(GL_DEPTH_TEST, depth_);
  }
  OverlayStateScope(const OverlayStateScope&) = delete;
  OverlayStateScope& operator=(const OverlayStateScope&) = delete;
  GLfloat lineWidth() const { return width_; }

 private:
  static void restore(GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); }
  GLboolean blend_, smooth_, depth_;
  GLint src_ = GL_ONE, dst_ = GL_ZERO;
  GLfloat width_ = 1;
};

// A retained context handle.
class DORVIXGL_EXPORT Context {
 public:
  Context() = default;
  explicit Context(CGLContextObj adopt) : ctx_(adopt) {}
  Context(const Context& o) : ctx_(o.ctx_ ? CGLRetainContext(o.ctx_) : nullptr) {}
  Context(Context&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Context& operator=(Context o) noexcept {
    std::swap(ctx_, o.ctx_);
    return *this;
  }
  ~Context() {
    if (ctx_) CGLReleaseContext(ctx_);
  }
  CGLContextObj get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

  // A context at the given bits per colour channel (8, 16 or 32; 16 and 32 are floating point) with an
  // optional depth buffer size, sharing objects with `share` when given. Empty on failure, with the reason
  // in `error` when given.
  static Context create(int bitsPerChannel, int depthBits = 0, CGLContextObj share = nullptr,
                        std::string* error = nullptr);

 private:
  CGLContextObj ctx_ = nullptr;
};

// The GL_RENDERER / GL_VERSION strings of a context (made current for the call).
DORVIXGL_EXPORT std::string rendererDescription(CGLContextObj ctx);

}  // namespace cgl
