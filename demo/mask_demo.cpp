// dorvix-mask-demo [out folder]: the reference host loads DorvixFxPlugIn, draws a star with the mask
// editor's polygon tool on a generated clip with queued mouse events, and writes the masked result as
// a video and PNG files of the canvas with its overlay (the editor's tool bar along the viewer's left
// edge).
#include "demo_host.h"
#include "fxhost/Host.h"
#include "fxhost/Output.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kWidth = 320, kHeight = 180, kFrames = 48, kFps = 24;

// Diagonal colour bands drifting to the right.
void fillFrame(std::int64_t index, fxhost::Frame& f) {
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      float* p = &f.rgba[(static_cast<size_t>(y) * f.width + x) * 4];
      const float phase = float(x + y - index * 3) / 24.0f;
      p[0] = 0.55f + 0.45f * std::sin(phase);
      p[1] = 0.55f + 0.45f * std::sin(phase + 2.1f);
      p[2] = 0.55f + 0.45f * std::sin(phase + 4.2f);
      p[3] = 1.0f;
    }
}

// The rendered frame with the editor's overlay over it, at the canvas's size.
std::shared_ptr<FxBitmap> canvasWithOverlay(fxhost::Host& host, fxhost::EffectInstance& effect, const FxBitmap& frame,
                                            double frameNumber) {
  const int w = host.canvasWidth, h = host.canvasHeight;
  const auto overlay = effect.drawOSC(frameNumber);
  auto out = std::make_shared<FxBitmap>(w, h, 8);
  const int x0 = (w - kWidth) / 2, y0 = (h - kHeight) / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float px[4] = {0.12f, 0.12f, 0.12f, 1};
      if (x >= x0 && x < x0 + kWidth && y >= y0 && y < y0 + kHeight)
        frame.pixelAt(std::uint32_t(x - x0), std::uint32_t(y - y0), px);
      const std::uint8_t* o = &overlay[(size_t(y) * w + x) * 4];
      const float a = o[3] / 255.0f;
      for (int c = 0; c < 3; ++c) px[c] = px[c] * (1 - a) + o[c] / 255.0f * a;
      px[3] = 1;
      out->setPixelAt(std::uint32_t(x), std::uint32_t(y), px);
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path out = argc > 1 ? argv[1] : "out";
  fxhost::Host host;
  host.canvasHeight = 520;  // room for the whole tool bar at its images' size
  host.canvasZoom = 1;
  if (!demo::openHost(out, "mask-demo", host)) return 1;
  fnd::Error error;
  host.setClip(fxhost::Clip::generated(kWidth, kHeight, CMTimeMake(1, kFps), kFrames, fillFrame));
  auto effect = host.instantiate("Mask Spotlight", &error);
  if (!effect) {
    std::fprintf(stderr, "cannot make the Mask Spotlight filter: %s\n", error.description().c_str());
    return 1;
  }
  void* module = dlopen((std::string(DORVIX_PLUGIN_BUNDLE) + "/Contents/Linux/DorvixFxPlugIn.so").c_str(),
                        RTLD_NOW | RTLD_NOLOAD);
  auto* setTool = module ? reinterpret_cast<bool (*)(FxPlugIn*, int)>(dlsym(module, "DorvixEffectSetMaskTool")) : nullptr;
  if (!setTool) {
    std::fprintf(stderr, "the plug-in offers no mask tools\n");
    return 1;
  }
  effect->render(0, {}, &error);  // the first render loads the default shape

  // A five-pointed star around the frame's centre, clicked point by point with the polygon tool and
  // closed by a click on its first point.
  setTool(effect->plugIn(), 3);
  const double cx = host.canvasWidth / 2.0, cy = host.canvasHeight / 2.0;
  for (int i = 0; i <= 10; ++i) {
    const double a = M_PI / 2 + i * M_PI / 5, r = i % 2 ? 28 : 70;
    const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
    effect->mouseMoved(x, y, 0, 0);
    effect->mouseDown(x, y, 0, 0);
    effect->mouseUp(x, y, 0, 0);
    if (i == 6) {
      auto frame = effect->render(0, {}, &error);
      if (frame) fxhost::writePNG(*canvasWithOverlay(host, *effect, *frame, 0), (out / "mask-demo-drawing.png").string());
    }
  }
  // Moved a little with the arrow tool: the press on the shape selects it, the drag moves it.
  effect->mouseDown(cx, cy, 0, 0);
  effect->mouseDragged(cx + 20, cy - 6, 0, 0);
  effect->mouseUp(cx + 20, cy - 6, 0, 0);

  const std::string video = (out / "mask-demo.mp4").string();
  fxhost::VideoWriter writer;
  if (!writer.open(video, kWidth, kHeight, CMTimeMake(1, kFps), &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", video.c_str(), error.description().c_str());
    return 1;
  }
  for (int f = 0; f < kFrames; ++f) {
    auto frame = effect->render(f, {}, &error);
    if (!frame || !writer.write(*frame, &error)) {
      std::fprintf(stderr, "frame %d: %s\n", f, error.description().c_str());
      return 1;
    }
    if (f == kFrames / 2) {
      fxhost::writePNG(*frame, (out / "mask-demo-frame.png").string());
      fxhost::writePNG(*canvasWithOverlay(host, *effect, *frame, f), (out / "mask-demo-canvas.png").string());
    }
  }
  if (!writer.close(&error)) {
    std::fprintf(stderr, "cannot finish %s: %s\n", video.c_str(), error.description().c_str());
    return 1;
  }
  std::printf("wrote %s, mask-demo-frame.png, mask-demo-canvas.png and mask-demo-drawing.png (with the tool bar) in %s\n",
              video.c_str(), out.c_str());
  return 0;
}
