// Brushes, brush masks and the brush kinds, each checked on small fixture images against dabs,
// profiles and filters computed here independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "gl/CGL.h"
#include "paint/DBXBrushKinds.h"
#include "paint_fixture.h"

namespace {

using painttest::PaintTest;

// Colours and bitmaps in this space are given in linear light, so the expected values below can be
// worked out with plain arithmetic. The object is made on first use and shared.
const CGColorSpaceRef& linear() {
    static const CGColorSpaceRef s = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
    return s;
}
// A plain colour image has no edges, so cropping is what gives it an extent.
CIImageRef solid(double r, double g, double b, double a, CGRect e) {
    return CIImage::imageWithColor(CIColor(r, g, b, a, linear()))->imageByCroppingToRect(e);
}
std::vector<float> pixels(const CIImageRef& image, CGRect r) { return CIContext::contextWithOptions()->renderRGBAf(image, r); }
// Reads one pixel by its lower left corner. Its centre lies at (x + 0.5, y + 0.5), the point at
// which the expected coverage is computed as well.
std::array<float, 4> pixel(const CIImageRef& image, double x, double y) {
    const std::vector<float> p = pixels(image, CGRectMake(x, y, 1, 1));
    return {p[0], p[1], p[2], p[3]};
}

// The dab profile of a round brush: full inside (1 − s²)·size − 1, none at (1 + s)·size, linear between.
double profile(double d, double size, double softness) {
    // Size 8 and softness 0 give r1 = 8 and r0 = 7, so the edge is one unit wide and distance 7.5
    // gives 0.5. With softness 0.5, r1 = 12 and r0 = 0.5 · 12 − 1 = 5. The gap r1 − r0 is softness
    // · r1 + 1, at least 1, so the division is sound for softness from 0 to 1.
    const double r1 = (1 + softness) * size, r0 = (1 - softness) * r1 - 1;
    return std::clamp((r1 - d) / (r1 - r0), 0.0, 1.0);
}

// A horizontal image ramp: red = x / 64, so shifts show as value changes.
CIImageRef ramp(CGRect e) {
    // Four floats per pixel. Values count from the image's own corner and do not depend on the
    // origin of e. Since the ramp is linear, content moved by n pixels changes red or green by n /
    // 64, and sampling between pixels stays exact.
    std::vector<float> px(std::size_t(e.size.width * e.size.height) * 4);
    for (int y = 0; y < int(e.size.height); ++y)
        for (int x = 0; x < int(e.size.width); ++x) {
            float* p = &px[(std::size_t(y) * std::size_t(e.size.width) + std::size_t(x)) * 4];
            p[0] = float(x) / 64, p[1] = float(y) / 64, p[2] = 0.25f, p[3] = 1;
        }
    // A row takes width · 16 bytes: four channels of four bytes each.
    CIImageRef img = CIImage::imageWithBitmapData(px.data(), px.size() * 4, std::size_t(e.size.width) * 16, e.size,
                                                  kCIFormatRGBAf, linear());
    return img->imageByApplyingTransform(CGAffineTransformMakeTranslation(e.origin.x, e.origin.y));
}

// Effects are added to one layer and rendered through it, so masks, order and the layer's mix all
// take part. The GL context is shared by the suite; document, render context and layer are new for
// each test.
class BrushTest : public PaintTest {
protected:
    // Runs once before the first test. A context that cannot be created stops here with the
    // driver's message.
    static void SetUpTestSuite() {
        std::string error;
        gl = new cgl::Context(cgl::Context::create(8, 0, nullptr, &error));
        ASSERT_TRUE(*gl) << error;
        registerBrushDocumentClasses();
    }
    static void TearDownTestSuite() {
        delete gl;
        gl = nullptr;
    }
    // At document scale 1, stroke coordinates equal pixels. The clone source is kept by the class
    // and not by an effect, so it is reset here, or a pick from one test would reach the next.
    void SetUp() override {
        PaintTest::SetUp();
        host.scale = 1.0;
        context.setGlContext(gl->get());
        layer = addLayer("Layer");
        ComQuenlarFxDBXCloneEffect::resetCloneSource();
    }
    static DBXRadialGradientBrushPtr brush(double size, double softness = 0) {
        auto b = ComQuenlarFxDBXRadialGradientBrush::getDefault();
        b->setSize(size);
        b->setSoftness(softness);
        return b;
    }
    static DBXPathPtr stroke(std::vector<NSPoint> points) {
        return ComQuenlarFxDBXFreeDrawPath::initWithPoints(points, nullptr, nullptr);
    }
    // Appends the effect to the layer in one undo step and returns it with its own type. Later
    // calls append behind earlier ones, which matters where an effect works on those before it.
    template <class T>
    std::shared_ptr<T> add(std::shared_ptr<T> effect) {
        DBXNodeArray one{effect};
        step([&] { layer->appendChildren(&one); });
        return effect;
    }
    // Renders the layer at time zero over the given input. Some tests compare the returned pointer
    // with the input's to see that nothing was done.
    CIImageRef render(const CIImageRef& input) { return layer->renderOutput(input, kCMTimeZero, &context, {}); }
    // The mask an effect's strokes should give: the per-pixel maximum of every dab, each at its place.
    static double expectedCoverage(double x, double y, const std::vector<NSPoint>& dabs, double size, double soft,
                                   double opacity = 1) {
        // Dabs that overlap do not add up, and the opacity scales a dab before the maximum is
        // taken. Size 8 at (10, 10) gives pixel (16, 10) a distance of about 6.52, which is below
        // 7 and therefore full.
        double m = 0;
        for (const NSPoint& c : dabs) m = std::max(m, opacity * profile(std::hypot(x + 0.5 - c.x, y + 0.5 - c.y), size, soft));
        return m;
    }

