/*
 * Renders a composition off screen in a private GL context and writes the pixels into an effect
 * world. A frame starts with beginRenderingWithShutterFrames, which creates the textures and frame
 * buffers, continues with one doRenderAtTime per sample, and finishes with endRenderingWithOutput,
 * which scales, downloads, converts and frees them. With several samples, each is weighted and
 * added into a float texture to give motion blur; a single sample skips that step. Render size and
 * buffer size are separate, and the copy to the output texture scales between them.
 */
#include "aehost/ComQuenlarAERenderer.h"

#include "aehost/ComQuenlarAESettingsController.h"
#include "aehost/Log.h"

#include <EGL/egl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The ARB program entry points are extensions: the dispatch library only hands them out by name.
struct ARBProgram {
  PFNGLGENPROGRAMSARBPROC gen = nullptr;
  PFNGLBINDPROGRAMARBPROC bind = nullptr;
  PFNGLPROGRAMSTRINGARBPROC string = nullptr;
  PFNGLGETPROGRAMIVARBPROC get = nullptr;
  PFNGLDELETEPROGRAMSARBPROC del = nullptr;
  PFNGLPROGRAMLOCALPARAMETER4FARBPROC local = nullptr;
  bool ok() const { return gen && bind && string && get && del && local; }
};
// The entry points are looked up once, on the first call, and shared by all renderers. That first
// call comes from initWithComposition with a context current, and ok() is checked there before any
// pointer is used.
const ARBProgram& arb() {
  static const ARBProgram p = [] {
    ARBProgram a;
    a.gen = reinterpret_cast<PFNGLGENPROGRAMSARBPROC>(eglGetProcAddress("glGenProgramsARB"));
    a.bind = reinterpret_cast<PFNGLBINDPROGRAMARBPROC>(eglGetProcAddress("glBindProgramARB"));
    a.string = reinterpret_cast<PFNGLPROGRAMSTRINGARBPROC>(eglGetProcAddress("glProgramStringARB"));
    a.get = reinterpret_cast<PFNGLGETPROGRAMIVARBPROC>(eglGetProcAddress("glGetProgramivARB"));
    a.del = reinterpret_cast<PFNGLDELETEPROGRAMSARBPROC>(eglGetProcAddress("glDeleteProgramsARB"));
    a.local = reinterpret_cast<PFNGLPROGRAMLOCALPARAMETER4FARBPROC>(eglGetProcAddress("glProgramLocalParameter4fARB"));
    return a;
  }();
  return p;
}

// Computes coeff * A + B, where unit 0 holds the new sample and unit 1 the running sum. Both are
// read at the same coordinate, and RECT means that coordinate counts texels instead of running
// from 0 to 1.
constexpr const char* kAddProgram =
    "!!ARBfp1.0\nPARAM coeff = program.local[0];\nTEMP inSampleA;\nTEMP inSampleB;\nTEMP sampleAx;\n"
    "TEX inSampleA, fragment.texcoord[0], texture[0], RECT;\nTEX inSampleB, fragment.texcoord[0], texture[1], RECT;\n"
    "MUL sampleAx, coeff, inSampleA;\nADD result.color, sampleAx, inSampleB;\nEND";

struct TextureFormat {
  GLint internal;
  GLenum type;
};
// Depths other than 16 and 32 get the 8-bit format; initWithComposition has already refused
// anything but 8, 16 and 32.
TextureFormat formatFor(long depth) {
  if (depth == 32) return {GL_RGBA32F, GL_FLOAT};
  if (depth == 16) return {GL_RGBA16F, GL_FLOAT};
  return {GL_RGBA8, GL_UNSIGNED_INT_8_8_8_8_REV};
}

// Passing null pixels reserves storage with undefined contents, so a target has to be cleared or
// fully drawn before it is read. The texture is still bound on return, and the caller unbinds it.
GLuint makeRectTexture(long w, long h, GLint internal, GLenum format, GLenum type, GLint filter) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, t);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, internal, GLsizei(w), GLsizei(h), 0, format, type, nullptr);
  return t;
}

// The first pair is the target size and the second the source size in texels. Accumulation passes
// the same size twice; copyTexture passes different ones to scale, for example a 960 by 540 target
// from a 1920 by 1080 source.
void quad(long w, long h, long tw, long th) {
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex2f(0, 0);
  glTexCoord2f(float(tw), 0);
  glVertex2f(float(w), 0);
  glTexCoord2f(float(tw), float(th));
  glVertex2f(float(w), float(h));
  glTexCoord2f(0, float(th));
  glVertex2f(0, float(h));
  glEnd();
}

