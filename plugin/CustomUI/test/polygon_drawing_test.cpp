/*
 * Draws paths into an offscreen framebuffer and checks the resulting pixels. The fixture sets up a
 * context and a projection in which one unit is one pixel, so expected areas can be worked out
 * from the path coordinates. Each test draws first and then reads alpha values, which come from a
 * single copy of the framebuffer made at the first read.
 */
#include "customui/PolygonDrawing.h"

#include <gtest/gtest.h>

#include <limits>

#include "gl/CGL.h"
#include "gl/Framebuffer.h"
#include "misc/Log.h"

namespace {

// A 64 x 64 canvas in its own pixel units, cleared to transparent black, drawn in white.
class Canvas : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = cgl::Context::create(8);
        ASSERT_TRUE(ctx_);
        scope_ = std::make_unique<cgl::ContextScope>(ctx_.get());
        ASSERT_TRUE(fb_.create(64, 64, GL_RGBA8));
        fb_.bind();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, 64, 0, 64, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glColor4f(1, 1, 1, 1);
    }
    // The framebuffer is released while its context is still current.
    void TearDown() override {
        fb_.release();
        scope_.reset();
    }
    // Alpha of the pixel whose centre is (x + 0.5, y + 0.5), rows bottom first.
    int alphaAt(int x, int y) {
        // The copy is kept for the rest of the test, so anything drawn after the first call would
        // not be seen.
        if (pixels_.empty()) pixels_ = fb_.readRGBA8();
        return pixels_[(static_cast<size_t>(y) * 64 + x) * 4 + 3];
    }
    // Counts pixels with any coverage, however faint, not just opaque ones.
    int litCount() {
        int n = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) n += alphaAt(x, y) > 0;
        return n;
    }

    cgl::Context ctx_;
    std::unique_ptr<cgl::ContextScope> scope_;
    cgl::Framebuffer fb_;
    std::vector<std::uint8_t> pixels_;
};

TEST_F(Canvas, FillFollowsTheWindingRuleOfConcaveAndHoledPaths) {
    // An L shape: the notch at the top right stays empty.
    auto l = NSBezierPath::bezierPath();
    l->moveToPoint({4, 4});
    l->lineToPoint({30, 4});
    l->lineToPoint({30, 16});
    l->lineToPoint({16, 16});
    l->lineToPoint({16, 30});
    l->lineToPoint({4, 30});
    l->closePath();
    ComQuenlarFxPolygonDrawing::fillPath(l.get());
    // A square with a square hole under the even-odd rule, as two subpaths.
    auto ring = NSBezierPath::bezierPathWithRect({{34, 34}, {26, 26}});
    ring->appendBezierPathWithRect({{42, 42}, {10, 10}});
    ring->setWindingRule(NSWindingRuleEvenOdd);
    ComQuenlarFxPolygonDrawing::fillPath(ring.get());
    EXPECT_EQ(alphaAt(8, 8), 255);
    EXPECT_EQ(alphaAt(25, 8), 255);
    EXPECT_EQ(alphaAt(8, 25), 255);
    EXPECT_EQ(alphaAt(25, 25), 0) << "the notch of the L";
    EXPECT_EQ(alphaAt(36, 36), 255);
    EXPECT_EQ(alphaAt(46, 46), 0) << "the hole of the ring";
    // The L covers 312 + 168 = 480 pixels and the ring 676 - 100 = 576, so 1056 in all. An exact
    // count also catches stray pixels elsewhere.
    EXPECT_EQ(litCount(), (26 * 12 + 12 * 14) + (26 * 26 - 10 * 10));
}

TEST_F(Canvas, StrokeDrawsTheOutlineOnlyAndCurvesAreFlattened) {
    // A circle of radius 24 around (32, 32).
    auto oval = NSBezierPath::bezierPathWithOvalInRect({{8, 8}, {48, 48}});
    ComQuenlarFxPolygonDrawing::strokePath(oval.get());
    EXPECT_EQ(alphaAt(32, 32), 0) << "inside stays empty";
    // The leftmost point is at x = 8, on the border between pixels 7 and 8, so either may be lit.
    // The same holds at the top, where y = 56.
    EXPECT_GT(alphaAt(8, 32) + alphaAt(7, 32), 0) << "left of the oval";
    EXPECT_GT(alphaAt(32, 55) + alphaAt(32, 56), 0) << "top of the oval";
    EXPECT_EQ(alphaAt(10, 10), 0) << "the corner of the box is off the curve";
    const int lit = litCount();
    EXPECT_GT(lit, 100);
    // The wide bounds allow for differences in how lines are rasterized, yet a filled disc of
    // about 1810 pixels would fail.
    EXPECT_LT(lit, 220);  // about the circumference, 151 pixels
}

TEST_F(Canvas, MissingEmptyAndNonFinitePathsDrawNothing) {
    // Clears earlier messages, so that the log check below can be met only by this test.
    dorvix::clearRecentLogLines();
    ComQuenlarFxPolygonDrawing::strokePath(nullptr);
    ComQuenlarFxPolygonDrawing::fillPath(nullptr);
    auto empty = NSBezierPath::bezierPath();
    ComQuenlarFxPolygonDrawing::strokePath(empty.get());
    ComQuenlarFxPolygonDrawing::fillPath(empty.get());
    auto bad = NSBezierPath::bezierPath();
    bad->moveToPoint({4, 4});
    bad->lineToPoint({40, 4});
    // The bad point follows a valid segment, which shows that the whole path is dropped and not
    // just its end.
    bad->lineToPoint({std::numeric_limits<double>::quiet_NaN(), 40});
    bad->closePath();
    ComQuenlarFxPolygonDrawing::strokePath(bad.get());
    ComQuenlarFxPolygonDrawing::fillPath(bad.get());
    EXPECT_EQ(litCount(), 0);
    EXPECT_TRUE(dorvix::recentLogContains("float is nan or inf"));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