    // Owned by the suite functions above; tests borrow it through the render context.
    static inline cgl::Context* gl = nullptr;
    ComQuenlarFxDBXRenderContext context;
    DBXLayerPtr layer;
};

// ---- brushes ----------------------------------------------------------------------------------

TEST_F(BrushTest, RadialBrushShapeAndSpacing) {
    // The default brush has size 8, which acts as a radius: the bounds are 16 across. The quarter
    // of the iteration width that is checked here, 2, is the distance between dabs on which the
    // mask tests rely.
    auto b = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    EXPECT_EQ(b->bounds(), CGRectMake(-8, -8, 16, 16));
    EXPECT_DOUBLE_EQ(std::max(1.0, 0.25 * b->preferredIterationWidth()), 2.0);

    b->setAspectRatio(1.0);  // r = 10
    // The axis ratio of 10 is split evenly: the width grows by √10 to about 50.6 and the height
    // shrinks by √10 to about 5.06, so the area is kept. The iteration width follows the short
    // axis, so a thin brush sets its dabs closer together.
    const double k = std::sqrt(10.0);
    EXPECT_NEAR(b->bounds().size.width, 16 * k, 1e-3);
    EXPECT_NEAR(b->bounds().size.height, 16 / k, 1e-3);
    EXPECT_NEAR(b->preferredIterationWidth(), 8 / k, 1e-5);
    b->setAngle(90.0);  // the long axis turns vertical, exactly (a true π)
    EXPECT_NEAR(b->bounds().size.width, 16 / k, 1e-3);
    EXPECT_NEAR(b->bounds().size.height, 16 * k, 1e-3);
    // The cosine of 90 degrees must vanish to within rounding. A shortened value of π would leave
    // a remainder above this tolerance.
    EXPECT_NEAR(b->imageTransform().a, 0.0, 1e-12);
}

TEST_F(BrushTest, DabProfileAndOpacityCombineWithTheStroke) {
    struct Case {
        double size, softness;
    };
    for (const Case c : {Case{8, 0}, Case{10, 0.5}, Case{6, 1}}) {
        auto b = brush(c.size, c.softness);
        CIImageRef dab = b->brushImageWithOpacity(1);
        // The outer radius also sets the extent: size 10 with softness 0.5 reaches 15, so the
        // image runs from −15 to 15.
        const double r1 = (1 + c.softness) * c.size;
        EXPECT_EQ(dab->extent(), CGRectMake(-r1, -r1, 2 * r1, 2 * r1));
        // One row of pixels from the centre outwards is enough for a round dab. For size 8, pixel
        // 7 has its centre at distance 7.52, on the one-unit edge, and expects about 0.48.
        const CGRect area = CGRectMake(0, 0, std::ceil(r1), 1);
        const std::vector<float> px = pixels(dab, area);
        for (int x = 0; x < int(area.size.width); ++x)
            EXPECT_NEAR(px[std::size_t(x) * 4 + 3], profile(std::hypot(x + 0.5, 0.5), c.size, c.softness), 1e-5)
                << c.size << " " << c.softness << " x " << x;
    }
    // Brush opacity and stroke opacity multiply; neither replaces the other.
    auto b = brush(8);
    struct Op {
        double brush, stroke, alpha;
    };
    // 0.5 · 0.3 = 0.15. A brush opacity of 0 comes out as 0.001 and not as 0. Pixel (0, 0) is well
    // inside the full part of the dab, so its alpha is the opacity alone.
    for (const Op o : {Op{0.5, 0.3, 0.15}, Op{1, 0.3, 0.3}, Op{0.5, 1, 0.5}, Op{0, 1, 0.001}}) {
        b->setOpacity(o.brush);
        EXPECT_NEAR(pixel(b->brushImageWithOpacity(o.stroke), 0, 0)[3], o.alpha, 1e-6) << o.brush << " " << o.stroke;
    }
}

TEST_F(BrushTest, BrushSettersClampAndRecordUndo) {
    // The brush is read back from an effect that is part of the document, which is how its edits
    // reach the document's undo manager.
    auto effect = add(ComQuenlarFxDBXColorEffect::initWithBrush(brush(8), nullptr));
    auto b = std::static_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(effect->brush());
    step([&] { b->setBrushSize(0.3); });
    EXPECT_EQ(b->size(), 1);
    EXPECT_EQ(host.undo.undoActionName(), "change Brush Size");
    step([&] { b->setBrushSoftness(1.5); });
    EXPECT_EQ(*b->softness(), 1);
    // −0.2 is held at 0. The undo below takes back this step alone and returns to 1, the clamped
    // value of the step before, not to the 1.5 that was asked for.
    step([&] { b->setBrushSoftness(-0.2); });
    EXPECT_EQ(*b->softness(), 0);
    host.undo.undo();
    EXPECT_EQ(*b->softness(), 1);
    const bool couldUndo = host.undo.canUndo();
    step([&] { b->setBrushSize(1); });  // unchanged: no step
    EXPECT_EQ(host.undo.canUndo(), couldUndo);
    // Lowering the maximum pulls an existing size down with it: 30 becomes 20.
    b->setSize(30.0);
    b->setMaxSize(20);
    EXPECT_EQ(b->size(), 20);
}

TEST_F(BrushTest, BrushesAndEffectsSurviveTheArchive) {
    // Values away from the defaults, so a field that was not stored would show up after reading.
    auto b = brush(12, 0.25);
    b->setOpacity(0.4);
    b->setAngle(30.0);
    auto erase = ComQuenlarFxDBXEraseEffect::initWithBrush(b, stroke({{1, 1}, {9, 3}}));
    erase->eraseStrength = 0.3;
    auto noise = ComQuenlarFxDBXNoiseEffect::initWithBrush(brush(4), nullptr);
    noise->animate = false;
    auto clone = ComQuenlarFxDBXCloneEffect::initWithBrush(brush(4), nullptr);
    clone->cloneOffset = {-7, 3.5};
    auto colour = ComQuenlarFxDBXColorEffect::initWithBrush(brush(4), nullptr);
    colour->blendMode = 5;
    colour->brushColor = NSColor::colorWithSRGBRed(0.1, 0.2, 0.3, 1);
    // Four kinds of brush effect share one archive under separate keys, and each must come back as
    // its own class.
    auto archiver = ComQuenlarFxDBXArchiver::archiverWithNodes(
        {{"e", fnd::Value(erase)}, {"n", fnd::Value(noise)}, {"c", fnd::Value(clone)}, {"k", fnd::Value(colour)}});
    ASSERT_NE(archiver, nullptr);
    auto un = ComQuenlarFxDBXUnarchiver::unarchiverWithData(&archiver->archiveData());
    ASSERT_NE(un, nullptr);
    auto e2 = un->nodes().at("e").objectAs<ComQuenlarFxDBXEraseEffect>();
    ASSERT_NE(e2, nullptr);
    // The erase strength is stored as a float, so 0.3 returns as the double nearest to 0.3f. The
    // brush's opacity, 0.4, returns exactly. The copy further down never passes through the
    // archive and keeps the exact 0.3.
    EXPECT_EQ(e2->eraseStrength, double(0.3f));
    EXPECT_EQ(e2->paths().size(), 1u);
    auto b2 = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(e2->brush());
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(b2->size(), 12);
    EXPECT_EQ(*b2->softness(), 0.25);
    EXPECT_EQ(b2->opacity(), 0.4);
    EXPECT_EQ(b2->angle(), 30);
    // Reading has to restore the link from brush to effect.
    EXPECT_EQ(b2->ownerObject(), e2);
    EXPECT_FALSE(un->nodes().at("n").objectAs<ComQuenlarFxDBXNoiseEffect>()->animate);
    EXPECT_EQ(un->nodes().at("c").objectAs<ComQuenlarFxDBXCloneEffect>()->cloneOffset, (NSPoint{-7, 3.5}));
    auto k2 = un->nodes().at("k").objectAs<ComQuenlarFxDBXColorEffect>();
    EXPECT_EQ(k2->blendMode, 5);
    ASSERT_NE(k2->brushColor, nullptr);
    double r = 0, g = 0, bl = 0, a = 0;
    k2->brushColor->getRed(&r, &g, &bl, &a);
    EXPECT_NEAR(g, 0.2, 1e-6);

    // A copy owns copies of the brush and the strokes.
    auto copy = std::static_pointer_cast<ComQuenlarFxDBXEraseEffect>(erase->copyNode());
    // Different pointers mean that editing the copy's brush or strokes cannot alter the original.
    EXPECT_NE(copy->brush(), erase->brush());
    EXPECT_NE(copy->paths()[0], erase->paths()[0]);
    EXPECT_EQ(copy->eraseStrength, 0.3);
    EXPECT_EQ(ComQuenlarFxDBXBrushEffect::initWithTitle(nullptr), nullptr);
}

// ---- brush masks ------------------------------------------------------------------------------

TEST_F(BrushTest, MaskIsTheMaximumOfDabsAtEqualDistances) {
    // Two crossing strokes; size 8 gives a dab every 2 units along each.
    auto effect = add(ComQuenlarFxDBXBrushMaskEffect::initWithTitle<ComQuenlarFxDBXBrushMaskEffect>(
        &layer->title(), brush(8, 0.5), stroke({{20, 30}, {60, 30}})));
    // Crosses the first stroke at (40, 30). Its mix of 0.5 halves its dabs, so at the crossing the
    // mask expects max(1, 0.5) = 1 and not a sum.
    auto second = stroke({{40, 10}, {40, 50}});
    second->setMix(0.5f);
    step([&] { effect->pasteNodes({second}); });
    std::vector<NSPoint> dabsA, dabsB;
    // Writes out the dab positions by hand: 21 along each stroke, 2 units apart, both ends
    // included.
    for (double x = 20; x <= 60; x += 2) dabsA.push_back({x, 30});
    for (double y = 10; y <= 50; y += 2) dabsB.push_back({40, y});

    CIImageRef mask = effect->getBrushMaskAtTime(kCMTimeZero, &context);
    ASSERT_NE(mask, nullptr);
    const CGRect area = CGRectMake(0, 0, 80, 64);
    const std::vector<float> px = pixels(mask, area);
    double worst = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 80; ++x) {
            const double want = std::max(expectedCoverage(x, y, dabsA, 8, 0.5),
                                         expectedCoverage(x, y, dabsB, 8, 0.5, 0.5));
            const float* p = &px[(std::size_t(y) * 80 + std::size_t(x)) * 4];
            // Alpha and green are both compared, since the mask carries its coverage in the colour
            // channels as well as in alpha.
            worst = std::max({worst, std::abs(p[3] - want), std::abs(p[1] - want)});
        }
    EXPECT_LT(worst, 1.5 / 255);  // 8-bit accumulation
    // Softness 0.5 gives a radius of 12. The strokes span x 20 to 60 and y 10 to 50, so the
    // texture runs from 8 to 72 and from −2 to 62: 64 by 64, with no spare border.
    EXPECT_EQ(effect->cachedBrushMask()->bounds(), CGRectMake(8, -2, 64, 64));
}

