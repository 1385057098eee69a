// The layer blend modes on 8-bit images against pixman's operators, where pixman has the mode.
#include <gtest/gtest.h>
#include <pixman.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "paint/DBXBlending.h"

namespace {

// 256 pixels per image; W * 4 is the row stride in bytes for both libraries.
constexpr int W = 16, H = 16;

// Premultiplied ARGB words (pixman's a8r8g8b8) with random alpha.
std::vector<std::uint32_t> randomImage(std::mt19937& rng, bool opaque) {
    std::vector<std::uint32_t> px(W * H);
    for (auto& p : px) {
        // Premultiplied channels may not exceed alpha, so each is drawn from 0 to a: with a = 100,
        // rng() % 101 gives 0 to 100.
        const unsigned a = opaque ? 255 : rng() % 256;
        auto c = [&] { return a == 0 ? 0u : unsigned(rng() % (a + 1)); };
        p = (a << 24) | (c() << 16) | (c() << 8) | c();
    }
    return px;
}

// Unpacks each word into bytes in RGBA order, whatever the machine's byte order: 0x80402010
// becomes 40 20 10 80 in hex, with red first and alpha last.
CIImageRef toImage(const std::vector<std::uint32_t>& px) {
    std::vector<std::uint8_t> rgba(px.size() * 4);
    for (std::size_t i = 0; i < px.size(); ++i) {
        rgba[i * 4 + 0] = std::uint8_t(px[i] >> 16), rgba[i * 4 + 1] = std::uint8_t(px[i] >> 8);
        rgba[i * 4 + 2] = std::uint8_t(px[i]), rgba[i * 4 + 3] = std::uint8_t(px[i] >> 24);
    }
    return CIImage::imageWithBitmapData(rgba.data(), rgba.size(), W * 4, CGSize{W, H}, kCIFormatRGBA8, nullptr);
}

TEST(BlendPixmanTest, ModesAgreeWithPixmanOperators) {
    struct Case {
        std::int64_t mode;
        pixman_op_t op;
    };
    const Case cases[] = {{1, PIXMAN_OP_OVER},       {2, PIXMAN_OP_ADD},        {3, PIXMAN_OP_LIGHTEN},
                          {4, PIXMAN_OP_DARKEN},     {5, PIXMAN_OP_SCREEN},     {6, PIXMAN_OP_DIFFERENCE},
                          {7, PIXMAN_OP_COLOR_DODGE}, {8, PIXMAN_OP_COLOR_BURN}};
    // A fixed seed, so that a failing pixel can be found again on the next run.
    std::mt19937 rng(7);
    for (bool opaqueBackground : {true, false}) {
        const std::vector<std::uint32_t> src = randomImage(rng, false), dst = randomImage(rng, opaqueBackground);
        for (const Case& c : cases) {
            // pixman composites into its destination, so want starts as a copy of the background
            // and ends as the reference. The source is copied too, since pixman takes a pointer to
            // writable pixels.
            std::vector<std::uint32_t> want = dst, s = src;
            pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, s.data(), W * 4);
            pixman_image_t* pd = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, want.data(), W * 4);
            pixman_image_composite32(c.op, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, W, H);
            // This releases pixman's image objects; the pixels belong to the vectors and remain
            // readable.
            pixman_image_unref(ps);
            pixman_image_unref(pd);

            CIImageRef out = ComQuenlarFxDBXBlending::blendImage(toImage(src), toImage(dst), nullptr, c.mode);
            ASSERT_NE(out, nullptr);
            const std::vector<float> got = CIContext::contextWithOptions()->renderRGBAf(out, CGRectMake(0, 0, W, H));
            // The largest difference over all pixels and channels, in steps of 255. The rendered
            // floats are clamped first, because pixman's 8-bit results saturate while a float sum
            // such as that of mode 2 can pass 1.
            double worst = 0;
            for (std::size_t i = 0; i < want.size(); ++i) {
                // Unpacked as red, green, blue, alpha to match the order of the rendered floats.
                const double ref[4] = {double((want[i] >> 16) & 255), double((want[i] >> 8) & 255), double(want[i] & 255),
                                       double(want[i] >> 24)};
                for (int k = 0; k < 4; ++k)
                    worst = std::max(worst, std::abs(std::clamp(double(got[i * 4 + std::size_t(k)]), 0.0, 1.0) * 255 - ref[k]));
            }
            // pixman rounds every 8-bit product on the way; one or two steps of 255 apart.
            EXPECT_LE(worst, 2.0) << *ComQuenlarFxDBXBlending::nameForBlendMode(c.mode) << " opaque background "
                                  << opaqueBackground;
        }
    }
}

}  // namespace
