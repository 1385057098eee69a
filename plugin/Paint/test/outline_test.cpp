// Anchors, handles and outlines of items: where the anchor settles, where each handle lies, and how
// containers combine their children's outlines.
#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "foundation/boxed_value.h"
#include "paint/DBXViewerImageView.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// An item whose outline is a fixed local rectangle carried through its total transform.
class BoxItem : public ComQuenlarFxDBXEffect {
public:
    DBX_DECLARE_CLASS(BoxItem, "ComQuenlarFxDBXEffect", "ComQuenlarFxDBXContainer", "ComQuenlarFxDBXOutlineItem",
                      "ComQuenlarFxDBXNode", "NSObject")
    NSBezierPath::Ref outlinePathAtTime(CMTime time) override {
        if (local.size.width <= 0) return NSBezierPath::bezierPath();
        return totalTransformAtTime(time)->transformBezierPath(NSBezierPath::bezierPathWithRect(local).get());
    }
    NSRect local = fnd::makeRect(10, 20, 40, 60);
};

fnd::Point pointAt(const fnd::Dictionary& h, int part) {
    auto it = h.find(part);
    return it == h.end() ? fnd::Point{NAN, NAN} : it->second.objectAs<fnd::BoxedValue>()->pointValue();
}

class OutlineTest : public PaintTest {
protected:
    void SetUp() override {
        PaintTest::SetUp();
        layer = addLayer("L");
        const std::string t = "box";
        box = ComQuenlarFxDBXContainer::initWithTitle<BoxItem>(&t);
        DBXNodeArray one{box};
        step([&] { layer->appendChildren(&one); });
    }
    DBXLayerPtr layer;
    std::shared_ptr<BoxItem> box;
};

TEST_F(OutlineTest, AnAnchorSettlesAtTheOutlineCentreOnce) {
    // Root scale 2: local (30, 50) is (60, 100) in the image.
    const fnd::Point a = box->anchorAtTime(atSample(0));
    EXPECT_NEAR(a.x, 60, 1e-9);
    EXPECT_NEAR(a.y, 100, 1e-9);
    EXPECT_EQ(box->anchor(), (fnd::Point{30, 50}));
    box->local = fnd::makeRect(0, 0, 2, 2);  // a later outline does not move a stored anchor
    EXPECT_EQ(box->anchorAtTime(atSample(0)), a);

    const std::string t = "empty";
    auto empty = ComQuenlarFxDBXContainer::initWithTitle<BoxItem>(&t);
    empty->local = NSRect{};
    DBXNodeArray one{empty};
    step([&] { layer->appendChildren(&one); });
    EXPECT_TRUE(empty->handlesAtTime(atSample(0)).empty());
    EXPECT_EQ(empty->anchorAtTime(atSample(0)), (fnd::Point{kDBXAnchorUnset, kDBXAnchorUnset}));
}

TEST_F(OutlineTest, HandlesLieOnTheTransformedBoundsAndTheRotationHandleKeepsItsDistance) {
    for (double scale : {1.0, 2.0}) {
        auto t = ComQuenlarFxHGTransform::transform();
        t->scaleBy(scale);
        step([&] { box->setValueForKey(fnd::Value(t), "transform"); });
        box->setAnchor({kDBXAnchorUnset, kDBXAnchorUnset});
        const fnd::Dictionary h = box->handlesAtTime(atSample(0));
        // Corners: the local rectangle through the item's scale, then the root's ×2.
        EXPECT_EQ(pointAt(h, kDBXPartMinXMinY), (fnd::Point{10 * scale * 2, 20 * scale * 2}));
        EXPECT_EQ(pointAt(h, kDBXPartMaxXMaxY), (fnd::Point{50 * scale * 2, 80 * scale * 2}));
        const fnd::Point anchor = pointAt(h, kDBXPartAnchor), rot = pointAt(h, kDBXPartRotation);
        // 64 document units (128 image pixels at root scale 2) along x from the anchor.
        EXPECT_NEAR(rot.x - anchor.x, 128, 1e-9) << scale;
        EXPECT_NEAR(rot.y, anchor.y, 1e-9);
    }
}

TEST_F(OutlineTest, ContainersUniteTheirChildrensOutlines) {
    NSBezierPath::Ref outline = layer->outlinePathAtTime(atSample(0));
    ASSERT_NE(outline, nullptr);
    EXPECT_EQ(outline->bounds(), fnd::makeRect(20, 40, 80, 120));
    step([&] { box->setValueForKey(fnd::Value(false), "enabled"); });
    EXPECT_EQ(layer->outlinePathAtTime(atSample(0)), nullptr);  // no child adds one
    step([&] { layer->setValueForKey(fnd::Value(false), "enabled"); });
    EXPECT_TRUE(layer->outlinePathAtTime(atSample(0))->isEmpty());

    // A container without outline: its bounds path has four points at the origin.
    const std::string t = "G";
    auto group = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXContainer>(&t);
    NSBezierPath::Ref bounds = group->outlinePathBoundsAtTime(atSample(0));
    ASSERT_EQ(bounds->elementCount(), 5);
    for (int i = 0; i < 4; ++i) {
        NSPoint p;
        bounds->elementAtIndex(i, &p);
        EXPECT_EQ(p, (NSPoint{0, 0}));
    }
}

