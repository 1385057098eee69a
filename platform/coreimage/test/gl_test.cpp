/*
 * Draws half-transparent red over a blue float framebuffer through a CIContext and checks the
 * blended pixels, then wraps the framebuffer's texture as an image and finally renders into that
 * texture. The stages share one framebuffer, so each later check depends on what the earlier stage
 * left there.
 */
#include "coreimage/CoreImage.h"
#include "gl/Framebuffer.h"
#include "testsupport/Environment.h"

#include <gtest/gtest.h>

namespace {

TEST(CIContextGL, DrawsSourceOverIntoTheBoundFramebufferAndReadsTexturesBack) {
  std::string why;
  cgl::Context ctx = cgl::Context::create(32, 0, nullptr, &why);
  // FAIL and GTEST_SKIP both return from the test, so the case where GL is required has to be
  // asked first.
  if (!ctx && dorvixtest::glRequired()) FAIL() << "no GL context here: " << why;
  if (!ctx) GTEST_SKIP() << "no GL context here: " << why;
  cgl::ContextScope scope(ctx.get());
  ASSERT_TRUE(scope.ok());
  cgl::Framebuffer fb;
  ASSERT_TRUE(fb.create(8, 8, GL_RGBA32F)) << fb.error();
  fb.bind();
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);

  auto ci = CIContext::contextWithCGLContext(ctx.get(), nullptr, nullptr);
  ASSERT_TRUE(ci);
  auto lin = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
  auto red = CIImage::imageWithColor(CIColor(1, 0, 0, 0.5, lin));  // premultiplied (0.5, 0, 0, 0.5)
  ASSERT_TRUE(ci->drawImage(red, CGRectMake(2, 2, 4, 4), CGRectMake(0, 0, 4, 4)));
  fb.bind();
  auto px = fb.readRGBAFloat();
  ASSERT_EQ(px.size(), 8u * 8 * 4);
  // Pixel (3, 3) lies in the target square from 2 to 6 and starts at float (3 * 8 + 3) * 4 = 108.
  // Source over gives red 0.5, blue 0 + 1 * (1 - 0.5) = 0.5 and alpha 0.5 + 0.5 = 1.
  const float* inside = &px[(3 * 8 + 3) * 4];
  EXPECT_NEAR(inside[0], 0.5f, 1e-4);
  EXPECT_NEAR(inside[2], 0.5f, 1e-4);
  EXPECT_NEAR(inside[3], 1.0f, 1e-4);
  EXPECT_NEAR(px[2], 1.0f, 1e-6);  // (0, 0) untouched blue
  EXPECT_NEAR(px[0], 0.0f, 1e-6);

  // The frame buffer's texture read back as an image: row 0 is the bottom row.
  auto img = CIImage::imageWithTexture(fb.texture(), {8, 8}, false, nullptr);
  ASSERT_TRUE(img);
  auto back = CIContext::contextWithOptions()->renderRGBAf(img, CGRectMake(3, 3, 1, 1));
  EXPECT_NEAR(back[0], 0.5f, 1e-4);
  EXPECT_NEAR(back[2], 0.5f, 1e-4);
  EXPECT_FALSE(CIImage::imageWithTexture(fb.texture(), {9, 8}, false, nullptr));  // wrong size refused
  // Rendering into the texture replaces its texels.
  auto green = CIImage::imageWithColor(CIColor(0, 1, 0, 1, lin));
  ASSERT_TRUE(ci->renderToTexture(green, fb.texture(), GL_TEXTURE_2D, CGRectMake(0, 0, 8, 8), nullptr));
  fb.bind();
  auto after = fb.readRGBAFloat();
  // Opaque green leaves no trace of the earlier blend: red falls from 0.5 to 0.
  EXPECT_NEAR(after[(3 * 8 + 3) * 4 + 1], 1.0f, 1e-6);
  EXPECT_NEAR(after[(3 * 8 + 3) * 4 + 0], 0.0f, 1e-6);
  fb.release();
}

}  // namespace
