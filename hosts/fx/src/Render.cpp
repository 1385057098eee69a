// Rendering on render threads with GL textures, frames at other times, and on-screen controls.
#include "fxhost/Host.h"

#include "foundation/process.h"
#include "gl/Framebuffer.h"

#include <cmath>
#include <thread>

namespace fxhost {

namespace {

thread_local bool tInRender = false;

fnd::Error renderError(const std::string& text) {
  return fnd::Error::make(FxHostErrorDomain, kFxHostError_RenderFailed, text);
}

GLenum formatForDepth(int depth) {
  return depth >= 32 ? GL_RGBA32F : depth >= 16 ? GL_RGBA16 : GL_RGBA8;
}

// Uploads a frame as a rectangle texture in the current context.
GLuint uploadFrame(const Frame& f, int depth) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, tex);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, static_cast<GLint>(formatForDepth(depth)), f.width, f.height, 0, GL_RGBA,
               GL_FLOAT, f.rgba.data());
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
  return tex;
}

// A texture the host made for a caller; deleted in its context when the caller lets go.
class HostTexture : public FxTexture {
 public:
  HostTexture(CGLContextObj ctx, GLuint name, std::uint32_t w, std::uint32_t h, std::uint32_t depth)
      : FxTexture(name, GL_TEXTURE_RECTANGLE_ARB, w, h, depth), ctx_(CGLRetainContext(ctx)) {}
  ~HostTexture() override {
    GLuint name = textureId();
    cgl::ContextScope scope(ctx_);
    if (scope.ok()) glDeleteTextures(1, &name);
    CGLReleaseContext(ctx_);
  }

 private:
  CGLContextObj ctx_;
};

void fillInfoTime(FxRenderInfo* info, CMTime* storage, double frame, const Host& host) {
  if (host.usesRationalTimes()) {
    *storage = host.timeForFrame(frame);
    info->time.time = storage;
  } else {
    info->time.frame = frame;
  }
}

}  // namespace

bool onRenderThread() { return tInRender; }

std::shared_ptr<FxBitmap> EffectInstance::bitmapForInputFrame(double inputFrame, std::uint32_t depth,
                                                              const Clip* clip) const {
  if (!clip) return nullptr;
  Frame f = clip->frame(static_cast<std::int64_t>(std::floor(inputFrame + 1e-9)));
  auto bitmap = std::make_shared<FxBitmap>(f.width, f.height, depth, host_->bitmapPixelFormat,
                                           kFxImageOrigin_BOTTOM_LEFT);
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) bitmap->setPixelAt(x, y, f.pixel(x, y));
  bitmap->setPixelAspect(clip->pixelAspect);
  bitmap->setColorSpace(clip->colorSpace);
  return bitmap;
}