// Makes one unit equal one pixel with the origin at the bottom left. It pushes both matrix stacks,
// so each call needs a matching popOrtho.
void pushOrtho(long w, long h) {
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, double(w), 0, double(h), -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
}
void popOrtho() {
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
}

// Returns true when there was an error. glGetError also clears the flag it reports, so an error
// left by an earlier call shows up here and is then gone.
bool logGLError() {
  const GLenum e = glGetError();
  if (e == GL_NO_ERROR) return false;
  AELOGF("Error: %u", unsigned(e));
  return true;
}

// Makes the renderer's context current for a scope and puts the caller's back afterwards.
class Current {
 public:
  // The previous context is noted before the switch. If the renderer's context is already current,
  // neither the constructor nor the destructor switches, and just the lock is taken.
  explicit Current(CGLContextObj ctx) : previous_(CGLGetCurrentContext()), ctx_(ctx) {
    if (previous_ != ctx_) CGLSetCurrentContext(ctx_);
    CGLLockContext(ctx_);
  }
  ~Current() {
    CGLUnlockContext(ctx_);
    if (previous_ != ctx_) CGLSetCurrentContext(previous_);
  }

 private:
  CGLContextObj previous_, ctx_;
};

}  // namespace

// Returns null on any failure. The partly built renderer is then dropped, and its destructor frees
// whatever had been created by that point.
std::shared_ptr<ComQuenlarAERenderer> ComQuenlarAERenderer::initWithComposition(
    std::shared_ptr<qc::QCComposition> composition, fnd::Size renderSize, fnd::Size bufferSize, long bitDepth) {
  if (!composition) return nullptr;
  std::shared_ptr<ComQuenlarAERenderer> r(new ComQuenlarAERenderer);
  r->composition_ = std::move(composition);
  r->renderWidth_ = long(renderSize.width);
  r->renderHeight_ = long(renderSize.height);
  r->bufferWidth_ = long(bufferSize.width);
  r->bufferHeight_ = long(bufferSize.height);
  r->bitDepth_ = bitDepth;
  if (r->renderWidth_ < 16 || r->renderHeight_ < 16) {
    AELOGF("Bad size: %ld, %ld!", r->renderWidth_, r->renderHeight_);
    return nullptr;
  }
  // The list mixes plain flags with keys that are followed by a value, and it must end with
  // kCGLPFAEnd. Colour size counts the bits of all four channels: 4 * 32 = 128, 4 * 16 = 64 and 4
  // * 8 = 32.
  std::vector<CGLPixelFormatAttribute> attrs = {kCGLPFAPBuffer, kCGLPFAAccelerated, kCGLPFAClosestPolicy,
                                                kCGLPFANoRecovery, kCGLPFADepthSize, CGLPixelFormatAttribute(24)};
  switch (bitDepth) {
    case 32: attrs.insert(attrs.end(), {kCGLPFAColorFloat, kCGLPFAColorSize, CGLPixelFormatAttribute(128)}); break;
    case 16: attrs.insert(attrs.end(), {kCGLPFAColorFloat, kCGLPFAColorSize, CGLPixelFormatAttribute(64)}); break;
    case 8: attrs.insert(attrs.end(), {kCGLPFAColorSize, CGLPixelFormatAttribute(32)}); break;
    default: AELOGF("Invalid bit depth: %ld", bitDepth); return nullptr;
  }
  attrs.push_back(kCGLPFAEnd);
  GLint count = 0;
  if (CGLChoosePixelFormat(attrs.data(), &r->pixelFormat_, &count) != kCGLNoError || !r->pixelFormat_) {
    AELOG("Couldn't init pixel format!");
    return nullptr;
  }
  if (CGLCreateContext(r->pixelFormat_, nullptr, &r->context_) != kCGLNoError || !r->context_) {
    AELOG("Couldn't init GL context!");
    return nullptr;
  }
  {
    // On an early return from this block the scope ends before the renderer is destroyed, so the
    // caller's context is restored first and the destructor then enters the context again by
    // itself.
    Current scope(r->context_);
    if (!arb().ok()) {
      AELOG("Cannot support motion blurring");
      return nullptr;
    }
    arb().gen(1, &r->addProgramID_);
    arb().bind(GL_FRAGMENT_PROGRAM_ARB, r->addProgramID_);
    arb().string(GL_FRAGMENT_PROGRAM_ARB, GL_PROGRAM_FORMAT_ASCII_ARB, GLsizei(std::strlen(kAddProgram)),
                       kAddProgram);
    logGLError();
    GLint native = 0;
    // A program beyond the native limits is refused, even if the renderer will take just one
    // sample per frame. The log call above does not stop the setup; this check decides.
    arb().get(GL_FRAGMENT_PROGRAM_ARB, GL_PROGRAM_UNDER_NATIVE_LIMITS_ARB, &native);
    arb().bind(GL_FRAGMENT_PROGRAM_ARB, 0);
    if (!native) {
      AELOG("Cannot support motion blurring");
      return nullptr;
    }
  }
  // The pixel layout follows the context that was actually created, not the requested depth. It
  // must be known before allocateDownloadBuffer, which uses it to choose 16 or 4 bytes per pixel.
  r->isFloat_ = CGLContextIsFloat(r->context_);
  if (!r->allocateDownloadBuffer() || !r->initQCRendererWithComposition()) return nullptr;
  // The setting is read once here, so a later change does not affect this renderer.
  r->keepUsedKeys_ = ComQuenlarAESettingsController::writeDebugInfo();
  if (r->keepUsedKeys_) r->usedInputKeys_.reserve(100);
  return r;
}

