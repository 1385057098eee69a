// Host textures into Core Image images and images back into bitmaps through a renderer's context.
#include "composer/QCComposition.h"
#include "rendering/QCRenderer.h"
#include "rendering/RenderUtils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A fragment that writes plain white and no inputs: just enough for a renderer to be created. The
// texture test needs only the renderer's context and never looks at what this composition draws.
std::shared_ptr<qc::QCComposition> solidComposition() {
  return qc::QCComposition::compositionWithPropertyList(
      fnd::dict({{"inputs", fnd::Array{}}, {"fragment", "void main(){ gl_FragColor = vec4(1.0); }"}}));
}

TEST(RenderUtils, TextureToImageToBitmap) {
  std::string why;
  cgl::Context host = cgl::Context::create(32, 0, nullptr, &why);
  ASSERT_TRUE(host) << why;
  auto renderer = ComQuenlarFxQCRenderer::create(host.get(), 32, solidComposition(), &why);
  ASSERT_TRUE(renderer) << why;
  GLuint tex = 0;
  CIImageRef image;
  {
    // The host context must be current for the GL calls below; the scope ends with this block, so
    // the bitmap conversion further down runs without it.
    cgl::ContextScope scope(host.get());
    // 4 x 2, column x holds (x / 4, 0.5, 0.25, 1) in both rows.
    std::vector<float> px;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) px.insert(px.end(), {x / 4.0f, 0.5f, 0.25f, 1.0f});
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, tex);
    glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, GL_RGBA32F, 4, 2, 0, GL_RGBA, GL_FLOAT, px.data());
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
    FxTexture texture(tex, GL_TEXTURE_RECTANGLE_ARB, 4, 2, 32);
    texture.setColorSpace("linear");
    // Half scale with a pixel aspect of 2: full width, half height.
    image = ComQuenlarFxRenderUtils::imageFromTexture(&texture, 0.5, 2.0, host.get());
    // A missing texture or a scale of zero gives a null image.
    EXPECT_EQ(ComQuenlarFxRenderUtils::imageFromTexture(nullptr, 1, 1, host.get()), nullptr);
    EXPECT_EQ(ComQuenlarFxRenderUtils::imageFromTexture(&texture, 0, 1, host.get()), nullptr);
  }
  ASSERT_TRUE(image);
  // Width is 4 x 0.5 x 2 = 4 and height is 2 x 0.5 = 1, so the aspect stretches only the width.
  EXPECT_EQ(image->extent().width(), 4);
  EXPECT_EQ(image->extent().height(), 1);
  auto bitmap = dorvixBitmapFromImage(*renderer, image, kCIFormatRGBAf);
  ASSERT_TRUE(bitmap);
  ASSERT_EQ(bitmap->width, 4);
  ASSERT_EQ(bitmap->height, 1);
  const float* f = reinterpret_cast<const float*>(bitmap->data.data());
  for (int x = 0; x < 4; ++x) {
    // Both source rows are equal, so halving the height leaves each column's colour as it was: red
    // reads 0, 0.25, 0.5, 0.75.
    EXPECT_NEAR(f[x * 4 + 0], x / 4.0f, 1e-3) << x;
    EXPECT_NEAR(f[x * 4 + 1], 0.5f, 1e-3) << x;
  }
  // Capturing has to start before the call, since the null image is expected to log its message as
  // well as return nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dorvixBitmapFromImage(*renderer, nullptr, kCIFormatRGBAf));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bitmap = nil"), std::string::npos);
  // The earlier scope has ended, so the host context is made current again to delete the texture
  // that belongs to it.
  cgl::ContextScope scope(host.get());
  glDeleteTextures(1, &tex);
}

TEST(RenderUtils, ErrorTextLandsInTheTopBand) {
  const int w = 200, h = 100;
  std::vector<float> px(size_t(w) * h * 4, 0.0f);
  dorvixDrawErrorsIntoPixels(px, w, h, {"Composition failed"});
  auto at = [&](int x, int y) { return &px[(size_t(y) * w + x) * 4]; };
  int lit = 0;
  // Rows count from the bottom, so the top band is rows 85 to 99.
  for (int y = h - 15; y < h; ++y)
    for (int x = 0; x < w; ++x) lit += at(x, y)[0] > 0.9f ? 1 : 0;
  EXPECT_GT(lit, 10);
  EXPECT_EQ(at(w / 2, 5)[3], 0.0f);  // the bottom untouched
  // Four floats hold one pixel where 10 x 10 would need 400, so the call must return without
  // writing.
  std::vector<float> small(4, 0.0f);
  dorvixDrawErrorsIntoPixels(small, 10, 10, {"too small a buffer is left alone"});
  EXPECT_EQ(small, std::vector<float>(4, 0.0f));
}

}  // namespace
