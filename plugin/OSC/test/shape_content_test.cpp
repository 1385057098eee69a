// Bézier handle images, node selection, shape images with text, and the mask parameters a shape
// hands to its document.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "appkit/NSColor.h"
#include "gl/CGL.h"
#include "gl/Framebuffer.h"
#include "misc/Log.h"
#include "osc/Shape.h"

namespace {

const int kLinear[3] = {1, 1, 1};

// Nodes run from the lower left: 0 at (lo, lo), 1 at (hi, lo), 2 at (hi, hi), 3 at (lo, hi). The
// node numbers and handle parts in the tests below depend on this order. Each record is a point
// followed by its incoming and outgoing offsets, which are zero here.
std::shared_ptr<ComQuenlarFxBezierShape> square(double lo, double hi) {
    return ComQuenlarFxBezierShape::initWithPoints({{{lo, lo}, {0, 0}, {0, 0}},
                                                    {{hi, lo}, {0, 0}, {0, 0}},
                                                    {{hi, hi}, {0, 0}, {0, 0}},
                                                    {{lo, hi}, {0, 0}, {0, 0}}},
                                                   kLinear, 0);
}

// The shift is in shape units, which are measured in bounds heights: 0.5 on a canvas 100 high
// moves a shape by 50.
ComQuenlarFxHGTransform shiftedBy(double x) {
    ComQuenlarFxHGTransform t;
    t.translateXBy(x, 0);
    return t;
}

// Channels are plain ints, so the differences taken in expectColour can go below zero before
// std::abs.
struct Rgb {
    int r, g, b;
};

TEST(ShapeHandles, TexturesAreSharedPerStateAndShowItOnTheCanvas) {
    auto node = ComQuenlarFxBezierShape::handleTextureForPart(0, false, false, false);
    ASSERT_TRUE(node);
    // Comparing the pointers, not the pixels, proves that the same state returns the same texture
    // object and that a changed flag returns another one.
    EXPECT_EQ(node, ComQuenlarFxBezierShape::handleTextureForPart(0, false, false, false));
    EXPECT_NE(node, ComQuenlarFxBezierShape::handleTextureForPart(0, true, false, false));
    EXPECT_EQ(node->size().width, 8);
    auto control = ComQuenlarFxBezierShape::handleTextureForPart(2, false, false, false);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->size().width, 6);
    // Byte 3 is the alpha of the first pixel, which lies in a corner of the 6 x 6 image.
    EXPECT_EQ(control->getBitmap()[3], 0) << "a control handle is round: its corner is clear";
    // Parts 0 and 2 gave images above; -1 and 3 lie just outside both ends of the range and must
    // be logged as well as refused.
    for (int bad : {-1, 3}) {
        dorvix::clearRecentLogLines();
        EXPECT_FALSE(ComQuenlarFxBezierShape::handleTextureForPart(bad, false, false, false));
        EXPECT_TRUE(dorvix::recentLogContains("unknown handle part"));
    }

    std::string error;
    // The framebuffer and the handle drawing need a current GL context, so a failure here ends the
    // test before the first GL call on the canvas. The framebuffer is declared after the scope and
    // is therefore destroyed first, while the context is still current.
    cgl::Context gl = cgl::Context::create(8, 0, nullptr, &error);
    ASSERT_TRUE(gl) << error;
    cgl::ContextScope scope(gl.get());
    ASSERT_TRUE(scope.ok());
    cgl::Framebuffer fb;
    ASSERT_TRUE(fb.create(64, 64, GL_RGBA8));