TEST_F(OutlineTest, MarqueeSelectionFindsEnabledEffectsItMeets) {
    EXPECT_EQ(layer->intersectingNodesWithBounds(fnd::makeRect(0, 0, 25, 45), atSample(0)).size(), 1u);
    EXPECT_TRUE(layer->intersectingNodesWithBounds(fnd::makeRect(500, 500, 5, 5), atSample(0)).empty());
    step([&] { box->setValueForKey(fnd::Value(false), "enabled"); });
    EXPECT_TRUE(layer->intersectingNodesWithBounds(fnd::makeRect(0, 0, 25, 45), atSample(0)).empty());
}


// ---- transform editing by canvas drags ----------------------------------------------------------

// Root scale 2: the box's local rectangle (10, 20, 40, 60) covers image (20, 40)-(100, 160), its
// anchor settles at local (30, 50), image (60, 100).
class TransformDragTest : public OutlineTest {
protected:
    // Press at from, drag in steps to to, release there; one undo group like the editor's event.
    void drag(std::uint64_t part, fnd::Point from, fnd::Point to, std::uint64_t pressFlags = 0, std::uint64_t dragFlags = 0) {
        auto info = ComQuenlarFxDBXHitPartInfo::infoWithNode(box);
        info->setPartID(part);
        auto send = [&](std::uint64_t type, fnd::Point p, std::uint64_t flags) {
            ComQuenlarFxDBXOSCEvent e;
            e.setEventType(type), e.setLocationInInputImage(p), e.setModifierFlags(flags);
            box->handleOSCEvent(e, atSample(0), info.get());
        };
        step([&] {
            send(kDBXOSCLeftMouseDown, from, pressFlags);
            for (int i = 1; i <= 3; ++i)
                send(kDBXOSCLeftMouseDragged, {from.x + (to.x - from.x) * i / 3, from.y + (to.y - from.y) * i / 3}, dragFlags);
            send(kDBXOSCLeftMouseUp, to, dragFlags);
        });
    }
    fnd::Point handle(int part) { return pointAt(box->handlesAtTime(atSample(0)), part); }
    void expectNear(fnd::Point a, fnd::Point b) {
        EXPECT_NEAR(a.x, b.x, 1e-9);
        EXPECT_NEAR(a.y, b.y, 1e-9);
    }
    void SetUp() override {
        OutlineTest::SetUp();
        box->anchorAtTime(atSample(0));
    }
};

TEST_F(TransformDragTest, BodyDragMovesAsOneUndoStepEvenWhenItEndsWhereItBegan) {
    const std::size_t before = host.undo.undoCount();
    drag(kDBXPartBody, {60, 100}, {60, 100});
    EXPECT_EQ(host.undo.undoCount(), before + 1);
    drag(kDBXPartBody, {60, 100}, {80, 90});
    EXPECT_EQ(host.undo.undoActionName(), "move 'box'");
    expectNear(handle(kDBXPartMinXMinY), {40, 30});
    host.undo.undo();
    expectNear(handle(kDBXPartMinXMinY), {20, 40});
}

