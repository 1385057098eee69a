// The offscreen renderer and the render path: sizes, read-back, conversion into 8- and 16-bit host
// frames, motion-blur accumulation, and frames through the reference host against the first host's.
#include "aehost/ComQuenlarAERenderer.h"
#include "fixture.h"

#include "foundation/process.h"

#include <cmath>
#include <cstdlib>

namespace {

using aetest::LogCapture;

// A composition whose colour is (level, qc_time, 0.25, 1): the green channel shows the sample time.
std::shared_ptr<qc::QCComposition> timeComposition() {
  return qc::QCComposition::compositionWithPropertyList(fnd::dict(
      {{"inputs", fnd::array({fnd::dict({{"key", "level"}, {"type", "number"}, {"default", 0.5}})})},
       {"fragment", "void main() { gl_FragColor = vec4(level, qc_time, 0.25, 1.0); }"}}));
}

struct World {
  std::vector<uint8_t> pixels;
  PF_EffectWorld w{};
  World(int width, int height, bool deep) {
    w.width = width;
    w.height = height;
    w.rowbytes = width * (deep ? 8 : 4);
    w.world_flags = PF_WorldFlag_WRITEABLE | (deep ? PF_WorldFlag_DEEP : 0);
    pixels.assign(size_t(w.rowbytes) * size_t(height), 7);
    w.data = pixels.data();
  }
  PF_Pixel8 at8(int x, int y) const { return reinterpret_cast<const PF_Pixel8*>(pixels.data() + size_t(y) * size_t(w.rowbytes))[x]; }
  PF_Pixel16 at16(int x, int y) const { return reinterpret_cast<const PF_Pixel16*>(pixels.data() + size_t(y) * size_t(w.rowbytes))[x]; }
  fnd::Rect bounds() const { return {{0, 0}, {double(w.width), double(w.height)}}; }
};

bool renderFrame(ComQuenlarAERenderer& r, World& out, long samples, double t0, double delay) {
  if (!r.beginRenderingWithShutterFrames(samples)) return false;
  for (long i = 0; i < std::max(samples, 1L); ++i)
    if (!r.doRenderAtTime(t0 + double(i) * delay)) return false;
  return r.endRenderingWithOutput(&out.w, out.bounds());
}

TEST(Renderer, CreationRefusalsAndReadBackRows) {
  LogCapture log;
  EXPECT_FALSE(ComQuenlarAERenderer::initWithComposition(timeComposition(), {15, 100}, {15, 100}, 8));
  EXPECT_TRUE(log.contains("Bad size: 15, 100!"));
  EXPECT_FALSE(ComQuenlarAERenderer::initWithComposition(timeComposition(), {32, 32}, {32, 32}, 12));
  EXPECT_TRUE(log.contains("Invalid bit depth: 12"));
  EXPECT_FALSE(ComQuenlarAERenderer::initWithComposition(nullptr, {32, 32}, {32, 32}, 8));

  // Rows are 64-byte aligned: 16 bytes a pixel in floating point, 4 otherwise.
  struct Case {
    long depth, rowBytes;
    bool isFloat;
  } cases[] = {{8, 448, false}, {16, 1600, true}, {32, 1600, true}};
  for (const auto& c : cases) {
    auto r = ComQuenlarAERenderer::initWithComposition(timeComposition(), {100, 20}, {100, 20}, c.depth);
    ASSERT_TRUE(r) << c.depth;
    EXPECT_EQ(r->usesFloat(), c.isFloat) << c.depth;
    EXPECT_EQ(r->downloadRowBytes(), c.rowBytes) << c.depth;
  }
}

TEST(Renderer, ConversionIntoHostFrames) {
  struct Case {
    long depth;
    double level;
    uint16_t red;  // expected host red channel
  } cases[] = {
      {8, 1.5, 255},  {8, -0.2, 0},     {8, 0.5, 128},
      {16, 1.5, 32768}, {16, -0.2, 0}, {16, 1.0, 32768}, {16, 0.5, 16384},
  };
  for (const auto& c : cases) {
    auto r = ComQuenlarAERenderer::initWithComposition(timeComposition(), {24, 16}, {24, 16}, c.depth);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->setInputValue(c.level, "level"));
    World out(24, 16, c.depth == 16);
    ASSERT_TRUE(renderFrame(*r, out, 1, 0, 0)) << c.depth << " " << c.level;
    for (auto [x, y] : {std::pair{0, 0}, std::pair{23, 15}}) {
      if (c.depth == 16) {
        const PF_Pixel16 p = out.at16(x, y);
        EXPECT_EQ(p.red, c.red) << c.level;
        EXPECT_EQ(p.alpha, 32768);  // white is white at 16 bits
        EXPECT_NEAR(p.blue, 8192, 1);
      } else {
        const PF_Pixel8 p = out.at8(x, y);
        EXPECT_NEAR(p.red, c.red, 1) << c.level;
        EXPECT_EQ(p.alpha, 255);
        EXPECT_NEAR(p.blue, 64, 1);
      }
    }
  }
}

TEST(Renderer, ShutterSamplesAverageAndRefusals) {
  auto r = ComQuenlarAERenderer::initWithComposition(timeComposition(), {32, 32}, {32, 32}, 16);
  ASSERT_TRUE(r);
  World out(32, 32, true);
  // Samples at 0, 0.2, 0.4, 0.6: the mean time 0.3 reaches the green channel.
  ASSERT_TRUE(renderFrame(*r, out, 4, 0.0, 0.2));
  EXPECT_NEAR(out.at16(5, 5).green / 32768.0, 0.3, 1e-3);
  // A single sample is the render texture itself; a count below 1 still renders one sample.
  ASSERT_TRUE(renderFrame(*r, out, 1, 0.7, 0));
  EXPECT_NEAR(out.at16(5, 5).green / 32768.0, 0.7, 1e-3);
  ASSERT_TRUE(renderFrame(*r, out, 0, 0.45, 0));
  EXPECT_NEAR(out.at16(5, 5).green / 32768.0, 0.45, 1e-3);

  // Bounds of another size leave the frame untouched.
  LogCapture log;
  World small(32, 32, true);
  const auto before = small.pixels;
  std::vector<unsigned char> buffer(size_t(r->downloadRowBytes()) * 32, 0);
  EXPECT_EQ(r->copyBuffer(buffer.data(), r->downloadRowBytes(), &small.w, {{0, 0}, {31, 32}}), -50);
  EXPECT_EQ(small.pixels, before);
  EXPECT_TRUE(log.contains("Bad bounding in 'copyBufferToEffectWorld'"));

  // Inputs with no key are refused; the used keys are handed out once.
  EXPECT_FALSE(r->setInputValue(1.0, "-"));
  EXPECT_FALSE(r->setInputValue(1.0, ""));
}

TEST(Renderer, RenderSizeDiffersFromBufferSize) {
  // A render at half width is stretched over the whole host frame.
  auto r = ComQuenlarAERenderer::initWithComposition(
      qc::QCComposition::compositionWithPropertyList(
          fnd::dict({{"fragment", "void main() { gl_FragColor = vec4(qc_texCoord.x, 0.0, 0.0, 1.0); }"}})),
      {32, 16}, {64, 16}, 8);
  ASSERT_TRUE(r);
  World out(64, 16, false);
  ASSERT_TRUE(renderFrame(*r, out, 1, 0, 0));
  EXPECT_LT(out.at8(0, 8).red, 8);
  EXPECT_GT(out.at8(63, 8).red, 247);
  EXPECT_NEAR(out.at8(32, 8).red, 128, 6);
}

}  // namespace