    // Nodes at canvas (16, 16), (48, 16), (48, 48), (16, 48).
    auto shape = square(0.25, 0.75);
    ASSERT_TRUE(shape);
    shape->setCanvasBounds({{0, 0}, {64, 64}});
    // Handle parts count from the part base: 16 plus four per node, plus the handle kind. With
    // base 2000, part 2016 is the point of node 0.
    shape->setPartBase(2000);
    // Renders one frame of handles and returns the pixels. The projection maps one canvas unit to
    // one pixel, so node positions can be used directly as pixel positions. Each call starts from
    // a transparent target, so nothing from an earlier draw can pass for a handle.
    auto draw = [&](std::int32_t activePart, double frame) {
        fb.bind();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, 64, 0, 64, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        shape->drawHandlesForRenderingWithPart(activePart, frame);
        return fb.readRGBA8();
    };
    auto at = [](const std::vector<std::uint8_t>& px, int x, int y) {
        // Four bytes a pixel and 64 pixels a row: (44, 16) starts at byte (16 * 64 + 44) * 4 =
        // 4272.
        const std::uint8_t* p = &px[(size_t(y) * 64 + x) * 4];
        return Rgb{p[0], p[1], p[2]};
    };
    auto expectColour = [&](const std::vector<std::uint8_t>& px, int x, int y, Rgb want, const char* what) {
        const Rgb got = at(px, x, y);
        // Two levels of slack per channel absorb the rounding from float colours to bytes.
        EXPECT_TRUE(std::abs(got.r - want.r) <= 2 && std::abs(got.g - want.g) <= 2 && std::abs(got.b - want.b) <= 2)
            << what << ": " << got.r << " " << got.g << " " << got.b;
    };
    const Rgb plain{255, 255, 255}, lit{255, 77, 26}, keyed{255, 220, 0}, animated{110, 170, 255}, edge{0, 0, 0};

    // Part 2016 marks node 0 as active, and the other nodes must keep their plain look in the same
    // draw.
    auto px = draw(2016, 0);
    expectColour(px, 16, 16, lit, "the active node");
    expectColour(px, 48, 16, plain, "another node");
    // The node image is 8 wide and centred on 48, so column 44 is its leftmost one, where the dark
    // border shows.
    expectColour(px, 44, 16, edge, "its edge");
    // Pixel (32, 16) is halfway along the side from node 0 to node 1. An alpha of 0 there shows
    // that only handles are drawn, not the outline.
    EXPECT_EQ(px[(size_t(16) * 64 + 32) * 4 + 3], 0) << "nothing between the handles";
    // GL errors stay recorded until read, so this one check covers the calls made so far.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    // A keyframe at frame 0: nodes are keyed there and animated elsewhere.
    shape->setKeyFraming(true);
    // Both keys hold the identity, so the nodes stay where they were and only their colour can
    // change with the frame. Keyframing has to be on first, or the second call would replace the
    // transform instead of adding a key.
    shape->setUserTransform(ComQuenlarFxHGTransform(), 0);
    shape->setUserTransform(ComQuenlarFxHGTransform(), 10);
    // Active part 0 belongs to no node of this shape, so node 1 shows its keyframe state and not
    // the active colour.
    expectColour(draw(0, 0), 48, 16, keyed, "a node at a keyframe");
    expectColour(draw(0, 5), 48, 16, animated, "a node between keyframes");

    // Nodes picked by a rubber band light up; the band may be drawn in any direction.
    shape->unselectAllNodes();
    // The negative size makes the band run from (40, 10) to (60, 30). Node 1 at (48, 16) is
    // inside; node 0 at (16, 16) and node 2 at (48, 48) are not.
    shape->selectNodesInRect({{60, 30}, {-20, -20}}, 5);
    EXPECT_TRUE(shape->isNodeSelected(1));
    EXPECT_FALSE(shape->isNodeSelected(0));
    EXPECT_FALSE(shape->isNodeSelected(2));
    // Frame 5 lies between the keys, so node 1 would be in the animated colour if it weren't
    // selected: selection takes precedence over it.
    px = draw(0, 5);
    expectColour(px, 48, 16, lit, "a selected node");
    expectColour(px, 16, 16, animated, "an unselected node");
    auto copy = std::dynamic_pointer_cast<ComQuenlarFxBezierShape>(shape->copy());
    EXPECT_TRUE(copy->isNodeSelected(1)) << "a copy keeps the node selection";
    shape->unselectAllNodes();
    EXPECT_FALSE(shape->isNodeSelected(1));
    // Unbinding comes before fb goes out of scope, so the framebuffer isn't destroyed while it is
    // still bound.
    cgl::Framebuffer::unbind();
}

