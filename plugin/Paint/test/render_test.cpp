// Render plumbing: textures at their canvas place, frame buffers, the accumulation renderer, blend modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "misc/Log.h"
#include "paint/DBXBlending.h"
#include "gl/Framebuffer.h"
#include "paint/DBXCIRenderer.h"

namespace {

// Shares one GL context among the tests of the suite and offers helpers to make solid images and
// read single pixels. The context exists from SetUpTestSuite to TearDownTestSuite, so GL objects
// made by a test must be gone by then.
class RenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        gl = new cgl::Context(cgl::Context::create(8, 0, nullptr, &error));
        ASSERT_TRUE(*gl) << error;
    }
    static void TearDownTestSuite() {
        delete gl;
        gl = nullptr;
    }
    // The log checks look for text in the recent lines, so lines of an earlier test must not be
    // there to satisfy them.
    void SetUp() override { dorvix::clearRecentLogLines(); }

    // Colours in the linear working space, so pixels read back as given.
    static CIImageRef solid(double r, double g, double b, double a, CGRect extent) {
        static const CGColorSpaceRef linear = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
        // A colour image has no limits of its own; the crop gives it the extent that the tests
        // place and measure.
        return CIImage::imageWithColor(CIColor(r, g, b, a, linear))->imageByCroppingToRect(extent);
    }
    // RGBA floats of one pixel of an image.
    static std::array<float, 4> pixel(const CIImageRef& image, double x, double y) {
        // Renders just the 1 by 1 rectangle at (x, y) in image coordinates, so the result holds
        // exactly the four channels returned here.
        const std::vector<float> px = CIContext::contextWithOptions()->renderRGBAf(image, CGRectMake(x, y, 1, 1));
        return {px[0], px[1], px[2], px[3]};
    }
    static inline cgl::Context* gl = nullptr;
};

TEST_F(RenderTest, TexturesLieAtTheirCanvasPlace) {
    auto t = ComQuenlarFxDBXTexture::initWithBounds(CGRectMake(100.7, 50.2, 64.9, 32.5), GL_TEXTURE_RECTANGLE_ARB, 0,
                                                    GL_RGBA, 0, false, false, false, gl->get());
    ASSERT_NE(t, nullptr);
    // Origin and size lose their fractions separately: 100.7 becomes 100 and 64.9 becomes 64. The
    // smallest whole rectangle around the given one would be 66 by 33 instead.
    EXPECT_EQ(t->bounds(), CGRectMake(100, 50, 64, 32));
    CIImageRef image = t->ciImageWithColorSpace(nullptr);
    ASSERT_NE(image, nullptr);
    // The image keeps the canvas origin, so it can be composed with others without being moved
    // first.
    EXPECT_EQ(image->extent(), CGRectMake(100, 50, 64, 32));
    // Both storage hints are refused with a null texture, not quietly ignored.
    for (GLenum hint : {GLenum(0x85BE) /*cached*/, GLenum(0x85BF) /*shared*/})
        EXPECT_EQ(ComQuenlarFxDBXTexture::initWithBounds(CGRectMake(0, 0, 8, 8), GL_TEXTURE_2D, 0, GL_RGBA, hint, false,
                                                         false, false, gl->get()),
                  nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("Sharing not supported"));
    EXPECT_EQ(ComQuenlarFxDBXTexture::initWithBounds(CGRectMake(0, 0, 0, 8), GL_TEXTURE_2D, 0, GL_RGBA, 0, false, false,
                                                     false, gl->get()),
              nullptr);
}

