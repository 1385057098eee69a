// Pictures inverted for dark interfaces and the bitmap byte helpers.
#include "aehost/ComQuenlarAEUIUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// With null planes the bitmap allocates its own storage. Four samples mean RGB with alpha, three
// mean RGB alone.
NSBitmapImageRep::Ref rgbaBitmap(NSInteger w, NSInteger h, NSInteger spp = 4) {
  return NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, spp, spp == 4, false, "NSDeviceRGBColorSpace");
}

TEST(UIUtils, InvertedImageIsWhiteMaskOfCoverage) {
  // Premultiplied pixels: XOR over opaque white leaves 1 − alpha in every channel, so once inverted
  // each byte equals the source alpha whatever its colour.
  struct Px {
    unsigned char r, g, b, a;
  };
  // Half-covered blue {0, 0, 128, 128} shows the rule: XOR leaves 255 − 128 = 127, and inverting
  // gives 128 in all four channels.
  const Px pixels[] = {{255, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 0}, {0, 0, 128, 128}, {40, 40, 40, 64}, {0, 0, 0, 200}};
  auto src = rgbaBitmap(3, 2);
  ASSERT_TRUE(src);
  for (int i = 0; i < 6; ++i) {
    // Rows are stepped by bytesPerRow, which may be more than 3 × 4 bytes. Pixel 4 is row 1,
    // column 1.
    unsigned char* p = src->bitmapData() + (i / 3) * src->bytesPerRow() + (i % 3) * 4;
    p[0] = pixels[i].r, p[1] = pixels[i].g, p[2] = pixels[i].b, p[3] = pixels[i].a;
  }
  auto image = NSImage::imageWithBitmap(src);
  auto inverted = ComQuenlarAEUIUtils::invertedImage(image);
  ASSERT_TRUE(inverted);
  EXPECT_EQ(inverted->size().width, 3);
  EXPECT_EQ(inverted->size().height, 2);
  auto out = inverted->bitmapRepresentation();
  ASSERT_TRUE(out);
  // The loop below relies on this width and on four samples per pixel, so a mismatch must stop the
  // test before any byte is read.
  ASSERT_EQ(out->pixelsWide(), 3);
  ASSERT_EQ(out->samplesPerPixel(), 4);
  for (int i = 0; i < 6; ++i) {
    const unsigned char* p = out->bitmapData() + (i / 3) * out->bytesPerRow() + (i % 3) * 4;
    // One level of difference is allowed for rounding.
    for (int c = 0; c < 4; ++c) EXPECT_LE(std::abs(int(p[c]) - int(pixels[i].a)), 1) << "pixel " << i << " channel " << c;
  }
}

TEST(UIUtils, NoPictureOrEmptyPictureGivesNone) {
  EXPECT_FALSE(ComQuenlarAEUIUtils::invertedImage(nullptr));
  EXPECT_FALSE(ComQuenlarAEUIUtils::invertedImage(NSImage::imageWithSize({0, 4})));
  EXPECT_FALSE(ComQuenlarAEUIUtils::invertedImage(NSImage::imageWithSize({4, 0})));
}

TEST(UIUtils, ByteHelpersCoverWholeBitmapAndInvertOnlyFourSamples) {
  auto rgba = rgbaBitmap(5, 3);
  ComQuenlarAEUIUtils::fillBitmapImageRep(rgba);
  // Counts whole rows, including any padding after the 5 × 4 pixel bytes.
  const size_t n = size_t(rgba->bytesPerRow() * rgba->pixelsHigh());
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(rgba->bitmapData()[i], 255);
  // Byte 7 is the alpha of the second pixel, so this shows that alpha is inverted along with the
  // colours.
  rgba->bitmapData()[7] = 0x0f;
  ComQuenlarAEUIUtils::invertBitmapImageRep(rgba);
  EXPECT_EQ(rgba->bitmapData()[7], 0xf0);
  EXPECT_EQ(rgba->bitmapData()[n - 1], 0);
  // Refilled because inversion left nearly every byte at 0, which would hide a clear that did
  // nothing.
  ComQuenlarAEUIUtils::fillBitmapImageRep(rgba);
  ComQuenlarAEUIUtils::clearBitmapImageRep(rgba);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(rgba->bitmapData()[i], 0);

  auto rgb = rgbaBitmap(2, 2, 3);
  ASSERT_TRUE(rgb);
  // An inversion would turn 0x12 into 0xed; with three samples the byte must stay.
  rgb->bitmapData()[0] = 0x12;
  ComQuenlarAEUIUtils::invertBitmapImageRep(rgb);
  EXPECT_EQ(rgb->bitmapData()[0], 0x12);
  ComQuenlarAEUIUtils::invertBitmapImageRep(nullptr);  // no bitmap: nothing happens
}

}  // namespace