TEST_F(TransformDragTest, CornerDragsScaleAboutTheAnchor) {
    struct Case {
        const char* what;
        fnd::Point from, to;
        std::uint64_t dragFlags;
        double sx, sy;
    };
    const Case cases[] = {
        {"both axes", {100, 160}, {140, 220}, 0, 2, 2},
        {"press level with the anchor in x", {60, 160}, {100, 200}, 0, 1, 1},
        // Level in y: x scales, y stays (no division by zero into the transform).
        {"press level with the anchor in y", {100, 100}, {140, 140}, 0, 2, 1},
        {"Option: the larger scale on both", {100, 160}, {140, 160}, kDBXOSCAlternateKeyMask, 2, 2},
        {"Shift after the press still scales", {100, 160}, {140, 220}, kDBXOSCShiftKeyMask, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drag(kDBXPartMaxXMaxY, c.from, c.to, 0, c.dragFlags);
        EXPECT_EQ(host.undo.undoActionName(), "scale 'box'");
        HGTransformPtr t = box->transform();
        EXPECT_TRUE(t->isValid());
        // Local corner (50, 80) about anchor (30, 50).
        const fnd::Point p = t->transformPoint({50, 80});
        EXPECT_NEAR(p.x, 30 + 20 * c.sx, 1e-9);
        EXPECT_NEAR(p.y, 50 + 30 * c.sy, 1e-9);
        expectNear(t->transformPoint({30, 50}), {30, 50});
        host.undo.undo();
    }
}

TEST_F(TransformDragTest, ShiftAtThePressMovesOneCornerAlone) {
    drag(kDBXPartMaxXMaxY, {100, 160}, {120, 180}, kDBXOSCShiftKeyMask);
    EXPECT_EQ(host.undo.undoActionName(), "move Corner 'box'");
    expectNear(handle(kDBXPartMaxXMaxY), {120, 180});
    expectNear(handle(kDBXPartMinXMinY), {20, 40});
    expectNear(handle(kDBXPartMaxXMinY), {100, 40});
    expectNear(handle(kDBXPartMinXMaxY), {20, 160});
}

TEST_F(TransformDragTest, RotationTurnsAboutTheAnchorAndAnchorDragsMoveIt) {
    // A quarter turn counter-clockwise around the anchor at (60, 100).
    drag(kDBXPartRotation, {100, 100}, {60, 140});
    EXPECT_EQ(host.undo.undoActionName(), "rotate 'box'");
    expectNear(box->anchorAtTime(atSample(0)), {60, 100});
    // Corner (20, 40) is (-40, -60) from the anchor; turned a quarter: (60, -40).
    expectNear(handle(kDBXPartMinXMinY), {120, 60});
    host.undo.undo();

    drag(kDBXPartAnchor, {60, 100}, {80, 100});
    EXPECT_EQ(host.undo.undoActionName(), "move Anchor 'box'");
    EXPECT_EQ(box->anchor(), (fnd::Point{40, 50}));
    EXPECT_TRUE(box->transform()->isEqual(ComQuenlarFxHGTransform()));
    host.undo.undo();
    EXPECT_EQ(box->anchor(), (fnd::Point{30, 50}));
}

TEST_F(TransformDragTest, ResetTransformFromTheContextMenu) {
    drag(kDBXPartBody, {60, 100}, {80, 90});
    NSMenu menu("");
    EXPECT_TRUE(box->populateContextMenu(menu, nullptr, atSample(0)));
    NSMenuItem::Ref item = menu.itemWithTitle("Reset Transform");
    ASSERT_NE(item, nullptr);
    step([&] { item->target()->tryToPerform(item->action(), item.get()); });
    EXPECT_EQ(host.undo.undoActionName(), "reset Transform");
    expectNear(handle(kDBXPartMinXMinY), {20, 40});
}


// ---- drawing on the canvas -----------------------------------------------------------------------

// The box drawn over a 200 × 200 image shown at 100 % in a 200 × 200 canvas, so view and image
// points coincide: its outline runs along image (20, 40)-(100, 160).
class OutlineDrawTest : public OutlineTest, public ComQuenlarFxDBXImageViewDelegate {
protected:
    void SetUp() override {
        OutlineTest::SetUp();
        appkit::script::reset();
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 200, 200), NSWindowStyleMaskTitled);
        canvas = std::make_shared<ComQuenlarFxDBXViewerImageView>(NSMakeRect(0, 0, 200, 200));
        canvas->setDelegate(this);
        canvas->setImage(CIImage::imageWithColor(CIColor(0, 0, 0, 1))->imageByCroppingToRect(CGRectMake(0, 0, 200, 200)));
        window->contentView()->addSubview(canvas);
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        appkit::script::reset();
        OutlineTest::TearDown();
    }
    void drawOSC(ComQuenlarFxDBXOSCDrawingApi& c, const fnd::Dictionary&) override {
        box->drawOSC(c, atSample(0), selection, {{"drawHandles", fnd::Value(false)}});
        box->drawOSC(c, atSample(0), selection, {{"drawHandles", fnd::Value(true)}});
    }
    // Lit pixels along the outline's top edge (view y 160) between two corners' handles.
    int litAlongTop() {
        canvas->setNeedsDisplay(true);
        auto rep = appkit::script::renderView(canvas.get());
        int lit = 0;
        for (int x = 35; x < 85; ++x) lit += rep->colorAtX(x, 200 - 160)->redComponent() > 0.3 || rep->colorAtX(x, 199 - 160)->redComponent() > 0.3;
        return lit;
    }
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<ComQuenlarFxDBXViewerImageView> canvas;
    DBXNodeArray selection;
};

TEST_F(OutlineDrawTest, UnselectedOutlinesAreDashedSelectedOnesSolidWithHandles) {
    ASSERT_EQ(canvas->imageToViewPt({20, 40}), (NSPoint{20, 40}));
    const int dashed = litAlongTop();
    EXPECT_GT(dashed, 10);
    EXPECT_LT(dashed, 40);
    EXPECT_LT(appkit::script::pixelAt(canvas.get(), {24, 40})[0], 60);  // no handle without selection
    selection = {box};
    EXPECT_EQ(litAlongTop(), 50);
    // A handle square around each corner: its edge 4 points from the corner.
    EXPECT_GT(appkit::script::pixelAt(canvas.get(), {24, 44})[0], 100);
    box->setValueForKey(fnd::Value(false), "enabled");
    EXPECT_EQ(litAlongTop(), 0);
}

}  // namespace