std::shared_ptr<FxBitmap> EffectInstance::render(double frame, const RenderOptions& options, fnd::Error* error) {
  std::shared_ptr<FxBitmap> result;
  fnd::Error failure;
  const std::string name = info_->description.name;
  if (options.depth != 8 && options.depth != 16 && options.depth != 32) {
    if (error) *error = fnd::Error::make(FxHostErrorDomain, kFxHostError_BadArgument, "depth must be 8, 16 or 32");
    return nullptr;
  }
  std::thread worker([&] {
    tInRender = true;
    std::string why;
    cgl::Context ctx = cgl::Context::create(options.depth, 0, host_->mainContext(), &why);
    if (!ctx) {
      failure = renderError("no OpenGL context for rendering: " + why);
      tInRender = false;
      return;
    }
    {
      cgl::ContextScope scope(ctx.get());
      std::shared_ptr<Clip> clip = host_->clip();
      const int depth = options.depth;
      FxRenderInfo info{};
      CMTime time{};
      fillInfoTime(&info, &time, frame, *host_);
      info.qualityLevel = options.quality;
      info.field = options.field;
      info.scaleX = options.scaleX;
      info.scaleY = options.scaleY;
      info.sharedContext = ctx.get();

      std::vector<GLuint> textures;
      std::vector<std::unique_ptr<FxTexture>> inputs;
      auto addInput = [&](const Clip& c, double inputFrame) {
        Frame f = c.frame(static_cast<std::int64_t>(std::floor(inputFrame + 1e-9)));
        GLuint tex = uploadFrame(f, depth);
        textures.push_back(tex);
        auto t = std::make_unique<FxTexture>(tex, GL_TEXTURE_RECTANGLE_ARB, f.width, f.height, depth);
        t->setPixelAspect(c.pixelAspect);
        t->setColorSpace(c.colorSpace);
        t->setField(options.field);
        inputs.push_back(std::move(t));
      };
      auto* filter = dynamic_cast<FxFilter*>(plugIn_.get());
      auto* generator = dynamic_cast<FxGenerator*>(plugIn_.get());
      auto* transition = dynamic_cast<FxTransition*>(plugIn_.get());
      if ((filter || transition) && !clip) {
        failure = renderError("effect '" + name + "' needs an input clip");
      } else {
        if (filter || transition) addInput(*clip, host_->inputFrameForTimelineFrame(frame));
        if (transition) {
          const Clip& b = transitionB_ ? *transitionB_ : *clip;
          addInput(b, frame - double(host_->placement().start));
        }
        std::uint32_t inW = clip ? clip->width() : 640, inH = clip ? clip->height() : 360;
        inW = static_cast<std::uint32_t>(std::lround(inW * options.scaleX));
        inH = static_cast<std::uint32_t>(std::lround(inH * options.scaleY));
        std::uint32_t outW = inW, outH = inH;
        bool ok = false;
        try {
          ok = plugIn_->frameSetup(info, inW, inH, &outW, &outH);
          if (!ok) failure = renderError("effect '" + name + "' refused to set up frame " + std::to_string(frame));
          cgl::Framebuffer fb;
          if (ok && (outW == 0 || outH == 0 || outW > 16384 || outH > 16384)) {
            failure = renderError("effect '" + name + "' asked for an output of " + std::to_string(outW) + " x " +
                                  std::to_string(outH));
            ok = false;
          }
          if (ok && !fb.create(static_cast<int>(outW), static_cast<int>(outH), formatForDepth(depth), 0,
                               GL_TEXTURE_RECTANGLE_ARB)) {
            failure = renderError("no output frame buffer: " + fb.error());
            ok = false;
          }
          if (ok) {
            FxTexture output(fb.texture(), GL_TEXTURE_RECTANGLE_ARB, outW, outH, static_cast<std::uint32_t>(depth));
            output.setColorSpace(clip ? clip->colorSpace : "sRGB");
            fb.bind();
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            const double progress = host_->effectDuration() > 1
                                        ? (frame - double(host_->placement().start)) / double(host_->effectDuration() - 1)
                                        : 0.0;
            if (filter)
              ok = filter->renderOutput(&output, inputs[0].get(), info);
            else if (generator)
              ok = generator->renderOutput(&output, info);
            else
              ok = transition->renderOutput(&output, inputs[0].get(), inputs[1].get(), progress, info);
            plugIn_->frameCleanup();
            if (!ok) {
              failure = renderError("effect '" + name + "' failed to render frame " + std::to_string(frame));
            } else {
              std::vector<float> px = fb.readRGBAFloat();
              result = std::make_shared<FxBitmap>(outW, outH, static_cast<std::uint32_t>(depth));
              for (std::uint32_t y = 0; y < outH; ++y)
                for (std::uint32_t x = 0; x < outW; ++x)
                  result->setPixelAt(x, y, &px[(static_cast<size_t>(y) * outW + x) * 4]);
              result->setColorSpace(output.colorSpace());
            }
            cgl::Framebuffer::unbind();
          }
          fb.release();
        } catch (const std::exception& e) {
          failure = renderError("effect '" + name + "' threw while rendering: " + e.what());
          result.reset();
        }
      }
      for (GLuint t : textures) glDeleteTextures(1, &t);
      glFinish();
    }
    tInRender = false;
  });
  worker.join();
  if (!result && error) *error = failure;
  return result;
}

// --- frames at other times ---------------------------------------------------------------------------

bool EffectInstance::getInputBitmap(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, double time) {
  if (!bitmap || !std::isfinite(time)) return false;
  *bitmap = nullptr;
  const double start = double(host_->placement().start);
  if (!host_->clip() || time < start || time >= start + double(host_->effectDuration())) return false;
  *bitmap = bitmapForInputFrame(host_->inputFrameForTimelineFrame(time), host_->bitmapDepth, host_->clip().get());
  if (*bitmap) (*bitmap)->setField(info.field);
  return *bitmap != nullptr;
}

bool EffectInstance::getSourceBitmap(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, FxTime time) {
  return getInputBitmap(bitmap, info, frameOf(time));
}

bool EffectInstance::getInputBitmapAtFxTime(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, FxTime time) {
  return getInputBitmap(bitmap, info, frameOf(time));
}