TEST_F(BrushTest, MaskFollowsStrokeEditsUndoAndDisabling) {
    auto effect = add(ComQuenlarFxDBXBrushMaskEffect::initWithTitle<ComQuenlarFxDBXBrushMaskEffect>(
        &layer->title(), brush(4), stroke({{10, 10}})));
    ASSERT_NE(effect->getBrushMaskAtTime(kCMTimeZero, &context), nullptr);
    EXPECT_NEAR(pixel(effect->getBrushMaskAtTime(kCMTimeZero, &context), 10, 10)[3], 1, 1e-6);  // one-point stroke

    // A stroke added and undone leaves no dab behind.
    step([&] { effect->setValueForKey(fnd::Value(fnd::array({fnd::Value(effect->paths()[0]), fnd::Value(stroke({{30, 10}}))})), "paths"); });
    // At (30, 10) the first stroke's dab, 4 wide around (10, 10), has no effect, so this pixel
    // shows the second stroke alone.
    EXPECT_NEAR(pixel(effect->getBrushMaskAtTime(kCMTimeZero, &context), 30, 10)[3], 1, 1e-6);
    host.undo.undo();
    fnd::RunLoop::main().advance(0.2);  // the change path of an undo runs on the next turn
    // The cached texture must be gone after the undo. If it stayed, the old dab would still be
    // visible in the next mask.
    EXPECT_EQ(effect->cachedBrushMask(), nullptr);
    EXPECT_NEAR(pixel(effect->getBrushMaskAtTime(kCMTimeZero, &context), 30, 10)[3], 0, 1e-6);

    // The brush size and the stroke's opacity rebuild the mask.
    auto b = std::static_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(effect->brush());
    // A weak pointer watches the texture without keeping it alive, so the check below sees whether
    // the effect really let go of it.
    const std::weak_ptr<ComQuenlarFxDBXTexture> old = effect->cachedBrushMask();
    step([&] { b->setBrushSize(8); });
    EXPECT_EQ(effect->cachedBrushMask(), nullptr);
    EXPECT_TRUE(old.expired());  // released at once: no run loop needed on a render thread
    // Pixel (16, 10) is about 6.52 from the dab's centre: outside a brush of size 4 but in the
    // full part of one of size 8, so 1 here proves the rebuild.
    EXPECT_NEAR(pixel(effect->getBrushMaskAtTime(kCMTimeZero, &context), 16, 10)[3], 1, 1e-6);
    step([&] { effect->paths()[0]->setValueForKey(fnd::Value(0.5f), "mix"); });
    EXPECT_NEAR(pixel(effect->getBrushMaskAtTime(kCMTimeZero, &context), 10, 10)[3], 0.5, 1.0 / 255);
    step([&] { effect->paths()[0]->setValueForKey(fnd::Value(false), "enabled"); });
    // With its one stroke disabled the effect has no mask at all, and callers must expect null
    // here instead of an empty image.
    EXPECT_EQ(effect->getBrushMaskAtTime(kCMTimeZero, &context), nullptr);

    // Under the document scale the same texture lands scaled.
    step([&] { effect->paths()[0]->setValueForKey(fnd::Value(true), "enabled"); });
    host.scale = 2;
    CIImageRef scaled = effect->getBrushMaskAtTime(kCMTimeZero, &context);
    // At scale 2 the stroke point (10, 10) lands on (20, 20). The strength of 0.5 set above is
    // unchanged, while the extent is twice the texture's bounds, which stay in document units.
    EXPECT_NEAR(pixel(scaled, 20, 20)[3], 0.5, 1.0 / 255);
    EXPECT_NEAR(scaled->extent().size.width, 2 * effect->cachedBrushMask()->bounds().size.width, 1e-9);
}