TEST(ShapeHandles, NodeSelectionFollowsTheTransformedOutline) {
    auto shape = square(0.25, 0.75);
    shape->setCanvasBounds({{0, 0}, {100, 100}});
    shape->setUserTransform(shiftedBy(0.5), 0);  // node 0 now at canvas (75, 25)
    // The band covers 70 to 80 by 20 to 30 and holds (75, 25), where the transform puts node 0.
    shape->selectNodesInRect({{70, 20}, {10, 10}}, 0);
    EXPECT_TRUE(shape->isNodeSelected(0));
    // This band holds only the old place of node 0, at (25, 25). The node stays selected because
    // of the first band, not this one.
    shape->selectNodesInRect({{20, 20}, {10, 10}}, 0);
    EXPECT_TRUE(shape->isNodeSelected(0)) << "a band adds to the node selection";
    shape->unselectAllNodes();
    // The same band again, now with nothing selected beforehand, so a hit on the old place would
    // show.
    shape->selectNodesInRect({{20, 20}, {10, 10}}, 0);
    EXPECT_FALSE(shape->isNodeSelected(0)) << "the untransformed place picks nothing";
    // New nodes start unselected.
    shape->selectNodesInRect({{0, 0}, {200, 200}}, 0);
    ASSERT_TRUE(shape->setPoints({{{0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, 0}, {0, 0}}, {{1, 1}, {0, 0}, {0, 0}}},
                                 kLinear, 0));
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(shape->isNodeSelected(i));
    // Shapes without nodes take the call and do nothing.
    auto rect = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0, 0}, {1, 1}});
    // Nothing is asserted after this call; the test passes if it returns normally.
    rect->selectNodesInRect({{0, 0}, {100, 100}}, 0);
}

// Rows are counted from the top of the image, unlike canvas coordinates. The bitmap and the pixel
// must exist, since neither is checked.
double alphaAt(const NSImage::Ref& image, int x, int yFromTop) {
    return image->bitmapRepresentation()->colorAtX(x, yFromTop)->alphaComponent();
}

