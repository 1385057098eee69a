/*
 * Implements CGL pixel formats, contexts and current-context tracking on top of a surfaceless EGL
 * display. A caller chooses a pixel format, creates a context from it and makes that context
 * current; with no surface behind it, drawing has to go to frame buffer objects. The EGL display
 * is opened once and shared by the process, while the current context is tracked per thread.
 * Formats, contexts and share groups are reference counted, and a context holds one reference on
 * its format and one on its group. The cgl part wraps the C calls in a scope that restores the
 * previous context and a factory that reports errors as text.
 */
#include "gl/CGL.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct _CGLPixelFormatObject {
  std::atomic<int> refs{1};
  GLint colorSize = 32;
  GLint alphaSize = 8;
  GLint depthSize = 0;
  GLint stencilSize = 0;
  bool colorFloat = false;
  bool accelerated = false;
  bool noRecovery = false;
  bool pbuffer = false;
  bool offline = false;
  bool closest = false;
  bool doubleBuffer = false;
};

// Carries no data but its count: sharing itself is done by EGL, and callers compare the pointer to
// learn whether two contexts share objects.
struct _CGLShareGroupObject {
  std::atomic<int> refs{1};
};

struct _CGLContextObject {
  std::atomic<int> refs{1};
  EGLContext egl = EGL_NO_CONTEXT;
  CGLPixelFormatObj pix = nullptr;
  CGLShareGroupObj group = nullptr;
  // Held by callers through CGLLockContext. It is separate from ownerMutex, which guards only the
  // owner field for short moments, so making a context current does not wait for this lock.
  std::recursive_mutex lock;
  std::mutex ownerMutex;
  std::thread::id owner;  // thread on which the context is current; default id when none
  bool mpEngine = false;
};

namespace {

struct Display {
  EGLDisplay display = EGL_NO_DISPLAY;
  std::string error;
};

// The static is initialised once, on the first call from whichever thread gets there, and the
// result is kept. A failure is kept too: display stays EGL_NO_DISPLAY and later calls do not try
// again.
Display& display() {
  static Display d = [] {
    Display r;
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
      r.error = "EGL has no eglGetPlatformDisplayEXT";
      return r;
    }
    EGLDisplay dpy = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY) {
      r.error = "no surfaceless EGL display";
      return r;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(dpy, &major, &minor)) {
      r.error = "eglInitialize failed";
      return r;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
      r.error = "EGL has no desktop OpenGL API";
      return r;
    }
    r.display = dpy;
    return r;
  }();
  return d;
}

// A plain pointer that adds no reference, so CGLReleaseContext has to clear it before it frees the
// context.
thread_local CGLContextObj tCurrent = nullptr;

void releaseShareGroup(CGLShareGroupObj g) {
  if (g && --g->refs == 0) delete g;
}

}  // namespace