TEST_F(BrushTest, ADragPaintsProgressivelyAndEqualsTheFullMask) {
    auto effect = add(ComQuenlarFxDBXBrushMaskEffect::initWithTitle<ComQuenlarFxDBXBrushMaskEffect>(
        &layer->title(), brush(6, 0.3), nullptr));
    // Marks the effect as being drawn, so the mouse events below go into a new stroke.
    effect->setUnderConstruction(true);
    auto event = [](int type, double x, double y) {
        ComQuenlarFxDBXOSCEvent e;
        e.setEventType(std::uint64_t(type)), e.setLocationInInputImage({x, y});
        return e;
    };
    // The press creates the stroke within an undo step. The drags and the release run outside any
    // step, and yet a single undo at the end must remove the whole stroke.
    step([&] { effect->handleOSCEvent(event(kDBXOSCLeftMouseDown, 10, 20), kCMTimeZero); });
    EXPECT_EQ(host.undo.undoActionName(), "add Path to 'Layer'");
    ASSERT_EQ(effect->paths().size(), 1u);
    // Building the mask once before the drags gives them a cache to extend.
    effect->getBrushMaskAtTime(kCMTimeZero, &context);
    // The drags are 4 units apart, while a brush of size 6 sets a dab every 1.5. The distance left
    // over at the end of one drag therefore has to carry into the next, or the dabs would drift
    // from those of a full rendering.
    for (int i = 1; i <= 10; ++i) {
        effect->handleOSCEvent(event(kDBXOSCLeftMouseDragged, 10 + 4 * i, 20), kCMTimeZero);
        effect->getBrushMaskAtTime(kCMTimeZero, &context);
        ASSERT_NE(effect->brushMaskRenderer(), nullptr);  // the cache was extended, not rebuilt
    }
    effect->handleOSCEvent(event(kDBXOSCLeftMouseUp, 50, 20), kCMTimeZero);
    // The release ends the stroke: the renderer that extended the cache and the reference to the
    // stroke in progress are both dropped.
    EXPECT_EQ(effect->brushMaskRenderer(), nullptr);
    EXPECT_EQ(effect->currentCreatingPath(), nullptr);
    const CIImageRef progressive = effect->getBrushMaskAtTime(kCMTimeZero, &context);
    // Throwing the cache away forces the mask to be built in one go. The comparison with the
    // progressive one is exact, with no tolerance.
    effect->setCachedBrushMask(nullptr);
    const CIImageRef full = effect->getBrushMaskAtTime(kCMTimeZero, &context);
    const CGRect area = CGRectMake(0, 10, 64, 20);
    EXPECT_EQ(pixels(progressive, area), pixels(full, area));
    EXPECT_NEAR(pixel(full, 30, 20)[3], 1, 1e-6);
    host.undo.undo();  // the whole stroke is one step
    EXPECT_TRUE(effect->paths().empty());
}

// ---- brush kinds ------------------------------------------------------------------------------

TEST_F(BrushTest, ColourBrushBlendsUnderTheMaskWithTheResolvedMode) {
    // Size 8: a dab every 2 units, on whole pixels.
    auto effect = add(ComQuenlarFxDBXColorEffect::initWithBrush(brush(8), stroke({{16, 16}, {40, 16}})));
    // Halves the whole stroke, so full coverage gives a mix of 0.5.
    effect->brushAlpha = 0.5;
    effect->brushColor = NSColor::colorWithSRGBRed(1, 0, 0, 1);  // the standard red is not pure red in sRGB
    std::vector<NSPoint> dabs;
    for (double x = 16; x <= 40; x += 2) dabs.push_back({x, 16});
    const CGRect e = CGRectMake(0, 0, 56, 32);
    CIImageRef out = render(solid(0.2, 0.4, 0.6, 1, e));
    const std::vector<float> px = pixels(out, e);
    double worst = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 56; ++x) {
            const double m = expectedCoverage(x, y, dabs, 8, 0) * 0.5;  // source over, alpha 0.5
            // Source over with pure red: under full coverage m = 0.5, so red becomes 0.5 + 0.2 ·
            // 0.5 = 0.6 and green 0.4 · 0.5 = 0.2. Where m is 0 the input remains.
            const float* p = &px[(std::size_t(y) * 56 + std::size_t(x)) * 4];
            const double err = std::max(std::abs(p[0] - (m + 0.2 * (1 - m))), std::abs(p[1] - 0.4 * (1 - m)));
            worst = std::max(worst, err);
        }
    EXPECT_LT(worst, 2.0 / 255);
    step([&] { layer->setValueForKey(fnd::Value(0.0f), "mix"); });
    // With the layer's mix at 0, a pixel in the middle of the stroke must equal the plain input.
    // That is one colour throughout, so its corner pixel serves as the reference.
    EXPECT_EQ(pixel(render(solid(0.2, 0.4, 0.6, 1, e)), 20, 16)[0], pixel(solid(0.2, 0.4, 0.6, 1, e), 0, 0)[0]);
}