ComQuenlarAERenderer::~ComQuenlarAERenderer() {
  if (context_) {
    {
      // GL objects and the composition renderer are freed while their context is current. The
      // inner block then ends, because the scope has to unlock the context before it is released.
      Current scope(context_);
      releaseFBOs();
      if (addProgramID_) arb().del(1, &addProgramID_);
      renderer_.reset();
    }
    CGLReleaseContext(context_);
  }
  if (pixelFormat_) CGLReleasePixelFormat(pixelFormat_);
}

bool ComQuenlarAERenderer::initQCRendererWithComposition() {
  fnd::Error error;
  renderer_ = qc::QCRenderer::create(context_, pixelFormat_, "GenericRGB", composition_, &error);
  if (!renderer_) {
    AELOG("Couldn't init QC renderer");
    return false;
  }
  return true;
}

bool ComQuenlarAERenderer::allocateDownloadBuffer() {
  // Rounds the row up to a multiple of 64 bytes. A width of 100 at 4 bytes gives 400, which
  // becomes 448; at 16 bytes it gives 1600, already a multiple. Since 64 is divisible by both
  // pixel sizes, a row always holds a whole number of pixels, as download needs.
  downloadRowBytes_ = (bufferWidth_ * (isFloat_ ? 16 : 4) + 63) & ~63L;
  try {
    downloadBuffer_.assign(size_t(downloadRowBytes_) * size_t(std::max(0L, bufferHeight_)), 0);
  } catch (const std::bad_alloc&) {
    AELOG("Couldn't alloc offscreen buffer!");
    return false;
  }
  return true;
}

// An unchanged size keeps the current buffer. The output texture takes its size in
// beginRenderingWithShutterFrames, so a new size must be set before that call and not in the
// middle of a frame.
bool ComQuenlarAERenderer::setBufferSize(fnd::Size size) {
  if (long(size.width) == bufferWidth_ && long(size.height) == bufferHeight_) return true;
  bufferWidth_ = long(size.width);
  bufferHeight_ = long(size.height);
  return allocateDownloadBuffer();
}

fnd::Value ComQuenlarAERenderer::valueForInputKey(const std::string& key) const {
  return renderer_ ? renderer_->valueForInputKey(key) : fnd::Value();
}

bool ComQuenlarAERenderer::setInputValue(const fnd::Value& value, const std::string& key) {
  if (key.empty() || key == "-" || !renderer_) return false;
  // The key is noted before the value is set, so keys the composition rejects are listed too, and
  // repeated keys appear repeatedly.
  if (keepUsedKeys_) usedInputKeys_.push_back(key);
  return renderer_->setValue(value, key);
}

std::vector<std::string> ComQuenlarAERenderer::inputKeys() const { return composition_->inputKeys(); }