TEST_F(RenderTest, FrameBufferFormatsFollowTheFloatFlag) {
    for (bool useFloat : {false, true}) {
        auto f = ComQuenlarFxDBXFrameBuffer::initWithBounds(CGRectMake(0, 0, 16, 8), GL_TEXTURE_RECTANGLE_ARB, GL_RGBA,
                                                            0, useFloat, gl->get());
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->isValid());
        EXPECT_EQ(f->texture()->sized(), useFloat ? GLenum(GL_RGBA32F_ARB) : GLenum(GL_RGBA8));
        EXPECT_EQ(f->texture()->type(), useFloat ? GLenum(GL_FLOAT) : GLenum(GL_UNSIGNED_INT_8_8_8_8_REV));
        // The bitmap has 512 bytes in both cases, one for each channel of 16 by 8 pixels, so float
        // contents are reduced to bytes when read.
        EXPECT_EQ(f->bitmapWithColorSpace(nullptr).size(), 16u * 8 * 4);
    }
}

TEST_F(RenderTest, BufferGrowsWithAMarginAndKeepsWhatWasDrawn) {
    auto r = ComQuenlarFxDBXCIRenderer::initWithColorSpace(nullptr, gl->get());
    ASSERT_NE(r, nullptr);
    // Made without bounds, the renderer has no buffer until there is something to draw.
    EXPECT_EQ(r->frameBuffer(), nullptr);
    // A null image and an empty rectangle are both skipped. Neither may touch the used bounds, or
    // the first buffer would be sized from them.
    r->addImage(nullptr, CGRectMake(0, 0, 4, 4), kDBXCompositionMaximum);
    r->addImage(solid(1, 0, 0, 1, CGRectMake(0, 0, 4, 4)), CGRectZero, kDBXCompositionMaximum);
    EXPECT_TRUE(r->usedBounds().isNull());

    // The item spans 10.5 to 20.5 in x, which rounds outwards to 10 to 21 and gives the width of
    // 11.
    r->addImage(solid(1, 0, 0, 1, CGRectMake(10.5, 10, 10, 10)), CGRectMake(10.5, 10, 10, 10), kDBXCompositionMaximum);
    r->flush();
    EXPECT_EQ(r->bounds(), CGRectMake(10, 10, 11, 10));  // exactly the integral used bounds

    r->addImage(solid(0, 1, 0, 1, CGRectMake(30, 12, 5, 5)), CGRectMake(30, 12, 5, 5), kDBXCompositionMaximum);
    r->flush();
    // The new item ends at x = 35, beyond the old edge at 21, so that side moves to 35 plus a
    // margin of 64, which is 99. In y it spans 12 to 17, inside the existing 10 to 20, so the
    // height stays.
    EXPECT_EQ(r->bounds(), CGRectMake(10, 10, 35 + 64 - 10, 10));  // only the right side grew
    CIImageRef out = r->outImage();
    EXPECT_EQ(out->extent(), r->bounds());
    EXPECT_NEAR(pixel(out, 12, 12)[0], 1.0f, 1e-6);  // the first item stayed on the canvas
    EXPECT_NEAR(pixel(out, 31, 13)[1], 1.0f, 1e-6);
    EXPECT_NEAR(pixel(out, 25, 15)[3], 0.0f, 1e-6);  // untouched between them
}

TEST_F(RenderTest, ThirtyThreeMaximumItemsEqualOneByOne) {
    const CGRect area = CGRectMake(0, 0, 8, 8);
    auto batched = ComQuenlarFxDBXCIRenderer::initWithBounds(area, nullptr, gl->get());
    auto single = ComQuenlarFxDBXCIRenderer::initWithBounds(area, nullptr, gl->get());
    ASSERT_TRUE(batched && single);
    // This renderer draws each item as it is added, while the other collects them until the flush;
    // the results must not differ by a single byte.
    single->setImmediateRender(true);
    for (int i = 0; i < 33; ++i) {
        // Dabs of rising value on a diagonal, each 2×2, on all channels so the maximum shows.
        const double v = (i + 1) / 33.0;
        // The remainder keeps the origin at 6 or less, so a dab ends at 8 at most and stays in the
        // area. Dabs seven apart share a place: i = 0 and i = 7 both lie at (0, 0), where red
        // rises from 1/33 to 8/33 and blue falls from 32/33 to 25/33. The maximum must therefore
        // take channels from different dabs, which drawing the last one over the others would not.
        const CGRect dab = CGRectMake(i % 7, (i * 3) % 7, 2, 2);
        for (auto& r : {batched, single}) r->addImage(solid(v, v * 0.5, 1 - v, 1, dab), dab, kDBXCompositionMaximum);
    }
    // The flush has to come before the buffer is read, as waiting items aren't in it yet.
    const std::vector<std::uint8_t> a = (batched->flush(), batched->frameBuffer()->bitmapWithColorSpace(nullptr));
    const std::vector<std::uint8_t> b = single->frameBuffer()->bitmapWithColorSpace(nullptr);
    EXPECT_EQ(a, b);
    // Two blank buffers would also be equal, so this makes sure that something was drawn.
    EXPECT_GT(*std::max_element(a.begin(), a.end()), 200);
}

