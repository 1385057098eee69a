// dorvix-engine-demo [out folder]: the reference host loads DorvixFxPlugIn, lists the example effects,
// renders the example filter (Spin) with motion blur over a generated clip, and writes a short video
// and a PNG contact sheet.
#include "demo_host.h"
#include "fxhost/Host.h"
#include "fxhost/Output.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kWidth = 320, kHeight = 180, kFrames = 48, kFps = 24;

// A checkerboard with a colour ramp and a bright bar sliding across: motion the blur makes visible.
void fillFrame(std::int64_t index, fxhost::Frame& f) {
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      float* p = &f.rgba[(static_cast<size_t>(y) * f.width + x) * 4];
      const bool check = ((x / 20) + (y / 20)) % 2 == 0;
      const float ramp = float(x) / float(f.width - 1);
      p[0] = check ? 0.85f : 0.15f + 0.5f * ramp;
      p[1] = check ? 0.85f * (1 - ramp) : 0.2f;
      p[2] = check ? 0.3f + 0.6f * ramp : 0.35f;
      p[3] = 1.0f;
      const int bar = int((index * 7) % f.width);
      if (std::abs(x - bar) < 6) p[0] = p[1] = p[2] = 1.0f;
    }
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path out = argc > 1 ? argv[1] : "out";
  fxhost::Host host;
  if (!demo::openHost(out, "engine-demo", host)) return 1;
  fnd::Error error;
  std::printf("DorvixFxPlugIn offers %zu effects:\n", host.effects().size());
  const char* kinds[] = {"filter", "generator", "transition"};
  for (const auto& e : host.effects())
    std::printf("  %-12s %-16s %-18s %s\n", kinds[int(e.description.kind)], e.description.name.c_str(),
                e.description.group.c_str(), e.description.uuid.c_str());

  host.setClip(fxhost::Clip::generated(kWidth, kHeight, CMTimeMake(1, kFps), kFrames, fillFrame));
  auto spin = host.instantiate("Spin", &error);
  if (!spin) {
    std::fprintf(stderr, "cannot make the Spin filter: %s\n", error.description().c_str());
    return 1;
  }
  // Motion blur on with 8 samples over a 180 degree shutter; a fast spin so the blur shows.
  spin->userSetValue(6, {1}, 0);
  spin->userSetValue(7, {8}, 0);
  spin->userSetValue(8, {180}, 0);
  spin->userSetValue(1, {240}, 0);
  spin->userSetValue(5, {2}, 0);  // mirrored edges

  const std::string video = (out / "engine-demo.mp4").string();
  fxhost::VideoWriter writer;
  if (!writer.open(video, kWidth, kHeight, CMTimeMake(1, kFps), &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", video.c_str(), error.description().c_str());
    return 1;
  }
  constexpr int kColumns = 4, kRows = 3, kStep = kFrames / (kColumns * kRows);
  FxBitmap sheet(kWidth * kColumns / 2, kHeight * kRows / 2, 8);
  for (int f = 0; f < kFrames; ++f) {
    auto frame = spin->render(f, {}, &error);
    if (!frame) {
      std::fprintf(stderr, "frame %d failed: %s\n", f, error.description().c_str());
      return 1;
    }
    if (!writer.write(*frame, &error)) {
      std::fprintf(stderr, "cannot write frame %d: %s\n", f, error.description().c_str());
      return 1;
    }
    if (f % kStep == 0 && f / kStep < kColumns * kRows) {
      // Half-size tiles, first frame at the top left.
      const int tile = f / kStep, tx = tile % kColumns, ty = kRows - 1 - tile / kColumns;
      for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
          float px[4];
          frame->pixelAt(std::uint32_t(x * 2), std::uint32_t(y * 2), px);
          sheet.setPixelAt(std::uint32_t(tx * kWidth / 2 + x), std::uint32_t(ty * kHeight / 2 + y), px);
        }
    }
  }
  if (!writer.close(&error)) {
    std::fprintf(stderr, "cannot finish %s: %s\n", video.c_str(), error.description().c_str());
    return 1;
  }
  const std::string png = (out / "engine-demo-contact.png").string();
  if (!fxhost::writePNG(sheet, png, &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", png.c_str(), error.description().c_str());
    return 1;
  }
  std::printf("wrote %s (%d frames, motion blur 8 samples) and %s\n", video.c_str(), kFrames, png.c_str());
  return 0;
}