bool EffectInstance::getInputTexture(std::shared_ptr<FxTexture>* texture, const FxRenderInfo& info, FxTime time) {
  if (!texture) return false;
  *texture = nullptr;
  const double frame = frameOf(time);
  const double start = double(host_->placement().start);
  std::shared_ptr<Clip> clip = host_->clip();
  if (!clip || !std::isfinite(frame) || frame < start || frame >= start + double(host_->effectDuration())) return false;
  CGLContextObj ctx = info.sharedContext ? info.sharedContext : host_->mainContext();
  cgl::ContextScope scope(ctx);
  if (!scope.ok()) return false;
  Frame f = clip->frame(static_cast<std::int64_t>(std::floor(host_->inputFrameForTimelineFrame(frame) + 1e-9)));
  const int depth = CGLContextIsFloat(ctx) ? 32 : 8;
  GLuint tex = uploadFrame(f, depth);
  glFlush();
  auto t = std::make_shared<HostTexture>(ctx, tex, f.width, f.height, depth);
  t->setColorSpace(clip->colorSpace);
  t->setPixelAspect(clip->pixelAspect);
  *texture = std::move(t);
  return true;
}

// --- on-screen controls ----------------------------------------------------------------------------

void EffectInstance::objectBounds(double* x, double* y, double* width, double* height) {
  std::shared_ptr<Clip> clip = host_->clip();
  const double w = (clip ? clip->width() : 640) * (clip ? clip->pixelAspect : 1.0) * host_->canvasZoom;
  const double h = (clip ? clip->height() : 360) * host_->canvasZoom;
  if (x) *x = host_->canvasWidth / 2.0 - w / 2;
  if (y) *y = host_->canvasHeight / 2.0 - h / 2;
  if (width) *width = w;
  if (height) *height = h;
}

double EffectInstance::pixelAspectRatio() { return host_->clip() ? host_->clip()->pixelAspect : 1.0; }
double EffectInstance::backingScaleFactor() { return host_->backingScale; }
void EffectInstance::setNeedsRedraw() { ++oscRedraws_; }

void EffectInstance::convertPointFromSpace(std::int32_t fromSpace, double fromX, double fromY, std::int32_t toSpace,
                                           double* toX, double* toY) {
  double bx, by, bw, bh;
  objectBounds(&bx, &by, &bw, &bh);
  const double zoom = host_->canvasZoom;
  const double cx0 = host_->canvasWidth / 2.0, cy0 = host_->canvasHeight / 2.0;
  double cx = fromX, cy = fromY;  // canvas
  if (fromSpace == kFxDrawingCoordinates_OBJECT) {
    cx = bx + fromX * bw;
    cy = by + fromY * bh;
  } else if (fromSpace == kFxDrawingCoordinates_DOCUMENT) {
    cx = cx0 + fromX * zoom;
    cy = cy0 + fromY * zoom;
  }
  double x = cx, y = cy;
  if (toSpace == kFxDrawingCoordinates_OBJECT) {
    x = bw != 0 ? (cx - bx) / bw : 0;
    y = bh != 0 ? (cy - by) / bh : 0;
  } else if (toSpace == kFxDrawingCoordinates_DOCUMENT) {
    x = zoom != 0 ? (cx - cx0) / zoom : 0;
    y = zoom != 0 ? (cy - cy0) / zoom : 0;
  }
  if (toX) *toX = x;
  if (toY) *toY = y;
}

void EffectInstance::canvasToSpace(std::int32_t space, double cx, double cy, double* x, double* y) {
  convertPointFromSpace(kFxDrawingCoordinates_CANVAS, cx, cy, space, x, y);
}

namespace {

// Sets the projection so the plug-in draws in its own coordinate space over the canvas.
void projectSpace(EffectInstance& instance, std::int32_t space, int width, int height) {
  double l, b, r, t;
  instance.convertPointFromSpace(kFxDrawingCoordinates_CANVAS, 0, 0, space, &l, &b);
  instance.convertPointFromSpace(kFxDrawingCoordinates_CANVAS, width, height, space, &r, &t);
  glOrtho(l, r, b, t, -1, 1);
}

}  // namespace