extern "C" {

// Parses the attribute list into a new format with a reference count of 1. Both outputs are
// cleared first, so a refused list leaves a null format and a count of 0, and the unique_ptr frees
// the half-filled object. A null list gives the defaults: 32-bit colour, 8-bit alpha, no depth.
CGLError CGLChoosePixelFormat(const CGLPixelFormatAttribute* attribs, CGLPixelFormatObj* pix, GLint* npix) {
  if (!pix) return kCGLBadValue;
  *pix = nullptr;
  if (npix) *npix = 0;
  auto p = std::make_unique<_CGLPixelFormatObject>();
  bool alphaGiven = false;
  for (const CGLPixelFormatAttribute* a = attribs; a && *a != kCGLPFAEnd; ++a) {
    switch (*a) {
      case kCGLPFAAccelerated: p->accelerated = true; break;
      case kCGLPFANoRecovery: p->noRecovery = true; break;
      case kCGLPFAClosestPolicy: p->closest = true; break;
      case kCGLPFAMinimumPolicy: break;
      case kCGLPFAPBuffer: p->pbuffer = true; break;
      case kCGLPFAColorFloat: p->colorFloat = true; break;
      case kCGLPFAAllowOfflineRenderers: p->offline = true; break;
      case kCGLPFADoubleBuffer: p->doubleBuffer = true; break;
      case kCGLPFAColorSize:
      case kCGLPFAAlphaSize:
      case kCGLPFADepthSize:
      case kCGLPFAStencilSize:
      case kCGLPFARendererID:
      case kCGLPFADisplayMask: {
        CGLPixelFormatAttribute which = *a;
        ++a;
        // Zero is a legal value for depth, stencil and alpha but equals the terminator. For the
        // other valued attributes a terminator here means the value is absent, and the list is
        // refused.
        if (*a == kCGLPFAEnd && which != kCGLPFADepthSize && which != kCGLPFAStencilSize &&
            which != kCGLPFAAlphaSize)
          return kCGLBadAttribute;
        // Renderer ID and display mask values are stepped over without being stored, so they do
        // not restrict the choice.
        GLint v = static_cast<GLint>(*a);
        if (which == kCGLPFAColorSize) p->colorSize = v;
        if (which == kCGLPFAAlphaSize) { p->alphaSize = v; alphaGiven = true; }
        if (which == kCGLPFADepthSize) p->depthSize = v;
        if (which == kCGLPFAStencilSize) p->stencilSize = v;
        // Stepping back lets the loop's own increment land on the terminator again. Without it the
        // loop would read past the end of a list such as depth size, 0.
        if (*a == kCGLPFAEnd) --a;  // a zero value also ends the list
        break;
      }
      default:
        return kCGLBadAttribute;
    }
  }
  // Colour sizes name the whole pixel; 24 means RGB8 without alpha.
  switch (p->colorSize) {
    case 24: case 32: break;
    case 48: case 64: case 96: case 128: break;
    default: return kCGLBadPixelFormat;
  }
  if (p->depthSize != 0 && p->depthSize != 16 && p->depthSize != 24 && p->depthSize != 32)
    return kCGLBadPixelFormat;
  if (!alphaGiven) p->alphaSize = p->colorSize / 4;
  // Checked last, so a bad list is reported as such even on a machine without a display.
  if (display().display == EGL_NO_DISPLAY) return kCGLBadConnection;
  *pix = p.release();
  if (npix) *npix = 1;
  return kCGLNoError;
}

// Choosing yields a single format, so 0 is the one valid pixNum. An unknown attribute leaves
// *value untouched.
CGLError CGLDescribePixelFormat(CGLPixelFormatObj pix, GLint pixNum, CGLPixelFormatAttribute attrib,
                                GLint* value) {
  if (!pix) return kCGLBadPixelFormat;
  if (!value || pixNum != 0) return kCGLBadValue;
  switch (attrib) {
    case kCGLPFAAccelerated: *value = 1; break;  // llvmpipe stands in for the accelerated renderer
    case kCGLPFANoRecovery: *value = pix->noRecovery; break;
    case kCGLPFAClosestPolicy: *value = pix->closest; break;
    case kCGLPFAMinimumPolicy: *value = 0; break;
    case kCGLPFAPBuffer: *value = pix->pbuffer; break;
    case kCGLPFAColorFloat: *value = pix->colorFloat; break;
    case kCGLPFAAllowOfflineRenderers: *value = pix->offline; break;
    case kCGLPFADoubleBuffer: *value = pix->doubleBuffer; break;
    case kCGLPFAColorSize: *value = pix->colorSize; break;
    case kCGLPFAAlphaSize: *value = pix->alphaSize; break;
    case kCGLPFADepthSize: *value = pix->depthSize; break;
    case kCGLPFAStencilSize: *value = pix->stencilSize; break;
    case kCGLPFARendererID: *value = 0; break;
    case kCGLPFADisplayMask: *value = 1; break;
    default: return kCGLBadAttribute;
  }
  return kCGLNoError;
}

CGLPixelFormatObj CGLRetainPixelFormat(CGLPixelFormatObj pix) {
  if (pix) ++pix->refs;
  return pix;
}

void CGLReleasePixelFormat(CGLPixelFormatObj pix) {
  if (pix && --pix->refs == 0) delete pix;
}

// Drops one reference, like the release call, but reports null as an error. Contexts created from
// the format keep it alive through their own reference.
CGLError CGLDestroyPixelFormat(CGLPixelFormatObj pix) {
  if (!pix) return kCGLBadPixelFormat;
  CGLReleasePixelFormat(pix);
  return kCGLNoError;
}

// On success the caller owns one reference to the new context; on failure *ctx is null. The new
// context is not made current.
CGLError CGLCreateContext(CGLPixelFormatObj pix, CGLContextObj share, CGLContextObj* ctx) {
  if (!ctx) return kCGLBadValue;
  *ctx = nullptr;
  if (!pix) return kCGLBadPixelFormat;
  EGLDisplay dpy = display().display;
  if (dpy == EGL_NO_DISPLAY) return kCGLBadConnection;
  // The API binding is per thread in EGL.
  if (!eglBindAPI(EGL_OPENGL_API)) return kCGLBadConnection;
  // The compatibility profile keeps immediate mode and the other legacy calls that a core profile
  // removes.
  const EGLint attrs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                          EGL_NONE};
  EGLContext shareEgl = share ? share->egl : EGL_NO_CONTEXT;
  // No EGL config is named, so the pixel format has no say in how EGL creates the context. It is
  // only kept beside it, which lets an 8-bit and a 32-bit context share objects.
  EGLContext egl = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, shareEgl, attrs);
  // With a share context given, a failure of any kind is reported as a bad match.
  if (egl == EGL_NO_CONTEXT) return share ? kCGLBadMatch : kCGLBadAlloc;
  auto* c = new _CGLContextObject;
  c->egl = egl;
  // The context takes its own reference, so the caller may release the format right after this
  // call.
  c->pix = CGLRetainPixelFormat(pix);
  if (share) {
    // Joining the existing group, rather than making one, is what makes CGLGetShareGroup answer
    // the same pointer for both contexts.
    c->group = share->group;
    ++c->group->refs;
  } else {
    c->group = new _CGLShareGroupObject;
  }
  *ctx = c;
  return kCGLNoError;
}