std::vector<std::string> ComQuenlarAERenderer::usedInputKeys() {
  std::vector<std::string> keys;
  // The swap empties the list, so a call returns the keys set since the previous one.
  keys.swap(usedInputKeys_);
  return keys;
}

bool ComQuenlarAERenderer::beginRenderingWithShutterFrames(long frames) {
  // A sample count below 1 still renders one sample: the output must never be an unrendered texture.
  shutterFrames_ = std::max(1L, frames);
  currShutterFrame_ = 0;
  Current scope(context_);
  if (!setupFBOsWithAccu(shutterFrames_ > 1)) {
    releaseFBOs();
    return false;
  }
  return true;
}

// Names are created without freeing earlier ones, so the previous set must have been released
// first. The render targets use the render size and the output target uses the buffer size.
bool ComQuenlarAERenderer::setupFBOsWithAccu(bool accu) {
  const TextureFormat f = formatFor(bitDepth_);
  auto complete = [](const char* what) {
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) return true;
    AELOGF("%s%u", what, unsigned(status));
    return false;
  };
  // Unbinds before deleting. The caller releases once more after a failure, which does nothing
  // because the names are zero by then.
  auto fail = [this] {
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    releaseFBOs();
    return false;
  };
  glGenFramebuffers(1, &renderFBO_);
  glBindFramebuffer(GL_FRAMEBUFFER, renderFBO_);
  renderTexture_ = makeRectTexture(renderWidth_, renderHeight_, f.internal, GL_RGBA, f.type, GL_LINEAR);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE_ARB, renderTexture_, 0);
  depthTexture_ = makeRectTexture(renderWidth_, renderHeight_, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT,
                                  GL_UNSIGNED_INT, GL_NEAREST);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_RECTANGLE_ARB, depthTexture_, 0);
  if (!complete("Couldn't setup render frame buffer: ")) return fail();

  glGenFramebuffers(1, &outputFBO_);
  glBindFramebuffer(GL_FRAMEBUFFER, outputFBO_);
  outputTexture_ = makeRectTexture(bufferWidth_, bufferHeight_, f.internal, GL_RGBA, f.type, GL_LINEAR);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE_ARB, outputTexture_, 0);
  if (!complete("Couldn't setup output frame buffer: ")) return fail();

  if (accu) {
    glGenFramebuffers(1, &accuFBO_);
    glBindFramebuffer(GL_FRAMEBUFFER, accuFBO_);
    // Stays 32-bit float at any bit depth, since weighted samples are small fractions. In 8 bits,
    // sixteen samples of 100 would each round from 6.25 to 6 and add up to 96.
    accuTexture_ = makeRectTexture(renderWidth_, renderHeight_, GL_RGBA32F, GL_RGBA, GL_FLOAT, GL_LINEAR);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE_ARB, accuTexture_, 0);
    if (!complete("Couldn't setup accu frame buffer: ")) return fail();
  }
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return true;
}

// Needs the renderer's context to be current. Zeroing the names makes a second call harmless and
// lets the other methods see that no target exists.
void ComQuenlarAERenderer::releaseFBOs() {
  for (GLuint* fbo : {&renderFBO_, &outputFBO_, &accuFBO_})
    if (*fbo) {
      glDeleteFramebuffers(1, fbo);
      *fbo = 0;
    }
  for (GLuint* tex : {&renderTexture_, &depthTexture_, &outputTexture_, &accuTexture_})
    if (*tex) {
      glDeleteTextures(1, tex);
      *tex = 0;
    }
}

bool ComQuenlarAERenderer::doRenderAtTime(double time) {
  Current scope(context_);
  if (!renderSampleAtTime(time)) return false;
  if (shutterFrames_ <= 1) return true;
  // Each sample weighs 1 / n, 0.25 for four, so the sum is a true average only after exactly that
  // many calls; fewer leave the frame too dark. The first sample clears the sum. The counter moves
  // on after success alone, so a failed first sample leaves the clearing to the next call.
  if (!addRenderTextureToAccuWithCoefficient(float(1.0 / double(shutterFrames_)), currShutterFrame_ == 0))
    return false;
  ++currShutterFrame_;
  return true;
}