TEST(ShapeText, DefaultsFillInAndTheTextIsDrawnIntoTheShapesImage) {
    // A null dictionary means defaults only. With a dictionary, its keys win and the missing ones
    // are filled in, so setting just the text keeps the default font size.
    auto defaults = ComQuenlarFxShapeText::initWithProperties(nullptr);
    EXPECT_EQ(defaults->properties(), ComQuenlarFxShapeText::defaultProperties());
    EXPECT_EQ(defaults->text(), "Text");
    fnd::Dictionary mine{{"text", fnd::Value("HH")}};
    auto text = ComQuenlarFxShapeText::initWithProperties(&mine);
    EXPECT_EQ(text->text(), "HH");
    EXPECT_EQ(text->properties().at("fontSize"), ComQuenlarFxShapeText::defaultProperties().at("fontSize"));

    // A 2:1 rectangle fills an 80 x 40 image; its rounded corners stay clear.
    auto shape = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.2, 0.2}, {0.4, 0.2}});
    ASSERT_TRUE(shape);
    auto plainImage = shape->imageWithSize({80, 40}, 0);
    ASSERT_TRUE(plainImage);
    EXPECT_EQ(plainImage->size().width, 80);
    // (40, 20) is the centre of the 80 x 40 image: opaque, and white as its red channel shows.
    // Pixel (0, 0) lies in the cut-off corner, where at most partial coverage is left.
    EXPECT_NEAR(alphaAt(plainImage, 40, 20), 1, 1e-6);
    EXPECT_NEAR(plainImage->bitmapRepresentation()->colorAtX(40, 20)->redComponent(), 1, 1e-6);
    EXPECT_LT(alphaAt(plainImage, 0, 0), 0.5);

    // The text is black on the white inside, around the centre only.
    mine["fontSize"] = fnd::Value(24.0);
    // Changing the dictionary mine doesn't reach the text object by itself in this test; the new
    // size is handed over here, before the image is made.
    text->setProperties(mine);
    shape->setShapeContentProviders({text});
    auto withText = shape->imageWithSize({80, 40}, 0);
    ASSERT_TRUE(withText);
    // Counts text pixels over the full height for columns x0 up to but not including x1. The alpha
    // test is needed because the clear corners could read as dark too.
    auto darkIn = [&](int x0, int x1) {
        int n = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = x0; x < x1; ++x)
                if (auto c = withText->bitmapRepresentation()->colorAtX(x, y);
                    c->alphaComponent() > 0.5 && c->redComponent() < 0.3)
                    ++n;
        return n;
    };
    // The lower limit is loose, since the exact number of dark pixels depends on the font and its
    // smoothing. The ten columns at either side must have none at all.
    EXPECT_GT(darkIn(20, 60), 20);
    EXPECT_EQ(darkIn(0, 10) + darkIn(70, 80), 0);

    // The image follows the user transform: a shape moved right draws the same image.
    shape->setUserTransform(shiftedBy(0.3), 0);
    // The image is framed by the transformed outline. If it were framed by the original place, a
    // shift of 0.3 on a shape 0.4 wide would leave the centre empty.
    auto moved = shape->imageWithSize({80, 40}, 0);
    ASSERT_TRUE(moved);
    EXPECT_NEAR(alphaAt(moved, 40, 20), 1, 1e-6);

    // Sizes that make no image and shapes without an outline are refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A zero width, a negative height, a NaN and a size far too large to allocate take the same
    // refusal.
    for (NSSize bad : {NSSize{0, 10}, NSSize{10, -1}, NSSize{nan, 10}, NSSize{1e9, 10}}) {
        // The log is cleared for each size, so a message from the one before can't satisfy the
        // check.
        dorvix::clearRecentLogLines();
        EXPECT_FALSE(shape->imageWithSize(bad, 0));
        EXPECT_TRUE(dorvix::recentLogContains("invalid image size"));
    }
    dorvix::clearRecentLogLines();
    // The size is valid here, so the refusal can only come from the base shape having no outline.
    EXPECT_FALSE(ComQuenlarFxShape().imageWithSize({10, 10}, 0));
    EXPECT_TRUE(dorvix::recentLogContains("empty shape"));
}

TEST(ShapeText, TheEditorOpensThroughTheShapesTextProvider) {
    auto shape = square(0.2, 0.8);
    dorvix::clearRecentLogLines();
    // The call fails for two different reasons, told apart by the log: first the shape has no text
    // provider, then it has one but no editor is installed.
    EXPECT_FALSE(shape->openTextEditor());
    EXPECT_TRUE(dorvix::recentLogContains("no text editor for the shape"));

    fnd::Dictionary props{{"text", fnd::Value("Title")}};
    shape->setShapeContentProviders({ComQuenlarFxShapeText::initWithProperties(&props)});
    dorvix::clearRecentLogLines();
    EXPECT_FALSE(shape->openTextEditor());
    EXPECT_TRUE(dorvix::recentLogContains("no text editor installed"));

    std::string opened;
    // The editor is static and so shared by all text objects. This one writes to the local
    // variable opened by reference, so it has to be removed before the test returns.
    ComQuenlarFxShapeText::setTextEditor([&](ComQuenlarFxShapeText& t) { opened = t.text(); });
    // The editor opens through a copy, which shows that copying a shape carries its content
    // providers along.
    EXPECT_TRUE(shape->copy() && std::dynamic_pointer_cast<ComQuenlarFxShape>(shape->copy())->openTextEditor())
        << "a copy shows the same text";
    EXPECT_EQ(opened, "Title");
    ComQuenlarFxShapeText::setTextEditor(nullptr);
}