CGLContextObj CGLRetainContext(CGLContextObj ctx) {
  if (ctx) ++ctx->refs;
  return ctx;
}

// The last release tears the context down. The order matters: it is unbound from this thread
// first, then the EGL context goes, then the references on format and group, and the memory last.
void CGLReleaseContext(CGLContextObj ctx) {
  if (!ctx || --ctx->refs != 0) return;
  if (tCurrent == ctx) CGLSetCurrentContext(nullptr);
  // EGL defers the destruction of a context that is still current on another thread.
  eglDestroyContext(display().display, ctx->egl);
  CGLReleasePixelFormat(ctx->pix);
  releaseShareGroup(ctx->group);
  delete ctx;
}

CGLError CGLDestroyContext(CGLContextObj ctx) {
  if (!ctx) return kCGLBadContext;
  CGLReleaseContext(ctx);
  return kCGLNoError;
}

GLuint CGLGetContextRetainCount(CGLContextObj ctx) { return ctx ? static_cast<GLuint>(ctx->refs.load()) : 0; }

CGLPixelFormatObj CGLGetPixelFormat(CGLContextObj ctx) { return ctx ? ctx->pix : nullptr; }

// Makes ctx current on the calling thread, or none for null. A context current on another thread
// is refused with kCGLBadContext; that thread has to let go of it first. Without a display, null
// still succeeds because there is nothing to unbind.
CGLError CGLSetCurrentContext(CGLContextObj ctx) {
  EGLDisplay dpy = display().display;
  if (dpy == EGL_NO_DISPLAY) return ctx ? kCGLBadConnection : kCGLNoError;
  if (ctx == tCurrent) return kCGLNoError;
  const std::thread::id self = std::this_thread::get_id();
  if (ctx) {
    // The claim is made under the mutex before EGL is called, so of two threads racing for a free
    // context one sees the other's id and backs out.
    std::lock_guard<std::mutex> g(ctx->ownerMutex);
    if (ctx->owner != std::thread::id() && ctx->owner != self) return kCGLBadContext;
    ctx->owner = self;
  }
  // The bound API is per thread, and eglMakeCurrent with no context releases the one belonging to
  // the bound API, so this is needed on the null path as well.
  eglBindAPI(EGL_OPENGL_API);
  EGLBoolean ok = ctx ? eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx->egl)
                      : eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (!ok) {
    if (ctx) {
      // Takes back the claim so that another thread can still use ctx. tCurrent is unchanged.
      std::lock_guard<std::mutex> g(ctx->ownerMutex);
      ctx->owner = std::thread::id();
    }
    return kCGLBadContext;
  }
  // The old context is marked free only after EGL has switched away from it; any earlier, and
  // another thread could claim it while it was still current here.
  if (tCurrent) {
    std::lock_guard<std::mutex> g(tCurrent->ownerMutex);
    tCurrent->owner = std::thread::id();
  }
  tCurrent = ctx;
  return kCGLNoError;
}

