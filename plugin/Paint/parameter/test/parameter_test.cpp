// The paint parameter's clip timing without a host: the interlaced frame duration and the sample
// numbering bias.
#include <gtest/gtest.h>

#include <thread>

#include "paintparam/DaublyParameter.h"

namespace {

using C = ComQuenlarFxDaublyParamController;

TEST(PaintVideoSource, InterlacedFrameDurationIsTwoFieldsExactly) {
    struct Case {
        CMTime host;
        std::int64_t fieldOrder;
        CMTime expected;
    };
    const Case cases[] = {
        {CMTimeMake(1001, 60000), 1, CMTimeMake(1001, 30000)},
        {CMTimeMake(2, 50), 2, CMTimeMake(4, 50)},
        // An odd value over an odd timescale: the value doubles (halving 25 would give 1/12).
        {CMTimeMake(1, 25), 1, CMTimeMake(2, 25)},
        {CMTimeMake(1, 25), 0, CMTimeMake(1, 25)},
    };
    for (const Case& c : cases) {
        const CMTime d = C::frameDurationForHostDuration(c.host, c.fieldOrder);
        EXPECT_EQ(d.value, c.expected.value) << c.host.value << "/" << c.host.timescale;
        EXPECT_EQ(d.timescale, c.expected.timescale) << c.host.value << "/" << c.host.timescale;
    }
}

TEST(PaintVideoSource, SampleNumbersCarryASmallBiasAndRefuseNonNumericTimes) {
    const CMTime fd = CMTimeMake(1, 25);
    EXPECT_EQ(C::sampleNumberForMediaTime(CMTimeMake(9999999, 250000000), fd), 1);  // 0.9999999 frames
    EXPECT_EQ(C::sampleNumberForMediaTime(CMTimeMake(9999, 250000), fd), 0);        // 0.9999 frames
    EXPECT_EQ(C::sampleNumberForMediaTime(CMTimeMake(3, 25), fd), 3);
    EXPECT_EQ(C::sampleNumberForMediaTime(kCMTimeInvalid, fd), -1);
    EXPECT_EQ(C::sampleNumberForMediaTime(CMTimeMake(3, 25), kCMTimeInvalid), -1);
}

TEST(PaintVideoSource, ImageSizesArePerThreadAndDefaultToOne) {
    CGSize other{};
    std::thread([&] { other = C::currentImageSize(); }).join();
    EXPECT_EQ(other.height, 1);
    C::setCurrentImageSize(CGSize{1920, 1080});
    EXPECT_EQ(C::currentImageSize().height, 1080);
    std::thread([&] { other = C::currentImageSize(); }).join();
    EXPECT_EQ(other.height, 1) << "one thread's size never reaches another";
}

}  // namespace