std::int32_t EffectInstance::hitTest(double canvasX, double canvasY, double frame) {
  if (!osc_) return 0;
  const int w = host_->canvasWidth, h = host_->canvasHeight;
  cgl::ContextScope scope(host_->mainContext());
  if (!scope.ok()) return 0;
  cgl::Framebuffer fb;
  if (!fb.create(w, h, GL_RGBA8)) return 0;
  fb.bind();
  CMTime storage{};
  FxRenderInfo timeInfo{};
  fillInfoTime(&timeInfo, &storage, frame, *host_);
  std::vector<GLuint> buffer(4096);
  glSelectBuffer(static_cast<GLsizei>(buffer.size()), buffer.data());
  glRenderMode(GL_SELECT);
  glInitNames();
  glPushName(0);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  // A pick region of 3 x 3 canvas pixels around the point.
  const double pick = 3.0;
  glTranslated((w - 2 * canvasX) / pick, (h - 2 * canvasY) / pick, 0);
  glScaled(w / pick, h / pick, 1);
  projectSpace(*this, osc_->drawingCoordinates(), w, h);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  osc_->drawOSC(w, h, activePart_, timeInfo.time);
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  GLint hits = glRenderMode(GL_RENDER);
  std::int32_t part = 0;
  // Records: name count, min depth, max depth, names. The last drawn hit is on top.
  size_t i = 0;
  for (GLint n = 0; n < hits && i + 3 <= buffer.size(); ++n) {
    const GLuint count = buffer[i];
    if (i + 3 + count > buffer.size()) break;
    if (count > 0 && buffer[i + 3 + count - 1] != 0) part = static_cast<std::int32_t>(buffer[i + 3 + count - 1]);
    i += 3 + count;
  }
  fb.release();
  if (part == 0) {
    double x, y;
    canvasToSpace(osc_->drawingCoordinates(), canvasX, canvasY, &x, &y);
    osc_->hitTestOSCAtMousePositionX(x, y, &part, timeInfo.time);
  }
  return part;
}

std::vector<std::uint8_t> EffectInstance::drawOSC(double frame, std::int32_t activePart) {
  if (!osc_) return {};
  const int w = host_->canvasWidth, h = host_->canvasHeight;
  cgl::ContextScope scope(host_->mainContext());
  if (!scope.ok()) return {};
  cgl::Framebuffer fb;
  if (!fb.create(w, h, GL_RGBA8)) return {};
  CMTime storage{};
  FxRenderInfo timeInfo{};
  fillInfoTime(&timeInfo, &storage, frame, *host_);
  fb.bind();
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  projectSpace(*this, osc_->drawingCoordinates(), w, h);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  osc_->drawOSC(w, h, activePart, timeInfo.time);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  std::vector<std::uint8_t> pixels = fb.readRGBA8();
  fb.release();
  return pixels;
}

OSCResult EffectInstance::oscEvent(int kind, double canvasX, double canvasY, std::uint16_t key, std::uint32_t modifiers,
                                   double frame) {
  OSCResult r;
  if (!osc_) return r;
  if (kind == 0 || kind == 3) activePart_ = hitTest(canvasX, canvasY, frame);
  r.part = activePart_;
  double x, y;
  canvasToSpace(osc_->drawingCoordinates(), canvasX, canvasY, &x, &y);
  CMTime storage{};
  FxRenderInfo timeInfo{};
  fillInfoTime(&timeInfo, &storage, frame, *host_);
  bool force = false;
  r.handled = true;
  switch (kind) {
    case 0: osc_->mouseDown(x, y, activePart_, modifiers, &force, timeInfo.time); break;
    case 1: osc_->mouseDragged(x, y, activePart_, modifiers, &force, timeInfo.time); break;
    case 2:
      osc_->mouseUp(x, y, activePart_, modifiers, &force, timeInfo.time);
      activePart_ = 0;
      break;
    case 3: osc_->mouseMoved(x, y, activePart_, modifiers, &force, timeInfo.time); break;
    case 4: r.handled = osc_->keyDown(x, y, key, modifiers, &force, timeInfo.time); break;
    case 5: r.handled = osc_->keyUp(x, y, key, modifiers, &force, timeInfo.time); break;
    default: break;
  }
  r.forceUpdate = force;
  if (force) ++oscRedraws_;
  return r;
}

OSCResult EffectInstance::mouseDown(double x, double y, std::uint32_t m, double f) { return oscEvent(0, x, y, 0, m, f); }
OSCResult EffectInstance::mouseDragged(double x, double y, std::uint32_t m, double f) { return oscEvent(1, x, y, 0, m, f); }
OSCResult EffectInstance::mouseUp(double x, double y, std::uint32_t m, double f) { return oscEvent(2, x, y, 0, m, f); }
OSCResult EffectInstance::mouseMoved(double x, double y, std::uint32_t m, double f) { return oscEvent(3, x, y, 0, m, f); }
OSCResult EffectInstance::keyDown(double x, double y, std::uint16_t k, std::uint32_t m, double f) {
  return oscEvent(4, x, y, k, m, f);
}
OSCResult EffectInstance::keyUp(double x, double y, std::uint16_t k, std::uint32_t m, double f) {
  return oscEvent(5, x, y, k, m, f);
}

}  // namespace fxhost