bool ComQuenlarAERenderer::renderSampleAtTime(double time) {
  if (!renderFBO_) {
    AELOG("No render buffer");
    return false;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, renderFBO_);
  glViewport(0, 0, GLsizei(renderWidth_), GLsizei(renderHeight_));
  bool ok = false;
  if (renderer_) {
    // Negative times are rendered as 0. The result depends on this return value; a GL error by
    // itself is logged but does not fail the sample.
    ok = renderer_->renderAtTime(std::max(0.0, time));
    glFlush();
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR || !ok) AELOGF("Rendering failed: %u", unsigned(e));
  } else {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    AELOG("No renderer");
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return ok;
}

bool ComQuenlarAERenderer::addRenderTextureToAccuWithCoefficient(float c, bool clear) {
  if (!accuFBO_ || !renderTexture_) return false;
  glBindFramebuffer(GL_FRAMEBUFFER, accuFBO_);
  glViewport(0, 0, GLsizei(renderWidth_), GLsizei(renderHeight_));
  const GLboolean depth = glIsEnabled(GL_DEPTH_TEST);
  glDisable(GL_DEPTH_TEST);
  // The fragment program does the adding, so blending must be off or the old sum would be mixed in
  // a second time.
  glDisable(GL_BLEND);
  pushOrtho(renderWidth_, renderHeight_);
  if (clear) {
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glEnable(GL_FRAGMENT_PROGRAM_ARB);
  arb().bind(GL_FRAGMENT_PROGRAM_ARB, addProgramID_);
  arb().local(GL_FRAGMENT_PROGRAM_ARB, 0, c, c, c, c);
  // The accumulation texture is read while it is the target: each fragment reads only its own texel once.
  glActiveTexture(GL_TEXTURE0);
  // Source and target have the same size, so nearest filtering reads exact texels and neighbouring
  // pixels cannot bleed into the sum.
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, renderTexture_);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, accuTexture_);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  quad(renderWidth_, renderHeight_, renderWidth_, renderHeight_);
  glFlush();
  const bool failed = logGLError();
  // Unit 1 is still active here, so it is unbound first. Unit 0 follows and stays active, as code
  // that never selects a unit expects.
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
  arb().bind(GL_FRAGMENT_PROGRAM_ARB, 0);
  glDisable(GL_FRAGMENT_PROGRAM_ARB);
  popOrtho();
  if (depth) glEnable(GL_DEPTH_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return !failed;
}

bool ComQuenlarAERenderer::copyTexture(GLuint texture) {
  glBindFramebuffer(GL_FRAMEBUFFER, outputFBO_);
  glViewport(0, 0, GLsizei(bufferWidth_), GLsizei(bufferHeight_));
  const GLboolean depth = glIsEnabled(GL_DEPTH_TEST);
  glDisable(GL_DEPTH_TEST);
  pushOrtho(bufferWidth_, bufferHeight_);
  // Equal sizes copy texel for texel; filtering is used just when the picture has to be scaled.
  const GLint filter = (bufferWidth_ == renderWidth_ && bufferHeight_ == renderHeight_) ? GL_NEAREST : GL_LINEAR;
  glEnable(GL_TEXTURE_RECTANGLE_ARB);
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, texture);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, filter);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  // Minimum against opaque white clamps every channel to at most 1.
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  glBlendEquation(GL_MIN);
  glBlendFunc(GL_ONE, GL_ONE);
  quad(bufferWidth_, bufferHeight_, renderWidth_, renderHeight_);
  glDisable(GL_BLEND);
  // Blend state belongs to the context and would carry over into the next composition render, so
  // the normal equation is put back.
  glBlendEquation(GL_FUNC_ADD);
  glClearColor(0, 0, 0, 0);
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
  glDisable(GL_TEXTURE_RECTANGLE_ARB);
  popOrtho();
  if (depth) glEnable(GL_DEPTH_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return !logGLError();
}

GLenum ComQuenlarAERenderer::download() {
  glBindFramebuffer(GL_FRAMEBUFFER, outputFBO_);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  // GL wants the row length in pixels: 448 bytes at 4 bytes each is 112, so a 100-pixel row skips
  // 12 pixels of padding.
  glPixelStorei(GL_PACK_ROW_LENGTH, GLint(downloadRowBytes_ / (isFloat_ ? 16 : 4)));
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // BGRA packed as 8_8_8_8 puts blue in the highest byte. On a little-endian machine the bytes in
  // memory then run alpha, red, green, blue, the order copyBuffer reads.
  glReadPixels(0, 0, GLsizei(bufferWidth_), GLsizei(bufferHeight_), GL_BGRA, isFloat_ ? GL_FLOAT : GL_UNSIGNED_INT_8_8_8_8,
               downloadBuffer_.data());
  const GLenum e = glGetError();
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (e != GL_NO_ERROR) AELOGF("Couldn't read pixels: %ld", long(e));
  return e;
}