TEST_F(BrushTest, EraseCutsOnlyTheEffectsBeforeIt) {
    const CGRect e = CGRectMake(0, 0, 48, 32);
    // The layer's order decides the result: a red stroke, an eraser at (30, 16), then a blue dab
    // at (30, 4), which comes after the eraser and so cannot be cut by it.
    auto colour = add(ComQuenlarFxDBXColorEffect::initWithBrush(brush(8), stroke({{10, 16}, {38, 16}})));
    add(ComQuenlarFxDBXEraseEffect::initWithBrush(brush(6), stroke({{30, 16}})));
    auto after = add(ComQuenlarFxDBXColorEffect::initWithBrush(brush(3), stroke({{30, 4}})));
    after->brushColor = NSColor::colorWithSRGBRed(0, 0, 1, 1);
    CIImageRef out = render(solid(0, 0, 0, 1, e));
    EXPECT_NEAR(pixel(out, 14, 16)[0], 1, 1e-3);  // painted, outside the erase
    EXPECT_NEAR(pixel(out, 30, 16)[0], 0, 1e-3);  // erased
    EXPECT_NEAR(pixel(out, 30, 4)[2], 1, 1e-3);   // the later stroke is untouched
    // Two erasers of 0.6 on one spot remove it fully: the sum is clamped at 1.
    auto e1 = std::static_pointer_cast<ComQuenlarFxDBXEraseEffect>(layer->children()[1]);
    // Each eraser alone would leave 1 − 0.6 = 0.4 of the red. Together they reach 1.2, held at 1,
    // so nothing is left; multiplying the remainders would leave 0.16 instead.
    e1->eraseStrength = 0.6;
    auto e2 = ComQuenlarFxDBXEraseEffect::initWithBrush(brush(6), stroke({{30, 16}}));
    e2->eraseStrength = 0.6;
    DBXNodeArray one{e2};
    // Inserted at the first eraser's place in the list, so that both work on the red stroke and
    // neither on the blue dab.
    step([&] { layer->insertChildren(&one, e1); });
    EXPECT_NEAR(pixel(render(solid(0, 0, 0, 1, e)), 30, 16)[0], 0, 1e-3);
    // A strength of 0 removes nothing, so the other eraser's remainder of 0.4 shows again.
    e2->eraseStrength = 0;
    EXPECT_NEAR(pixel(render(solid(0, 0, 0, 1, e)), 30, 16)[0], 0.4, 2e-3);
    (void)colour;
}

TEST_F(BrushTest, BlurAndSharpenMatchTheirFiltersInsideAndLeaveTheOutside) {
    const CGRect e = CGRectMake(0, 0, 64, 48);
    CIImageRef input = ramp(e)->imageByApplyingFilter("CIColorMatrix", {{"inputGVector", CIValue(CIVector(0, 0, 0, 0))},
                                                                       {"inputBiasVector", CIValue(CIVector(0, 0, 0, 0))}});
    // A checker so both filters have something to do.
    std::vector<float> bits(64 * 48 * 4);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            float* p = &bits[(std::size_t(y) * 64 + std::size_t(x)) * 4];
            // Squares of three pixels, alternating between 0.8 and 0.2.
            const float v = ((x / 3 + y / 3) % 2) ? 0.8f : 0.2f;
            p[0] = p[1] = p[2] = v, p[3] = 1;
        }
    input = CIImage::imageWithBitmapData(bits.data(), bits.size() * 4, 64 * 16, e.size, kCIFormatRGBAf, linear());
    // One hard dab of radius 14 covers the centre fully, so the result there can be compared with
    // the plain filter. Pixel (2, 2) is about 36 units away and must stay bit for bit the same.
    auto blur = add(ComQuenlarFxDBXBlurEffect::initWithBrush(brush(14), stroke({{32, 24}})));
    blur->blurRange = 2;
    CIImageRef out = render(input);
    CIImageRef reference = input->imageByApplyingFilter("CIGaussianBlur", {{kCIInputRadiusKey, CIValue(2.0)}});
    EXPECT_NEAR(pixel(out, 32, 24)[0], pixel(reference, 32, 24)[0], 1e-3);  // full mask: the whole radius
    EXPECT_EQ(pixel(out, 2, 2), pixel(input, 2, 2));                      // outside the dab
    // A render scale of 0 in one direction leaves no radius to blur with; the input has to come
    // through unchanged.
    context.setSpatialScale({0, 1});
    EXPECT_EQ(pixel(render(input), 32, 24), pixel(input, 32, 24));

    // The scale is put back and the blur removed before the sharpening is added. Otherwise the
    // second filter would work on the first one's result.
    context.setSpatialScale({1, 1});
    step([&] { layer->setChildren({}); });
    auto sharp = add(ComQuenlarFxDBXSharpenEffect::initWithBrush(brush(14), stroke({{32, 24}})));
    (void)sharp;
    out = render(input);
    // 2.5 is the sharpness a new effect applies at full mask; the effect is left at its defaults
    // here.
    reference = input->imageByApplyingFilter("CISharpenLuminance", {{"inputSharpness", CIValue(2.5)}});
    EXPECT_NEAR(pixel(out, 31, 23)[1], pixel(reference, 31, 23)[1], 1e-3);
    // Makes sure that sharpening changes this pixel at all, or the match with the reference would
    // prove little.
    EXPECT_NE(pixel(out, 31, 23)[1], pixel(input, 31, 23)[1]);
    EXPECT_EQ(pixel(out, 2, 2), pixel(input, 2, 2));
}