// A document that queues parameter changes until told to run them.
struct QueueingDocument : ComQuenlarFxShapeDelegate {
    // The first identifier handed out is 1, and the rebinding test relies on it.
    std::int64_t next = 0;
    std::optional<std::string> mode;
    std::vector<std::function<void()>> queued;
    // These are owning references: a shape listed here stays alive as long as the document does.
    std::vector<std::shared_ptr<ComQuenlarFxShape>> enabled;
    int disabled = 0;
    std::int64_t newUniqueIdentifier() override { return ++next; }
    // No identifier is reported as taken, so attaching never renumbers a shape that already has
    // one.
    bool identifierInUse(std::int64_t, const ComQuenlarFxShape*) const override { return false; }
    void setDirty() override {}
    void spatialPropertiesChangedForShape(ComQuenlarFxShape*) override {}
    // Null means that the document adds no transform of its own.
    HGTransformPtr externalTransformForShape(const ComQuenlarFxShape*, double) override { return nullptr; }
    std::optional<std::string> currentShapeMode() const override { return mode; }
    void performAtParameterChange(std::function<void()> action) override { queued.push_back(std::move(action)); }
    void enableMaskParameters(const std::shared_ptr<ComQuenlarFxShape>& s) override { enabled.push_back(s); }
    void disableMaskParameters() override { ++disabled; }
    void runQueue() {
        // The actions are moved out before they run. One that queues further work then adds to the
        // new list, for the next runQueue, instead of growing the vector being walked. The clear
        // is needed because a moved-from vector has no guaranteed content.
        auto q = std::move(queued);
        queued.clear();
        for (auto& a : q) a();
    }
};

// Attaching a shape queues the enabling of the mask parameters, and detaching it queues the
// disabling. Both are expected only when the shape has the user transform feature and its mode
// agrees with the document's current one.
TEST(ShapeMaskParameters, QueuedForUserTransformShapesOfTheCurrentModeOnly) {
    const fnd::Dictionary userTransform{{"featureUserTransform", fnd::Value(true)}};
    struct Case {
        bool feature;
        const char* shapeMode;
        std::optional<std::string> documentMode;
        bool queued;
    };
    // The rows vary one condition at a time. A document without a mode doesn't match
    // modeTrackShape but does match the mode in the second row, and the last row has matching
    // modes but lacks the feature.
    const Case cases[] = {
        {true, "modeTrackShape", "modeTrackShape", true},
        {true, "", std::nullopt, true},
        {true, "modeTrackShape", "modeProjectionMask", false},
        {true, "modeTrackShape", std::nullopt, false},
        {false, "modeTrackShape", "modeTrackShape", false},
    };
    for (const Case& c : cases) {
        QueueingDocument doc;
        doc.mode = c.documentMode;
        auto shape = square(0.2, 0.8);
        // Mode and features are set before the shape is attached, since attaching is what queues
        // the action.
        shape->setMode(c.shapeMode);
        if (c.feature) shape->setFeatures(userTransform);
        shape->setShapeManager(&doc);
        EXPECT_TRUE(doc.enabled.empty()) << "nothing runs before the parameter change";
        doc.runQueue();
        EXPECT_EQ(doc.enabled.size(), c.queued ? 1u : 0u) << c.shapeMode;
        if (c.queued) {
            EXPECT_EQ(doc.enabled[0], shape);
        }
        // Detaching disables only what this shape could have enabled, so the three rejected rows
        // must leave the counter at 0.
        shape->removeFromShapeManager(&doc);
        doc.runQueue();
        EXPECT_EQ(doc.disabled, c.queued ? 1 : 0) << c.shapeMode;
    }

    // A shape deleted or detached before the change enables nothing.
    QueueingDocument doc;
    doc.mode = "modeTrackShape";
    auto gone = square(0.2, 0.8), detached = square(0.2, 0.8);
    // The braces hold copies of both pointers, which are gone once the loop ends. The reset below
    // therefore drops the last reference held by the test.
    for (auto& s : {gone, detached}) {
        s->setMode("modeTrackShape");
        s->setFeatures(userTransform);
        s->setShapeManager(&doc);
    }
    // The queued action must not keep the shape alive, or it would still find one to enable when
    // the queue runs.
    gone.reset();
    QueueingDocument other;
    detached->removeFromShapeManager(&other);  // another document's detach changes nothing
    EXPECT_EQ(detached->shapeManager(), &doc);
    EXPECT_TRUE(other.queued.empty());
    detached->removeFromShapeManager(&doc);
    // The queue now holds work from both shapes' attachment as well as the detach. Neither shape
    // is enabled, and the single disable comes from the detached one.
    doc.runQueue();
    EXPECT_TRUE(doc.enabled.empty());
    EXPECT_EQ(doc.disabled, 1);
}

