// The framework's own images come from its bundle's Resources, where the build draws them: the
// image selector's "No image" picture and the placeholder for a transition's second image. Pixels
// are compared with the files as OpenCV reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "aehost/ComQuenlarAEImageSelectorControl.h"
#include "aehost/ComQuenlarAEStandardControls.h"
#include "aehost/ComQuenlarAEUtils.h"
#include "appkit/NSImage.h"

namespace {

const std::filesystem::path kFramework = DORVIXFX_FRAMEWORK;

// The framework's code is linked into this program: its bundle is the one registered for its class,
// as a host that loads the framework's code from elsewhere would register it. Done before any test,
// since the images are loaded once for the process.
const bool kRegistered = [] {
  fnd::Bundle::registerBundleForClass("ComQuenlarAEEffect", fnd::Bundle::bundleWithPath(kFramework.string()));
  return true;
}();

TEST(FrameworkImages, TheEmptyImageIs42By24PointsOfTheBundlePicture) {
  ASSERT_TRUE(kRegistered);
  ASSERT_EQ(ComQuenlarAEUtils::frameworkBundle()->bundlePath(), kFramework.string());
  const auto image = ComQuenlarAEImageSelectorControl::emptyImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), (NSSize{42, 24}));
  EXPECT_EQ(ComQuenlarAEImageSelectorControl::emptyImage(), image) << "loaded once";
  // Drawn at its size in points, the picture is scaled down from its pixels: the file at half size.
  const cv::Mat file = cv::imread((kFramework / "Contents/Resources/EmptyImage.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(file.cols, 84);
  cv::Mat half;
  cv::resize(file, half, {42, 24}, 0, 0, cv::INTER_AREA);
  auto drawn = NSImage::imageWithSize({42, 24});
  drawn->lockFocus();
  image->drawInRect({{0, 0}, {42, 24}});
  drawn->unlockFocus();
  auto rep = drawn->bitmapRepresentation();
  double alphaDifference = 0;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 42; ++x) {
      double c[4];
      rep->getPixelComponents(x, y, c);
      alphaDifference += std::abs(c[3] * 255 - half.at<cv::Vec4b>(y, x)[3]);
    }
  EXPECT_LT(alphaDifference / (42 * 24), 12);
  double centre[4], inside[4];
  rep->getPixelComponents(21, 12, centre);  // on the cross
  rep->getPixelComponents(10, 5, inside);   // between the frame and the cross
  EXPECT_GT(centre[3], 0.15);
  EXPECT_LT(inside[3], 0.05);
}

TEST(FrameworkImages, TheTransitionPlaceholderIsTheBundlePictureScaledToTheAskedSize) {
  ASSERT_TRUE(kRegistered);
  const CIImageRef image = aehost::dummyImageForInputBWithSize(160, 120);
  ASSERT_TRUE(image);
  EXPECT_TRUE(CGRectEqualToRect(image->extent(), CGRectMake(0, 0, 160, 120)));
  EXPECT_FALSE(aehost::dummyImageForInputBWithSize(0, 120)) << "no image for an empty size";

  const cv::Mat file = cv::imread((kFramework / "Contents/Resources/TransitionImageBDummy.jpg").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(file.empty());
  cv::Mat scaled;
  cv::resize(file, scaled, {160, 120}, 0, 0, cv::INTER_LINEAR);
  std::vector<std::uint8_t> rgba(160 * 120 * 4);
  ASSERT_TRUE(CIContext::contextWithOptions()->render(image, rgba.data(), 160 * 4, CGRectMake(0, 0, 160, 120), kCIFormatRGBA8,
                                                      CGColorSpaceCreateWithName(kCGColorSpaceSRGB)));
  double difference = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      const std::uint8_t* p = &rgba[(std::size_t(119 - y) * 160 + std::size_t(x)) * 4];  // row 0 at the bottom
      const cv::Vec3b want = scaled.at<cv::Vec3b>(y, x);
      for (int k = 0; k < 3; ++k) difference += std::abs(int(p[k]) - int(want[2 - k]));
    }
  EXPECT_LT(difference / (160 * 120 * 3), 6);
}

}  // namespace