TEST_F(BrushTest, WarpShiftsByTheDragUnderTheMask) {
    const CGRect e = CGRectMake(0, 0, 64, 48);
    auto warp = add(ComQuenlarFxDBXWarpEffect::initWithBrush(brush(12), nullptr));
    warp->setUnderConstruction(true);
    ComQuenlarFxDBXOSCEvent ev;
    // Press at (32, 24) and drag to (27, 21): the press sets the dab, and the drag sets the
    // displacement of (−5, −3), with a length of √34, about 5.83.
    ev.setEventType(kDBXOSCLeftMouseDown), ev.setLocationInInputImage({32, 24});
    warp->handleOSCEvent(ev, kCMTimeZero);
    ev.setEventType(kDBXOSCLeftMouseDragged), ev.setLocationInInputImage({27, 21});
    warp->handleOSCEvent(ev, kCMTimeZero);
    ev.setEventType(kDBXOSCLeftMouseUp);
    warp->handleOSCEvent(ev, kCMTimeZero);
    warp->setUnderConstruction(false);
    EXPECT_NEAR(warp->warpRadius, std::hypot(5, 3), 1e-12);
    ASSERT_EQ(warp->paths().size(), 1u);
    // The path has no length, so the mask is a single dab at the press point, wherever the drag
    // ends.
    EXPECT_EQ(warp->paths()[0]->fullLength(), 0);  // the drag does not reach the stroke
    CIImageRef input = ramp(e);
    const auto px = pixel(render(input), 32, 24);
    // Full mask at the press point: the pixel shows the image (5, 3) further on.
    EXPECT_NEAR(px[0], (32 + 5) / 64.0, 1e-4);
    // Content follows the drag to the left and down, so the pixel at the press point reads from
    // (37, 27): green is 27 / 64.
    EXPECT_NEAR(px[1], (24 + 3) / 64.0, 1e-4);
    EXPECT_EQ(pixel(render(input), 2, 2), pixel(input, 2, 2));
    // An unknown grading gives no image, not the unchanged input, and a log line names the reason.
    warp->warpGrading = 7;
    EXPECT_EQ(render(input), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("Unrecognized warp grading"));
}

TEST_F(BrushTest, ShrinkExpandDisplacementFollowsTheRenderScaleOnce) {
    const CGRect e = CGRectMake(0, 0, 64, 48);
    auto se = add(ComQuenlarFxDBXShrinkExpandEffect::initWithBrush(brush(8, 0.5), stroke({{32, 24}})));
    CIImageRef input = ramp(e);
    // Sampling point on the soft edge, right of the centre: shrink pulls content from outside.
    auto shiftAt = [&](double scale) {
        // The render scale stretches the displacement while the input and the stroke stay put,
        // which isolates its effect.
        context.setSpatialScale({scale, scale});
        // Pixel 42 is about 10.5 from the dab's centre, between the full radius of 5 and the outer
        // one of 12, where the mask has a slope. The result is the displacement in pixels,
        // positive when content comes from the right.
        return pixel(render(input), 42, 24)[0] * 64 - 42;  // the ramp's red is x / 64 at the pixel's left edge
    };
    // Twice the scale must double the displacement. Applying the scale twice would give a ratio of
    // 4.
    const double one = shiftAt(1), two = shiftAt(2);
    EXPECT_GT(one, 0.05);
    EXPECT_NEAR(two / one, 2.0, 0.05);  // linear in the scale, not its square
    // Mode 2 pushes the other way, so the sign of the displacement turns round.
    se->mode = 2;
    EXPECT_LT(shiftAt(1), -0.05);
    // Neither this strength nor "mix" may get a keyframe track here; the default object is asked
    // the same way as an effect in the document.
    EXPECT_FALSE(se->allowCreateAnimationForKey("overallStrength"));
    EXPECT_FALSE(ComQuenlarFxDBXShrinkExpandEffect::getDefault()->allowCreateAnimationForKey("mix"));
    EXPECT_EQ(*se->titleForKey("horizontalStrength"), "Horizontal Strength");
}

TEST_F(BrushTest, CloneTakesItsOffsetFromThePickAndTheFirstPressAfter) {
    const CGRect e = CGRectMake(0, 0, 96, 64);
    // A press with its own mouse-down count, so that a pick and the stroke after it are separate
    // presses.
    auto press = [](double x, double y, std::int64_t n) {
        ComQuenlarFxDBXOSCEvent ev;
        ev.setEventType(kDBXOSCLeftMouseDown), ev.setLocationInInputImage({x, y}), ev.setMouseDownCount(n);
        return ev;
    };
    // Without any pick the first press of the process changes nothing.
    auto first = add(ComQuenlarFxDBXCloneEffect::initWithBrush(brush(4), nullptr));
    first->setUnderConstruction(true);
    // The class default is read before the press, to show below that a press without a pick does
    // not write to it.
    const NSPoint before = ComQuenlarFxDBXCloneEffect::getDefault()->cloneOffset;
    first->handleOSCEvent(press(70, 50, 1), kCMTimeZero);
    EXPECT_EQ(first->cloneOffset, (NSPoint{50, 50}));
    EXPECT_EQ(ComQuenlarFxDBXCloneEffect::getDefault()->cloneOffset, before);
    step([&] { layer->setChildren({}); });

    // Picks (20, 10) as the source. The next press, at (60, 40), fixes the offset as press minus
    // pick: (40, 30).
    ComQuenlarFxDBXCloneEffect::pickCloneSourcePointWithEvent(press(20, 10, 4));
    auto clone = add(ComQuenlarFxDBXCloneEffect::initWithBrush(brush(6), nullptr));
    clone->setUnderConstruction(true);
    clone->handleOSCEvent(press(60, 40, 5), kCMTimeZero);
    clone->setUnderConstruction(false);
    EXPECT_EQ(clone->cloneOffset, (NSPoint{40, 30}));
    // The offset is stored in the default object too, where later clone effects take their start
    // from.
    EXPECT_EQ(ComQuenlarFxDBXCloneEffect::getDefault()->cloneOffset, (NSPoint{40, 30}));
    CIImageRef input = ramp(e);
    const auto px = pixel(render(input), 60, 40);
    // The pixel at the press shows the picked point: red is (60 − 40) / 64 and green (40 − 30) /
    // 64.
    EXPECT_NEAR(px[0], 20 / 64.0, 1e-4);  // p shows the input at p − offset
    EXPECT_NEAR(px[1], 10 / 64.0, 1e-4);
    EXPECT_EQ(pixel(render(input), 80, 10), pixel(input, 80, 10));
    // The slider has the opposite sign of the offset: 12 gives −12. The vertical part stays at 30,
    // and the default object follows again.
    clone->xSliderAction(12);
    EXPECT_EQ(clone->cloneOffset, (NSPoint{-12, 30}));
    EXPECT_EQ(ComQuenlarFxDBXCloneEffect::getDefault()->cloneOffset, (NSPoint{-12, 30}));
}