TEST(ShapeMaskParameters, RebindingQueuesAgainAndTrackingStartKeysThePlacement) {
    QueueingDocument doc;
    auto shape = square(0.2, 0.8);
    shape->setFeatures({{"featureUserTransform", fnd::Value(true)}});
    // The shape has no document yet, so this call attaches it and takes identifier 1.
    shape->resetupTransformationParametersWithShapeManager(&doc);  // attaches
    EXPECT_EQ(shape->shapeManager(), &doc);
    EXPECT_EQ(shape->identifier(), 1);
    // The second call queues the enabling again without asking for a new identifier, which is why
    // two entries are expected after the queue has run.
    shape->resetupTransformationParametersWithShapeManager(&doc);  // already attached: binds again
    EXPECT_EQ(shape->identifier(), 1);
    doc.runQueue();
    EXPECT_EQ(doc.enabled.size(), 2u);
    // A null document is ignored: the shape stays attached to the one it has.
    shape->resetupTransformationParametersWithShapeManager(nullptr);
    EXPECT_EQ(shape->shapeManager(), &doc);

    // Tracking from frame 5 between keys at 0 and 10 keeps the blended placement at 5, and the
    // keys around it stay.
    shape->setKeyFraming(true);
    shape->setUserTransform(shiftedBy(0), 0);
    shape->setUserTransform(shiftedBy(1), 10);
    // Placements 0 at frame 0 and 1 at frame 10 blend to 0.5 at frame 5. Starting to track there
    // stores that value as a key of its own.
    shape->startedTrackingAtTime(5);
    bool keyed = false;
    auto at5 = shape->userTransformAtTime(5, &keyed);
    EXPECT_TRUE(keyed);
    EXPECT_NEAR(at5->transformPoint({0, 0}).x, 0.5, 1e-9);
    // Raising the key at 10 to 3 would turn a blended value at frame 5 into 1.5. Reading 0.5 still
    // proves that a separate key holds it.
    shape->setUserTransform(shiftedBy(3), 10);
    EXPECT_NEAR(shape->userTransformAtTime(5)->transformPoint({0, 0}).x, 0.5, 1e-9);
    EXPECT_EQ(shape->previousKeyFrameTime(5).value_or(-1), 0);
}