CGLContextObj CGLGetCurrentContext(void) { return tCurrent; }

// Blocks until the lock is free. The mutex is recursive, so a thread may lock again but must
// unlock as many times, and on the same thread. Locking does not make the context current.
CGLError CGLLockContext(CGLContextObj ctx) {
  if (!ctx) return kCGLBadContext;
  ctx->lock.lock();
  return kCGLNoError;
}

CGLError CGLUnlockContext(CGLContextObj ctx) {
  if (!ctx) return kCGLBadContext;
  ctx->lock.unlock();
  return kCGLNoError;
}

CGLShareGroupObj CGLGetShareGroup(CGLContextObj ctx) { return ctx ? ctx->group : nullptr; }

// Records a flag without a GL call, so the context need not be current.
CGLError CGLEnable(CGLContextObj ctx, CGLContextEnable pname) {
  if (!ctx) return kCGLBadContext;
  if (pname != kCGLCEMPEngine) return kCGLBadValue;
  ctx->mpEngine = true;
  return kCGLNoError;
}

CGLError CGLDisable(CGLContextObj ctx, CGLContextEnable pname) {
  if (!ctx) return kCGLBadContext;
  if (pname != kCGLCEMPEngine) return kCGLBadValue;
  ctx->mpEngine = false;
  return kCGLNoError;
}

// The swap interval is accepted without reading its value: contexts here have no surface, so there
// is no swap to pace.
CGLError CGLSetParameter(CGLContextObj ctx, CGLContextParameter pname, const GLint* params) {
  if (!ctx) return kCGLBadContext;
  if (!params) return kCGLBadValue;
  return pname == kCGLCPSwapInterval ? kCGLNoError : kCGLBadValue;
}

CGLError CGLFlushDrawable(CGLContextObj ctx) {
  if (!ctx) return kCGLBadContext;
  // The false skips the context lock, so a flush does not wait for a thread that holds it. The
  // scope puts the caller's context back afterwards.
  cgl::ContextScope scope(ctx, false);
  if (!scope.ok()) return kCGLBadContext;
  glFlush();
  return kCGLNoError;
}

const char* CGLErrorString(CGLError error) {
  switch (error) {
    case kCGLNoError: return "no error";
    case kCGLBadAttribute: return "invalid pixel format attribute";
    case kCGLBadProperty: return "invalid renderer property";
    case kCGLBadPixelFormat: return "invalid pixel format";
    case kCGLBadContext: return "invalid context";
    case kCGLBadValue: return "invalid numerical value";
    case kCGLBadMatch: return "invalid share context";
    case kCGLBadAlloc: return "invalid memory allocation";
    case kCGLBadConnection: return "no OpenGL display (surfaceless EGL unavailable)";
  }
  return "unknown error";
}

