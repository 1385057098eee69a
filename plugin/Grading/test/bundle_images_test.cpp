// The adjustments' icons and the grading alert's picture come from the plug-in bundle's images (the
// test plug-in bundle's Resources, where the build draws them) and show where the window puts them:
// the new-adjustment menu's 32 × 32 items and the 128 × 128 alert icon. Pixels are compared with the
// bundle's PNG files as OpenCV reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "grading/CGRController.h"
#include "grading/CGREffect.h"
#include "grading/CGRHSLCurvesEffect.h"
#include "grading/CGRUtils.h"
#include "testsupport/TempDir.h"

namespace {

const std::filesystem::path kResources = std::filesystem::path(GRADING_TEST_BUNDLE) / "Contents" / "Resources";

// Straight RGBA 0 … 255 of a bitmap pixel (row 0 at the top).
cv::Vec4d pixel(const NSImage& image, int x, int y) {
    double c[4];
    image.bitmapRepresentation()->getPixelComponents(x, y, c);
    return {c[0] * 255, c[1] * 255, c[2] * 255, c[3] * 255};
}
// The same of an OpenCV image (BGRA).
cv::Vec4d pixel(const cv::Mat& bgra, int x, int y) {
    const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
    return {double(p[2]), double(p[1]), double(p[0]), double(p[3])};
}
// The mean colour difference over the pixels that are nearly opaque in the file, and the mean alpha
// difference over all of them, of the file drawn at (dx, dy) from the image's top left.
struct Difference {
    double colour = 0, alpha = 0;
};
Difference compare(const NSImage& image, const cv::Mat& file, int dx, int dy) {
    Difference d;
    int opaque = 0;
    for (int y = 0; y < file.rows; ++y)
        for (int x = 0; x < file.cols; ++x) {
            const cv::Vec4d got = pixel(image, x + dx, y + dy), want = pixel(file, x, y);
            d.alpha += std::abs(got[3] - want[3]);
            if (want[3] > 250) {
                ++opaque;
                for (int k = 0; k < 3; ++k) d.colour += std::abs(got[k] - want[k]) / 3;
            }
        }
    d.alpha /= file.rows * file.cols;
    d.colour = opaque ? d.colour / opaque : 255;
    return d;
}

TEST(GradingBundleImages, IconsLoadFromTheBundleAndAreKeptOnlyOnceFound) {
    // Nothing registered yet: an icon is missing, and asked again once it can be found.
    dorvixtest::TempDir late;
    const std::filesystem::path folder = late.path();
    CGRBundleIcon lateIcon("LateIcon");
    EXPECT_EQ(lateIcon.image(), nullptr);
    NSImage::addResourceFolder(folder);
    std::filesystem::copy_file(kResources / "CGRHSLCurvesIcon.png", folder / "LateIcon.png");
    const auto found = lateIcon.image();
    ASSERT_TRUE(found);
    EXPECT_EQ(lateIcon.image(), found) << "kept";
    std::filesystem::remove(folder / "LateIcon.png");
    EXPECT_EQ(lateIcon.image(), found) << "kept for the process";

    NSImage::addResourceFolder(kResources);
    EXPECT_EQ(ComQuenlarFxCGREffect::icon(), nullptr) << "the base class has none";
    const auto& classes = ComQuenlarFxCGRController::cgrEffectClasses();
    ASSERT_EQ(classes.size(), 9u);
    for (const auto& cls : classes) {
        ASSERT_TRUE(cls.icon) << cls.className;
        const auto icon = cls.icon();
        ASSERT_TRUE(icon) << cls.className;
        EXPECT_EQ(icon->size().width, 32) << cls.className;
        EXPECT_EQ(cls.icon(), icon) << cls.className << ": loaded once";
    }
    EXPECT_EQ(ComQuenlarFxCGRHSLCurvesEffect::icon(), classes[6].icon());
}

TEST(GradingBundleImages, TheNewAdjustmentMenuShowsEachIconIn32By32) {
    NSImage::addResourceFolder(kResources);
    const auto menu = ComQuenlarFxCGRController::sharedController()->addNewEffectMenu();
    const auto& classes = ComQuenlarFxCGRController::cgrEffectClasses();
    ASSERT_EQ(std::size_t(menu->numberOfItems()), classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const auto item = menu->itemAtIndex(NSInteger(i));
        EXPECT_EQ(item->title(), classes[i].defaultTitle);
        ASSERT_TRUE(item->image()) << classes[i].className;
        EXPECT_EQ(item->image()->size().width, 32);
        EXPECT_EQ(item->image()->size().height, 32);
        // ComQuenlarFxCGR…Effect shows CGR…Icon.
        std::string file = classes[i].className.substr(std::string("ComQuenlarFx").size());
        file = file.substr(0, file.size() - std::string("Effect").size()) + "Icon.png";
        const cv::Mat png = cv::imread((kResources / file).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(png.channels(), 4) << file;
        ASSERT_EQ(png.cols, 32);
        const Difference d = compare(*item->image(), png, 0, 0);
        EXPECT_LT(d.colour, 25) << file;  // drawing matches the file's colours into the image's space
        EXPECT_LT(d.alpha, 3) << file;
    }
}

TEST(GradingBundleImages, TheAlertIconCentresTheBundlePictureAtItsOwnSize) {
    NSImage::addResourceFolder(kResources);
    const auto icon = ComQuenlarFxCGRUtils::alertIcon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size().width, 128);
    EXPECT_EQ(icon->size().height, 128);
    const cv::Mat png = cv::imread((kResources / "kolvane-processed-v3(1) 128.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(png.channels(), 4);
    // Drawn at floor((128 - w) / 2), floor((128 - h) / 2) from the lower left: from the top left
    // that is 128 - h - that.
    const int x = (128 - png.cols) / 2, fromBottom = (128 - png.rows) / 2, y = 128 - png.rows - fromBottom;
    ASSERT_NE(png.cols % 2, 0) << "an odd width shows the rounding";
    const Difference d = compare(*icon, png, x, y);
    EXPECT_LT(d.colour, 25);
    EXPECT_LT(d.alpha, 1);
    EXPECT_GT(compare(*icon, png, x + 1, y + 1).alpha, 2) << "a pixel away matches worse";
    EXPECT_EQ(pixel(*icon, x - 1, 64)[3], 0) << "nothing left of the picture";
    EXPECT_EQ(pixel(*icon, 64, y - 1)[3], 0) << "nothing above it";
    EXPECT_EQ(icon, ComQuenlarFxCGRUtils::alertIcon()) << "kept";
}

}  // namespace