TEST(ShapeProperties, ShapesComeFromPropertyDictionariesAndBadOnesAreRefused) {
    // Packs plain doubles into the flat array form in which the dictionaries carry geometry.
    auto numbers = [](std::initializer_list<double> v) {
        fnd::Array a;
        for (double x : v) a.push_back(fnd::Value(x));
        return fnd::Value(a);
    };
    const fnd::Dictionary features{{"featureMask", fnd::Value(true)}};
    ComQuenlarFxBezierShape bezier;
    // Unlike the static init calls, this one fills an object that already exists and reports
    // failure by returning false.
    ASSERT_TRUE(bezier.initWithDefaultProperties(
        {{"mode", fnd::Value("modeTrackShape")},
         {"features", fnd::Value(features)},
         {"version", fnd::Value(std::int64_t(2))},
         {"points", numbers({0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, -0.1, 0, 0.1, 0})},
         {"bezierOptions", numbers({1, 2, 2})}}));
    EXPECT_EQ(bezier.mode(), "modeTrackShape");
    EXPECT_TRUE(bezier.hasFeature("featureMask"));
    EXPECT_EQ(bezier.version(), 2);
    // Six numbers make a node, in the order point, incoming offset, outgoing offset, so the 18
    // values give three nodes. Numbers 14 and 15, counting from 0, are the incoming offset of the
    // last one.
    ASSERT_EQ(bezier.nodes().size(), 3u);
    EXPECT_EQ(bezier.nodes()[2].incoming.x, -0.1);

    ComQuenlarFxRoundedRectangleShape rect;
    ASSERT_TRUE(rect.initWithDefaultProperties({{"bounds", numbers({0.1, 0.2, 0.4, 0.2})}}));
    // Without a radius entry the default fraction is applied to the shorter side, here 0.2 and not
    // 0.4.
    EXPECT_NEAR(rect.radius(), ComQuenlarFxRoundedRectangleShape::kDefaultRadius * 0.2, 1e-12);
    // The same object is initialised a second time, and its old bounds and radius must give way to
    // the new ones. The 0.9 asked for is cut to half of 1.
    ASSERT_TRUE(rect.initWithDefaultProperties({{"bounds", numbers({0, 0, 1, 1})}, {"radius", fnd::Value(0.9)}}));
    EXPECT_EQ(rect.radius(), 0.5) << "at most half the shorter side";

    ComQuenlarFxProjectionShape surface;
    ASSERT_TRUE(surface.initWithDefaultProperties({{"corners", numbers({0, 0, 1, 0, 1, 1, 0, 1})}}));
    // Eight numbers are four x, y pairs, so corner 2 is (1, 1).
    EXPECT_EQ(surface.corners()[2].y, 1);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::shared_ptr<ComQuenlarFxShape> shape;
        fnd::Dictionary properties;
        const char* logged;  // null: refused silently for a missing geometry
    };
    // Each row breaks one thing: too few nodes, a value that isn't finite, a string where an array
    // belongs, a negative width, missing bounds, half the corners. The last row has good corners
    // but a string for the features, so sound geometry alone isn't enough.
    const Case cases[] = {
        {std::make_shared<ComQuenlarFxBezierShape>(), {{"points", numbers({0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0})}},
         "Too few points"},
        {std::make_shared<ComQuenlarFxBezierShape>(),
         {{"points", numbers({0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, nan, 1, 0, 0, 0, 0})}},
         "float is nan or inf"},
        {std::make_shared<ComQuenlarFxBezierShape>(), {{"points", fnd::Value("0 0 0")}}, "Too few points"},
        {std::make_shared<ComQuenlarFxRoundedRectangleShape>(), {{"bounds", numbers({0, 0, -1, 1})}}, "invalid bounds"},
        {std::make_shared<ComQuenlarFxRoundedRectangleShape>(), {}, nullptr},
        {std::make_shared<ComQuenlarFxProjectionShape>(), {{"corners", numbers({0, 0, 1, 0, 1, nan, 0, 1})}},
         "float is nan or inf"},
        {std::make_shared<ComQuenlarFxProjectionShape>(), {{"corners", numbers({0, 0, 1, 0})}}, nullptr},
        {std::make_shared<ComQuenlarFxProjectionShape>(),
         {{"corners", numbers({0, 0, 1, 0, 1, 1, 0, 1})}, {"features", fnd::Value("featureMask")}},
         "invalid shape properties"},
    };
    for (const Case& c : cases) {
        dorvix::clearRecentLogLines();
        EXPECT_FALSE(c.shape->initWithDefaultProperties(c.properties)) << c.shape->className();
        // A null entry skips the log check, as those two rows only have to be refused.
        EXPECT_TRUE(!c.logged || dorvix::recentLogContains(c.logged)) << c.logged;
    }
}

}  // namespace