// Picks the texture format for a pixel format from its bits per channel. Sizes 24, 48 and 96 count
// three channels and the rest four, so 96 / 3 and 128 / 4 both give 32.
GLenum CGLPixelFormatColorInternalFormat(CGLPixelFormatObj pix) {
  if (!pix) return GL_RGBA8;
  const int perChannel = pix->colorSize / (pix->colorSize == 24 || pix->colorSize == 48 || pix->colorSize == 96 ? 3 : 4);
  if (perChannel >= 32) return GL_RGBA32F;
  // The float flag decides only at 16 bits; 32 bits per channel is float in either case, and 8
  // bits is fixed point in either case.
  if (perChannel >= 16) return pix->colorFloat ? GL_RGBA16F : GL_RGBA16;
  return GL_RGBA8;
}

bool CGLContextIsFloat(CGLContextObj ctx) { return ctx && ctx->pix && ctx->pix->colorFloat; }

}  // extern "C"

namespace cgl {

// Remembers the caller's context, then locks, then switches. If the switch fails the lock stays
// held until the destructor, so callers need to test ok() before issuing GL calls.
ContextScope::ContextScope(CGLContextObj ctx, bool lock) : ctx_(ctx), previous_(CGLGetCurrentContext()) {
  if (!ctx_) return;
  if (lock) {
    CGLLockContext(ctx_);
    locked_ = true;
  }
  ok_ = CGLSetCurrentContext(ctx_) == kCGLNoError;
}

ContextScope::~ContextScope() {
  if (!ctx_) return;
  // The previous context is restored before unlocking, so the next thread to get the lock finds
  // ctx no longer current here. If ctx was already current on entry it stays so.
  if (ok_ && previous_ != ctx_) CGLSetCurrentContext(previous_);
  if (locked_) CGLUnlockContext(ctx_);
}

// Turns bits per channel into a CGL attribute list: 16 becomes a colour size of 64 plus the float
// flag, while 8 becomes 32 without it. On failure the result is empty and *error, if given, holds
// the reason.
Context Context::create(int bitsPerChannel, int depthBits, CGLContextObj share, std::string* error) {
  std::vector<CGLPixelFormatAttribute> attrs = {kCGLPFAAccelerated, kCGLPFANoRecovery, kCGLPFAColorSize,
                                                static_cast<CGLPixelFormatAttribute>(bitsPerChannel * 4)};
  if (bitsPerChannel > 8) attrs.push_back(kCGLPFAColorFloat);
  if (depthBits) {
    attrs.push_back(kCGLPFADepthSize);
    attrs.push_back(static_cast<CGLPixelFormatAttribute>(depthBits));
  }
  attrs.push_back(kCGLPFAEnd);
  CGLPixelFormatObj pix = nullptr;
  GLint n = 0;
  CGLError err = CGLChoosePixelFormat(attrs.data(), &pix, &n);
  if (err != kCGLNoError) {
    if (error) *error = CGLErrorString(err);
    return Context();
  }
  CGLContextObj ctx = nullptr;
  err = CGLCreateContext(pix, share, &ctx);
  // Drops the reference from choosing. A created context has its own by now, and after a failed
  // creation this frees the format.
  CGLReleasePixelFormat(pix);
  if (err != kCGLNoError) {
    if (error) *error = CGLErrorString(err);
    return Context();
  }
  return Context(ctx);
}

// Answers version, then renderer, joined by a comma. The strings are copied while the scope still
// has the context current, and the caller's context is back when the call returns.
std::string rendererDescription(CGLContextObj ctx) {
  ContextScope scope(ctx);
  if (!scope.ok()) return {};
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  return std::string(version ? version : "") + ", " + (renderer ? renderer : "");
}

}  // namespace cgl