bool ComQuenlarAERenderer::endRenderingWithOutput(PF_EffectWorld* output, const fnd::Rect& bounds) {
  Current scope(context_);
  const GLuint source = shutterFrames_ < 2 ? renderTexture_ : accuTexture_;
  // A zero source means there was no successful begin, or the frame was already finished. The
  // output is left untouched in that case.
  if (!source || !copyTexture(source)) {
    releaseFBOs();
    return false;
  }
  glFlush();
  logGLError();
  const bool ok = download() == GL_NO_ERROR &&
                  copyBuffer(downloadBuffer_.data(), downloadRowBytes_, output, bounds) == PF_Err_NONE;
  releaseFBOs();
  return ok;
}

bool ComQuenlarAERenderer::renderSingle() {
  if (!beginRenderingWithShutterFrames(1)) return false;
  const bool ok = doRenderAtTime(0);
  // The calls above restored the caller's context when they returned, so it has to be made current
  // again before the targets are deleted. The picture itself is discarded.
  Current scope(context_);
  releaseFBOs();
  return ok;
}

PF_Err ComQuenlarAERenderer::copyBuffer(const void* buffer, long rowBytes, PF_EffectWorld* world,
                                        const fnd::Rect& bounds) const {
  // The bounds must match the world exactly, since no cropping or scaling happens here. The buffer
  // must hold at least as many rows and columns as the world.
  if (!world || long(bounds.size.width) != world->width || long(bounds.size.height) != world->height) {
    AELOG("Bad bounding in 'copyBufferToEffectWorld'");
    return -50;
  }
  const auto* base = static_cast<const unsigned char*>(buffer);
  const bool deep = (world->world_flags & PF_WorldFlag_DEEP) != 0;
  for (long y = 0; y < world->height; ++y) {
    // GL stores the bottom row first and the world the top row first, so rows are read in reverse:
    // with height 100, row 0 comes from row 99. Source and target each use their own row stride.
    const unsigned char* src = base + size_t(world->height - 1 - y) * size_t(rowBytes);
    unsigned char* dst = reinterpret_cast<unsigned char*>(world->data) + size_t(y) * size_t(world->rowbytes);
    for (long x = 0; x < world->width; ++x) {
      float argb[4];
      if (isFloat_) {
        const float* p = reinterpret_cast<const float*>(src) + x * 4;  // blue, green, red, alpha
        argb[0] = p[3], argb[1] = p[2], argb[2] = p[1], argb[3] = p[0];
      } else {
        const unsigned char* p = src + x * 4;  // alpha, red, green, blue
        for (int c = 0; c < 4; ++c) argb[c] = float(p[c]) / 255.0f;
        if (!deep && bitDepth_ != 32) {
          // These bytes already have the world's channel order and depth, so they are copied
          // without going through float.
          std::memcpy(dst + x * 4, p, 4);
          continue;
        }
      }
      if (deep) {
        // Full scale is 32768: an 8-bit 255 and a float 1.0 both become white.
        auto* q = reinterpret_cast<uint16_t*>(dst) + x * 4;
        // Float input is truncated and 8-bit input rounded: 0.5 becomes 16384, and 128 gives
        // 16448.25, stored as 16448. Clamping comes before the cast, so values out of range cannot
        // wrap around.
        for (int c = 0; c < 4; ++c)
          q[c] = uint16_t(std::clamp(isFloat_ ? std::trunc(argb[c] * 32768.0f) : std::round(argb[c] * 32768.0f), 0.0f,
                                     32768.0f));
      } else {
        unsigned char* q = dst + x * 4;
        // Values above 1 or below 0 are clamped before scaling: 1.2 becomes 255, and 0.5 gives
        // 127.5, which lround takes up to 128.
        for (int c = 0; c < 4; ++c) q[c] = uint8_t(std::lround(std::clamp(argb[c], 0.0f, 1.0f) * 255.0f));
      }
    }
  }
  return PF_Err_NONE;
}