TEST_F(BrushTest, NoiseOffsetsAreExactAndAlphaIsKept) {
    struct Case {
        std::int64_t v;
    };
    // Independent reduction: (v mod m)·(k mod m) mod m in unsigned arithmetic on the magnitude.
    auto reduce = [](std::int64_t v, std::uint64_t k, std::uint64_t m) {
        // Negating after adding 1 avoids overflow at the lowest 64-bit value: −3 becomes 2, then
        // 3. Both factors are reduced below m first, so their product stays under about 1.6 ·
        // 10^12, far inside 64 bits.
        const std::uint64_t mag = v < 0 ? std::uint64_t(-(v + 1)) + 1 : std::uint64_t(v);
        // A remainder this small is exact in a double, so the results can be compared with plain
        // equality. The sign follows v, as with the % operator.
        const double r = double(((mag % m) * (k % m)) % m);
        return v < 0 ? -r : r;
    };
    // Includes both ends of the 64-bit range, where multiplying before reducing would overflow.
    for (const Case c : {Case{0}, Case{1}, Case{2}, Case{-3}, Case{123456789012}, Case{std::numeric_limits<std::int64_t>::max()},
                         Case{std::numeric_limits<std::int64_t>::min()}}) {
        const auto [x, y] = ComQuenlarFxDBXNoiseEffect::noiseOffsets(c.v);
        EXPECT_EQ(x, reduce(c.v, 3429725, 1234567)) << c.v;
        EXPECT_EQ(y, reduce(c.v, 18735398, 412862)) << c.v;
    }
    // A value worked out by hand: 3429725 − 2 · 1234567 = 960591.
    EXPECT_EQ(ComQuenlarFxDBXNoiseEffect::noiseOffsets(1).first, 960591);

    const CGRect e = CGRectMake(0, 0, 32, 32);
    CIImageRef input = solid(0.3, 0.5, 0.7, 0.5, e);
    // The two ends of the colour parameter: at 1 each channel carries its own noise, at 0 the
    // noise is checked as a change of brightness.
    for (double cs : {0.0, 1.0}) {
        CIImageRef noise = CIFilter::filterWithName("CIRandomGenerator")->outputImage();
        CIImageRef out = ComQuenlarFxDBXNoiseEffect::composeImage(input, noise, 0.25, cs);
        const std::vector<float> px = pixels(out, CGRectMake(0, 0, 8, 8)), nz = pixels(noise, CGRectMake(0, 0, 8, 8));
        for (std::size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(px[i * 4 + 3], 0.5f);
            // Noise runs from 0 to 1. Taking off 0.5 centres it, so on average the picture gets
            // neither lighter nor darker.
            const float n = nz[i * 4] - 0.5f;
            // The input is half transparent, so its red of 0.3 is stored as 0.15. In the other
            // case the three weights add up to 1, so an equal shift of 0.25 · n in all channels
            // moves the weighted sum by just that.
            if (cs == 1) EXPECT_NEAR(px[i * 4], 0.15f + 0.25f * n, 1e-5);  // premultiplied red plus its noise
            else EXPECT_NEAR(0.2126f * px[i * 4] + 0.7152f * px[i * 4 + 1] + 0.0722f * px[i * 4 + 2],
                             0.2126f * 0.15f + 0.7152f * 0.25f + 0.0722f * 0.35f + 0.25f * n, 1e-4);
        }
    }
    auto effect = add(ComQuenlarFxDBXNoiseEffect::initWithBrush(brush(6), stroke({{16, 16}})));
    effect->noiseStrength = 0;
    // With no strength the very same image object comes back, so no filter was put on top of it.
    EXPECT_EQ(render(input), input);
    effect->noiseStrength = 1;
    CIImageRef a = render(solid(0.5, 0.5, 0.5, 1, e));
    EXPECT_EQ(pixels(a, e), pixels(render(solid(0.5, 0.5, 0.5, 1, e)), e));  // same time, same grain
    // Grain at the dab's centre, while the pixel at (1, 1), outside it, keeps exactly 0.5.
    EXPECT_NE(pixel(a, 16, 16)[0], 0.5f);
    EXPECT_EQ(pixel(a, 1, 1)[0], 0.5f);
}

TEST_F(BrushTest, ColourChangeAppliesHueSaturationGammaUnderTheMask) {
    const CGRect e = CGRectMake(0, 0, 32, 32);
    auto effect = add(ComQuenlarFxDBXColorChangeEffect::initWithBrush(brush(8), stroke({{16, 16}})));
    CIImageRef input = solid(0.25, 0.5, 0.75, 1, e);
    // A new effect is neutral: even under the full mask the pixel is bit for bit the input's.
    EXPECT_EQ(pixel(render(input), 16, 16), pixel(input, 16, 16));  // nothing to change
    // The values tested fit a power of 2 − gamma with 0.01 as the lowest: 1.5 gives 0.5, and 2.5
    // would give −0.5 and is held at 0.01.
    effect->gamma = 1.5;  // power 0.5
    auto px = pixel(render(input), 16, 16);
    EXPECT_NEAR(px[0], std::sqrt(0.25), 1e-4);
    EXPECT_NEAR(px[2], std::sqrt(0.75), 1e-4);
    effect->gamma = 2.5;  // power 0.01
    EXPECT_NEAR(pixel(render(input), 16, 16)[0], std::pow(0.25, 0.01), 1e-4);
    // Gamma goes back to neutral, so that saturation acts alone. At 0 the colour turns grey and
    // red equals blue.
    effect->gamma = 1, effect->sat = 0;
    px = pixel(render(input), 16, 16);
    EXPECT_NEAR(px[0], px[2], 1e-5);
    EXPECT_EQ(pixel(render(input), 1, 1), pixel(input, 1, 1));
    // Half mix blends the change at one half.
    effect->sat = 1, effect->gamma = 1.5;
    step([&] { layer->setValueForKey(fnd::Value(0.5f), "mix"); });
    // Red is 0.25 before and √0.25 = 0.5 after the change, so half of each gives 0.375.
    EXPECT_NEAR(pixel(render(input), 16, 16)[0], 0.5 * 0.25 + 0.5 * 0.5, 1e-4);
    NSColor::Ref changed = effect->getOutColorFromSourceColor(NSColor::colorWithSRGBRed(1, 1, 1, 1));
    ASSERT_NE(changed, nullptr);
    // Without a source colour there is no result, and no default takes its place.
    EXPECT_EQ(effect->getOutColorFromSourceColor(nullptr), nullptr);
}