TEST_F(RenderTest, ReplaceItemsReplaceOnlyInsideTheirExtent) {
    const CGRect area = CGRectMake(0, 0, 8, 8);
    auto r = ComQuenlarFxDBXCIRenderer::initWithBounds(area, nullptr, gl->get());
    ASSERT_NE(r, nullptr);
    r->setColor(CIColor(0, 0, 1, 1));
    r->addImage(solid(1, 0, 0, 1, area), area, kDBXCompositionMaximum);
    // The red item has not been flushed when this one arrives, so both belong to the same batch.
    r->addImage(solid(0, 0, 0, 0, CGRectMake(2, 2, 2, 2)), CGRectMake(2, 2, 2, 2), kDBXCompositionReplace);
    CIImageRef out = r->outImage();
    EXPECT_NEAR(pixel(out, 3, 3)[3], 0.0f, 1e-6);  // replaced by a transparent item
    const auto outside = pixel(out, 6, 6);
    EXPECT_NEAR(outside[2], 1.0f, 1e-6);  // the buffer outside keeps its colour…
    EXPECT_NEAR(outside[0], 0.0f, 1e-6);  // …and the earlier item of the batch is gone with the replace

    // 5 is no known composition mode, and the flush reports it in the log.
    r->addImage(solid(1, 1, 1, 1, area), area, 5);
    r->flush();
    EXPECT_TRUE(dorvix::recentLogContains("Unrecognized composition mode"));

    // The request spans x 4 to 14 and y -3 to 2; cut to the 8 by 8 buffer, that leaves x 4 to 8
    // and y 0 to 2.
    auto partial = r->textureWithBounds(CGRectMake(4, -3, 10, 5));
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->bounds(), CGRectMake(4, 0, 4, 2));
    // An empty rectangle is refused with false and a log line.
    EXPECT_FALSE(r->resizeToBounds(CGRectZero));
    EXPECT_TRUE(dorvix::recentLogContains("Empty bounds not allowed"));
}

TEST_F(RenderTest, RenderContextCopiesLeaveTheContextsBehind) {
    ComQuenlarFxDBXRenderContext ctx;
    EXPECT_EQ(ctx.spatialScale().width, 1);
    ctx.setGlContext(gl->get());
    ctx.setCiContext(CIContext::contextWithOptions());
    ctx.setSpatialScale({0.5, 0.25});
    // The copy takes over the settings but neither context, so code that draws with a copy has to
    // set them on it first.
    auto copy = ctx.copy();
    EXPECT_EQ(copy->glContext(), nullptr);
    EXPECT_EQ(copy->ciContext(), nullptr);
    EXPECT_EQ(copy->spatialScale().height, 0.25);
}

TEST_F(RenderTest, ImageTexturesDrawUprightOrFlipped) {
    // Two rows: red at the bottom, green on top.
    std::vector<std::uint8_t> bitmap = {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
    // The plain GL calls below need a current context. The scope is declared before the frame
    // buffer, so it is destroyed after it and the buffer is released while the context is still
    // current.
    cgl::ContextScope scope(gl->get());
    ASSERT_TRUE(scope.ok());
    cgl::Framebuffer fb;
    ASSERT_TRUE(fb.create(8, 8, GL_RGBA8));
    for (bool flipped : {false, true}) {
        auto t = ComQuenlarFxDBXImageTexture::initWithBitmap(bitmap, 2, 2, 4, 8);
        ASSERT_NE(t, nullptr);
        t->setFlipped(flipped);
        fb.bind();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // One unit equals one pixel and y points up, so the 8 by 8 bounds fill the buffer.
        glOrtho(0, 8, 0, 8, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        t->drawWithBounds(CGRectMake(0, 0, 8, 8));
        const std::vector<std::uint8_t> px = fb.readRGBA8();
        // Column 4 of rows 1 and 6, four bytes to a pixel. Both rows keep away from the middle,
        // where stretching two rows to eight may mix red and green.
        const std::uint8_t* bottom = &px[(1 * 8 + 4) * 4];
        const std::uint8_t* top = &px[(6 * 8 + 4) * 4];
        // Index 0 is red and 1 is green: unflipped, the first bitmap row lies at the bottom;
        // flipped, it lies on top.
        EXPECT_EQ(bottom[flipped ? 1 : 0], 255) << flipped;
        EXPECT_EQ(top[flipped ? 0 : 1], 255) << flipped;
    }
    // With two channels the bitmap is reported as invalid, yet a texture name still comes back. A
    // nonzero name alone doesn't show that the pixels were accepted.
    auto twoChannel = ComQuenlarFxDBXImageTexture::initWithBitmap({1, 2, 3, 4}, 1, 2, 2, 2);
    EXPECT_NE(twoChannel->createTexture(), 0u);
    EXPECT_TRUE(dorvix::recentLogContains("invalid bitmap"));
    cgl::Framebuffer::unbind();
    EXPECT_EQ(ComQuenlarFxDBXImageTexture::imageTextureFromImageName("DBXNoSuchHandle", "png"), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("File not found: DBXNoSuchHandle"));
}

// Opaque colours, so each separable mode is its W3C blend function B(cb, cs).
TEST_F(RenderTest, BlendModesFollowTheirDefinitions) {
    const double cs[3] = {0.8, 0.3, 0.05}, cb[3] = {0.4, 0.6, 0.9};
    // The reference values, with b from the background and s from the image. Add and subtract
    // aren't limited to 0 to 1: for red they expect 0.8 + 0.4 = 1.2 and 0.4 - 0.8 = -0.4, so the
    // blend must keep such values.
    auto expected = [](std::int64_t mode, double b, double s) {
        switch (mode) {
            case 1: return s;
            case 2: return s + b;
            case 3: return std::max(b, s);
            case 4: return std::min(b, s);
            case 5: return b + s - b * s;
            case 6: return std::abs(b - s);
            // The tests for b = 0 and s = 1 come before the division, and their order decides that
            // a black background stays black even under full white. Here red gives 0.4 / 0.2 = 2,
            // cut to 1.
            case 7: return b == 0 ? 0.0 : s >= 1 ? 1.0 : std::min(1.0, b / (1 - s));
            // The mirror image of the case above: red gives 1 - 0.6 / 0.8 = 0.25, while blue has
            // 0.1 / 0.05 = 2, cut to 1, and so ends at 0.
            case 8: return b == 1 ? 1.0 : s <= 0 ? 0.0 : 1 - std::min(1.0, (1 - b) / s);
            case 9: return b - s;
            case 10: return std::max(b, s);
            default: return std::min(b, s);
        }
    };
    const CGRect e = CGRectMake(0, 0, 2, 2);
    CIImageRef image = solid(cs[0], cs[1], cs[2], 1, e), background = solid(cb[0], cb[1], cb[2], 1, e);
    CIImageRef fullMask = solid(1, 1, 1, 1, e);
    for (std::int64_t mode = 1; mode <= 11; ++mode) {
        CIImageRef out = ComQuenlarFxDBXBlending::blendImage(image, background, fullMask, mode);
        ASSERT_NE(out, nullptr) << mode;
        const auto px = pixel(out, 1, 1);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(px[c], expected(mode, cb[c], cs[c]), 1e-5) << *ComQuenlarFxDBXBlending::nameForBlendMode(mode) << " " << c;
    }
    // Mode 0 has a name but no blend of its own, so it must be resolved to another mode before
    // blending.
    EXPECT_EQ(ComQuenlarFxDBXBlending::blendImage(image, background, fullMask, 0), nullptr);
    EXPECT_FALSE(ComQuenlarFxDBXBlending::nameForBlendMode(12));
    EXPECT_FALSE(ComQuenlarFxDBXBlending::nameForBlendMode(-1));
}

TEST_F(RenderTest, AZeroMaskLeavesTheBackgroundAndTheUnionIsCovered) {
    const CGRect e = CGRectMake(0, 0, 4, 4);
    CIImageRef background = solid(0.2, 0.5, 0.7, 1, e);
    CIImageRef image = solid(0.9, 0.1, 0.4, 1, e);
    // The mask is black but opaque, so its strength must come from the colour channels; taken from
    // alpha, it would let the image through.
    CIImageRef zero = solid(0, 0, 0, 1, e);
    for (std::int64_t mode : {1, 11}) {
        CIImageRef out = ComQuenlarFxDBXBlending::blendImage(image, background, zero, mode);
        ASSERT_NE(out, nullptr);
        const auto px = pixel(out, 2, 2);
        EXPECT_NEAR(px[0], 0.2f, 1e-6) << mode;
        // Under mode 11 blue is the telling channel: the minimum would give 0.4, whereas red is
        // 0.2 with or without the mask.
        EXPECT_NEAR(px[2], 0.7f, 1e-6) << mode;
    }
    const CGRect small = CGRectMake(8, 8, 2, 2);
    // A missing mask is allowed. The two extents don't touch, and the result must still span both,
    // from (0, 0) to (10, 10).
    CIImageRef out = ComQuenlarFxDBXBlending::blendImage(solid(1, 1, 1, 1, small), background, nullptr, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->extent(), CGRectUnion(e, small));
}

TEST_F(RenderTest, BlendMenuListsTheModesByTagWithASeparatorAfterInherited) {
    NSMenu::Ref menu = ComQuenlarFxDBXBlending::blendMenu();
    EXPECT_EQ(menu->title(), "Blend Menu");
    EXPECT_FALSE(menu->autoenablesItems());
    // Pairs of tag and title in menu order, with -1 standing for the separator. Position and mode
    // differ, as Subtract at index 4 has tag 9, so a chosen item must be read by its tag.
    const std::vector<std::pair<NSInteger, std::string>> expected = {
        {0, "Inherited"}, {-1, ""},         {1, "Source Over"}, {2, "Add"},         {9, "Subtract"},
        {3, "Lighten"},   {4, "Darken"},     {5, "Screen"},      {6, "Difference"},  {7, "Color Dodge"},
        {8, "Color Burn"}, {10, "Maximum"}, {11, "Minimum"}};
    ASSERT_EQ(menu->numberOfItems(), NSInteger(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        NSMenuItem::Ref item = menu->itemAtIndex(NSInteger(i));
        if (expected[i].first < 0) {
            EXPECT_TRUE(item->isSeparatorItem());
            continue;
        }
        EXPECT_EQ(item->tag(), expected[i].first);
        EXPECT_EQ(item->title(), expected[i].second);
        EXPECT_EQ(item->title(), *ComQuenlarFxDBXBlending::nameForBlendMode(item->tag()));
    }
    // The first menu is still held here, so the second can't have the same address by reuse.
    EXPECT_NE(ComQuenlarFxDBXBlending::blendMenu(), menu);  // a new menu each time
}

}  // namespace