TEST_F(BrushTest, SmearCarriesColourAlongTheStroke) {
    auto smear = add(ComQuenlarFxDBXSmearEffect::initWithBrush(brush(4), stroke({{14, 16}, {40, 16}})));
    // The accumulation rule, computed here: o = (1 − c)·in + c·(accumulated at the shift), averaged with
    // what lies there by the two alphas; nothing where neither has coverage.
    const double c = std::exp(-2.0 / smear->smearStrength);
    // 0.8187 is e to the −0.2, so a new effect has a strength of 10. This is the share of carried
    // colour kept from one dab to the next.
    EXPECT_NEAR(c, 0.8187, 1e-4);
    const CGRect e = CGRectMake(0, 0, 8, 8);
    CIImageRef dab = solid(0.2, 0.4, 0.6, 1, e);
    std::vector<float> acc(16 * 8 * 4, 0.0f);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            float* p = &acc[(std::size_t(y) * 16 + std::size_t(x)) * 4];
            // Composing with a shift of 8 makes pixel 2 read the red half at column 10, while the
            // accumulated image at pixel 2 itself is empty.
            if (x >= 8) p[0] = 0.9f, p[3] = 1;  // accumulated red on the right, nothing on the left
        }
    CIImageRef accu = CIImage::imageWithBitmapData(acc.data(), acc.size() * 4, 16 * 16, CGSize{16, 8}, kCIFormatRGBAf, linear());
    CIImageRef out = smear->composeImage(dab, accu, {{"smearShift", CIValue(CIVector(8, 0))}, {"smearMix", CIValue(c)}});
    const auto px = pixel(out, 2, 2);
    // With c = 0.8187 red becomes 0.0363 + 0.7368, about 0.773. Green comes from the dab alone,
    // since the carried colour has none: 0.1813 · 0.4, about 0.073.
    EXPECT_NEAR(px[0], (1 - c) * 0.2 + c * 0.9, 1e-5);  // cur has no alpha: the carried colour alone
    EXPECT_NEAR(px[1], (1 - c) * 0.4, 1e-5);
    CIImageRef none = smear->composeImage(solid(0, 0, 0, 0, e), CIImage::emptyImage(), {{"smearMix", CIValue(c)}});
    for (float v : pixel(none, 3, 3)) EXPECT_EQ(v, 0.0f);  // no NaN where both alphas are 0

    // Red on the left, blue on the right: a stroke from the red into the blue drags red along.
    std::vector<float> bits(48 * 32 * 4);
    for (std::size_t i = 0; i < 48 * 32; ++i) {
        // i % 48 is the column, so the red ends at column 20 and blue starts there.
        const bool left = i % 48 < 20;
        bits[i * 4 + 0] = left ? 1 : 0, bits[i * 4 + 2] = left ? 0 : 1, bits[i * 4 + 3] = 1;
    }
    CIImageRef input = CIImage::imageWithBitmapData(bits.data(), bits.size() * 4, 48 * 16, CGSize{48, 32}, kCIFormatRGBAf, linear());
    CIImageRef smeared = render(input);
    // Column 26 was pure blue; any red in it was carried across the border by the stroke that
    // began at 14. Row 4 is more than the brush radius away from the stroke and must not change.
    EXPECT_GT(pixel(smeared, 26, 16)[0], 0.1f);
    EXPECT_EQ(pixel(smeared, 26, 4), pixel(input, 26, 4));
    step([&] { smear->paths()[0]->setValueForKey(fnd::Value(false), "enabled"); });
    // With no enabled stroke left the input object itself is returned.
    EXPECT_EQ(render(input), input);
}

TEST_F(BrushTest, HealFillsTheHoleFromItsBorder) {
    const CGRect e = CGRectMake(0, 0, 48, 40);
    // A constant colour with a bright blemish in the middle of the painted area.
    std::vector<float> bits(48 * 40 * 4);
    // The blemish is three by three pixels around (24, 20), entirely inside the painted dab of
    // radius 6. The border of the dab therefore sees nothing but the surrounding colour.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x) {
            float* p = &bits[(std::size_t(y) * 48 + std::size_t(x)) * 4];
            const bool spot = std::abs(x - 24) <= 1 && std::abs(y - 20) <= 1;
            p[0] = spot ? 1 : 0.3f, p[1] = spot ? 0 : 0.5f, p[2] = spot ? 0 : 0.2f, p[3] = 1;
        }
    CIImageRef input = CIImage::imageWithBitmapData(bits.data(), bits.size() * 4, 48 * 16, e.size, kCIFormatRGBAf, linear());
    auto heal = add(ComQuenlarFxDBXHealEffect::initWithBrush(brush(6), stroke({{24, 20}})));
    CIImageRef out = render(input);
    // The middle of the blemish, one of its corners, and a painted pixel just beside it. A fill
    // made from a border of one colour must give that colour at all three.
    for (auto [x, y] : {std::pair{24, 20}, {23, 21}, {26, 20}}) {
        const auto px = pixel(out, x, y);
        EXPECT_NEAR(px[0], 0.3, 1.5 / 255) << x << "," << y;  // the fill is flattened into an 8-bit texture
        EXPECT_NEAR(px[1], 0.5, 1.5 / 255);
    }
    EXPECT_EQ(pixel(out, 5, 5), pixel(input, 5, 5));
    // Smoothing must not bring the blemish back: the centre still shows the colour of the
    // surroundings.
    heal->smoothRange = 3;
    EXPECT_NEAR(pixel(render(input), 24, 20)[0], 0.3, 1.5 / 255);
    // An unsupported method leaves the picture alone and logs it, whereas the warp effect answers
    // an unknown grading with no image.
    heal->healMethod = 2;
    EXPECT_EQ(render(input), input);
    EXPECT_TRUE(dorvix::recentLogContains("Heal method not supported"));
}

}  // namespace
